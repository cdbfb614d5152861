#include "ara/VocalithAudioModification.h"

#include "ara/AraRegionKey.h"
#include "model/ProjectSerializer.h"
#include "services/AppLogger.h"

VocalithAudioModification::VocalithAudioModification(ara::ARAAudioSource* audioSource,
                                                     ara::ARAAudioModificationHostRef hostRef,
                                                     const ara::ARAAudioModification* modificationToClone)
    : ara::ARAAudioModification(audioSource, hostRef, modificationToClone)
{
    const auto* other = dynamic_cast<const VocalithAudioModification*>(modificationToClone);
    if (other == nullptr)
        return;

    // Records and archives are never changed once filed: the clone shares them. Processed audio
    // still on the other's writer is shared too and made for this one on its own writer, from
    // what the other made by then or by this writer itself, so cloning waits for no write.
    std::vector<std::pair<juce::String, std::shared_ptr<PendingProcessedAudio>>> pending;
    {
        const auto& from = *other->filed;
        const juce::SpinLock::ScopedLockType hold(from.lock);
        for (const auto& [key, record] : from.processedAudio)
            if (record != nullptr && record->isPresent())
                filed->processedAudio[key] = record;
        filed->projectArchives = from.projectArchives;
        for (const auto& [key, entry] : from.processedOnWriter)
        {
            filed->processedFilings[key] = entry->filing;
            filed->processedOnWriter[key] = entry;
            pending.emplace_back(key, entry);
        }
        filed->lastFiling = from.lastFiling; // so this one's filings never take the number of one it shares
    }
    if (other->filed->archiveGate)
        other->filed->archiveGate();
    for (auto& [key, entry] : pending)
        makeOnWriter(key, std::move(entry));
}

VocalithAudioModification::Archive VocalithAudioModification::findProjectArchive(const juce::String& key) const
{
    ArchiveEntry found;
    {
        const juce::SpinLock::ScopedLockType hold(filed->lock);
        const auto it = filed->projectArchives.find(key);
        if (it != filed->projectArchives.end())
            found = it->second;
    }
    if (filed->archiveGate)
        filed->archiveGate();
    if (found.archive != nullptr || found.unwritten == nullptr)
        return found.archive;
    return filed->writeArchive(found.filing, *found.unwritten);
}

bool VocalithAudioModification::copyProjectArchiveForRegion(const juce::String& key, juce::MemoryBlock& out) const
{
    const auto archive = findProjectArchive(key);
    if (archive == nullptr)
        return false;
    out = *archive;
    return true;
}

void VocalithAudioModification::setProjectArchiveForRegion(const juce::String& key, const void* data, size_t size) const
{
    if (size == 0 || data == nullptr)
        return;
    setProjectArchiveForRegion(key, juce::MemoryBlock(data, size));
}

VocalithAudioModification::Archive VocalithAudioModification::setProjectArchiveForRegion(const juce::String& key,
                                                                                       juce::MemoryBlock&& archive) const
{
    if (archive.isEmpty() || key.isEmpty())
        return nullptr;
    const auto archived = std::make_shared<const juce::MemoryBlock>(std::move(archive));
    filed->fileEntry(key, { archived, nullptr });
    return archived;
}

void VocalithAudioModification::fileProjectForRegion(const juce::String& key, std::shared_ptr<const Project> project) const
{
    if (key.isEmpty() || project == nullptr)
        return;
    ArchiveEntry replaced;
    const auto filing = filed->fileEntry(key, { nullptr, std::move(project) }, &replaced);
    // The archive replaced is as large as the take: the writer lets go of it, not this thread.
    writer.queue([shared = filed, filing, replacedArchive = std::move(replaced.archive)]() mutable {
        replacedArchive.reset();
        std::shared_ptr<const Project> unwritten;
        {
            const juce::SpinLock::ScopedLockType hold(shared->lock);
            for (const auto& entry : shared->projectArchives)
                if (entry.second.filing == filing)
                    unwritten = entry.second.unwritten;
        }
        // Superseded by a newer filing, or written by a caller that needed it first.
        if (unwritten != nullptr)
            shared->writeArchive(filing, *unwritten);
    });
}

juce::uint64 VocalithAudioModification::Filed::fileEntry(const juce::String& key, ArchiveEntry entry, ArchiveEntry* replaced)
{
    // Staged in a map node of its own, so the lock is held only to swap it in (or link the node).
    decltype(projectArchives) staged;
    staged.emplace(key, std::move(entry));
    auto node = staged.extract(staged.begin());
    juce::uint64 filing = 0;
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        filing = node.mapped().filing = ++lastFiling;
        const auto it = projectArchives.find(key);
        if (it != projectArchives.end())
            std::swap(it->second, node.mapped());
        else
            projectArchives.insert(std::move(node));
    }
    // `node` now holds what was filed before, if anything: freed after the lock, here or by the caller.
    if (replaced != nullptr && !node.empty())
        *replaced = std::move(node.mapped());
    return filing;
}

