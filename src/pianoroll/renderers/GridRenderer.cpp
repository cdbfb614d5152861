/*
 * Paints the roll's background in two optional passes, pitch rows first and then the lines over
 * them. The scroll position and view size are first turned into a visible rectangle in content
 * pixels, and both passes draw only around that. Vertical lines come either from a step in seconds
 * chosen by zoom or from the bar, beat and grid lengths in the parameters.
 */
#include "pianoroll/renderers/GridRenderer.h"

#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/renderers/ScaleColours.h"
#include "style/Theme.h"

#include <cmath>

namespace
{
juce::Colour scaled(juce::Colour c, float factor)
{
    return juce::Colour((juce::uint8) (int) ((float) c.getRed() * factor), (juce::uint8) (int) ((float) c.getGreen() * factor),
                        (juce::uint8) (int) ((float) c.getBlue() * factor), c.getAlpha());
}

bool isBlackKey(int midi)
{
    const int pc = midi % 12;
    return pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10;
}
} // namespace

void GridRenderer::draw(juce::Graphics& g, const Params& params)
{
    if (coordinateMapper == nullptr)
        return;
    const double p = coordinateMapper->pixelsPerSecond;
    const double s = coordinateMapper->pixelsPerSemitone;

    double duration = 30.0;
    if (project != nullptr)
    {
        const auto& audio = project->audioData;
        duration = audio.sampleRate > 0 ? (double) audio.waveform.getNumSamples() / audio.sampleRate : 0.0;
    }
    // Covers a project whose audio is still empty or has no sample rate, so the grid has a length
    // to fill.
    if (duration <= 0.0)
        duration = 30.0;
    const double contentWidth = std::max(duration * p, (double) params.viewWidth);
    const double contentHeight = 60.0 * s;

    const double left = juce::jlimit(0.0, contentWidth, coordinateMapper->scrollX);
    const double right = juce::jlimit(0.0, contentWidth, left + params.visibleWidth + 2);
    const double top = juce::jlimit(0.0, contentHeight, coordinateMapper->scrollY);
    const double bottom = juce::jlimit(0.0, contentHeight, top + params.visibleHeight + s);
    if (right <= left || bottom <= top)
        return;

    // Rows run from 89 at the top to 30 at the bottom, 60 in all, and the range takes one spare
    // row at either end. With 20-pixel rows, top 400 and bottom 720 give 53 and 69, widened to 52
    // and 70.
    const int lo = juce::jlimit(31, 89, (int) std::floor(89.0 - bottom / s)) - 1;
    const int hi = juce::jlimit(30, 88, (int) std::ceil(89.0 - top / s)) + 1;

    const bool colouring = ScaleColours::isActive(params.showScaleColors, params.scaleMode, params.scaleRootNote);
    const auto tint = ScaleColours::tintFor(params.scaleMode);
    const int root = params.scaleRootNote;
    const auto rowTop = [s](int m) { return s * (89 - m); };

    if (params.drawRows && lo <= hi)
    {
        for (int m = lo; m <= hi; ++m)
        {
            const juce::Rectangle<float> row((float) left, (float) rowTop(m), (float) (right - left), (float) s);
            g.setColour(isBlackKey(m) ? juce::Colour(0xff151515) : juce::Colour(0xff1c1c1b));
            g.fillRect(row);
            if (colouring)
            {
                if (m % 12 == root % 12)
                    g.setColour(tint.withAlpha((juce::uint8) 0x3d));
                else if (ScaleColours::isInScale(m, params.scaleMode, root))
                    g.setColour(tint.withAlpha((juce::uint8) 0x14));
                else
                    g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0x33));
                // The second fill is translucent, so the black-key shading stays visible under the
                // scale colour.
                g.fillRect(row);
            }
        }
    }

    if (! params.drawLines)
        return;

    if (lo <= hi)
    {
        for (int m = lo; m <= hi; ++m)
        {
            if (! colouring)
                g.setColour(m % 12 == 0 ? APP_COLOR_GRID_BAR : APP_COLOR_GRID);
            else if (m % 12 == root % 12)
                g.setColour(tint.withAlpha((juce::uint8) 0xb2));
            else if (ScaleColours::isInScale(m, params.scaleMode, root))
                g.setColour(APP_COLOR_GRID.interpolatedWith(tint, 0.4f));
            else
                g.setColour(scaled(APP_COLOR_GRID, 0.8f));
            // The position is cut to a whole pixel so that the line stays one sharp pixel high.
            g.fillRect((float) left, (float) (int) rowTop(m), (float) (right - left), 1.0f);
        }
    }

    const auto beatColour = colouring ? APP_COLOR_GRID.interpolatedWith(tint, 0.2f) : APP_COLOR_GRID;
    const float height = (float) (bottom - top);

    if (params.timelineDisplayMode != TimelineDisplayBarsBeats)
    {
        // Longer steps at lower zoom keep the lines at least 200 pixels apart down to 10 pixels
        // per second: 100 gives 2 s, or 200 pixels.
        const double step = p >= 200 ? 1.0 : p >= 100 ? 2.0 : p >= 50 ? 4.0 : p >= 25 ? 10.0 : 20.0;
        const double stepPx = step * p;
        if (stepPx <= 0.0001)
            return;
        g.setColour(beatColour);
        for (double x = stepPx * std::max(std::floor(left / stepPx), 0.0); x <= right; x += stepPx)
            g.fillRect((float) (int) x, (float) top, 1.0f, height);
        return;
    }

    const double stepSeconds = params.gridStepSeconds;
    // A zero step would never move the loop below past its end, and the beat and bar lengths are
    // divisors. The defaults are zero, so no time lines appear until they are set.
    if (stepSeconds <= 0.000001 || params.beatSeconds <= 0.000001 || params.barSeconds <= 0.000001)
        return;
    const double tl = left / p, tr = right / p;
    const auto onMultiple = [](double t, double unit) {
        const double ratio = t / unit;
        return std::abs(ratio - std::round(ratio)) < 0.0001;
    };
    // Starts one step before the left edge but not below zero: 7.4 steps gives index 6, and 0
    // gives 0. Times are computed from the index, so rounding errors do not add up along the line.
    for (long long index = std::max((long long) std::floor(tl / stepSeconds), 1LL) - 1;; ++index)
    {
        const double t = stepSeconds * (double) index;
        if (t > tr + stepSeconds)
            break;
        const double x = t * p;
        if (x < left - 1 || x > right + 1)
            continue;
        // Bars are tested first, since a bar line normally falls on a beat as well and would
        // otherwise get the thinner beat line.
        if (onMultiple(t, params.barSeconds))
        {
            g.setColour(APP_COLOR_GRID_BAR);
            g.fillRect((float) x - 0.5f, (float) top, 2.0f, height);
        }
        else
        {
            g.setColour(onMultiple(t, params.beatSeconds) ? beatColour : scaled(APP_COLOR_GRID, 0.8333333f));
            g.fillRect((float) (int) x, (float) top, 1.0f, height);
        }
    }
}
