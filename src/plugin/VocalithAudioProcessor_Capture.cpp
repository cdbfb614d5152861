// Live capture without ARA and renders of the processor's own project: the message-thread side of
// VocalithAudioProcessor. The audio thread only records into the capture controller; a timer here
// reads what it reports, so nothing is posted from the audio thread.

#include "plugin/VocalithAudioProcessor.h"

#include "engine/EditorController.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectTakeMerge.h"
#include "services/AppLogger.h"
#include "services/Localization.h"
#include "ui/IMainView.h"
#if VOCALITH_ARA
#include "ara/VocalithDocumentController.h"
#endif

#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace
{
constexpr int captureReportIntervalMs = 16;
constexpr int samplesPerFrame = 512;
// The rate the analysis reads a take at (EditorController::toProjectRate).
constexpr double analysisRate = 44100.0;
// Restored audio past the analysed frames shorter than this is the end of a take, not a take.
constexpr double minimumUnanalysedSeconds = 0.25;

// Writes a take into the project's played and recorded audio at its place (an empty project
// takes the take's rate and channels, and the take's start as its timeline offset). False when
// the take cannot be held at the project's rate.
bool layTakeAudio(Project& project, juce::AudioBuffer<float> take, double rate, double startSeconds)
{
    auto& audio = project.audioData;
    const bool empty = audio.waveform.getNumSamples() == 0;
    int takeRate = 0;
    if (take.getNumChannels() < 1 || ! EditorController::toProjectRate(take, rate, takeRate)
        || (! empty && takeRate != audio.sampleRate))
        return false;
    const double start = std::isfinite(startSeconds) ? juce::jmax(startSeconds, 0.0) : 0.0;
    const double at = std::round(start * takeRate);
    if (at + take.getNumSamples() > static_cast<double>(std::numeric_limits<int>::max()))
        return false;
    const int first = static_cast<int>(at);
    if (empty)
    {
        audio.sampleRate = takeRate;
        audio.timelineOffsetSeconds = start;
    }
    const int channels = empty ? take.getNumChannels() : audio.waveform.getNumChannels();
    for (auto* buffer : { &audio.waveform, &audio.originalWaveform })
    {
        if (buffer == &audio.originalWaveform && buffer->getNumSamples() == 0)
            continue; // an unanalysed or unedited project plays its played audio
        buffer->setSize(channels, juce::jmax(buffer->getNumSamples(), first + take.getNumSamples()));
        for (int ch = 0; ch < channels; ++ch)
            buffer->writeRange(ch, first, take.getReadPointer(juce::jmin(ch, take.getNumChannels() - 1)), take.getNumSamples());
    }
    return true;
}
} // namespace

// Polls the capture controller while a view is attached, a take is on its way or one is analysed.
class VocalithAudioProcessor::CaptureTimer : public juce::Timer
{
public:
    explicit CaptureTimer(VocalithAudioProcessor& p) : processor(p), work(p.postedWork.token()) {}
    void timerCallback() override
    {
        work.run([this] {
            processor.deliverCaptureReports();
            const auto state = processor.captureController->getState();
            if (processor.mainView == nullptr && state == NonAraCaptureController::State::Idle
                && ! processor.analysisRunning)
                stopTimer();
        });
    }

private:
    VocalithAudioProcessor& processor;
    const PostedWork::Token work;
};

void VocalithAudioProcessor::startCaptureTimer()
{
    if (captureTimer == nullptr)
        captureTimer = std::make_unique<CaptureTimer>(*this);
    if (! captureTimer->isTimerRunning())
        captureTimer->startTimer(captureReportIntervalMs);
}

//==============================================================================
void VocalithAudioProcessor::deliverCaptureReports()
{
    auto& capture = *captureController;
    auto* view = mainView;

    const auto state = capture.getState();
    if (state != lastCaptureState)
    {
        if (state == NonAraCaptureController::State::Recording && view != nullptr)
            view->setStatusMessage(Localization::getInstance().get("progress.recording"));
        lastCaptureState = state;
    }

    // Live chunks first, so the view has the whole take before its analysis starts.
    uint32_t generation = 0;
    if (capture.liveChunkDue(generation))
    {
        NonAraCaptureController::LiveChunk chunk;
        if (capture.takeLiveChunk(generation, chunk) && view != nullptr)
        {
            if (chunk.first)
                view->beginLiveRecording(chunk.sampleRate, chunk.startSeconds);
            view->appendLiveRecordingAudio(chunk.audio);
        }
    }

    // Every ended take, kept or discarded, un-arms the record control.
    const auto ended = capture.getEndedTakeCount();
    if (ended != lastEndedTakes)
    {
        lastEndedTakes = ended;
        if (view != nullptr)
            view->updateRecordArmState(false);
    }

    // An analysis that ended without a result (it failed) must not hold up the takes after it.
    if (analysisRunning && ! queuedTakes.empty() && headlessController != nullptr && ! headlessController->isLoading())
        startNextQueuedAnalysis();

    // A finished take is analysed whether or not a view is open; a take of an earlier arm (the
    // control was re-armed, or the host prepared again) is no longer waiting and is left alone.
    NonAraCaptureController::FinalizeResult result;
    if (capture.getWaitingTake(result))
    {
        // The host played on past the capture's limit: the take ended there (and is kept).
        if (result.samples >= capture.getCapacitySamples() && view != nullptr)
            view->showNotice(Localization::getInstance().get("dialog.capture_limit_title"),
                             Localization::getInstance().get("dialog.capture_limit_message"));
        juce::AudioBuffer<float> take;
        if (capture.claimTake(result, take))
            requestCapturedAudioAnalysis(std::make_shared<const juce::AudioBuffer<float>>(std::move(take)),
                                         result.sampleRate, result.startSeconds);
    }
}

