// The ARA side of VocalithAudioProcessor: binding to the document controller of the document the
// host bound this instance to, the active region's follow-up, and filing edited audio with the
// document's regions when the edited project is the processor's own.

#include "plugin/VocalithAudioProcessor.h"

#if VOCALITH_ARA

 #include "ara/AraCanvasAnalysis.h"
#include "ara/AraRegionRead.h"
 #include "ara/AraRegionKey.h"
 #include "ara/AraRegionRenderMath.h"
 #include "ara/VocalithAudioModification.h"
 #include "ara/VocalithDocumentController.h"
 #include "engine/EditorController.h"
 #include "engine/IncrementalSynthesizer.h"
 #include "model/PitchUndoManager.h"
 #include "model/Project.h"
 #include "services/AppLogger.h"
 #include "services/Localization.h"
 #include "ui/IMainView.h"

 #include <algorithm>
 #include <cmath>
 #include <utility>
 #include <vector>

namespace
{
// Turns frame indices into samples. At 44100 Hz, frame 100 starts at sample 51200, about 1.161 s,
// and one frame lasts about 11.6 ms, which is also the slack canServeRegion allows at a region's
// end.
constexpr int samplesPerFrame = 512;

bool holdsSynthesizedClip(const Note& note)
{
    return !note.synthWaveform.empty();
}

// Nothing was rendered: no pitch offset, no formant shift, no synthesized clip.
bool carriesNoProcessedAudio(const Project& project)
{
    // Either project-wide value alone makes the project count as processed, even when no note
    // holds a clip. The test is exact, so the smallest non-zero offset counts.
    if (project.globalPitchOffset != 0.0f || project.formantShift != 0.0f)
        return false;
    for (const auto& note : project.notes)
        if (holdsSynthesizedClip(note))
            return false;
    return true;
}

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3. A start slightly before zero, such as
// -0.4 samples, gives 0 and so still passes the caller's test for a negative first sample.
juce::int64 roundHalfAway(double value)
{
    return static_cast<juce::int64>(std::round(value));
}

// Files the region's processed audio, its slice of the whole take in `filed` (which stays as it
// is), made on the modification's writer. Outside `changed` (when given) the audio filed before
// stays.
void fileRegionSlice(const juce::String& key, std::shared_ptr<const Project> filed,
                     const AraRegionProjects::Placement& at, double rate, AraRegionRenderMath::SampleRanges changed)
{
    // The source's rate is read here, on the calling thread, and captured as a plain number, so
    // the lambda run by the writer does not have to ask the ARA source for it. Without a source it
    // is 0.
    auto* source = at.modification->getAudioSource();
    const double sourceRate = source != nullptr ? source->getSampleRate() : 0.0;
    // The lambda holds a share of the project and copies of the placement, rates and ranges. The
    // caller may therefore store a newer project for the region before the writer gets to this
    // one.
    at.modification->fileProcessedAudioForRegion(
        key, [filed = std::move(filed), at, rate, sourceRate, changed = std::move(changed)](auto earlier) {
            const auto& waveform = filed->audioData.waveform;
            auto record = std::make_shared<VocalithAudioModification::ProcessedRegionData>();
            record->audio = AraRegionRenderMath::copyTimelineSlice(waveform, rate, at.startSeconds, at.endSeconds);
            // When the region's span yields no samples from the waveform, the record takes the
            // whole waveform instead of an empty buffer.
            if (record->audio.getNumSamples() < 1)
                record->audio = waveform.toBuffer();
            // The record filed before stays as it is: read without the lock or a copy.
            if (!changed.empty() && earlier != nullptr && earlier->isPresent())
                AraRegionRenderMath::preserveProcessedAudioOutsideRanges(record->audio, rate, at.startSamples,
                                                                         earlier->audio, earlier->sampleRate,
                                                                         earlier->startSample, sourceRate, changed);
            record->sampleRate = rate;
            record->startSample = at.startSamples;
            // The record leaves as pointer to const and is not changed again, which is what lets a
            // later call read it as `earlier` without copying it.
            return std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>(std::move(record));
        });
}
} // namespace

void VocalithAudioProcessor::didBindToARA() noexcept
{
    // JUCE's own part of the binding runs first, because the next call finds the document
    // controller through the playback renderer.
    AudioProcessorARAExtension::didBindToARA();
    ensureHeadlessAraBinding();
}

