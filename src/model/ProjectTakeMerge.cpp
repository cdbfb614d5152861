/*
 * Writes one analysed take into a project that already holds audio, or hands a first take to
 * ProjectTimelineMove. The start in seconds becomes one sample offset for the waveforms and one
 * frame offset for everything counted in frames. Audio and curves are overwritten in place,
 * growing where the take reaches past their end. Notes, ranges and chunks that touch the take's
 * span are then removed before shifted copies of the take's own are appended, an order that keeps
 * the new entries from being removed too.
 */
#include "model/ProjectTakeMerge.h"

#include "model/Project.h"
#include "model/ProjectTimelineMove.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace
{
// Samples per analysis frame; must equal the constant in ProjectTimelineMove.cpp, or merged and
// moved takes would land on different frames.
constexpr double kFrameSamples = 512.0;

int64_t roundedStart(double value)
{
    return std::max<int64_t>(static_cast<int64_t>(std::round(value)), 0); // std::round: half away from zero
}

// Grows `target` to hold `source` at `offset` (new space silent, existing audio kept), then copies it in.
void overlay(SampleBlocks& target, const SampleBlocks& source, int64_t offset)
{
    const int sourceLength = source.getNumSamples();
    // An empty source returns before any growth, so the target gains no silence up to `offset`.
    if (sourceLength <= 0 || source.getNumChannels() <= 0)
        return;
    // Summed in 64 bits because the buffer length is an int and the sum may exceed it.
    const int64_t needed = offset + sourceLength;
    if (needed > std::numeric_limits<int>::max())
        throw std::length_error("merged take too long");

    // Neither dimension shrinks: 300 samples written at 200 into a target of 1000 need 500, so the
    // length stays 1000 and the tail survives.
    const int channels = std::max(target.getNumChannels(), source.getNumChannels());
    const int length = static_cast<int>(std::max<int64_t>(target.getNumSamples(), needed));
    if (channels != target.getNumChannels() || length != target.getNumSamples())
        target.setSize(channels, length);

    for (int ch = 0; ch < source.getNumChannels(); ++ch)
        source.forEachPiece(ch, 0, sourceLength, [&](const float* data, int64_t position, int n) {
            target.writeRange(ch, offset + position, data, n);
        });
}

// Same idea for per-frame data. With 10 target frames, offset 14 and 5 source frames, the target
// grows to 19: frames 10 to 13 take `fill`, 14 to 18 the source. `offset` must not be negative,
// which roundedStart ensures.
template <typename T>
void overlaySeries(std::vector<T>& target, const std::vector<T>& source, int64_t offset, const T& fill)
{
    if (source.empty())
        return;
    const auto needed = static_cast<size_t>(offset) + source.size();
    if (target.size() < needed)
        target.resize(needed, fill);
    std::copy(source.begin(), source.end(), target.begin() + static_cast<std::ptrdiff_t>(offset));
}

// Both spans are half-open, so a note ending at frame 100 does not overlap a span starting at 100.
bool overlapsSpan(int64_t start, int64_t end, int64_t spanStart, int64_t spanEnd)
{
    return ! (start >= spanEnd || end <= spanStart);
}

} // namespace

void ProjectTakeMerge::placeFirstTake(Project& take, double seconds, const std::vector<float>& silentMelFrame)
{
    // moveTo strips the stored offset as old lead-in. This take has none, so a leftover offset
    // would cut real audio from its front.
    take.audioData.timelineOffsetSeconds = 0.0;
    ProjectTimelineMove::moveTo(take, seconds, silentMelFrame);
}

