#include "ara/VocalithAudioModification.h"

#include "ara/AraRegionKey.h"

VocalithAudioModification::VocalithAudioModification(ara::ARAAudioSource* audioSource,
                                                     ara::ARAAudioModificationHostRef hostRef,
                                                     const ara::ARAAudioModification* modificationToClone)
    : ara::ARAAudioModification(audioSource, hostRef, modificationToClone)
{
    const auto* other = dynamic_cast<const VocalithAudioModification*>(modificationToClone);
    if (other == nullptr)
        return;

    // Records and archives are never changed once filed: the clone shares them.
    {
        const juce::SpinLock::ScopedLockType hold(other->lock);
        for (const auto& [key, record] : other->processedAudio)
            if (record != nullptr && record->isPresent())
                processedAudio[key] = record;
        projectArchives = other->projectArchives;
    }
    if (other->archiveGate)
        other->archiveGate();
}

VocalithAudioModification::Archive VocalithAudioModification::findProjectArchive(const juce::String& key) const
{
    Archive found;
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        const auto it = projectArchives.find(key);
        if (it != projectArchives.end())
            found = it->second;
    }
    if (archiveGate)
        archiveGate();
    return found;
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
    const auto filed = std::make_shared<const juce::MemoryBlock>(std::move(archive));
    Archive replaced = filed;
    {
        const juce::SpinLock::ScopedLockType hold(lock);
        projectArchives[key].swap(replaced);
    }
    // `replaced` holds the archive filed before, if any: freed here, after the lock.
    return filed;
}

bool VocalithAudioModification::hasProcessedAudioForRegion(const juce::String& key) const
{
    const juce::SpinLock::ScopedLockType hold(lock);
    const auto it = processedAudio.find(key);
    return it != processedAudio.end() && it->second != nullptr && it->second->isPresent();
}

void VocalithAudioModification::setProcessedAudioForRegion(const juce::String& key, juce::AudioBuffer<float> audio,
                                                           double sampleRate, juce::int64 startSample) const
{
    // Built outside the lock, in a map node of its own, so the lock is held only to swap it in (or
    // link the node): the renderers play the audio filed before until then, never the source.
    auto record = std::make_shared<ProcessedRegionData>();
    record->audio = std::move(audio);
    record->sampleRate = sampleRate;
    record->startSample = startSample;
    if (filingGate)
        filingGate();
    decltype(processedAudio) staged;
    staged.emplace(key, std::move(record));
    auto node = staged.extract(staged.begin());
    {
        const juce::SpinLock::ScopedLockType hold(lock);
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
    const juce::SpinLock::ScopedLockType hold(lock);
    const auto it = processedAudio.find(key);
    return it != processedAudio.end() ? it->second : nullptr;
}

const VocalithAudioModification::ProcessedRegionData*
VocalithAudioModification::findProcessedAudioLocked(const juce::String& key) const
{
    const auto it = processedAudio.find(key);
    return it != processedAudio.end() ? it->second.get() : nullptr;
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
        const juce::SpinLock::ScopedLockType hold(lock);
        regionKeys.swap(keys);
    }
}

const VocalithAudioModification::ProcessedRegionData*
VocalithAudioModification::findProcessedAudioForRegionLocked(const ara::ARAPlaybackRegion* region) const noexcept
{
    for (const auto& [listed, key] : regionKeys)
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
    decltype(processedAudio) leftAudio;
    decltype(projectArchives) leftArchives;
    const juce::SpinLock::ScopedLockType hold(lock);
    leftAudio = shiftKeys(processedAudio, persistentId, removedIndex);
    leftArchives = shiftKeys(projectArchives, persistentId, removedIndex);
}

juce::StringArray VocalithAudioModification::getProjectArchiveKeys() const
{
    const juce::SpinLock::ScopedLockType hold(lock);
    juce::StringArray keys;
    for (const auto& entry : projectArchives)
        keys.add(entry.first);
    return keys;
}

juce::StringArray VocalithAudioModification::getProcessedAudioKeys() const
{
    const juce::SpinLock::ScopedLockType hold(lock);
    juce::StringArray keys;
    for (const auto& entry : processedAudio)
        keys.add(entry.first);
    return keys;
}
