/*
 * Renders up to two waveform bands, the project's and the live recording's, into one transparent
 * image and copies only the touched part of it to the screen. draw compares scroll, zoom and size
 * with those of the cached image and rebuilds it on a mismatch; the calls that change audio force
 * one by resetting the cached scroll. Live audio needs beginLiveWaveform first, then
 * appendLiveWaveform per block. Edits made directly to the project's audio are not noticed without
 * invalidate.
 */
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"

#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"

#include <cmath>

// Also drops any live recording, and with its rate at 0 further blocks are ignored until
// beginLiveWaveform runs again.
void WaveformBackgroundRenderer::setProject(Project* newProject)
{
    project = newProject;
    liveBuffer.setSize(0, 0);
    liveSampleCount = 0;
    liveSampleRate = 0.0;
    cachedImage = {};
    cachedScrollX = -1.0;
    cachedPixelsPerSecond = -1.0f;
    cachedWidth = cachedHeight = 0;
}

void WaveformBackgroundRenderer::beginLiveWaveform(double sampleRate, double startSeconds)
{
    liveBuffer.setSize(0, 0);
    liveSampleCount = 0;
    liveSampleRate = sampleRate;
    liveStartSeconds = std::max(startSeconds, 0.0);
    invalidate();
}

// Blocks are stored back to back. liveSampleCount is the filled length, while the buffer is
// usually longer, so readers must go by the count.
void WaveformBackgroundRenderer::appendLiveWaveform(const juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    if (n <= 0 || liveSampleRate <= 0.0)
        return;
    const int needed = liveSampleCount + n;
    // The first growth reserves at least 32768 samples. Existing audio is kept, and the channel
    // count is taken from the block that caused the growth.
    if (liveBuffer.getNumSamples() < needed)
    {
        // Doubling keeps appending blocks amortised constant time.
        const int size = std::max(2 * std::max(liveBuffer.getNumSamples(), 16384), needed);
        liveBuffer.setSize(block.getNumChannels(), size, true, true, false);
    }
    // Blocks between two growths may have another channel count than the buffer, so only the
    // channels both have are copied.
    const int channels = std::min(block.getNumChannels(), liveBuffer.getNumChannels());
    for (int c = 0; c < channels; ++c)
    {
        if (block.hasBeenCleared())
            liveBuffer.clear(c, liveSampleCount, n);
        else
            liveBuffer.copyFrom(c, liveSampleCount, block, c, 0, n);
    }
    liveSampleCount = needed;
    invalidate();
}

void WaveformBackgroundRenderer::draw(juce::Graphics& g, const juce::Rectangle<int>& area)
{
    if (coordinateMapper == nullptr)
        return;
    const auto& audio = project != nullptr ? &project->audioData : nullptr;
    const bool hasProject = audio != nullptr && audio->waveform.getNumSamples() > 0 && audio->sampleRate > 0;
    const bool hasLive = liveSampleCount >= 1 && liveSampleRate > 0.0;
    if (! hasProject && ! hasLive)
        return;

    const double scrollX = coordinateMapper->scrollX;
    const float pps = coordinateMapper->pixelsPerSecond;
    // The cached scroll of -1 that marks a stale image must fail this test for any scroll from 0
    // up. At scroll 0 the difference is exactly 1, which is not below 1, so loosening the limit
    // would break invalidate.
    if (cachedImage.isValid() && std::abs(cachedScrollX - scrollX) < 1.0 && std::abs(cachedPixelsPerSecond - pps) < 0.01f
        && cachedWidth == area.getWidth() && cachedHeight == area.getHeight())
    {
        drawCachedImage(g, area);
        return;
    }

    const int width = area.getWidth(), height = area.getHeight();
    if (width < 1 || height < 1)
        return;
    cachedImage = juce::Image(juce::Image::ARGB, width, height, true);
    // Cleared first so that the union below covers only bands of this image, not of the previous
    // one.
    cachedBandArea = {};
    {
        juce::Graphics ig(cachedImage);
        if (hasProject && audio->waveform.getNumChannels() > 0)
            cachedBandArea = drawBand(ig, audio->waveform, audio->waveform.getNumSamples(),
                                      audio->sampleRate, 0.0, width, height);
        if (hasLive && liveBuffer.getNumChannels() > 0)
            cachedBandArea = cachedBandArea.getUnion(drawBand(ig, liveBuffer.getReadPointer(0), liveSampleCount,
                                                              liveSampleRate, liveStartSeconds, width, height));
    }
    cachedScrollX = scrollX;
    cachedPixelsPerSecond = pps;
    cachedWidth = width;
    cachedHeight = height;
    drawCachedImage(g, area);
}

void WaveformBackgroundRenderer::drawCachedImage(juce::Graphics& g, const juce::Rectangle<int>& area) const
{
    // The band area is padded by a pixel and can reach outside the image, so it is trimmed before
    // the image is clipped to it.
    const auto band = cachedBandArea.getIntersection(cachedImage.getBounds());
    if (! band.isEmpty())
        g.drawImageAt(cachedImage.getClippedImage(band), area.getX() + band.getX(), area.getY() + band.getY());
}

// Maps the audio to pixel columns, maps the visible columns back to samples, and fills a shape
// mirrored about the middle. Returns the touched area, empty when no part of the audio is in view.
juce::Rectangle<int> WaveformBackgroundRenderer::drawBand(juce::Graphics& g, EnvelopeSamples samples, int sampleCount,
                                                          double rate, double startSeconds, int width, int height)
{
    if (samples.empty() || sampleCount < 1 || rate <= 0.0)
        return {};
    const double pps = coordinateMapper->pixelsPerSecond;
    // The x of the first sample, negative once it is scrolled off to the left. One second at 44100
    // Hz from 0 s, at 100 px per second and scroll 50, gives -50: columns 0 to 50 are drawn from
    // sample 22050 on.
    const double o = startSeconds * pps - coordinateMapper->scrollX;
    const int x0 = juce::jlimit(0, width, (int) std::floor(o));
    const int x1 = juce::jlimit(0, width, (int) std::ceil(o + sampleCount * pps / rate));
    if (x1 <= x0)
        return {};
    const int columns = x1 - x0;
    const int s0 = juce::jlimit(0, sampleCount - 1, (int) std::floor((x0 - o) * rate / pps));
    int s1 = (int) std::ceil((x1 - o) * rate / pps);
    // Keeps at least one sample in the range when rounding makes both ends meet, as the envelope
    // would be all zeros for an empty one.
    s1 = s0 < s1 ? std::min(sampleCount, s1) : s0 + 1;

    envelope.build(samples, sampleCount, s0, s1, columns, (float) columns, rate, (float) pps, true);
    const float centreY = (float) height * 0.5f;
    // The loudest value reaches 40% of the height to each side, so in a 100 px area the band spans
    // 10 to 90.
    const float half = 0.5f * 0.8f * (float) height;
    juce::Path band;
    band.startNewSubPath((float) x0, centreY);
    for (int k = 0; k < columns; ++k)
        band.lineTo((float) (x0 + k), centreY - envelope.values[(size_t) k] * half);
    // Returns from right to left along the lower edge, so that closing the path yields one outline
    // that does not cross itself.
    for (int x = x1 - 1; x >= x0; --x)
        band.lineTo((float) x, centreY + envelope.values[(size_t) (x - x0)] * half);
    band.closeSubPath();
    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0d));
    g.fillPath(band);
    // Anti-aliased edges reach into the pixels around the path's bounds.
    return band.getBounds().getSmallestIntegerContainer().expanded(1);
}