// Runs on binding and again on each successful prepare that has a playback renderer, so its steps
// set values and do not add to them. An instance whose renderer or controller is missing keeps the
// controller pointer it had.
void VocalithAudioProcessor::ensureHeadlessAraBinding()
{
    // The document controller and the view live on the message thread.
    runOnMessageThread([this] {
        auto* renderer = getPlaybackRenderer();
        auto* controller = renderer != nullptr
                               ? ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<
                                   VocalithDocumentController>(renderer->getDocumentController())
                               : nullptr;
        if (controller != nullptr)
        {
            araDocumentController.store(controller);
            controller->setOwningProcessor(this);
            // This pointer also marks who holds the controller: releaseAraBinding compares it with
            // its own realtime processor before it undoes anything.
            controller->boundRealtimeProcessor = &realtimeProcessor;
            if (restoredProject != nullptr)
                controller->setDocumentProjectSnapshot(*restoredProject, false);
            // Both callbacks capture a bare `this`, so they must be taken back through
            // releaseAraBinding before this processor goes away.
            controller->setPersistenceCallbacks(
                [this](juce::MemoryBlock& block) { return serializePersistentProjectState(block); },
                [this](const void* data, size_t size) { return restorePersistentProjectState(data, size); });
        }
        // This does not depend on a controller having been found. With a view attached it is
        // skipped, since this path only serves an instance that has none.
        if (mainView == nullptr && restoredProject != nullptr)
            bindRestoredProject();
    });
}

void VocalithAudioProcessor::releaseAraBinding()
{
    auto* controller = araDocumentController.load();
    // If another instance has bound itself to the same controller since, the owner and callbacks
    // there belong to that instance. Clearing them would cut it off, so nothing is undone.
    if (controller == nullptr || controller->boundRealtimeProcessor != &realtimeProcessor)
        return;
    controller->boundRealtimeProcessor = nullptr;
    controller->setOwningProcessor(nullptr);
    controller->setPersistenceCallbacks({}, {});
    araDocumentController.store(nullptr);
}

void VocalithAudioProcessor::prepareAraRenderers(double rate, int samplesPerBlock)
{
    // JUCE returns false here when the instance is not bound to ARA, so ordinary plug-in use ends
    // at this point.
    if (!prepareToPlayForARA(rate, samplesPerBlock, getTotalNumOutputChannels(), getProcessingPrecision()))
        return;
    if (getPlaybackRenderer() != nullptr)
        ensureHeadlessAraBinding();
}

void VocalithAudioProcessor::releaseAraRenderers()
{
    releaseResourcesForARA();
}

void VocalithAudioProcessor::updateActiveAraRegionProperties(ara::ARAPlaybackRegion* region)
{
    if (region == nullptr)
        return;
    if (const auto key = vocalithRegionKey(region); key.isNotEmpty() && key == araRegions.getActiveKey())
    {
        // The placement is refreshed before the limit is tested, because the test reads the active
        // end that this call updates.
        araRegions.takeActiveRegionPlacement(*region);
        // The exchange below shows the notice only on the change from having a project to having
        // none. Further property updates of the same distant region find the flag already false
        // and stay quiet.
        if (!AraCanvasAnalysis::fitsTimeline(araRegions.activeEndSeconds))
        {
            // Moved onto the region, its project would grow to the region's end: it stays where it
            // was and is no longer shown as the region's. The region plays what it played.
            if (std::exchange(araRegions.activeHasProject, false))
                refuseFarAraRegion(key);
            return;
        }
    }
    // The realtime processor is handed over only once the restored project has been analysed;
    // until then null is passed. Regions other than the active one reach this call too, without
    // the limit test above.
    araRegions.updateActiveRegionProperties(*region, mainView, araDocumentController.load(),
                                            hasAnalyzedRestoredProject.load() ? &realtimeProcessor : nullptr);
}

namespace
{
// Gives an empty string when the region has no modification or the modification no source.
// canServeRegion reads an empty id differently on each side, so the two must not be swapped.
juce::String sourceIdOf(const ara::ARAPlaybackRegion& region)
{
    auto* modification = region.getAudioModification();
    auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    return source != nullptr ? juce::String::fromUTF8(source->getPersistentID().c_str()) : juce::String();
}

// A project can serve a region when it covers the region's span, comes from the region's audio
// source (when it is known where it comes from) and its audio reaches the region's end within
// one frame: a region of another source starting at the same time must not adopt its voice.
bool canServeRegion(const Project& project, const juce::String& projectSourceId, const juce::String& regionSourceId,
                    double start, double end)
{
    if (!AraRegionProjects::projectAppearsToCoverRegion(project, start, end))
        return false;
    // An unknown project source skips this test. A known project source with an unknown region
    // source counts as a mismatch, so the project is refused.
    if (projectSourceId.isNotEmpty() && projectSourceId != regionSourceId)
        return false;
    const double rate = project.audioData.sampleRate;
    if (!(rate > 0.0))
        return false;
    // The waveform is measured from timeline zero, so its length compares directly with the
    // region's end. For an end at 10.0 s and 44100 Hz, 440600 samples reach 9.991 s and pass with
    // one frame of slack, while 440000 samples reach 9.977 s and fail.
    const double audioEnd = project.audioData.waveform.getNumSamples() / rate;
    return audioEnd + samplesPerFrame / rate >= end;
}
} // namespace

