/*
 * Ties the host's ARA document to the plug-in: it follows which playback region is active, gets
 * that region a project (kept, archived or newly analysed), and publishes preview audio. The hooks
 * update a shared selection (document, sequence, tracked regions, active region), and one filter
 * decides from it which regions later hooks act on. Region work goes through the owning processor
 * once one is set; until then restored state waits in pending members. Published previews are
 * swapped under a spin lock and retired through a list, so a reader that only tries the lock can
 * keep using the one it took.
 */
#include "ara/VocalithDocumentController.h"

#include "ara/AraPreviewAudio.h"
#include "ara/AraRegionKey.h"
#include "ara/AraRegionProjects.h"
#include "ara/AraRegionRead.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithEditorRenderer.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectSerializer.h"
#include "services/AppLogger.h"

#include <algorithm>

namespace
{
// Compares addresses and follows none, so it may be asked about a list whose regions are no longer
// in the document.
bool contains(const std::vector<ara::ARAPlaybackRegion*>& list, const ara::ARAPlaybackRegion* region)
{
    return std::find(list.begin(), list.end(), region) != list.end();
}

void erase(std::vector<ara::ARAPlaybackRegion*>& list, const ara::ARAPlaybackRegion* region)
{
    list.erase(std::remove(list.begin(), list.end(), region), list.end());
}

ara::ARADocument* documentOf(const ara::ARAAudioSource* source)
{
    return source != nullptr ? source->getDocument() : nullptr;
}
// The host calls the hooks from functions that no exception may leave (JUCE's ARA layer makes
// them noexcept): one that escapes a hook is logged, and what the hook had not yet changed stays.
template <typename Body>
void guardedHook(const char* hook, Body&& body) noexcept
{
    try
    {
        body();
    }
    catch (const std::exception& e)
    {
        AppLogger::log(juce::String("ARA: ") + hook + " failed: " + e.what());
    }
    catch (...)
    {
        AppLogger::log(juce::String("ARA: ") + hook + " failed");
    }
}
} // namespace

VocalithDocumentController::~VocalithDocumentController() = default;

void VocalithDocumentController::didAddAudioSourceToDocument(ara::ARADocument* document, ara::ARAAudioSource*)
{
    guardedHook("didAddAudioSourceToDocument", [&] {
        araDocument = document;
    });
}

void VocalithDocumentController::willRemoveAudioSourceFromDocument(ara::ARADocument* document, ara::ARAAudioSource* source)
{
    guardedHook("willRemoveAudioSourceFromDocument", [&] {
        if (document == nullptr || source == nullptr)
            return;
        // A region is matched through its modification, so one without a modification stays
        // tracked. Once the list is empty, passesRegionFilter goes by the active sequence instead.
        trackedPlaybackRegions.erase(std::remove_if(trackedPlaybackRegions.begin(), trackedPlaybackRegions.end(),
                                                    [source](ara::ARAPlaybackRegion* r) {
                                                        const auto* m = r != nullptr ? r->getAudioModification() : nullptr;
                                                        return m != nullptr && m->getAudioSource() == source;
                                                    }),
                                     trackedPlaybackRegions.end());
    });
}

void VocalithDocumentController::didAddPlaybackRegionToRegionSequence(ara::ARARegionSequence* sequence,
                                                                      ara::ARAPlaybackRegion* region)
{
    guardedHook("didAddPlaybackRegionToRegionSequence", [&] {
        // The sequence picks the active region only while nothing is tracked; after that, tracked
        // regions decide. This hook tracks nothing itself, so several regions joining one sequence
        // in turn each become active, the last one winning.
        if (sequence == nullptr || region == nullptr || !trackedPlaybackRegions.empty())
            return;
        // The first sequence seen stays the active one: with S1 adopted, a region joining S2
        // changes nothing until S1 is destroyed or found missing from the document.
        if (activeRegionSequence != nullptr && activeRegionSequence != sequence)
            return;
        activePlaybackRegion = region;
        araDocument = sequence->getDocument();
        activeRegionSequence = sequence;
    });
}

