#include "ara/AraCanvasAnalysis.h"

#include "ara/AraRegionAudio.h"
#include "engine/EditorController.h"
#include "model/ProjectTimelineMove.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// The analysis gives projects at this rate, in frames of this many samples.
constexpr double projectRate = 44100.0;
constexpr double frameSamples = 512.0;
} // namespace

bool AraCanvasAnalysis::readRegionSpan(const ara::ARAPlaybackRegion& region, juce::AudioBuffer<float>& out,
                                       double& sampleRate, double& bufferStartSeconds)
{
    auto* modification = region.getAudioModification();
    auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    if (source == nullptr || !source->isSampleAccessEnabled() || !(source->getSampleRate() > 0.0))
        return false;

    const double start = region.getStartInPlaybackTime();
    const double length = (start + region.getDurationInPlaybackTime()) - start;
    if (!(length > 0.0) || !std::isfinite(length))
        return false;
    const double rate = source->getSampleRate();
    constexpr double maxSamples = std::numeric_limits<int>::max();
    const double exactCount = std::nearbyint(length * rate); // ties to even
    const double exactOffset = std::round(rate * std::max(start, 0.0));
    if (!(exactCount <= maxSamples) || !std::isfinite(exactOffset))
        return false;
    const int n = std::max(1, static_cast<int>(exactCount));
    // The span starts on a whole frame, so the analysed frames land on whole timeline frames.
    const double spanStart = std::floor(std::max(start - leadInSeconds, 0.0) * projectRate / frameSamples) * frameSamples
                             / projectRate;
    const double exactSpanOffset = std::round(rate * spanStart);
    if (!std::isfinite(exactSpanOffset) || exactOffset - exactSpanOffset > maxSamples - n)
        return false;
    const int offset = static_cast<int>(std::max(0.0, exactOffset - exactSpanOffset));

    // The region is read straight into its place after the lead-in.
    juce::AudioBuffer<float> padded(1, n + offset);
    padded.clear();
    juce::AudioBuffer<float> regionPart(padded.getArrayOfWritePointers(), 1, offset, n);
    ara::ARAAudioSourceReader reader(source);
    if (!AraRegionAudio::readPlaybackRegionIntoBlock(&region, reader, rate, static_cast<juce::int64>(std::llround(rate * start)),
                                                     regionPart, nullptr))
        return false;
    out = std::move(padded);
    sampleRate = rate;
    bufferStartSeconds = spanStart;
    return true;
}

void AraCanvasAnalysis::placeAtRegion(Project& project, double timelineStartSeconds, double bufferStartSeconds)
{
    auto& audio = project.audioData;
    // The analysed take starts at 0; the same move as a later one puts it in place.
    audio.timelineOffsetSeconds = 0.0;
    ProjectTimelineMove::moveTo(project, bufferStartSeconds, EditorController::silentMelFrame(audio.sampleRate));
    const double start = std::max(timelineStartSeconds, 0.0);
    audio.timelineOffsetSeconds = start;
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
        return;
    const float duration = static_cast<float>(audio.waveform.getNumSamples()) / static_cast<float>(audio.sampleRate);
    if (start < duration)
        audio.playbackRegionRanges = { { start, static_cast<double>(duration) } };
}

bool AraCanvasAnalysis::holdsAnalysis(const Project& project)
{
    return project.audioData.waveform.getNumSamples() > 0 && !project.audioData.f0.empty();
}

uint64_t AraCanvasAnalysis::begin(Request request)
{
    pending = std::move(request);
    return ++generation;
}

std::optional<AraCanvasAnalysis::Request> AraCanvasAnalysis::finish(uint64_t generationToFinish)
{
    if (!isCurrent(generationToFinish))
        return std::nullopt;
    auto request = std::move(pending);
    pending.reset();
    return request;
}