// Both source ids are passed empty, which turns the source comparison off: only the span, the
// sample rate and the audio's length decide here.
bool VocalithAudioProcessor::restoredAraProjectAppearsToCover(double startSeconds, double endSeconds) const
{
    // The same test the region switch adopts the project by, or the switch would neither adopt
    // it nor get an analysis.
    return restoredProject != nullptr && canServeRegion(*restoredProject, {}, {}, startSeconds, endSeconds);
}

// Starts the analysis of one region and returns at once. The worker reads the audio, and the
// outcome comes back through completeAraCanvasAnalysis or cancelAraCanvasAnalysis, tied to this
// request by its generation number.
void VocalithAudioProcessor::analyzeAraRegionForCanvas(const juce::String& key, VocalithAudioModification* modification,
                                                       double timelineStartSeconds, std::shared_ptr<AraRegionRead> read)
{
    const double rate = read != nullptr ? read->getSampleRate() : 0.0;
    // The order matters: a null `read` gave rate 0 above, so the test ends before `read` is used.
    // The negated comparison also turns away a rate that is not a number.
    if (key.isEmpty() || !(rate > 0.0) || read->getNumSamples() <= 0)
        return;
    const double bufferStartSeconds = read->getBufferStartSeconds();
    // The limit applies to the end of the audio to be read. A buffer that starts at 30 s and lasts
    // 10 s is tested with 40 s.
    if (!AraCanvasAnalysis::fitsTimeline(bufferStartSeconds + read->getNumSamples() / rate))
    {
        refuseFarAraRegion(key);
        return;
    }
    // One controller, made on first use, serves both region analyses and region renders. Its
    // project is where a finished analysis is picked up later.
    if (araRegionController == nullptr)
        araRegionController = std::make_unique<EditorController>(false);
    if (mainView != nullptr)
    {
        mainView->setStatusMessage(Localization::getInstance().get("progress.analyzing"));
        mainView->showAnalysisProgress(0.0);
    }

    // The request is recorded before the worker starts, so each callback can carry its number.
    // Once a newer analysis has begun, finish returns nothing for the older number and its late
    // results are dropped.
    const auto generation = araCanvasAnalysis.begin(
        { key, modification, timelineStartSeconds, bufferStartSeconds, araDocumentController.load() });
    const auto work = postedWork.token();
    // The worker reads the region: the host's reader may take seconds on a long take.
    araRegionController->readHostAudioAsync(
        [read = std::move(read)](const std::function<bool()>& stop) { return read->read(stop); }, rate,
        [this, work, generation](double fraction, const juce::String& text) {
            // Whether the analysis is still current is tested inside the posted step, not when
            // posting, so progress that was queued before a newer analysis began is not shown over
            // it.
            work.post([this, generation, fraction, text] {
                if (araCanvasAnalysis.isCurrent(generation))
                    showAnalysisProgress(fraction, text);
            });
        },
        [this, work, generation](const SampleBlocks&) {
            // The samples passed in are ignored; fileAraCanvasAnalysis takes the finished project
            // from araRegionController.
            work.run([&] { completeAraCanvasAnalysis(generation); });
        },
        [this, work, generation] { work.run([&] { cancelAraCanvasAnalysis(generation); }); });
}

void VocalithAudioProcessor::cancelAraCanvasAnalysis(uint64_t generation)
{
    // The host removed the region's source, ended its sample access or changed its samples while
    // the worker read it. Access coming back asks for the region's analysis again.
    if (!araCanvasAnalysis.finish(generation).has_value())
        return;
    AppLogger::log("ARA: a region's analysis was cancelled: its audio could not be read");
    if (mainView != nullptr && !araCanvasAnalysis.isRunning())
        mainView->hideAnalysisProgress();
}

void VocalithAudioProcessor::completeAraCanvasAnalysis(uint64_t generation)
{
    // A message-thread callback inside the host: nothing may leave it.
    try
    {
        fileAraCanvasAnalysis(generation);
    }
    catch (const std::exception& e)
    {
        // Filing takes the request out as its first step, so an analysis still running at this
        // point is a newer one, and the progress display is left to it.
        AppLogger::log(juce::String("ARA: filing a region's analysis failed: ") + e.what());
        if (mainView != nullptr && !araCanvasAnalysis.isRunning())
            mainView->hideAnalysisProgress();
    }
}

