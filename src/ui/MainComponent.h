#pragma once

// The one editor view: toolbar over a workspace that holds the piano roll and the parameter
// panel, with the analysis popup on top. The standalone program owns its editing engine and undo
// history; a plug-in view works with the ones its processor lends it and asks the host for
// transport through the callbacks below. A 16 ms timer moves the playhead, ends note previews
// and shows the progress that workers report.

#include "pianoroll/EditMode.h"
#include "pianoroll/LoopRange.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PianoRollWorkspaceView.h"
#include "ui/AnalysisBackdrop.h"
#include "ui/AnalysisProgressChannel.h"
#include "ui/AnalysisProgressPopup.h"
#include "io/AudioFileManager.h"
#include "io/ExportHelper.h"
#include "style/CustomMenuBarLookAndFeel.h"
#include "ui/IMainView.h"
#include "ui/ViewAlert.h"
#include "ui/ParameterPanel.h"
#include "ui/ToolbarComponent.h"
#include "ui/WorkspaceComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

class EditorController;
class MenuHandler;
class Note;
class PitchUndoManager;
class Project;
class SettingsManager;
class SettingsOverlay;
class Vocoder;

class MainComponent : public juce::Component,
                      public IMainView,
                      private juce::Timer,
                      public juce::KeyListener,
                      public juce::FileDragAndDropTarget,
                      public juce::ApplicationCommandTarget
{
public:
    // Milliseconds on the high-resolution counter; tests step time by hand.
    using Clock = std::function<double()>;

    explicit MainComponent(bool standalone);
    ~MainComponent() override;

    Project* getProject() const override;
    Vocoder* getVocoder() const override;
    EditorController* getEditorController() const noexcept { return editorController; }
    PitchUndoManager* getUndoManager() const noexcept { return undoManager; }
    AudioFileManager* getAudioFileManager() const noexcept { return audioFileManager.get(); }
    SettingsManager* getSettingsManager() const noexcept { return settingsManager.get(); }
    bool isStandaloneView() const noexcept { return isStandalone; }

    // Load and analysis starters report here; their callbacks keep it alive past the view.
    std::shared_ptr<AnalysisProgressChannel> getProgressChannel() const { return progressChannel; }

    void setClock(Clock newClock);

    // Host callbacks of the plug-ins; an empty one is skipped.
    void setOnProjectDataChanged(std::function<void()> callback) override { onProjectDataChanged = std::move(callback); }
    void setOnPitchEditFinished(std::function<void()> callback) override { onPitchEditFinished = std::move(callback); }
    void setOnRequestBackendRender(std::function<void(const Project&)> callback) override
    {
        onRequestBackendRender = std::move(callback);
    }
    void setOnRequestBackendPreview(std::function<void(const Project&, int, int)> callback) override
    {
        onRequestBackendPreview = std::move(callback);
    }
    void setOnStopBackendPreview(std::function<void()> callback) override { onStopBackendPreview = std::move(callback); }
    void setOnRequestHostPlayState(std::function<void(bool)> callback) override { onRequestHostPlayState = std::move(callback); }
    void setOnRequestHostStop(std::function<void()> callback) override { onRequestHostStop = std::move(callback); }
    void setOnRequestHostSeek(std::function<void(double)> callback) override { onRequestHostSeek = std::move(callback); }
    void setOnRequestHostLoopRange(std::function<void(double, double, bool, bool)> callback) override
    {
        onRequestHostLoopRange = std::move(callback);
    }
    void setOnRecordArmChanged(std::function<void(bool)> callback) override { onRecordArmChanged = std::move(callback); }

    // Shows the settings over the whole view; the overlay is made on first use and kept.
    void showSettings();
    SettingsOverlay* getSettingsOverlay() const noexcept { return settingsOverlay.get(); }

    // Standalone only: asks the update service once, on a worker the view stops on destruction.
    // The address defaults to the one the program was built with (empty: no check).
    void startUpdateCheck();
    void startUpdateCheck(const juce::String& serviceAddress);
    void setSkippedUpdateVersion(const juce::String& version);
    // Builds and shows the modal update dialog; returns the dialog, which deletes itself.
    static juce::Component* showUpdateAvailableDialog(MainComponent* view, const juce::String& version,
                                                      const juce::String& log);
    // Opens the download page (the default browser; tests put a recorder here).
    static std::function<void(const juce::String&)> openDownloadPage;
    static const char* const downloadPageAddress;

    juce::Point<int> getSavedWindowSize() const;
    void reloadInferenceModels(bool async);
    bool isInferenceBusy() const;
    void fitAnalyzedPitchRangeToView(Project& project);
    void onNoteSelected(Note* note);
    void onPitchEdited();
    void onZoomChanged(float pixelsPerSecond);
    void notifyProjectDataChanged();

    void showAnalysisProgress(double fraction) override;
    void hideAnalysisProgress() override;
    void finishBackendRender(bool success) override;

    // The plug-ins' side of the view (MainComponent_PluginInterface.cpp).
    juce::Component* getComponent() override { return this; }
    void bindBackendController(EditorController* controller) override;
    void bindUndoManager(PitchUndoManager* manager) override;
    MainViewViewportState getViewportState() const override;
    void restoreViewportState(const MainViewViewportState& state) override;
    bool hasAnalyzedProject() const override;
    void bindRealtimeProcessor(RealtimePitchProcessor& processor) override;
    juce::String serializeProjectJson() const override;
    bool restoreProjectJson(const juce::String& json) override;
    bool restoreProjectSnapshot(const Project& snapshot) override;
    void setStatusMessage(const juce::String&) override {}
    void showNotice(const juce::String& title, const juce::String& message) override;
    void setRecordControlVisible(bool visible) override;
    void updateRecordArmState(bool armed) override;
    void beginLiveRecording(double sampleRate, double startSeconds) override;
    void appendLiveRecordingAudio(const juce::AudioBuffer<float>& buffer) override;
    void setHostAudio(const juce::AudioBuffer<float>& buffer, double sampleRate,
                      double timelineOffsetSeconds) override;
    void updateHostAudioTimelineOffset(double seconds) override;
    void clearHostAudio() override;
    void focusTimelineRange(double startSeconds, double endSeconds) override;
    void updatePlaybackPosition(double seconds) override;
    void updateHostPlaybackState(bool playing) override;
    void updateHostTimelineState(double bpm, int numerator, int denominator) override;
    void updateHostLoopRange(double startSeconds, double endSeconds, bool looping, bool hasRange) override;
    void notifyHostStopped() override;
    void triggerResynthesis() override;

    bool isLiveRecordingActive() const noexcept { return liveRecordingActive; }
    // The played waveform's length in seconds (single precision); 0 without samples.
    static float projectLengthSeconds(const Project& project);

    // Warning alerts (title, message) and the vocoder model's place; tests replace both.
    using AlertReporter = std::function<void(const juce::String& title, const juce::String& message)>;
    void setAlertReporter(AlertReporter reporter);
    void setVocoderModelLocator(std::function<juce::File()> locator);

    // Transport and editing entry points of the toolbar, the roll and the commands.
    void play();
    void pause();
    void stop();
    void seek(double seconds);
    void jumpTransport(bool forward);
    void previewNoteRegion(int startFrame, int endFrame);
    void finishPreviewRegion(bool restorePosition);
    void undo();
    void redo();
    void setEditMode(EditMode mode);

    // One tick of the 16 ms timer.
    void timerCallback() override;

    bool isPlayingNow() const noexcept { return isPlaying; }
    bool isPreviewActive() const noexcept { return previewActive; }
    double getPreviewEndSeconds() const noexcept { return previewEndSeconds; }
    void setFollowHoldUntilMs(double ms) noexcept { followHoldUntilMs = ms; }

    ToolbarComponent& getToolbar() noexcept { return toolbar; }
    WorkspaceComponent& getWorkspace() noexcept { return workspace; }
    PianoRollComponent& getPianoRoll() noexcept { return pianoRoll; }
    PianoRollWorkspaceView& getPianoRollWorkspaceView() noexcept { return pianoRollWorkspaceView; }
    ParameterPanel& getParameterPanel() noexcept { return parameterPanel; }
    AnalysisBackdrop& getAnalysisBackdrop() noexcept { return analysisBackdrop; }
    AnalysisProgressPopup& getAnalysisProgressPopup() noexcept { return analysisProgressPopup; }

    // Commands, keys and menus. Shortcuts reach the commands through the command manager's key
    // mappings, which listen to this view's keys.
    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands(juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result) override;
    bool perform(const InvocationInfo& info) override;
    bool keyPressed(const juce::KeyPress&, juce::Component*) override { return false; }
    using juce::Component::keyPressed;
    juce::ApplicationCommandManager& getCommandManager() noexcept { return *commandManager; }
    MenuHandler* getMenuHandler() const noexcept { return menuHandler.get(); }
    juce::MenuBarComponent& getMenuBar() noexcept { return menuBar; }
    void refreshRecentFilesMenu();

    // Opening, saving and exporting files.
    bool isInterestedInFileDrag(const juce::StringArray& files) override;
    void filesDropped(const juce::StringArray& files, int x, int y) override;
    void openFile();
    void openRecentFile(const juce::File& file);
    void addRecentFile(const juce::File& file);
    const juce::StringArray& getRecentFiles() const noexcept { return recentFiles; }
    void clearProjectForNewLoad();
    void loadAudioFile(const juce::File& file);
    void openProjectFile(const juce::File& file);
    void saveProject();
    void exportFile();
    void exportMidiFile();
    // What the export thread writes; the failure message, empty on success.
    static juce::String writeAudioExport(const juce::AudioBuffer<float>& audio, int sourceRate,
                                         const ExportHelper::ExportSettings& settings, const juce::File& target);
    bool isChooserOpen() const noexcept { return fileChooser != nullptr; }
    // The standalone program's quit (the quit command, the window's close button) ends here and
    // calls quit when the program may end.
    void requestQuit(std::function<void()> quit);
    // True in the standalone program when the project holds a take with edits no file has (a save
    // still writing counts: the edits are in no file until it has ended).
    bool hasUnsavedChanges() const;
    // Runs proceed once the unsaved edits may go: at once when there are none (and always in a
    // plug-in, whose host keeps its state), else after the user's Save (once the file is
    // written, asking again about edits made meanwhile) or Don't Save. Cancel, a cancelled save
    // chooser or a failed save run nothing. While a save or an audio export is writing, proceed
    // waits for it and asks then; a failed save first offers another file. `intent` ends the
    // question ("before quitting").
    void saveChangesThen(const juce::String& intent, std::function<void()> proceed);

    // Seams for the file choosers and the dialogs; empty restores the defaults.
    void setChooserLauncher(AudioFileManager::ChooserLauncher launcher);
    void setAlertSink(ViewAlert::Sink sink);
    // Seam for how a save (when it must) and a project open hash the take, on their workers;
    // empty restores SHA256Utils::fileSHA256.
    void setAudioHasher(std::function<juce::String(const juce::File&)> hasher);
    // Seam called on a project open's workers before each step ("read": the project file,
    // "prepare": the decoded take), e.g. to hold them there.
    void setOpenStepHook(std::function<void(const juce::String& step)> hook);
    // True while a project file is being written (on a worker).
    bool isSaving() const noexcept { return savesRunning > 0; }
    // True while a project file or an audio export is being written.
    bool isWritingFiles() const noexcept { return savesRunning > 0 || exportsRunning > 0; }

    void mouseDown(const juce::MouseEvent&) override {}
    void mouseDrag(const juce::MouseEvent&) override {}
    void mouseDoubleClick(const juce::MouseEvent&) override {}
    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    static constexpr int toolbarHeight = 60;
    static constexpr int menuBarHeight = 24;
    static constexpr int timerIntervalMs = 16;
    static constexpr double followHoldMs = 1200.0;

private:
    // Off the message thread, posts the action there and returns true.
    bool deferToMessageThread(void (MainComponent::*action)());
    void installCallbacks();
    void onLoopToggled(bool on);
    void onLoopRangeChanged(const LoopRange& range);
    void refreshUndoRedoButtons();
    void refreshOverview();
    void resynthesizeIncremental();
    // The toolbar's bar shows while any action that began it runs (a render, a save, an export),
    // and the toolbar stays locked while any action that locks it runs: each ends only its own.
    void beginToolbarWork(bool locksToolbar);
    void endToolbarWork(bool locksToolbar);
    // Puts the bar and the lock to what the running actions ask for.
    void showToolbarWork();
    void applyPendingPosition(double seconds);
    void keepCursorVisible(double seconds);
    void movePreviewPosition(double seconds);
    void onEngineFinished();
    void afterHistoryStep();
    void commandStatusChanged();
    double nowMs() const;
    void routeOpenedFile(const juce::File& file);
    void openWithoutAsking(const juce::File& file);
    void markEdited();
    // Saves as the save command does, then runs afterSave when the project was written.
    void saveProjectThen(std::function<void()> afterSave);
    void chooseProjectFileThen(std::function<void()> afterSave);
    // Says why a save failed and offers the save chooser, for the project whose save failed only.
    void offerSaveElsewhere(const juce::String& failure, std::function<void()> afterSave);
    void tellSavedProjectIsGone(const juce::String& failure);
    // Runs the quit or open that waited for the files being written, once none is.
    void runWaitingAction();
    // The bound controller's project generation (0 without a controller).
    uint64_t projectGeneration() const;
    // Shows the refusal of a file and keeps it in the debug log.
    void refuseFile(const juce::String& title, const juce::String& message);
    void launchChooser(const AudioFileManager::ChooserRequest& request, AudioFileManager::FileCallback done);
    // A save chooser: the chosen file gets `extension` when it has none, and `write` runs only while a
    // project is open.
    void launchSaveChooser(const juce::String& title, const juce::File& initial, const juce::String& patterns,
                           const juce::String& extension, std::function<void(Project&, const juce::File&)> write);
    void showAlert(const ViewAlert& alert, ViewAlert::Answer answer = {});
    void showNotice(const juce::String& title, const juce::String& message, StyledMessageBox::IconType icon);
    void storeRecentFiles();
    bool isLoadBlocked() const;
    // Stops playback for a load; the shown project stays.
    void stopForLoad();
    // Unbinds views, history and transport from a project the controller has just replaced.
    void unbindReplacedProject();
    // Starts the view's busy state for a load: the popup up, playback stopped and the roll taking
    // no edits until endAnalysisProgress().
    void beginLoadProgress(const juce::String& initialText);
    // Ends the view's busy state and hides the popup at once.
    void endAnalysisProgress();
    void bindLoadedProject(Project& project);
    bool checkVocoderModel();
    // Loads the vocoder model on the vocoder's worker when it is not loaded yet, so the end of an
    // open does not load it on this thread; whenVocoderSettled runs `then` once no such load runs.
    void startVocoderLoad();
    void whenVocoderSettled(std::function<void()> then);
    // Writes the project file on a worker; afterSave runs once it is written (and no other file
    // is being written), and a failure offers another file. Nothing runs once the view has gone.
    void writeProjectFile(Project& project, const juce::File& file, std::function<void()> afterSave);
    // The save's end on the message thread: the project's hash and state, then what waited.
    void finishProjectSave(const Project& copy, const juce::File& file, bool saved, EditorController* controller,
                           uint64_t generation, bool wasModified, const juce::File& previousFile);
    // Goes on with a project file read on a worker (null: it could not be read).
    void useProjectFile(std::shared_ptr<Project> loaded, const juce::File& file);
    // What a project open started over: its result lands only while that is still what is shown.
    struct OpenOrigin
    {
        EditorController* controller = nullptr;
        uint64_t generation = 0;
    };
    OpenOrigin currentOpenOrigin() const;
    bool isCurrentOpenOrigin(const OpenOrigin& origin) const;
    // Hashes the take on a worker, then asks about a changed take or reloads the project.
    void checkProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio);
    void useProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio, const juce::String& hash,
                         OpenOrigin origin);
    std::function<juce::String(const juce::File&)> currentAudioHasher() const;
    // Decodes the take, then prepares the project on a worker (prepareReloadedProject) and
    // installs it with finishProjectReload.
    void reloadProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio, const juce::String& hash,
                            OpenOrigin origin);
    void startAudioExport(const Project& project, const ExportHelper::ExportSettings& settings, const juce::File& target);
    // Why the project's audio cannot be exported now; empty when it can.
    juce::String whyAudioCannotBeExported(const Project& project) const;
    // Any thread: the saved project over its decoded take, with its mel spectrogram and curves.
    static std::unique_ptr<Project> prepareReloadedProject(const Project& loaded, juce::AudioBuffer<float>&& buffer,
                                                           int sampleRate, const juce::File& audio,
                                                           const juce::String& hash);
    // Installs a prepared project (null: there was no memory for it) unless `origin` is gone.
    void finishProjectReload(std::shared_ptr<Project> prepared, OpenOrigin origin, const juce::File& audio);

    void rebindToProject();
    void rebindAfterRestore();
    void applyCachedHostLoopRange();
    void completeHostAudio(double timelineOffsetSeconds);
    bool ensureVocoderLoaded();
    void showAlert(const juce::String& title, const juce::String& message);

    std::function<void()> onProjectDataChanged;
    std::function<void()> onPitchEditFinished;
    std::function<void(const Project&)> onRequestBackendRender;
    std::function<void(const Project&, int, int)> onRequestBackendPreview;
    std::function<void()> onStopBackendPreview;
    std::function<void(bool)> onRequestHostPlayState;
    std::function<void()> onRequestHostStop;
    std::function<void(double)> onRequestHostSeek;
    std::function<void(double, double, bool, bool)> onRequestHostLoopRange;
    std::function<void(bool)> onRecordArmChanged;

    std::unique_ptr<EditorController> ownedEditorController;
    EditorController* editorController = nullptr;
    std::unique_ptr<PitchUndoManager> ownedUndoManager;
    PitchUndoManager* undoManager = nullptr;
    std::unique_ptr<juce::ApplicationCommandManager> commandManager;

    bool previewActive = false;
    double previewEndSeconds = 0.0;
    double previewReturnSeconds = 0.0;
    double previewStartSeconds = 0.0;
    double previewStartMs = 0.0;
    bool previewWasPlaying = false;

    std::unique_ptr<AudioFileManager> audioFileManager;
    std::unique_ptr<MenuHandler> menuHandler;
    std::unique_ptr<SettingsManager> settingsManager;
    const bool isStandalone;
    CustomMenuBarLookAndFeel menuBarLookAndFeel;
    juce::MenuBarComponent menuBar;
