#pragma once

// Region audio for the ARA renderers and the document controller: a region's source audio read
// into a block at the block's rate, and a region's processed audio mixed into a block. Both
// resample with 5-point Lagrange interpolation when the rates differ; a state per region carries
// the interpolators and positions so that consecutive blocks join without a step. With a state
// whose scratch was reserved (reserve()), neither function allocates.

#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <vector>

struct AraResamplingState
{
    std::vector<juce::LagrangeInterpolator> interpolators;
    juce::int64 nextSourceSample = 0;
    juce::int64 expectedOutputSample = 0;
    double ratio = 1.0;
    bool valid = false;

    // Scratch kept between blocks so the audio thread does not allocate.
    juce::AudioBuffer<float> inputScratch;
    juce::AudioBuffer<float> outputScratch;

    // Room for blocks of up to maxBlockSamples at up to maxRatio input samples per output sample.
    void reserve(int channels, int maxBlockSamples, double maxRatio);
};

namespace AraRegionAudio
{
// Both rates finite and within a relative double epsilon of each other (or exactly equal).
bool areEqualRates(double a, double b) noexcept;

// Where a block at the source's own rate, beginning at `outputStartSample` on the timeline, takes
// the region's samples from: `count` samples of the source from `sourceStart` go into the block
// from `destOffset`, the first two channels mixed when `bothChannels` (as readPlaybackRegionIntoBlock
// reads them). False when the region has none there.
struct SourceSpan
{
    juce::int64 sourceStart = 0;
    int destOffset = 0;
    int count = 0;
    bool bothChannels = false;
};
bool planSourceRateRead(const ara::ARAPlaybackRegion& region, juce::int64 outputStartSample, int blockLength,
                        SourceSpan& span);

bool readPlaybackRegionIntoBlock(const ara::ARAPlaybackRegion* region, juce::AudioFormatReader& reader,
                                 double outputRate, juce::int64 outputStartSample, juce::AudioBuffer<float>& block,
                                 AraResamplingState* state);

// mixProcessedRegionAudio: when it returns true and coveredEndInBlock is given, that receives the
// block sample just past the last one the processed audio reached; the region's samples after it
// are not covered and are left to the caller.
bool mixProcessedRegionAudio(juce::AudioBuffer<float>& output, const ara::ARAPlaybackRegion* region,
                             const juce::AudioBuffer<float>& processed, double processedRate,
                             juce::int64 processedStartSample, double modificationRate, double outputRate,
                             juce::int64 outputStartSample, AraResamplingState* state,
                             int* coveredEndInBlock = nullptr);
} // namespace AraRegionAudio
