/*
 * Mixes the assigned playback regions into each block and relays transport changes to the view.
 * prepareToPlay sets the rate, piece size and scratch buffer and fills the reader and resampling
 * maps that renderRegion looks up later; releaseResources empties them. processBlock cuts a block
 * into pieces, and for each region renderRegion mixes processed audio first, then adds source
 * audio from where that ended. Alongside, syncHostLoopState and publishPlayState leave values and
 * pending flags in hostUiSyncState, which the timer drains through deliverHostUiState.
 */
#include "ara/VocalithPlaybackRenderer.h"

#include "ara/AraRegionKey.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "ui/IMainView.h"

#include <algorithm>
#include <cmath>

namespace
{
// Often enough that the view follows the host's transport without a visible lag.
constexpr int hostUiDeliveryHz = 30;
// Scratch is reserved for blocks of at most this many samples, whatever the host announces;
// longer blocks are rendered in pieces of this size.
constexpr int maximumPieceSamples = 65536;
} // namespace

VocalithPlaybackRenderer::VocalithPlaybackRenderer(ara::ARADocumentController* documentController)
    : ara::ARAPlaybackRenderer(documentController)
{
    // Without a message manager the timer never starts, and pending state stays in hostUiSyncState
    // until deliverHostUiState is called directly.
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        hostUiTimer.startTimerHz(hostUiDeliveryHz);
}

VocalithPlaybackRenderer::~VocalithPlaybackRenderer()
{
    // The callback reaches this object through a reference, so it is stopped before any member is
    // destroyed.
    hostUiTimer.stopTimer();
}

void VocalithPlaybackRenderer::deliverHostUiState()
{
    // The view is looked up at each call: a call may close it.
    const auto view = [this]() -> IMainView* {
        auto* controller = getVocalithController();
        return controller != nullptr ? controller->attachedView.load() : nullptr;
    };
    auto& state = *hostUiSyncState;
    // The flag is taken before the view is looked up, so a change that finds no view is dropped
    // and not kept for one opened later.
    if (state.loopPending.exchange(false))
        if (auto* v = view())
            v->updateHostLoopRange(state.loopStartSeconds.load(), state.loopEndSeconds.load(), state.looping.load(),
                                   state.loopValid.load());
    if (state.playStatePending.exchange(false))
        if (auto* v = view())
            v->updateHostPlaybackState(state.playing.load());
    if (state.stopPending.exchange(false))
        if (auto* v = view())
            v->notifyHostStopped();
}

VocalithDocumentController* VocalithPlaybackRenderer::getVocalithController() const noexcept
{
    auto* controller = getDocumentController();
    return controller != nullptr
               ? ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(controller)
               : nullptr;
}

void VocalithPlaybackRenderer::prepareToPlay(double newSampleRate, int maximumSamplesPerBlock, int numChannels,
                                             juce::AudioProcessor::ProcessingPrecision precision,
                                             AlwaysNonRealtime alwaysNonRealtime)
{
    ara::ARAPlaybackRenderer::prepareToPlay(newSampleRate, maximumSamplesPerBlock, numChannels, precision, alwaysNonRealtime);
    sampleRate = newSampleRate;
    // An announced size of 0 becomes 1 and 100000 becomes 65536. The result is also the step of
    // the piece loop in processBlock, so it must stay positive.
    maximumBlockSize = juce::jlimit(1, maximumPieceSamples, maximumSamplesPerBlock);
    scratchBlock = std::make_unique<juce::AudioBuffer<float>>(std::max(numChannels, 1), maximumBlockSize);

    const auto regions = getPlaybackRegions();
    if (auto* controller = getVocalithController())
    {
        controller->ensureHeadlessPlaybackBinding();
        // The first region stands for the whole assignment: the controller's active region,
        // sequence and document are all taken from it. If it is missing or has no modification,
        // the controller keeps its earlier values.
        if (!regions.empty() && regions.front() != nullptr && regions.front()->getAudioModification() != nullptr)
        {
            auto* first = regions.front();
            auto* source = first->getAudioModification()->getAudioSource();
            controller->activePlaybackRegion = first;
            controller->trackedPlaybackRegions = regions;
            controller->activeRegionSequence = first->getRegionSequence();
            controller->araDocument = source != nullptr ? source->getDocument() : nullptr;
        }
    }

    // Readers and resampling states of the assigned regions are made here, so their first block
    // allocates nothing.
    for (auto* region : regions)
    {
        auto* modification = region != nullptr ? region->getAudioModification() : nullptr;
        auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
        if (source == nullptr)
            continue;
        // Regions that share a source share one reader, and a second prepare without a release
        // keeps the readers already made.
        if (readers.find(source) == readers.end())
            readers.emplace(source, std::make_unique<ara::ARAAudioSourceReader>(source));
        // Source samples per output sample, at least 1, then doubled: a 96000 Hz source at 48000
        // Hz gives 4, a 44100 Hz source gives 2. The inner maximum keeps a zero rate out of the
        // division.
        const double ratio = std::max(1.0, source->getSampleRate() / std::max(sampleRate, 1.0)) * 2.0;
        sourceResamplingStates[region].reserve(numChannels, maximumBlockSize, ratio);
        processedResamplingStates[region].reserve(numChannels, maximumBlockSize, ratio);
    }
}

