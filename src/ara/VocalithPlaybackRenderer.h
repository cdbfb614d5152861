#pragma once

// The ARA playback renderer: for every assigned region that meets the block, plays the region's
// processed audio where the audio modification holds it and its source audio elsewhere, and
// mirrors the host's play state and loop range to the open view. The audio thread only leaves
// flags and values; a timer on the message thread hands them to the view, since posting a message
// from the audio thread would allocate and take the message queue's lock.

#include "ara/AraRegionAudio.h"
#include "platform/AraLayer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <map>
#include <memory>
#include <unordered_map>

class VocalithDocumentController;

class VocalithPlaybackRenderer : public ara::ARAPlaybackRenderer
{
public:
    // Hand-off to the message thread. A pending flag is set by the audio thread and cleared by
    // the message thread before it reads the values, so a later change is delivered next time.
    struct HostUiSyncState
    {
        std::atomic<bool> playing { false };
        std::atomic<double> loopStartSeconds { 0.0 };
        std::atomic<double> loopEndSeconds { 0.0 };
        std::atomic<bool> looping { false };
        std::atomic<bool> loopValid { false };
        std::atomic<bool> playStatePending { false };
        std::atomic<bool> stopPending { false };
        std::atomic<bool> loopPending { false };
    };

    // Made and destroyed on the message thread (the delivery timer runs when a message manager exists).
    explicit VocalithPlaybackRenderer(ara::ARADocumentController* documentController);
    ~VocalithPlaybackRenderer() override;

    bool processBlock(juce::AudioBuffer<float>& block, juce::AudioProcessor::Realtime realtime,
                      const juce::AudioPlayHead::PositionInfo& position) noexcept override;
    void prepareToPlay(double sampleRate, int maximumSamplesPerBlock, int numChannels,
                       juce::AudioProcessor::ProcessingPrecision precision,
                       AlwaysNonRealtime alwaysNonRealtime = AlwaysNonRealtime::no) override;
    void releaseResources() override;

    const std::shared_ptr<HostUiSyncState>& getHostUiSyncState() const noexcept { return hostUiSyncState; }

    // Message thread: hands what the audio thread left to the attached view, in the order a block
    // sets it (loop, play state, stop). The timer calls it; tests may too.
    void deliverHostUiState();

private:
    VocalithDocumentController* getVocalithController() const noexcept;
    void syncHostLoopState(const juce::AudioPlayHead::PositionInfo& position);
    void publishPlayState(VocalithDocumentController* controller, bool realtime, bool playing);
    void renderRegion(juce::AudioBuffer<float>& block, ara::ARAPlaybackRegion& region, juce::int64 blockStartSample);
    juce::AudioFormatReader* readerFor(ara::ARAAudioSource& source);
    AraResamplingState& stateFor(std::unordered_map<ara::ARAPlaybackRegion*, AraResamplingState>& states,
                                 ara::ARAPlaybackRegion* region);

    std::map<ara::ARAAudioSource*, std::unique_ptr<ara::ARAAudioSourceReader>> readers;
    std::unordered_map<ara::ARAPlaybackRegion*, AraResamplingState> sourceResamplingStates;
    std::unordered_map<ara::ARAPlaybackRegion*, AraResamplingState> processedResamplingStates;
    std::unique_ptr<juce::AudioBuffer<float>> scratchBlock;
    std::shared_ptr<HostUiSyncState> hostUiSyncState = std::make_shared<HostUiSyncState>();

    struct HostUiTimer : juce::Timer
    {
        explicit HostUiTimer(VocalithPlaybackRenderer& r) : renderer(r) {}
        void timerCallback() override { renderer.deliverHostUiState(); }
        VocalithPlaybackRenderer& renderer;
    };
    HostUiTimer hostUiTimer { *this };
    double lastLoopStartSeconds = 0.0;
    double lastLoopEndSeconds = 0.0;
    bool lastLooping = false;
    bool lastLoopValid = false;
    bool hasPublishedLoop = false;
    double sampleRate = 44100.0;
    int maximumBlockSize = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalithPlaybackRenderer)
};
