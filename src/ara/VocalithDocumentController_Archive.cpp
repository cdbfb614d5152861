// The ARA document archive: the base project and, per audio modification the host names, each
// region's project and processed audio. Layout (little-endian): magic, version 3, base project
// (empty when there is none), modification records; or, when the host names no modification, the
// raw form (length + base); a single length 0 when there is nothing to keep. No block is written
// that the reader would refuse.

#include "ara/AraRegionKey.h"
#include "ara/AraRegionProjects.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "model/ProjectSerializer.h"
#include "services/AppLogger.h"
#include "ui/IMainView.h"

#include <cstdlib>
#include <limits>
#include <vector>

namespace
{
constexpr juce::int64 sizeLimit = juce::int64(1) << 31;

juce::int64 bytesLeft(juce::InputStream& in)
{
    return juce::jmax(juce::int64(0), in.getTotalLength() - in.getPosition());
}

// A host's archive stream does not fail at the end of its data (reads there are short and the
// stream's readers give 0), so every field is read only when the bytes left hold it, and a
// failed host read is checked after it.
template <typename Value>
bool readField(ara::ARAInputStream& in, Value& value, Value (juce::InputStream::*reader)())
{
    if (bytesLeft(in) < static_cast<juce::int64>(sizeof(Value)))
        return false;
    value = (in.*reader)();
    return !in.failed();
}

bool readInt32(ara::ARAInputStream& in, int& value) { return readField<int>(in, value, &juce::InputStream::readInt); }
bool readInt64(ara::ARAInputStream& in, juce::int64& value)
{
    return readField<juce::int64>(in, value, &juce::InputStream::readInt64);
}

// A zero-terminated UTF-8 string; one that the data ends in fails.
bool readText(ara::ARAInputStream& in, juce::String& text)
{
    juce::MemoryOutputStream bytes;
    for (;;)
    {
        char c = 0;
        if (in.read(&c, 1) != 1 || in.failed())
            return false;
        if (c == 0)
            break;
        bytes.writeByte(c);
    }
    text = bytes.toUTF8();
    return true;
}

// Whether the bytes left can hold `count` records of at least `minimumRecordBytes` each, so a
// garbage count fails at once instead of looping over records that are not there. A count of 0
// or below means none.
bool countFits(juce::InputStream& in, juce::int64 count, juce::int64 minimumRecordBytes)
{
    return count <= 0 || count <= bytesLeft(in) / minimumRecordBytes;
}

// A modification record holds at least its ID's terminating zero and its entry count; an entry at
// least its region index, archive size and audio flag.
constexpr juce::int64 minimumModificationRecordBytes = 1 + 4;
constexpr juce::int64 minimumEntryBytes = 4 + 8 + 4;

bool fitsBlock(size_t size)
{
    return static_cast<juce::uint64>(size) < static_cast<juce::uint64>(sizeLimit);
}

// Reads a counted block that must fit in what is left of the stream; nothing is allocated for a
// count the stream cannot hold.
bool readBlock(juce::InputStream& in, juce::int64 size, juce::MemoryBlock& out)
{
    if (size < 0 || size >= sizeLimit || size > bytesLeft(in))
        return false;
    out.setSize(static_cast<size_t>(size));
    return size == 0 || in.read(out.getData(), static_cast<int>(size)) == static_cast<int>(size);
}

bool writeFloats(juce::OutputStream& out, const float* data, int count)
{
#if JUCE_LITTLE_ENDIAN
    return out.write(data, sizeof(float) * static_cast<size_t>(count));
#else
    for (int i = 0; i < count; ++i)
        if (!out.writeFloat(data[i]))
            return false;
    return true;
#endif
}

// The most floats one channel may hold: the reader reads a channel in one call of int bytes.
constexpr int maxChannelFloats = std::numeric_limits<int>::max() / static_cast<int>(sizeof(float));

bool readFloats(juce::InputStream& in, float* data, int count)
{
    if (count > maxChannelFloats)
        return false;
    const int bytes = count * static_cast<int>(sizeof(float));
    if (in.read(data, bytes) != bytes)
        return false;
#if JUCE_BIG_ENDIAN
    for (int i = 0; i < count; ++i)
        data[i] = juce::ByteOrder::swapIfBigEndian(data[i]);
#endif
    return true;
}

// Skips `count` floats in fixed-size steps, so no buffer grows with a count read from the archive.
bool skipFloats(juce::InputStream& in, juce::int64 count)
{
    float scratch[1024];
    while (count > 0)
    {
        const int n = static_cast<int>(juce::jmin(count, juce::int64(1024)));
        if (!readFloats(in, scratch, n))
            return false;
        count -= n;
    }
    return true;
}

struct AudioHeader
{
    double rate = 0.0;
    juce::int64 startSample = 0;
    int channels = 0;
    int samples = 0;
};

// Reads and checks a processed-audio header: a finite rate in (0, max], a start sample within
// the bound, counts that are not negative, at most 32 channels, and sample data that fits in what
// is left of the stream.
bool readAudioHeader(ara::ARAInputStream& in, AudioHeader& header)
{
    if (!readField<double>(in, header.rate, &juce::InputStream::readDouble) || !readInt64(in, header.startSample)
        || !readInt32(in, header.channels) || !readInt32(in, header.samples))
        return false;
    if (!(header.rate > 0.0 && header.rate <= VocalithDocumentController::maxArchivedSampleRate)
        || header.startSample < -VocalithDocumentController::maxArchivedStartSample
        || header.startSample > VocalithDocumentController::maxArchivedStartSample || header.channels < 0
        || header.samples < 0 || header.channels > VocalithDocumentController::maxArchivedChannels)
        return false;
    const juce::int64 bytes = juce::int64(header.channels) * header.samples * juce::int64(sizeof(float));
    return bytes <= bytesLeft(in);
}

// The processed audio passes the header checks above, so the store writes only what a restore reads.
bool readerTakesAudio(const VocalithAudioModification::ProcessedRegionData& record)
{
    const auto& audio = record.audio;
    return record.sampleRate > 0.0 && record.sampleRate <= VocalithDocumentController::maxArchivedSampleRate
           && std::abs(record.startSample) <= VocalithDocumentController::maxArchivedStartSample
           && audio.getNumChannels() <= VocalithDocumentController::maxArchivedChannels
           && audio.getNumSamples() <= maxChannelFloats;
}
} // namespace

