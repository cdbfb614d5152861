#pragma once

// Canvas analysis of ARA playback regions: the analysed project of a region's span (read with a
// short silent lead-in, starting on a whole project frame: AraRegionRead) placed at the region on a
// timeline from 0 (as the piano roll draws region projects), and the bookkeeping that lets only
// the newest analysis complete.
// Message thread only.

#include "model/Project.h"
#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

class VocalithAudioModification;
class VocalithDocumentController;

class AraCanvasAnalysis
{
public:
    // One analysis as it was asked for.
    struct Request
    {
        juce::String key;
        VocalithAudioModification* modification = nullptr;
        double timelineStartSeconds = 0.0;
        // Where the analysed audio begins on the timeline.
        double bufferStartSeconds = 0.0;
        // The document controller that asked (null when none did); it vouches for the region at
        // completion, so nothing dangling is touched.
        VocalithDocumentController* controller = nullptr;
    };

    // Silence read before the region (less when it starts earlier on the timeline), so the
    // analysis meets the region's onset as it would on the whole timeline.
    static constexpr double leadInSeconds = 1.0;

    // A region project holds its audio from time 0, so its memory and its archive grow with the
    // region's end: past this end a region is not analysed (its archive would pass a gigabyte and
    // its copies several).
    static constexpr double maxTimelineSeconds = 30.0 * 60.0;
    // Whether a project placed at a region whose audio ends at `endSeconds` stays within it.
    static bool fitsTimeline(double endSeconds) noexcept { return endSeconds <= maxTimelineSeconds; }

    // Places a project analysed from `bufferStartSeconds` at the region: its audio, curves and
    // frames move to their absolute place on the timeline (silence from time 0 before them), the
    // timeline offset is the region's start (not below 0) and, while the start lies inside the
    // audio, the single range (start, audio end); so the audio's end is the region's end.
    static void placeAtRegion(Project& project, double timelineStartSeconds, double bufferStartSeconds = 0.0);

    // The analysis gave a project worth keeping: audio and an F0 curve. Without models it ends
    // with neither curve, and such a project must not settle as the region's.
    static bool holdsAnalysis(const Project& project);

    // Starts a request; every earlier one becomes stale. Returns its generation.
    uint64_t begin(Request request);
    // The request of this generation, ended now; nothing when a newer one began or it ended.
    std::optional<Request> finish(uint64_t generationToFinish);
    bool isCurrent(uint64_t generationToCheck) const noexcept { return pending.has_value() && generationToCheck == generation; }
    bool isRunning() const noexcept { return pending.has_value(); }

private:
    std::optional<Request> pending;
    uint64_t generation = 0;
};
