/*
 * Joins the toolbar, piano roll, parameter panel and menus to the editor controller and its audio
 * engine. Standalone, the view owns the controller and the undo history and drives the engine
 * itself; otherwise transport, loop and render requests go out through host callbacks. Widget
 * events enter through the lambdas of installCallbacks, while engine positions are parked in a
 * pending value and flag that timerCallback picks up. The same timer moves previews, resumes held
 * renders and shows load progress. A finished edit or a history step marks the project and leads
 * to resynthesizeIncremental, whose running work is counted for the toolbar until its end is
 * reported.
 */
#include "ui/MainComponent.h"

#include "analysis/AudioAnalyzer.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/Vocoder.h"
#include "io/AudioFileManager.h"
#include "model/Note.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "services/AppLogger.h"
#include "services/Localization.h"
#include "services/OnnxRuntimeLoader.h"
#include "services/SettingsManager.h"
#include "style/Theme.h"
#include "ui/MacMenuIconHelper.h"
#include "ui/MenuHandler.h"
#include "ui/SettingsOverlay.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace
{
// One analysis frame: 512 samples at 44100 Hz, as the roll's regions are given in frames.
constexpr float secondsPerFrame = 0.011609977f;
// Taken off the roll's width before working out how much of the timeline is visible.
constexpr int rollKeyboardWidth = 38;
constexpr int popupWidth = AnalysisProgressPopup::popupWidth;
constexpr int popupHeight = AnalysisProgressPopup::popupHeight;

float audioLengthSeconds(const Project& project)
{
    return MainComponent::projectLengthSeconds(project);
}
} // namespace

MainComponent::MainComponent(bool standalone) : isStandalone(standalone)
{
    // Before anything that may make a runtime object; a failure was logged and the view still starts.
    const auto& runtime = OnnxRuntimeLoader::ensureLoaded();
    if (! runtime.isLoaded() && isStandalone)
    {
        // Posted so the window is up and the tests' alert seams are in place when it shows.
        juce::MessageManager::callAsync([safe = SafePointer<MainComponent>(this), text = OnnxRuntimeLoader::describe(runtime)] {
            if (safe != nullptr)
                safe->showAlert("ONNX Runtime missing",
                                text + "\nPitch analysis and resynthesis are not available.");
        });
    }

    // The millisecond source behind nowMs, used to time previews without an engine and the pause
    // in following; it has to be set before the timer starts.
    clock = [] { return juce::Time::getMillisecondCounterHiRes(); };

    AppLogger::log("MainComponent: constructor start");
    setSize(1000, 628);
    setOpaque(true);
    AppLogger::log("MainComponent: creating core components...");

    if (isStandalone)
    {
        // The rest of the class works through the raw pointers, which may be null. The owning
        // pointers only settle lifetime, and the destructor uses them to tell what it has to take
        // down.
        ownedEditorController = std::make_unique<EditorController>(true);
        editorController = ownedEditorController.get();
        // The standalone view works in clock time, so a project in another mode is switched over.
        // It is marked modified only when the mode really changed.
        if (auto* project = editorController->getProject();
            project != nullptr && project->timelineDisplayMode != TimelineDisplayClockTime)
        {
            project->timelineDisplayMode = TimelineDisplayClockTime;
            project->setModified(true);
        }

        ownedUndoManager = std::make_unique<PitchUndoManager>();
        undoManager = ownedUndoManager.get();
    }

    commandManager = std::make_unique<juce::ApplicationCommandManager>();

    if (undoManager != nullptr)
    {
        undoManager->onStateChanged = [safe = SafePointer<MainComponent>(this)] {
            if (safe != nullptr)
            {
                // Every edit leaves a step (a split reaches the view no other way); a cleared
                // history is a new project, not an edit.
                if (safe->undoManager->canUndo() || safe->undoManager->canRedo())
                    safe->markEdited();
                safe->commandStatusChanged();
                safe->refreshUndoRedoButtons();
            }
        };
    }

    audioFileManager = std::make_unique<AudioFileManager>();
    settingsManager = std::make_unique<SettingsManager>();
    if (isStandalone)
        menuHandler = std::make_unique<MenuHandler>();

    AppLogger::log("MainComponent: loading ONNX models...");
    if (editorController != nullptr)
    {
        // The detector, device and GPU index are put in place before the models are reloaded. The
        // detector goes to both the controller and its analyzer, and false asks for a reload that
        // is not asynchronous.
        editorController->pitchDetectorType = settingsManager->pitchDetector;
        if (auto* analyzer = editorController->getAudioAnalyzer())
            analyzer->pitchDetectorType = settingsManager->pitchDetector;
        editorController->device = settingsManager->device;
        editorController->gpuDeviceId = settingsManager->gpuDeviceId;
        editorController->reloadInferenceModels(false);
    }

    AppLogger::log("MainComponent: wiring up components...");
    recentFiles = settingsManager->recentFiles;
    if (menuHandler != nullptr)
    {
        menuHandler->setCommandManager(commandManager.get());
        menuHandler->setUndoManager(undoManager);
        menuHandler->setRecentFiles(recentFiles);
        menuHandler->menuItemsChanged();
        menuHandler->onRecentFileSelected = [this](const juce::File& file) { openRecentFile(file); };
    }
    // The settings get a borrowed vocoder pointer before they are applied. The destructor clears
    // it again before the owned controller, and the vocoder with it, goes away.
    settingsManager->vocoder = getVocoder();
    settingsManager->applySettings();

    AppLogger::log("MainComponent: initializing audio device...");
    if (editorController != nullptr && editorController->getAudioEngine() != nullptr)
    {
        auto* engine = editorController->getAudioEngine();
        engine->initializeAudio();
        // Without a device (a machine with no sound card) everything but playback carries on.
        auto* device = engine->getDeviceManager().getCurrentAudioDevice();
        AppLogger::log("MainComponent: audio device: "
                       + (device != nullptr ? device->getTypeName() + " \"" + device->getName() + "\", "
                                                  + juce::String(device->getCurrentSampleRate(), 0) + " Hz"
                                            : juce::String("none")));
    }
    AppLogger::log("MainComponent: audio initialized");

    AppLogger::log("MainComponent: setting up callbacks...");
    const auto& s = *settingsManager;
    // Each pair ties one display flag of the roll to its stored setting, so a further flag needs
    // only another entry.
    for (auto [flag, value] : { std::pair { &pianoRoll.showDeltaPitch, s.showDeltaPitch },
                                std::pair { &pianoRoll.showBasePitch, s.showBasePitch },
                                std::pair { &pianoRoll.showSegmentsDebug, s.showSegmentsDebug },
                                std::pair { &pianoRoll.showGameValuesDebug, s.showGameValuesDebug },
                                std::pair { &pianoRoll.showUvInterpolationDebug, s.showUvInterpolationDebug },
                                std::pair { &pianoRoll.showActualF0Debug, s.showActualF0Debug } })
    {
        *flag = value;
        pianoRoll.repaint();
    }
    pianoRollWorkspaceView.setShowSegmentsDebug(s.showSegmentsDebug);

    pianoRollWorkspaceView.onAutoZoom = [this] {
        if (auto* project = getProject())
            fitAnalyzedPitchRangeToView(*project);
    };

#if !JUCE_MAC
    // The macOS program has the system's menu bar; elsewhere the window carries its own.
    if (menuHandler != nullptr)
    {
        menuBarLookAndFeel.setColour(juce::PopupMenu::backgroundColourId, juce::Colours::transparentBlack);
        menuBarLookAndFeel.setColour(juce::PopupMenu::textColourId, APP_COLOR_TEXT_PRIMARY);
        menuBarLookAndFeel.setColour(juce::PopupMenu::headerTextColourId, APP_COLOR_TEXT_PRIMARY);
        menuBarLookAndFeel.setColour(juce::PopupMenu::highlightedTextColourId, APP_COLOR_TEXT_PRIMARY);
        menuBarLookAndFeel.setColour(juce::PopupMenu::highlightedBackgroundColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x40));
        menuBar.setModel(menuHandler.get());
        menuBar.setLookAndFeel(&menuBarLookAndFeel);
        addAndMakeVisible(menuBar);
    }
