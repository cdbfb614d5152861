// The plug-ins' side of the main view: binding what the processor lends, saved state in and out,
// host audio, the host timeline and the host transport mirrored into the view.

#include "ui/MainComponent.h"

#include "analysis/AudioAnalyzer.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/RealtimePitchProcessor.h"
#include "engine/Vocoder.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectSerializer.h"
#include "model/ProjectTimelineMove.h"
#include "services/PlatformPaths.h"
#include "services/SettingsManager.h"

#include <algorithm>
#include <cmath>

namespace
{
// Pixels taken off the piano roll's width in focusTimelineRange, leaving the part that shows time.
constexpr int rollKeyboardWidth = 38;

// Has to run before any clamp: std::max(NaN, 0.0) returns NaN, because every comparison with NaN
// is false. Negative values pass through, so callers clamp them separately.
double finiteOr(double value, double fallback)
{
    return std::isfinite(value) ? value : fallback;
}
} // namespace

// An empty waveform or a sample rate of zero or less gives 0, which also keeps the division safe
// from a zero divisor. For example, 96000 samples at 48000 Hz give 2 seconds.
float MainComponent::projectLengthSeconds(const Project& project)
{
    const auto& audio = project.audioData;
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
        return 0.0f;
    return (float) audio.waveform.getNumSamples() / (float) audio.sampleRate;
}

// Null is handled apart from the rest because a lambda wrapped around an empty reporter would
// itself look like a valid sink, and would fail only when the first alert arrived.
void MainComponent::setAlertReporter(AlertReporter reporter)
{
    // One alert seam: the reporter sees the title and text of every alert the view shows.
    if (reporter == nullptr)
        return setAlertSink(nullptr);
    setAlertSink([reporter = std::move(reporter)](const ViewAlert& alert, ViewAlert::Answer) {
        reporter(alert.title, alert.message);
    });
}

void MainComponent::setVocoderModelLocator(std::function<juce::File()> locator)
{
    vocoderModelLocator = std::move(locator);
}

void MainComponent::showAlert(const juce::String& title, const juce::String& message)
{
    ViewAlert alert;
    alert.kind = ViewAlert::Kind::message;
    alert.title = title;
    alert.message = message;
    showAlert(alert, {});
}

//==============================================================================
void MainComponent::rebindToProject()
{
    // A null project is handed on as well, so the views let go of the old one. Run this after
    // anything that replaces the project's content, even when the Project object itself is the
    // same.
    auto* project = getProject();
    pianoRoll.setProject(project);
    pianoRollWorkspaceView.setProject(project);
    parameterPanel.setProject(project);
    // A restore replaces the notes, so no note pointer survives it.
    parameterPanel.setSelectedNote(nullptr);
    // Note steps find their notes through the bound project; a new project drops the history.
    if (undoManager != nullptr)
        undoManager->setProject(project);
    if (project != nullptr)
        toolbar.setTotalTime(projectLengthSeconds(*project));
}

// Passing null detaches the view from its controller. With a controller, the user's settings are
// pushed into it first and the models are loaded afterwards.
void MainComponent::bindBackendController(EditorController* controller)
{
    if (isStandalone)
        return;

    editorController = controller;
    if (settingsManager != nullptr)
    {
        if (controller != nullptr)
        {
            // The vocoder is borrowed from the controller, which is why the null branch below
            // clears this pointer again.
            settingsManager->vocoder = controller->getVocoder();
            // The controller and its analyzer each hold their own detector type, so both are set.
            // This comes before the loaded check, which asks about the selected detector.
            controller->pitchDetectorType = settingsManager->pitchDetector;
            if (auto* analyzer = controller->getAudioAnalyzer())
                analyzer->pitchDetectorType = settingsManager->pitchDetector;
            // Device and GPU id are in place before a reload is started below.
            controller->device = settingsManager->device;
            controller->gpuDeviceId = settingsManager->gpuDeviceId;
            // On a worker: this runs on the host's GUI thread as its editor opens.
            if (!controller->isSelectedPitchDetectorLoaded())
                controller->reloadInferenceModels(true);
            settingsManager->applySettings();
        }
        else
        {
            settingsManager->vocoder = nullptr;
        }
    }

    // Runs for a null controller too, so the views never keep a project that getProject no longer
    // returns.
    rebindToProject();
    if (auto* project = getProject())
        toolbar.setLoopEnabled(project->loopEnabled);
}