// Only logs and tells the user; it changes no region state. Callers that had the region shown as
// having a project must clear activeHasProject themselves. The limit is given in whole minutes, so
// 5400 seconds would read as 90.
void VocalithAudioProcessor::refuseFarAraRegion(const juce::String& key)
{
    AppLogger::log("ARA: region " + key + " ends too far on the timeline to be edited");
    if (mainView != nullptr)
        mainView->showNotice("Region too far on the timeline",
                            "This region ends more than "
                                + juce::String(juce::roundToInt(AraCanvasAnalysis::maxTimelineSeconds / 60.0))
                                + " minutes into the session. Regions are edited only when they end within that "
                                  "time; this one plays unchanged.");
}

// Takes the finished request, confirms its region still exists, places the analysed project on the
// timeline and stores it under the region's key. The view is touched only when that region is the
// active one.
void VocalithAudioProcessor::fileAraCanvasAnalysis(uint64_t generation)
{
    auto request = araCanvasAnalysis.finish(generation);
    if (!request.has_value())
        return; // a newer analysis runs and ends the progress display
    // The display stays while an analysis runs: the region may have been sent to a new one.
    const auto endProgress = [this] {
        if (mainView != nullptr && !araCanvasAnalysis.isRunning())
            mainView->hideAnalysisProgress();
    };

    // The host may have removed or moved the region meanwhile, or moved its key; its controller
    // says.
    auto key = request->key;
    auto* modification = request->modification;
    // The controller pointers are compared first, so the one kept in the request is used only
    // while it is still the bound controller. A request made without a controller skips the check
    // and keeps its key and modification.
    if (request->controller != nullptr
        && (araDocumentController.load() != request->controller
            || !request->controller->resolveCanvasAnalysisTarget(key, modification)))
        return endProgress();

    // This points at the region controller's own project. It is adjusted in place and then stored
    // under the key, because the next analysis or render uses the same controller.
    auto* analysed = araRegionController != nullptr ? araRegionController->getProject() : nullptr;
    if (analysed == nullptr)
        return endProgress();
    AraCanvasAnalysis::placeAtRegion(*analysed, request->timelineStartSeconds, request->bufferStartSeconds);
    // Without models the analysis ends with no curve (the region controller has alerted). Filing
    // that would make it the region's project for good, never analysed again.
    if (!AraCanvasAnalysis::holdsAnalysis(*analysed))
        return endProgress();

    araRegions.put(key, *analysed);
    // The project is stored first and shared afterwards, so the modification is given the stored
    // project and not the one inside the region controller.
    if (modification != nullptr)
        modification->fileProjectForRegion(key, araRegions.share(key));

    // A result for a region that is no longer active is filed without touching the view.
    // switchActiveAraRegion finds it under its key when the user returns there.
    if (key == araRegions.getActiveKey() && mainView != nullptr)
    {
        // The view's project is replaced: its undo steps would edit the new project's notes.
        clearUndoHistory();
        mainView->restoreProjectSnapshot(*araRegions.find(key));
        // A region may begin before timeline zero. A start of -2.0 s gives the view an offset of
        // 0.
        mainView->updateHostAudioTimelineOffset(std::max(request->timelineStartSeconds, 0.0));
        mainView->bindRealtimeProcessor(realtimeProcessor);
        auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
        // Remembers which source the shown project came from, so a later switch does not offer it
        // to a region of another source that covers the same time.
        viewProjectSourceId = source != nullptr ? juce::String::fromUTF8(source->getPersistentID().c_str()) : juce::String();
        araRegions.activeHasProject = true;
    }
    endProgress();
}

