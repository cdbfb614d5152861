#pragma once

// The plug-in's ARA document controller: follows one playback region of the host's document at a
// time (the active region), keeps the document's base project, hands archived region projects to
// the bound processor (or parks them until one binds), creates our audio modifications, and
// stores and restores the document archive. Message thread only, except the preview fields.

#include "model/Project.h"
#include "platform/AraLayer.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

struct AraPreviewAudio;
class IAraProcessor;
class IMainView;
class RealtimePitchProcessor;
class VocalithAudioModification;
class VocalithEditorRenderer;

class VocalithDocumentController : public ara::ARADocumentControllerSpecialisation
{
public:
    struct PendingAraRegionProject
    {
        juce::String regionKey;
        juce::MemoryBlock archive;
    };

    // Archive layout.
    static constexpr juce::int64 archiveMagic = static_cast<juce::int64>(0xfafb1beadb2b0bbcULL);
    static constexpr int archiveVersion = 3;
    // Processed audio records hold at most this many channels.
    static constexpr int maxArchivedChannels = 32;
    // ... at a rate no higher than this, and begin within this many samples of the modification's
    // start either way (exact as a double, so the sample arithmetic of playback cannot overflow).
    static constexpr double maxArchivedSampleRate = 1.0e6;
    static constexpr juce::int64 maxArchivedStartSample = juce::int64(1) << 53;

#if VOCALITH_ARA_SDK
    using ara::ARADocumentControllerSpecialisation::ARADocumentControllerSpecialisation;
#else
    VocalithDocumentController() = default;
#endif
    ~VocalithDocumentController() override;

    // Listener hooks.
    void didAddAudioSourceToDocument(ara::ARADocument* document, ara::ARAAudioSource* source) override;
    void willRemoveAudioSourceFromDocument(ara::ARADocument* document, ara::ARAAudioSource* source) override;
    void didEnableAudioSourceSamplesAccess(ara::ARAAudioSource* source, bool enable) override;
    void didAddPlaybackRegionToRegionSequence(ara::ARARegionSequence* sequence, ara::ARAPlaybackRegion* region) override;
    void willDestroyRegionSequence(ara::ARARegionSequence* sequence) override;
    void didAddPlaybackRegionToAudioModification(ara::ARAAudioModification* modification,
                                                 ara::ARAPlaybackRegion* region) override;
    void willRemovePlaybackRegionFromAudioModification(ara::ARAAudioModification* modification,
                                                       ara::ARAPlaybackRegion* region) override;
    void didUpdatePlaybackRegionProperties(ara::ARAPlaybackRegion* region) override;
    void willDestroyPlaybackRegion(ara::ARAPlaybackRegion* region) override;

    void setOwningProcessor(IAraProcessor* processor);
    IAraProcessor* getOwningProcessor() const noexcept { return owningProcessor; }
    void ensureHeadlessPlaybackBinding();
    void setPersistenceCallbacks(std::function<bool(juce::MemoryBlock&)> store,
                                 std::function<bool(const void*, size_t)> restore);
    void setDocumentProjectSnapshot(const Project& project, bool notifyHost);
    // The same with a project nobody changes any more: kept without a copy.
    void setDocumentProjectSnapshot(std::shared_ptr<const Project> project, bool notifyHost);
    void restoreProjectStateToDocument(const void* data, size_t size);
    void clearStaleRegionSequenceFilter(ara::ARADocument* document);
    // Restores or analyses one region's project for the editor's canvas: a stored project or
    // archive serves it, else its audio goes to the processor's analysis. Requests are counted.
    void requestRegionCanvasAnalysis(ara::ARAPlaybackRegion* region);
    int getCanvasAnalysisRequestCount() const noexcept { return canvasAnalysisRequests; }
    // For a canvas analysis handed to the processor under `key`, now complete: false when its
    // region left its modification, another region's analysis was asked for since, or the region
    // was moved (it is then analysed again at its new place); otherwise the region's present key
    // (keys move when earlier regions leave) and modification.
    bool resolveCanvasAnalysisTarget(juce::String& key, VocalithAudioModification*& modification);