void VocalithPlaybackRenderer::releaseResources()
{
    ara::ARAPlaybackRenderer::releaseResources();
    readers.clear();
    sourceResamplingStates.clear();
    processedResamplingStates.clear();
    // Until the next prepareToPlay, a null scratch block makes renderRegion return before it reads
    // source audio.
    scratchBlock.reset();
}

juce::AudioFormatReader* VocalithPlaybackRenderer::readerFor(ara::ARAAudioSource& source)
{
    // Normally finds the reader made in prepareToPlay; a source that was not assigned then gets
    // its reader on first use.
    auto found = readers.find(&source);
    if (found == readers.end())
        found = readers.emplace(&source, std::make_unique<ara::ARAAudioSourceReader>(&source)).first;
    return found->second.get();
}

AraResamplingState& VocalithPlaybackRenderer::stateFor(std::unordered_map<ara::ARAPlaybackRegion*, AraResamplingState>& states,
                                                       ara::ARAPlaybackRegion* region)
{
    // Creates an empty state for a region not seen in prepareToPlay. The reference stays valid
    // when other regions are added, since an unordered_map does not move its elements.
    return states[region];
}

bool VocalithPlaybackRenderer::processBlock(juce::AudioBuffer<float>& block, juce::AudioProcessor::Realtime realtime,
                                            const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    auto* controller = getVocalithController();
    const bool isRealtime = realtime == juce::AudioProcessor::Realtime::yes;
    if (isRealtime && controller != nullptr && controller->attachedView.load() != nullptr)
        syncHostLoopState(position);

    if (position.getIsPlaying())
    {
        publishPlayState(controller, isRealtime, true);
        // Regions are added on top of each other, so the block has to start from silence.
        if (!block.hasBeenCleared())
            block.clear();
        const auto time = position.getTimeInSamples();
        // A host that gives no sample position is rendered as if the block began at sample 0.
        const juce::int64 blockStartSample = time.hasValue() ? *time : 0;
        // In pieces no longer than the scratch prepared, so a block longer than announced plays
        // whole without allocating.
        const int length = block.getNumSamples();
        // Before the first prepareToPlay the size is 0 and the whole block is one piece; the lower
        // bound of 1 keeps the loop step positive.
        const int piece = maximumBlockSize > 0 ? maximumBlockSize : std::max(length, 1);
        // With a size of 65536, a block of 150000 samples is rendered as 65536, 65536 and 18928.
        for (int done = 0; done < length; done += piece)
        {
            // Refers to the block's own memory from offset done, without copying. The same offset
            // is added to the timeline position below, so that the pieces join up.
            juce::AudioBuffer<float> part(block.getArrayOfWritePointers(), block.getNumChannels(), done,
                                          std::min(piece, length - done));
            for (auto* region : getPlaybackRegions())
                if (region != nullptr && region->getAudioModification() != nullptr)
                    renderRegion(part, *region, blockStartSample + done);
        }
        return true;
    }

    publishPlayState(controller, isRealtime, false);
    // Raised by every stopped realtime block with a view attached, unlike the play state, which is
    // flagged only on a change. The timer merges these into at most one notification per tick.
    if (isRealtime && controller != nullptr && controller->attachedView.load() != nullptr)
        hostUiSyncState->stopPending.store(true);
    if (!block.hasBeenCleared())
        block.clear();
    return true;
}

