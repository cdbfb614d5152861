/*
 * Checks how a project's notes are built from detector events, widened by voice activity, or
 * derived from the pitch curve when there are no events. The tests build a small synthetic
 * Project, run one NoteSegmentation step on it, and compare the resulting frame ranges and pitches
 * with values worked out by hand. All frame ranges are half-open, so an end equals the start of
 * whatever follows directly. The table-driven tests make a new project for each case because the
 * steps change it in place.
 */
#include "engine/NoteSegmentation.h"

#include "model/Project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <utility>
#include <vector>

namespace
{
using Span = std::pair<int, int>;

// Every frame starts voiced at one pitch with voice activity off, so a test marks only the
// activity it needs. The three per-frame arrays must have the same length, as they share one frame
// index.
Project makeProject(int frames, float hz = 220.0f)
{
    Project project;
    project.audioData.f0.assign(static_cast<size_t>(frames), hz);
    project.audioData.voicedMask.assign(static_cast<size_t>(frames), true);
    project.audioData.vadMask.assign(static_cast<size_t>(frames), false);
    return project;
}

void setVad(Project& project, int from, int to, bool on = true)
{
    for (int j = from; j < to; ++j)
        project.audioData.vadMask[static_cast<size_t>(j)] = on;
}

// MIDI 57 is 220 Hz, the default pitch of makeProject, so note and frames agree. f0Values is left
// unfilled here.
void addNote(Project& project, int start, int end)
{
    Note note;
    note.srcStartFrame = note.startFrame = start;
    note.srcEndFrame = note.endFrame = end;
    note.midiNote = 57.0f;
    project.addNote(std::move(note));
}

// All rests of a project go into one debug chunk, created on first use.
void addRest(Project& project, int start, int end)
{
    AudioData::SegmentDebugEvent rest;
    rest.startFrame = start;
    rest.endFrame = end;
    rest.isRest = true;
    if (project.audioData.segmentDebugChunks.empty())
        project.audioData.segmentDebugChunks.emplace_back();
    project.audioData.segmentDebugChunks.back().events.push_back(rest);
}

// Besides collecting ranges, this checks each note: source and current ranges must match, and
// f0Values must hold one value per frame. A step that moves a boundary has to update all three,
// and even a note that refineBoundaries leaves in place needs its f0Values filled.
std::vector<Span> spans(const Project& project)
{
    std::vector<Span> result;
    for (const auto& note : project.notes)
    {
        EXPECT_EQ(note.srcStartFrame, note.startFrame);
        EXPECT_EQ(note.srcEndFrame, note.endFrame);
        EXPECT_EQ(note.f0Values.size(), static_cast<size_t>(note.endFrame - note.startFrame));
        result.emplace_back(note.startFrame, note.endFrame);
    }
    return result;
}

GAMEDetector::NoteEvent event(int start, int end, float midi, bool rest = false)
{
    GAMEDetector::NoteEvent e;
    e.startFrame = start;
    e.endFrame = end;
    e.midiNote = midi;
    e.isRest = rest;
    return e;
}
} // namespace

TEST(NoteSegmentation, EventsBecomeNotesOfAtLeastThreeFramesAndRestsStayInTheDebugChunks)
{
    auto project = makeProject(200, 440.0f * std::exp2((62.5f - 69.0f) / 12.0f));   // frames agreeing with the event at 50
    // The lengths straddle the minimum: 10 to 12 is two frames and gives no note, 20 to 23 is
    // exactly three and does. The last event starts past the 200 frames of the project.
    const std::vector<GAMEDetector::NoteEvent> events { event(10, 12, 60.0f), event(20, 23, 61.0f),
                                                        event(30, 40, 0.0f, true), event(50, 60, 62.5f),
                                                        event(250, 260, 64.0f) };
    // Samples: [0, 25600) is frames 0..50, [25600, 51300) ends inside frame 100 (rounded up to 101).
    const std::vector<GAMEDetector::ChunkRange> chunks { { 0, 25600 }, { 25600, 51300 } };

    NoteSegmentation::buildNotesFromEvents(project, events, chunks);

    EXPECT_EQ(spans(project), (std::vector<Span> { { 20, 23 }, { 50, 60 } }));
    EXPECT_FLOAT_EQ(project.notes[1].midiNote, 62.5f);
    EXPECT_FLOAT_EQ(project.notes[1].originalMidiNote, 62.5f);
    EXPECT_EQ(project.audioData.segmentChunkRanges, (std::vector<Span> { { 0, 50 }, { 50, 101 } }));

    const auto& debug = project.audioData.segmentDebugChunks;
    ASSERT_EQ(debug.size(), 2u);
    // The two-frame event is still listed here although it became no note.
    ASSERT_EQ(debug[0].events.size(), 3u); // 10, 20 and the rest at 30
    EXPECT_TRUE(debug[0].events[2].isRest);
    EXPECT_EQ(debug[0].events[2].durationFrames, 10);
    // One frame is 512 samples, which at 44100 Hz lasts 0.011609977 s.
    EXPECT_FLOAT_EQ(debug[0].events[2].durationSeconds, 10 * 0.011609977f);
    ASSERT_EQ(debug[1].events.size(), 1u); // 50; 250 lies beyond every chunk
    EXPECT_EQ(debug[1].chunkIndex, 1);
}