void MainComponent::bindUndoManager(PitchUndoManager* manager)
{
    if (isStandalone)
        return;

    // The outgoing manager is silenced first, so its later changes no longer refresh a view that
    // has moved on to another history.
    if (undoManager != nullptr)
        undoManager->onStateChanged = nullptr;

    undoManager = manager;
    pianoRoll.setUndoManager(manager);
    if (manager != nullptr)
    {
        manager->setProject(getProject());
        // The manager is owned elsewhere and may outlive this view, so the callback holds a
        // SafePointer instead of a bare this.
        manager->onStateChanged = [safe = SafePointer<MainComponent>(this)] {
            if (safe != nullptr)
            {
                safe->commandStatusChanged();
                safe->refreshUndoRedoButtons();
            }
        };
    }
    // Also needed when the manager is null, so that commands and buttons show that there is no
    // history.
    commandStatusChanged();
    refreshUndoRedoButtons();
}

void MainComponent::bindRealtimeProcessor(RealtimePitchProcessor& processor)
{
    // The take is converted to the host rate on the player's worker: a host's window does not
    // wait for it (the input, or audio of the same shape, plays until it is swapped in).
    processor.bindInBackground(getProject(), getVocoder());
}

//==============================================================================
MainViewViewportState MainComponent::getViewportState() const
{
    MainViewViewportState state;
    state.scrollX = pianoRoll.getScrollX();
    state.scrollY = pianoRoll.getScrollY();
    state.pixelsPerSecond = pianoRoll.getPixelsPerSecond();
    state.pixelsPerSemitone = pianoRoll.getPixelsPerSemitone();
    // Marks a state that was really captured; restoreViewportState ignores one without this flag.
    state.valid = true;
    return state;
}

void MainComponent::restoreViewportState(const MainViewViewportState& state)
{
    if (!state.valid)
        return;
    // Zoom first, so that the scroll limits already fit it.
    pianoRoll.setPixelsPerSecond(state.pixelsPerSecond, false);
    pianoRoll.setPixelsPerSemitone(state.pixelsPerSemitone, 0.0f);
    pianoRoll.setScrollX(state.scrollX);
    pianoRoll.setScrollY(state.scrollY);
    // Reads the zoom back from the roll, so the toolbar shows the value the roll now holds, not
    // the one that was asked for.
    toolbar.setZoom(pianoRoll.getPixelsPerSecond());
    if (pianoRollWorkspaceView.isOverviewShown())
        refreshOverview();
}

bool MainComponent::hasAnalyzedProject() const
{
    // Audio alone is not enough: a take with samples but an empty f0 curve counts as not analysed.
    const auto* project = getProject();
    return project != nullptr && project->audioData.waveform.getNumSamples() >= 1 && !project->audioData.f0.empty();
}

juce::String MainComponent::serializeProjectJson() const
{
    // Without a project the result is an empty string, which restoreProjectJson turns down by
    // returning false.
    const auto* project = getProject();
    if (project == nullptr)
        return {};
    return juce::JSON::toString(ProjectSerializer::toJson(*project, false, true), false);
}

bool MainComponent::restoreProjectJson(const juce::String& json)
{
    auto* project = getProject();
    if (json.isEmpty() || project == nullptr)
        return false;
    // Text is parsed into a separate value first, so malformed JSON or a root that is not an
    // object leaves the project untouched.
    juce::var parsed;
    if (!ProjectJsonParser::parse(json, parsed) || !parsed.isObject())
        return false;
    if (!ProjectSerializer::fromJson(*project, parsed))
        return false;
    rebindAfterRestore();
    return true;
}

// Passing the view's own project is allowed: the copy is skipped and only the rebinding runs.
bool MainComponent::restoreProjectSnapshot(const Project& snapshot)
{
    // Ending the live state puts the playhead limit back in updatePlaybackPosition.
    liveRecordingActive = false;
    auto* project = getProject();
    if (project == nullptr)
        return false;
    // Into the same object, so that every pointer to the project stays valid.
    if (&snapshot != project)
        *project = snapshot;
    rebindAfterRestore();
    return true;
}

void MainComponent::rebindAfterRestore()
{
    rebindToProject();
    toolbar.setTransportEnabled(true);
    if (auto* project = getProject())
    {
        toolbar.setLoopEnabled(project->loopEnabled);
        // Comes after the restored loop flag, so a range the host has already sent wins over the
        // one saved in the project.
        applyCachedHostLoopRange();
        if (hasAnalyzedProject())
            fitAnalyzedPitchRangeToView(*project);
    }
    repaint();
    notifyProjectDataChanged();
}

//==============================================================================
void MainComponent::setRecordControlVisible(bool visible)
{
    toolbar.setRecordControlVisible(visible);
}

void MainComponent::updateRecordArmState(bool armed)
{
    toolbar.setRecordArmed(armed);
}