void VocalithDocumentController::willDestroyRegionSequence(ara::ARARegionSequence* sequence)
{
    guardedHook("willDestroyRegionSequence", [&] {
        // Clearing the sequence reopens the filter when nothing is tracked, so the next sequence
        // to receive a region can be adopted.
        if (sequence != nullptr && sequence == activeRegionSequence)
        {
            activeRegionSequence = nullptr;
            activePlaybackRegion = nullptr;
        }
    });
}

void VocalithDocumentController::didAddPlaybackRegionToAudioModification(ara::ARAAudioModification* modification,
                                                                         ara::ARAPlaybackRegion* region)
{
    guardedHook("didAddPlaybackRegionToAudioModification", [&] {
        if (modification == nullptr)
            return;
        // Done before any filter, because the renderers look up a region's audio through these
        // keys whether or not the region becomes the active one here.
        if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
            ours->refreshRegionKeys();
        // A modification without a source has no document of its own to ask, so the last known one
        // serves.
        auto* doc = modification->getAudioSource() != nullptr ? documentOf(modification->getAudioSource()) : araDocument;
        // Must come before passesRegionFilter below: regions or a sequence left over from earlier
        // would otherwise make the filter turn the new region away.
        clearStaleRegionSequenceFilter(doc);

        if (region == nullptr)
        {
            araDocument = doc;
            activePlaybackRegion = nullptr;
            return;
        }
        // With region A tracked, a newly added B is not in the list and fails here, so A stays
        // active. B passes when nothing is tracked and either no sequence is active or B lies on
        // the active one.
        if (!passesRegionFilter(region))
            return;
        araDocument = doc;
        activePlaybackRegion = region;
        if (!contains(trackedPlaybackRegions, region))
            trackedPlaybackRegions.push_back(region);
        activeRegionSequence = region->getRegionSequence();
    });
}

void VocalithDocumentController::willRemovePlaybackRegionFromAudioModification(ara::ARAAudioModification* modification,
                                                                               ara::ARAPlaybackRegion* region)
{
    guardedHook("willRemovePlaybackRegionFromAudioModification", [&] {
        if (modification == nullptr || region == nullptr)
            return;
        // The region is still in the modification's list at this point, so it is named as leaving;
        // otherwise its key would be kept for a pointer about to go.
        if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
            ours->refreshRegionKeys(region);
        // An analysis may still be running for this region. With the pointer cleared,
        // resolveCanvasAnalysisTarget refuses its result instead of following a region that has
        // left.
        if (region == canvasAnalysisRegion)
            canvasAnalysisRegion = nullptr;

        // Taken while the region still has its place in the list, and compared with the store's
        // active key before any key is shifted below.
        const auto key = vocalithRegionKey(region);
        if (passesRegionFilter(region) && modification->getAudioSource() != nullptr)
        {
            if (region == activePlaybackRegion)
            {
                previewRegion.store(nullptr);
                activePlaybackRegion = nullptr;
            }
            erase(trackedPlaybackRegions, region);
            if (owningProcessor != nullptr)
            {
                auto& store = owningProcessor->getAraRegionProjects();
                // The key alone does not settle it: the store's active modification must be this
                // one too, or the active region is left as it is.
                if (store.getActiveKey() == key && store.activeModification == dynamic_cast<VocalithAudioModification*>(modification))
                    store.clearActiveRegion();
            }
            araDocument = documentOf(modification->getAudioSource());
        }

        // Keys are list positions: the later regions of this modification move down one index, so
        // their projects and audio move with them; the leaving region's go.
        const int index = vocalithRegionIndex(region);
        const auto persistentId = vocalithPersistentId(modification);
        // Without an index or a persistent id no key can be formed, so there is nothing to shift.
        // Otherwise this runs for regions that fail the filter as well, since their leaving moves
        // the later ones too. Removing index 1 of "m:0", "m:1", "m:2" drops "m:1" and turns "m:2"
        // into "m:1".
        if (index < 0 || persistentId.isEmpty())
            return;
        // The modification's entries and the processor's store use the same keys, so both must
        // shift by the same index; moving only one would pair a region with its neighbour's
        // project or audio.
        if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
            ours->forgetRegionAndShiftLaterKeys(persistentId, index);
        if (owningProcessor != nullptr)
            owningProcessor->getAraRegionProjects().forgetRegionAndShiftLaterKeys(persistentId, index);
    });
}

