/*
 * Converts frames and timeline seconds to sample indices, then collects, copies or overwrites
 * samples by them. Ranges are half-open and count from the region's first sample.
 * preserveProcessedAudioOutsideRanges compares them with rendered indices unconverted, so they
 * must count at the rendered rate from the start of that buffer. No state is kept between calls.
 */
#include "ara/AraRegionRenderMath.h"

#include <algorithm>
#include <cmath>

namespace AraRegionRenderMath
{
namespace
{
constexpr double samplesPerFrame = 512.0;

juce::int64 roundHalfAway(double value)
{
    return static_cast<juce::int64>(std::round(value));
}
} // namespace

SampleRanges changedSampleRanges(const Project& project, double fallbackRate, double regionStartSeconds)
{
    const double m = project.audioData.sampleRate >= 1 ? static_cast<double>(project.audioData.sampleRate) : fallbackRate;
    SampleRanges ranges;
    if (!(m > 0.0))
        return ranges;
    // At 44100 Hz with the region starting at 1 s, frame 100 is timeline sample 51200, so it gives
    // 7100.
    const auto toSample = [&](int frame) {
        const double t = frame * samplesPerFrame / m;
        const double r = t >= regionStartSeconds ? t - regionStartSeconds : t;
        return static_cast<int>(roundHalfAway(m * std::max(r, 0.0)));
    };
    // A span that is empty or reversed once converted is dropped, so each stored range holds at
    // least one sample.
    const auto add = [&](int startFrame, int endFrame) {
        const int a = toSample(startFrame), b = toSample(endFrame);
        if (a < b)
            ranges.emplace_back(a, b);
    };
    for (const auto& note : project.notes)
        if (note.dirty)
            add(note.startFrame, note.endFrame);
    // A negative value at either end means there is no F0 range to add.
    if (project.f0DirtyStart >= 0 && project.f0DirtyEnd >= 0)
        add(project.f0DirtyStart, project.f0DirtyEnd);

    std::sort(ranges.begin(), ranges.end());
    SampleRanges merged;
    for (const auto& r : ranges)
    {
        // Sorted by start, a range can only meet the last merged one. Touching ranges join as
        // well: (0, 512) and (512, 1024) become (0, 1024).
        if (!merged.empty() && r.first <= merged.back().second)
        {
            merged.back().first = std::min(merged.back().first, r.first);
            merged.back().second = std::max(merged.back().second, r.second);
        }
        else
            merged.push_back(r);
    }
    return merged;
}

juce::AudioBuffer<float> copyTimelineSlice(const SampleBlocks& audio, double rate, double start, double end)
{
    const juce::int64 n = audio.getNumSamples();
    if (start >= end || rate <= 0.0 || n < 1)
        return {};
    const auto a = juce::jlimit<juce::int64>(0, n, roundHalfAway(rate * std::max(start, 0.0)));
    // Using the clamped start as the lower bound keeps the length from going negative: a start
    // past the audio gives a = b = n, hence an empty result.
    const auto b = juce::jlimit<juce::int64>(a, n, roundHalfAway(rate * end));
    if (b - a < 1)
        return {};
    juce::AudioBuffer<float> slice(audio.getNumChannels(), static_cast<int>(b - a));
    for (int c = 0; c < audio.getNumChannels(); ++c)
        audio.readRange(c, a, b - a, slice.getWritePointer(c));
    return slice;
}

void preserveProcessedAudioOutsideRanges(juce::AudioBuffer<float>& rendered, double renderedRate,
                                         juce::int64 renderedStartSamples, const juce::AudioBuffer<float>& previous,
                                         double previousRate, juce::int64 previousStartSamples, double modificationRate,
                                         const SampleRanges& ranges)
{
    // Without ranges the render stays whole; nothing is taken from the earlier audio.
    if (rendered.getNumSamples() < 1 || previous.getNumSamples() < 1 || !(renderedRate > 0.0) || !(previousRate > 0.0)
        || ranges.empty())
        return;
    // Start samples are modification samples: their difference is converted to seconds before it
    // meets rendered-rate indices.
    const double startOffsetSeconds = modificationRate > 0.0
                                          ? static_cast<double>(renderedStartSamples - previousStartSamples) / modificationRate
                                          : 0.0;
    const int channels = std::min(rendered.getNumChannels(), previous.getNumChannels());
    const juce::int64 previousCount = previous.getNumSamples();
    for (int i = 0; i < rendered.getNumSamples(); ++i)
    {
        const bool changed = std::any_of(ranges.begin(), ranges.end(),
                                         [i](const auto& r) { return i >= r.first && i < r.second; });
        if (changed)
            continue;
        // Nearest sample, not interpolated. With starts 44100 samples apart at a modification rate
        // of 44100, i = 480 at 48000 Hz is 1.01 s, so j = 44541 at 44100 Hz.
        const auto j = roundHalfAway((startOffsetSeconds + i / renderedRate) * previousRate);
        // Where the earlier audio does not reach, the new render stays.
        if (j < 0 || j >= previousCount)
            continue;
        for (int c = 0; c < channels; ++c)
            rendered.setSample(c, i, previous.getSample(c, static_cast<int>(j)));
    }
}
} // namespace AraRegionRenderMath
