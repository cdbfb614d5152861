#pragma once

// What the ARA document controller needs of the plug-in processor it is bound to: the region
// project store, the realtime player, the persistent project, the active region's follow-up and
// the canvas analysis of regions.
// The plug-in processor implements it; tests bind a small stand-in processor.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

class AraRegionProjects;
class AraRegionRead;
class RealtimePitchProcessor;
class VocalithAudioModification;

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
    // The processor's own project serves a region spanning (start, end) of the host's timeline.
    // A processor without a project of its own serves none.
    virtual bool restoredAraProjectAppearsToCover(double, double) const { return false; }
    // Region projects were restored into the store: those marked for render (their clips may not
    // sound as the project says) are rendered again. A processor that renders nothing ignores it.
    virtual void renderMarkedAraRegionProjects() {}
    // Analyses a region's audio for the editor's canvas: `read` gives one channel at the source's
    // rate, beginning at its buffer start on the timeline (a short silent lead-in, then the region
    // at its playback place). Made on the host's thread; read it on a worker, not on the calling
    // thread (a long take's read would stall the host). A processor that shows no canvas ignores it.
    virtual void analyzeAraRegionForCanvas(const juce::String& /*key*/, VocalithAudioModification*,
                                           double /*timelineStartSeconds*/, std::shared_ptr<AraRegionRead> /*read*/)
    {
    }
};