#endif
    addAndMakeVisible(toolbar);
    addAndMakeVisible(workspace);
    // Both are added hidden; showAnalysisProgress and hideAnalysisProgress switch them later.
    addChildComponent(analysisBackdrop);
    addChildComponent(analysisProgressPopup);

    workspace.setMainContent(&pianoRollWorkspaceView);
    workspace.getMainCard().backgroundColour = juce::Colours::transparentBlack;
    workspace.getMainCard().borderColour = juce::Colours::transparentBlack;
    workspace.addPanel("parameters", Localization::getInstance().get("panel.parameters"), &parameterPanel, false);

    if (!isStandalone)
        toolbar.setPluginMode(true);
    toolbar.setTransportEnabled(!isStandalone);

    pianoRoll.setUndoManager(undoManager);
    parameterPanel.setPluginMode(!isStandalone);

    installCallbacks();
    parameterPanel.setProject(getProject());
    // Set by hand once, because the callback that passes on later visibility changes is only
    // installed below.
    toolbar.setParametersVisible(workspace.isPanelVisible("parameters"));

    workspace.onPanelVisibilityChanged = [this](const juce::String& id, bool visible) {
        if (id == "parameters")
            toolbar.setParametersVisible(visible);
    };
    workspace.onLayoutChanged = [this] {
        // The divider under the toolbar is painted by this component and its width depends on the
        // workspace layout, so only that one-pixel row is redrawn. The intersection keeps the row
        // inside the view when the toolbar fills the whole height.
        repaint(juce::Rectangle<int>(0, toolbar.getBottom(), getWidth(), 1).getIntersection(getLocalBounds()));
    };

    if (editorController != nullptr && editorController->getAudioEngine() != nullptr)
    {
        auto* engine = editorController->getAudioEngine();
        // The callback touches no widget. It stores the position first and raises the flag second,
        // so a timer tick that sees the flag finds the position belonging to it or a newer one.
        engine->setPositionCallback([safe = SafePointer<MainComponent>(this)](double seconds) {
            if (safe == nullptr)
                return;
            safe->pendingPlaybackPosition.store(seconds);
            safe->playbackPositionPending.store(true);
        });
        engine->setFinishCallback([safe = SafePointer<MainComponent>(this)] {
            if (safe != nullptr)
                safe->onEngineFinished();
        });
    }

    pianoRoll.setProject(getProject());
    pianoRollWorkspaceView.setProject(getProject());
    // The history's note steps find their notes through the project it is bound to.
    if (undoManager != nullptr)
        undoManager->setProject(getProject());

    commandManager->registerAllCommandsForTarget(this);
    commandManager->setFirstCommandTarget(this);
    if (menuHandler != nullptr)
        menuHandler->setApplicationCommandManagerToWatch(commandManager.get());
