#pragma once

// Plays the project's waveform through the computer's own audio device in the standalone program.
// The message thread loads, starts, pauses, stops, seeks, loops and sets the volume; the audio
// thread resamples channel 0 of the loaded buffer to the device rate and copies it to every output.
//
// The engine shares the take's sample blocks instead of copying them: a load builds a snapshot of
// channel 0's block pointers on the message thread and swaps it in under the lock. The audio
// thread never allocates, waits or frees: it tries the spin lock once per block (and plays
// silence when the message thread holds it), reads blocks through the snapshot without touching
// their counts, and its reports to the message thread are atomics that a message-thread timer
// turns into the position and finish callbacks. Old snapshots, and with them any block only they
// held, are released on the message thread.

#include "model/SampleBlocks.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class JackConnectionWatch;

class AudioEngine : public juce::AudioSource,
                    public juce::ChangeListener
{
public:
    // The newest position the audio thread has reported, and whether it still awaits delivery.
    struct PositionUpdateState
    {
        std::atomic<double> positionSeconds { 0.0 };
        std::atomic<bool> pending { false };
    };

    AudioEngine();
    ~AudioEngine() override;

    // Opens the default output device (no inputs, two outputs) and plays through it. A device
    // that fails to open is not reported: the engine then gets no callbacks. Under JACK, outputs
    // connected while the device missed the report are connected again (see JackConnectionWatch).
    void initializeAudio();
    void shutdownAudio();

    juce::AudioDeviceManager& getDeviceManager() noexcept { return deviceManager; }

    void prepareToPlay(int samplesPerBlockExpected, double sampleRate) override;
    void releaseResources() override {}
    void getNextAudioBlock(const juce::AudioSourceChannelInfo& info) override;

    void changeListenerCallback(juce::ChangeBroadcaster*) override {}

    // Shares the take's blocks (channel 0 is played); a NaN or an infinity in it plays as
    // silence. Without keepPosition playback stops at 0; with it, playback goes on from the same
    // sample without a gap. An enabled loop is cut to the new length. Only blocks that differ from
    // the ones loaded before, and that the take does not know to be finite (see
    // SampleBlocks::findFiniteBlocks), are searched for non-finite samples.
    void loadWaveform(const SampleBlocks& buffer, int sampleRate, bool keepPosition);

    // Plays source from now on, keeping the position, after the caller changed [startSample,
    // startSample + numSamples) of the loaded take: the blocks outside that span are the loaded
    // ones and cost nothing. Same as loadWaveform(source, current rate, true).
    void updateWaveformRange(const SampleBlocks& source, int startSample, int numSamples);

    void play();
    void pause();
    void stop();
    void seek(double seconds);

    void setLoopRange(double startSeconds, double endSeconds);
    void setLoopEnabled(bool shouldBeEnabled);
    void clearLoopRange();

    double getPosition() const;
    double getDuration() const;
    bool isPlaying() const noexcept { return playing.load(); }

    void setVolumeDb(float dB);
    float getVolumeDb() const;

    // Both run on the message thread; an empty function removes the callback.
    void setPositionCallback(std::function<void(double)> callback);
    void setFinishCallback(std::function<void()> callback);

private:
    friend struct AudioEngineTestAccess;
    class ReportTimer;

    // What the audio thread plays: channel 0's blocks, those with a non-finite sample replaced by
    // a silenced copy, and the blocks they came from (to recognise them at the next load).
    struct Snapshot
    {
        std::vector<SampleBlocks::BlockPtr> source, played;
        std::int64_t start = 0;
        std::int64_t length = 0;
    };
    // Copies [from, from + count) of the snapshot to dest; the audio thread's only sample read.
    static void gather(const Snapshot& snapshot, std::int64_t from, int count, float* dest) noexcept;

    void deliverReports();
    void startReportTimer();
    void clampLoopToBuffer(std::int64_t numSamples);
    std::int64_t secondsToSample(double seconds) const;
    std::int64_t loadedLength() const noexcept;

    juce::AudioDeviceManager deviceManager;
    juce::AudioSourcePlayer sourcePlayer;

    // Read by the audio thread under lock only, so the message thread may swap and free it.
    std::unique_ptr<Snapshot> snapshot;
    // Input gathered from the blocks for the interpolator, allocated once.
    std::vector<float> scratch;

    int bufferSampleRate = 44100;
    std::atomic<std::int64_t> positionSamples { 0 };
    std::atomic<bool> playing { false };

    std::shared_ptr<std::function<void(double)>> positionCallback;
    std::shared_ptr<std::function<void()>> finishCallback;
    std::atomic<bool> hasPositionCallback { false }, hasFinishCallback { false };
    std::shared_ptr<PositionUpdateState> positionState;
    // Ends reached by the audio thread, and those the message thread has reported.
    std::atomic<std::uint32_t> endsReached { 0 };
    std::uint32_t endsDelivered = 0;

    std::atomic<double> deviceSampleRate { 44100.0 };
    juce::LagrangeInterpolator interpolator;
    double speedRatio = 1.0;
    juce::SpinLock lock;

    std::atomic<float> gain { 1.0f };
    std::atomic<bool> loopEnabled { false };
    std::atomic<std::int64_t> loopBeginSample { 0 }, loopEndSample { 0 };

    std::unique_ptr<ReportTimer> reportTimer;
    std::unique_ptr<JackConnectionWatch> jackWatch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(AudioEngine)
};