bool VocalithDocumentController::doStoreObjectsToStream(ara::ARAOutputStream& output, const ara::ARAStoreObjectsFilter* filter)
{
    juce::MemoryBlock base;
    if (storeProjectState)
        storeProjectState(base);
    else if (documentProject != nullptr)
        ProjectSerializer::toBinaryArchive(*documentProject, base);
    if (base.isEmpty() && documentProject != nullptr)
        ProjectSerializer::toBinaryArchive(*documentProject, base);
    if (auto* view = attachedView.load(); base.isEmpty() && view != nullptr)
    {
        const auto json = view->serializeProjectJson().toStdString();
        base.append(json.data(), json.size());
    }
    // The reader refuses a block of this size, and with it the rest of the archive.
    if (!fitsBlock(base.getSize()))
    {
        AppLogger::log("ARA: the base project (" + juce::String(static_cast<juce::int64>(base.getSize()))
                       + " bytes) is too large to store");
        base.reset();
    }

    if (filter == nullptr || filter->getAudioModificationsToStore().empty())
    {
        if (base.isEmpty())
            return output.writeInt64(0);
        return output.writeInt64(static_cast<juce::int64>(base.getSize())) && output.write(base.getData(), base.getSize());
    }

    struct Entry
    {
        int regionIndex;
        juce::String key;
        VocalithAudioModification::Archive archive;
    };
    struct Record
    {
        juce::String persistentId;
        const VocalithAudioModification* ours;
        std::vector<Entry> entries;
    };

    // The archives are shared, not copied: the modifications' lock guards only their lookup.
    std::vector<Record> records;
    bool holdsRegionProjects = false;
    for (auto* modification : filter->getAudioModificationsToStore())
    {
        Record record { vocalithPersistentId(modification), dynamic_cast<const VocalithAudioModification*>(modification), {} };
        const auto* ours = record.ours;
        const auto& regions = modification->getPlaybackRegions();
        for (size_t j = 0; j < regions.size(); ++j)
        {
            if (regions[j] == nullptr)
                continue;
            Entry entry { static_cast<int>(j), vocalithRegionKeyForIndex(record.persistentId, static_cast<int>(j)), {} };
            if (ours != nullptr)
                entry.archive = ours->findProjectArchive(entry.key);
            if (entry.archive == nullptr && owningProcessor != nullptr)
            {
                // Serialised once, then kept by the modification for the next store.
                juce::MemoryBlock bytes;
                if (owningProcessor->getAraRegionProjects().serialize(entry.key, bytes))
                    entry.archive = ours != nullptr ? ours->setProjectArchiveForRegion(entry.key, std::move(bytes))
                                                    : std::make_shared<const juce::MemoryBlock>(std::move(bytes));
            }
            if (entry.archive == nullptr || entry.archive->isEmpty())
                continue;
            if (!fitsBlock(entry.archive->getSize()))
            {
                AppLogger::log("ARA: the project of region " + entry.key + " ("
                               + juce::String(static_cast<juce::int64>(entry.archive->getSize()))
                               + " bytes) is too large to store");
                continue;
            }
            record.entries.push_back(std::move(entry));
        }
        holdsRegionProjects = holdsRegionProjects || !record.entries.empty();
        records.push_back(std::move(record));
    }

    // Nothing to keep: the shortest archive, as without modifications.
    if (base.isEmpty() && !holdsRegionProjects)
        return output.writeInt64(0);

    if (!output.writeInt64(archiveMagic) || !output.writeInt(archiveVersion)
        || !output.writeInt64(static_cast<juce::int64>(base.getSize())) || !output.write(base.getData(), base.getSize())
        || !output.writeInt64(static_cast<juce::int64>(records.size())))
        return false;

    for (const auto& record : records)
    {
        const auto* ours = record.ours;
        if (!output.writeString(record.persistentId) || !output.writeInt(static_cast<int>(record.entries.size())))
            return false;
        for (const auto& entry : record.entries)
        {
            // Written from a record that stays as it is, without holding the renderers' lock.
            const auto audio = ours != nullptr ? ours->findProcessedAudio(entry.key) : nullptr;
            const bool hasAudio = audio != nullptr && audio->isPresent() && readerTakesAudio(*audio);
            if (!output.writeInt(entry.regionIndex) || !output.writeInt64(static_cast<juce::int64>(entry.archive->getSize()))
                || !output.write(entry.archive->getData(), entry.archive->getSize()) || !output.writeInt(hasAudio ? 1 : 0))
                return false;
            if (!hasAudio)
                continue;

            const auto& samples = audio->audio;
            if (!output.writeDouble(audio->sampleRate) || !output.writeInt64(audio->startSample)
                || !output.writeInt(samples.getNumChannels()) || !output.writeInt(samples.getNumSamples()))
                return false;
            for (int c = 0; c < samples.getNumChannels(); ++c)
                if (!writeFloats(output, samples.getReadPointer(c), samples.getNumSamples()))
                    return false;
        }
    }
    return true;
}

