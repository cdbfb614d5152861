#pragma once

// The plug-in instance a host creates: identity, buses and parameters, the engine objects that
// outlive the editor window (headless controller, undo history, realtime player, transport mirror,
// the instance's own project), the audio path and the saved state. While an editor is open the
// processor lends those objects to its view.
//
// Threads: the host calls prepareToPlay and the state calls on threads of its own, processBlock on
// the audio thread; everything that touches the view or replaces a project runs on the message
// thread. The audio thread only reads atomics and the realtime player, and takes no lock it could
// wait for.

#include "engine/SerialJobQueue.h"
#include "engine/NonAraCaptureController.h"
#include "ara/AraRegionProjects.h"
#include "engine/PluginTransportController.h"
#include "engine/PostedWork.h"
#include "engine/RealtimePitchProcessor.h"
#include "plugin/GuardedParameterState.h"
#include "plugin/PreparedStateArchive.h"
#include "ui/MainViewViewportState.h"

#include <juce_audio_processors/juce_audio_processors.h>

#if VOCALITH_ARA
 #include "ara/AraCanvasAnalysis.h"
 #include "ara/IAraProcessor.h"
 #include "platform/AraLayer.h"
#endif

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class EditorController;
class IMainView;
class PitchUndoManager;
class Project;
class VocalithDocumentController;

class VocalithAudioProcessor : public juce::AudioProcessor
#if VOCALITH_ARA
    , public ara::AudioProcessorARAExtension
    , public IAraProcessor
