/*
 * Lays out and paints the toolbar, shows the state the view hands it and turns clicks and zoom
 * moves into callbacks. Setters such as setPlaying() and setZoom() update the controls without
 * sending notifications, so pushing state in does not call the view back. User actions arrive in
 * buttonClicked() and sliderValueChanged(), which call the matching std::function if the owner has
 * set it. Setters that show or hide a control run resized() again, because layOutTransport() sizes
 * the plate from what is visible. A press on the bare toolbar drags the top-level window unless
 * plug-in mode is on.
 */
#include "ui/ToolbarComponent.h"

#include "services/Localization.h"
#include "style/DarkLookAndFeel.h"
#include "style/SvgUtils.h"
#include "style/Theme.h"
#include "style/TimecodeFont.h"

#include "BinaryData.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace
{
// Unknown names give no data, so artwork that is not embedded yet draws nothing. Decoded for each
// toolbar, not through JUCE's image cache: the cache's timer runs while the toolbar holds its
// images, and a host that quits with the editor open has JUCE's shutdown delete that running
// timer off the message thread.
juce::Image loadImage(const char* resourceName)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(resourceName, size);
    if (data == nullptr || size <= 0)
        return {};
    return juce::ImageFileFormat::loadFrom(data, static_cast<size_t>(size));
}

// If the loader returns no drawable, the button keeps the images it had but still gets the edge
// indent.
void setToolImage(ToolButton& button, const char* resourceName)
{
    int size = 0;
    const char* data = BinaryData::getNamedResource(resourceName, size);
    if (auto drawable = SvgUtils::loadSvg(data, size, juce::Colours::white))
        button.setImages(drawable.get());
    button.setEdgeIndent(6);
}

juce::String text(const char* key)
{
    return Localization::getInstance().get(key);
}

// Transport geometry in pixels. Cells are 30 wide and start every 36, leaving 6 between them. Five
// cells span 4 * 36 + 30 = 174, and an inset of 15 at each end gives the 204 plate width used in
// layOutTransport(); change these numbers together.
constexpr int plateHeight = 38;
constexpr int cellSize = 30;
constexpr int cellPitch = 36;
constexpr int firstCellInset = 15;
} // namespace

