/*
 * Turns detector events, or the pitch track alone, into notes on the project, with frame indices
 * as positions and exclusive ends. The event path first records chunk ranges and the events inside
 * them, then adds a note for each pitched event that is long enough. Boundary refinement runs on
 * existing notes: it reads the rests back from those recorded chunks and combines them with the
 * voice-activity mask to widen note edges. The pitch-only path needs no events; it splits where
 * the voiced pitch settles away from the current semitone, then rebuilds the curves.
 */
#include "engine/NoteSegmentation.h"

#include "curves/PitchCurveProcessor.h"
#include "model/Project.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

namespace
{
constexpr int kHop = 512;
constexpr float kAgreeSemitones = 0.5f;   // an event this near the frames keeps its own pitch
constexpr float kFramesSpread = 2.5f;     // frames spread wider than this (10th to 90th percentile)
                                          // disagree among themselves: a glide, two notes

// The pitch of the frames under [start, end) when they agree among themselves and the event's
// pitch stands apart from them (a detector that read a harmonic the vowel lifted): their median.
std::optional<float> framePitchFor(const AudioData& audio, int start, int end, float eventMidi)
{
    std::vector<float> midi;
    const int limit = std::min({ end, static_cast<int>(audio.f0.size()), static_cast<int>(audio.voicedMask.size()) });
    for (int j = std::max(start, 0); j < limit; ++j)
    {
        const float hz = audio.f0[static_cast<size_t>(j)];
        if (audio.voicedMask[static_cast<size_t>(j)] && hz > 0.0f && std::isfinite(hz))
            midi.push_back(69.0f + 12.0f * std::log2(hz / 440.0f));
    }
    // The length is the event's own, not clipped to the arrays, so frames beyond their end count
    // as unusable. A 20-frame event needs 10 usable frames; even the shortest needs 3.
    if (midi.size() < 3 || 2 * midi.size() < static_cast<size_t>(end - start))
        return std::nullopt;
    std::sort(midi.begin(), midi.end());
    // The index is truncated, so small sets lean low: of 4 sorted values, low is the first, the
    // median the second and high the third.
    const auto at = [&midi](float share) { return midi[static_cast<size_t>(share * static_cast<float>(midi.size() - 1))]; };
    const float low = at(0.1f);
    const float high = at(0.9f);
    if (high - low > kFramesSpread)
        return std::nullopt;
    // With frames between 59.8 and 60.2, an event at 60.6 keeps its pitch (the limit is 60.7),
    // while one at 72 is replaced by the median.
    if (eventMidi >= low - kAgreeSemitones && eventMidi <= high + kAgreeSemitones)
        return std::nullopt;
    return at(0.5f);
}
} // namespace