// Makes a region active and finds its project, trying in order: the stored one, the modification's
// archive, what the view shows, and the restored project. An analysis is requested only when none
// of them serves.
void VocalithAudioProcessor::switchActiveAraRegion(ara::ARAPlaybackRegion& region)
{
    const auto key = vocalithRegionKey(&region);
    if (key.isEmpty() || key == araRegions.getActiveKey())
        return;

    // The outgoing region keeps the view's edits.
    const auto outgoing = araRegions.getActiveKey();
    if (outgoing.isNotEmpty() && mainView != nullptr && araRegions.hasProject(outgoing))
        if (const auto* shown = mainView->getProject())
        {
            // The copy is placed on the outgoing region's span, so this must come before
            // takeActiveRegionPlacement overwrites the active times. An outgoing region without a
            // project of its own is skipped, since the view then shows something that is not its.
            Project copy = *shown;
            AraRegionProjects::placeOnSpan(copy, araRegions.activeStartSeconds, araRegions.activeEndSeconds);
            araRegions.put(outgoing, copy);
        }

    // Key and placement are set even when no view is attached, so filing and rendering by active
    // region already refer to the new one. Only the search for a project to show needs the view.
    araRegions.setActiveKey(key);
    araRegions.takeActiveRegionPlacement(region);
    if (mainView == nullptr)
        return;
    // The recorded undo steps belong to the outgoing project's notes and would otherwise be
    // applied to the incoming one's.
    if (undoManager != nullptr)
        undoManager->clear();
    if (!AraCanvasAnalysis::fitsTimeline(araRegions.activeEndSeconds))
    {
        // Neither analysed nor shown there, as above.
        araRegions.activeHasProject = false;
        return refuseFarAraRegion(key);
    }

    const double start = araRegions.activeStartSeconds;
    const double end = araRegions.activeEndSeconds;
    const auto regionSourceId = sourceIdOf(region);

    // The archive is read only when nothing is stored under the key. Restoring it over a stored
    // project would lose edits made since it was written.
    if (!araRegions.hasProject(key) && araRegions.activeModification != nullptr)
        if (const auto archive = araRegions.activeModification->findProjectArchive(key))
            araRegions.restore(key, archive->getData(), archive->getSize());

    if (const auto* stored = araRegions.find(key))
    {
        mainView->restoreProjectSnapshot(*stored);
        mainView->updateHostAudioTimelineOffset(start);
        // The region may have moved since its project was stored, so the view's project is placed
        // on the current span and stored again. `stored` must not be used after that put.
        if (auto* shown = mainView->getProject())
        {
            AraRegionProjects::placeOnSpan(*shown, start, end);
            araRegions.put(key, *shown);
        }
        viewProjectSourceId = regionSourceId;
        araRegions.activeHasProject = true;
        return;
    }

    auto* controller = araDocumentController.load();
    if (controller == nullptr)
        return;

    if (const auto* shown = mainView->getProject();
        shown != nullptr && canServeRegion(*shown, viewProjectSourceId, regionSourceId, start, end))
    {
        // The view already shows this project, so it is not loaded again and only the timeline
        // offset changes. The region gets its own placed copy.
        Project copy = *shown;
        AraRegionProjects::placeOnSpan(copy, start, end);
        araRegions.put(key, copy);
        mainView->updateHostAudioTimelineOffset(start);
        viewProjectSourceId = regionSourceId;
        araRegions.activeHasProject = true;
    }
    else if (restoredProject != nullptr && canServeRegion(*restoredProject, {}, regionSourceId, start, end))
    {
        // A copy is placed on the span, so the restored project keeps its own position and can
        // still serve other regions. Unlike the case above, the view has to load it and be bound
        // to the realtime processor.
        Project copy = *restoredProject;
        AraRegionProjects::placeOnSpan(copy, start, end);
        araRegions.put(key, copy);
        mainView->restoreProjectSnapshot(*araRegions.find(key));
        mainView->updateHostAudioTimelineOffset(start);
        mainView->bindRealtimeProcessor(realtimeProcessor);
        viewProjectSourceId = regionSourceId;
        araRegions.activeHasProject = true;
    }
    else
    {
        // Until an analysis is filed, the view does not show this region's project, and the flag
        // keeps its content from being treated as such. fileAraCanvasAnalysis sets it again.
        araRegions.activeHasProject = false;
        controller->requestRegionCanvasAnalysis(&region);
    }
}


void VocalithAudioProcessor::fileAraRegionProject(const Project& project)
{
    const auto key = araRegions.getActiveKey();
    araRegions.put(key, project);
    auto* modification = araRegions.activeModification;
    if (modification == nullptr)
        return;
    // Its archive and processed audio are written off this thread, for the host's next store.
    const auto filed = araRegions.share(key);
    modification->fileProjectForRegion(key, filed);

    // A project with notes or a pitch range still to be rendered is filed without audio, since its
    // waveform does not yet hold those edits. fileAraRegionRender files the audio once the render
    // ends.
    if (carriesNoProcessedAudio(project) || project.hasDirtyNotes() || project.hasF0DirtyRange()
        || project.audioData.waveform.getNumSamples() < 1)
        return;
    // A project without a usable sample rate takes the processor's current one. The empty range
    // list passed below means the whole slice replaces the audio filed before.
    const double rate = project.audioData.sampleRate >= 1 ? static_cast<double>(project.audioData.sampleRate)
                                                          : sampleRate.load();
    fileRegionSlice(key, filed, araRegions.activePlacement(), rate, {});
}

void VocalithAudioProcessor::setAraRegionRenderGate(std::function<void()> gate)
{
    // The gate is handed to the synthesizer when a render starts, so a new one takes effect from
    // the next render on.
    araRegionRenderGate = std::move(gate);
}

void VocalithAudioProcessor::requestAraRegionRender(const Project& project)
{
    auto request = makeAraRegionRender(project, araRegions.getActiveKey(), araRegions.activePlacement());
    // Only renders requested for the view carry its component, which lets the completion find the
    // view that asked. Those queued for host parameters or marked projects leave it unset.
    if (mainView != nullptr)
        request->view = mainView->getComponent();
    queueAraRegionRender(std::move(request));
}

