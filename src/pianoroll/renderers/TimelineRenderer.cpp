/*
 * Paints the header in two independent passes, a ruler in rows 0 to 17 and a loop strip in rows 18
 * to 33, with time starting at column 30. Both passes turn seconds into x as 30 - scroll + seconds
 * * pixels per second, read scroll and zoom from the coordinate mapper on each call, and draw
 * nothing without a mapper. Line spacing comes from beatWalk for bars and beats or from clockStep
 * for clock time, while contentEnd limits how far the loops run.
 */
#include "pianoroll/renderers/TimelineRenderer.h"

#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "style/TimecodeFont.h"

#include <cmath>

namespace
{
const juce::Colour kStrip(0xff232323);
const juce::Colour kLine(0xff0d0b0b);
const juce::Colour kLabel(0xff9b9b9b);
} // namespace

// Picks the smallest power-of-two stride that puts visited beats at least 20 px apart, with 64 as
// the fallback when even 32 is too dense. At 0.5 s per beat and 10 px per second a beat is 5 px,
// so the stride is 4; a scroll of 130 px makes beat 26 the first visible one, aligned down to 24.
// Callers must pass a positive beat length and zoom, as both are divisors.
TimelineRenderer::BeatWalk TimelineRenderer::beatWalk(double secondsPerBeat, float pixelsPerSecond, int scrollX,
                                                      double visibleEnd)
{
    BeatWalk walk;
    walk.pixelsPerBeat = secondsPerBeat * pixelsPerSecond;
    walk.stride = 64;
    for (int stride : { 1, 2, 4, 8, 16, 32 })
        if (stride * walk.pixelsPerBeat >= 20.0)
        {
            walk.stride = stride;
            break;
        }
    const auto firstVisible = std::max((long long) std::floor(((double) scrollX / pixelsPerSecond) / secondsPerBeat), 0LL);
    walk.first = firstVisible - firstVisible % walk.stride;
    walk.last = (long long) std::ceil(visibleEnd / secondsPerBeat);
    return walk;
}

// Gives the step of the clock loops in seconds. The loops draw on even steps only, so at 100 px
// per second the step is 1 s and the lines are 2 s, or 200 px, apart.
double TimelineRenderer::clockStep(float pps)
{
    return pps >= 200 ? 0.5 : pps >= 100 ? 1.0 : pps >= 50 ? 2.0 : pps >= 25 ? 5.0 : 10.0;
}

// Takes the later of the audio's end and the view's right edge, so the ruler still fills the view
// when scrolled past the take. Without usable audio the length counts as 30 s. The 38 is the 30 px
// left margin plus the 8 px right one.
double TimelineRenderer::contentEnd(int viewWidth, int scrollX, float pps) const
{
    double length = 0.0;
    if (project != nullptr && project->audioData.sampleRate > 0)
        length = (double) project->audioData.waveform.getNumSamples() / project->audioData.sampleRate;
    if (length <= 0.0)
        length = 30.0;
    const double visibleEnd = (double) (viewWidth - 38 + scrollX) / pps;
    return std::max(length, visibleEnd);
}

void TimelineRenderer::drawTimeline(juce::Graphics& g, const TimelineParams& params)
{
    if (coordinateMapper == nullptr)
        return;
    const float pps = coordinateMapper->pixelsPerSecond;
    const int sx = (int) coordinateMapper->scrollX;
    const int w = params.viewWidth;

    juce::Graphics::ScopedSaveState saved(g);
    // The clip cuts off labels that start near the right edge and would run into the margin. The
    // saved state undoes it on each return path.
    g.reduceClipRegion(30, 0, w - 38, 18);
    g.setColour(kStrip);
    g.fillRect(30, 0, w - 38, 18);
    if (w >= 39)
    {
        g.setColour(kLine);
        g.fillRect(30, 17, w - 38, 1);
    }
    const double visibleEnd = (double) (w - 38 + sx) / pps;
    const double end = contentEnd(w, sx, pps);
    g.setFont(TimecodeFont::getBoldFont(12.0f));

    // Both lengths must be clearly above zero because beatWalk divides by the beat length. If
    // either is not, the ruler falls through to clock time.
    if (params.displayMode == 0 && params.secondsPerBeat > 1e-6 && params.secondsPerBar > 1e-6)
    {
        const auto walk = beatWalk(params.secondsPerBeat, pps, sx, visibleEnd);
        if (walk.first > walk.last + walk.stride)
            return;
        // At least 1, since the bar test and the bar number below divide by it.
        const int beatsPerBar = std::max(params.beatsPerBar, 1);
        for (long long i = walk.first; (double) i * params.secondsPerBeat <= end + params.secondsPerBeat; i += walk.stride)
        {
            const double x = 30.0 - sx + walk.pixelsPerBeat * (double) i;
            // Only bars whose first beat the stride lands on are drawn, which also thins the
            // labels when zoomed out. With 4 beats per bar and stride 8, beats 0, 8 and 16 are
            // labelled 1, 3 and 5.
            if (x >= 30.0 && x <= w - 8 && i % beatsPerBar == 0)
            {
                g.setColour(kLine);
                g.fillRect((int) x, 0, 1, 17);
                g.setColour(kLabel);
                g.drawText(juce::String(i / beatsPerBar + 1), (int) x + 3, 2, 64, 14,
                           juce::Justification::centredLeft, false);
            }
            if (i > walk.last)
                break;
        }
        return;
    }

    const float step = (float) clockStep(pps);
    // Starts at zero whatever the scroll is; times left of the view are skipped by the x test. The
    // steps are exact in binary, so t gathers no rounding error at ordinary lengths and the
    // remainder is either 0 or one step.
    for (float t = 0.0f; t <= (float) end + step; t += step)
    {
        const float x = 30.0f - (float) sx + t * pps;
        if (x >= 30.0f && x <= (float) (w - 8) && std::fmod(t, 2.0f * step) < 0.001f)
        {
            g.setColour(kLine);
            g.fillRect((int) x, 0, 1, 17);
            const int seconds = (int) std::floor(t);
            g.setColour(kLabel);
            g.drawText(juce::String::formatted("%d:%02d", seconds / 60, seconds % 60), (int) x + 3, 2, 50, 14,
                       juce::Justification::centredLeft, true);
        }
    }
}