// The chunk lists are appended to, not cleared. Events must be on the same frame grid as f0.
void NoteSegmentation::buildNotesFromEvents(Project& target, const std::vector<GAMEDetector::NoteEvent>& events,
                                            const std::vector<GAMEDetector::ChunkRange>& chunks)
{
    auto& audio = target.audioData;
    const int T = static_cast<int>(audio.f0.size());

    for (size_t k = 0; k < chunks.size(); ++k)
    {
        int start = chunks[k].startSample / kHop;
        // Rounded up so that a partly covered last frame belongs to the chunk: samples 1000 to
        // 2000 become frames 1 to 4, end exclusive. The 64-bit sum keeps a large end sample from
        // overflowing.
        int end = static_cast<int>((static_cast<int64_t>(chunks[k].endSample) + 511) / kHop);
        start = std::max(0, std::min(T, start));
        end = std::max(start, std::min(T, end));
        audio.segmentChunkRanges.emplace_back(start, end);

        AudioData::SegmentDebugChunk chunk;
        chunk.chunkIndex = static_cast<int>(k);
        chunk.startFrame = start;
        chunk.endFrame = end;
        chunk.shortRestThreshold = 0;
        for (const auto& e : events)
        {
            // The start frame alone decides membership, and the end may lie past the chunk.
            // Outward rounding can make neighbouring chunks share a frame; an event starting there
            // is listed in both.
            if (e.startFrame < start || e.startFrame >= end)
                continue;
            AudioData::SegmentDebugEvent d;
            d.startFrame = e.startFrame;
            d.endFrame = e.endFrame;
            d.attachedStartFrame = e.startFrame;
            d.midiNote = e.midiNote;
            d.isRest = e.isRest;
            // Seconds per frame: kHop / 44100.
            d.durationSeconds = static_cast<float>(e.endFrame - e.startFrame) * 0.011609977f;
            d.durationFrames = e.endFrame - e.startFrame;
            chunk.events.push_back(d);
        }
        audio.segmentDebugChunks.push_back(std::move(chunk));
    }
    if (audio.segmentChunkRanges.empty())
        audio.segmentChunkRanges.emplace_back(0, T);

    for (const auto& e : events)
    {
        if (e.isRest)
            continue;
        // An event past the last frame shrinks to a single frame here, and the length test below
        // then drops it. With no frames at all the result is 0 to 1, dropped the same way.
        const int s = std::max(0, std::min(T - 1, e.startFrame));
        const int end = std::max(s + 1, std::min(T, e.endFrame));
        if (end - s < 3)
            continue;
        Note note;
        note.srcStartFrame = note.startFrame = s;
        note.srcEndFrame = note.endFrame = end;
        note.midiNote = note.originalMidiNote = framePitchFor(audio, s, end, e.midiNote).value_or(e.midiNote);
        note.f0Values.assign(audio.f0.begin() + s, audio.f0.begin() + end);
        target.addNote(std::move(note));
    }
}

// Neighbours are found by index, so notes must be in time order. The previous note's end is
// already refined when a note is handled, the next one's start is not, so an earlier note claims a
// shared gap first.
void NoteSegmentation::refineBoundaries(Project& target)
{
    const auto& audio = target.audioData;
    const int V = static_cast<int>(audio.vadMask.size());
    const int T = static_cast<int>(audio.f0.size());
    const auto vad = [&audio](int j) { return static_cast<bool>(audio.vadMask[static_cast<size_t>(j)]); };
    // Needs a < b, both within the mask: an empty range would divide by zero.
    const auto coverage = [&](int a, int b) {
        int active = 0;
        for (int j = a; j < b; ++j)
            active += vad(j) ? 1 : 0;
        return static_cast<float>(active) / static_cast<float>(b - a);
    };

    std::vector<std::pair<int, int>> rests;
    for (const auto& chunk : audio.segmentDebugChunks)
        for (const auto& e : chunk.events)
            if (e.isRest && e.endFrame > e.startFrame)
                rests.emplace_back(e.startFrame, e.endFrame);

    auto& notes = target.notes;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        auto& note = notes[i];
        const int start = note.startFrame;
        const int end = note.endFrame;
        if (end <= start)
            continue;
        const int prevEnd = i > 0 ? notes[i - 1].endFrame : 0;
        const int nextStart = i + 1 < notes.size() ? notes[i + 1].startFrame : V;

        int newStart = start;
        // A start equal to V is still allowed, since the walk reads only the frame before it. It
        // moves back at most 14 frames and never into the previous note.
        if (start <= V)
        {
            const int lower = std::max(prevEnd, start - 14);
            while (newStart > lower && newStart >= 1 && vad(newStart - 1))
                --newStart;
        }

        int newEnd = end;
        // Stops at the first inactive frame: with end 200 and the next note at 206, silence at 203
        // gives 203, unbroken activity gives 206.
        if (nextStart > end && end >= 0 && end < V)
        {
            const int limit = std::min({ end + 10, nextStart, V });
            int j = end;
            while (j < limit && vad(j))
                ++j;
            newEnd = j < limit ? j : std::max(limit, end + 1);
        }

        // A short rest near an edge may be absorbed although the walk above stopped at a silent
        // frame, if 30% of the span is active. For start 100, rest 82 to 98 and an earlier
        // previous end, 6 active frames of 18 suffice, and the start becomes 86, held by the
        // 14-frame cap. Distances use the original edges, so rests don't chain.
        for (const auto& [rs, re] : rests)
        {
            const int length = re - rs;
            if (length < 1 || length > 18)
                continue;
            if (start - re >= 0 && start - re <= 4)
            {
                const int from = std::max(prevEnd, rs);
                if (from < newStart && from < start && V > 0)
                {
                    const int a = std::max(from, 0);
                    const int b = std::min(start, V);
                    if (b > a && coverage(a, b) >= 0.3f)
                        newStart = std::max(from, start - 14);
                }
            }
            if (rs - end >= 0 && rs - end <= 4)
            {
                const int to = std::min(re, nextStart);
                if (to > newEnd && to > end && V > 0)
                {
                    const int a = std::max(end, 0);
                    const int b = std::min(to, V);
                    if (b > a && coverage(a, b) >= 0.3f)
                        newEnd = std::min(end + 10, to);
                }
            }
        }

        // The previous end wins over an overlap, and a note keeps at least one frame: a note at
        // 100 to 108 after an end of 110 becomes 110 to 111. The second pair of clamps keeps the
        // slice of f0 in range.
        int s = std::max(prevEnd, newStart);
        int e = std::max(std::min(newEnd, nextStart), s + 1);
        s = std::min(std::max(s, 0), T - 1);
        e = std::max(std::min(e, T), s + 1);
        note.startFrame = note.srcStartFrame = s;
        note.endFrame = note.srcEndFrame = e;
        note.f0Values.assign(audio.f0.begin() + s, audio.f0.begin() + std::min(e, T));
    }
}