void VocalithPlaybackRenderer::renderRegion(juce::AudioBuffer<float>& block, ara::ARAPlaybackRegion& region,
                                            juce::int64 blockStartSample)
{
    auto* modification = region.getAudioModification();
    auto* source = modification->getAudioSource();
    const int length = block.getNumSamples();

    // The region's samples inside this block: [regionBegin, regionEnd).
    const double regionStart = region.getStartInPlaybackTime();
    // A negative duration collapses to an empty region and is dropped by the range check below.
    const double regionStop = std::max(regionStart, regionStart + region.getDurationInPlaybackTime());
    // In double until clamped to the block, so that no host rate or position overflows a count.
    const auto toBlock = [&](double seconds) {
        // At 48000 Hz, a region starting at 1.0 s in a block that begins at sample 47900 starts at
        // block sample 100. Times before the block give 0 and times after it give length, so a
        // region outside the block has equal ends. Both ends round alike, so regions that meet at
        // the same time neither overlap nor leave a gap.
        const double sample = std::round(seconds * sampleRate) - static_cast<double>(blockStartSample);
        return sample > 0.0 ? static_cast<int>(std::min(sample, static_cast<double>(length))) : 0;
    };
    const int regionBegin = toBlock(regionStart);
    const int regionEnd = toBlock(regionStop);
    if (regionEnd <= regionBegin)
        return;

    // Processed audio where the modification holds it; the lock is only tried.
    int sourceFrom = 0; // block samples before this are covered by processed audio
    if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
    {
        // If another thread holds the lock, sourceFrom stays 0 and this piece plays source audio
        // instead of waiting. The mix stays inside the lock's scope because it still reads the
        // record.
        const juce::SpinLock::ScopedTryLockType lock(ours->getLock());
        if (lock.isLocked())
        {
            if (const auto* record = ours->findProcessedAudioForRegionLocked(&region);
                record != nullptr && record->isPresent())
            {
                int coveredEnd = 0;
                if (AraRegionAudio::mixProcessedRegionAudio(block, &region, record->audio, record->sampleRate,
                                                            record->startSample,
                                                            source != nullptr ? source->getSampleRate() : 0.0,
                                                            sampleRate, blockStartSample,
                                                            &stateFor(processedResamplingStates, &region), &coveredEnd))
                    sourceFrom = coveredEnd;
            }
        }
    }
    if (sourceFrom >= regionEnd || source == nullptr || scratchBlock == nullptr)
        return;

    // Source audio for the rest of the region's samples in this block.
    auto& scratch = *scratchBlock;
    // Pieces are no longer than maximumBlockSize, which is also the scratch length, so the minimum
    // is only a guard.
    const int scratchLength = std::min(length, scratch.getNumSamples());
    juce::AudioBuffer<float> view(scratch.getArrayOfWritePointers(), scratch.getNumChannels(), scratchLength);
    // The scratch still holds what the previous region left, and the sum below runs to the end of
    // the view, so samples the read does not write must be zero.
    view.clear();
    auto* reader = readerFor(*source);
    if (reader == nullptr
        || !AraRegionAudio::readPlaybackRegionIntoBlock(&region, *reader, sampleRate, blockStartSample, view,
                                                        &stateFor(sourceResamplingStates, &region)))
        return;
    // If processed audio covers the first 200 samples of a 512-sample piece, source audio is added
    // to samples 200 to 511 only. Capping at scratchLength keeps the count from going negative.
    const int from = std::min(sourceFrom, scratchLength);
    const int channels = std::min(block.getNumChannels(), view.getNumChannels());
    for (int c = 0; c < channels; ++c)
        block.addFrom(c, from, view, c, from, scratchLength - from);
}

void VocalithPlaybackRenderer::syncHostLoopState(const juce::AudioPlayHead::PositionInfo& position)
{
    double start = 0.0, end = 0.0;
    bool valid = false;
    const auto loop = position.getLoopPoints();
    const auto bpm = position.getBpm();
    if (loop.hasValue() && bpm.hasValue() && *bpm > 0.0)
    {
        // Quarter notes become seconds at the block's current tempo: a loop from 4 to 8 at 120 bpm
        // is 2.0 to 4.0 s. Without loop points or a positive tempo the range stays 0 to 0 and
        // invalid.
        start = loop->ppqStart * 60.0 / *bpm;
        end = loop->ppqEnd * 60.0 / *bpm;
        valid = start < end;
    }
    const bool looping = position.getIsLooping();

    // Compared with the last published values, not the last block's, so a slow drift is still sent
    // once it adds up to 0.1 ms.
    if (hasPublishedLoop && std::abs(start - lastLoopStartSeconds) < 1e-4 && std::abs(end - lastLoopEndSeconds) < 1e-4
        && looping == lastLooping && valid == lastLoopValid)
        return;

    lastLoopStartSeconds = start;
    lastLoopEndSeconds = end;
    lastLooping = looping;
    lastLoopValid = valid;
    hasPublishedLoop = true;
    auto& state = *hostUiSyncState;
    state.loopStartSeconds.store(start);
    state.loopEndSeconds.store(end);
    state.looping.store(looping);
    state.loopValid.store(valid);
    // Raised after the values are stored, so a message thread that sees the flag reads values at
    // least this new.
    state.loopPending.store(true);
}

void VocalithPlaybackRenderer::publishPlayState(VocalithDocumentController* controller, bool realtime, bool playing)
{
    if (!realtime || controller == nullptr || controller->attachedView.load() == nullptr)
        return;
    auto& state = *hostUiSyncState;
    // The exchange returns the previous state, so only a change raises the flag. The state starts
    // as stopped, so stopped blocks before the first playback raise nothing.
    if (state.playing.exchange(playing) != playing)
        state.playStatePending.store(true);
}