ToolbarComponent::ToolbarComponent()
    : stopButton(loadImage("stop_png")),
      backButton(loadImage("backward_png")),
      forwardButton(loadImage("forward_png")),
      undoButton(loadImage("undo_png")),
      redoButton(loadImage("redo_png"))
{
    recordButton.setComponentID("record");
    recordButton.setImage(loadImage("record_png"));
    recordButton.setTooltip("Record");

    playButton.setComponentID("play");
    playButton.setImage(loadImage("play_png"));
    // The view decides what a click means and answers with setPlaying.
    playButton.setClickingTogglesState(false);
    stopButton.setComponentID("stop");
    backButton.setComponentID("back");
    forwardButton.setComponentID("forward");

    loopButton.setComponentID("loop");
    loopButton.setImage(loadImage("cycle_png"));
    loopButton.setTooltip(text("toolbar.loop"));

    logo = loadImage("logo_png");

    setToolImage(selectButton, "cursor_24_filled_svg");
    selectButton.setTooltip(text("toolbar.select"));
    selectButton.isActive = true;
    setToolImage(splitButton, "scissors_24_filled_svg");
    splitButton.setTooltip(text("toolbar.split"));
    setToolImage(followButton, "follow24filled_svg");
    followButton.setTooltip(text("toolbar.follow"));
    followButton.isActive = true;

    undoButton.setComponentID("undo");
    undoButton.setTooltip(text("command.undo"));
    // Undo and redo stay disabled until the view reports through setUndoRedoEnabled() that there
    // is something to undo or redo.
    undoButton.setEnabled(false);
    redoButton.setComponentID("redo");
    redoButton.setTooltip(text("command.redo"));
    redoButton.setEnabled(false);

    sidePanelButton.setComponentID("sidePanel");
    sidePanelButton.setImage(loadImage("side_png"));
    sidePanelButton.setTooltip(text("panel.parameters"));

    timeDisplay.setComponentID("time");
    // The same text that updateTimeDisplay() produces for two zero times.
    timeDisplay.setText("00:00.000 / 00:00.000", juce::dontSendNotification);
    timeDisplay.setJustificationType(juce::Justification::centred);
    timeDisplay.setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);
    timeDisplay.setFont(TimecodeFont::getBoldFont(21.0f).withHorizontalScale(0.92f));

    zoomSlider.setComponentID("zoom");
    zoomSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    zoomSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    zoomSlider.setRange(20.0, 500.0, 1.0);
    zoomSlider.setValue(100.0, juce::dontSendNotification);
    // Has to follow setRange(), since the skew is computed from the range's ends. It puts 200 at
    // the middle of the track, where a linear slider would have 260, and so gives low zoom values
    // more travel.
    zoomSlider.setSkewFactorFromMidPoint(200.0);
    zoomSlider.setColour(juce::Slider::backgroundColourId, APP_COLOR_SURFACE_ALT);
    zoomSlider.setColour(juce::Slider::thumbColourId, APP_COLOR_PRIMARY);
    zoomSlider.setColour(juce::Slider::trackColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0xbf));

    zoomLabel.setText(text("toolbar.zoom"), juce::dontSendNotification);
    zoomLabel.setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);

    progressBar.setComponentID("progress");
    progressBar.setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xffff5600));
    progressBar.setColour(juce::ProgressBar::backgroundColourId, juce::Colours::transparentBlack);
    progressBar.setLookAndFeel(&DarkLookAndFeel::getInstance());

    for (auto* button : std::initializer_list<juce::Button*> { &recordButton, &playButton, &stopButton, &backButton,
                                                              &forwardButton, &loopButton, &selectButton,
                                                              &splitButton, &followButton, &undoButton, &redoButton,
                                                              &sidePanelButton })
    {
        button->addListener(this);
        addAndMakeVisible(button);
    }
    zoomSlider.addListener(this);

    addAndMakeVisible(timeDisplay);
    addAndMakeVisible(zoomSlider);
    addAndMakeVisible(zoomLabel);
    // The bar and the status label are added hidden; showProgress() reveals the bar.
    addChildComponent(progressBar);
    addChildComponent(statusLabel);
    // Undoes the visibility the loop above gave this button. It stays hidden until
    // setRecordControlVisible(true).
    recordButton.setVisible(false);
}

ToolbarComponent::~ToolbarComponent()
{
    // Detaches the shared look-and-feel before the bar is destroyed.
    progressBar.setLookAndFeel(nullptr);
}

//==============================================================================
void ToolbarComponent::setEditMode(EditMode mode)
{
    editMode = mode;
    setEditToolsActive(mode);
    resized();
}

void ToolbarComponent::setEditToolsActive(EditMode mode)
{
    selectButton.isActive = mode == EditMode::Select;
    splitButton.isActive = mode == EditMode::Split;
    selectButton.repaint();
    splitButton.repaint();
}

void ToolbarComponent::setPlaying(bool shouldShowPlaying)
{
    // buttonClicked() reads this flag to choose between onPause and onPlay. The view must
    // therefore report every start and stop here, including those the toolbar did not ask for, or
    // the next click requests the wrong one.
    playing = shouldShowPlaying;
    playButton.setToggleState(shouldShowPlaying, juce::dontSendNotification);
}

void ToolbarComponent::setTransportEnabled(bool enabled)
{
    recordButton.setEnabled(enabled);
    stopButton.setEnabled(enabled);
    playButton.setEnabled(enabled);
    backButton.setEnabled(enabled);
    forwardButton.setEnabled(enabled);
    loopButton.setEnabled(enabled);
}

void ToolbarComponent::setCurrentTime(double seconds)
{
    currentTime = seconds;
    updateTimeDisplay();
}