// Unvoiced frames neither close a note nor reset the counter, so the same pitch on both sides of a
// gap stays one note.
void NoteSegmentation::segmentFromF0(Project& target)
{
    const auto& audio = target.audioData;
    const auto& f0 = audio.f0;
    const auto& voiced = audio.voicedMask;
    const int T = static_cast<int>(f0.size());
    const int voicedLength = static_cast<int>(voiced.size());
    const auto midi = [&f0](int j) {
        const float hz = f0[static_cast<size_t>(j)];
        return hz > 0.0f ? 12.0f * std::log2(hz * (1.0f / 440.0f)) + 69.0f : 0.0f;
    };
    const auto isVoiced = [&](int j) { return j < voicedLength && voiced[static_cast<size_t>(j)]; };

    // Spans under 5 frames are dropped, not merged into a neighbour. The pitch is the mean of the
    // voiced frames only, though the span may include unvoiced ones.
    const auto emit = [&](int s, int e) {
        if (e - s < 5)
            return;
        double sum = 0.0;
        int count = 0;
        for (int j = s; j < e; ++j)
            if (isVoiced(j) && f0[static_cast<size_t>(j)] > 0.0f)
            {
                sum += midi(j);
                ++count;
            }
        if (count == 0)
            return;
        Note note;
        note.srcStartFrame = note.startFrame = s;
        note.srcEndFrame = note.endFrame = e;
        note.midiNote = note.originalMidiNote = static_cast<float>(sum / count);
        note.f0Values.assign(f0.begin() + s, f0.begin() + e);
        target.addNote(std::move(note));
    };

    bool open = false;
    int start = 0, current = 0, counter = 0, candidate = 0;
    for (int j = 0; j < T; ++j)
    {
        if (!isVoiced(j))
            continue;
        const float m = midi(j);
        const int r = static_cast<int>(std::round(m));
        if (!open)
        {
            open = true;
            start = j;
            current = r;
            counter = 0;
            continue;
        }
        // The distance test matters at the half: 60.5 rounds to 61 but still belongs to 60.
        if (r == current || std::abs(m - static_cast<float>(current)) <= 0.5f)
        {
            counter = 0;
            continue;
        }
        if (counter == 0)
            candidate = j;
        // The third deviating voiced frame in a row splits, back at the first of them: after 60,
        // frames 40, 41 and 42 at 62 end the old note at 40. The three need not agree; the last
        // sets the new semitone.
        if (counter >= 2)
        {
            emit(start, candidate);
            start = candidate;
            current = r;
            counter = 0;
        }
        else
            ++counter;
    }
    // The last note runs to T, including trailing unvoiced frames.
    if (open)
        emit(start, T);
    PitchCurveProcessor::rebuildCurvesFromSource(target, target.audioData.f0);
}