std::unique_ptr<VocalithAudioProcessor::AraRegionRender> VocalithAudioProcessor::makeAraRegionRender(
    const Project& project, const juce::String& key, const AraRegionProjects::Placement& placement) const
{
    auto request = std::make_unique<AraRegionRender>();
    // The render works on its own copy, so edits made meanwhile reach neither the synthesizer nor
    // the result.
    request->project = std::make_unique<Project>(project);
    request->key = key;
    request->modification = placement.modification;
    request->startSamples = placement.startSamples;
    request->startSeconds = placement.startSeconds;
    request->endSeconds = placement.endSeconds;
    // The changed ranges are taken from the project as it stands before the render. They later
    // decide which part of the region's filed audio is replaced.
    request->changedRanges = AraRegionRenderMath::changedSampleRanges(project, sampleRate.load(), request->startSeconds);
    return request;
}

void VocalithAudioProcessor::queueAraRegionRender(std::unique_ptr<AraRegionRender> request)
{
    // One render runs at a time. Further requests wait, at most one for each region: with A and B
    // waiting, a new A removes the old one and the order becomes B, A. A running render is not
    // interrupted.
    if (runningAraRegionRender == nullptr)
        return startAraRegionRender(std::move(request));
    auto& waiting = waitingAraRegionRenders;
    waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                 [&request](const auto& older) { return older->key == request->key; }),
                  waiting.end());
    waiting.push_back(std::move(request));
}

void VocalithAudioProcessor::applyHostParametersToAraRegions()
{
    // What an attached view shows, the base project or the active region's, it files itself.
    const bool viewFiles = mainView != nullptr && mainView->getProject() != nullptr;
    const auto shownKey = viewFiles && araRegions.activeHasProject ? araRegions.getActiveKey() : juce::String();
    bool changed = false;
    // The base project the plug-in state and the archive hold keeps the parameters' values.
    if (!viewFiles && restoredProject != nullptr && !projectInstalls.pending())
    {
        // The parameters are tried on a copy, which is dropped when they change nothing. The
        // restored project is replaced only on a real change, and the controller and the
        // persistent copy then get the same new object.
        auto base = std::make_shared<Project>(*restoredProject);
        if (applyHostParameters(*base))
        {
            replaceRestoredProject(base);
            restoredProjectJson.clear();
            if (auto* controller = araDocumentController.load())
                controller->setDocumentProjectSnapshot(base, false);
            filePersistentCopy(base);
            changed = true;
        }
    }

    // These are the regions this instance renders, not the whole document's, so regions played by
    // other instances keep their own parameter values.
    std::vector<ara::ARAPlaybackRegion*> regions;
    if (auto* renderer = getPlaybackRenderer())
        regions = renderer->getPlaybackRegions();
    for (auto* region : regions)
    {
        const auto key = vocalithRegionKey(region);
        if (key.isEmpty() || key == shownKey)
            continue;
        const auto placement = AraRegionProjects::placementOf(*region);
        auto* modification = placement.modification;
        if (!araRegions.hasProject(key) && modification != nullptr)
            if (const auto archive = modification->findProjectArchive(key))
                araRegions.restore(key, archive->getData(), archive->getSize());
        const auto* stored = araRegions.find(key);
        if (stored == nullptr || !isAnalysed(*stored))
            continue; // nothing edited there: the region plays its source
        Project edited = *stored;
        // No change means no render, so repeated calls with the same parameter values queue
        // nothing.
        if (!applyHostParameters(edited))
            continue;
        // Filed at once, so a store meanwhile holds the values; the render files what it plays.
        araRegions.put(key, edited);
        if (modification != nullptr)
            modification->fileProjectForRegion(key, araRegions.share(key));
        queueAraRegionRender(makeAraRegionRender(edited, key, placement));
        changed = true;
    }
    if (changed)
        markStateChanged();
}

// Queues a render for each region in the document whose stored, analysed project still has a pitch
// range marked as changed. Unlike applyHostParametersToAraRegions, it does not stop at this
// instance's own regions.
void VocalithAudioProcessor::renderMarkedAraRegionProjects()
{
    auto* controller = araDocumentController.load();
    auto* documentController = controller != nullptr ? controller->getDocumentController() : nullptr;
    auto* document = documentController != nullptr ? documentController->getDocument<ara::ARADocument>() : nullptr;
    for (auto* region : vocalithDocumentRegions(document))
    {
        const auto key = vocalithRegionKey(region);
        const auto* stored = key.isNotEmpty() ? araRegions.find(key) : nullptr;
        if (stored != nullptr && isAnalysed(*stored) && stored->hasF0DirtyRange())
            queueAraRegionRender(makeAraRegionRender(*stored, key, AraRegionProjects::placementOf(*region)));
    }
}

