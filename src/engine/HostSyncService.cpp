/*
 * Turns the host's playhead reports into one state per update, works out what changed since
 * earlier updates, and hands the changes to registered callbacks later. updateFromPositionInfo()
 * publishes the full state for getCurrentState(), and leaves transport, tempo and position changes
 * as pending flags beside atomic values, so several changes between deliveries merge into one call
 * with the latest values. Loop changes go through a queue instead and arrive one by one, in order.
 * deliverPendingReports() empties both, and registering a callback starts the delivery timer. Play
 * and stop requests travel the other way: they wait as flags until processPendingRequests() gets a
 * playhead that can control the transport.
 */
#include "engine/HostSyncService.h"

#include <cmath>
#include <limits>

namespace
{
// Hosts may hand over anything; a time that does not fit becomes 0 rather than undefined behaviour.
juce::int64 truncateToSamples(double samples) noexcept
{
    // Just under 2^63 (about 9.22e18), the end of the int64 range; converting a double beyond that
    // range is undefined. The finite test also catches NaN, which would pass the size comparison.
    constexpr double limit = 9.0e18;
    if (! std::isfinite(samples) || std::abs(samples) >= limit)
        return 0;
    return static_cast<juce::int64>(samples);
}

// Clamps to the int range, so a huge bar count stays at the limit instead of wrapping to a
// negative number.
int toInt(juce::int64 value) noexcept
{
    return static_cast<int>(juce::jlimit<juce::int64>(std::numeric_limits<int>::min(),
                                                       std::numeric_limits<int>::max(), value));
}

bool differs(double a, double b) noexcept { return std::abs(a - b) >= 0.0001; }

// Each store makes a new shared object and swaps the pointer atomically. A delivery that already
// loaded the old callback keeps it alive until its call returns.
template <typename Callback>
void storeCallback(std::shared_ptr<Callback>& slot, Callback callback)
{
    std::atomic_store(&slot, std::make_shared<Callback>(std::move(callback)));
}

// Gives null both for a cleared slot and for a slot holding an empty function, so callers need a
// single test before calling.
template <typename Callback>
std::shared_ptr<Callback> loadCallback(const std::shared_ptr<Callback>& slot)
{
    auto callback = std::atomic_load(&slot);
    return callback != nullptr && *callback ? callback : nullptr;
}
} // namespace

HostSyncService::HostSyncService(Clock clockToUse)
    : clock(clockToUse ? std::move(clockToUse) : Clock([] { return juce::Time::getMillisecondCounter(); }))
{
}

HostSyncService::~HostSyncService() { clearCallbacks(); }

