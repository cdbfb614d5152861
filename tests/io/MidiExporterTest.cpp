// MIDI files are read back with python3-mido, which shares none of our code: format, division,
// tempo and every event's tick, key, channel and velocity.

#include "io/MidiExporter.h"

#include "io/ExportStream.h"
#include "IoTestSupport.h"

#include <gtest/gtest.h>

namespace
{
// One line per event: "tempo <us>" or "<on|off> <tick> <key> <channel> <velocity>", after a header
// "<type> <ticks_per_beat> <tracks>".
juce::StringArray readWithMido(const juce::File& file)
{
    // Event times in mido are delta ticks, so the script sums them into t and prints absolute
    // ticks. A note_on with velocity 0 is printed as off, as MIDI defines it, so a note that lost
    // its velocity shows up as a mismatch. Tempo and end lines carry their tick too. Only the
    // first track is listed, while the header line gives the number of tracks.
    const juce::String script = "import mido,sys\n"
                                "m=mido.MidiFile(sys.argv[1])\n"
                                "print(m.type,m.ticks_per_beat,len(m.tracks))\n"
                                "t=0\n"
                                "for e in m.tracks[0]:\n"
                                "  t+=e.time\n"
                                "  if e.type=='set_tempo': print('tempo',t,e.tempo)\n"
                                "  elif e.type in('note_on','note_off'):\n"
                                "    k='on' if e.type=='note_on' and e.velocity>0 else 'off'\n"
                                "    print(k,t,e.note,e.channel,e.velocity)\n"
                                "  elif e.type=='end_of_track': print('end',t)\n";
    const auto output = io_test::runTool({ VOCALITH_PYTHON3, "-c", script, file.getFullPathName() });
    // The tool's own output goes into the failure message, so a Python traceback or a missing mido
    // module can be seen there.
    EXPECT_EQ(output.exitCode, 0) << output.text;
    // Without the trim, the newline after the last print would add an empty line at the end, and
    // no expected list would match.
    return juce::StringArray::fromLines(output.text.trim());
}

// Keeps the pitch offset apart from the base pitch, so the exporter has to add the two: 60 with
// offset 0.5 is expected as key 61 when rounding is on.
Note note(int start, int end, float midi, float offset = 0.0f, bool rest = false)
{
    Note n(start, end, midi);
    n.pitchOffset = offset;
    n.rest = rest;
    return n;
}
} // namespace

// Runs one list of edge cases through default options and checks the whole event list, so an
// extra, missing or reordered event fails as well as a wrong value.
TEST(MidiExporterTest, FileReadBackByMidoHoldsEveryEventOfTheMainViewsOptions)
{
    TemporaryFolder folder;
    const auto file = folder / "notes.mid";
    // Pitch 60.4 rounds to key 60 and 60.5 to 61. The rest at 100-120 must leave no events. The
    // last two pitches lie outside 0-127 and are held to 0 and 127.
    const std::vector<Note> notes { note(0, 86, 60.0f, 0.4f), note(86, 100, 60.0f, 0.5f), note(100, 120, 64.0f, 0, true),
                                    note(1000, 1000, -3.0f), note(1000, 1001, 131.7f) };
    ASSERT_TRUE(MidiExporter::exportToFile(notes, file, MidiExportOptions {}));

    // At tick 958 the first note's off comes before the second note's on. The note from frame 1000
    // to 1000 has no length, yet its off is at 11146, one tick after its on, so it still sounds.
    // The tempo of 500000 microseconds per beat is 120 beats per minute.
    const juce::StringArray expected { "1 480 1",      "tempo 0 500000",   "on 0 60 0 100",  "off 958 60 0 0",
                                       "on 958 61 0 100", "off 1114 61 0 0", "on 11145 0 0 100", "on 11145 127 0 100",
                                       "off 11146 0 0 0", "off 11156 127 0 0", "end 11156" };
    EXPECT_EQ(readWithMido(file), expected);
}