void MainComponent::beginLiveRecording(double sampleRate, double startSeconds)
{
    if (isStandalone)
        return;
    // While this is set, updatePlaybackPosition lets the playhead run past the end of the stored
    // take.
    liveRecordingActive = true;
    pianoRoll.beginLiveRecordingWaveform(sampleRate, std::max(finiteOr(startSeconds, 0.0), 0.0));
}

void MainComponent::appendLiveRecordingAudio(const juce::AudioBuffer<float>& buffer)
{
    if (isStandalone)
        return;
    // Feeds only the waveform drawn in the roll; the project's audio is not changed here.
    pianoRoll.appendLiveRecordingWaveform(buffer);
}

// Starts the analysis and returns. Progress arrives through posted calls, and completeHostAudio
// finishes the job once the controller reports the result.
void MainComponent::setHostAudio(const juce::AudioBuffer<float>& buffer, double sampleRate,
                                 double timelineOffsetSeconds)
{
    if (isStandalone || editorController == nullptr)
        return;

    showAnalysisProgress(0.0);
    SafePointer<MainComponent> safe(this);
    // Called on the engine's worker: only posts, and the posted call checks the view is alive.
    auto progress = [safe](double fraction, const juce::String&) {
        juce::MessageManager::callAsync([safe, fraction] {
            if (safe == nullptr)
                return;
            safe->toolbar.hideProgress();
            safe->showAnalysisProgress(fraction);
        });
    };
    // Unlike progress, this touches the view directly without posting, so it relies on being
    // called on the message thread.
    auto done = [safe, timelineOffsetSeconds](const SampleBlocks&) {
        if (safe != nullptr)
            safe->completeHostAudio(timelineOffsetSeconds);
    };
    editorController->setHostAudioAsync(buffer, sampleRate, progress, done);
}

void MainComponent::completeHostAudio(double timelineOffsetSeconds)
{
    // The old steps describe notes of the previous take, so they are dropped before the new one is
    // shown.
    if (undoManager != nullptr)
        undoManager->clear();

    auto* project = getProject();
    if (project == nullptr)
        return;

    // The analysed take starts at 0; placing it by the same move as a later one keeps the stored
    // offset equal to the silent lead-in, so that later moves drop only that lead-in.
    project->audioData.timelineOffsetSeconds = 0.0;
    ProjectTimelineMove::moveTo(*project, std::max(finiteOr(timelineOffsetSeconds, 0.0), 0.0),
                                EditorController::silentMelFrame(project->audioData.sampleRate));
    rebindToProject();
    toolbar.setTransportEnabled(true);
    // The cached host range is clamped to the take's length, so a new take needs it applied again.
    applyCachedHostLoopRange();
    fitAnalyzedPitchRangeToView(*project);

    // On failure ensureVocoderLoaded has already hidden both progress displays, so this early exit
    // leaves none on screen.
    if (!ensureVocoderLoaded())
        return;

    repaint();
    notifyProjectDataChanged();
    hideAnalysisProgress();
    toolbar.hideProgress();
}

bool MainComponent::ensureVocoderLoaded()
{
    if (checkVocoderModel())
        return true;
    toolbar.hideProgress();
    hideAnalysisProgress();
    return false;
}

void MainComponent::updateHostAudioTimelineOffset(double seconds)
{
    if (isStandalone)
        return;
    auto* project = getProject();
    if (project == nullptr)
        return;
    const auto silence = EditorController::silentMelFrame(project->audioData.sampleRate);
    // Only a real move goes further; any other result skips the rebind, the repaint and the change
    // notification.
    if (ProjectTimelineMove::moveTo(*project, seconds, silence) != ProjectTimelineMove::Result::moved)
        return;
    rebindToProject();
    repaint();
    notifyProjectDataChanged();
}

void MainComponent::clearHostAudio()
{
    if (isStandalone)
        return;
    clearProjectForNewLoad();
    hideAnalysisProgress();
    toolbar.hideProgress();
    notifyProjectDataChanged();
}

//==============================================================================
void MainComponent::focusTimelineRange(double startSeconds, double endSeconds)
{
    const double pixelsPerSecond = pianoRoll.getPixelsPerSecond();
    // Taking the maximum first keeps the width from going negative; a roll no wider than the
    // keyboard gives 0 and the jump is skipped.
    const int width = std::max(pianoRoll.getWidth(), rollKeyboardWidth) - rollKeyboardWidth;
    // The negated comparison also turns away NaN.
    if (!(pixelsPerSecond > 0.0) || width == 0)
        return;

    const double start = std::max(finiteOr(startSeconds, 0.0), 0.0);
    // An end that is not finite or lies before the start collapses to the start, giving a span of
    // 0.
    const double end = std::max(start, finiteOr(endSeconds, start));
    const double span = (end - start) * pixelsPerSecond;
    const double left = start * pixelsPerSecond;
    // A range under three quarters of the width is centred; a longer or empty one starts 12% in
    // from the left. At 100 pixels per second and a width of 800, 10 to 12 s scrolls to 1000 +
    // (200 - 800) / 2 = 700, while 10 to 20 s scrolls to 1000 - 96 = 904.
    const double x = (span > 0.0 && span < 0.75 * width) ? left + (span - width) / 2.0 : left - 0.12 * width;

    pianoRoll.setScrollX(std::max(x, 0.0));
    if (pianoRollWorkspaceView.isOverviewShown())
        refreshOverview();
    // The timer's follow paging would undo the jump at once.
    followHoldUntilMs = std::max(followHoldUntilMs, nowMs() + followHoldMs);
}