void ToolbarComponent::setTotalTime(double seconds)
{
    totalTime = seconds;
    updateTimeDisplay();
}

void ToolbarComponent::updateTimeDisplay()
{
    timeDisplay.setText(formatTime(currentTime) + " / " + formatTime(totalTime), juce::dontSendNotification);
}

juce::String ToolbarComponent::formatTime(double seconds)
{
    // A position from a host or a broken file may be anything; casting NaN or a huge value to
    // int is undefined, so those show as zero or at the largest whole second.
    if (!std::isfinite(seconds))
        seconds = 0.0;
    // Clamping happens in double, before the cast. A huge value ends at 2147483647 seconds, which
    // prints as 35791394 minutes and 7 seconds.
    seconds = std::clamp(seconds, (double) INT_MIN, (double) INT_MAX);

    const int whole = (int) seconds;
    const int minutes = whole / 60;
    const int secs = whole % 60;
    // Cuts off instead of rounding, so the field cannot reach 1000: 59.9996 shows as 00:59.999. An
    // ordinary value such as 83.5 gives 83 whole seconds, then 1 minute, 23 seconds and 500
    // milliseconds, or 01:23.500.
    const int millis = (int) ((seconds - std::floor(seconds)) * 1000.0);
    return juce::String::formatted("%02d:%02d.%03d", minutes, secs, millis);
}

void ToolbarComponent::setZoom(float pixelsPerSecond)
{
    // The slider limits the value to its range of 20 to 500 and snaps it to whole steps, so 800
    // becomes 500. Without dontSendNotification the view would get its own zoom back through
    // onZoomChanged.
    zoomSlider.setValue(pixelsPerSecond, juce::dontSendNotification);
}

void ToolbarComponent::setLoopEnabled(bool enabled)
{
    loopEnabled = enabled;
    loopButton.setToggleState(enabled, juce::dontSendNotification);
}

void ToolbarComponent::setParametersVisible(bool visible)
{
    parametersVisible = visible;
    sidePanelButton.setToggleState(visible, juce::dontSendNotification);
}

void ToolbarComponent::setUndoRedoEnabled(bool canUndo, bool canRedo)
{
    undoButton.setEnabled(canUndo);
    redoButton.setEnabled(canRedo);
}

void ToolbarComponent::showProgress(const juce::String&)
{
    // Set before resized(), because layOutTransport() places the bar only while this flag is true.
    showingProgress = true;
    statusLabel.setVisible(false);
    progressBar.setVisible(true);
    // A negative value makes a juce::ProgressBar show activity without a percentage, until
    // setProgress() supplies a real one.
    progressValue = -1.0;
    resized();
    repaint();
}

void ToolbarComponent::hideProgress()
{
    showingProgress = false;
    statusLabel.setVisible(false);
    progressBar.setVisible(false);
    resized();
    repaint();
}

void ToolbarComponent::setProgress(float value)
{
    // Values above 1 are cut to 1, so 1.7 shows a full bar. Negative values and NaN both fail the
    // comparison and select the display without a percentage.
    progressValue = value >= 0.0f ? std::min((double) value, 1.0) : -1.0;
}

void ToolbarComponent::setStatusMessage(const juce::String&) {}

void ToolbarComponent::setPluginMode(bool pluginMode)
{
    // A plug-in's top-level component is its editor inside the host's window: moving it would
    // shift the editor within that window, so only the standalone program drags.
    windowDraggingAllowed = !pluginMode;
    // Ends a drag in progress, so switching modes with the mouse held down cannot keep moving the
    // window.
    draggingWindow = false;
    resized();
}

void ToolbarComponent::setRecordControlVisible(bool visible)
{
    recordButton.setVisible(visible);
    // A hidden button must not stay lit. This clears only its look; onRecordArmChanged is not
    // called, so the view has to disarm on its own side.
    if (!visible)
        recordButton.setToggleState(false, juce::dontSendNotification);
    // The visibility must already be set at this point, since the layout reads it to choose the
    // plate's width and position.
    resized();
    repaint();
}

