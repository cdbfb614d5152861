#pragma once

// The window a host opens for one VocalithAudioProcessor: owns the shared main view, lends it the
// processor's engine objects and wires the view's host callbacks to the processor's transport,
// preview and project state. Everything here runs on the message thread.

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class IMainView;
class VocalithAudioProcessor;

class VocalithAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     private juce::Timer
{
public:
    explicit VocalithAudioProcessorEditor(VocalithAudioProcessor& processor);
    ~VocalithAudioProcessorEditor() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void visibilityChanged() override;
    void paint(juce::Graphics&) override {}
    void resized() override;

    IMainView* getMainView() const noexcept { return mainView.get(); }

private:
    void timerCallback() override;

    void setupNonARAMode();
    void setupHostTransportUiSync();
    void setupCallbacks();
    void requestMainViewKeyboardFocusAsync();

    VocalithAudioProcessor& processor;
    std::unique_ptr<IMainView> mainView;

    JUCE_DECLARE_WEAK_REFERENCEABLE(VocalithAudioProcessorEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalithAudioProcessorEditor)
};
