#pragma once

// Stand-in for JUCE's ARA document controller layer, for builds without the ARA SDK: the
// specialisation base our document controller derives from (listener hooks, factories, archive
// hooks), archive streams over memory, store and restore filters, the host's playback controller,
// and the library-side controller that owns the model graph and that a host (or a test) drives in
// ARA order. Use it through platform/AraLayer.h, never directly.

#include "platform/AraStandInModel.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ara
{
class ARAPlaybackRenderer;
class ARAEditorRenderer;
class ARAEditorView;

// An archive being read, as JUCE's stream over a host's archive reader: reads at the end of the
// data are short (the restore must check what is left), and only a read that the host's reader
// fails (here: one that reaches an injected failure point) sets failed() and reads nothing.
class ARAInputStream : public juce::InputStream
{
public:
    ARAInputStream(const void* data, size_t size);

    juce::int64 getTotalLength() override { return static_cast<juce::int64>(size); }
    bool isExhausted() override { return position >= size; }
    int read(void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return static_cast<juce::int64>(position); }
    bool setPosition(juce::int64 newPosition) override;

    bool failed() const noexcept { return failure; }

    // The host's reader fails from this byte on (every read that reaches it fails).
    void failFromByteForTesting(size_t byteOffset) noexcept { failAt = byteOffset; }

private:
    const char* data;
    size_t size;
    size_t position = 0;
    size_t failAt = static_cast<size_t>(-1);
    bool failure = false;
};

// An archive being written into a memory block. A test can make writes fail from a byte on.
class ARAOutputStream : public juce::OutputStream
{
public:
    explicit ARAOutputStream(juce::MemoryBlock& destination);

    void flush() override {}
    bool setPosition(juce::int64) override { return false; }
    juce::int64 getPosition() override { return static_cast<juce::int64>(written); }
    bool write(const void* dataToWrite, size_t numberOfBytes) override;

    void failFromByteForTesting(size_t byteOffset) noexcept { failAt = byteOffset; }

private:
    juce::MemoryBlock& block;
    size_t written = 0;
    size_t failAt = static_cast<size_t>(-1);
};

// What a store writes: the audio modifications (and their sources) the host asks for.
class ARAStoreObjectsFilter
{
public:
    ARAStoreObjectsFilter(std::vector<ARAAudioSource*> sources, std::vector<ARAAudioModification*> modifications)
        : audioSources(std::move(sources)), audioModifications(std::move(modifications)) {}

    const std::vector<ARAAudioSource*>& getAudioSourcesToStore() const noexcept { return audioSources; }
    template <typename Modification = ARAAudioModification>
    std::vector<Modification*> getAudioModificationsToStore() const
    {
        std::vector<Modification*> out;
        for (auto* m : audioModifications)
            out.push_back(static_cast<Modification*>(m));
        return out;
    }

private:
    std::vector<ARAAudioSource*> audioSources;
    std::vector<ARAAudioModification*> audioModifications;
};

// Where archived objects go on restore: archived persistent IDs map to the document's objects,
// possibly under other IDs (a host importing an archive into another document).
class ARARestoreObjectsFilter
{
public:
    ARARestoreObjectsFilter(const ARADocument& document, std::map<std::string, std::string> archivedToCurrentIDs,
                            bool restoreEverything)
        : document(&document), idMap(std::move(archivedToCurrentIDs)), everything(restoreEverything) {}

    // The modification whose state the archived ID restores, or null when the host restores none.
    template <typename Modification = ARAAudioModification>
    Modification* getAudioModificationToRestoreStateWithID(const std::string& archivedID) const
    {
        return static_cast<Modification*>(find(archivedID));
    }

private:
    ARAAudioModification* find(const std::string& archivedID) const;

    const ARADocument* document;
    std::map<std::string, std::string> idMap;
    bool everything;
};

// The host's transport as the plug-in may ask for it. The stand-in records every request.
class ARAHostPlaybackController
{
public:
    struct Request
    {
        enum class Kind
        {
            startPlayback,
            stopPlayback,
            setPlaybackPosition,
            setCycleRange,
            enableCycle
        };
        Kind kind;
        double time = 0.0;
        double duration = 0.0;
        bool enable = false;
    };

    void requestStartPlayback() { requests.push_back({ Request::Kind::startPlayback }); }
    void requestStopPlayback() { requests.push_back({ Request::Kind::stopPlayback }); }
    void requestSetPlaybackPosition(double timePosition) { requests.push_back({ Request::Kind::setPlaybackPosition, timePosition }); }
    void requestSetCycleRange(double startTime, double duration)
    {
        requests.push_back({ Request::Kind::setCycleRange, startTime, duration });
    }
    void requestEnableCycle(bool enable) { requests.push_back({ Request::Kind::enableCycle, 0.0, 0.0, enable }); }

    const std::vector<Request>& getRequests() const noexcept { return requests; }

private:
    std::vector<Request> requests;
};

// The plug-in's part of the document controller: listener hooks (empty unless overridden),
// object factories and the two archive hooks.
class ARADocumentControllerSpecialisation
{
public:
    ARADocumentControllerSpecialisation() = default;
    virtual ~ARADocumentControllerSpecialisation() = default;

    ARADocumentController* getDocumentController() noexcept { return controller; }

    template <typename Specialisation = ARADocumentControllerSpecialisation>
    static Specialisation* getSpecialisedDocumentController(ARADocumentController* dc);

    // Document listener hooks.
    virtual void didAddAudioSourceToDocument(ARADocument*, ARAAudioSource*) {}
    virtual void willRemoveAudioSourceFromDocument(ARADocument*, ARAAudioSource*) {}
    virtual void didAddRegionSequenceToDocument(ARADocument*, ARARegionSequence*) {}
    // Region sequence hooks.
    virtual void didAddPlaybackRegionToRegionSequence(ARARegionSequence*, ARAPlaybackRegion*) {}
    virtual void willRemovePlaybackRegionFromRegionSequence(ARARegionSequence*, ARAPlaybackRegion*) {}
    virtual void willDestroyRegionSequence(ARARegionSequence*) {}
    // Audio source hooks.
    virtual void didEnableAudioSourceSamplesAccess(ARAAudioSource*, bool) {}
    virtual void willDestroyAudioSource(ARAAudioSource*) {}
    // Audio modification hooks.
    virtual void didAddPlaybackRegionToAudioModification(ARAAudioModification*, ARAPlaybackRegion*) {}
    virtual void willRemovePlaybackRegionFromAudioModification(ARAAudioModification*, ARAPlaybackRegion*) {}
    virtual void willDestroyAudioModification(ARAAudioModification*) {}
    // Playback region hooks.
    virtual void didUpdatePlaybackRegionProperties(ARAPlaybackRegion*) {}
    virtual void willDestroyPlaybackRegion(ARAPlaybackRegion*) {}

protected:
    friend class ARADocumentController;

    virtual bool doRestoreObjectsFromStream(ARAInputStream& input, const ARARestoreObjectsFilter* filter) = 0;
    virtual bool doStoreObjectsToStream(ARAOutputStream& output, const ARAStoreObjectsFilter* filter) = 0;
    virtual ARAPlaybackRenderer* doCreatePlaybackRenderer();
    virtual ARAEditorRenderer* doCreateEditorRenderer();
    virtual ARAEditorView* doCreateEditorView();
    virtual ARAAudioModification* doCreateAudioModification(ARAAudioSource* audioSource, ARAAudioModificationHostRef hostRef,
                                                            const ARAAudioModification* optionalModificationToClone);

private:
    ARADocumentController* controller = nullptr;
};

// The factory's identity, as the plug-in declares it to ARA hosts.
struct ARAFactory
{
    std::string factoryID;
    std::string plugInName;
    std::string manufacturerName;
    std::string informationURL;
    std::string version;
    std::string documentArchiveID;
    std::vector<std::string> compatibleDocumentArchiveIDs;
    int lowestSupportedApiGeneration = 4;
    int highestSupportedApiGeneration = 4;
    std::vector<int> analyzeableContentTypes;
    int supportedPlaybackTransformationFlags = 0;
    bool supportsStoringAudioFileChunks = false;

    std::function<std::unique_ptr<ARADocumentControllerSpecialisation>()> createSpecialisation;
};

// The library side: owns the document graph and the specialisation, and turns host edits into the
// specialisation's hooks in ARA's order. A host (here: a test driver) is its only caller.
class ARADocumentController
{
public:
    explicit ARADocumentController(const ARAFactory& factory, bool hostHasPlaybackController = true);
    ~ARADocumentController();

    ARADocumentControllerSpecialisation& getSpecialisation() noexcept { return *specialisation; }
    template <typename Document = ARADocument>
    Document* getDocument() const noexcept
    {
        return static_cast<Document*>(document.get());
    }
    // Null when the host offers no playback control.
    ARAHostPlaybackController* getHostPlaybackController() const noexcept { return playbackController.get(); }

    // Host edits. As in ARA's document controller, no exception leaves them.
    ARAAudioSource* createAudioSource(AudioSourceProperties properties) noexcept;
    void enableAudioSourceSamplesAccess(ARAAudioSource* source, bool enable) noexcept;
    void destroyAudioSource(ARAAudioSource* source) noexcept;
    ARAAudioModification* createAudioModification(ARAAudioSource* source, const std::string& persistentID,
                                                  const ARAAudioModification* modificationToClone = nullptr) noexcept;
    void destroyAudioModification(ARAAudioModification* modification) noexcept;
    ARARegionSequence* createRegionSequence(const std::string& name) noexcept;
    void destroyRegionSequence(ARARegionSequence* sequence) noexcept;
    ARAPlaybackRegion* createPlaybackRegion(ARAAudioModification* modification, ARARegionSequence* sequence,
                                            const PlaybackRegionProperties& properties) noexcept;
    void updatePlaybackRegionProperties(ARAPlaybackRegion* region, const PlaybackRegionProperties& properties) noexcept;
    void destroyPlaybackRegion(ARAPlaybackRegion* region) noexcept;
    // A region list slot that holds no region (as some hosts leave them).
    void appendEmptyRegionSlot(ARAAudioModification* modification);

    // Archives. Without a host filter a store lists the whole document and a restore maps every
    // archived ID onto the document's object of the same ID.
    bool storeObjectsToArchive(juce::MemoryBlock& archive, const ARAStoreObjectsFilter* hostFilter = nullptr,
                               size_t failWritesFromByte = static_cast<size_t>(-1)) noexcept;
    bool restoreObjectsFromArchive(const juce::MemoryBlock& archive, const ARARestoreObjectsFilter* hostFilter = nullptr,
                                   size_t failReadsFromByte = static_cast<size_t>(-1)) noexcept;
    ARAStoreObjectsFilter makeStoreFilter(std::vector<ARAAudioModification*> modifications) const;
    ARARestoreObjectsFilter makeRestoreFilter(std::map<std::string, std::string> archivedToCurrentIDs) const;

    // Renderer and view roles, owned by the plug-in instance they are bound to.
    std::unique_ptr<ARAPlaybackRenderer> createPlaybackRenderer();
    std::unique_ptr<ARAEditorRenderer> createEditorRenderer();
    std::unique_ptr<ARAEditorView> createEditorView();

private:
    std::unique_ptr<ARADocumentControllerSpecialisation> specialisation;
    std::unique_ptr<ARADocument> document;
    std::unique_ptr<ARAHostPlaybackController> playbackController;
    std::vector<std::unique_ptr<ARAAudioSource>> sources;
    std::vector<std::unique_ptr<ARAAudioModification>> modifications;
    std::vector<std::unique_ptr<ARARegionSequence>> sequences;
    std::vector<std::unique_ptr<ARAPlaybackRegion>> regions;
};

template <typename Specialisation>
Specialisation* ARADocumentControllerSpecialisation::getSpecialisedDocumentController(ARADocumentController* dc)
{
    return dc != nullptr ? dynamic_cast<Specialisation*>(&dc->getSpecialisation()) : nullptr;
}
} // namespace ara