void ToolbarComponent::setRecordArmed(bool armed)
{
    recordButton.setToggleState(armed, juce::dontSendNotification);
}

//==============================================================================
void ToolbarComponent::resized()
{
    const int width = getWidth();
    const int height = std::max(getHeight(), 0);
    const int r = std::max(width - 24, 0);

    const int rightY = (height - 42) / 2 + 6;
    const int redoOffset = std::min(r, 36);
    // Offsets count leftwards from r. At a width of 1024, r is 1000, redo is offset by 36 and undo
    // by 68, so the three buttons start at 982, 946 and 914. On a narrow toolbar the offsets are
    // capped by r: at width 64, r is 40 and undo moves only 4 pixels beyond redo.
    const int undoOffset = redoOffset + std::min(std::min(r, 250) - redoOffset, 32);
    sidePanelButton.setBounds(r - 18, rightY, 30, 30);
    redoButton.setBounds(r - redoOffset - 18, rightY, 30, 30);
    undoButton.setBounds(r - undoOffset - 18, rightY, 30, 30);

    // Kept up to date but not shown in this layout.
    for (auto* hidden : std::initializer_list<juce::Component*> { &timeDisplay, &selectButton, &splitButton,
                                                                 &followButton, &zoomLabel, &zoomSlider })
        hidden->setVisible(false);

    layOutTransport();
}

void ToolbarComponent::layOutTransport()
{
    const int height = std::max(getHeight(), 0);
    const int r = std::max(getWidth() - 24, 0);
    const bool withRecord = recordButton.isVisible();

    // With the record button the plate is one cell pitch wider and starts one pitch further left,
    // so the other buttons do not move. For r = 1000 the plate starts at 428 or, with record, at
    // 392; the stop button lands at 428 + 15 = 443 or 392 + 15 + 36 = 443.
    transportPlate = withRecord ? juce::Rectangle<int>(r / 2 - 36 - 72, (height - 40) / 2 + 1, 240, plateHeight)
                                : juce::Rectangle<int>(r / 2 - 72, (height - 40) / 2 + 1, 204, plateHeight);

    if (showingProgress)
        progressBar.setBounds(transportPlate.getX(), (height - 40) / 2 + 37, transportPlate.getWidth(), 2);

    juce::Array<juce::Component*> cells;
    // Goes in first because the order of this array is the order from left to right.
    if (withRecord)
        cells.add(&recordButton);
    for (auto* button : std::initializer_list<juce::Component*> { &stopButton, &backButton, &playButton,
                                                                 &forwardButton, &loopButton })
    {
        button->setVisible(true);
        cells.add(button);
    }

    for (int i = 0; i < cells.size(); ++i)
    {
        auto* button = cells[i];
        // A button that already has a size keeps it and is centred in its cell; one that was never
        // laid out gets 30 by 30. A 24-pixel button, for example, sits 3 pixels inside its cell.
        const int w = button->getWidth() > 0 ? button->getWidth() : cellSize;
        const int h = button->getHeight() > 0 ? button->getHeight() : cellSize;
        const int cellX = transportPlate.getX() + firstCellInset + i * cellPitch;
        button->setBounds(cellX + (cellSize - w) / 2, transportPlate.getY() + (plateHeight - h) / 2, w, h);
    }
}

void ToolbarComponent::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff0d0b0b));

    if (logo.isValid())
    {
        // The logo is drawn at half its pixel size, rounded up so that a one-pixel image does not
        // vanish: 81 pixels become 41.
        const int w = (logo.getWidth() + 1) / 2;
        const int h = (logo.getHeight() + 1) / 2;
        g.drawImage(logo, 17, (getHeight() - h) / 2, w, h, 0, 0, logo.getWidth(), logo.getHeight());
    }

    // The plate is painted here, behind the transport buttons, because JUCE paints child
    // components after their parent.
    if (transportPlate.getWidth() >= 1 && transportPlate.getHeight() >= 1)
    {
        g.setColour(juce::Colour(0xff191818));
        g.fillRoundedRectangle(transportPlate.toFloat(), 8.0f);
    }
}

