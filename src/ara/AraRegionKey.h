#pragma once

// Region keys: "<audio modification's persistent ID>:<index in its region list>". They index the
// processor's region projects and each modification's archives and processed audio.

#include "platform/AraLayer.h"

#include <juce_core/juce_core.h>

// Empty for a negative index or an empty ID.
juce::String vocalithRegionKeyForIndex(const juce::String& persistentId, int index);
// Empty when the region has no modification or is not in its list.
juce::String vocalithRegionKey(const ara::ARAPlaybackRegion* region);
// The region's position in its modification's list, or -1.
int vocalithRegionIndex(const ara::ARAPlaybackRegion* region);
juce::String vocalithPersistentId(const ara::ARAAudioModification* modification);

// A key after the region at `removedIndex` of `persistentId` left its list: keys of other
// modifications and of earlier regions stay, later ones move down one index, the removed region's
// key becomes empty.
juce::String vocalithRegionKeyAfterRemoval(const juce::String& key, const juce::String& persistentId, int removedIndex);
