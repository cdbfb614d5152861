/*
 * Hosts the plugin's main view in an editor window and wires it to the audio processor.
 * Construction builds the view, then takes one of two routes: with an ARA document controller,
 * render, preview, transport and selection requests go through ARA; without one, they go to the
 * processor's capture controller, preview range and transport. Both routes share the code that
 * pushes host tempo, loop, position and play state back into the view. Processor and ARA
 * controller hold raw pointers to the view, so the destructor detaches them before the view is
 * destroyed.
 */
#include "plugin/VocalithAudioProcessorEditor.h"

#include "ara/AraRegionKey.h"
#include "ara/VocalithDocumentController.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "engine/RealtimePitchProcessor.h"
#include "model/Project.h"
#include "plugin/VocalithAudioProcessor.h"
#include "services/AppLogger.h"
#include "style/UiResources.h"
#include "ui/IMainView.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"

#include <algorithm>

VocalithAudioProcessorEditor::VocalithAudioProcessorEditor(VocalithAudioProcessor& p)
    : juce::AudioProcessorEditor(p)
#if VOCALITH_ARA
    , ara::AudioProcessorEditorARAExtension(&p)
#endif
    , processor(p)
{
    // The view has to exist before everything that follows: the mode setup dereferences it to
    // install its callbacks, and setSize() below triggers resized(), which lays it out.
    mainView = createMainView(false);
    initializeUiResources();

    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);
    auto* component = mainView->getComponent();
    addAndMakeVisible(component);
    component->setWantsKeyboardFocus(true);
    component->setMouseClickGrabsKeyboardFocus(true);

    processor.setMainComponent(mainView.get());
    // With the second argument true, clicks on nested child components also reach mouseDown()
    // here, so a click anywhere in the view can bring keyboard focus back.
    addMouseListener(this, true);

#if VOCALITH_ARA
    if (auto* editorView = getARAEditorView(); editorView != nullptr && editorView->getDocumentController() != nullptr)
        araController = ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(
            editorView->getDocumentController());
#endif
    // araController stays null in builds without ARA, and also when the editor view is missing or
    // has no document controller. The same ARA-capable build can therefore end up in either mode.
    if (araController != nullptr)
        setupARAMode();
    else
        setupNonARAMode();
    setupCallbacks();

    const auto size = getDefaultMainViewSize(this);
    setSize(size.x, size.y);
    setResizable(true, true);

    // Focus cannot be taken yet, since the host has not put the editor on screen during
    // construction; the request is posted to the message queue instead.
    requestMainViewKeyboardFocusAsync();
}

VocalithAudioProcessorEditor::~VocalithAudioProcessorEditor()
{
    // Stopped first so that no tick reaches the view or controller during teardown. In modes that
    // never started the timer this does nothing.
    stopTimer();
#if VOCALITH_ARA
    if (araController != nullptr)
    {
        if (auto* editorView = getARAEditorView())
            editorView->removeListener(this);
        // The controller keeps only a raw pointer to the view and can outlive this editor, so the
        // pointer must be cleared before mainView is reset.
        araController->attachedView = nullptr;
    }
#endif
    removeMouseListener(this);
    // The transport belongs to the processor, which outlives the editor, so the callbacks
    // installed by setupHostTransportUiSync() are taken out here.
    processor.getTransportController().clearCallbacks();
    processor.setMainComponent(nullptr);
    shutdownUiResources();
    mainView.reset();
}

