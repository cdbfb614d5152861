#include "engine/NonAraCaptureController.h"

#include "engine/RealtimePitchProcessor.h"
#include "services/AppLogger.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

void NonAraCaptureController::prepare(int numChannels, double sampleRate)
{
    const int channels = std::max(numChannels, 0);
    // A rate no host runs at would ask for anything from nothing to many gigabytes: capture is
    // then off.
    const bool plausible = std::isfinite(sampleRate) && sampleRate >= minimumSampleRate && sampleRate <= maximumSampleRate;
    if (! plausible && channels > 0)
        AppLogger::log("Capture: sample rate " + juce::String(sampleRate) + " refused, capture is off");
    const int wanted = plausible ? static_cast<int>(sampleRate * maximumTakeSeconds) : 0;

    juce::AudioBuffer<float> fresh;
    const bool reuse = buffer.getNumChannels() == channels && buffer.getNumSamples() == wanted;
    if (! reuse && channels > 0 && wanted > 0)
    {
        try
        {
            // Zeroed by the allocator, not written here: the pages stay untouched (and cost no
            // memory) until a take reaches them, and most instances never record.
            fresh.setSize(channels, wanted, false, true, false);
        }
        catch (const std::bad_alloc&)
        {
            fresh.setSize(0, 0);
        }
    }

    {
        const juce::ScopedLock bl(bufferLock);
        const juce::SpinLock::ScopedLockType sl(lock);
        if (! reuse)
            std::swap(buffer, fresh);
        capacity.store(buffer.getNumChannels() > 0 ? buffer.getNumSamples() : 0);
        generation.fetch_add(1);
        resetTakeLocked();
        state.store(static_cast<int>(State::Idle));
    }
    // `fresh` now holds the old buffer, freed here rather than under the lock.
}

void NonAraCaptureController::arm()
{
    const juce::SpinLock::ScopedLockType sl(lock);
    generation.fetch_add(1);
    resetTakeLocked();
    state.store(static_cast<int>(State::Armed));
}

void NonAraCaptureController::disarm()
{
    const juce::SpinLock::ScopedLockType sl(lock);
    generation.fetch_add(1);
    resetTakeLocked();
    state.store(static_cast<int>(State::Idle));
}

bool NonAraCaptureController::isArmedOrRecording() const noexcept
{
    const auto s = getState();
    return s == State::Armed || s == State::Recording;
}

size_t NonAraCaptureController::getBufferBytes() const noexcept
{
    return static_cast<size_t>(std::max(capacity.load(), 0)) * static_cast<size_t>(buffer.getNumChannels())
           * sizeof(float);
}

double NonAraCaptureController::blockPositionSeconds(const juce::AudioPlayHead::PositionInfo& position,
                                                     double sampleRate)
{
    if (const auto samples = position.getTimeInSamples(); samples.hasValue() && sampleRate > 0.0)
        return static_cast<double>(*samples) / sampleRate;
    if (const auto seconds = position.getTimeInSeconds(); seconds.hasValue() && std::isfinite(*seconds))
        return *seconds;
    return 0.0;
}