// Out-of-range options must be pulled to the nearest legal value and the export must still
// succeed. Each case writes the same note, frames 0 to 1 at pitch 60.5, so only the options
// differ.
TEST(MidiExporterTest, OptionsAreLimitedToWhatMidiCanHold)
{
    const struct
    {
        const char* name;
        int channel;
        int velocity;
        bool round;
        bool tempo;
        // Channels count from 0, so 20 becomes 15 and -1 becomes 0. Velocity stops at 1 rather
        // than 0 at the low end, because a note-on with velocity 0 means note-off. Without
        // rounding, 60.5 drops to key 60 instead of 61.
        juce::StringArray expected;
    } cases[] = {
        { "channel above 15", 20, 100, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 15 100", "off 11 61 15 0", "end 11" } },
        { "channel below 0", -1, 100, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 0 100", "off 11 61 0 0", "end 11" } },
        { "velocity above 127", 0, 200, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 0 127", "off 11 61 0 0", "end 11" } },
        // 256 and 300 once wrapped to 0 (a note-off) and 44.
        { "velocity 256", 0, 256, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 0 127", "off 11 61 0 0", "end 11" } },
        { "velocity 300", 0, 300, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 0 127", "off 11 61 0 0", "end 11" } },
        { "velocity 0", 0, 0, true, true, { "1 480 1", "tempo 0 500000", "on 0 61 0 1", "off 11 61 0 0", "end 11" } },
        { "no rounding, no tempo", 0, 100, false, false, { "1 480 1", "on 0 60 0 100", "off 11 60 0 0", "end 11" } },
    };
    TemporaryFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        MidiExportOptions options;
        options.midiChannel = c.channel;
        options.velocity = c.velocity;
        options.roundPitch = c.round;
        options.writeTempoEvent = c.tempo;
        // The cases share one path, so from the second one on the export also replaces an existing
        // file.
        const auto file = folder / "case.mid";
        ASSERT_TRUE(MidiExporter::exportToFile({ note(0, 1, 60.0f, 0.5f) }, file, options));
        EXPECT_EQ(readWithMido(file), c.expected);
    }
}

TEST(MidiExporterTest, OverlappingNotesOfOneKeyArePairedByJuce)
{
    // The track belongs to the temporary MidiFile, so the sequence is copied out before that
    // object is destroyed at the end of the statement.
    const auto sequence = *MidiExporter::createMidiFile({ note(0, 100, 60.0f), note(50, 150, 60.0f) }, {}).getTrack(0);
    std::vector<std::pair<bool, double>> events;
    for (const auto* holder : sequence)
        if (holder->message.isNoteOnOrOff())
            events.emplace_back(holder->message.isNoteOn(), holder->message.getTimeStamp());
    // Two notes give two ons and two offs, but five events are expected. When JUCE pairs the
    // events it meets the second on at 557 while the first note of that key still sounds, and
    // inserts an off there. The off at 1114 then ends the second note, and the one at 1671 is left
    // over.
    const std::vector<std::pair<bool, double>> expected { { true, 0.0 }, { false, 557.0 }, { true, 557.0 },
                                                          { false, 1114.0 }, { false, 1671.0 } };
    EXPECT_EQ(events, expected);
}

TEST(MidiExporterTest, TickConversions)
{
    // Fractions of a tick are dropped, not rounded. Frame 1000 at tick 11145 puts a frame at a
    // little over 11.14 ticks, so frame 25 lies near 278.6, and the split test below expects 278
    // for it.
    EXPECT_EQ(MidiExporter::frameToTicks(1, 120.0f, 480), 11);
    EXPECT_EQ(MidiExporter::frameToTicks(86, 120.0f, 480), 958);
    EXPECT_EQ(MidiExporter::frameToTicks(1000, 120.0f, 480), 11145);
    // 120 beats per minute is 2 beats per second, so 1.5 seconds is 3 beats of 480 ticks.
    EXPECT_EQ(MidiExporter::secondsToTicks(1.5, 120.0f, 480), 1440);
    EXPECT_EQ(MidiExporter::clampMidiNote(-3.0f), 0);
    EXPECT_EQ(MidiExporter::clampMidiNote(131.7f), 127);
    // 1e30 does not fit in an int, so the limit has to be applied before the conversion. NaN
    // compares false with both bounds and needs its own answer, which is 0.
    EXPECT_EQ(MidiExporter::clampMidiNote(1e30f), 127);
    EXPECT_EQ(MidiExporter::clampMidiNote(std::numeric_limits<float>::quiet_NaN()), 0);
}

// Tries an empty list, a missing target folder and a write that fails part-way. After all three
// the first export must be there byte for byte.
TEST(MidiExporterTest, FailedOrEmptyExportsLeaveThePreviousFile)
{
    TemporaryFolder folder;
    const auto file = folder / "keep.mid";
    ASSERT_TRUE(MidiExporter::exportToFile({ note(0, 86, 72.0f) }, file, {}));
    juce::MemoryBlock before;
    file.loadFileAsData(before);

    EXPECT_FALSE(MidiExporter::exportToFile({}, file, {}));
    EXPECT_FALSE(MidiExporter::exportToFile({ note(0, 1, 60.0f) }, folder / "missing-folder/x.mid", {}));
    {
        // Every write after the header chunk fails.
        struct CutShort final : juce::OutputStream
        {
            explicit CutShort(juce::OutputStream& o) : out(o) {}
            void flush() override { out.flush(); }
            bool setPosition(juce::int64 p) override { return out.setPosition(p); }
            juce::int64 getPosition() override { return out.getPosition(); }
            // The test is on the position where a write starts. The MIDI header chunk is 14 bytes
            // long, so the pieces of the header pass and whatever starts at byte 14 or later is
            // refused.
            bool write(const void* d, size_t n) override { return out.getPosition() < 14 && out.write(d, n); }
            juce::OutputStream& out;
        };
        // The wrapper is in force only inside this block; the last export of the test needs a
        // working stream again.
        ExportStream::ScopedWrapperForTesting cut([](juce::OutputStream& out) { return std::make_unique<CutShort>(out); });
        std::vector<Note> many;
        for (int i = 0; i < 200; ++i)
            many.push_back(note(i * 10, i * 10 + 5, 50.0f + float(i % 20)));
        EXPECT_FALSE(MidiExporter::exportToFile(many, file, {}));
    }
    juce::MemoryBlock after;
    file.loadFileAsData(after);
    EXPECT_EQ(before, after);
    // A count of 1 shows that no temporary file was left behind and that the failed export did not
    // create the missing folder.
    EXPECT_EQ(folder.path().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);

    // A second export replaces the first one whole.
    ASSERT_TRUE(MidiExporter::exportToFile({ note(0, 1, 40.0f) }, file, {}));
    EXPECT_EQ(readWithMido(file), (juce::StringArray { "1 480 1", "tempo 0 500000", "on 0 40 0 100", "off 11 40 0 0", "end 11" }));
}

// Splitting appends the right-hand part at the end of the note list, so the list is not in time
// order; the file must be. Frames 25, 50, 100 and 200 are ticks 278, 557, 1114 and 2229.
TEST(MidiExporterTest, NotesOutOfOrderAfterSplitsAreWrittenInTimeOrder)
{
    TemporaryFolder folder;
    const auto file = folder / "split.mid";
    // 0-100 split at 50, then its left part split at 25; a later note of another key comes first.
    const std::vector<Note> notes { note(200, 300, 64.0f), note(0, 25, 60.0f), note(50, 100, 60.0f),
                                    note(25, 50, 60.0f) };
    ASSERT_TRUE(MidiExporter::exportToFile(notes, file, MidiExportOptions {}));

    // At ticks 278 and 557 one part ends where the next begins on the same key. The off has to
    // come first there, or it would silence the part that has just started.
    const juce::StringArray expected { "1 480 1",          "tempo 0 500000",   "on 0 60 0 100",   "off 278 60 0 0",
                                       "on 278 60 0 100",  "off 557 60 0 0",   "on 557 60 0 100", "off 1114 60 0 0",
                                       "on 2229 64 0 100", "off 3343 64 0 0",  "end 3343" };
    // Joined into one string, so a failure shows both event lists in full.
    EXPECT_EQ(readWithMido(file).joinIntoString(", ").toStdString(), expected.joinIntoString(", ").toStdString());
}
