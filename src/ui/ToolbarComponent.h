#pragma once

// The strip across the top of the main view: transport buttons on a dark plate, undo, redo and
// side-panel buttons at the right, the logo at the left, a thin progress line under the plate and
// the record button of the plug-ins. It knows nothing of projects or engines: it keeps a few
// display states and reports clicks through the callbacks below, which the view wires up.

#include "pianoroll/EditMode.h"
#include "style/Buttons.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class ToolbarComponent : public juce::Component,
                         public juce::Button::Listener,
                         public juce::Slider::Listener
{
public:
    ToolbarComponent();
    ~ToolbarComponent() override;

    // Empty until the view assigns them; an empty one is skipped.
    std::function<void()> onPlay;
    std::function<void()> onPause;
    std::function<void()> onStop;
    std::function<void()> onBackward;
    std::function<void()> onForward;
    std::function<void(float pixelsPerSecond)> onZoomChanged;
    std::function<void(EditMode)> onEditModeChanged;
    std::function<void(bool)> onLoopToggled;
    std::function<void()> onUndo;
    std::function<void()> onRedo;
    std::function<void(bool)> onRecordArmChanged;
    std::function<void(bool)> onParametersToggled;

    // None of these fires a callback.
    void setEditMode(EditMode mode);
    void setPlaying(bool shouldShowPlaying);
    void setTransportEnabled(bool enabled);
    void setCurrentTime(double seconds);
    void setTotalTime(double seconds);
    void updateTimeDisplay();
    static juce::String formatTime(double seconds);
    void setZoom(float pixelsPerSecond);
    void setLoopEnabled(bool enabled);
    void setParametersVisible(bool visible);
    void setUndoRedoEnabled(bool canUndo, bool canRedo);
    void showProgress(const juce::String& message);
    void hideProgress();
    void setProgress(float value);
    void setStatusMessage(const juce::String& message);
    // Also decides window dragging: only the standalone program owns the window it sits in.
    void setPluginMode(bool pluginMode);
    void setRecordControlVisible(bool visible);
    void setRecordArmed(bool armed);

    bool isFollowEnabled() const { return followEnabled; }
    bool isLoopEnabled() const { return loopEnabled; }
    bool isPlaying() const { return playing; }
    bool isShowingProgress() const { return showingProgress; }
    bool areParametersVisible() const { return parametersVisible; }
    double getProgressValue() const { return progressValue; }
    EditMode getEditMode() const { return editMode; }
    juce::Rectangle<int> getTransportPlateBounds() const { return transportPlate; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void buttonClicked(juce::Button* button) override;
    void sliderValueChanged(juce::Slider* slider) override;

private:
    void layOutTransport();
    void setEditToolsActive(EditMode mode);

    ToggleButton recordButton;
    ToggleButton playButton;
    Button stopButton;
    Button backButton;
    Button forwardButton;
    ToggleButton loopButton;
    juce::Image logo;
    ToolButton selectButton { "Select", juce::DrawableButton::ImageFitted };
    ToolButton splitButton { "Split", juce::DrawableButton::ImageFitted };
    ToolButton followButton { "Follow", juce::DrawableButton::ImageFitted };
    Button undoButton;
    Button redoButton;
    ToggleButton sidePanelButton;
    juce::Label timeDisplay;
    juce::Slider zoomSlider;
    juce::Label zoomLabel;
    double progressValue = 0.0;
    juce::ProgressBar progressBar { progressValue };
    juce::Label statusLabel;

    bool showingProgress = false;
    bool parametersVisible = false;
    double currentTime = 0.0;
    double totalTime = 0.0;
    bool playing = false;
    bool followEnabled = true;
    bool loopEnabled = false;
    EditMode editMode = EditMode::Select;
    bool windowDraggingAllowed = true;
    bool draggingWindow = false;
    juce::ComponentDragger windowDragger;
    juce::Rectangle<int> transportPlate;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ToolbarComponent)
};