#if JUCE_MAC
    // The settings item the application menu gets beside JUCE's standard items.
    juce::PopupMenu macExtraAppleMenu;
#endif

    ToolbarComponent toolbar;
    WorkspaceComponent workspace;
    PianoRollComponent pianoRoll;
    PianoRollWorkspaceView pianoRollWorkspaceView { pianoRoll };
    ParameterPanel parameterPanel;
    AnalysisBackdrop analysisBackdrop;
    AnalysisProgressPopup analysisProgressPopup;
    std::unique_ptr<SettingsOverlay> settingsOverlay;

    std::unique_ptr<juce::FileChooser> fileChooser;
    juce::StringArray recentFiles;
    AudioFileManager::ChooserLauncher chooserLauncher;
    ViewAlert::Sink alertSink;
    std::function<juce::String(const juce::File&)> audioHasher;
    std::function<void(const juce::String&)> openStepHook;
    // The newest save's worker; each joins the one before it, the destructor the last.
    std::thread projectSaveThread;
    int savesRunning = 0;
    int exportsRunning = 0;
    int toolbarWorkRunning = 0;
    int toolbarLocks = 0;
    // The host's render that this view asked for runs; the host may coalesce the requests.
    bool backendRenderShown = false;
    // The quit or open that waits for the files being written; one at a time.
    std::function<void()> waitingAction;

    bool isPlaying = false;
    bool zoomSyncInProgress = false;
    bool changesQuestionOpen = false;

    // Shared with the workers that report into it, so it outlives the view when they do.
    std::shared_ptr<AnalysisProgressChannel> progressChannel = std::make_shared<AnalysisProgressChannel>();
    juce::String shownProgressText;

    std::atomic<double> pendingPlaybackPosition { 0.0 };
    std::atomic<bool> playbackPositionPending { false };
    double followHoldUntilMs = 0.0;

    // Host transport mirrored into the view.
    bool liveRecordingActive = false;
    bool hostLoopCached = false;
    double hostLoopStart = 0.0;
    double hostLoopEnd = 0.0;
    bool hostLoopEnabled = false;
    bool hostLoopValid = false;

    std::function<juce::File()> vocoderModelLocator;
    int vocoderLoadsRunning = 0;
    std::vector<std::function<void()>> afterVocoderLoad;

    Clock clock;

    // The running update check, if any; stopped first on destruction.
    std::unique_ptr<juce::Thread> updateCheckThread;

    JUCE_DECLARE_NON_COPYABLE(MainComponent)
};
