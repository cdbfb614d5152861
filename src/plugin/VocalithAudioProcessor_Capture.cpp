// Live capture without ARA and renders of the processor's own project: the message-thread side of
// VocalithAudioProcessor. The audio thread only records into the capture controller; a timer here
// reads what it reports, so nothing is posted from the audio thread.

#include "plugin/VocalithAudioProcessor.h"

#include "engine/EditorController.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectTakeMerge.h"
#include "services/Localization.h"
#include "ui/IMainView.h"
#if VOCALITH_ARA
#include "ara/VocalithDocumentController.h"
#endif

#include <cmath>
#include <stdexcept>

namespace
{
constexpr int captureReportIntervalMs = 16;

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
            requestCapturedAudioAnalysis(take, result.sampleRate, result.startSeconds);
    }
}

//==============================================================================
void VocalithAudioProcessor::requestCapturedAudioAnalysis(const juce::AudioBuffer<float>& take, double rate,
                                                          double startSeconds)
{
    if (! (rate > 0.0) || take.getNumSamples() <= 0)
        return;

    // One take at a time: a new analysis would supersede the running one, whose take would then
    // never reach the project. The next take starts when the running one is filed.
    if (analysisRunning && headlessController != nullptr && headlessController->isLoading())
    {
        queuedTakes.push_back({ take, rate, startSeconds });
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
    refreshViewProjectFlag();
    startCaptureTimer();
    markStateChanged();

    if (mainView != nullptr)
    {
        mainView->setStatusMessage(Localization::getInstance().get("progress.analyzing"));
        mainView->showAnalysisProgress(0.0);
    }

    const auto work = postedWork.token();
    const double start = analysisTimelineStartSeconds;
    headlessController->setHostAudioAsync(
        take, rate,
        [this, work](double fraction, const juce::String& text) {
            work.post([this, fraction, text] { showAnalysisProgress(fraction, text); });
        },
        [this, work, start](const SampleBlocks&) {
            work.run([&] { completeCapturedAudioAnalysis(start); });
        });
}

void VocalithAudioProcessor::completeCapturedAudioAnalysis(double startSeconds)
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
        if (restoredProject != nullptr && restoredProject->audioData.waveform.getNumSamples() > 0)
        {
            filed = std::make_unique<Project>(*restoredProject);
            ProjectTakeMerge::mergeInto(*filed, *analysed, startSeconds, silence);
        }
        else
        {
            // Placed here, not by the view: a take that completes with no editor open must still
            // play, and later show, at its host position.
            filed = std::make_unique<Project>(*analysed);
            ProjectTakeMerge::placeFirstTake(*filed, startSeconds, silence);
        }
        applyHostParameters(*filed);
    }
    catch (const std::exception&)
    {
        // Too long to place or merge: the previous project stays as it was.
        analysisRunning = false;
        hasAnalyzedRestoredProject.store(restoredProject != nullptr && isAnalysed(*restoredProject));
        refreshViewProjectFlag();
        if (mainView != nullptr)
            mainView->hideAnalysisProgress();
        startNextQueuedAnalysis();
        return;
    }

    replaceRestoredProject(std::move(filed));
    restoredProjectJson.clear(); // read only while no project is filed
    analysisRunning = false;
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
    markStateChanged();
    startNextQueuedAnalysis();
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
