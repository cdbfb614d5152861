#pragma once

// Sample arithmetic of region renders: the sample ranges an edit changed, the slice of a rendered
// project that belongs to a region, and keeping earlier processed audio outside the changed ranges.

#include "model/Project.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <utility>
#include <vector>

namespace AraRegionRenderMath
{
using SampleRanges = std::vector<std::pair<int, int>>;

// The dirty notes' and the F0 dirty range's samples at the project's rate (fallbackRate when the
// project has none), relative to the region start; sorted and merged. A frame before the region
// start keeps its own time as the offset.
SampleRanges changedSampleRanges(const Project& project, double fallbackRate, double regionStartSeconds);

// The part of the audio between two times; empty when there is none.
juce::AudioBuffer<float> copyTimelineSlice(const SampleBlocks& audio, double sampleRate, double startSeconds,
                                           double endSeconds);

// Outside the ranges, the rendered buffer takes the earlier processed audio at the same time.
// Start samples count in the audio modification's samples, at modificationRate.
void preserveProcessedAudioOutsideRanges(juce::AudioBuffer<float>& rendered, double renderedRate,
                                         juce::int64 renderedStartSamples, const juce::AudioBuffer<float>& previous,
                                         double previousRate, juce::int64 previousStartSamples, double modificationRate,
                                         const SampleRanges& ranges);
} // namespace AraRegionRenderMath
