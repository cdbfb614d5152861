#pragma once

// The loudness envelope that shapes note bodies, the preview button's place, the overview strip
// and the background waveform: root mean square around evenly spaced points, scaled by 1.75 and
// capped at 1, cleaned by a median of 5 and smoothed with a fast attack and a slow release.

#include "model/SampleBlocks.h"

#include <vector>

// Samples read by index: a plain array, or channel 0 of a take held in blocks.
struct EnvelopeSamples
{
    EnvelopeSamples() = default;
    EnvelopeSamples(const float* samples) : data(samples) {} // NOLINT: implicit, as a pointer is passed
    EnvelopeSamples(const SampleBlocks& take) : blocks(take.getNumChannels() > 0 ? &take : nullptr) {} // NOLINT

    float operator[](int i) const { return data != nullptr ? data[i] : blocks->getSample(0, i); }
    bool empty() const noexcept { return data == nullptr && blocks == nullptr; }
    bool operator==(const EnvelopeSamples& other) const noexcept { return data == other.data && blocks == other.blocks; }

    const float* data = nullptr;
    const SampleBlocks* blocks = nullptr;
};

class VisualWaveformEnvelope
{
public:
    // Replaces `values` with numPoints values in [0, 1] for samples [startSample, endSample).
    // All zeros when there are no samples, the range is empty or a scale is not positive.
    void build(EnvelopeSamples samples, int numSamples, int startSample, int endSample, int numPoints,
               float widthPixels, double sampleRate, float pixelsPerSecond, bool adaptiveWindow);

    std::vector<float> values;

private:
    // Kept between builds so that shaping many notes reuses the same memory.
    std::vector<double> sums;
    std::vector<float> raw;
};