void VocalithDocumentController::didUpdatePlaybackRegionProperties(ara::ARAPlaybackRegion* region)
{
    guardedHook("didUpdatePlaybackRegionProperties", [&] {
        if (region == nullptr || !passesRegionFilter(region))
            return;
        if (auto* modification = region->getAudioModification())
        {
            if (auto* doc = documentOf(modification->getAudioSource()))
                araDocument = doc;
            // A property change also selects: the region the host last edited becomes the active
            // one, and its sequence is read again because the edit may have moved it to another.
            activePlaybackRegion = region;
            activeRegionSequence = region->getRegionSequence();
        }
        if (owningProcessor != nullptr)
            owningProcessor->updateActiveAraRegionProperties(region);
    });
}

void VocalithDocumentController::willDestroyPlaybackRegion(ara::ARAPlaybackRegion* region)
{
    guardedHook("willDestroyPlaybackRegion", [&] {
        // A preview may be clipped to a region other than the active one.
        if (region != nullptr && region == previewRegion.load())
            stopPreview();
        // Same reason as on removal: a late analysis result must not reach a destroyed region
        // through this pointer.
        if (region != nullptr && region == canvasAnalysisRegion)
            canvasAnalysisRegion = nullptr;
        if (region != nullptr && region == activePlaybackRegion)
        {
            previewRegion.store(nullptr);
            activePlaybackRegion = nullptr;
        }
    });
}

void VocalithDocumentController::didEnableAudioSourceSamplesAccess(ara::ARAAudioSource* source, bool enable)
{
    guardedHook("didEnableAudioSourceSamplesAccess", [&] {
        if (!enable || source == nullptr)
            return;
        auto* doc = documentOf(source) != nullptr ? documentOf(source) : araDocument;
        if (doc == nullptr)
            return;
        clearStaleRegionSequenceFilter(doc);
        araDocument = doc;

        auto* modification = activePlaybackRegion != nullptr ? activePlaybackRegion->getAudioModification() : nullptr;
        // Only the active region is served, and only when its audio comes from the source that
        // just became readable; access to other sources starts nothing.
        if (modification == nullptr || modification->getAudioSource() != source)
            return;

        if (owningProcessor != nullptr)
        {
            const auto key = vocalithRegionKey(activePlaybackRegion);
            auto& store = owningProcessor->getAraRegionProjects();
            // The order of preference is a project already in the store, then the modification's
            // archive, then a new analysis. An earlier one ends the search, so edits are never
            // replaced by a fresh analysis here.
            if (store.hasProject(key))
                return;
            if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
                if (const auto archive = ours->findProjectArchive(key))
                {
                    store.restore(key, archive->getData(), archive->getSize());
                    return;
                }
        }
        requestRegionCanvasAnalysis(activePlaybackRegion);
    });
}

// Drops tracked regions and the active sequence when `document` no longer lists them. Old pointers
// are only compared with the live ones found by walking the document, never followed, since their
// objects may be gone. A null document changes nothing.
void VocalithDocumentController::clearStaleRegionSequenceFilter(ara::ARADocument* document)
{
    if (document == nullptr)
        return;
    if (!trackedPlaybackRegions.empty())
    {
        // Rebuilt from the live objects, so the list ends up in document order and without
        // duplicates. If [A, B] was tracked and only B is found, [B] remains; if neither is, the
        // list empties and the active region goes with it.
        std::vector<ara::ARAPlaybackRegion*> kept;
        for (auto* source : document->getAudioSources())
            for (auto* modification : source->getAudioModifications())
                if (modification != nullptr)
                    for (auto* region : modification->getPlaybackRegions())
                        if (region != nullptr && contains(trackedPlaybackRegions, region) && !contains(kept, region))
                            kept.push_back(region);
        trackedPlaybackRegions = std::move(kept);
        if (trackedPlaybackRegions.empty())
            activePlaybackRegion = nullptr;
    }
    if (activeRegionSequence != nullptr)
    {
        const auto& sequences = document->getRegionSequences();
        if (std::find(sequences.begin(), sequences.end(), activeRegionSequence) == sequences.end())
        {
            activeRegionSequence = nullptr;
            activePlaybackRegion = nullptr;
        }
    }
}