VocalithAudioModification::Archive VocalithAudioModification::Filed::writeArchive(juce::uint64 filing, const Project& project)
{
    if (writingGate)
        writingGate();
    Archive written;
    try
    {
        juce::MemoryBlock bytes;
        if (!ProjectSerializer::toBinaryArchive(project, bytes) || bytes.isEmpty())
            return nullptr;
        written = std::make_shared<const juce::MemoryBlock>(std::move(bytes));
    }
    catch (const std::exception& e)
    {
        AppLogger::log(juce::String("ARA: writing a region's project archive failed: ") + e.what());
        return nullptr;
    }

    // Kept only while its filing is still the region's; the project it was written from is let
    // go of after the lock.
    std::shared_ptr<const Project> writtenFrom;
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        for (auto& entry : projectArchives)
            if (entry.second.filing == filing && entry.second.unwritten != nullptr)
            {
                entry.second.archive = written;
                writtenFrom.swap(entry.second.unwritten);
            }
    }
    return written;
}

bool VocalithAudioModification::hasProcessedAudioForRegion(const juce::String& key) const
{
    const juce::SpinLock::ScopedLockType hold(filed->lock);
    const auto it = filed->processedAudio.find(key);
    return it != filed->processedAudio.end() && it->second != nullptr && it->second->isPresent();
}

void VocalithAudioModification::setProcessedAudioForRegion(const juce::String& key, juce::AudioBuffer<float> audio,
                                                           double sampleRate, juce::int64 startSample) const
{
    auto record = std::make_shared<ProcessedRegionData>();
    record->audio = std::move(audio);
    record->sampleRate = sampleRate;
    record->startSample = startSample;
    juce::uint64 filing = 0;
    {
        const juce::SpinLock::ScopedLockType hold(filed->lock);
        filing = filed->processedFilings[key] = ++filed->lastFiling;
    }
    filed->installProcessedAudio(key, std::move(record), filing);
}

void VocalithAudioModification::fileProcessedAudioForRegion(const juce::String& key, ProcessedAudioBuild build)
{
    if (key.isEmpty() || build == nullptr)
        return;
    auto pending = std::make_shared<PendingProcessedAudio>();
    pending->build = std::move(build);
    {
        const juce::SpinLock::ScopedLockType hold(filed->lock);
        pending->filing = filed->processedFilings[key] = ++filed->lastFiling;
        filed->processedOnWriter[key] = pending;
    }
    makeOnWriter(key, std::move(pending));
}

void VocalithAudioModification::makeOnWriter(const juce::String& key, std::shared_ptr<PendingProcessedAudio> pending)
{
    writer.queue([shared = filed, key, pending = std::move(pending),
                  self = juce::WeakReference<VocalithAudioModification>(this)] {
        if (shared->makePendingProcessedAudio(key, *pending) != nullptr)
            juce::MessageManager::callAsync([self] {
                if (auto* modification = self.get())
                    modification->notifyProcessedAudioChanged();
            });
    });
}

std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>
VocalithAudioModification::Filed::makePendingProcessedAudio(const juce::String& key, PendingProcessedAudio& pending)
{
    std::shared_ptr<const ProcessedRegionData> record;
    {
        const std::lock_guard<std::mutex> making(pending.making);
        bool superseded = false;
        {
            const juce::SpinLock::ScopedLockType hold(lock);
            const auto it = processedFilings.find(key);
            superseded = it == processedFilings.end() || it->second != pending.filing;
        }
        // Left for a clone that shares it when superseded here.
        if (!pending.made && !superseded)
        {
            pending.made = true;
            const auto build = std::move(pending.build); // and what it holds, let go of on return
            try
            {
                pending.record = build(lookUpProcessedAudio(key));
            }
            catch (const std::exception& e)
            {
                AppLogger::log(juce::String("ARA: making a region's processed audio failed: ") + e.what());
            }
        }
        record = pending.record;
        if (record != nullptr)
            installProcessedAudio(key, record, pending.filing);
    }
    // Its entry goes (under whichever key it has now), freed after the lock.
    decltype(processedOnWriter)::node_type done;
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        for (auto it = processedOnWriter.begin(); it != processedOnWriter.end(); ++it)
            if (it->second.get() == &pending)
            {
                done = processedOnWriter.extract(it);
                break;
            }
    }
    return record;
}

void VocalithAudioModification::notifyProcessedAudioChanged()
{
    const auto scopes = ara::ARAContentUpdateScopes::samplesAreAffected();
    notifyContentChanged(scopes, true);
    for (auto* region : getPlaybackRegions())
        if (region != nullptr)
            region->notifyContentChanged(scopes, true);
}