void VocalithAudioProcessor::startAraRegionRender(std::unique_ptr<AraRegionRender> request)
{
    if (araRegionController == nullptr)
        araRegionController = std::make_unique<EditorController>(false);
    araRegionController->getIncrementalSynthesizer()->setMergeGate(araRegionRenderGate);
    // The request moves into the member before the render starts, because the synthesizer works on
    // its project by reference and the member keeps it alive until completion.
    runningAraRegionRender = std::move(request);
    const auto work = postedWork.token();
    const auto view = runningAraRegionRender->view;
    araRegionController->resynthesizeIncrementalAsync(
        *runningAraRegionRender->project,
        [this, work, view](const juce::String& text) {
            work.post([this, view, text] { showRenderStatus(view, text); });
        },
        [this, work](EditorController::RenderOutcome outcome) {
            work.run([&] { completeAraRegionRender(outcome == EditorController::RenderOutcome::rendered); });
        },
        true);
}

void VocalithAudioProcessor::completeAraRegionRender(bool success)
{
    // Moving the request out marks the renderer as idle. A completion that arrives when no request
    // is running ends at the null test.
    auto render = std::move(runningAraRegionRender);
    if (render == nullptr)
        return;
    // A failed render files nothing, so the region keeps the project and audio it had. The view is
    // still told, and the queue still moves on.
    if (success)
        fileAraRegionRender(*render, *render->project);

    const auto waitsFor = [this](const juce::String& key) {
        return std::any_of(waitingAraRegionRenders.begin(), waitingAraRegionRenders.end(),
                           [&key](const auto& waiting) { return waiting->key == key; });
    };
    // The view's notes stay as the user left them; they take what the render produced for them,
    // so the next change is filed from a rendered project. A newer request of the same region
    // holds later edits, so the view waits for that one; a view that shows another region by now
    // keeps its project where it is.
    const auto activeKey = araRegions.getActiveKey();
    if (auto* view = attachedViewFor(render->view); view != nullptr && !waitsFor(activeKey))
    {
        const bool reachesView = success && render->key == activeKey;
        if (reachesView)
        {
            if (auto* shown = view->getProject())
            {
                const auto& rendered = *render->project;
                // A clip is taken over only by a note with the same id and the same frames. If
                // note 7 was rendered at frames 100 to 140 and now ends at 150, it keeps its own
                // clip and dirty flag.
                for (auto& note : shown->notes)
                    for (const auto& done : rendered.notes)
                        if (done.id == note.id && done.startFrame == note.startFrame && done.endFrame == note.endFrame)
                        {
                            note.synthWaveform = done.synthWaveform;
                            note.synthPreroll = done.synthPreroll;
                            note.dirty = done.dirty;
                        }
                // The shown project's range is cleared only when the render cleared its own;
                // otherwise the mark stays for a later render.
                if (!rendered.hasF0DirtyRange())
                    shown->clearF0DirtyRange();
                shown->audioData.waveform = rendered.audioData.waveform;
            }
            view->updateHostAudioTimelineOffset(render->startSeconds);
            view->bindRealtimeProcessor(realtimeProcessor);
        }
        // The view hears that the render ended even when it failed or was for another region. It
        // is left waiting only while a newer request for the active region is queued.
        view->finishBackendRender(success);
        view->setStatusMessage({});
    }

    if (!waitingAraRegionRenders.empty())
    {
        // The next request is moved out and its slot erased before it starts, so it cannot be
        // found as both waiting and running.
        auto next = std::move(waitingAraRegionRenders.front());
        waitingAraRegionRenders.erase(waitingAraRegionRenders.begin());
        startAraRegionRender(std::move(next));
    }
}

void VocalithAudioProcessor::fileAraRegionRender(const AraRegionRender& render, Project& rendered)
{
    if (render.key.isEmpty())
        return;
    // The span comes from the request, not from the active region, because the user may have
    // switched regions while the render ran.
    AraRegionProjects::placeOnSpan(rendered, render.startSeconds, render.endSeconds);
    araRegions.put(render.key, rendered);
    if (auto* controller = araDocumentController.load())
        controller->setDocumentProjectSnapshot(rendered, true);
    auto* modification = render.modification;
    if (modification == nullptr)
        return;
    const auto filed = araRegions.share(render.key);
    modification->fileProjectForRegion(render.key, filed);

    if (carriesNoProcessedAudio(rendered) || rendered.audioData.waveform.getNumSamples() < 1)
        return;
    const double rate = rendered.audioData.sampleRate >= 1 ? static_cast<double>(rendered.audioData.sampleRate)
                                                            : sampleRate.load();
    // The placement is rebuilt from the request for the same reason, so the slice matches the span
    // that was rendered. With the changed ranges, audio filed earlier outside them is kept.
    AraRegionProjects::Placement at;
    at.modification = modification;
    at.startSamples = render.startSamples;
    at.startSeconds = render.startSeconds;
    at.endSeconds = render.endSeconds;
    fileRegionSlice(render.key, filed, at, rate, render.changedRanges);
}