//==============================================================================
void ToolbarComponent::mouseDown(const juce::MouseEvent& e)
{
    draggingWindow = false;
    // Both components must be the toolbar itself, so a press that began on a child, such as a
    // button, never starts a window drag.
    if (!windowDraggingAllowed || e.eventComponent != this || e.originalComponent != this)
        return;

    auto* topLevel = getTopLevelComponent();
    // A toolbar without a parent is its own top-level component, and then there is no window
    // around it to move.
    if (topLevel == nullptr || topLevel == this)
        return;

    // Records where the press happened relative to the window. mouseDrag() depends on that, so
    // draggingWindow is set only after this call.
    windowDragger.startDraggingComponent(topLevel, e);
    draggingWindow = true;
}

void ToolbarComponent::mouseDrag(const juce::MouseEvent& e)
{
    if (!draggingWindow || !windowDraggingAllowed)
        return;

    // Looked up again on every move, since the toolbar may have been taken out of its window since
    // the press. The null argument means no constrainer limits the position.
    if (auto* topLevel = getTopLevelComponent(); topLevel != nullptr && topLevel != this)
        windowDragger.dragComponent(topLevel, e, nullptr);
}

void ToolbarComponent::mouseDoubleClick(const juce::MouseEvent&) {}

void ToolbarComponent::buttonClicked(juce::Button* button)
{
    if (button == &recordButton)
    {
        // Passes on the state the button shows at this moment; the toolbar keeps no separate armed
        // flag.
        if (onRecordArmChanged)
            onRecordArmChanged(recordButton.getToggleState());
    }
    else if (button == &backButton)
    {
        if (onBackward)
            onBackward();
    }
    else if (button == &forwardButton)
    {
        if (onForward)
            onForward();
    }
    else if (button == &stopButton)
    {
        if (onStop)
            onStop();
    }
    else if (button == &playButton)
    {
        // The click leaves both the flag and the button as they are. They change when the view
        // answers through setPlaying(), so a refused start does not show as playing.
        if (playing)
        {
            if (onPause)
                onPause();
        }
        else if (onPlay)
        {
            onPlay();
        }
    }
    else if (button == &loopButton)
    {
        loopEnabled = !loopEnabled;
        // Forces the button to match loopEnabled, whatever the click did to its own toggle state,
        // before the callback runs.
        loopButton.setToggleState(loopEnabled, juce::dontSendNotification);
        if (onLoopToggled)
            onLoopToggled(loopEnabled);
    }
    else if (button == &selectButton || button == &splitButton)
    {
        editMode = button == &selectButton ? EditMode::Select : EditMode::Split;
        // Updates both tool buttons before the callback, so they already show the new mode if the
        // view reacts at once.
        setEditToolsActive(editMode);
        resized();
        if (onEditModeChanged)
            onEditModeChanged(editMode);
    }
    else if (button == &followButton)
    {
        // Changes only the flag and the button's look; no callback reports it.
        followEnabled = !followEnabled;
        followButton.isActive = followEnabled;
        followButton.repaint();
    }
    else if (button == &undoButton)
    {
        if (onUndo)
            onUndo();
    }
    else if (button == &redoButton)
    {
        if (onRedo)
            onRedo();
    }
    else if (button == &sidePanelButton)
    {
        // Takes the new state from the button instead of flipping the flag, so it relies on the
        // button having toggled before its listeners are called.
        parametersVisible = sidePanelButton.getToggleState();
        if (onParametersToggled)
            onParametersToggled(parametersVisible);
    }
}

void ToolbarComponent::sliderValueChanged(juce::Slider* slider)
{
    // Reached by user moves, not by setZoom(), which changes the slider silently.
    if (slider == &zoomSlider && onZoomChanged)
        onZoomChanged((float) zoomSlider.getValue());
}