#endif
{
public:
    // Parameter hand-off to the message thread, which reads the parameters' latest values and
    // applies them to the view's project or the processor's own (audio thread raises it).
    struct ParamSyncState
    {
        std::atomic<bool> pending { false };
        std::atomic<bool> dirty { false };
    };

    // Transport hand-off to the view.
    struct HostUiSyncState
    {
        std::atomic<double> positionSeconds { 0.0 };
        std::atomic<bool> positionPending { false };
        std::atomic<bool> stopPending { false };
    };

    static constexpr juce::uint32 stateMagic = 0x564C5354; // "VLST"
    static constexpr int stateVersion = 1;

    VocalithAudioProcessor();
    ~VocalithAudioProcessor() override;

    //==========================================================================
    const juce::String getName() const override { return "Vocalith"; }
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    using AudioProcessor::processBlock;
    using AudioProcessor::processBlockBypassed;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return {}; }
    void changeProgramName(int, const juce::String&) override {}
    void getStateInformation(juce::MemoryBlock& destination) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layout) const override;
    // Our "bypass" parameter is the host's bypass too: the wrappers then add no second one. Not in
    // LV2, whose wrapper would set it from its lv2:enabled port in every block (on the audio
    // thread, over the host's own patch:Set, echoed back each time): there the port's bypass runs
    // processBlockBypassed and the parameter stays one the host sets.
    juce::AudioProcessorParameter* getBypassParameter() const override
    {
        return wrapperType == wrapperType_LV2 ? nullptr : parameters.getParameter("bypass");
    }

    //==========================================================================
    // Message thread: the editor attaches its view after building it and detaches (null) before
    // destroying it.
    void setMainComponent(IMainView* view);
    IMainView* getMainComponent() const noexcept { return mainView; }

    // Message thread: the view reported a change of its project. Keeps one copy of it as the
    // processor's own project and the saved state (a save right after sees the edit) and has the
    // realtime player rebuild its audio on a worker, which it swaps in on this thread.
    void updateProjectStateFromEditor(const Project& project);

    // The persistent project bytes (binary archive, or pending JSON text); any thread.
    bool serializePersistentProjectState(juce::MemoryBlock& out) const;
    // Installs a project from bytes (archive or JSON); parses on the calling thread and installs
    // on the message thread. Numbered with the host's restores: once a restore that started later
    // has replaced the state, it installs nothing.
    bool restorePersistentProjectState(const void* data, size_t size);
    // Test seam: runs on the thread that writes the persistent project's archive, before it writes.
    void setStateArchiveWriteHook(std::function<void()> hook) { preparedState.setWriteHook(std::move(hook)); }
    // Whether a save finds the archive of the newest change written (any thread).
    bool isStateArchivePrepared() const { return preparedState.isPrepared(); }
    // Test seam: runs on the thread that restores a saved state, inside its parse (to hold it
    // there). Set it while no restore runs.
    void setStateParseHook(std::function<void()> hook) { stateParseHook = std::move(hook); }

    // Audio thread, once per processed block.
    void checkParameterChanges();

    // Message thread: hands pending parameter and transport reports to the view; without one, the
    // parameters go into the processor's own project. The processor's own timer calls it; tests
    // may call it directly.
    void deliverViewReports();

    // Live capture without ARA. The editor's record control arms and disarms the controller.
    NonAraCaptureController& getCaptureController() noexcept { return *captureController; }
    // Message thread: analyses a recorded take and files it into the processor's project at
    // its host position (startSeconds), with or without an open view.
    void requestCapturedAudioAnalysis(const juce::AudioBuffer<float>& take, double sampleRate, double startSeconds);
    // Message thread: hands the capture's reports (status, live chunks, ended and finished takes)
    // to the view and the analysis. The processor's capture timer calls it; tests may call it.
    void deliverCaptureReports();
    bool isAnalysisRunning() const noexcept { return analysisRunning; }

    // Message thread: renders the view's project on the headless controller and files the result
    // as the processor's own project.
    void requestPluginProjectRender(const Project& project);

    // Non-ARA preview and transport, set by the editor (message thread).
    void setPreviewRange(double startSeconds, double endSeconds);
    void stopPreview() noexcept { previewActive.store(false); }

    //==========================================================================
    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }
    PluginTransportController& getTransportController() noexcept { return transportController; }
    RealtimePitchProcessor& getRealtimeProcessor() noexcept { return realtimeProcessor; }
    PitchUndoManager* getUndoManager() const noexcept { return undoManager.get(); }
    EditorController* getHeadlessController() const noexcept { return headlessController.get(); }
    // Message thread: called on the release thread with each filed take before it is let go of
    // there (tests hold it there).
    void setTakeReleaseHookForTesting(std::function<void(const std::shared_ptr<const void>&)> hook)
    {
        takeReleaseHook = std::move(hook);
    }
    double getHostSampleRate() const noexcept { return sampleRate.load(); }
    // The guard of the message-thread work that reaches the instance (tests hook its waits).
    PostedWork& getMessageThreadWork() noexcept { return postedWork; }

    // Message thread: the processor's own project (null when none).
    const Project* getRestoredProject() const noexcept { return restoredProject.get(); }
    bool hasAnalyzedRestoredProjectFlag() const noexcept { return hasAnalyzedRestoredProject.load(); }

    std::atomic<VocalithDocumentController*> araDocumentController { nullptr };

    // Whether the host runs the plug-in as AAX; the editor's play-head poll runs only then.
    // Tests replace it to drive the poll.
    std::function<bool()> isAaxHost = [this] { return wrapperType == wrapperType_AAX; };

    // The ARA region projects and the active region (message thread).
    AraRegionProjects& getAraRegions() noexcept { return araRegions; }

