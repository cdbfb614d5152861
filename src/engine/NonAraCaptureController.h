#pragma once

// Records the host's input while the plug-in's record control is armed and the host plays, for
// hosts without ARA. The audio thread copies each block into a buffer sized once in prepare(); the
// message thread takes the growing take out in live chunks and the finished take as a whole.
//
// Every prepare, arm and disarm starts a new generation. Work posted to the message thread carries
// the generation it was posted for, and work of an older generation does nothing, so a take handed
// off just before a re-arm can neither cancel the new arm nor copy a cleared buffer.
//
// A spin lock guards the counters and the take's state; the audio thread holds it while it copies
// one block (it only tries the lock: a block that meets a state change is not recorded), the
// message thread only for a few stores (arm, disarm, releasing a take). The message thread copies
// chunks without it: published samples are not rewritten until the next arm. A finished take is not
// touched by the audio thread, and leaves with the buffer it was recorded into. A second lock, never
// taken on the audio thread, keeps prepare() from reallocating the buffer under those copies.

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>

class NonAraCaptureController
{
public:
    enum class State : int
    {
        Idle = 0,
        Armed = 1,
        Recording = 2,
        Finalized = 3
    };

    // A finished take waiting to be handed off.
    struct FinalizeResult
    {
        int channels = 0;
        int samples = 0;
        double sampleRate = 44100.0;
        uint32_t generation = 0;
        double startSeconds = 0.0; // host position of the take's first block
    };

    // What one audio block asks of the message thread.
    struct BlockOutcome
    {
        bool recordingStarted = false; // a take began in this block
        bool takeEnded = false;        // a take ended, kept or discarded: the record control un-arms
        bool takeReady = false;        // `take` describes a kept take to hand off
        FinalizeResult take;
    };

    // The live part of the take handed to the view.
    struct LiveChunk
    {
        juce::AudioBuffer<float> audio;
        bool first = false; // the take's first chunk: the view starts a new live recording
        double sampleRate = 44100.0;
        double startSeconds = 0.0;
    };

    static constexpr double maximumTakeSeconds = 300.0;
    static constexpr double minimumTakeSeconds = 0.5;
    // Rates outside these bounds turn the capture off.
    static constexpr double minimumSampleRate = 8000.0;
    static constexpr double maximumSampleRate = 768000.0;

    NonAraCaptureController() = default;
    NonAraCaptureController(const NonAraCaptureController&) = delete;
    NonAraCaptureController& operator=(const NonAraCaptureController&) = delete;

    // Host thread (prepareToPlay): sizes the buffer for 300 s of `numChannels` channels and
    // drops any take. When the buffer cannot be allocated, the rate is implausible or there are
    // no channels, nothing is recorded.
    void prepare(int numChannels, double sampleRate);

    // Message thread: the record control.
    void arm();
    void disarm();

    // Audio thread: the capture steps of one block. A playing block starts a take when armed,
    // else appends to the running take; a jump of the host position away from the take's
    // continuation, a full buffer or a stopped block ends the take. A block that repeats the
    // take's start position before any block moved on from it begins the take again there. Takes shorter than
    // minimumTakeSeconds are discarded.
    BlockOutcome processPlayingBlock(const juce::AudioBuffer<float>& block,
                                     const juce::AudioPlayHead::PositionInfo& position, double sampleRate);
    BlockOutcome processStoppedBlock(double sampleRate);

    // Audio thread: whether a live chunk should be posted now. True at most once until the
    // posted call has run takeLiveChunk(); `generation` receives the generation to carry.
    bool liveChunkDue(uint32_t& generation) noexcept;

    // Message thread: the samples published since the last chunk. False (and nothing copied)
    // for a call of an older generation or when nothing new was published; either way the
    // next chunk may be posted again.
    bool takeLiveChunk(uint32_t generation, LiveChunk& chunk);

    // Message thread: hands over the finished take described by `result` (the buffer it was
    // recorded into; the capture goes on in a fresh one) and releases it (state Idle). False,
    // with nothing changed, when the take belongs to an older generation, is no longer waiting
    // or no fresh buffer can be had.
    bool claimTake(const FinalizeResult& result, juce::AudioBuffer<float>& take);

    // Message thread: the finished take waiting now, with the current generation, for an owner
    // that polls rather than carries the block's outcome.
    bool getWaitingTake(FinalizeResult& result);
    // Takes ended so far (kept or discarded): each one un-arms the record control.
    uint32_t getEndedTakeCount() const noexcept { return endedTakes.load(); }

    State getState() const noexcept { return static_cast<State>(state.load()); }
    bool isArmedOrRecording() const noexcept;
    uint32_t getGeneration() const noexcept { return generation.load(); }
    int getCapacitySamples() const noexcept { return capacity.load(); }
    // Test seam: the lock that the audio thread's block and the state changes share.
    juce::SpinLock& getBlockLockForTesting() noexcept { return lock; }
    // Bytes the capture buffer holds (its whole size, allocated in prepare).
    size_t getBufferBytes() const noexcept;

    // The position in seconds of a block: its time in samples over the rate when the host gave
    // samples, else its time in seconds, else 0.
    static double blockPositionSeconds(const juce::AudioPlayHead::PositionInfo& position, double sampleRate);

private:
    // Callers hold `lock`.
    void resetTakeLocked() noexcept;
    void appendLocked(const juce::AudioBuffer<float>& block) noexcept;
    bool finalizeLocked(double sampleRate, FinalizeResult& result) noexcept;
    bool jumpedLocked(const juce::AudioPlayHead::PositionInfo& position, double sampleRate, int blockSize) noexcept;

    std::atomic<int> state { static_cast<int>(State::Idle) };
    std::atomic<uint32_t> generation { 0 };

    juce::CriticalSection bufferLock; // prepare() against the message thread's copies
    juce::SpinLock lock;              // the audio thread's block against state changes
    juce::AudioBuffer<float> buffer;
    std::atomic<int> capacity { 0 };
    int writePosition = 0;
    int capturedSamples = 0;
    // Where the next block of the take should start on the host timeline, when known.
    juce::int64 nextHostSample = 0;
    bool hasNextHostSample = false;
    // The host position of the take's first block, and whether a later block has moved on from
    // it; until then a block at the same position begins the take again (a bounded number of times).
    static constexpr int maximumStartRepeats = 8;
    juce::int64 takeStartSample = 0;
    bool startConfirmed = true;
    int startRepeats = 0;

    std::atomic<int> publishedSamples { 0 };
    std::atomic<bool> takeReady { false };
    std::atomic<bool> finalizeRequested { false };
    std::atomic<double> startSeconds { 0.0 };
    std::atomic<double> takeSampleRate { 44100.0 };

    // Live hand-off: at most one chunk call on its way, and how much the view already has.
    std::atomic<uint32_t> endedTakes { 0 };
    FinalizeResult waitingTake; // guarded by `lock`

    std::atomic<bool> livePending { false };
    std::atomic<int> liveDispatched { 0 };
};
