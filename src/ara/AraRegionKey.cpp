/*
 * Builds and adjusts the text keys that tell regions apart by their modification's ID and their
 * place in its list. A key follows from the current list order, so it holds until an earlier
 * region of the same modification is removed. Stored keys then have to go through
 * vocalithRegionKeyAfterRemoval() with the index the region had before it left.
 */
#include "ara/AraRegionKey.h"

#include <algorithm>

juce::String vocalithRegionKeyForIndex(const juce::String& persistentId, int index)
{
    if (index < 0 || persistentId.isEmpty())
        return {};
    return persistentId + ":" + juce::String(index);
}

juce::String vocalithPersistentId(const ara::ARAAudioModification* modification)
{
    if (modification == nullptr)
        return {};
    return juce::String::fromUTF8(modification->getPersistentID().c_str());
}

std::vector<ara::ARAPlaybackRegion*> vocalithDocumentRegions(const ara::ARADocument* document)
{
    std::vector<ara::ARAPlaybackRegion*> regions;
    if (document == nullptr)
        return regions;
    for (auto* source : document->getAudioSources())
        if (source != nullptr)
            for (auto* modification : source->getAudioModifications())
                if (modification != nullptr)
                    for (auto* region : modification->getPlaybackRegions())
                        if (region != nullptr)
                            regions.push_back(region);
    return regions;
}

int vocalithRegionIndex(const ara::ARAPlaybackRegion* region)
{
    const auto* modification = region != nullptr ? region->getAudioModification() : nullptr;
    if (modification == nullptr)
        return -1;
    const auto& list = modification->getPlaybackRegions();
    const auto it = std::find(list.begin(), list.end(), region);
    return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

juce::String vocalithRegionKey(const ara::ARAPlaybackRegion* region)
{
    // A null region also ends up here as -1, so the dereference below is reached with a valid
    // region and modification.
    const int index = vocalithRegionIndex(region);
    if (index < 0)
        return {};
    return vocalithRegionKeyForIndex(vocalithPersistentId(region->getAudioModification()), index);
}

juce::String vocalithRegionKeyAfterRemoval(const juce::String& key, const juce::String& persistentId, int removedIndex)
{
    // Splits at the last colon, since the persistent ID may contain colons of its own.
    const int colon = key.lastIndexOfChar(':');
    if (colon < 0 || key.substring(0, colon) != persistentId)
        return key;
    const auto indexText = key.substring(colon + 1);
    // getIntValue() gives 0 for text without digits, which would pass for the first region, so
    // such a key is returned unchanged.
    if (indexText.isEmpty() || !indexText.containsOnly("0123456789"))
        return key;
    const int index = indexText.getIntValue();
    if (index < removedIndex)
        return key;
    if (index == removedIndex)
        return {};
    // When index 1 is removed, "take:2" becomes "take:1", while "take:0" stays and "take:1" turns
    // empty.
    return vocalithRegionKeyForIndex(persistentId, index - 1);
}