// Tracked regions take precedence over the sequence: while there are any, only they pass, even if
// another region shares their sequence. With none tracked and no active sequence everything
// passes, null included.
bool VocalithDocumentController::passesRegionFilter(const ara::ARAPlaybackRegion* region) const
{
    if (!trackedPlaybackRegions.empty())
        return contains(trackedPlaybackRegions, region);
    return activeRegionSequence == nullptr || (region != nullptr && region->getRegionSequence() == activeRegionSequence);
}

// Gets `region` a project by the cheapest means: none if the store has one, a restore if the
// modification holds an archive, and otherwise an analysis on a worker. It may return without
// doing anything, for instance while samples cannot be read; didEnableAudioSourceSamplesAccess
// asks again for the active region.
void VocalithDocumentController::requestRegionCanvasAnalysis(ara::ARAPlaybackRegion* region)
{
    if (region == nullptr)
        return;
    // Counts each request for a region, including those the checks below turn away.
    ++canvasAnalysisRequests;
    auto* modification = region->getAudioModification();
    auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    // Written as a negated comparison so that a NaN sample rate is refused along with zero and
    // negative ones.
    if (owningProcessor == nullptr || source == nullptr || !source->isSampleAccessEnabled()
        || !(source->getSampleRate() > 0.0))
        return;

    const auto key = vocalithRegionKey(region);
    if (key.isEmpty())
        return;
    auto& store = owningProcessor->getAraRegionProjects();
    if (store.hasProject(key))
        return;
    auto* ours = dynamic_cast<VocalithAudioModification*>(modification);
    if (const auto archive = ours != nullptr ? ours->findProjectArchive(key) : nullptr)
    {
        store.restore(key, archive->getData(), archive->getSize());
        return;
    }
    const double start = region->getStartInPlaybackTime();
    // Asks about the region's span in playback time: a start of 10.0 s and a duration of 4.0 s
    // give 10.0 to 14.0. A restored project that appears to cover it makes an analysis needless.
    if (owningProcessor->restoredAraProjectAppearsToCover(start, start + region->getDurationInPlaybackTime()))
        return;

    // The host's reader is made here; the region is read on the analysis' worker.
    auto read = AraRegionRead::prepare(*region);
    if (read == nullptr)
        return;
    // Recorded before the analysis is handed over, so the result can be checked however soon it
    // comes. There is one such record, so a later request replaces it and results under a
    // different key are then refused.
    canvasAnalysisRegion = region;
    canvasAnalysisKey = key;
    canvasAnalysisStart = start;
    canvasAnalysisDuration = region->getDurationInPlaybackTime();
    canvasAnalysisSourceStart = region->getStartInAudioModificationTime();
    owningProcessor->analyzeAraRegionForCanvas(key, ours, start, std::move(read));
}

// Tells where a finished analysis belongs. `key` comes in as the key the analysis started under
// and, on success, goes out as the region's present one. On false, the result is not to be used
// and both arguments are unchanged.
bool VocalithDocumentController::resolveCanvasAnalysisTarget(juce::String& key, VocalithAudioModification*& modification)
{
    if (canvasAnalysisRegion == nullptr || key != canvasAnalysisKey)
        return false;
    // The key may have changed while the analysis ran: started as "m:2", the region is "m:1" once
    // an earlier one has been removed. The kept pointer still finds it, where the old key would
    // name another region or none.
    const auto present = vocalithRegionKey(canvasAnalysisRegion);
    if (present.isEmpty())
        return false;
    // The analysed audio lies where the region was: a moved region is read and analysed anew.
    auto* region = canvasAnalysisRegion;
    // Exact comparison is meant: these are the values read when the analysis started, so any
    // difference is a real edit by the host.
    if (region->getStartInPlaybackTime() != canvasAnalysisStart
        || region->getDurationInPlaybackTime() != canvasAnalysisDuration
        || region->getStartInAudioModificationTime() != canvasAnalysisSourceStart)
    {
        // Cleared before asking again, since the new request can return early and would otherwise
        // leave the outdated record in place.
        canvasAnalysisRegion = nullptr;
        requestRegionCanvasAnalysis(region);
        return false;
    }
    key = present;
    modification = dynamic_cast<VocalithAudioModification*>(canvasAnalysisRegion->getAudioModification());
    return true;
}

