// Places a project's analysed take at a new start on the host timeline. The waveforms begin with
// as many silent samples as the start is long, and every per-frame series, note, chunk and the
// pending F0 render range follow by the same number of frames, so each frame still lies on the
// audio it was analysed from. Used by the plug-in view and by whoever keeps projects of the host.
#pragma once

#include <vector>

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
};