#if VOCALITH_ARA
    // ARA binding (VocalithAudioProcessor_Ara.cpp).
    void ensureHeadlessAraBinding();
    AraRegionProjects& getAraRegionProjects() override { return araRegions; }
    RealtimePitchProcessor& getAraRealtimeProcessor() override { return realtimeProcessor; }
    bool storePersistentProjectForAra(juce::MemoryBlock& out) const override { return serializePersistentProjectState(out); }
    bool restorePersistentProjectFromAra(const void* data, size_t size) override
    {
        return restorePersistentProjectState(data, size);
    }
    void updateActiveAraRegionProperties(ara::ARAPlaybackRegion* region) override;
    bool restoredAraProjectAppearsToCover(double startSeconds, double endSeconds) const override;
    void renderMarkedAraRegionProjects() override;
    // Message thread: analyses a region's audio on the region controller. Only the newest
    // analysis completes: its project is filed under the region's key and in its modification's
    // archives and, for the active region, shown in the view (whose undo history is cleared).
    void analyzeAraRegionForCanvas(const juce::String& key, VocalithAudioModification* modification,
                                   double timelineStartSeconds, std::shared_ptr<AraRegionRead> read) override;
    bool isAraCanvasAnalysisRunning() const noexcept { return araCanvasAnalysis.isRunning(); }
    // The controller that analyses and renders region projects; null before the first use.
    EditorController* getAraRegionController() const noexcept { return araRegionController.get(); }
    // Message thread: the host selected another region; the view shows that region's project
    // (stored, restored from the modification's archive, or adopted) or the region is analysed.
    // The view's undo history is cleared: its steps find notes by id, and ids repeat across
    // region projects.
    void switchActiveAraRegion(ara::ARAPlaybackRegion& region);
    // Message thread: files an edited project as the active region's project, archive and
    // processed audio. Processed audio is filed only from a rendered project (no dirty notes, no
    // F0 dirty range): unrendered audio must not replace what the region plays.
    void fileAraRegionProject(const Project& project);
    // Test seam: called on the merge thread of every region render before it merges (to hold it).
    void setAraRegionRenderGate(std::function<void()> gate);

private:
    // A region render: its own snapshot of the view's project and of the active region, taken
    // when it was asked for. A request made while another renders waits and runs on its own
    // snapshot when the running one ends; a newer request of the same region replaces the one it
    // has waiting, while those of other regions keep theirs (their edits are in no other request).
    struct AraRegionRender
    {
        std::unique_ptr<Project> project;
        juce::String key;
        VocalithAudioModification* modification = nullptr;
        juce::int64 startSamples = 0;
        double startSeconds = 0.0;
        double endSeconds = 0.0;
        std::vector<std::pair<int, int>> changedRanges;
        juce::WeakReference<juce::Component> view;
    };
    void requestAraRegionRender(const Project& project);
    // Renders `project` for the region at `placement` under `key` (the view it reaches, if any,
    // set by the caller).
    std::unique_ptr<AraRegionRender> makeAraRegionRender(const Project& project, const juce::String& key,
                                                         const AraRegionProjects::Placement& placement) const;
    void queueAraRegionRender(std::unique_ptr<AraRegionRender> request);
    void startAraRegionRender(std::unique_ptr<AraRegionRender> request);
    // The host's parameters go into the base project and into the projects of the regions this
    // instance plays, which are rendered and filed again; an attached view's project (the base or
    // the active region's) is left to the view, which files it.
    void applyHostParametersToAraRegions();
    void completeAraRegionRender(bool success);
    void fileAraRegionRender(const AraRegionRender& render, Project& rendered);
    std::unique_ptr<EditorController> araRegionController;
    std::unique_ptr<AraRegionRender> runningAraRegionRender;
    std::vector<std::unique_ptr<AraRegionRender>> waitingAraRegionRenders; // in order of request
    std::function<void()> araRegionRenderGate;
    void completeAraCanvasAnalysis(uint64_t generation);
    void cancelAraCanvasAnalysis(uint64_t generation);
    void fileAraCanvasAnalysis(uint64_t generation);
    // A region that ends past what a region project may hold: logged and told to the view.
    void refuseFarAraRegion(const juce::String& key);
    AraCanvasAnalysis araCanvasAnalysis;

public:

protected:
    void didBindToARA() noexcept override;

public:
#endif