#if JUCE_MAC
    // The menus go to the system's menu bar, the settings item into the application menu.
    if (menuHandler != nullptr)
    {
        macExtraAppleMenu = menuHandler->getMacExtraAppleMenu();
        juce::MenuBarModel::setMacMainMenu(menuHandler.get(), &macExtraAppleMenu);
        MacMenuIconHelper::applySettingsMenuIcon(Localization::getInstance().get("command.settings"));
    }
#endif
    // The command manager's key mappings turn key presses into commands, which needs the view to
    // take keyboard focus. The destructor removes the listener while the command manager still
    // exists.
    addKeyListener(commandManager->getKeyMappings());
    setWantsKeyboardFocus(true);

    if (isStandalone)
        settingsManager->loadConfig();

    AppLogger::log("MainComponent: starting timer...");
    // Started after the wiring above, because a tick uses the roll, the toolbar and the controller
    // together.
    startTimer(timerIntervalMs);
    AppLogger::log("MainComponent: constructor complete");

    if (isStandalone)
        juce::MessageManager::callAsync([safe = SafePointer<MainComponent>(this)] {
            // This runs from the message loop after construction has ended, by which time the view
            // may already be closed.
            if (safe != nullptr)
                safe->startUpdateCheck();
        });
}

// The order matters here: first whatever can still call into this view is stopped or detached,
// then the workers are cancelled, then the children and the history let go of the project, and
// only then is the owned controller destroyed. A controller that is not owned is left alive.
MainComponent::~MainComponent()
{
#if JUCE_MAC
    // The application menu bar must not outlive the menu handler it shows.
    if (menuHandler != nullptr)
        juce::MenuBarModel::setMacMainMenu(nullptr);
#endif

    // A save waiting for the take's hash still writes its file: the program ends after it.
    if (projectSaveThread.joinable())
        projectSaveThread.join();

    removeKeyListener(commandManager->getKeyMappings());
    stopTimer();
    updateCheckThread.reset();
    // The menu bar only borrows its model and its look-and-feel, and JUCE requires a look-and-feel
    // to be detached from components before it is destroyed.
    menuBar.setModel(nullptr);
    menuBar.setLookAndFeel(nullptr);
    fileChooser.reset();

    if (editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
        {
            // Both callbacks are emptied before the shutdown, so stopping the audio cannot report
            // a position or an end into a view that is being taken apart.
            engine->setPositionCallback({});
            engine->setFinishCallback({});
            engine->shutdownAudio();
        }

    if (isStandalone)
        settingsManager->saveConfig();

    // The settings page listens to the engine's device manager, which goes with the controller.
    settingsOverlay.reset();

    // Workers of the file loader and of the owned controller report into this view: cancel and
    // join them before any member goes.
    audioFileManager->cancelLoading();
    audioFileManager.reset();

    if (ownedEditorController != nullptr)
    {
        // The hold function reads the piano roll through this view, so it is withdrawn before the
        // roll is unbound.
        ownedEditorController->setResynthesisHold({});
        ownedEditorController->requestCancelLoading();
        ownedEditorController->requestCancelRender();

        // The children and the history point into the controller's project: unbind them first.
        pianoRoll.setUndoManager(nullptr);
        pianoRoll.setProject(nullptr);
        pianoRollWorkspaceView.setProject(nullptr);
        parameterPanel.setProject(nullptr);
        settingsManager->vocoder = nullptr;
        if (ownedUndoManager != nullptr)
        {
            // The callback goes first, otherwise clearing the history could call back and mark the
            // project or refresh buttons during teardown.
            ownedUndoManager->onStateChanged = nullptr;
            ownedUndoManager->clear();
            ownedUndoManager->setProject(nullptr);
        }
        // With the raw pointer at null, getProject and getVocoder return null from here on instead
        // of reaching into a controller that is being destroyed.
        editorController = nullptr;
        ownedEditorController.reset();
    }
    else if (undoManager != nullptr)
    {
        // A history that is not owned can live on after this view, so it only loses its callback
        // and keeps its steps.
        undoManager->onStateChanged = nullptr;
    }

    // The workspace was given a pointer to a member of this class and has to drop it before the
    // members are destroyed.
    workspace.setMainContent(nullptr);
}

Project* MainComponent::getProject() const
{
    return editorController != nullptr ? editorController->getProject() : nullptr;
}

Vocoder* MainComponent::getVocoder() const
{
    return editorController != nullptr ? editorController->getVocoder() : nullptr;
}

void MainComponent::setClock(Clock newClock)
{
    // An empty function restores the default clock, so nowMs has something to call.
    clock = newClock ? std::move(newClock) : Clock([] { return juce::Time::getMillisecondCounterHiRes(); });
}

double MainComponent::nowMs() const
{
    return clock();
}

// Called once from the constructor, after the controller and the history have been set up: the
// button refresh reads the history, and the render hold is only installed when an owned controller
// exists. The lambdas may capture this directly because the widgets are members and end with the
// view.
void MainComponent::installCallbacks()
{
    toolbar.onPlay = [this] { play(); };
    toolbar.onPause = [this] { pause(); };
    toolbar.onStop = [this] { stop(); };
    toolbar.onBackward = [this] { jumpTransport(false); };
    toolbar.onForward = [this] { jumpTransport(true); };
    toolbar.onZoomChanged = [this](float pps) { onZoomChanged(pps); };
    toolbar.onEditModeChanged = [this](EditMode mode) { setEditMode(mode); };
    toolbar.onLoopToggled = [this](bool on) { onLoopToggled(on); };
    toolbar.onParametersToggled = [this](bool visible) { workspace.showPanel("parameters", visible); };
    toolbar.onUndo = [this] { undo(); };
    toolbar.onRedo = [this] { redo(); };
    toolbar.onRecordArmChanged = [this](bool armed) {
        if (onRecordArmChanged)
            onRecordArmChanged(armed);
    };
    refreshUndoRedoButtons();

    pianoRoll.onSeek = [this](double seconds) { seek(seconds); };
    pianoRoll.onPreviewRegion = [this](int startFrame, int endFrame) { previewNoteRegion(startFrame, endFrame); };
    pianoRoll.onNoteSelected = [this](Note* note) { onNoteSelected(note); };
    pianoRoll.onPitchEdited = [this] { onPitchEdited(); };
    pianoRoll.onPitchEditFinished = [this] {
        // Here the edit is complete, unlike in onPitchEdited, which runs during the gesture.
        // Marking, rendering and notifying therefore happen once per finished edit and not for
        // each mouse move.
        markEdited();
        resynthesizeIncremental();
        notifyProjectDataChanged();
        if (!isStandalone && onPitchEditFinished)
            onPitchEditFinished();
    };
    // A render started while a gesture previews its edit would read the preview: it waits for the
    // gesture's end (the timer resumes it). Only the view's own controller, which it outlives.
    if (ownedEditorController != nullptr)
        ownedEditorController->setResynthesisHold([this] { return pianoRoll.isPreviewingAnEdit(); });
    pianoRoll.onZoomChanged = [this](float pps) {
        onZoomChanged(pps);
        refreshOverview();
    };
    pianoRoll.onScrollChanged = [this](double) { refreshOverview(); };
    pianoRoll.onLoopRangeChanged = [this](const LoopRange& range) { onLoopRangeChanged(range); };

    parameterPanel.onTimelineDisplayModeChanged = [this](TimelineDisplayMode mode) {
        pianoRoll.setTimelineDisplayMode(mode);
    };
    parameterPanel.onTimelineBeatSignatureChanged = [this](int numerator, int denominator) {
        pianoRoll.setTimelineBeatSignature(numerator, denominator);
    };
    parameterPanel.onTimelineTempoChanged = [this](double bpm) { pianoRoll.setTimelineTempoBpm(bpm); };
    parameterPanel.onTimelineGridDivisionChanged = [this](TimelineGridDivision division) {
        pianoRoll.setTimelineGridDivision(division);
    };
    parameterPanel.onTimelineSnapCycleChanged = [this](bool snap) { pianoRoll.setTimelineSnapCycle(snap); };
}

void MainComponent::onLoopToggled(bool on)
{
    auto* project = getProject();
    if (project == nullptr)
    {
        toolbar.setLoopEnabled(false);
        pianoRoll.repaint();
        return;
    }

    const bool hasRange = project->loopRangeEnd > project->loopRangeStart;
    // Looping needs a range that is not empty. With start and end both at 2.0, switching on leaves
    // the project's loopEnabled false while the button still shows the user's choice.
    project->loopEnabled = on && hasRange;
    toolbar.setLoopEnabled(on);
    pianoRoll.repaint();

    if (!isStandalone && onRequestHostLoopRange)
        onRequestHostLoopRange(project->loopRangeStart, project->loopRangeEnd, project->loopEnabled, hasRange);

    if (editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
        {
            // The range goes to the engine before the switch, so looping does not begin on an
            // earlier range. An empty range is not sent.
            if (hasRange)
                engine->setLoopRange(project->loopRangeStart, project->loopRangeEnd);
            engine->setLoopEnabled(project->loopEnabled);
        }
}

// Passes a range reported by the roll on to the button, the host and the engine; the project
// itself is not written here. The last host argument says whether the range has any length.
void MainComponent::onLoopRangeChanged(const LoopRange& range)
{
    toolbar.setLoopEnabled(range.enabled);
    pianoRoll.repaint();
    if (!isStandalone && onRequestHostLoopRange)
        onRequestHostLoopRange(range.start, range.end, range.enabled, range.start < range.end);
    if (editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
        {
            engine->setLoopRange(range.start, range.end);
            engine->setLoopEnabled(range.enabled);
        }
}

void MainComponent::refreshUndoRedoButtons()
{
    if (undoManager == nullptr)
        toolbar.setUndoRedoEnabled(false, false);
    else
        toolbar.setUndoRedoEnabled(undoManager->canUndo(), undoManager->canRedo());
}

void MainComponent::refreshOverview()
{
    pianoRollWorkspaceView.refreshOverview();
}

void MainComponent::commandStatusChanged()
{
    if (commandManager != nullptr)
        commandManager->commandStatusChanged();
}

juce::Point<int> MainComponent::getSavedWindowSize() const
{
    // Without settings the fallback is the same size the constructor gives the view.
    if (settingsManager == nullptr)
        return { 1000, 628 };
    return { settingsManager->windowWidth, settingsManager->windowHeight };
}

// Copies the current device and GPU index to the controller before the reload, so changed settings
// take effect; the detector type is not touched here.
void MainComponent::reloadInferenceModels(bool async)
{
    if (settingsManager == nullptr || editorController == nullptr)
        return;
    editorController->device = settingsManager->device;
    editorController->gpuDeviceId = settingsManager->gpuDeviceId;
    editorController->reloadInferenceModels(async);
}

bool MainComponent::isInferenceBusy() const
{
    // The progress channel is asked first because it can be busy even when there is no controller.
    if (progressChannel->isBusy())
        return true;
    if (editorController == nullptr)
        return false;
    return editorController->isLoading() || editorController->isRendering() || editorController->isInferenceBusy();
}

// Finds the lowest and highest pitch of the notes that are not rests. Only when there are none
// does it fall back to the analysed f0 curve, and with neither the view keeps its range.
void MainComponent::fitAnalyzedPitchRangeToView(Project& project)
{
    float low = std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::lowest();
    bool found = false;
    for (const auto& note : project.notes)
    {
        if (note.rest)
            continue;
        const float pitch = note.midiNote + note.pitchOffset;
        low = std::min(low, pitch);
        high = std::max(high, pitch);
        found = true;
    }

    if (!found)
    {
        for (const float f : project.audioData.f0)
        {
            // Written as a negated comparison so that NaN is skipped too, along with zeros and
            // everything up to 50 Hz.
            if (!(f > 50.0f))
                continue;
            // Converts Hz to MIDI numbers, 12 to the octave: 440 Hz gives 69 and 220 Hz gives 57.
            const float midi = 12.0f * std::log2(f / 440.0f) + 69.0f;
            low = std::min(low, midi);
            high = std::max(high, midi);
            found = true;
        }
    }

    // One semitone is added above the highest pitch, with a ceiling of 89: a top of 60 becomes 61,
    // and 88.5 becomes 89.
    if (found && low <= high)
        pianoRoll.fitPitchRangeToView(low, std::min(high + 1.0f, 89.0f));
}

void MainComponent::onNoteSelected(Note* note)
{
    parameterPanel.setSelectedNote(note);
}

void MainComponent::onPitchEdited()
{
    // Every step of a running gesture comes here: the project becomes unsaved only when an edit
    // is finished or recorded, so a gesture that ends changing nothing leaves it as it was.
    pianoRoll.repaint();
    refreshOverview();
}

void MainComponent::onZoomChanged(float pixelsPerSecond)
{
    if (zoomSyncInProgress)
        return;
    // The roll and the toolbar can each report a new zoom back to this method while being set. The
    // flag ends that circle after the first pass.
    zoomSyncInProgress = true;
    pianoRoll.setPixelsPerSecond(pixelsPerSecond, true);
    toolbar.setZoom(pixelsPerSecond);
    refreshOverview();
    zoomSyncInProgress = false;
}

void MainComponent::notifyProjectDataChanged()
{
    if (onProjectDataChanged)
        onProjectDataChanged();
}

void MainComponent::showAnalysisProgress(double fraction)
{
    analysisProgressPopup.setProgress(fraction);
    analysisProgressPopup.repaint();
    if (!analysisBackdrop.isVisible())
        analysisBackdrop.setVisible(true);
    // The backdrop is raised first and the popup after it, so the popup ends on top. The false
    // argument keeps either from taking keyboard focus.
    analysisBackdrop.toFront(false);
    if (!analysisProgressPopup.isVisible())
        analysisProgressPopup.setVisible(true);
    analysisProgressPopup.toFront(false);
}

void MainComponent::hideAnalysisProgress()
{
    if (analysisProgressPopup.isVisible())
        analysisProgressPopup.setVisible(false);
    if (analysisBackdrop.isVisible())
        analysisBackdrop.setVisible(false);
}

// The counterpart of the host branch in resynthesizeIncremental. The exchange reads and clears the
// flag in one step, so the single unit of work counted there is given back once; a further finish
// only refreshes the toolbar's state.
void MainComponent::finishBackendRender(bool success)
{
    if (std::exchange(backendRenderShown, false))
        endToolbarWork(true);
    else
        showToolbarWork();
    if (success)
    {
        pianoRoll.invalidateWaveformCache();
        pianoRoll.repaint();
    }
}

//==============================================================================
void MainComponent::paint(juce::Graphics& g)
{
    g.fillAll(APP_COLOR_BACKGROUND);
}

// Draws the divider between toolbar and workspace after the children, so they cannot cover it.
// With the settings overlay open it is left out, since it would be drawn across the overlay.
void MainComponent::paintOverChildren(juce::Graphics& g)
{
    if (settingsOverlay != nullptr && settingsOverlay->isVisible())
        return;
    const int y = toolbar.getBottom();
    if (y >= getHeight())
        return;
    const auto card = getLocalArea(&workspace, workspace.getMainCard().getBounds());
    // The line stops 8 pixels before the card's right edge and never has a negative width: an edge
    // at 900 gives 892, an edge at 5 gives 0.
    const int width = std::max(card.getRight(), 8) - 8;
    g.setColour(juce::Colour(0xff3c3c3c));
    g.fillRect(0, y, width, 1);
}

void MainComponent::resized()
{
    auto area = getLocalBounds();
    // The menu bar has a parent only where the constructor added it; elsewhere the toolbar starts
    // at the very top.
    if (menuHandler != nullptr && menuBar.getParentComponent() == this)
        menuBar.setBounds(area.removeFromTop(std::min(menuBarHeight, area.getHeight())));
    toolbar.setBounds(area.removeFromTop(std::min(toolbarHeight, area.getHeight())));
    workspace.setBounds(area);

    if (settingsOverlay != nullptr)
        settingsOverlay->setBounds(getLocalBounds());
    analysisBackdrop.setBounds(getLocalBounds());
    analysisProgressPopup.setBounds((getWidth() - popupWidth) / 2, (getHeight() - popupHeight) / 2, popupWidth,
                                    popupHeight);

    // The constructor's setSize already leads here before the settings exist, hence the null
    // check. The stored size is what getSavedWindowSize returns.
    if (isStandalone && settingsManager != nullptr)
    {
        settingsManager->windowWidth = getWidth();
        settingsManager->windowHeight = getHeight();
    }
}

//==============================================================================
void MainComponent::play()
{
    // The host does the playing; the button and isPlaying switch at once without waiting for its
    // answer.
    if (!isStandalone)
    {
        if (onRequestHostPlayState)
            onRequestHostPlayState(true);
        isPlaying = true;
        toolbar.setPlaying(true);
        return;
    }

    auto* project = getProject();
    // With nothing to play, the button is put back, as the click may already have changed its
    // look.
    if (project == nullptr || project->audioData.waveform.getNumSamples() <= 0)
    {
        isPlaying = false;
        toolbar.setPlaying(false);
        return;
    }

    auto* engine = editorController->getAudioEngine();
    if (engine == nullptr)
        return;

    // Playback with an active loop has to start inside it. The end counts as outside: for a loop
    // from 2 to 4 seconds, a position of 4 jumps to 2.
    if (project->loopEnabled && project->loopRangeEnd > project->loopRangeStart)
    {
        const double position = engine->getPosition();
        if (position < project->loopRangeStart || position >= project->loopRangeEnd)
        {
            engine->seek(project->loopRangeStart);
            pianoRoll.setCursorTime(project->loopRangeStart);
            toolbar.setCurrentTime(project->loopRangeStart);
            toolbar.updateTimeDisplay();
        }
    }

    isPlaying = true;
    toolbar.setPlaying(true);
    engine->play();
}

void MainComponent::pause()
{
    // During a preview, pause ends the preview and returns to the earlier position; ordinary
    // playback is not paused as well.
    if (previewActive)
    {
        finishPreviewRegion(true);
        return;
    }

    if (isStandalone)
    {
        auto* engine = editorController != nullptr ? editorController->getAudioEngine() : nullptr;
        if (engine == nullptr)
            return;
        isPlaying = false;
        toolbar.setPlaying(false);
        engine->pause();
        return;
    }

    if (onRequestHostPlayState)
        onRequestHostPlayState(false);
    isPlaying = false;
    toolbar.setPlaying(false);
}

void MainComponent::stop()
{
    // No position is restored because the seek to zero below would replace it anyway.
    if (previewActive)
        finishPreviewRegion(false);

    if (isStandalone)
    {
        auto* engine = editorController != nullptr ? editorController->getAudioEngine() : nullptr;
        if (engine == nullptr)
            return;
        isPlaying = false;
        toolbar.setPlaying(false);
        engine->stop();
        seek(0.0);
        return;
    }

    if (onRequestHostStop)
        onRequestHostStop();
    isPlaying = false;
    toolbar.setPlaying(false);
    seek(0.0);
}

void MainComponent::seek(double seconds)
{
    if (!isStandalone)
    {
        if (onRequestHostSeek)
            onRequestHostSeek(seconds);
        // Stored without raising the flag, since the cursor is moved right here. jumpTransport
        // reads this value as the current position when no engine is in charge.
        pendingPlaybackPosition.store(seconds);
        pianoRoll.setCursorTime(seconds);
        toolbar.setCurrentTime(seconds);
        toolbar.updateTimeDisplay();
        return;
    }

    auto* engine = editorController != nullptr ? editorController->getAudioEngine() : nullptr;
    if (engine == nullptr)
        return;

    engine->seek(seconds);
    pendingPlaybackPosition.store(seconds);
    pianoRoll.setCursorTime(seconds);
    toolbar.setCurrentTime(seconds);
    toolbar.updateTimeDisplay();
    keepCursorVisible(seconds);
}

void MainComponent::keepCursorVisible(double seconds)
{
    const float x = (float) seconds * pianoRoll.getPixelsPerSecond();
    const float scroll = (float) pianoRoll.getScrollX();
    const float visible = (float) (std::max(pianoRoll.getWidth(), rollKeyboardWidth) - rollKeyboardWidth);
    // Scrolls only when the cursor is out of sight, placing it 30 percent in from the left. At 100
    // pixels per second, 10 seconds is x = 1000; with 600 visible pixels the scroll becomes 820. A
    // position at the very start scrolls fully back to 0.
    if (x < scroll || x > scroll + visible)
        pianoRoll.setScrollX(seconds < 0.001 ? 0.0 : (double) std::max(x - 0.3f * visible, 0.0f));
}

void MainComponent::jumpTransport(bool forward)
{
    auto* project = getProject();
    if (project == nullptr)
        return;

    double a = pendingPlaybackPosition.load();
    if (isStandalone && editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
            a = engine->getPosition();
    const double duration = audioLengthSeconds(*project);

    if (project->timelineDisplayMode != TimelineDisplayBarsBeats)
    {
        // Steps to the next or previous multiple of two seconds: from 3.0 forward gives 4 and
        // backward gives 2. The small tolerance treats a position a hair beside a mark as being on
        // it, so a jump from there moves a whole step.
        a = forward ? (std::floor(a / 2.0 + 1e-6) + 1.0) * 2.0 : (std::ceil(a / 2.0 - 1e-6) - 1.0) * 2.0;
    }
    else
    {
        const double tempo = juce::jlimit(20.0, 300.0, project->timelineTempoBpm);
        const double numerator = std::max(1, project->timelineBeatNumerator);
        const double denominator = std::max(1, project->timelineBeatDenominator);
        // Length of a bar in seconds, with the tempo counting quarter notes: 4/4 at 120 gives 240
        // * 4 / 480 = 2.0, and 6/8 at 120 gives 1.5.
        const double bar = 240.0 * numerator / (tempo * denominator);
        if (bar > 1e-6)
            a = forward ? (std::floor(a / bar + 1e-6) + 1.0) * bar : (std::ceil(a / bar - 1e-6) - 1.0) * bar;
    }

    // Going back from zero yields a negative time and is held at 0; going forward stops at the end
    // of the audio.
    seek(a < 0.0 ? 0.0 : std::min(duration, a));
}

void MainComponent::previewNoteRegion(int startFrame, int endFrame)
{
    if (endFrame <= startFrame)
        return;
    const float start = (float) startFrame * secondsPerFrame;
    float end = (float) endFrame * secondsPerFrame;

    // The last note ends one frame past the last sample; an end the engine never reaches would
    // leave the preview running forever.
    if (auto* project = getProject(); project != nullptr && project->audioData.waveform.getNumSamples() > 0)
        end = std::min(end, audioLengthSeconds(*project));
    if (end <= start)
        return;

    auto* engine = editorController != nullptr ? editorController->getAudioEngine() : nullptr;
    if (isStandalone && engine == nullptr)
        return;

    previewActive = true;
    previewStartSeconds = start;
    previewEndSeconds = end;
    // The preview has a position of its own and leaves the cursor and isPlaying alone, so these
    // still describe ordinary playback and tell finishPreviewRegion where to return and whether to
    // resume.
    previewReturnSeconds = pianoRoll.getCursorTime();
    // The timer needs the start time only when no engine reports positions, that is, outside
    // standalone.
    previewStartMs = nowMs();
    previewWasPlaying = isPlaying;

    pianoRoll.setPreviewPlaybackState(true, startFrame, endFrame);
    pianoRoll.setPreviewPlaybackPosition(start);

    if (isStandalone)
    {
        engine->seek(start);
        engine->play();
    }
    else if (auto* project = getProject(); project != nullptr && onRequestBackendPreview)
    {
        onRequestBackendPreview(*project, startFrame, endFrame);
    }
}

void MainComponent::finishPreviewRegion(bool restorePosition)
{
    if (!previewActive)
        return;

    // Copied because the fields are reset before the engine is told to resume.
    const bool wasPlaying = previewWasPlaying;
    // Cleared early, so a second call, or an engine callback during the calls below, no longer
    // finds a running preview.
    previewActive = false;
    previewStartSeconds = 0.0;
    previewStartMs = 0.0;
    previewWasPlaying = false;
    pianoRoll.setPreviewPlaybackState(false, 0, 0);
    pianoRoll.setPreviewPlaybackPosition(0.0);
    pianoRoll.repaint();

    if (isStandalone)
    {
        if (auto* engine = editorController != nullptr ? editorController->getAudioEngine() : nullptr)
        {
            engine->pause();
            if (restorePosition)
            {
                engine->seek(previewReturnSeconds);
                if (wasPlaying && engine->getDuration() > 0.0)
                    engine->play();
            }
        }
        pendingPlaybackPosition.store(previewReturnSeconds);
    }
    else if (onStopBackendPreview)
    {
        onStopBackendPreview();
    }

    // A position reported during the preview may still be waiting; dropping it keeps the next tick
    // from moving the cursor into the previewed region.
    playbackPositionPending.store(false);
}

void MainComponent::movePreviewPosition(double seconds)
{
    // Moves below a tenth of a millisecond are ignored to spare a repaint.
    if (std::abs(pianoRoll.getPreviewPosition() - seconds) >= 1e-4)
    {
        pianoRoll.setPreviewPlaybackPosition(seconds);
        pianoRoll.repaint();
    }
}

void MainComponent::onEngineFinished()
{
    // The engine stops at the end of the audio; a preview running into it ends as at its own end.
    if (previewActive)
    {
        finishPreviewRegion(true);
        return;
    }
    isPlaying = false;
    toolbar.setPlaying(false);
    seek(0.0);
}

void MainComponent::applyPendingPosition(double p)
{
    pianoRoll.setCursorTime(p);
    toolbar.setCurrentTime(p);
    toolbar.updateTimeDisplay();

    // The cursor always follows the reported position, but the view scrolls after it only during
    // playback, with following switched on and its hold time over.
    if (!isPlaying || !toolbar.isFollowEnabled() || nowMs() < followHoldUntilMs)
        return;
    const float x = pianoRoll.getPixelsPerSecond() * (float) p;
    const float scroll = (float) pianoRoll.getScrollX();
    const float visible = (float) (std::max(pianoRoll.getWidth(), rollKeyboardWidth) - rollKeyboardWidth);
    if (x < scroll || x > scroll + visible)
        pianoRoll.setScrollX((double) std::max(x - 0.3f * visible, 0.0f));
}

void MainComponent::timerCallback()
{
    if (playbackPositionPending.load())
    {
        const double p = pendingPlaybackPosition.load();
        playbackPositionPending.store(false);

        // Standalone, the engine's position drives the preview and must not reach the normal
        // cursor. The early return leaves the remaining work of this tick to a later one.
        if (previewActive && isStandalone)
        {
            if (p >= previewEndSeconds)
                finishPreviewRegion(true);
            else
                movePreviewPosition(p);
            return;
        }
        // Positions that arrive during a preview without the engine are dropped, so the cursor
        // stays where the preview will return to.
        if (!previewActive)
            applyPendingPosition(p);
    }

    // Here the position comes from elapsed time: a preview from 2.0 to 2.5 seconds stands at 2.3
    // after 300 ms and ends at 500 ms.
    if (previewActive && !isStandalone)
    {
        const double length = previewEndSeconds - previewStartSeconds;
        if (length > 0.0)
        {
            const double elapsed = (nowMs() - previewStartMs) * 0.001;
            if (elapsed >= length)
            {
                movePreviewPosition(previewEndSeconds);
                finishPreviewRegion(true);
            }
            else
            {
                movePreviewPosition(previewStartSeconds + elapsed);
            }
        }
    }

    if (editorController != nullptr && ! pianoRoll.isPreviewingAnEdit())
        editorController->resumeHeldResynthesis();

    const auto progress = progressChannel->read();
    if (progress.busy)
    {
        // The load popup takes the place of the toolbar's own progress while the channel is busy.
        toolbar.hideProgress();
        showAnalysisProgress((double) (float) progress.progress);
        shownProgressText = progress.text;
    }
    else if (shownProgressText.isNotEmpty())
    {
        // A render may still be running when the load ends, so the toolbar's display is rebuilt
        // from its counters. Clearing the text below makes this happen once and not on every idle
        // tick.
        showToolbarWork();
        hideAnalysisProgress();
        shownProgressText.clear();
    }
}

void MainComponent::undo()
{
    // A gesture running while the key is pressed would commit its press values after the step.
    pianoRoll.cancelRunningGestures();
    // A load replaces the project its history edits.
    if (undoManager == nullptr || !undoManager->canUndo() || progressChannel->isBusy())
        return;
    undoManager->undo();
    afterHistoryStep();
}

void MainComponent::redo()
{
    // As in undo, gestures are cancelled before the check, so this happens even when there is
    // nothing to redo.
    pianoRoll.cancelRunningGestures();
    if (undoManager == nullptr || !undoManager->canRedo() || progressChannel->isBusy())
        return;
    undoManager->redo();
    afterHistoryStep();
}

// Shared end of undo and redo. The cached base pitch was computed from the notes before the step,
// so it is dropped before the repaint, and the audio is rendered again to match.
void MainComponent::afterHistoryStep()
{
    markEdited();
    pianoRoll.invalidateBasePitchCache();
    pianoRoll.repaint();
    refreshOverview();
    if (getProject() != nullptr)
        resynthesizeIncremental();
    commandStatusChanged();
}

void MainComponent::setEditMode(EditMode mode)
{
    // Roll and toolbar are both set, so they agree whichever side the change came from.
    pianoRoll.setEditMode(mode);
    toolbar.setEditMode(mode);
    commandStatusChanged();
}

//==============================================================================
void MainComponent::resynthesizeIncremental()
{
    auto* project = getProject();
    if (project == nullptr || editorController == nullptr)
        return;

    if (!isStandalone && onRequestBackendRender)
    {
        // Several requests can go out before the host reports an end. Only the first counts as
        // work, which matches the single release in finishBackendRender.
        if (!std::exchange(backendRenderShown, true))
            beginToolbarWork(true);
        onRequestBackendRender(*project);
        return;
    }
    beginToolbarWork(true);

    SafePointer<MainComponent> safe(this);
    auto status = [safe](const juce::String& text) {
        if (safe != nullptr)
            safe->toolbar.showProgress(text);
    };
    auto done = [safe](EditorController::RenderOutcome outcome) {
        if (safe == nullptr)
            return;
        // Released before the outcome is looked at, so a render that produced nothing still
        // balances its beginWork call and does not leave the toolbar locked.
        safe->endToolbarWork(true);
        if (outcome != EditorController::RenderOutcome::rendered)
            return;
        safe->pianoRoll.invalidateWaveformCache();
        safe->pianoRoll.repaint();
        if (!safe->isStandalone)
            safe->notifyProjectDataChanged();
    };
    editorController->resynthesizeIncrementalAsync(*project, status, done, !isStandalone);
}

// Two counters let pieces of work overlap. With two locking renders running, the toolbar is
// enabled again only after both have ended; work that does not lock shows progress but leaves the
// toolbar usable.
void MainComponent::beginToolbarWork(bool locksToolbar)
{
    ++toolbarWorkRunning;
    if (locksToolbar)
        ++toolbarLocks;
    showToolbarWork();
}

void MainComponent::endToolbarWork(bool locksToolbar)
{
    // Held at zero, because a count of -1 would cancel out the next piece of work and hide its
    // progress.
    toolbarWorkRunning = std::max(toolbarWorkRunning - 1, 0);
    if (locksToolbar)
        toolbarLocks = std::max(toolbarLocks - 1, 0);
    showToolbarWork();
}

// Derives the whole display from the two counters, so it can be called at any time to restore the
// right state.
void MainComponent::showToolbarWork()
{
    if (toolbarWorkRunning > 0)
        toolbar.showProgress({});
    else
        toolbar.hideProgress();
    toolbar.setEnabled(toolbarLocks == 0);
}
