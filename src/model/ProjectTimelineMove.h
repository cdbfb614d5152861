// Places a project's analysed take at a new start on the host timeline. The waveforms begin with
// as many silent samples as the start is long, and every per-frame series, note, chunk and the
// pending F0 render range follow by the same number of frames, so each frame still lies on the
// audio it was analysed from. Used by the plug-in view and by whoever keeps projects of the host.
#pragma once

#include "model/AudioData.h"

#include <cstdint>
#include <utility>
#include <vector>

class Note;
class Project;

class ProjectTimelineMove
{
public:
    enum class Result
    {
        unchanged,   // no move needed (same start within 1e-6 s)
        offsetOnly,  // no audio to move: only the stored start changed
        moved        // audio, curves and frames moved
    };

    // Moves to max(seconds, 0). Audio moves by round(t × rate) samples, frames by
    // round(t × rate / 512), rounding half away from zero. New mel frames are `silentMelFrame`,
    // the analyser's frame of silence, so that a render reaching into the lead-in stays silent;
    // when its band count does not fit, they hold silentMelValue() in every band.
    static Result moveTo(Project& project, double seconds, const std::vector<float>& silentMelFrame = {});

    // The mel's log floor: the lowest value a band can take.
    static float silentMelValue();

    // A frame index moved by `delta` frames, clamped to [0, INT32_MAX]; and the same for every
    // frame field of a note, a chunk range and a debug chunk (a take merged into a project moves
    // its pieces with these, so both keep one rounding).
    static int32_t shiftedFrame(int32_t frame, int64_t delta);
    static void shiftFrames(Note& note, int64_t delta);
    static void shiftFrames(std::pair<int32_t, int32_t>& chunkRange, int64_t delta);
    static void shiftFrames(AudioData::SegmentDebugChunk& chunk, int64_t delta);
};
