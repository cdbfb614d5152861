#pragma once

// What the ARA document controller needs of the plug-in processor it is bound to: the region
// project store, the realtime player, the persistent project and the active region's follow-up.
// The plug-in processor implements it; tests bind a small stand-in processor.

#include <juce_core/juce_core.h>

#include <cstddef>

class AraRegionProjects;
class RealtimePitchProcessor;

namespace ara
{
class ARAPlaybackRegion;
}

class IAraProcessor
{
public:
    virtual ~IAraProcessor() = default;

    virtual AraRegionProjects& getAraRegionProjects() = 0;
    virtual RealtimePitchProcessor& getAraRealtimeProcessor() = 0;
    // The processor's persistent project bytes (its serializePersistentProjectState and
    // restorePersistentProjectState), for the document archive's base project.
    virtual bool storePersistentProjectForAra(juce::MemoryBlock& out) const = 0;
    virtual bool restorePersistentProjectFromAra(const void* data, size_t size) = 0;
    virtual void updateActiveAraRegionProperties(ara::ARAPlaybackRegion* region) = 0;
};