//==============================================================================
void VocalithAudioProcessor::requestCapturedAudioAnalysis(const juce::AudioBuffer<float>& take, double rate,
                                                          double startSeconds)
{
    requestCapturedAudioAnalysis(std::make_shared<const juce::AudioBuffer<float>>(take), rate, startSeconds);
}

void VocalithAudioProcessor::requestCapturedAudioAnalysis(std::shared_ptr<const juce::AudioBuffer<float>> take,
                                                          double rate, double startSeconds)
{
    if (! (rate > 0.0) || take == nullptr || take->getNumSamples() <= 0)
        return;

    // One take at a time: a new analysis would supersede the running one, whose take would then
    // never reach the project. The next take starts when the running one is filed.
    if (analysisRunning && headlessController != nullptr && headlessController->isLoading())
    {
        queuedTakes.push_back({ take, rate, startSeconds });
        refreshPersistentCopy();
        return;
    }

    clearUndoHistory();
    if (headlessController == nullptr)
        headlessController = std::make_unique<EditorController>(false);

    // The processor's project stays until the merged one replaces it: a host that saves during
    // the analysis, or an analysis that never completes, must not lose it.
    analysisRunning = true;
    hasAnalyzedRestoredProject.store(false);
    analysisTimelineStartSeconds = std::isfinite(startSeconds) ? juce::jmax(startSeconds, 0.0) : 0.0;
    analysisRanges.clear();
    analysedTake = { take, rate, analysisTimelineStartSeconds };
    refreshViewProjectFlag();
    refreshPersistentCopy();
    startCaptureTimer();
    markStateChanged();

    if (mainView != nullptr)
    {
        mainView->setStatusMessage(Localization::getInstance().get("progress.analyzing"));
        mainView->showAnalysisProgress(0.0);
    }

    // Read from the whole project frame before the take on (a silent lead-in): its frames and its
    // audio then go into the project by the same count of samples, and every frame lies on the
    // audio it was read from, as a render of it must.
    const double start = analysisTimelineStartSeconds;
    const auto startSample = static_cast<juce::int64>(std::round(start * analysisRate));
    const int leadIn = static_cast<int>(startSample % samplesPerFrame);
    const double frameStart = static_cast<double>(startSample - leadIn) / analysisRate;
    const auto work = postedWork.token();
    // The take is shared, not copied: the analysis makes its copy on its worker.
    headlessController->setHostAudioAsync(
        take, rate,
        [this, work](double fraction, const juce::String& text) {
            work.post([this, fraction, text] { showAnalysisProgress(fraction, text); });
        },
        [this, work, frameStart, start, generation = ++analysisGeneration](const SampleBlocks&) {
            work.run([&] {
                if (generation == analysisGeneration)
                    completeCapturedAudioAnalysis(frameStart, start);
                else
                    dropSupersededAnalysis();
            });
        },
        leadIn);
}

