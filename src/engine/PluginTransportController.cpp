/*
 * Carries transport requests from the editor to the audio thread and host reports back again. A
 * request is a value plus a pending flag; processBlock takes the flags in the order stop, seek,
 * play, and then feeds the play head's position to the host-sync service. That service's reports
 * run through the lambdas of installForwarding, which post them to the message loop for the
 * editor's listeners. A stop or seek also sets an override that getPositionSeconds prefers to the
 * host's position until playing resumes.
 */
#include "engine/PluginTransportController.h"

#include <algorithm>

PluginTransportController::PluginTransportController(HostSyncService::Clock clock) : hostSync(std::move(clock))
{
    installForwarding();
}

PluginTransportController::~PluginTransportController() { clearCallbacks(); }

void PluginTransportController::installForwarding()
{
    hostSync.setTransportCallback(
        [state = forwarding](const HostSyncService::TransportState& transport)
        {
            // Reports that repeat the known state end here: two in a row with isPlaying true give
            // the listener one call.
            if (transport.isPlaying == state->lastNotifiedPlaying)
                return;
            state->lastNotifiedPlaying = transport.isPlaying;
            postPlayState(state, transport.isPlaying);
        });

    hostSync.setPositionCallback(
        [state = forwarding](double hostSeconds)
        {
            // A seek target raised on the audio thread goes out in place of the host's position.
            const auto seconds = state->seekTargetPending.exchange(false) ? state->seekTargetSeconds.load() : hostSeconds;
            // Spares the message loop an empty call while no listener is attached; a seek target
            // taken by the exchange above is used up all the same.
            if (std::atomic_load(&state->positionCallback) == nullptr)
                return;
            juce::MessageManager::callAsync(
                [state, seconds]
                {
                    // Loaded again at delivery, so a listener cleared or replaced since the post
                    // is respected. The local shared pointer also keeps the function alive if the
                    // listener replaces itself during the call.
                    if (const auto callback = std::atomic_load(&state->positionCallback); callback != nullptr && *callback)
                        (*callback)(seconds);
                });
        });

    // Installing drops the transport reports still pending, and a listener that came while the host
    // plays would then miss it and have the later stop taken for no change: it starts from the
    // host's present state instead.
    const bool playing = isHostPlaying();
    if (playing != forwarding->lastNotifiedPlaying && std::atomic_load(&forwarding->playStateCallback) != nullptr)
    {
        forwarding->lastNotifiedPlaying = playing;
        postPlayState(forwarding, playing);
    }
}

void PluginTransportController::postPlayState(const std::shared_ptr<Forwarding>& state, bool playing)
{
    if (std::atomic_load(&state->playStateCallback) == nullptr)
        return;
    juce::MessageManager::callAsync(
        [state, playing]
        {
            if (const auto callback = std::atomic_load(&state->playStateCallback); callback != nullptr && *callback)
                (*callback)(playing);
        });
}

//==============================================================================
void PluginTransportController::requestPlay(bool play)
{
    // The value goes in before the flag's release store, and the audio thread's acquiring exchange
    // of the flag therefore sees it. Of two requests made before the next block, the later value
    // wins.
    requestedPlayState.store(play, std::memory_order_relaxed);
    playRequestPending.store(true, std::memory_order_release);
}

void PluginTransportController::requestStop() { stopRequestPending.store(true, std::memory_order_release); }

void PluginTransportController::requestSeek(double seconds)
{
    // Negative targets become 0.0, which also keeps them apart from the negative value that means
    // no override.
    requestedSeekSeconds.store(std::max(seconds, 0.0), std::memory_order_relaxed);
    seekRequestPending.store(true, std::memory_order_release);
}

void PluginTransportController::togglePlayPause() { requestPlay(! isHostPlaying()); }

void PluginTransportController::setPlayStateCallback(PlayStateCallback callback)
{
    std::atomic_store(&forwarding->playStateCallback, std::make_shared<PlayStateCallback>(std::move(callback)));
    installForwarding();
}

void PluginTransportController::setPositionCallback(PositionCallback callback)
{
    std::atomic_store(&forwarding->positionCallback, std::make_shared<PositionCallback>(std::move(callback)));
    installForwarding();
}

