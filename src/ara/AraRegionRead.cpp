#include "ara/AraRegionRead.h"

#include "ara/AraCanvasAnalysis.h"
#include "ara/AraRegionAudio.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// The analysis gives projects at this rate, in frames of this many samples.
constexpr double projectRate = 44100.0;
constexpr double frameSamples = 512.0;

// A reader still listening to its source leaves the source's listeners on the thread that edits
// the document: a reader let go of elsewhere goes there in a message.
void letGoOnTheMessageThread(std::unique_ptr<ara::ARAAudioSourceReader> reader)
{
    auto* messages = juce::MessageManager::getInstanceWithoutCreating();
    if (reader == nullptr || messages == nullptr || messages->isThisTheMessageThread())
        return;
    std::shared_ptr<ara::ARAAudioSourceReader> held(std::move(reader));
    juce::MessageManager::callAsync([held = std::move(held)] {});
}
} // namespace

std::shared_ptr<AraRegionRead> AraRegionRead::prepare(const ara::ARAPlaybackRegion& region)
{
    auto* modification = region.getAudioModification();
    auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    if (source == nullptr || !source->isSampleAccessEnabled() || !(source->getSampleRate() > 0.0))
        return nullptr;

    const double start = region.getStartInPlaybackTime();
    const double length = (start + region.getDurationInPlaybackTime()) - start;
    if (!(length > 0.0) || !std::isfinite(length))
        return nullptr;
    const double rate = source->getSampleRate();
    constexpr double maxSamples = std::numeric_limits<int>::max();
    const double exactCount = std::nearbyint(length * rate); // ties to even
    const double exactOffset = std::round(rate * std::max(start, 0.0));
    if (!(exactCount <= maxSamples) || !std::isfinite(exactOffset))
        return nullptr;
    const int n = std::max(1, static_cast<int>(exactCount));
    // The span starts on a whole frame, so the analysed frames land on whole timeline frames.
    const double spanStart = std::floor(std::max(start - AraCanvasAnalysis::leadInSeconds, 0.0) * projectRate / frameSamples)
                             * frameSamples / projectRate;
    const double exactSpanOffset = std::round(rate * spanStart);
    if (!std::isfinite(exactSpanOffset) || exactOffset - exactSpanOffset > maxSamples - n)
        return nullptr;

    AraRegionAudio::SourceSpan span;
    if (!AraRegionAudio::planSourceRateRead(region, static_cast<juce::int64>(std::llround(rate * start)), n, span))
        return nullptr;

    std::shared_ptr<AraRegionRead> read(new AraRegionRead());
    read->sampleRate = rate;
    read->bufferStartSeconds = spanStart;
    read->leadInSamples = static_cast<int>(std::max(0.0, exactOffset - exactSpanOffset));
    read->regionSamples = n;
    read->span = span;
    read->reader = std::make_unique<ara::ARAAudioSourceReader>(source);
    return read;
}

AraRegionRead::~AraRegionRead()
{
    letGoOnTheMessageThread(std::move(reader));
}

std::optional<juce::AudioBuffer<float>> AraRegionRead::read(const std::function<bool()>& stop)
{
    auto used = std::move(reader);
    const juce::ScopeGuard letGo { [&used] { letGoOnTheMessageThread(std::move(used)); } };
    if (used == nullptr)
        return std::nullopt;

    // The region is read straight into its place after the lead-in.
    juce::AudioBuffer<float> padded(1, getNumSamples());
    padded.clear();
    for (int done = 0; done < span.count;)
    {
        if (stop && stop())
            return std::nullopt;
        const int piece = std::min(samplesPerRead, span.count - done);
        if (!used->read(&padded, leadInSamples + span.destOffset + done, piece, span.sourceStart + done, true,
                        span.bothChannels))
            return std::nullopt;
        done += piece;
    }
    return padded;
}