//==============================================================================
void VocalithAudioProcessorEditor::resized()
{
    if (mainView != nullptr)
        mainView->getComponent()->setBounds(0, 0, getWidth(), getHeight());
    requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::visibilityChanged()
{
    if (isVisible())
        requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::mouseDown(const juce::MouseEvent&)
{
    requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::timerCallback()
{
    syncAAXARAPlayheadStateFromHost();
}

void VocalithAudioProcessorEditor::syncAAXARAPlayheadStateFromHost()
{
    auto* playHead = processor.getPlayHead();
    // Polling only matters for an AAX host in ARA mode. The play head is fetched on each tick
    // because the host may not supply one, in which case the tick is skipped.
    if (!processor.isAaxHost() || araController == nullptr || mainView == nullptr || playHead == nullptr)
        return;
    // The poll result carries separate flags for position and play state, so a tick may update the
    // view with both, one or neither.
    const auto push = playHeadPoll.poll(playHead->getPosition(), processor.getHostSampleRate());
    if (push.position)
        mainView->updatePlaybackPosition(push.seconds);
    if (push.playState)
        mainView->updateHostPlaybackState(push.playing);
}

//==============================================================================
void VocalithAudioProcessorEditor::setupARAMode()
{
#if VOCALITH_ARA
    auto& view = *mainView;
    auto& controller = *araController;
    view.setRecordControlVisible(false);
    // Arming does nothing in ARA mode, where the record control is hidden as well.
    view.setOnRecordArmChanged([](bool) {});
    getARAEditorView()->addListener(this);

    controller.attachedView = mainView.get();
    // Project state that the controller is still holding is loaded into the view here. The byte
    // count is passed explicitly, so the JSON text does not rely on a terminating zero.
    if (!controller.getPendingProjectState().isEmpty())
    {
        const auto& pending = controller.getPendingProjectState();
        view.restoreProjectJson(juce::String::fromUTF8(static_cast<const char*>(pending.getData()),
                                                       static_cast<int>(pending.getSize())));
    }
    processor.araDocumentController.store(&controller);
    controller.setOwningProcessor(&processor);
    controller.boundRealtimeProcessor = &processor.getRealtimeProcessor();
    if (const auto* restored = processor.getRestoredProject())
        controller.setDocumentProjectSnapshot(*restored, false);

    // Captures the processor rather than the editor; the processor outlives both the editor and
    // the view that stores this callback.
    view.setOnRequestBackendRender([&p = processor](const Project& project) { p.requestPluginProjectRender(project); });
    view.setOnRequestBackendPreview([this](const Project& project, int startFrame, int endFrame) {
        // Converts view frames to seconds at 512 samples per frame, using the project's own sample
        // rate. At 44100 Hz, frame 441 becomes 441 * 512 / 44100 = 5.12 s. A rate below 1 means no
        // usable audio rate, and 44100 avoids dividing by zero.
        const double rate = project.audioData.sampleRate >= 1 ? static_cast<double>(project.audioData.sampleRate) : 44100.0;
        requestAraPreview(startFrame * 512.0 / rate, endFrame * 512.0 / rate);
    });
    view.setOnStopBackendPreview([&controller] { controller.stopPreview(); });

    // May be null when the host offers no playback control. The play, stop and seek callbacks
    // below capture the pointer and fall back to the processor's transport in that case.
    auto* host = controller.getDocumentController() != nullptr ? controller.getDocumentController()->getHostPlaybackController()
                                                               : nullptr;
    auto& transport = processor.getTransportController();
    view.setOnRequestHostPlayState([host, &transport](bool play) {
        if (host == nullptr)
            transport.requestPlay(play);
        else if (play)
            host->requestStartPlayback();
        else
            host->requestStopPlayback();
    });
    // Through the host, stop also rewinds to zero, as two separate requests: stop first, then the
    // new position.
    view.setOnRequestHostStop([host, &transport] {
        if (host == nullptr)
            return transport.requestStop();
        host->requestStopPlayback();
        host->requestSetPlaybackPosition(0.0);
    });
    view.setOnRequestHostSeek([host, &transport](double seconds) {
        if (host != nullptr)
            host->requestSetPlaybackPosition(seconds);
        else
            transport.requestSeek(juce::jmax(seconds, 0.0));
    });
    // ARA takes a cycle as start and duration, so a loop from 4 s to 6 s is sent as (4, 2). An
    // empty, reversed or absent range leaves the host's cycle range alone, but the enabled flag is
    // still forwarded. Without a host controller the request is dropped.
    view.setOnRequestHostLoopRange([host](double start, double end, bool enabled, bool hasRange) {
        if (host == nullptr)
            return;
        if (start < end && hasRange)
            host->requestSetCycleRange(start, end - start);
        host->requestEnableCycle(enabled);
    });
    setupHostTransportUiSync();

    // Starts a tick roughly 60 times a second for timerCallback(). It has to come before the
    // region search below, which returns early from several places.
    if (processor.isAaxHost())
        startTimer(16);

    // The region the controller starts from: the playback renderer's first, else the first region
    // of a source with samples on the followed sequence.
    auto* renderer = processor.getPlaybackRenderer();
    if (renderer != nullptr)
    {
        controller.ensureHeadlessPlaybackBinding();
        const auto regions = renderer->getPlaybackRegions();
        if (!regions.empty() && regions.front() != nullptr && regions.front()->getAudioModification() != nullptr)
        {
            auto* first = regions.front();
            auto* source = first->getAudioModification()->getAudioSource();
            controller.activePlaybackRegion = first;
            controller.trackedPlaybackRegions = regions;
            controller.activeRegionSequence = first->getRegionSequence();
            controller.araDocument = source != nullptr ? source->getDocument() : nullptr;
            // If the first region leads to no document, the search goes on below. The region and
            // tracked list set here are then reset, but the region sequence remains as a filter
            // for the scan unless the next call clears it.
            if (controller.araDocument != nullptr)
                return;
        }
    }
    auto* document = controller.getDocumentController()->getDocument<ara::ARADocument>();
    if (document == nullptr)
        return;
    // Has to run before the scan, which accepts only regions on activeRegionSequence whenever that
    // is set.
    controller.clearStaleRegionSequenceFilter(document);
    controller.araDocument = document;
    controller.activePlaybackRegion = nullptr;
    controller.trackedPlaybackRegions.clear();
    for (auto* source : document->getAudioSources())
    {
        // Writing the rate test as a negated comparison rejects NaN as well as zero and negative
        // rates.
        if (source == nullptr || source->getSampleCount() <= 0 || source->getChannelCount() <= 0 || !(source->getSampleRate() > 0.0))
            continue;
        for (auto* modification : source->getAudioModifications())
        {
            if (modification == nullptr)
                continue;
            for (auto* region : modification->getPlaybackRegions())
                if (region != nullptr
                    && (controller.activeRegionSequence == nullptr || region->getRegionSequence() == controller.activeRegionSequence))
                {
                    // The first match wins. With no sequence being followed yet, the region's own
                    // sequence becomes the followed one; if nothing matches, the active region
                    // stays null.
                    controller.activePlaybackRegion = region;
                    if (controller.activeRegionSequence == nullptr)
                        controller.activeRegionSequence = region->getRegionSequence();
                    return;
                }
        }
    }
#endif
}

#if VOCALITH_ARA
// Previews the part of a playback-time range that falls inside one region. Regions off the
// followed sequence are skipped, and the first overlapping one ends the search, so at most one
// preview is requested per call.
void VocalithAudioProcessorEditor::requestAraPreview(double start, double end)
{
    auto& controller = *araController;
    for (auto* region : vocalithDocumentRegions(controller.araDocument))
    {
        if (controller.activeRegionSequence != nullptr && region->getRegionSequence() != controller.activeRegionSequence)
            continue;
        const double regionStart = region->getStartInPlaybackTime();
        const double regionEnd = regionStart + region->getDurationInPlaybackTime();
        // Strict comparisons mean that merely touching is no overlap: a region at 10–14 s is
        // skipped for a request of 14–16 s.
        if (!(regionStart < end && start < regionEnd))
            continue;
        // Trims the request to the region: 12–16 s against a region at 10–14 s gives 12–14 s. A
        // zero-length request inside the region passes the overlap test but is stopped by the
        // check below.
        const double clippedStart = juce::jlimit(regionStart, regionEnd, start);
        const double clippedEnd = std::min(regionEnd, end);
        if (clippedStart < clippedEnd)
            controller.requestPreview(region, clippedStart, clippedEnd, processor.getHostSampleRate(),
                                      juce::jmax(processor.getTotalNumOutputChannels(), 1));
        return;
    }
}

// Follows the host's selection to a single region. Explicitly selected regions come first, then
// the effective ones, then those on selected sequences. Within that order, a region this
// instance's renderer plays is preferred: if it plays only B and the host selects A and B, B is
// chosen.
void VocalithAudioProcessorEditor::onNewSelection(const ara::ARAViewSelection& selection)
{
    std::vector<ara::ARAPlaybackRegion*> played;
    if (auto* renderer = processor.getPlaybackRenderer())
        played = renderer->getPlaybackRegions();
    // An empty renderer list, or no renderer, counts every non-null region as played, so selection
    // still works before regions are assigned.
    const auto isPlayed = [&played](ara::ARAPlaybackRegion* r) {
        return r != nullptr && (played.empty() || std::find(played.begin(), played.end(), r) != played.end());
    };

    const std::vector<ara::ARAPlaybackRegion*> selected = selection.getPlaybackRegions();
    const std::vector<ara::ARAPlaybackRegion*> effective = selection.getEffectivePlaybackRegions();
    std::vector<ara::ARAPlaybackRegion*> sequenceRegions;
    for (auto* sequence : selection.getRegionSequences())
        if (sequence != nullptr)
            for (auto* r : sequence->getPlaybackRegions())
                sequenceRegions.push_back(r);
    const auto& ofSequences = sequenceRegions;

    ara::ARAPlaybackRegion* region = nullptr;
    for (const std::vector<ara::ARAPlaybackRegion*>* list : { &selected, &effective, &ofSequences })
        if (region == nullptr)
            for (auto* r : *list)
                if (isPlayed(r))
                {
                    region = r;
                    break;
                }
    // Nothing selected is played by this renderer, so the first entry of the first non-empty list
    // is used instead.
    if (region == nullptr)
        region = !selected.empty() ? selected.front() : !effective.empty() ? effective.front()
                                                      : !ofSequences.empty() ? ofSequences.front() : nullptr;
    if (region == nullptr)
        return;

    if (araController != nullptr && region->getAudioModification() != nullptr)
    {
        araController->activePlaybackRegion = region;
        araController->activeRegionSequence = region->getRegionSequence();
        // Without an audio source the previous document is kept rather than replaced by null.
        if (auto* source = region->getAudioModification()->getAudioSource())
            araController->araDocument = source->getDocument();
    }
    const auto key = vocalithRegionKey(region);
    // Hosts can report the same selection repeatedly; comparing keys avoids switching to the
    // region that is already active. A region without a key is never switched to.
    if (key.isNotEmpty() && key != processor.getAraRegions().getActiveKey())
    {
        // The host's selection call may not throw: a region the view cannot show is logged.
        try
        {
            processor.switchActiveAraRegion(*region);
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("ARA: switching to the selected region failed: ") + e.what());
        }
    }
    // Runs even when the region was already active or the switch failed, so the timeline still
    // moves to what the host selected.
    if (mainView != nullptr)
        mainView->focusTimelineRange(region->getStartInPlaybackTime(),
                                     region->getStartInPlaybackTime() + region->getDurationInPlaybackTime());
}
#endif

void VocalithAudioProcessorEditor::setupNonARAMode()
{
    auto& view = *mainView;
    view.setRecordControlVisible(true);
    auto& capture = processor.getCaptureController();
    // The capture state lives in the processor and survives closing the editor, so a newly opened
    // view must be told whether recording is already armed.
    view.updateRecordArmState(capture.isArmedOrRecording());
    view.setOnRecordArmChanged([&capture](bool armed) {
        if (armed)
            capture.arm();
        else
            capture.disarm();
    });

    view.setOnRequestBackendRender([&p = processor](const Project& project) { p.requestPluginProjectRender(project); });

    view.setOnRequestBackendPreview([&p = processor](const Project& project, int startFrame, int endFrame) {
        // Same frame-to-seconds conversion as in ARA mode, but the processor receives the range
        // directly, with no trimming to a region.
        const double rate = project.audioData.sampleRate >= 1 ? static_cast<double>(project.audioData.sampleRate) : 44100.0;
        p.setPreviewRange(startFrame * 512.0 / rate, endFrame * 512.0 / rate);
    });
    view.setOnStopBackendPreview([&p = processor] { p.stopPreview(); });

    auto& transport = processor.getTransportController();
    view.setOnRequestHostPlayState([&transport](bool play) { transport.requestPlay(play); });
    view.setOnRequestHostStop([&transport] { transport.requestStop(); });
    view.setOnRequestHostSeek([&transport](double seconds) { transport.requestSeek(juce::jmax(seconds, 0.0)); });
    // Loop edits made in the view are not passed on in this mode; loop information only travels
    // from the host to the view.
    view.setOnRequestHostLoopRange([](double, double, bool, bool) {});

    setupHostTransportUiSync();
}

void VocalithAudioProcessorEditor::setupHostTransportUiSync()
{
    auto& transport = processor.getTransportController();
    // The transport callbacks hold a weak reference instead of the view itself, so one that fires
    // after the view is gone does nothing. The reference is to the component, hence the cast back
    // to IMainView on each call.
    const juce::WeakReference<juce::Component> weakView(mainView->getComponent());
    const auto viewOf = [](const juce::WeakReference<juce::Component>& weak) {
        return dynamic_cast<IMainView*>(weak.get());
    };

    transport.setPlayStateCallback([weakView, viewOf](bool playing) {
        if (auto* view = viewOf(weakView))
            view->updateHostPlaybackState(playing);
    });
    transport.setPositionCallback([weakView, viewOf](double seconds) {
        if (auto* view = viewOf(weakView))
            view->updatePlaybackPosition(seconds);
    });
    transport.setLoopCallback([weakView, viewOf](const HostSyncService::LoopInfo& loop) {
        if (auto* view = viewOf(weakView))
            view->updateHostLoopRange(loop.startSeconds, loop.endSeconds, loop.hostLooping, loop.hasLoopPoints);
    });
    transport.setTempoCallback([weakView, viewOf](const HostSyncService::TempoInfo& tempo) {
        // Tempo and time signature are shown together, so an update lacking either one is ignored.
        if (auto* view = viewOf(weakView))
            if (tempo.hasTempo && tempo.hasTimeSignature)
                view->updateHostTimelineState(tempo.bpm, tempo.timeSigNumerator, tempo.timeSigDenominator);
    });

    // Seeds the view with the tempo already known, so that it need not wait for the next tempo
    // callback.
    const auto state = transport.getCurrentState();
    if (state.tempo.hasTempo && state.tempo.hasTimeSignature)
        mainView->updateHostTimelineState(state.tempo.bpm, state.tempo.timeSigNumerator, state.tempo.timeSigDenominator);

    if (auto* playHead = processor.getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            double start = 0.0, end = 0.0;
            bool valid = false;
            const auto loop = position->getLoopPoints();
            const auto bpm = position->getBpm();
            // Loop points arrive in quarter notes and are converted with the current tempo: at 120
            // bpm, 8 to 16 quarter notes become 4 s to 8 s. Without loop points or a positive
            // tempo, the view gets a 0–0 range marked invalid, though the host's looping flag is
            // still passed.
            if (loop.hasValue() && bpm.hasValue() && *bpm > 0.0)
            {
                start = loop->ppqStart * 60.0 / *bpm;
                end = loop->ppqEnd * 60.0 / *bpm;
                valid = end > start;
            }
            mainView->updateHostLoopRange(start, end, position->getIsLooping(), valid);
        }
    }
}

void VocalithAudioProcessorEditor::setupCallbacks()
{
    mainView->setOnProjectDataChanged([this] {
        // The processor files the edit and has the played audio rebuilt off this thread.
        if (auto* project = mainView->getProject())
            processor.updateProjectStateFromEditor(*project);
        else
            mainView->bindRealtimeProcessor(processor.getRealtimeProcessor());
    });
}

// Moves keyboard focus to the main view from a later message. Constructor, resize, visibility
// change and mouse clicks all call it, so it must be harmless when repeated, and the weak
// reference covers an editor deleted before the message runs.
void VocalithAudioProcessorEditor::requestMainViewKeyboardFocusAsync()
{
    juce::MessageManager::callAsync([weak = juce::WeakReference<VocalithAudioProcessorEditor>(this)] {
        auto* editor = weak.get();
        if (editor == nullptr || editor->mainView == nullptr)
            return;
        auto* view = editor->mainView->getComponent();
        if (view == nullptr || ! (view->isShowing() || view->isOnDesktop()))
            return;
        // Focus already somewhere inside the editor is left alone; otherwise a click or resize
        // would pull it away from a child such as a text field being edited.
        if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
            if (focused == editor || editor->isParentOf(focused) || view->isParentOf(focused))
                return;
        // The order matters: the native window needs focus before a component in it can receive
        // keys, and the view grabs last so that it, not the editor, ends up focused.
        if (auto* peer = editor->getTopLevelComponent()->getPeer())
            peer->grabFocus();
        editor->grabKeyboardFocus();
        view->grabKeyboardFocus();
    });
}