void TimelineRenderer::drawLoopTimeline(juce::Graphics& g, const LoopParams& params)
{
    if (coordinateMapper == nullptr)
        return;
    const float pps = coordinateMapper->pixelsPerSecond;
    const int sx = (int) coordinateMapper->scrollX;
    const int w = params.viewWidth;

    juce::Graphics::ScopedSaveState saved(g);
    // This clip starts at column 0, unlike the strip fill, so the bottom line also runs under the
    // left margin.
    g.reduceClipRegion(0, 18, w - 8, 16);
    g.setColour(kStrip);
    g.fillRect(30, 18, w - 38, 16);
    if (w >= 9)
    {
        g.setColour(kLine);
        g.fillRect(0, 33, w - 8, 1);
    }

    // The loop ends may arrive in either order, so they are sorted before anything is placed.
    // Equal ends count as no loop: neither the range nor the handles are drawn.
    const double lo = std::min(params.loopBegin, params.loopEnd);
    const double hi = std::max(params.loopBegin, params.loopEnd);
    const float xLo = 30.0f - (float) sx + (float) lo * pps;
    const float xHi = 30.0f - (float) sx + (float) hi * pps;
    const juce::Rectangle<int> strip(30, 18, w - 38, 16);

    // Painted before the ticks so that they stay visible on top, and 15 px high so that the bottom
    // line in row 33 is not covered. The inner clip keeps a range that is scrolled partly out of
    // view off the left margin.
    if (hi > lo && params.loopEnabled)
    {
        juce::Graphics::ScopedSaveState inner(g);
        g.reduceClipRegion(strip);
        g.setColour(juce::Colour(0x80888888));
        g.fillRect(xLo, 18.0f, xHi - xLo, 15.0f);
    }

    const double visibleEnd = (double) (w - 38 + sx) / pps;
    const double end = contentEnd(w, sx, pps);
    g.setColour(kLine);
    if (params.displayMode != 0)
    {
        const float step = (float) clockStep(pps);
        for (float t = 0.0f; t <= (float) end + step; t += step)
        {
            const float x = 30.0f - (float) sx + t * pps;
            if (x >= 30.0f && x <= (float) (w - 8) && std::fmod(t, 2.0f * step) < 0.001f)
                g.fillRect((int) x, 18, 1, 15);
        }
    }
    else if (params.secondsPerBeat > 1e-6 && params.secondsPerBar > 1e-6)
    {
        const auto walk = beatWalk(params.secondsPerBeat, pps, sx, visibleEnd);
        const int beatsPerBar = std::max(params.beatsPerBar, 1);
        if (walk.first <= walk.last + walk.stride)
            for (long long i = walk.first; (double) i * params.secondsPerBeat <= end + params.secondsPerBeat;
                 i += walk.stride)
            {
                const double x = 30.0 - sx + walk.pixelsPerBeat * (double) i;
                if (x >= 30.0 && x <= w - 8)
                {
                    // Bar starts get a full tick of 15 px from row 18, other beats a short one of
                    // 7 px from row 26; both end just above the bottom line.
                    const int y = i % beatsPerBar == 0 ? 18 : 26;
                    g.fillRect((int) x, y, 1, 33 - y);
                }
                if (i > walk.last)
                    break;
            }
    }

    if (hi > lo)
    {
        juce::Graphics::ScopedSaveState inner(g);
        g.reduceClipRegion(strip);
        // A disabled loop keeps its handles in a darker grey, though its range is not filled. Each
        // handle has its upright edge exactly on the loop end and points 8 px into the range.
        g.setColour(params.loopEnabled ? juce::Colour(0xff888888) : juce::Colour(0xff3e3e3e));
        juce::Path handles;
        handles.addTriangle(xLo, 18.0f, xLo, 26.0f, xLo + 8.0f, 18.0f);
        handles.addTriangle(xHi, 18.0f, xHi, 26.0f, xHi - 8.0f, 18.0f);
        g.fillPath(handles);
    }
}
