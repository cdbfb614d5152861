/*
 * Moves a project along the timeline by replacing the silent lead-in that its stored offset stands
 * for. Old and new offsets are turned into samples and frames; each buffer and curve loses the old
 * lead-in and gains the new one, and every stored frame position shifts by the difference. The
 * stored offset and the real lead-in must agree, since the next move strips whatever the offset
 * says. The frame shifting helpers also serve ProjectTakeMerge.
 */
#include "model/ProjectTimelineMove.h"

#include "model/Project.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace
{
constexpr double kFrameSamples = 512.0;

int64_t roundedStart(double value)
{
    return std::max<int64_t>(static_cast<int64_t>(std::round(value)), 0); // std::round: half away from zero
}

// Drops the first `drop` samples of every channel and puts `pad` silent ones in front: only block
// pointers and the start offset change, the samples stay where they are.
void shiftBuffer(SampleBlocks& buffer, int64_t drop, int64_t pad)
{
    if (buffer.getNumChannels() == 0)
        return;
    // A buffer shorter than the old lead-in is emptied, not overrun.
    drop = std::min<int64_t>(drop, buffer.getNumSamples());
    // Checked before either change, so a throw leaves this buffer as it was.
    if (static_cast<int64_t>(buffer.getNumSamples()) - drop + pad > std::numeric_limits<int>::max())
        throw std::length_error("take too long to move");
    // Dropping comes first so that the old lead-in goes, not part of the new silence. 48000
    // samples with drop 4800 and pad 9600 end up as 52800.
    buffer.addLeadIn(-drop);
    buffer.addLeadIn(pad);
}

template <typename T>
void shiftSeries(std::vector<T>& series, int64_t drop, int64_t pad, const T& fill)
{
    // An absent series stays absent: padding it would make an unanalysed take look analysed.
    if (series.empty())
        return;
    // Keeps the erase below within the series when it is shorter than the old lead-in.
    drop = std::min<int64_t>(drop, static_cast<int64_t>(series.size()));
    series.erase(series.begin(), series.begin() + static_cast<std::ptrdiff_t>(drop));
    series.insert(series.begin(), static_cast<size_t>(pad), fill);
}

int32_t shifted(int32_t frame, int64_t delta)
{
    return ProjectTimelineMove::shiftedFrame(frame, delta);
}
} // namespace

// Adds in 64 bits, then clamps to 0 and the int32 maximum. Each end of a range is clamped on its
// own, so 5 to 20 moved by -8 becomes 0 to 12 and loses length.
int32_t ProjectTimelineMove::shiftedFrame(int32_t frame, int64_t delta)
{
    const int64_t moved = std::max<int64_t>(static_cast<int64_t>(frame) + delta, 0);
    return static_cast<int32_t>(std::min<int64_t>(moved, std::numeric_limits<int32_t>::max()));
}

// Source and timeline positions move together, which keeps any distance between them unless a
// clamp applies.
void ProjectTimelineMove::shiftFrames(Note& note, int64_t delta)
{
    note.srcStartFrame = shifted(note.srcStartFrame, delta);
    note.srcEndFrame = shifted(note.srcEndFrame, delta);
    note.startFrame = shifted(note.startFrame, delta);
    note.endFrame = shifted(note.endFrame, delta);
}

void ProjectTimelineMove::shiftFrames(std::pair<int32_t, int32_t>& chunkRange, int64_t delta)
{
    chunkRange.first = shifted(chunkRange.first, delta);
    chunkRange.second = shifted(chunkRange.second, delta);
}

void ProjectTimelineMove::shiftFrames(AudioData::SegmentDebugChunk& chunk, int64_t delta)
{
    chunk.startFrame = shifted(chunk.startFrame, delta);
    chunk.endFrame = shifted(chunk.endFrame, delta);
    for (auto& event : chunk.events)
    {
        event.startFrame = shifted(event.startFrame, delta);
        event.endFrame = shifted(event.endFrame, delta);
        event.attachedStartFrame = shifted(event.attachedStartFrame, delta);
    }
}