private:
    class ViewReportTimer;
    class CaptureTimer;
    struct ParsedState;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();
    static bool isAnalysed(const Project& project);
    static juce::String projectJsonText(const Project& project);

    // Audio path (audio thread).
    // The input while bypassed, else playActive; a change of the bypass fades from one to the other.
    void playBypassable(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position,
                        bool bypassed);
    void playActive(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position);
    void applyStartFade(juce::AudioBuffer<float>& buffer);
    void processNonARAMode(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position,
                           bool realtime);
    void playPiece(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position);
    void playPreview(juce::AudioBuffer<float>& buffer);
    void applyOutputGain(juce::AudioBuffer<float>& buffer) const;
    void applyDryWet(juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& dryInput) const;
    void handOffToView(const juce::AudioPlayHead::PositionInfo& position, bool hasProject);
    // The block's host position: the host's, else the last one moved on by the blocks since, else
    // a stopped transport.
    juce::AudioPlayHead::PositionInfo blockPosition(juce::AudioPlayHead* playHead, int numSamples);

    // Message thread: live capture and own renders.
    void startCaptureTimer();
    void completeCapturedAudioAnalysis(double frameStartSeconds, double startSeconds);
    // An analysis ended after a restore replaced the project it was started for: its take is left out.
    void dropSupersededAnalysis();
    // A restore replaced the project: the audio captured before it is left out.
    void dropCapturedBeforeRestore();
    void startNextQueuedAnalysis();
    struct QueuedTake;
    // `project` (or an empty one) with the audio of `takes` (under analysis or waiting for it) at
    // their places, as the saved state holds it meanwhile; `project` itself when none waits.
    static std::shared_ptr<const Project> withPendingTakes(std::shared_ptr<const Project> project,
                                                           const std::vector<QueuedTake>& takes);
    void requestCapturedAudioAnalysis(std::shared_ptr<const juce::AudioBuffer<float>> take, double sampleRate,
                                      double startSeconds);
    // Lets go of a filed take's buffer on the release thread, once the message running now is over.
    void releaseTakeLater(std::shared_ptr<const juce::AudioBuffer<float>> take);
    // A restored project whose audio reaches past its analysed frames (a take saved while it was
    // analysed): that audio is analysed and filed as a take.
    void resumeUnanalysedAudio();
    void completeProjectRender(bool success, const juce::WeakReference<juce::Component>& view);
    void showAnalysisProgress(double fraction, const juce::String& text);
    void showRenderStatus(const juce::WeakReference<juce::Component>& view, const juce::String& text);
    IMainView* attachedViewFor(const juce::WeakReference<juce::Component>& component) const;

    // Message thread.
    void bindRestoredProject();
    void replaceRestoredProject(std::shared_ptr<Project> project);
    void refreshViewProjectFlag();
    // Files the view's project as an edit does; the host hears of it only if `reported` or if it
    // differs from the project last filed (a detaching view's, which may hold nothing new).
    void fileViewProject(const Project& viewProject, bool reported);
    void refreshPersistentCopy();
    void filePersistentCopy(std::shared_ptr<const Project> copy);
    // Any thread: the saved state's bytes for this persistent project are written on their own
    // thread. `renderInFlight`: a render of its take runs and holds the marks of what it renders.
    void filePreparedState(std::shared_ptr<const Project> project, std::vector<QueuedTake> takes,
                           juce::String pendingJson, bool renderInFlight = false);
    // Whether the headless controller's render runs on the take `copy` was made from.
    bool rendersNow(const Project& copy) const;
    // The saved state's bytes before the project's archive: magic, version and the parameters,
    // with Pitch Offset and Formant Shift as `voice` holds them when given.
    juce::MemoryBlock stateHead(const std::optional<std::pair<float, float>>& voice = std::nullopt);
    // Appends the archive a save stores: `project` with `takes` laid in at their places (a save
    // while they are analysed keeps them, and one saved while it is rendered is marked for a
    // render), else the pending JSON project; false when neither holds one.
    static bool appendPersistentArchive(std::shared_ptr<const Project> project, const std::vector<QueuedTake>& takes,
                                        const juce::String& pendingJson, bool renderInFlight, juce::MemoryBlock& out);
    void clearUndoHistory();
    void setParameterNotifyingHost(const juce::String& id, float value);
    // Writes the host's Pitch Offset and Formant Shift into `project` (marking what must be
    // rendered again); true when either changed.
    bool applyHostParameters(Project& project) const;
    // Files the host's parameters into the processor's own project while no view is attached.
    void applyHostParametersWithoutView();
    // Tells the host that the saved state changed (its session asks to be saved).
    void markStateChanged();
    void installParsedState(ParsedState& state);