void VocalithAudioProcessor::completeCapturedAudioAnalysis(double frameStartSeconds, double startSeconds)
{
    const auto* analysed = headlessController != nullptr ? headlessController->getProject() : nullptr;
    if (analysed == nullptr)
        return;

    // The take joins the project as it is now: the processor's own project holds every edit the
    // view filed and every host parameter change made while the take was analysed.
    const auto silence = EditorController::silentMelFrame(analysed->audioData.sampleRate);
    std::unique_ptr<Project> filed;
    try
    {
        double offset = startSeconds;
        if (restoredProject != nullptr && restoredProject->audioData.waveform.getNumSamples() > 0)
        {
            filed = std::make_unique<Project>(*restoredProject);
            const auto [first, end] = ProjectTakeMerge::mergeInto(*filed, *analysed, frameStartSeconds, silence);
            // The take plays as recorded until it is rendered with the project's voice settings.
            if (! filed->hasNeutralVoiceSettings() && end > first)
                filed->setF0DirtyRange(first, end);
            const double previous = restoredProject->audioData.timelineOffsetSeconds;
            if (std::isfinite(previous))
                offset = juce::jmin(offset, juce::jmax(previous, 0.0));
        }
        else
        {
            // Placed here, not by the view: a take that completes with no editor open must still
            // play, and later show, at its host position.
            filed = std::make_unique<Project>(*analysed);
            ProjectTakeMerge::placeFirstTake(*filed, frameStartSeconds, silence);
        }
        // The silent lead-in ends where the take starts, not at the frame before it.
        filed->audioData.timelineOffsetSeconds = offset;
        applyHostParameters(*filed);
    }
    catch (const std::exception&)
    {
        // Too long to place or merge: the previous project stays as it was.
        analysisRunning = false;
        auto take = std::exchange(analysedTake, {}).audio;
        hasAnalyzedRestoredProject.store(restoredProject != nullptr && isAnalysed(*restoredProject));
        refreshViewProjectFlag();
        refreshPersistentCopy();
        releaseTakeLater(std::move(take));
        if (mainView != nullptr)
            mainView->hideAnalysisProgress();
        startNextQueuedAnalysis();
        return;
    }

    replaceRestoredProject(std::move(filed));
    restoredProjectJson.clear(); // read only while no project is filed
    analysisRunning = false;
    // Held here until the saved state lets go of it too, then freed off the message thread.
    auto take = std::exchange(analysedTake, {}).audio;
    hasAnalyzedRestoredProject.store(true);

    if (auto* view = mainView)
    {
        view->restoreProjectSnapshot(*restoredProject);
        if (auto* shown = view->getProject())
        {
            replaceRestoredProject(std::make_unique<Project>(*shown));
            restoredProjectJson.clear(); // read only while no project is filed
        }
        view->bindRealtimeProcessor(realtimeProcessor);
        view->hideAnalysisProgress();
    }
    refreshViewProjectFlag();
    // The filed project is the view's as it took the take, and is never changed in place: the
    // saved state shares it.
    filePersistentCopy(restoredProject);
    releaseTakeLater(std::move(take));
    markStateChanged();
    startNextQueuedAnalysis();
    // What the analysis held up (a host parameter changed meanwhile, a restored take whose clips
    // may not carry its formant shift) is rendered once the last take is in.
    renderRestoredMarks();
}

void VocalithAudioProcessor::dropSupersededAnalysis()
{
    // The controller took the analysed take as its project, which is the one the view edits: the
    // view goes back to the processor's project.
    if (mainView == nullptr || restoredProject == nullptr)
        return;
    mainView->restoreProjectSnapshot(*restoredProject);
    mainView->bindRealtimeProcessor(realtimeProcessor);
    refreshViewProjectFlag();
}

void VocalithAudioProcessor::dropCapturedBeforeRestore()
{
    // What the capture holds was recorded into the project a restore replaces. A take still
    // recording starts again at the next block, as the control is still armed; one that ended and
    // waits for its hand-over goes.
    auto& capture = *captureController;
    if (capture.getState() == NonAraCaptureController::State::Recording)
        capture.arm();
    else if (capture.getState() == NonAraCaptureController::State::Finalized)
        capture.disarm();
}

void VocalithAudioProcessor::releaseTakeLater(std::shared_ptr<const juce::AudioBuffer<float>> take)
{
    // Handed on after the filing's message, and let go of on the release thread: unmapping a long
    // take's pages takes milliseconds.
    postedWork.post([this, take = std::shared_ptr<const void>(std::move(take))]() mutable {
        if (take == nullptr)
            return;
        takeRelease.queue([hook = takeReleaseHook, take = std::move(take)]() mutable {
            if (hook)
                hook(take);
            take.reset();
        });
    });
}

void VocalithAudioProcessor::startNextQueuedAnalysis()
{
    if (queuedTakes.empty())
        return;
    auto next = std::move(queuedTakes.front());
    queuedTakes.pop_front();
    analysisRunning = false;
    requestCapturedAudioAnalysis(next.audio, next.sampleRate, next.startSeconds);
}

std::shared_ptr<const Project> VocalithAudioProcessor::withPendingTakes(std::shared_ptr<const Project> project,
                                                                       const std::vector<QueuedTake>& takes)
{
    if (takes.empty())
        return project;
    auto extended = project != nullptr ? std::make_shared<Project>(*project) : std::make_shared<Project>();
    bool laid = false;
    try
    {
        for (const auto& take : takes)
            laid = (take.numSamples() > 0 && layTakeAudio(*extended, *take.audio, take.sampleRate, take.startSeconds))
                   || laid;
    }
    catch (const std::bad_alloc&)
    {
        laid = false;
    }
    if (! laid)
        return project;
    return extended;
}