TEST(NoteSegmentation, ANoteTakesThePitchOfTheFramesUnderItWhenTheyAgreeAndTheEventDoesNot)
{
    // The frame pitch under a 40-frame event, as MIDI by frame (0: unvoiced).
    const auto steady = [](float midi) { return [midi](int) { return midi; }; };
    struct Case
    {
        const char* name;
        std::function<float(int)> frames;
        float eventMidi;
        float expected;
    };
    // The third harmonic lies 12 * log2(3), about 19.02 semitones, above the fundamental, so A3 at
    // 57 reads near 76. In the cases that keep the event's pitch, the frames are split 20 to 20
    // between two pitches, slide over seven semitones, or are voiced for just 3 of 40.
    const std::vector<Case> cases {
        { "A3 read at its third harmonic", steady(57.0f), 76.3f, 57.0f },
        { "E4 read an octave up", steady(64.0f), 76.0f, 64.0f },
        { "E4 under a vibrato of 100 cents read an octave up",
          [](int j) { return 64.0f + std::sin(static_cast<float>(j) * 0.4f); }, 76.0f, 64.0f },
        { "agreeing within half a semitone keeps the event's pitch", steady(62.3f), 62.5f, 62.5f },
        { "frames on two pitches keep the event's pitch", [](int j) { return j < 20 ? 57.0f : 69.0f; }, 69.0f, 69.0f },
        { "a glide keeps the event's pitch", [](int j) { return 57.0f + 7.0f * static_cast<float>(j) / 39.0f; }, 60.5f,
          60.5f },
        { "a few voiced frames keep the event's pitch", [](int j) { return j < 3 ? 57.0f : 0.0f; }, 64.0f, 64.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto project = makeProject(100);
        auto& audio = project.audioData;
        for (int j = 0; j < 40; ++j)
        {
            const float midi = c.frames(j);
            audio.f0[static_cast<size_t>(30 + j)] = midi > 0.0f ? 440.0f * std::exp2((midi - 69.0f) / 12.0f) : 0.0f;
            audio.voicedMask[static_cast<size_t>(30 + j)] = midi > 0.0f;
        }
        NoteSegmentation::buildNotesFromEvents(project, { event(30, 70, c.eventMidi) }, { { 0, 51200 } });
        ASSERT_EQ(project.notes.size(), 1u);
        // The tolerance leaves room for the vibrato: its 40 frames cover no whole number of
        // cycles, so their plain mean is about 0.12 above 64.
        EXPECT_NEAR(project.notes[0].midiNote, c.expected, 0.25f);
        EXPECT_EQ(project.notes[0].originalMidiNote, project.notes[0].midiNote);
    }
}

TEST(NoteSegmentation, NoChunksGiveOneRangeOverTheTake)
{
    auto project = makeProject(80);
    NoteSegmentation::buildNotesFromEvents(project, { event(79, 90, 60.0f) }, {});
    EXPECT_TRUE(project.notes.empty()); // clamped to the last frame: one frame long
    EXPECT_EQ(project.audioData.segmentChunkRanges, (std::vector<Span> { { 0, 80 } }));
}

TEST(NoteSegmentation, BoundariesFollowVoiceActivity)
{
    struct Case
    {
        const char* name;
        std::vector<Span> notes;
        std::vector<Span> vadOn;
        std::vector<Span> rests;
        std::vector<Span> expected;
    };
    // In the rest cases the frame next to the note is inactive, so the result depends on the rest
    // alone. Three active frames of six are enough to take a rest in, two of six are not. The
    // 19-frame rest is active throughout, so its length is what rules it out. Between neighbours,
    // the earlier note grows from 95 to 100 and stops where the next begins.
    const std::vector<Case> cases {
        { "short active stretch", { { 100, 120 } }, { { 90, 126 } }, {}, { { 90, 126 } } },
        { "long active stretch: at most 14 back and 10 forward", { { 100, 120 } }, { { 0, 300 } }, {},
          { { 86, 130 } } },
        { "never across a neighbour", { { 80, 95 }, { 100, 120 } }, { { 90, 126 } }, {}, { { 80, 100 }, { 100, 126 } } },
        { "mostly voiced rest before the note is taken in", { { 100, 120 } }, { { 92, 95 } }, { { 92, 98 } },
          { { 92, 120 } } },
        { "rest with too little voice is not", { { 100, 120 } }, { { 92, 94 } }, { { 92, 98 } }, { { 100, 120 } } },
        { "rest after the note", { { 100, 120 } }, { { 121, 125 } }, { { 122, 128 } }, { { 100, 128 } } },
        { "a rest of 19 frames is never used", { { 100, 120 } }, { { 78, 98 } }, { { 79, 98 } }, { { 100, 120 } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto project = makeProject(300);
        for (const auto& [a, b] : c.vadOn)
            setVad(project, a, b);
        for (const auto& [a, b] : c.notes)
            addNote(project, a, b);
        for (const auto& [a, b] : c.rests)
            addRest(project, a, b);
        NoteSegmentation::refineBoundaries(project);
        EXPECT_EQ(spans(project), c.expected);
    }
}

TEST(NoteSegmentation, NotesFromPitchAloneSplitOnHeldChanges)
{
    const auto hzOf = [](float midi) { return 440.0f * std::exp2((midi - 69.0f) / 12.0f); };
    struct Case
    {
        const char* name;
        std::vector<float> midi; // 0 = unvoiced
        std::vector<Span> expected;
        std::vector<float> pitches;
    };
    std::vector<float> twoNotes(20, 60.0f);
    std::fill(twoNotes.begin() + 10, twoNotes.end(), 62.0f);
    // Frames 8 and 9 stay inside the note and count towards its pitch: (18 * 60 + 2 * 63) / 20 =
    // 60.3. The mean is taken in semitones; averaging in Hz would give about 60.32 and miss the
    // 1e-3 tolerance.
    std::vector<float> excursion(20, 60.0f);
    excursion[8] = excursion[9] = 63.0f;
    std::vector<float> shortRun(10, 0.0f);
    std::fill(shortRun.begin() + 6, shortRun.end(), 60.0f); // a note runs to the end of the take: [6, 10)
    const std::vector<Case> cases {
        { "two held pitches", twoNotes, { { 0, 10 }, { 10, 20 } }, { 60.0f, 62.0f } },
        { "two frames away do not split", excursion, { { 0, 20 } }, { (18 * 60.0f + 2 * 63.0f) / 20 } },
        { "four voiced frames make no note", shortRun, {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The voice activity mask stays empty, so segmentFromF0 has just the pitch and the voiced
        // mask to work from.
        Project project;
        for (float m : c.midi)
        {
            project.audioData.f0.push_back(m > 0.0f ? hzOf(m) : 0.0f);
            project.audioData.voicedMask.push_back(m > 0.0f);
        }
        NoteSegmentation::segmentFromF0(project);
        EXPECT_EQ(spans(project), c.expected);
        // The second bound keeps a wrong note count from reading past the notes; the range
        // comparison above already reports it.
        for (size_t i = 0; i < c.pitches.size() && i < project.notes.size(); ++i)
            EXPECT_NEAR(project.notes[i].midiNote, c.pitches[i], 1e-3);
        EXPECT_TRUE(project.audioData.segmentChunkRanges.empty());
    }
}