void VocalithDocumentController::handOnBaseProject(const void* data, size_t size)
{
    if (restoreProjectState)
        restoreProjectState(data, size);
    else if (auto* view = attachedView.load())
        view->restoreProjectJson(juce::String::fromUTF8(static_cast<const char*>(data), static_cast<int>(size)));
    else
        pendingProjectState.replaceAll(data, size);
}

void VocalithDocumentController::deliverRegionProject(const juce::String& key, const void* data, size_t size)
{
    if (owningProcessor != nullptr)
    {
        owningProcessor->getAraRegionProjects().restore(key, data, size);
        return;
    }
    for (auto& pending : pendingRegionProjects)
        if (pending.regionKey == key)
        {
            pending.archive.replaceAll(data, size);
            return;
        }
    pendingRegionProjects.push_back({ key, juce::MemoryBlock(data, size) });
}

bool VocalithDocumentController::doRestoreObjectsFromStream(ara::ARAInputStream& input, const ara::ARARestoreObjectsFilter* filter)
{
    juce::int64 first = 0;
    if (!readInt64(input, first))
        return false;

    if (first != archiveMagic)
    {
        if (first < 1)
            return !input.failed();
        // Raw form: the length must fit in what is left; a short read changes nothing.
        juce::MemoryBlock base;
        if (!readBlock(input, first, base))
            return false;
        restoreProjectStateToDocument(base.getData(), base.getSize());
        handOnBaseProject(base.getData(), base.getSize());
        return !input.failed();
    }

    int version = 0;
    if (!readInt32(input, version))
        return false;
    if (version != archiveVersion)
        return true;

    juce::int64 baseSize = 0;
    juce::MemoryBlock base;
    if (!readInt64(input, baseSize) || !readBlock(input, baseSize, base))
        return false;
    if (!base.isEmpty())
    {
        restoreProjectStateToDocument(base.getData(), base.getSize());
        handOnBaseProject(base.getData(), base.getSize());
    }

    juce::int64 modificationCount = 0;
    if (!readInt64(input, modificationCount) || !countFits(input, modificationCount, minimumModificationRecordBytes))
        return false;
    for (juce::int64 m = 0; m < modificationCount; ++m)
    {
        juce::String archivedId;
        if (!readText(input, archivedId))
            return false;
        ara::ARAAudioModification* target = filter != nullptr
                                                ? filter->getAudioModificationToRestoreStateWithID<ara::ARAAudioModification>(archivedId.toRawUTF8())
                                                : nullptr;
        auto* ours = dynamic_cast<VocalithAudioModification*>(target);
        // Entries are keyed by the modification they now belong to, so a host that maps the
        // archived ID onto another modification finds the edits under that one's ID.
        const auto keyId = target != nullptr ? vocalithPersistentId(target) : archivedId;

        int entryCount = 0;
        if (!readInt32(input, entryCount) || !countFits(input, entryCount, minimumEntryBytes))
            return false;
        for (int e = 0; e < entryCount; ++e)
        {
            int regionIndex = 0, hasAudio = 0;
            juce::int64 archiveSize = 0;
            juce::MemoryBlock archive;
            if (!readInt32(input, regionIndex) || !readInt64(input, archiveSize) || !readBlock(input, archiveSize, archive)
                || !readInt32(input, hasAudio))
                return false;
            const auto key = vocalithRegionKeyForIndex(keyId, regionIndex);

            if (!archive.isEmpty() && key.isNotEmpty())
            {
                deliverRegionProject(key, archive.getData(), archive.getSize());
                if (ours != nullptr)
                    ours->setProjectArchiveForRegion(key, std::move(archive));
            }
            if (hasAudio == 0)
                continue;

            AudioHeader header;
            if (!readAudioHeader(input, header))
                return false;
            if (ours != nullptr && key.isNotEmpty())
            {
                // Without channels there are no samples, whatever the count says.
                juce::AudioBuffer<float> audio(header.channels, header.channels > 0 ? header.samples : 0);
                for (int c = 0; c < header.channels; ++c)
                    if (!readFloats(input, audio.getWritePointer(c), header.samples))
                        return false;
                ours->setProcessedAudioForRegion(key, std::move(audio), header.rate, header.startSample);
            }
            else if (!skipFloats(input, juce::int64(header.channels) * header.samples))
            {
                return false;
            }
        }
        if (input.failed())
            return false;
        if (target != nullptr)
            notifySamplesChanged(*target, false);
    }
    if (owningProcessor != nullptr && modificationCount > 0)
        owningProcessor->renderMarkedAraRegionProjects();
    return !input.failed();
}