void VocalithAudioProcessor::resumeUnanalysedAudio()
{
#if VOCALITH_ARA
    if (isBoundToARA())
        return;
#endif
    if (restoredProject == nullptr || analysisRunning)
        return;
    const auto& audio = restoredProject->audioData;
    const double rate = audio.sampleRate;
    if (! (rate >= 1.0))
        return;
    const double offset = std::isfinite(audio.timelineOffsetSeconds) ? juce::jmax(audio.timelineOffsetSeconds, 0.0) : 0.0;
    const auto from = juce::jmax(static_cast<juce::int64>(audio.f0.size()) * samplesPerFrame,
                                 static_cast<juce::int64>(std::round(offset * rate)));
    const auto length = static_cast<juce::int64>(audio.waveform.getNumSamples()) - from;
    if (static_cast<double>(length) < minimumUnanalysedSeconds * rate)
        return;

    juce::AudioBuffer<float> take(audio.waveform.getNumChannels(), static_cast<int>(length));
    for (int ch = 0; ch < take.getNumChannels(); ++ch)
        audio.waveform.readRange(ch, from, take.getNumSamples(), take.getWritePointer(ch));
    // Audio without any analysis is the take alone: filed as a first take once analysed.
    if (audio.f0.empty())
    {
        replaceRestoredProject(nullptr);
        restoredProjectJson.clear();
    }
    AppLogger::log("Plug-in: a take saved while it was analysed is analysed again");
    requestCapturedAudioAnalysis(std::make_shared<const juce::AudioBuffer<float>>(std::move(take)), rate,
                                 static_cast<double>(from) / rate);
}

void VocalithAudioProcessor::showAnalysisProgress(double fraction, const juce::String& text)
{
    if (mainView == nullptr || mainView->getComponent() == nullptr)
        return;
    mainView->setStatusMessage(text);
    mainView->showAnalysisProgress(fraction);
}

//==============================================================================
void VocalithAudioProcessor::showRenderStatus(const juce::WeakReference<juce::Component>& view,
                                              const juce::String& text)
{
    if (auto* v = attachedViewFor(view))
        v->setStatusMessage(text);
}

IMainView* VocalithAudioProcessor::attachedViewFor(const juce::WeakReference<juce::Component>& component) const
{
    // The view a request was made for, if it is still the attached one.
    auto* shown = component.get();
    return shown != nullptr && mainView != nullptr && mainView->getComponent() == shown ? mainView : nullptr;
}

void VocalithAudioProcessor::requestPluginProjectRender(const Project& project)
{
#if VOCALITH_ARA
    if (araRegions.activeHasProject && araRegions.getActiveKey().isNotEmpty())
        return requestAraRegionRender(project);
#endif
    if (headlessController == nullptr)
        headlessController = std::make_unique<EditorController>(false);

    auto* own = headlessController->getProject();
    if (own == nullptr)
        headlessController->setProject(std::make_unique<Project>(project));
    else if (own != &project)
        *own = project;

    juce::WeakReference<juce::Component> view;
    if (mainView != nullptr)
        view = mainView->getComponent();

    const auto work = postedWork.token();
    headlessController->resynthesizeIncrementalAsync(
        *headlessController->getProject(),
        [this, work, view](const juce::String& text) {
            work.post([this, view, text] { showRenderStatus(view, text); });
        },
        [this, work, view](EditorController::RenderOutcome outcome) {
            // A newer request took this one's place and completes the render itself.
            if (outcome == EditorController::RenderOutcome::superseded)
                return;
            work.run([&] { completeProjectRender(outcome == EditorController::RenderOutcome::rendered, view); });
        },
        true);
}

void VocalithAudioProcessor::completeProjectRender(bool success, const juce::WeakReference<juce::Component>& view)
{
    const auto* rendered = headlessController != nullptr ? headlessController->getProject() : nullptr;
    if (success && rendered != nullptr)
    {
        // The rendered project keeps its own timeline offset: it was placed (or merged) with its
        // audio, and writing the last take's start over it would shift the audio it plays.
        replaceRestoredProject(std::make_unique<Project>(*rendered));
        restoredProjectJson.clear(); // read only while no project is filed
        hasAnalyzedRestoredProject.store(isAnalysed(*rendered));
#if VOCALITH_ARA
        // The document's base project: what a host store writes, and what its host plays.
        if (auto* controller = araDocumentController.load())
            controller->setDocumentProjectSnapshot(*restoredProject, true);
#endif
        refreshViewProjectFlag();
        // The rendered project is the view's; the filed copy of it is never changed in place.
        filePersistentCopy(restoredProject);
        markStateChanged();
    }

    if (auto* v = attachedViewFor(view))
    {
        if (success)
            v->bindRealtimeProcessor(realtimeProcessor);
        v->finishBackendRender(success);
        v->setStatusMessage({});
    }
}
