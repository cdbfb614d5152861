#pragma once

// Region keys: "<audio modification's persistent ID>:<index in its region list>". They index the
// processor's region projects and each modification's archives and processed audio.

#include "platform/AraLayer.h"

#include <juce_core/juce_core.h>

#include <vector>

// Empty for a negative index or an empty ID.
juce::String vocalithRegionKeyForIndex(const juce::String& persistentId, int index);
// Empty when the region has no modification or is not in its list.
juce::String vocalithRegionKey(const ara::ARAPlaybackRegion* region);
// The region's position in its modification's list, or -1.
int vocalithRegionIndex(const ara::ARAPlaybackRegion* region);
juce::String vocalithPersistentId(const ara::ARAAudioModification* modification);
// Every playback region of the document, source by source and modification by modification.
std::vector<ara::ARAPlaybackRegion*> vocalithDocumentRegions(const ara::ARADocument* document);

// A key after the region at `removedIndex` of `persistentId` left its list: keys of other
// modifications and of earlier regions stay, later ones move down one index, the removed region's
// key becomes empty.
juce::String vocalithRegionKeyAfterRemoval(const juce::String& key, const juce::String& persistentId, int removedIndex);