void VocalithDocumentController::setOwningProcessor(IAraProcessor* processor)
{
    owningProcessor = processor;
    // Binding comes first, so a pending document state reaches the processor before the parked
    // region projects are restored into its store.
    ensureHeadlessPlaybackBinding();
    if (processor == nullptr)
        return;
    // Reached only with a processor; without one the parked projects stay for the next. They are
    // moved out first, so each is restored once, and rendered together after the last is in.
    auto parked = std::move(pendingRegionProjects);
    pendingRegionProjects.clear();
    for (auto& entry : parked)
        processor->getAraRegionProjects().restore(entry.regionKey, entry.archive.getData(), entry.archive.getSize());
    if (!parked.empty())
        processor->renderMarkedAraRegionProjects();
}

void VocalithDocumentController::ensureHeadlessPlaybackBinding()
{
    if (owningProcessor == nullptr)
        return;
    auto* processor = owningProcessor;
    boundRealtimeProcessor = &processor->getAraRealtimeProcessor();
    setPersistenceCallbacks([processor](juce::MemoryBlock& block) { return processor->storePersistentProjectForAra(block); },
                            [processor](const void* data, size_t size) {
                                return processor->restorePersistentProjectFromAra(data, size);
                            });
}

void VocalithDocumentController::setPersistenceCallbacks(std::function<bool(juce::MemoryBlock&)> store,
                                                         std::function<bool(const void*, size_t)> restore)
{
    storeProjectState = std::move(store);
    restoreProjectState = std::move(restore);
    // State still pending is offered as soon as there is a restore function, and dropped only when
    // that reports success; after a refusal it is offered again the next time callbacks are set,
    // which creating a playback renderer also does.
    if (restoreProjectState && !pendingProjectState.isEmpty()
        && restoreProjectState(pendingProjectState.getData(), pendingProjectState.getSize()))
        pendingProjectState.reset();
}

void VocalithDocumentController::notifySamplesChanged(ara::ARAAudioModification& modification, bool notifyHost)
{
    const auto scopes = ara::ARAContentUpdateScopes::samplesAreAffected();
    modification.notifyContentChanged(scopes, notifyHost);
    for (auto* region : modification.getPlaybackRegions())
        if (region != nullptr)
            region->notifyContentChanged(scopes, notifyHost);
}

void VocalithDocumentController::setDocumentProjectSnapshot(const Project& project, bool notifyHost)
{
    // Copies the project, so the caller may go on changing its own; the other overload shares the
    // one it is given.
    setDocumentProjectSnapshot(std::make_shared<const Project>(project), notifyHost);
}

void VocalithDocumentController::setDocumentProjectSnapshot(std::shared_ptr<const Project> project, bool notifyHost)
{
    documentProject = std::move(project);
    if (!notifyHost)
        return;

    if (araDocument != nullptr)
    {
        for (auto* source : araDocument->getAudioSources())
        {
            if (source == nullptr)
                continue;
            for (auto* modification : source->getAudioModifications())
            {
                if (modification == nullptr)
                    continue;
                const auto& regions = modification->getPlaybackRegions();
                // With an active sequence, a modification is notified only if at least one of its
                // regions lies on it, and then all its regions are told. Without one, each
                // modification in the document is notified.
                const bool onSequence = activeRegionSequence == nullptr
                                        || std::any_of(regions.begin(), regions.end(), [this](ara::ARAPlaybackRegion* r) {
                                               return r != nullptr && r->getRegionSequence() == activeRegionSequence;
                                           });
                if (onSequence)
                    notifySamplesChanged(*modification, true);
            }
        }
        return;
    }
    if (activePlaybackRegion != nullptr)
        if (auto* modification = activePlaybackRegion->getAudioModification())
            notifySamplesChanged(*modification, true);
}

// Reads the bytes as a binary archive first and as JSON if that fails. The document's project is
// replaced only after a complete read; null, empty or unreadable data leaves the earlier one in
// place.
void VocalithDocumentController::restoreProjectStateToDocument(const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return;
    auto project = std::make_unique<Project>();
    bool ok = ProjectSerializer::fromBinaryArchive(*project, data, size);
    if (!ok)
    {
        // Host archive bytes: the depth-limited parser, so no nesting can exhaust the stack.
        project = std::make_unique<Project>();
        juce::var parsed;
        ok = ProjectJsonParser::parse(static_cast<const char*>(data), size, parsed) && parsed.isObject()
             && ProjectSerializer::fromJson(*project, parsed);
    }
    if (!ok)
        return;
    // Must happen while the project is still ours to change: once stored it is shared as
    // read-only.
    project->recomposeFromSynthIfPresent();
    documentProject = std::move(project);
}