void MainComponent::updatePlaybackPosition(double seconds)
{
    if (isStandalone)
        return;
    // Outside live recording, and once there is audio, the position also stops at the take's end:
    // 5 s against a 3 s take becomes 3 s.
    double position = std::max(finiteOr(seconds, 0.0), 0.0);
    if (!liveRecordingActive)
        if (const auto* project = getProject(); project != nullptr && project->audioData.waveform.getNumSamples() > 0)
            position = std::min(position, (double) projectLengthSeconds(*project));
    // The position is stored before the flag, both with release order, so a reader that acquires
    // the flag sees this position or a newer one. Swapping the two could pair a raised flag with a
    // stale position.
    pendingPlaybackPosition.store(position, std::memory_order_release);
    playbackPositionPending.store(true, std::memory_order_release);
}

void MainComponent::updateHostPlaybackState(bool playing)
{
    if (isStandalone)
        return;
    isPlaying = playing;
    toolbar.setPlaying(playing);
}

void MainComponent::updateHostTimelineState(double bpm, int numerator, int denominator)
{
    if (isStandalone)
        return;
    // Keeps the tempo within 20 to 300. The negated test sends NaN to 20 along with low values,
    // and 500 becomes 300.
    const double tempo = !(bpm >= 20.0) ? 20.0 : std::min(bpm, 300.0);
    parameterPanel.setHostTimelineState(tempo, numerator, denominator);
    pianoRoll.setTimelineTempoBpm(tempo);
    pianoRoll.setTimelineBeatSignature(numerator, denominator);
}

// The range is cached even when there is no project yet; a later restore or host take applies it.
void MainComponent::updateHostLoopRange(double startSeconds, double endSeconds, bool looping, bool hasRange)
{
    hostLoopStart = startSeconds;
    hostLoopEnd = endSeconds;
    hostLoopEnabled = looping;
    hostLoopValid = hasRange && std::isfinite(startSeconds) && std::isfinite(endSeconds);
    hostLoopCached = true;
    applyCachedHostLoopRange();
}

void MainComponent::applyCachedHostLoopRange()
{
    auto* project = getProject();
    if (!hostLoopCached || project == nullptr)
        return;

    // With no usable range only the loop is switched off; the project's stored start and end stay
    // as they were.
    if (!hostLoopValid)
    {
        project->loopEnabled = false;
    }
    else if (hostLoopEnd > hostLoopStart)
    {
        double start = hostLoopStart, end = hostLoopEnd;
        const double length = projectLengthSeconds(*project);
        if (project->audioData.waveform.getNumSamples() > 0 && length > 0.0)
        {
            // Both ends are clamped to the take. With 10 s of audio, a host loop of 8 to 14 s
            // becomes 8 to 10 s, while 12 to 14 s becomes 10 to 10 s and the test below turns the
            // loop off.
            start = start < 0.0 ? 0.0 : std::min(start, length);
            end = end < 0.0 ? 0.0 : std::min(end, length);
        }
        project->loopRangeStart = start;
        project->loopRangeEnd = end;
        project->loopEnabled = hostLoopEnabled && start < end;
    }
    else
    {
        // An empty or reversed range also clears the stored one.
        project->loopEnabled = false;
        project->loopRangeStart = 0.0;
        project->loopRangeEnd = 0.0;
    }

    // The button mirrors the host's own switch, even where the range left the project's loop off.
    toolbar.setLoopEnabled(hostLoopEnabled);
    pianoRoll.repaint();
}

void MainComponent::notifyHostStopped()
{
    // While a preview is active, a host stop leaves the playing state alone.
    if (isStandalone || previewActive)
        return;
    updateHostPlaybackState(false);
}

void MainComponent::triggerResynthesis()
{
    if (isStandalone)
        return;
    // Resynthesis is called first, then the change notification, and the optional edit callback
    // comes last.
    resynthesizeIncremental();
    notifyProjectDataChanged();
    if (onPitchEditFinished)
        onPitchEditFinished();
}