// Serves a project that belongs to no single region, such as one take over the whole timeline.
// Each region touched by a synthesized note gets its slice of the processed waveform, unless it
// shares time with another region.
void VocalithAudioProcessor::fileAraProcessedAudioOutsideRegion(std::shared_ptr<const Project> shared)
{
    if (shared == nullptr)
        return;
    const auto& project = *shared;
    if (araRegions.activeHasProject && araRegions.getActiveKey().isNotEmpty())
        return; // a region's own project: filed for that region
    auto* controller = araDocumentController.load();
    if (controller == nullptr || carriesNoProcessedAudio(project))
        return;

    auto* document = controller->araDocument;
    const auto& waveform = project.audioData.waveform;
    const double rate = project.audioData.sampleRate;
    const juce::int64 total = waveform.getNumSamples();
    if (document == nullptr || rate < 1.0 || total < 1 || project.notes.empty())
        return;

    std::vector<std::pair<double, double>> edited;
    // Note frames become seconds: at 44100 Hz, frames 86 to 172 give about 0.998 to 1.997 s. A
    // note whose end lies before its start gives an empty span, which overlaps nothing.
    for (const auto& note : project.notes)
        if (holdsSynthesizedClip(note))
            edited.emplace_back(note.startFrame * samplesPerFrame / rate,
                                std::max(note.startFrame, note.endFrame) * samplesPerFrame / rate);
    // A project changed only by its global pitch offset or formant shift has no synthesized clip
    // and ends here, although it counts as processed.
    if (edited.empty())
        return;

    struct Candidate
    {
        ara::ARAPlaybackRegion* region;
        VocalithAudioModification* modification;
        double start;
        double end;
    };
    std::vector<Candidate> candidates;
    for (auto* source : document->getAudioSources())
        if (source != nullptr)
            for (auto* modification : source->getAudioModifications())
                if (modification != nullptr)
                    for (auto* region : modification->getPlaybackRegions())
                        if (region != nullptr && controller->passesRegionFilter(region))
                        {
                            // A region with a negative duration gets an empty span. One whose
                            // modification is of another type is still listed, with a null
                            // pointer, so it counts as an overlap for its neighbours before it is
                            // skipped itself.
                            const double s = region->getStartInPlaybackTime();
                            candidates.push_back({ region, dynamic_cast<VocalithAudioModification*>(modification), s,
                                                   std::max(s, s + region->getDurationInPlaybackTime()) });
                        }

    // The comparison is strict, so regions that only touch do not overlap: for 0 to 5 and 5 to 10
    // it tests 5 < 5.
    const auto overlaps = [](double a0, double a1, double b0, double b1) { return std::max(a0, b0) < std::min(a1, b1); };
    for (const auto& c : candidates)
    {
        bool touched = false;
        for (const auto& [from, to] : edited)
            touched = touched || overlaps(from, to, c.start, c.end);
        // Where two regions share time, the single waveform cannot tell which of them its samples
        // belong to, so neither gets a slice.
        bool overlapped = false;
        for (const auto& other : candidates)
            overlapped = overlapped || (other.region != c.region && overlaps(other.start, other.end, c.start, c.end));
        if (!touched || overlapped || c.modification == nullptr)
            continue;

        // Playback time maps straight to waveform samples, and the count is cut at the waveform's
        // end. At 44100 Hz with 200000 samples, a region from 2.0 to 5.0 s starts at 88200 and
        // gets 111800 samples instead of 132300.
        const juce::int64 first = roundHalfAway(c.start * rate);
        const juce::int64 count = std::min(total - first, roundHalfAway((c.end - c.start) * rate));
        if (first < 0 || first >= total || count < 1)
            continue;

        // The slice (as long as the region) is made on the modification's writer, which tells the host.
        c.modification->fileProcessedAudioForRegion(
            vocalithRegionKey(c.region),
            [shared, first, count, rate, startSample = c.region->getStartInAudioModificationSamples()](auto) {
                // The lambda holds a share of the project and plain numbers, not the region, which
                // the host may remove before the writer runs. It ignores the earlier record, so
                // the new one replaces it whole.
                const auto& audio = shared->audioData.waveform;
                auto record = std::make_shared<VocalithAudioModification::ProcessedRegionData>();
                record->audio.setSize(audio.getNumChannels(), static_cast<int>(count));
                for (int ch = 0; ch < audio.getNumChannels(); ++ch)
                    audio.readRange(ch, first, count, record->audio.getWritePointer(ch));
                record->sampleRate = rate;
                record->startSample = startSample;
                return std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>(std::move(record));
            });
    }
}

#endif