#if VOCALITH_ARA
    void prepareAraRenderers(double rate, int samplesPerBlock);
    void releaseAraRenderers();
    void releaseAraBinding();
    // Files edited audio with the document's regions when the project is the processor's own
    // (kept as it is: each region's slice is made from it on its modification's writer).
    void fileAraProcessedAudioOutsideRegion(std::shared_ptr<const Project> shared);
#endif
    bool installProject(std::unique_ptr<Project> project, const juce::String& jsonText, bool fromArchive);
    // Message thread: renders what the processor's project holds marked for render (its view does,
    // when one is attached); an analysis that runs holds the render back until its take is in.
    void renderRestoredMarks();

    // Runs `function` on the message thread: at once when called there (or when no message
    // thread exists), else posted; posted work runs only while the processor lives, and the
    // destructor waits for one that runs.
    void runOnMessageThread(std::function<void()> function);

    // Any thread: runs `replace` under restoreMutex as restore `restore` (a number from
    // restoresStarted) unless one that started later replaced the state first; false then.
    bool replaceAsRestore(std::uint64_t restore, const std::function<void()>& replace);
    // Message thread: whether restore `restore` may install (no later one replaced the state).
    bool installsAsRestore(std::uint64_t restore) const noexcept { return restore == newestRestore.load(); }

    std::unique_ptr<ParsedState> parseState(const void* data, int size) const;
    void replaceNonFiniteParameterValues(juce::ValueTree& tree) const;

    //==========================================================================
    GuardedParameterState parameters;
    std::atomic<float>* bypassValue = nullptr;
    std::atomic<float>* outputGainValue = nullptr;
    std::atomic<float>* dryWetValue = nullptr;
    std::atomic<float>* pitchOffsetValue = nullptr;
    std::atomic<float>* formantShiftValue = nullptr;
    // Written by the audio thread and by restores on the message thread.
    std::atomic<float> lastPitchOffset { 0.0f };
    std::atomic<float> lastFormantShift { 0.0f };
    std::shared_ptr<ParamSyncState> paramSyncState = std::make_shared<ParamSyncState>();
    PluginTransportController transportController;
    RealtimePitchProcessor realtimeProcessor;
    IMainView* mainView = nullptr;
    std::shared_ptr<HostUiSyncState> hostUiSyncState = std::make_shared<HostUiSyncState>();
    std::atomic<double> sampleRate { 44100.0 };
    juce::String pendingProjectJson;
    std::unique_ptr<EditorController> headlessController;
    std::unique_ptr<PitchUndoManager> undoManager;
    MainViewViewportState savedViewportState { 0.0, 0.0, 100.0f, 12.0f, false };
    bool analysisRunning = false;
    // Counts the analyses started; a restore counts one too, so the analysis it replaced files nothing.
    std::uint64_t analysisGeneration = 0;
    std::atomic<bool> hasAnalyzedRestoredProject { false };
    double analysisTimelineStartSeconds = 0.0;
    std::vector<std::pair<double, double>> analysisRanges;
    // Never changed in place once filed: the saved state may share it with the state calls.
    std::shared_ptr<Project> restoredProject;
    // Mirrors `restoredProject != nullptr` for the audio thread.
    std::atomic<bool> restoredProjectExists { false };
    juce::String restoredProjectJson;
    AraRegionProjects araRegions;
    // The persistent ID of the audio source whose region project the view shows; empty for a
    // project restored from a saved state. Kept beside the project, not in its file.
    juce::String viewProjectSourceId;
    std::atomic<bool> previewActive { false };
    std::atomic<bool> previewRestart { false };
    std::atomic<double> previewStartSeconds { 0.0 };
    std::atomic<double> previewEndSeconds { 0.0 };
    juce::int64 previewPositionSamples = 0;
    // Audio thread: where the transport stands after the last block (reset by prepareToPlay).
    juce::Optional<juce::AudioPlayHead::PositionInfo> continuedPosition;
    // Audio thread: the fades. How far the bypass has faded to the input (0 plays, 1 bypassed; -1
    // before the first block); whether the last block was a stopped one; the samples of the fade
    // in after a transport start done so far (-1 when none runs).
    float bypassMix = -1.0f;
    bool stoppedBefore = false;
    int startFadeDone = -1;

    // The attached view as the audio thread sees it, published by the message thread: plain
    // atomics, as the atomic operations on a shared pointer take a lock the audio thread could
    // wait for.
    std::atomic<bool> viewAttached { false };
    std::atomic<bool> viewHasAnalysedProject { false };

    // Work buffers of the audio path, sized in prepareToPlay for the largest block and never
    // resized on the audio thread (blocks use views of them).
    juce::AudioBuffer<float> wetBuffer;
    juce::AudioBuffer<float> dryBuffer;
    juce::AudioBuffer<float> silentInput;
    juce::AudioBuffer<float> bypassInput;
    int workChannels = 0;
    int workSamples = 0;

    // The saved state's bytes as the state calls read them, written on a thread of its own after
    // each change the message thread files (and each restore).
    mutable PreparedStateArchive preparedState;

    std::unique_ptr<ViewReportTimer> viewReportTimer;

    // Restored projects on their way to the message thread. An offline render waits for them:
    // a host that exports right after loading a session must hear the restored take.
    class ProjectInstalls
    {
    public:
        void posted();
        void done();
        bool pending() const noexcept { return doneCount.load() < postedCount.load(); }
        // Offline audio thread: waits until every install posted so far has run, once per batch of
        // installs and at most `timeoutMs` (a message thread the host keeps busy must not hang it).
        void waitOffline(int timeoutMs);

    private:
        std::mutex mutex;
        std::condition_variable installed;
        std::atomic<juce::uint64> postedCount { 0 }, doneCount { 0 };
        juce::uint64 waitedFor = 0; // offline audio thread only
    };
    ProjectInstalls projectInstalls;
    // Restores numbered as they start (any thread): the host's states and the projects of ARA
    // document archives. The newest number of those that replaced the state (the parameters, the
    // saved state or the project to install), which they do under restoreMutex.
    std::atomic<std::uint64_t> restoresStarted { 0 };
    std::atomic<std::uint64_t> newestRestore { 0 };
    std::mutex restoreMutex;
    std::function<void()> stateParseHook;

    PostedWork postedWork;

    // Live capture: the audio thread records into the controller; the capture timer reads what
    // it reports (message thread only).
    std::shared_ptr<NonAraCaptureController> captureController = std::make_shared<NonAraCaptureController>();
    std::unique_ptr<juce::Timer> captureTimer; // a CaptureTimer
    // Takes that ended while another was analysed, in order (message thread only). A take's audio
    // is held once, shared by the analysis request, the queue and the saved state.
    struct QueuedTake
    {
        std::shared_ptr<const juce::AudioBuffer<float>> audio;
        double sampleRate = 0.0;
        double startSeconds = 0.0;
        int numSamples() const noexcept { return audio != nullptr ? audio->getNumSamples() : 0; }
    };
    std::deque<QueuedTake> queuedTakes;
    QueuedTake analysedTake; // the take under analysis; no samples when none
    // A filed take's buffer is freed here, not on the message thread.
    SerialJobQueue takeRelease;
    std::function<void(const std::shared_ptr<const void>&)> takeReleaseHook;

    NonAraCaptureController::State lastCaptureState = NonAraCaptureController::State::Idle;
    uint32_t lastEndedTakes = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(VocalithAudioProcessor)
};