//==============================================================================
void HostSyncService::updateFromPositionInfo(const juce::AudioPlayHead::PositionInfo& info, double sampleRate)
{
    SyncState next;
    next.sampleRate = sampleRate;
    next.transport = { info.getIsPlaying(), info.getIsRecording(), info.getIsLooping() };

    // Seconds win when the host gives both, and the sample position is then derived from them: 1.5
    // s at 44100 Hz gives 66150. The host's own sample count is used only when there are no
    // seconds.
    if (const auto seconds = info.getTimeInSeconds())
    {
        next.timeInSeconds = *seconds;
        next.timeInSamples = truncateToSamples(*seconds * sampleRate);
    }
    else if (const auto samples = info.getTimeInSamples())
    {
        next.timeInSamples = *samples;
        next.timeInSeconds = sampleRate > 0.0 ? static_cast<double>(*samples) / sampleRate : 0.0;
    }
    // Either time is enough to set both flags, as the other one was derived from it above.
    next.hasTimeInSeconds = next.hasTimeInSamples = info.getTimeInSeconds().hasValue() || info.getTimeInSamples().hasValue();

    if (const auto ppq = info.getPpqPosition())
    {
        next.ppqPosition = *ppq;
        next.hasPpqPosition = true;
    }
    if (const auto barStart = info.getPpqPositionOfLastBarStart())
    {
        next.ppqPositionOfLastBarStart = *barStart;
        next.hasLastBarStart = true;
    }
    if (const auto bars = info.getBarCount())
    {
        next.barCount = toInt(*bars);
        next.hasBarCount = true;
    }

    if (const auto bpm = info.getBpm())
    {
        next.tempo.bpm = *bpm;
        next.tempo.hasTempo = true;
    }
    if (const auto signature = info.getTimeSignature())
    {
        next.tempo.timeSigNumerator = signature->numerator;
        next.tempo.timeSigDenominator = signature->denominator;
        next.tempo.hasTimeSignature = true;
    }

    if (const auto loop = info.getLoopPoints())
    {
        next.loop.ppqStart = loop->ppqStart;
        next.loop.ppqEnd = loop->ppqEnd;
        next.loop.hasLoopPoints = true;
        // Quarter notes become seconds as if the current tempo held from the start of the
        // timeline: a loop start at ppq 8 at 120 bpm gives 4 s. Without a positive tempo the
        // seconds keep their defaults, which also avoids a division by zero.
        if (next.tempo.hasTempo && next.tempo.bpm > 0.0)
        {
            next.loop.startSeconds = loop->ppqStart * 60.0 / next.tempo.bpm;
            next.loop.endSeconds = loop->ppqEnd * 60.0 / next.tempo.bpm;
        }
    }
    next.loop.hostLooping = info.getIsLooping();

    state = next;
    snapshot.publish(next);

    // Relaxed stores are enough here because the pending flags further down are stored with
    // release order: a delivery that takes a flag sees these values or newer ones.
    atomicState.positionSeconds.store(next.timeInSeconds, std::memory_order_relaxed);
    atomicState.bpm.store(next.tempo.bpm, std::memory_order_relaxed);
    atomicState.timeSigNumerator.store(next.tempo.timeSigNumerator, std::memory_order_relaxed);
    atomicState.timeSigDenominator.store(next.tempo.timeSigDenominator, std::memory_order_relaxed);
    atomicState.hasTempo.store(next.tempo.hasTempo, std::memory_order_relaxed);
    atomicState.hasTimeSignature.store(next.tempo.hasTimeSignature, std::memory_order_relaxed);
    atomicState.isPlaying.store(next.transport.isPlaying, std::memory_order_relaxed);
    atomicState.isRecording.store(next.transport.isRecording, std::memory_order_relaxed);
    atomicState.isLooping.store(next.transport.isLooping, std::memory_order_relaxed);

    const auto& t = next.transport;
    if (t.isPlaying != lastTransport.isPlaying || t.isRecording != lastTransport.isRecording
        || t.isLooping != lastTransport.isLooping)
    {
        lastTransport = t;
        atomicState.transportPending.store(true, std::memory_order_release);
    }

    const auto& tempo = next.tempo;
    // lastTempo moves only when a change is reported, so a slow drift adds up until it counts:
    // steps of 0.0004 bpm are reported at the third, at 0.0012. A tempo or signature the host
    // leaves out raises no report of its own.
    if ((tempo.hasTempo && std::abs(tempo.bpm - lastTempo.bpm) > 0.001)
        || (tempo.hasTimeSignature
            && (tempo.timeSigNumerator != lastTempo.timeSigNumerator || tempo.timeSigDenominator != lastTempo.timeSigDenominator)))
    {
        lastTempo = tempo;
        atomicState.tempoPending.store(true, std::memory_order_release);
    }

    const auto& loop = next.loop;
    if (differs(loop.ppqStart, lastLoop.ppqStart) || differs(loop.ppqEnd, lastLoop.ppqEnd)
        || differs(loop.startSeconds, lastLoop.startSeconds) || differs(loop.endSeconds, lastLoop.endSeconds)
        || loop.hasLoopPoints != lastLoop.hasLoopPoints || loop.hostLooping != lastLoop.hostLooping)
    {
        // A full queue keeps lastLoop as it was, so the change is offered again next block.
        if (pushLoop(loop))
            lastLoop = loop;
    }

    if (next.hasTimeInSeconds)
    {
        // The first time after a block without one counts as a change, even if the value equals
        // the stored one.
        const bool changed = ! lastHasTimeInSeconds || std::abs(next.timeInSeconds - lastTimeInSeconds) > 0.0001;
        reportPosition(t.isPlaying, changed);
    }

    // A block without a time counts as such for the next comparison.
    lastTimeInSeconds = next.timeInSeconds;
    lastHasTimeInSeconds = next.hasTimeInSeconds;
}

