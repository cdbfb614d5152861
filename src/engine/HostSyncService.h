#pragma once

// Mirrors the host's transport (playing, recording, looping), tempo, time signature, loop points
// and play position. The audio thread feeds it the play head's position every block; changes are
// reported to callbacks on the message thread.
//
// The audio thread never allocates, locks or posts here: it writes atomics, raises one pending
// flag per coalesced report kind (transport, tempo, position) and pushes loop changes into a
// fixed-size lock-free queue. A message-thread timer delivers them; transport, tempo and position
// reports deliver the newest values at the moment they run, so a change made while a report was
// waiting is never lost.

#include "engine/TripleBuffer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>

class HostSyncService
{
public:
    struct TransportState
    {
        bool isPlaying = false;
        bool isRecording = false;
        bool isLooping = false;
    };

    struct TempoInfo
    {
        double bpm = 120.0;
        int timeSigNumerator = 4;
        int timeSigDenominator = 4;
        bool hasTempo = false;
        bool hasTimeSignature = false;
    };

    struct LoopInfo
    {
        double ppqStart = 0.0;
        double ppqEnd = 0.0;
        double startSeconds = 0.0; // 0 unless the host gave a tempo above 0
        double endSeconds = 0.0;
        bool hasLoopPoints = false;
        bool hostLooping = false;
    };

    struct SyncState
    {
        TransportState transport;
        double timeInSeconds = 0.0;
        juce::int64 timeInSamples = 0;
        double ppqPosition = 0.0;
        double ppqPositionOfLastBarStart = 0.0;
        int barCount = 0;
        bool hasTimeInSeconds = false;
        bool hasTimeInSamples = false;
        bool hasPpqPosition = false;
        bool hasLastBarStart = false;
        bool hasBarCount = false;
        TempoInfo tempo;
        LoopInfo loop;
        double sampleRate = 44100.0;
    };

    // What the message thread may read at any time, written by the audio thread.
    struct AtomicSyncState
    {
        std::atomic<double> positionSeconds { 0.0 };
        std::atomic<double> bpm { 120.0 };
        std::atomic<int> timeSigNumerator { 4 };
        std::atomic<int> timeSigDenominator { 4 };
        std::atomic<bool> hasTempo { false };
        std::atomic<bool> hasTimeSignature { false };
        std::atomic<bool> isPlaying { false };
        std::atomic<bool> isRecording { false };
        std::atomic<bool> isLooping { false };
        std::atomic<bool> positionPending { false };
        std::atomic<bool> transportPending { false };
        std::atomic<bool> tempoPending { false };
    };

    using TransportCallback = std::function<void(const TransportState&)>;
    using PositionCallback = std::function<void(double)>;
    using TempoCallback = std::function<void(const TempoInfo&)>;
    using LoopCallback = std::function<void(const LoopInfo&)>;

    // Milliseconds for the position rate limit; juce::Time::getMillisecondCounter unless given.
    // Called on the audio thread, so it must not allocate or block.
    using Clock = std::function<juce::uint32()>;

    static constexpr int loopQueueCapacity = 64;
    static constexpr int deliveryIntervalMs = 5;

    explicit HostSyncService(Clock clock = {});
    ~HostSyncService();

    HostSyncService(const HostSyncService&) = delete;
    HostSyncService& operator=(const HostSyncService&) = delete;

    // Audio thread, once per block.
    void updateFromPositionInfo(const juce::AudioPlayHead::PositionInfo& info, double sampleRate);
    void updateFromPlayHead(juce::AudioPlayHead* playHead, double sampleRate);
    void processPendingRequests(juce::AudioPlayHead* playHead);
    // Asks for a position report at the next delivery, whatever the rate limit says.
    void raisePositionReport() noexcept;

    // Message thread. Installing a callback drops reports of its kind raised before it.
    void setTransportCallback(TransportCallback callback);
    void setPositionCallback(PositionCallback callback);
    void setTempoCallback(TempoCallback callback);
    void setLoopCallback(LoopCallback callback);
    void clearCallbacks();

    void requestPlay(bool play);
    void requestStop();

    void setPositionUpdateInterval(int milliseconds) noexcept { positionUpdateIntervalMs.store(milliseconds); }
    void setPositionCallbackEnabled(bool enabled) noexcept { positionCallbackEnabled.store(enabled); }

    // Message thread: the state the audio thread saw in its latest block (a lock-free snapshot).
    SyncState getCurrentState();
    const AtomicSyncState& getAtomicState() const noexcept { return atomicState; }

    // Message thread: runs the callbacks of every report raised since the last delivery. The
    // service's timer calls this every few milliseconds while any callback is installed.
    void deliverPendingReports();

private:
    class DeliveryTimer : public juce::Timer
    {
    public:
        explicit DeliveryTimer(HostSyncService& s) : service(s) {}
        void timerCallback() override { service.deliverPendingReports(); }

    private:
        HostSyncService& service;
    };

    void reportPosition(bool isPlaying, bool positionChanged);
    bool pushLoop(const LoopInfo& loop) noexcept;
    bool popLoop(LoopInfo& loop) noexcept;
    void startDelivery();

    SyncState state;
    TripleBuffer<SyncState> snapshot;
    AtomicSyncState atomicState;

    std::shared_ptr<TransportCallback> transportCallback;
    std::shared_ptr<PositionCallback> positionCallback;
    std::shared_ptr<TempoCallback> tempoCallback;
    std::shared_ptr<LoopCallback> loopCallback;

    std::atomic<bool> playRequestPending { false };
    std::atomic<bool> requestedPlayState { false };
    std::atomic<bool> stopRequestPending { false };

    std::atomic<int> positionUpdateIntervalMs { 16 };
    std::atomic<bool> positionCallbackEnabled { true };

    // Last reported values: audio thread only.
    TransportState lastTransport;
    double lastTimeInSeconds = 0.0;
    bool lastHasTimeInSeconds = false;
    TempoInfo lastTempo;
    LoopInfo lastLoop;
    juce::uint32 lastPositionUpdateMs = 0;

    Clock clock;

    // Loop changes, audio thread to message thread.
    juce::AbstractFifo loopFifo { loopQueueCapacity };
    std::array<LoopInfo, loopQueueCapacity> loopSlots {};

    DeliveryTimer delivery { *this };
};