std::pair<int, int> ProjectTakeMerge::mergeInto(Project& project, const Project& take, double seconds,
                                                const std::vector<float>& silentMelFrame)
{
    auto& into = project.audioData;
    const auto& from = take.audioData;
    const double start = std::isfinite(seconds) ? std::max(seconds, 0.0) : 0.0;
    const double rate = into.sampleRate < 2 ? 1.0 : static_cast<double>(into.sampleRate);
    const int64_t sampleOffset = roundedStart(start * rate);
    // Derived from the seconds, not from the rounded sample offset. At 44100 Hz, 1.5 s gives
    // sample 66150 and frame 129 (66150 / 512 = 129.2), so the frame grid may sit up to half a
    // frame away from the audio.
    const int64_t frameOffset = roundedStart(start * rate / kFrameSamples);
    // A partly filled last frame counts: 1000 samples make 2 frames. The minimum of 1 keeps the
    // span from being empty.
    const int64_t frames = std::max<int64_t>(
        static_cast<int64_t>(std::ceil(static_cast<double>(from.waveform.getNumSamples()) / kFrameSamples)), 1);
    const int64_t spanEnd = frameOffset + frames;
    // Frame positions are stored as int32; checking here means this throw happens before the
    // project is touched.
    if (spanEnd > std::numeric_limits<int32_t>::max())
        throw std::length_error("merged take too long");

    overlay(into.waveform, from.waveform, sampleOffset);
    overlay(into.originalWaveform, from.originalWaveform, sampleOffset);

    overlaySeries(into.f0, from.f0, frameOffset, 0.0f);
    overlaySeries(into.baseF0, from.baseF0, frameOffset, 0.0f);
    overlaySeries(into.basePitch, from.basePitch, frameOffset, 0.0f);
    overlaySeries(into.deltaPitch, from.deltaPitch, frameOffset, 0.0f);
    overlaySeries(into.voicedMask, from.voicedMask, frameOffset, false);
    overlaySeries(into.vadMask, from.vadMask, frameOffset, false);

    if (! from.melSpectrogram.empty())
    {
        // Gap frames between the two takes are silence with the mel's band count; an empty
        // frame would read as level 0 in every band, which the vocoder plays as noise.
        const size_t bands = ! into.melSpectrogram.empty() ? into.melSpectrogram.front().size()
                                                           : from.melSpectrogram.front().size();
        const auto gap = silentMelFrame.size() == bands
                             ? silentMelFrame
                             : std::vector<float>(bands, ProjectTimelineMove::silentMelValue());
        overlaySeries(into.melSpectrogram.edit(), from.melSpectrogram.values(), frameOffset, gap);
    }

    auto& notes = project.notes;
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [&](const Note& n) {
                                   // A note is dropped whole even if only part of it lies in the
                                   // span: with a span of 100 to 200, a note at 90 to 110 goes.
                                   // The source frames decide, not startFrame and endFrame.
                                   return overlapsSpan(n.srcStartFrame, n.srcEndFrame, frameOffset, spanEnd);
                               }),
                notes.end());
    for (auto note : take.notes)
    {
        // The take counts from its own frame 0, so the frame offset is the full shift.
        ProjectTimelineMove::shiftFrames(note, frameOffset);
        note.id = 0; // ids of the take mean nothing in the project
        project.addNote(std::move(note));
    }

    auto& ranges = into.segmentChunkRanges;
    ranges.erase(std::remove_if(ranges.begin(), ranges.end(),
                                [&](const auto& r) { return overlapsSpan(r.first, r.second, frameOffset, spanEnd); }),
                 ranges.end());
    for (auto r : from.segmentChunkRanges)
    {
        ProjectTimelineMove::shiftFrames(r, frameOffset);
        ranges.push_back(r);
    }

    auto& chunks = into.segmentDebugChunks;
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(),
                                [&](const AudioData::SegmentDebugChunk& c) {
                                    return overlapsSpan(c.startFrame, c.endFrame, frameOffset, spanEnd);
                                }),
                 chunks.end());
    for (auto chunk : from.segmentDebugChunks)
    {
        ProjectTimelineMove::shiftFrames(chunk, frameOffset);
        chunks.push_back(std::move(chunk));
    }

    const double oldOffset = std::isfinite(into.timelineOffsetSeconds) ? std::max(into.timelineOffsetSeconds, 0.0)
                                                                        : 0.0;
    // A take at 2 s in a project at 4 s gives 2; a take at 8 s leaves 4.
    into.timelineOffsetSeconds = std::min(start, oldOffset);
    // The end follows the length of f0, not the audio span used for the notes: 200 values at frame
    // 129 return [129, 329), and an empty f0 returns an empty range.
    const auto curvesEnd = std::min<int64_t>(frameOffset + static_cast<int64_t>(from.f0.size()),
                                             std::numeric_limits<int32_t>::max());
    return { static_cast<int>(frameOffset), static_cast<int>(curvesEnd) };
}