void VocalithAudioModification::Filed::installProcessedAudio(const juce::String& key,
                                                             std::shared_ptr<const ProcessedRegionData> record,
                                                             juce::uint64 filing)
{
    // Staged in a map node of its own, so the lock is held only to swap it in (or link the node):
    // the renderers play the audio filed before until then, never the source.
    if (filingGate)
        filingGate();
    decltype(processedAudio) staged;
    staged.emplace(key, std::move(record));
    auto node = staged.extract(staged.begin());
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        const auto newest = processedFilings.find(key);
        if (newest == processedFilings.end() || newest->second != filing)
            return; // superseded (or its region went): `node` frees it after the lock
        const auto it = processedAudio.find(key);
        if (it != processedAudio.end())
            it->second.swap(node.mapped());
        else
            processedAudio.insert(std::move(node));
    }
    // `node` now holds the record replaced, if any: freed here, after the lock.
}

std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>
VocalithAudioModification::findProcessedAudio(const juce::String& key) const
{
    std::shared_ptr<PendingProcessedAudio> pending;
    {
        const juce::SpinLock::ScopedLockType hold(filed->lock);
        const auto it = filed->processedOnWriter.find(key);
        if (it != filed->processedOnWriter.end())
            pending = it->second;
    }
    if (pending != nullptr)
        filed->makePendingProcessedAudio(key, *pending);
    return filed->lookUpProcessedAudio(key);
}

std::shared_ptr<const VocalithAudioModification::ProcessedRegionData>
VocalithAudioModification::Filed::lookUpProcessedAudio(const juce::String& key) const
{
    const juce::SpinLock::ScopedLockType hold(lock);
    const auto it = processedAudio.find(key);
    return it != processedAudio.end() ? it->second : nullptr;
}

const VocalithAudioModification::ProcessedRegionData*
VocalithAudioModification::findProcessedAudioLocked(const juce::String& key) const
{
    const auto it = filed->processedAudio.find(key);
    return it != filed->processedAudio.end() ? it->second.get() : nullptr;
}

void VocalithAudioModification::refreshRegionKeys(const ara::ARAPlaybackRegion* leaving) const
{
    // Built outside the lock; the old list is freed here too, never on the audio thread.
    std::vector<std::pair<const ara::ARAPlaybackRegion*, juce::String>> keys;
    const auto persistentId = vocalithPersistentId(this);
    int index = 0;
    for (const auto* region : getPlaybackRegions())
    {
        if (leaving != nullptr && region == leaving)
            continue;
        if (region != nullptr)
            keys.emplace_back(region, vocalithRegionKeyForIndex(persistentId, index));
        ++index;
    }
    {
        const juce::SpinLock::ScopedLockType hold(filed->lock);
        filed->regionKeys.swap(keys);
    }
}

const VocalithAudioModification::ProcessedRegionData*
VocalithAudioModification::findProcessedAudioForRegionLocked(const ara::ARAPlaybackRegion* region) const noexcept
{
    for (const auto& [listed, key] : filed->regionKeys)
        if (listed == region)
            return key.isNotEmpty() ? findProcessedAudioLocked(key) : nullptr;
    return nullptr;
}

namespace
{
// Returns the map as it was, holding what was not moved (the removed region's entry).
template <typename Map>
Map shiftKeys(Map& map, const juce::String& persistentId, int removedIndex)
{
    Map shifted;
    for (auto& [key, value] : map)
    {
        const auto moved = vocalithRegionKeyAfterRemoval(key, persistentId, removedIndex);
        if (moved.isNotEmpty())
            shifted[moved] = std::move(value);
    }
    map.swap(shifted);
    return shifted;
}
} // namespace

void VocalithAudioModification::forgetRegionAndShiftLaterKeys(const juce::String& persistentId, int removedIndex) const
{
    // The removed region's audio is freed after the lock is released (declared before it).
    auto& f = *filed;
    decltype(f.processedAudio) leftAudio;
    decltype(f.projectArchives) leftArchives;
    const juce::SpinLock::ScopedLockType hold(f.lock);
    leftAudio = shiftKeys(f.processedAudio, persistentId, removedIndex);
    leftArchives = shiftKeys(f.projectArchives, persistentId, removedIndex);
    // A filing still on the writer for a key that moved or went is then superseded.
    shiftKeys(f.processedFilings, persistentId, removedIndex);
    shiftKeys(f.processedOnWriter, persistentId, removedIndex);
}

juce::StringArray VocalithAudioModification::getProjectArchiveKeys() const
{
    const juce::SpinLock::ScopedLockType hold(filed->lock);
    juce::StringArray keys;
    for (const auto& entry : filed->projectArchives)
        keys.add(entry.first);
    return keys;
}

juce::StringArray VocalithAudioModification::getProcessedAudioKeys() const
{
    const juce::SpinLock::ScopedLockType hold(filed->lock);
    juce::StringArray keys;
    for (const auto& entry : filed->processedAudio)
        keys.add(entry.first);
    return keys;
}