    bool passesRegionFilter(const ara::ARAPlaybackRegion* region) const;

    // Read by the processor, the editor and tests; the view is also read by the playback renderer
    // on the audio thread while the editor sets it.
    std::atomic<IMainView*> attachedView { nullptr };
    ara::ARADocument* araDocument = nullptr;
    ara::ARARegionSequence* activeRegionSequence = nullptr;
    ara::ARAPlaybackRegion* activePlaybackRegion = nullptr;
    std::vector<ara::ARAPlaybackRegion*> trackedPlaybackRegions;
    RealtimePitchProcessor* boundRealtimeProcessor = nullptr;
    std::shared_ptr<const Project> documentProject;

    // Note-region preview: written by the editor, read by the editor renderer.
    std::atomic<double> previewStartSeconds { 0.0 };
    std::atomic<double> previewEndSeconds { 0.0 };
    std::atomic<ara::ARAPlaybackRegion*> previewRegion { nullptr };
    std::atomic<VocalithEditorRenderer*> previewOwner { nullptr };

    // Message thread: builds the preview of [start, end) of the region at the host rate, then
    // publishes it with the fields above (region last). The same request again keeps the
    // published preview, so a renderer that played it out stays silent.
    void requestPreview(ara::ARAPlaybackRegion* region, double startSeconds, double endSeconds, double hostSampleRate,
                        int numChannels);
    void stopPreview();
    // The preview published last (null when none).
    std::shared_ptr<const AraPreviewAudio> getPublishedPreview() const;
    // Audio thread: the same without waiting; false, leaving `out` alone, while the message
    // thread is swapping the preview (a shared pointer's atomic load would take a mutex).
    bool tryGetPublishedPreview(std::shared_ptr<const AraPreviewAudio>& out) const noexcept;
    // Held while the published preview is swapped; tests hold it to stand for a publication.
    juce::SpinLock& getPreviewLock() const noexcept { return previewLock; }

    const juce::MemoryBlock& getPendingProjectState() const noexcept { return pendingProjectState; }
    const std::vector<PendingAraRegionProject>& getPendingRegionProjects() const noexcept { return pendingRegionProjects; }

protected:
    bool doRestoreObjectsFromStream(ara::ARAInputStream& input, const ara::ARARestoreObjectsFilter* filter) override;
    bool doStoreObjectsToStream(ara::ARAOutputStream& output, const ara::ARAStoreObjectsFilter* filter) override;
    ara::ARAPlaybackRenderer* doCreatePlaybackRenderer() override;
    ara::ARAEditorRenderer* doCreateEditorRenderer() override;
    ara::ARAAudioModification* doCreateAudioModification(ara::ARAAudioSource* source, ara::ARAAudioModificationHostRef hostRef,
                                                         const ara::ARAAudioModification* modificationToClone) override;

private:
    void handOnBaseProject(const void* data, size_t size);
    void deliverRegionProject(const juce::String& key, const void* data, size_t size);
    void notifySamplesChanged(ara::ARAAudioModification& modification, bool notifyHost);

    IAraProcessor* owningProcessor = nullptr;
    std::function<bool(juce::MemoryBlock&)> storeProjectState;
    std::function<bool(const void*, size_t)> restoreProjectState;
    juce::MemoryBlock pendingProjectState;
    std::vector<PendingAraRegionProject> pendingRegionProjects;
    int canvasAnalysisRequests = 0;
    // The region whose analysis was handed over last, and its key then; cleared when the region
    // leaves its modification, so a late result never reads it.
    ara::ARAPlaybackRegion* canvasAnalysisRegion = nullptr;
    juce::String canvasAnalysisKey;
    // Where the region was when its audio was read.
    double canvasAnalysisStart = 0.0, canvasAnalysisDuration = 0.0, canvasAnalysisSourceStart = 0.0;
    std::shared_ptr<const AraPreviewAudio> publishedPreview;
    mutable juce::SpinLock previewLock;
    // Previews published earlier, kept until no renderer holds them any more so that the audio
    // thread never frees one.
    std::vector<std::shared_ptr<const AraPreviewAudio>> retiredPreviews;
    void retirePublishedPreview();
};
