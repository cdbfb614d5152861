#pragma once

// The plug-in's transport front: the editor asks the host to play, stop or move, the requests
// reach the host's play head at the next audio block, and the host's playing state and position
// come back to the editor. The host can only start, stop and rewind, so a seek elsewhere only moves
// what the editor shows until the host plays again.
//
// The forwarding from the host-sync reports to the editor's callbacks keeps its state in a shared
// object that the forwarding lambdas own, so calls still queued when the controller is deleted
// find live state (and, once the callbacks are cleared, do nothing).

#include "engine/HostSyncService.h"

#include <atomic>
#include <functional>
#include <memory>

class PluginTransportController
{
public:
    using PlayStateCallback = std::function<void(bool)>;
    using PositionCallback = std::function<void(double)>;

    explicit PluginTransportController(HostSyncService::Clock clock = {});
    ~PluginTransportController();

    PluginTransportController(const PluginTransportController&) = delete;
    PluginTransportController& operator=(const PluginTransportController&) = delete;

    // Message thread.
    void requestPlay(bool play);
    void requestStop();
    void requestSeek(double seconds);
    void togglePlayPause();

    void setPlayStateCallback(PlayStateCallback callback);
    void setPositionCallback(PositionCallback callback);
    void setTransportCallback(HostSyncService::TransportCallback callback);
    void setTempoCallback(HostSyncService::TempoCallback callback);
    void setLoopCallback(HostSyncService::LoopCallback callback);
    void setPositionUpdateInterval(int milliseconds);
    void setPositionCallbackEnabled(bool enabled);
    void clearCallbacks();

    HostSyncService::SyncState getCurrentState();
    bool isHostPlaying() const noexcept;
    double getTempoBpm() const noexcept;
    // The target of the last stop or seek until the host plays, else the host's position.
    double getPositionSeconds() const noexcept;

    HostSyncService& getHostSync() noexcept { return hostSync; }

    // Audio thread.
    void processBlock(juce::AudioPlayHead* playHead, double sampleRate);
    void processPendingRequestsOnly(juce::AudioPlayHead* playHead);
    void processPendingRequests(juce::AudioPlayHead* playHead);

private:
    struct Forwarding
    {
        std::shared_ptr<PlayStateCallback> playStateCallback;
        std::shared_ptr<PositionCallback> positionCallback;
        bool lastNotifiedPlaying = false; // message thread only
        std::atomic<double> seekTargetSeconds { 0.0 };
        std::atomic<bool> seekTargetPending { false };
    };

    void installForwarding();
    // Message thread: hands a play state to the attached listener, if any, through the message loop.
    static void postPlayState(const std::shared_ptr<Forwarding>& state, bool playing);

    static constexpr double noOverride = -1.0;

    HostSyncService hostSync;

    std::atomic<bool> playRequestPending { false };
    std::atomic<bool> requestedPlayState { false };
    std::atomic<bool> stopRequestPending { false };
    std::atomic<bool> seekRequestPending { false };
    std::atomic<double> requestedSeekSeconds { 0.0 };

    // Written on the audio thread, read by getPositionSeconds; negative while no override holds.
    std::atomic<double> seekOverrideSeconds { noOverride };

    const std::shared_ptr<Forwarding> forwarding = std::make_shared<Forwarding>();
};