void PluginTransportController::setTransportCallback(HostSyncService::TransportCallback callback)
{
    hostSync.setTransportCallback(std::move(callback));
}

void PluginTransportController::setTempoCallback(HostSyncService::TempoCallback callback)
{
    hostSync.setTempoCallback(std::move(callback));
}

void PluginTransportController::setLoopCallback(HostSyncService::LoopCallback callback)
{
    hostSync.setLoopCallback(std::move(callback));
}

void PluginTransportController::setPositionUpdateInterval(int milliseconds) { hostSync.setPositionUpdateInterval(milliseconds); }

void PluginTransportController::setPositionCallbackEnabled(bool enabled) { hostSync.setPositionCallbackEnabled(enabled); }

void PluginTransportController::clearCallbacks()
{
    std::atomic_store(&forwarding->playStateCallback, std::shared_ptr<PlayStateCallback>());
    std::atomic_store(&forwarding->positionCallback, std::shared_ptr<PositionCallback>());
    hostSync.clearCallbacks();
}

HostSyncService::SyncState PluginTransportController::getCurrentState() { return hostSync.getCurrentState(); }

bool PluginTransportController::isHostPlaying() const noexcept { return hostSync.getAtomicState().isPlaying.load(); }

double PluginTransportController::getTempoBpm() const noexcept { return hostSync.getAtomicState().bpm.load(); }

double PluginTransportController::getPositionSeconds() const noexcept
{
    const auto shown = seekOverrideSeconds.load();
    // Zero counts as an override: after a stop with the host standing at 12.5 s, this gives 0.0.
    return shown >= 0.0 ? shown : hostSync.getAtomicState().positionSeconds.load();
}

//==============================================================================
void PluginTransportController::processBlock(juce::AudioPlayHead* playHead, double sampleRate)
{
    if (playHead == nullptr)
        return;

    // Requests come before the position, so the override of a seek handled while the host plays is
    // dropped again in this same block; its target still reaches the listener through the raised
    // report.
    processPendingRequests(playHead);
    if (const auto position = playHead->getPosition())
    {
        hostSync.updateFromPositionInfo(*position, sampleRate);
        if (position->getIsPlaying())
            seekOverrideSeconds.store(noOverride);
    }
}

void PluginTransportController::processPendingRequestsOnly(juce::AudioPlayHead* playHead) { processPendingRequests(playHead); }

void PluginTransportController::processPendingRequests(juce::AudioPlayHead* playHead)
{
    if (playHead == nullptr)
        return;

    const bool canControl = playHead->canControlTransport();

    // Stop, seek and play are handled in this order so that they combine: a stop with a seek to
    // 5.0 in one block leaves 5.0 as the shown position, and a play in that block then clears it.
    if (stopRequestPending.exchange(false, std::memory_order_acq_rel))
    {
        if (canControl)
        {
            playHead->transportPlay(false);
            playHead->transportRewind();
        }
        // Set even where the host's transport cannot be controlled, so the editor shows the start
        // in that case too.
        seekOverrideSeconds.store(0.0);
    }

    if (seekRequestPending.exchange(false, std::memory_order_acq_rel))
    {
        const auto target = requestedSeekSeconds.load(std::memory_order_relaxed);
        // A target within 0.0001 s of the start counts as the start, the one place a rewind can
        // reach.
        if (target <= 0.0001 && canControl)
            playHead->transportRewind();
        seekOverrideSeconds.store(target);
        // The target is stored before its flag, and both before the report is raised, so the
        // forwarding lambda that takes the flag finds the matching target.
        forwarding->seekTargetSeconds.store(target);
        forwarding->seekTargetPending.store(true);
        hostSync.raisePositionReport();
    }

    if (playRequestPending.exchange(false, std::memory_order_acq_rel))
    {
        const bool play = requestedPlayState.load(std::memory_order_relaxed);
        if (canControl)
            playHead->transportPlay(play);
        // A pause request keeps the override, so the shown seek target stays in place; a play
        // request gives the display back to the host's position.
        if (play)
            seekOverrideSeconds.store(noOverride);
    }
}