void HostSyncService::reportPosition(bool isPlaying, bool positionChanged)
{
    if (! positionCallbackEnabled.load(std::memory_order_relaxed))
        return;

    const auto now = clock();
    // Unsigned difference: the millisecond counter wraps after 49.7 days.
    const auto elapsed = static_cast<juce::uint32>(now - lastPositionUpdateMs);
    // A negative interval becomes 0, meaning no throttling; cast directly to unsigned it would be
    // a wait of weeks.
    const auto interval = static_cast<juce::uint32>(juce::jmax(0, positionUpdateIntervalMs.load(std::memory_order_relaxed)));
    // While playing, reports are spaced by the interval whether or not the position moved. While
    // stopped, a moved position is reported at once, so a seek does not wait for the interval.
    if ((isPlaying && elapsed >= interval) || (! isPlaying && positionChanged))
    {
        lastPositionUpdateMs = now;
        raisePositionReport();
    }
}

void HostSyncService::raisePositionReport() noexcept
{
    atomicState.positionPending.store(true, std::memory_order_release);
}

void HostSyncService::updateFromPlayHead(juce::AudioPlayHead* playHead, double sampleRate)
{
    if (playHead == nullptr)
        return;
    if (const auto position = playHead->getPosition())
        updateFromPositionInfo(*position, sampleRate);
}

void HostSyncService::processPendingRequests(juce::AudioPlayHead* playHead)
{
    // Returning before the flags are touched keeps the requests pending for a later call with a
    // playhead that can act on them.
    if (playHead == nullptr || ! playHead->canControlTransport())
        return;

    // The exchange takes the request and clears it in one step, so each is carried out once. Stop
    // goes before play: with both pending, the host is stopped and rewound, and then the play
    // request is applied.
    if (stopRequestPending.exchange(false, std::memory_order_acq_rel))
    {
        playHead->transportPlay(false);
        playHead->transportRewind();
    }
    if (playRequestPending.exchange(false, std::memory_order_acq_rel))
        playHead->transportPlay(requestedPlayState.load(std::memory_order_relaxed));
}

//==============================================================================
bool HostSyncService::pushLoop(const LoopInfo& loop) noexcept
{
    // The scope object commits the write when it is destroyed, after the slot has been filled, so
    // the reader cannot meet a half-written loop. With no room both block sizes are 0.
    const auto scope = loopFifo.write(1);
    if (scope.blockSize1 + scope.blockSize2 != 1)
        return false;
    // The single reserved slot may lie in either of the two blocks the ring buffer hands out, so
    // the index comes from the one that has it.
    loopSlots[static_cast<std::size_t>(scope.blockSize1 == 1 ? scope.startIndex1 : scope.startIndex2)] = loop;
    return true;
}

bool HostSyncService::popLoop(LoopInfo& loop) noexcept
{
    // As in pushLoop(), the slot is released only when the scope ends, after the copy, so a writer
    // cannot overwrite it meanwhile.
    const auto scope = loopFifo.read(1);
    if (scope.blockSize1 + scope.blockSize2 != 1)
        return false;
    loop = loopSlots[static_cast<std::size_t>(scope.blockSize1 == 1 ? scope.startIndex1 : scope.startIndex2)];
    return true;
}