//==============================================================================
NonAraCaptureController::BlockOutcome NonAraCaptureController::processPlayingBlock(
    const juce::AudioBuffer<float>& block, const juce::AudioPlayHead::PositionInfo& position, double sampleRate)
{
    BlockOutcome outcome;
    // Idle and a waiting take record nothing; they need no lock.
    const auto seen = getState();
    if (seen != State::Armed && seen != State::Recording)
        return outcome;

    // The message thread holds the lock only to change the state (arm, disarm, prepare, the
    // release of a take): a block that meets it is not recorded rather than waiting.
    const juce::SpinLock::ScopedTryLockType sl(lock);
    if (! sl.isLocked())
        return outcome;
    juce::int64 hostSample = 0;
    const bool hasHostSample = RealtimePitchProcessor::hostSamplePosition(position, sampleRate, hostSample);
    if (getState() == State::Armed && ! takeReady.load())
    {
        startSeconds.store(std::max(blockPositionSeconds(position, sampleRate), 0.0));
        takeSampleRate.store(sampleRate);
        writePosition = 0;
        publishedSamples.store(0);
        finalizeRequested.store(false);
        hasNextHostSample = false;
        takeStartSample = hostSample;
        startRepeats = 0;
        startConfirmed = ! hasHostSample;
        state.store(static_cast<int>(State::Recording));
        outcome.recordingStarted = true;
    }
    else if (getState() == State::Recording && ! startConfirmed && hasHostSample && hostSample == takeStartSample
             && startRepeats < maximumStartRepeats)
    {
        // Some hosts report the start position again for the first blocks after play: the
        // transport really starts with the last of them, so the take begins again here.
        ++startRepeats;
        writePosition = 0;
        hasNextHostSample = false;
    }
    else if (getState() == State::Recording && jumpedLocked(position, sampleRate, block.getNumSamples()))
    {
        // The host looped or jumped: this block belongs elsewhere on the timeline, so the take
        // ends before it, as on a stop.
        finalizeRequested.store(true);
    }
    else if (getState() == State::Recording)
    {
        startConfirmed = true;
    }

    if (getState() == State::Recording && ! finalizeRequested.load())
    {
        if (hasHostSample && ! hasNextHostSample)
        {
            nextHostSample = hostSample;
            hasNextHostSample = true;
        }
        nextHostSample += block.getNumSamples();
        appendLocked(block);
    }

    if (finalizeRequested.load())
    {
        outcome.takeEnded = true;
        outcome.takeReady = finalizeLocked(sampleRate, outcome.take);
    }
    return outcome;
}

NonAraCaptureController::BlockOutcome NonAraCaptureController::processStoppedBlock(double sampleRate)
{
    BlockOutcome outcome;
    if (getState() != State::Recording)
        return outcome;

    // As above: a stopped block that meets a state change leaves the take to the next one.
    const juce::SpinLock::ScopedTryLockType sl(lock);
    if (! sl.isLocked() || getState() != State::Recording)
        return outcome;
    finalizeRequested.store(true);
    outcome.takeEnded = true;
    outcome.takeReady = finalizeLocked(sampleRate, outcome.take);
    return outcome;
}

bool NonAraCaptureController::jumpedLocked(const juce::AudioPlayHead::PositionInfo& position, double sampleRate,
                                           int blockSize) noexcept
{
    juce::int64 hostSample = 0;
    if (! hasNextHostSample || ! RealtimePitchProcessor::hostSamplePosition(position, sampleRate, hostSample))
        return false;
    return std::abs(hostSample - nextHostSample) > RealtimePitchProcessor::continuityToleranceSamples(blockSize);
}

