#pragma once

// The ARA editor renderer: plays the note-region preview the editor requested while the host is
// stopped. The preview's audio is built on the message thread at request time
// (VocalithDocumentController::requestPreview); this renderer claims the request, takes the
// published buffer and copies it out block by block with a short fade-in.

#include "ara/AraPreviewAudio.h"
#include "platform/AraLayer.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class VocalithDocumentController;

class VocalithEditorRenderer : public ara::ARAEditorRenderer
{
public:
    static constexpr int fadeInSamples = 50;

    explicit VocalithEditorRenderer(ara::ARADocumentController* documentController) noexcept
        : ara::ARAEditorRenderer(documentController) {}
    ~VocalithEditorRenderer() override = default;

    bool processBlock(juce::AudioBuffer<float>& output, juce::AudioProcessor::Realtime realtime,
                      const juce::AudioPlayHead::PositionInfo& position) noexcept override;
    void prepareToPlay(double sampleRate, int maximumSamplesPerBlock, int numChannels,
                       juce::AudioProcessor::ProcessingPrecision precision,
                       AlwaysNonRealtime alwaysNonRealtime = AlwaysNonRealtime::no) override;
    void releaseResources() override;

private:
    VocalithDocumentController* getVocalithController() const noexcept;
    void resetPreview() noexcept;
    bool isAssigned(const ara::ARAPlaybackRegion* region) const noexcept;

    // The preview being played; the controller keeps every published preview alive until no
    // renderer holds it, so dropping it here never frees memory on the audio thread.
    std::shared_ptr<const AraPreviewAudio> preview;
    juce::int64 previewPosition = 0;
    bool playedOut = false;
    bool fadeInDone = false;
    double sampleRate = 44100.0;
    int numChannels = 2;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalithEditorRenderer)
};
