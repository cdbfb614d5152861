/*
 * Plays the host's side of an ARA document in memory: it creates, links and destroys the model
 * objects, tells the plug-in's specialisation about the changes, and runs archives through byte
 * streams. The controller's own vectors hold the objects, while the document, sources,
 * modifications and sequences refer to each other through plain pointers. Creation therefore links
 * an object before announcing it, and destruction unlinks it everywhere before freeing it. Store
 * and restore hand the specialisation a stream with a filter that says which objects take part.
 */
#include "platform/AraStandInController.h"

#include "platform/AraStandInRoles.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace ara
{
namespace
{
// Calls each reader of a source with the source's reader list locked.
template <typename Readers, typename Call>
void forEachReader(Readers& readers, Call&& call)
{
    // Held across all the calls, so a call must not take the same lock again: std::mutex is not
    // recursive.
    const std::lock_guard<std::mutex> guard(readers.lock);
    for (auto* reader : readers.list)
        call(*reader);
}
} // namespace

// Keeps a pointer to the caller's bytes rather than a copy, so they must outlive the stream.
ARAInputStream::ARAInputStream(const void* d, size_t s) : data(static_cast<const char*>(d)), size(s) {}

int ARAInputStream::read(void* destBuffer, int maxBytesToRead)
{
    // As JUCE's stream: at the end of the data a read gives what is left, possibly nothing, and
    // does not fail; only the host's reader failing marks the stream failed (and reads nothing).
    if (maxBytesToRead <= 0 || position >= size)
        return 0;
    const size_t n = std::min(static_cast<size_t>(maxBytesToRead), size - position);
    // A read that would pass the failure point fails as a whole and leaves the position alone.
    // With 10 bytes, position 8 and 5 requested, n is 2; a failure point of 9 refuses even that.
    if (position + n > failAt)
    {
        failure = true;
        return 0;
    }
    std::memcpy(destBuffer, data + position, n);
    position += n;
    return static_cast<int>(n);
}

// Clamps to the data instead of reporting a bad position, so it succeeds even for negative values.
// The end itself is allowed, and a read from there gives 0 bytes. An earlier failure stays marked.
bool ARAInputStream::setPosition(juce::int64 newPosition)
{
    position = static_cast<size_t>(juce::jlimit(juce::int64(0), static_cast<juce::int64>(size), newPosition));
    return true;
}

ARAOutputStream::ARAOutputStream(juce::MemoryBlock& destination) : block(destination) {}

bool ARAOutputStream::write(const void* dataToWrite, size_t numberOfBytes)
{
    // A refused write stores nothing and does not advance the count, so no partial write ends up
    // in the archive.
    if (written + numberOfBytes > failAt)
        return false;
    // Grows geometrically, as a host's archive writer would, so large archives are not copied
    // again on every write; the block is trimmed to what was written when the store ends.
    if (written + numberOfBytes > block.getSize())
        block.setSize(std::max(written + numberOfBytes, block.getSize() * 2), false);
    // An empty write may come with a null pointer, which memcpy does not allow even for zero
    // bytes.
    if (numberOfBytes > 0)
        std::memcpy(static_cast<char*>(block.getData()) + written, dataToWrite, numberOfBytes);
    written += numberOfBytes;
    return true;
}

// Translates the archived ID into the document's current one, then searches the sources for it.
// With a map from a to b, looking up a finds the modification whose ID is b. An ID outside the map
// stands for itself if the filter takes everything; otherwise the result is null, as it is when no
// modification has the ID.
ARAAudioModification* ARARestoreObjectsFilter::find(const std::string& archivedID) const
{
    std::string current;
    if (const auto it = idMap.find(archivedID); it != idMap.end())
        current = it->second;
    else if (everything)
        current = archivedID;
    else
        return nullptr;

    for (auto* source : document->getAudioSources())
        for (auto* modification : source->getAudioModifications())
            if (modification != nullptr && modification->getPersistentID() == current)
                return modification;
    return nullptr;
}

// Returns a bare new object whose ownership passes to the caller; createPlaybackRenderer wraps it
// in a unique_ptr at once. The editor renderer and view below work the same way.
ARAPlaybackRenderer* ARADocumentControllerSpecialisation::doCreatePlaybackRenderer()
{
    return new ARAPlaybackRenderer(getDocumentController());
}

ARAEditorRenderer* ARADocumentControllerSpecialisation::doCreateEditorRenderer()
{
    return new ARAEditorRenderer(getDocumentController());
}

ARAEditorView* ARADocumentControllerSpecialisation::doCreateEditorView()
{
    return new ARAEditorView(getDocumentController());
}

// The controller takes ownership of the result in createAudioModification. The last argument is
// null unless the host copies an existing modification.
ARAAudioModification* ARADocumentControllerSpecialisation::doCreateAudioModification(
    ARAAudioSource* audioSource, ARAAudioModificationHostRef hostRef, const ARAAudioModification* optionalModificationToClone)
{
    return new ARAAudioModification(audioSource, hostRef, optionalModificationToClone);
}

ARADocumentController::ARADocumentController(const ARAFactory& factory, bool hostHasPlaybackController)
    : specialisation(factory.createSpecialisation()), document(new ARADocument(*this))
{
    // Set only after construction, so the specialisation's constructor runs without its
    // controller.
    specialisation->controller = this;
    if (hostHasPlaybackController)
        playbackController = std::make_unique<ARAHostPlaybackController>();
}

// Each destroy call erases the object it is given from the owning vector, which is what ends these
// loops. Regions go first because they point to both a sequence and a modification, and
// modifications go before the sources they belong to.
ARADocumentController::~ARADocumentController()
{
    // The plug-in sees its objects go before the document does, as in ARA's teardown.
    while (!regions.empty())
        destroyPlaybackRegion(regions.back().get());
    while (!sequences.empty())
        destroyRegionSequence(sequences.back().get());
    while (!modifications.empty())
        destroyAudioModification(modifications.back().get());
    while (!sources.empty())
        destroyAudioSource(sources.back().get());
    // Must come last, since the destroy calls above still notify the specialisation. The document
    // is still alive here.
    specialisation.reset();
}

// The source is in the document's list before the specialisation hears of it, so the callback can
// already find it there. Growing the owning vector moves the unique_ptrs, not the objects, so
// plain pointers to them stay valid. As the function is noexcept, an exception from the callback
// would end the program; the same goes for the other noexcept calls here.
ARAAudioSource* ARADocumentController::createAudioSource(AudioSourceProperties properties) noexcept
{
    sources.push_back(std::unique_ptr<ARAAudioSource>(new ARAAudioSource(*document, std::move(properties))));
    auto* source = sources.back().get();
    document->audioSources.push_back(source);
    specialisation->didAddAudioSourceToDocument(document.get(), source);
    return source;
}

void ARADocumentController::enableAudioSourceSamplesAccess(ARAAudioSource* source, bool enable) noexcept
{
    // As JUCE's readers: the host's reader goes before access ends and comes after it begins.
    if (!enable)
        forEachReader(*source->readers, [](ARAAudioSourceReader& reader) { reader.setSampleAccess(false); });
    source->sampleAccessEnabled = enable;
    if (enable)
        forEachReader(*source->readers, [](ARAAudioSourceReader& reader) { reader.setSampleAccess(true); });
    // Sent last in both directions, so the specialisation finds the flag and the readers already
    // in their new state.
    specialisation->didEnableAudioSourceSamplesAccess(source, enable);
}

void ARADocumentController::destroyAudioSource(ARAAudioSource* source) noexcept
{
    // Walks a copy, because destroyAudioModification erases from the source's own list during the
    // loop.
    for (auto* m : std::vector<ARAAudioModification*>(source->audioModifications))
        destroyAudioModification(m);
    specialisation->willRemoveAudioSourceFromDocument(document.get(), source);
    auto& list = document->audioSources;
    list.erase(std::remove(list.begin(), list.end(), source), list.end());
    // The source has left the document by now but is still a complete object. It is freed only by
    // the last erase, after its readers have let go and their lock is released.
    specialisation->willDestroyAudioSource(source);
    // Each reader lets go of the source, after a read under way.
    forEachReader(*source->readers, [](ARAAudioSourceReader& reader) { reader.invalidate(); });
    sources.erase(std::remove_if(sources.begin(), sources.end(), [source](auto& s) { return s.get() == source; }),
                  sources.end());
}

ARAAudioModification* ARADocumentController::createAudioModification(ARAAudioSource* source, const std::string& persistentID,
                                                                     const ARAAudioModification* modificationToClone) noexcept
{
    // The specialisation chooses the concrete type and must not return null, as the result is used
    // straight away. The ID is assigned afterwards, so the hook cannot read it from the new
    // object.
    std::unique_ptr<ARAAudioModification> created(
        specialisation->doCreateAudioModification(source, this, modificationToClone));
    created->persistentID = persistentID;
    auto* modification = created.get();
    modifications.push_back(std::move(created));
    source->audioModifications.push_back(modification);
    return modification;
}

void ARADocumentController::destroyAudioModification(ARAAudioModification* modification) noexcept
{
    // A copy again, as destroying a region erases it from this list. Null entries come from
    // appendEmptyRegionSlot and own nothing.
    for (auto* r : std::vector<ARAPlaybackRegion*>(modification->playbackRegions))
        if (r != nullptr)
            destroyPlaybackRegion(r);
    // The modification is still in its source's list during this call, with its regions already
    // gone.
    specialisation->willDestroyAudioModification(modification);
    auto& list = modification->audioSource->audioModifications;
    list.erase(std::remove(list.begin(), list.end(), modification), list.end());
    modifications.erase(std::remove_if(modifications.begin(), modifications.end(),
                                       [modification](auto& m) { return m.get() == modification; }),
                        modifications.end());
}

ARARegionSequence* ARADocumentController::createRegionSequence(const std::string& name) noexcept
{
    sequences.push_back(std::unique_ptr<ARARegionSequence>(new ARARegionSequence(*document, name)));
    auto* sequence = sequences.back().get();
    document->regionSequences.push_back(sequence);
    specialisation->didAddRegionSequenceToDocument(document.get(), sequence);
    return sequence;
}

// Takes the regions in the sequence with it, not just their link to it, so they vanish from their
// modifications as well.
void ARADocumentController::destroyRegionSequence(ARARegionSequence* sequence) noexcept
{
    for (auto* r : std::vector<ARAPlaybackRegion*>(sequence->playbackRegions))
        destroyPlaybackRegion(r);
    specialisation->willDestroyRegionSequence(sequence);
    auto& list = document->regionSequences;
    list.erase(std::remove(list.begin(), list.end(), sequence), list.end());
    sequences.erase(std::remove_if(sequences.begin(), sequences.end(), [sequence](auto& s) { return s.get() == sequence; }),
                    sequences.end());
}

// Links the region to its modification first and then to its sequence, announcing each link once
// it is made. During the first callback the sequence's list does not contain the region yet. A
// null sequence is allowed and skips the second half.
ARAPlaybackRegion* ARADocumentController::createPlaybackRegion(ARAAudioModification* modification,
                                                               ARARegionSequence* sequence,
                                                               const PlaybackRegionProperties& properties) noexcept
{
    regions.push_back(std::unique_ptr<ARAPlaybackRegion>(new ARAPlaybackRegion(*modification, sequence, properties)));
    auto* region = regions.back().get();
    modification->playbackRegions.push_back(region);
    specialisation->didAddPlaybackRegionToAudioModification(modification, region);
    if (sequence != nullptr)
    {
        sequence->playbackRegions.push_back(region);
        specialisation->didAddPlaybackRegionToRegionSequence(sequence, region);
    }
    return region;
}

void ARADocumentController::updatePlaybackRegionProperties(ARAPlaybackRegion* region,
                                                           const PlaybackRegionProperties& properties) noexcept
{
    // The old properties are overwritten before the callback, so a plug-in that needs to compare
    // them must keep its own copy.
    region->properties = properties;
    specialisation->didUpdatePlaybackRegionProperties(region);
}

// Undoes the links in the reverse order of createPlaybackRegion. Each removal is announced while
// the region is still in that list, and willDestroyPlaybackRegion comes when it is in neither but
// still alive. The pointer is invalid after the last erase.
void ARADocumentController::destroyPlaybackRegion(ARAPlaybackRegion* region) noexcept
{
    if (auto* sequence = region->regionSequence)
    {
        specialisation->willRemovePlaybackRegionFromRegionSequence(sequence, region);
        auto& list = sequence->playbackRegions;
        list.erase(std::remove(list.begin(), list.end(), region), list.end());
    }
    auto* modification = region->audioModification;
    specialisation->willRemovePlaybackRegionFromAudioModification(modification, region);
    auto& list = modification->playbackRegions;
    list.erase(std::remove(list.begin(), list.end(), region), list.end());
    specialisation->willDestroyPlaybackRegion(region);
    regions.erase(std::remove_if(regions.begin(), regions.end(), [region](auto& r) { return r.get() == region; }),
                  regions.end());
}

// Adds a hole to the list, so code that walks a modification's regions has to test for null.
void ARADocumentController::appendEmptyRegionSlot(ARAAudioModification* modification)
{
    modification->playbackRegions.push_back(nullptr);
}

// Lists each source once, in the order its first modification appears: modifications of sources A,
// B and A give A, B. The chosen pointers must not be null.
ARAStoreObjectsFilter ARADocumentController::makeStoreFilter(std::vector<ARAAudioModification*> chosen) const
{
    std::vector<ARAAudioSource*> chosenSources;
    for (auto* m : chosen)
        if (std::find(chosenSources.begin(), chosenSources.end(), m->getAudioSource()) == chosenSources.end())
            chosenSources.push_back(m->getAudioSource());
    return ARAStoreObjectsFilter(std::move(chosenSources), std::move(chosen));
}

ARARestoreObjectsFilter ARADocumentController::makeRestoreFilter(std::map<std::string, std::string> idMap) const
{
    // The false limits the restore to the IDs in the map; find returns null for others.
    return ARARestoreObjectsFilter(*document, std::move(idMap), false);
}

// Without a host filter, one naming all the document's modifications is built, so the
// specialisation gets a filter either way.
bool ARADocumentController::storeObjectsToArchive(juce::MemoryBlock& archive, const ARAStoreObjectsFilter* hostFilter,
                                                  size_t failWritesFromByte) noexcept
{
    archive.reset();
    ARAOutputStream stream(archive);
    stream.failFromByteForTesting(failWritesFromByte);
    bool stored = false;
    if (hostFilter != nullptr)
    {
        stored = specialisation->doStoreObjectsToStream(stream, hostFilter);
    }
    else
    {
        std::vector<ARAAudioModification*> all;
        for (auto* source : document->getAudioSources())
            for (auto* m : source->getAudioModifications())
                all.push_back(m);
        const auto wholeDocument = makeStoreFilter(std::move(all));
        stored = specialisation->doStoreObjectsToStream(stream, &wholeDocument);
    }
    // Cuts off the spare room left by the growing writes. This happens after a failed store too,
    // so the archive then holds just the bytes written before the failure.
    archive.setSize(static_cast<size_t>(stream.getPosition()));
    return stored;
}

bool ARADocumentController::restoreObjectsFromArchive(const juce::MemoryBlock& archive,
                                                      const ARARestoreObjectsFilter* hostFilter, size_t failReadsFromByte) noexcept
{
    ARAInputStream stream(archive.getData(), archive.getSize());
    stream.failFromByteForTesting(failReadsFromByte);
    if (hostFilter != nullptr)
        return specialisation->doRestoreObjectsFromStream(stream, hostFilter);
    // With an empty map and the flag set, archived IDs are looked up unchanged, which suits an
    // archive restored under the same IDs.
    const ARARestoreObjectsFilter sameIDs(*document, {}, true);
    return specialisation->doRestoreObjectsFromStream(stream, &sameIDs);
}

// Goes through the specialisation so that the plug-in's hook decides which renderer is made; the
// caller owns the result.
std::unique_ptr<ARAPlaybackRenderer> ARADocumentController::createPlaybackRenderer()
{
    return std::unique_ptr<ARAPlaybackRenderer>(specialisation->doCreatePlaybackRenderer());
}

std::unique_ptr<ARAEditorRenderer> ARADocumentController::createEditorRenderer()
{
    return std::unique_ptr<ARAEditorRenderer>(specialisation->doCreateEditorRenderer());
}

std::unique_ptr<ARAEditorView> ARADocumentController::createEditorView()
{
    return std::unique_ptr<ARAEditorView>(specialisation->doCreateEditorView());
}
} // namespace ara