void NonAraCaptureController::appendLocked(const juce::AudioBuffer<float>& block) noexcept
{
    const int cap = capacity.load();
    const int n = std::min(cap - writePosition, block.getNumSamples());
    if (n >= 1)
    {
        const int channels = std::min(buffer.getNumChannels(), block.getNumChannels());
        for (int ch = 0; ch < channels; ++ch)
        {
            float* out = buffer.getWritePointer(ch, writePosition);
            if (block.hasBeenCleared())
                juce::FloatVectorOperations::clear(out, n);
            else
                juce::FloatVectorOperations::copy(out, block.getReadPointer(ch), n);
        }
        // Channels the host does not feed stay silent.
        for (int ch = channels; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::clear(buffer.getWritePointer(ch, writePosition), n);
        writePosition += n;
        // Until the position advances the take may begin again: the view gets nothing yet.
        if (startConfirmed)
            publishedSamples.store(writePosition);
    }
    if (writePosition >= cap)
        finalizeRequested.store(true);
}

bool NonAraCaptureController::finalizeLocked(double sampleRate, FinalizeResult& result) noexcept
{
    if (getState() != State::Recording)
        return false;
    const int minimum = static_cast<int>(sampleRate * minimumTakeSeconds);
    finalizeRequested.store(false);
    endedTakes.fetch_add(1);
    if (writePosition >= minimum && writePosition > 0)
    {
        capturedSamples = writePosition;
        takeReady.store(true);
        state.store(static_cast<int>(State::Finalized));
        result.channels = buffer.getNumChannels();
        result.samples = capturedSamples;
        result.sampleRate = sampleRate;
        result.generation = generation.load();
        result.startSeconds = startSeconds.load();
        waitingTake = result;
        return true;
    }
    writePosition = 0;
    publishedSamples.store(0);
    takeReady.store(false);
    state.store(static_cast<int>(State::Idle));
    return false;
}

void NonAraCaptureController::resetTakeLocked() noexcept
{
    writePosition = 0;
    capturedSamples = 0;
    hasNextHostSample = false;
    publishedSamples.store(0);
    takeReady.store(false);
    finalizeRequested.store(false);
    startSeconds.store(0.0);
    livePending.store(false);
    liveDispatched.store(0);
}

//==============================================================================
bool NonAraCaptureController::liveChunkDue(uint32_t& carried) noexcept
{
    if (publishedSamples.load() <= liveDispatched.load())
        return false;
    if (livePending.exchange(true))
        return false;
    carried = generation.load();
    return true;
}

bool NonAraCaptureController::takeLiveChunk(uint32_t carried, LiveChunk& chunk)
{
    const int from = liveDispatched.load();
    const int upTo = publishedSamples.load();
    if (carried != generation.load() || upTo <= from)
    {
        livePending.store(false);
        return false;
    }

    // The published samples are never rewritten until the next arm, disarm or prepare, and the
    // audio thread writes only past them: the copy needs no lock the audio thread takes, only
    // the buffer lock that keeps prepare() from reallocating under it.
    const juce::ScopedLock bl(bufferLock);
    livePending.store(false);
    if (carried != generation.load())
        return false;
    const int channels = buffer.getNumChannels();
    chunk.audio.setSize(channels, upTo - from, false, false, false);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::copy(chunk.audio.getWritePointer(ch), buffer.getReadPointer(ch, from),
                                          upTo - from);
    liveDispatched.store(upTo);
    chunk.first = from == 0;
    chunk.startSeconds = startSeconds.load();
    chunk.sampleRate = takeSampleRate.load();
    return true;
}

bool NonAraCaptureController::getWaitingTake(FinalizeResult& result)
{
    if (! takeReady.load())
        return false;
    const juce::SpinLock::ScopedLockType sl(lock);
    if (! takeReady.load() || getState() != State::Finalized)
        return false;
    result = waitingTake;
    return true;
}

bool NonAraCaptureController::claimTake(const FinalizeResult& result, juce::AudioBuffer<float>& take)
{
    // The take leaves with the buffer it was recorded into, and the capture goes on in a fresh one:
    // a copy of a 5-minute take held the host's window for half a second. The fresh buffer is
    // zeroed by the allocator, so its pages cost nothing until a take reaches them.
    juce::AudioBuffer<float> fresh;
    try
    {
        fresh.setSize(result.channels, capacity.load(), false, true, false);
    }
    catch (const std::bad_alloc&)
    {
        return false; // the take stays waiting; a later poll claims it
    }

    // While a take waits the audio thread leaves the buffer alone, and arm, disarm (this thread)
    // and prepare (held off by the buffer lock) are what would change it.
    {
        const juce::ScopedLock bl(bufferLock);
        if (result.generation != generation.load() || ! takeReady.load() || getState() != State::Finalized
            || result.samples <= 0 || result.samples > capacity.load() || buffer.getNumChannels() != result.channels
            || fresh.getNumSamples() != buffer.getNumSamples())
            return false;

        const juce::SpinLock::ScopedLockType sl(lock);
        if (result.generation != generation.load() || capturedSamples != result.samples)
            return false;
        std::swap(buffer, fresh);
        // The take's samples left with it: no chunk is read from the fresh buffer (the owner
        // takes the last chunk before it claims the take).
        publishedSamples.store(liveDispatched.load());
        takeReady.store(false);
        finalizeRequested.store(false);
        state.store(static_cast<int>(State::Idle));
    }
    // Shortened in place: the channels keep their storage, nothing is copied.
    fresh.setSize(result.channels, result.samples, true, false, true);
    take = std::move(fresh);
    return true;
}