//==============================================================================
void HostSyncService::setTransportCallback(TransportCallback callback)
{
    // Cleared before the new callback goes in: it does not get a change noted earlier, and a
    // change noted after it is stored is not wiped.
    atomicState.transportPending.store(false);
    storeCallback(transportCallback, std::move(callback));
    startDelivery();
}

void HostSyncService::setPositionCallback(PositionCallback callback)
{
    atomicState.positionPending.store(false);
    storeCallback(positionCallback, std::move(callback));
    startDelivery();
}

void HostSyncService::setTempoCallback(TempoCallback callback)
{
    atomicState.tempoPending.store(false);
    storeCallback(tempoCallback, std::move(callback));
    startDelivery();
}

void HostSyncService::setLoopCallback(LoopCallback callback)
{
    // Empties the queue so the new callback does not start with old loops. This reads the queue,
    // which allows one reader at a time, so it must not overlap deliverPendingReports().
    for (LoopInfo stale; popLoop(stale);)
    {
    }
    storeCallback(loopCallback, std::move(callback));
    startDelivery();
}

void HostSyncService::clearCallbacks()
{
    // The timer stops before the slots are emptied; setting a callback again restarts it through
    // startDelivery().
    delivery.stopTimer();
    std::atomic_store(&transportCallback, std::shared_ptr<TransportCallback>());
    std::atomic_store(&positionCallback, std::shared_ptr<PositionCallback>());
    std::atomic_store(&tempoCallback, std::shared_ptr<TempoCallback>());
    std::atomic_store(&loopCallback, std::shared_ptr<LoopCallback>());
}

void HostSyncService::startDelivery()
{
    // Starting a running timer again would restart its countdown and put off the next delivery.
    if (! delivery.isTimerRunning())
        delivery.startTimer(deliveryIntervalMs);
}

void HostSyncService::requestPlay(bool play)
{
    // The wanted state is stored before the flag is released, so whoever takes the flag sees it.
    // Only the latest request counts: play(true) then play(false) before the next processing gives
    // one call with false.
    requestedPlayState.store(play, std::memory_order_relaxed);
    playRequestPending.store(true, std::memory_order_release);
}

void HostSyncService::requestStop() { stopRequestPending.store(true, std::memory_order_release); }

HostSyncService::SyncState HostSyncService::getCurrentState() { return snapshot.read(); }

//==============================================================================
void HostSyncService::deliverPendingReports()
{
    // Drains all queued loops, oldest first. Those taken while no callback is set are dropped,
    // which keeps the queue from staying full.
    for (LoopInfo loop; popLoop(loop);)
        if (const auto callback = loadCallback(loopCallback))
            (*callback)(loop);

    // The flag is cleared before the values are read, so a change that lands during the delivery
    // raises it again and is reported next time. Without a callback the report is used up here.
    if (atomicState.tempoPending.exchange(false, std::memory_order_acq_rel))
    {
        if (const auto callback = loadCallback(tempoCallback))
        {
            TempoInfo tempo;
            tempo.bpm = atomicState.bpm.load();
            tempo.timeSigNumerator = atomicState.timeSigNumerator.load();
            tempo.timeSigDenominator = atomicState.timeSigDenominator.load();
            tempo.hasTempo = atomicState.hasTempo.load();
            tempo.hasTimeSignature = atomicState.hasTimeSignature.load();
            (*callback)(tempo);
        }
    }

    if (atomicState.transportPending.exchange(false, std::memory_order_acq_rel))
    {
        if (const auto callback = loadCallback(transportCallback))
            (*callback)({ atomicState.isPlaying.load(), atomicState.isRecording.load(), atomicState.isLooping.load() });
    }

    if (atomicState.positionPending.exchange(false, std::memory_order_acq_rel))
    {
        if (const auto callback = loadCallback(positionCallback))
            (*callback)(atomicState.positionSeconds.load());
    }
}
