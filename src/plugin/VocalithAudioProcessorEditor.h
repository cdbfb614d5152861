#pragma once

// The window a host opens for one VocalithAudioProcessor: owns the shared main view, lends it the
// processor's engine objects and wires the view's host callbacks to the processor's transport,
// preview and project state. Everything here runs on the message thread.

#include "platform/AraLayer.h"
#include "plugin/HostPlayHeadPoll.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

class IMainView;
class VocalithAudioProcessor;

class VocalithDocumentController;

class VocalithAudioProcessorEditor : public juce::AudioProcessorEditor,
                                     private juce::Timer
#if VOCALITH_ARA
    ,
                                     public ara::AudioProcessorEditorARAExtension,
                                     private ara::ARAEditorView::Listener
#endif
{
public:
    explicit VocalithAudioProcessorEditor(VocalithAudioProcessor& processor);
    ~VocalithAudioProcessorEditor() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void visibilityChanged() override;
    void paint(juce::Graphics&) override {}
    void resized() override;

    IMainView* getMainView() const noexcept { return mainView.get(); }
    bool isInAraMode() const noexcept { return araController != nullptr; }
    bool isPollingHostPlayHead() const noexcept { return isTimerRunning(); }

#if VOCALITH_ARA
    // The host's ARA view selection changed: choose a region, switch the processor's active
    // region to it and focus the view on its span.
    void onNewSelection(const ara::ARAViewSelection& selection) override;
    // The ARA preview request: the frame range clipped to the first playback region it overlaps.
    void requestAraPreview(double startSeconds, double endSeconds);
#endif
    // Every 16 ms under AAX with ARA: pushes the host play head's position and play state to the view.
    void syncAAXARAPlayheadStateFromHost();

private:
    void timerCallback() override;

    void setupARAMode();
    void setupNonARAMode();
    void setupHostTransportUiSync();
    void setupCallbacks();
    void requestMainViewKeyboardFocusAsync();

    VocalithAudioProcessor& processor;
    std::unique_ptr<IMainView> mainView;
    VocalithDocumentController* araController = nullptr;
    HostPlayHeadPoll playHeadPoll;

    JUCE_DECLARE_WEAK_REFERENCEABLE(VocalithAudioProcessorEditor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalithAudioProcessorEditor)
};