// Natural log of a tiny floor, about -23.03; a log-mel level of 0 would mean an amplitude of 1,
// far from silence.
float ProjectTimelineMove::silentMelValue()
{
    return std::log(1e-10f);
}

ProjectTimelineMove::Result ProjectTimelineMove::moveTo(Project& project, double seconds,
                                                       const std::vector<float>& silentMelFrame)
{
    auto& audio = project.audioData;
    const double newOffset = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    const double oldOffset = std::isfinite(audio.timelineOffsetSeconds) ? std::max(audio.timelineOffsetSeconds, 0.0)
                                                                         : 0.0;

    // With no audio or no sample rate there is no lead-in to rebuild, so only the offset is
    // recorded and frame positions stay put.
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
    {
        audio.timelineOffsetSeconds = newOffset;
        return Result::offsetOnly;
    }
    // A microsecond is far below one sample (about 20.8 µs at 48 kHz). The stored offset is not
    // updated either.
    if (std::abs(newOffset - oldOffset) < 1e-6)
        return Result::unchanged;

    const double rate = audio.sampleRate;
    // Both ends are rounded from absolute times rather than from their difference, so rounding
    // errors do not build up over repeated moves. At 44100 Hz, going from 1.0 s to 1.5 s gives
    // frames 86 and 129.
    const int64_t oldSample = roundedStart(oldOffset * rate);
    const int64_t newSample = roundedStart(newOffset * rate);
    const int64_t oldFrame = roundedStart(oldOffset * rate / kFrameSamples);
    const int64_t newFrame = roundedStart(newOffset * rate / kFrameSamples);

    shiftBuffer(audio.waveform, oldSample, newSample);
    shiftBuffer(audio.originalWaveform, oldSample, newSample);

    if (!audio.melSpectrogram.empty())
    {
        // Takes the band count from the first frame after the old lead-in, or from the last frame
        // if the mel is shorter.
        const auto index = static_cast<size_t>(std::min<int64_t>(
            static_cast<int64_t>(audio.melSpectrogram.size()) - 1, oldFrame));
        const size_t bands = audio.melSpectrogram[index].size();
        const auto padding = silentMelFrame.size() == bands ? silentMelFrame : std::vector<float>(bands, silentMelValue());
        shiftSeries(audio.melSpectrogram.edit(), oldFrame, newFrame, padding);
    }
    shiftSeries(audio.f0, oldFrame, newFrame, 0.0f);
    shiftSeries(audio.baseF0, oldFrame, newFrame, 0.0f);
    shiftSeries(audio.basePitch, oldFrame, newFrame, 0.0f);
    shiftSeries(audio.deltaPitch, oldFrame, newFrame, 0.0f);
    shiftSeries(audio.voicedMask, oldFrame, newFrame, false);
    shiftSeries(audio.vadMask, oldFrame, newFrame, false);

    // Equals the net shift of the series above: with 86 frames dropped and 129 added, curve index
    // 86 lands on 129, and a note at 86 follows it by 43.
    const int64_t delta = newFrame - oldFrame;
    for (auto& note : project.notes)
        shiftFrames(note, delta);
    for (auto& range : audio.segmentChunkRanges)
        shiftFrames(range, delta);
    for (auto& chunk : audio.segmentDebugChunks)
        shiftFrames(chunk, delta);
    // A drawn edit still waiting for its render must be rendered where its frames now are.
    if (project.hasF0DirtyRange())
    {
        project.f0DirtyStart = shifted(project.f0DirtyStart, delta);
        project.f0DirtyEnd = shifted(project.f0DirtyEnd, delta);
    }

    // Written last, so if a buffer is too long and throws, the old offset is still stored.
    audio.timelineOffsetSeconds = newOffset;
    return Result::moved;
}
