/*
 * Moves a freshly analysed project to its region's place on the timeline and keeps track of one
 * pending request. begin() replaces that request and hands out a new generation number. finish()
 * gives the request back for that number once, and nothing for a number that has been overtaken.
 */
#include "ara/AraCanvasAnalysis.h"

#include "engine/EditorController.h"
#include "model/ProjectTimelineMove.h"

#include <algorithm>
#include <cmath>

void AraCanvasAnalysis::placeAtRegion(Project& project, double timelineStartSeconds, double bufferStartSeconds)
{
    auto& audio = project.audioData;
    // The analysed take starts at 0; the same move as a later one puts it in place.
    audio.timelineOffsetSeconds = 0.0;
    ProjectTimelineMove::moveTo(project, bufferStartSeconds, EditorController::silentMelFrame(audio.sampleRate));
    const double start = std::max(timelineStartSeconds, 0.0);
    audio.timelineOffsetSeconds = start;
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
        return;
    // Measured after the move, so the silence put before the audio counts: 4 s of audio moved to
    // 10 s gives 14 s, and the range becomes 10 to 14.
    const float duration = static_cast<float>(audio.waveform.getNumSamples()) / static_cast<float>(audio.sampleRate);
    if (start < duration)
        audio.playbackRegionRanges = { { start, static_cast<double>(duration) } };
}

bool AraCanvasAnalysis::holdsAnalysis(const Project& project)
{
    return project.audioData.waveform.getNumSamples() > 0 && !project.audioData.f0.empty();
}

uint64_t AraCanvasAnalysis::begin(Request request)
{
    pending = std::move(request);
    return ++generation;
}

std::optional<AraCanvasAnalysis::Request> AraCanvasAnalysis::finish(uint64_t generationToFinish)
{
    if (!isCurrent(generationToFinish))
        return std::nullopt;
    auto request = std::move(pending);
    // Moving out of an optional leaves it engaged, so without this reset the same generation could
    // finish twice.
    pending.reset();
    return request;
}