ara::ARAAudioModification* VocalithDocumentController::doCreateAudioModification(
    ara::ARAAudioSource* source, ara::ARAAudioModificationHostRef hostRef, const ara::ARAAudioModification* modificationToClone)
{
    return new VocalithAudioModification(source, hostRef, modificationToClone);
}

ara::ARAPlaybackRenderer* VocalithDocumentController::doCreatePlaybackRenderer()
{
    ensureHeadlessPlaybackBinding();
    return new VocalithPlaybackRenderer(getDocumentController());
}

ara::ARAEditorRenderer* VocalithDocumentController::doCreateEditorRenderer()
{
    return new VocalithEditorRenderer(getDocumentController());
}

// Takes the published preview out of readers' reach without freeing it, and frees earlier ones no
// reader holds any more. A retired preview can gain no new readers, so a count of 1 means this
// list has the last reference. One still held by a renderer counts 2 and waits for a later call.
void VocalithDocumentController::retirePublishedPreview()
{
    retiredPreviews.erase(std::remove_if(retiredPreviews.begin(), retiredPreviews.end(),
                                         [](const auto& preview) { return preview.use_count() == 1; }),
                          retiredPreviews.end());
    std::shared_ptr<const AraPreviewAudio> previous;
    {
        const juce::SpinLock::ScopedLockType hold(previewLock);
        // Only pointers are swapped under the lock, which keeps it short for readers that merely
        // try it.
        previous.swap(publishedPreview);
    }
    if (previous != nullptr)
        retiredPreviews.push_back(std::move(previous));
}

std::shared_ptr<const AraPreviewAudio> VocalithDocumentController::getPublishedPreview() const
{
    const juce::SpinLock::ScopedLockType hold(previewLock);
    return publishedPreview;
}

// False means the lock was busy and `out` is untouched; true with a null `out` means there is no
// preview. Replacing what `out` held does not free a preview here, as the retired list still has a
// reference to it.
bool VocalithDocumentController::tryGetPublishedPreview(std::shared_ptr<const AraPreviewAudio>& out) const noexcept
{
    const juce::SpinLock::ScopedTryLockType hold(previewLock);
    if (!hold.isLocked())
        return false;
    out = publishedPreview;
    return true;
}

void VocalithDocumentController::requestPreview(ara::ARAPlaybackRegion* region, double startSeconds, double endSeconds,
                                                double hostSampleRate, int numChannels)
{
    if (region == nullptr)
        return;
    auto current = getPublishedPreview();
    // The published audio alone is not enough: hooks that clear previewRegion can leave it in
    // place, and it is then built anew. A change of range or rate, such as 44100 to 48000, also
    // rebuilds.
    const bool sameRequest = current != nullptr && previewRegion.load() == region && current->region == region
                             && current->startSeconds == startSeconds && current->endSeconds == endSeconds
                             && current->sampleRate == hostSampleRate;
    if (!sameRequest)
    {
        // Built before the lock is taken, because rendering the audio takes far longer than a swap
        // and readers would find the lock busy throughout.
        auto built = AraPreviewAudio::build(*region, startSeconds, endSeconds, hostSampleRate, numChannels);
        retirePublishedPreview();
        const juce::SpinLock::ScopedLockType hold(previewLock);
        publishedPreview = std::move(built); // empty since the retirement: nothing is freed here
    }
    previewStartSeconds.store(startSeconds);
    previewEndSeconds.store(endSeconds);
    previewOwner.store(nullptr);
    // Stored last, so a reader that sees a newly set region also finds the range and the cleared
    // owner that belong to it.
    previewRegion.store(region);
}

void VocalithDocumentController::stopPreview()
{
    previewStartSeconds.store(0.0);
    previewEndSeconds.store(0.0);
    previewRegion.store(nullptr);
    previewOwner.store(nullptr);
    retirePublishedPreview();
}
