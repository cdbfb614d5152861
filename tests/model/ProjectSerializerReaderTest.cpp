// Reading project files: defaults, clamps, derived curves, older or partial documents, and crafted
// files that must neither exhaust memory nor leave unusable notes behind.
#include "model/ProjectJsonParser.h"
#include "model/ProjectSerializer.h"

#include "ProjectSerializerTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

using namespace serializer_test;

namespace
{
// Uses a non-fatal check because a fatal one is not allowed in a function that returns a value. On
// failure the test is marked failed with the text and goes on with whatever the parser left.
juce::var parse(const std::string& text)
{
    juce::var v;
    EXPECT_TRUE(ProjectJsonParser::parse(text.data(), text.size(), v)) << text;
    return v;
}

// Takes the starting project by value, so a caller can reuse it for several documents. What the
// document does not touch can then be seen in the result. It goes straight to fromJson, without a
// file.
Project read(const std::string& text, Project project = Project())
{
    EXPECT_TRUE(ProjectSerializer::fromJson(project, parse(text)));
    return project;
}

class ProjectFileReaderTest : public testing::Test
{
protected:
    juce::TemporaryFile temp { ".vqlm" };

    // Writes the bytes unchanged, so broken encodings and cut-off documents reach the loader as
    // given. Each call replaces the file of the previous one.
    bool load(Project& project, const std::string& bytes)
    {
        temp.getFile().replaceWithData(bytes.data(), bytes.size());
        return ProjectSerializer::loadFromFile(project, temp.getFile());
    }
};
} // namespace

TEST_F(ProjectFileReaderTest, UnreadableFilesLeaveTheProjectAlone)
{
    // The cases fail at different stages: nothing to parse, no JSON, valid JSON whose root is not
    // an object, an object cut off before its end, 5000 nested openings, and bytes that are not
    // valid UTF-8.
    const std::string cases[] = { "", "   \r\n\t", "not json", "[1, 2]", "\"text\"", "{\"name\": \"x\"",
                                  std::string(5000, '{'), "\xff\xfe" };
    for (const auto& bytes : cases)
    {
        Project p = sentinelProject();
        // Only the first 20 bytes go into the message, which keeps the case of 5000 braces
        // readable.
        EXPECT_FALSE(load(p, bytes)) << bytes.substr(0, 20);
        expectSentinel(p);
    }
    Project p = sentinelProject();
    EXPECT_FALSE(ProjectSerializer::loadFromFile(p, juce::File("/nonexistent/folder/x.vqlm")));
    expectSentinel(p);
    // These values skip the parser, so it is fromJson itself that has to refuse a root that is an
    // array or a number.
    EXPECT_FALSE(ProjectSerializer::fromJson(p, juce::var(juce::Array<juce::var>())));
    EXPECT_FALSE(ProjectSerializer::fromJson(p, juce::var(5)));
    expectSentinel(p);
}

TEST(ProjectFileReader, EmptyDocumentGivesDefaultsAndKeepsWhatItLacks)
{
    // Each member set here differs from its default. After reading, a member that was reset can be
    // told from one that was kept.
    Project start = sentinelProject();
    start.loopRangeStart = 1.0;
    start.loopRangeEnd = 2.0;
    start.loopEnabled = true;
    start.audioFile = juce::File("/old.wav");
    start.audioData.playbackRegionRanges = { { 1.0, 2.0 } };
    start.audioData.segmentChunkRanges = { { 1, 2 } };
    start.timelineBeatNumerator = 7;

    // The second document shows that a version number above the written 1 is not refused and
    // changes nothing else.
    for (const char* text : { "{}", R"({"formatVersion": 2})" })
    {
        const Project p = read(text, start);
        EXPECT_EQ(p.name, "Untitled");
        EXPECT_EQ(p.audioFile, juce::File());
        EXPECT_EQ(p.audioData.sampleRate, 44100);
        EXPECT_EQ(p.pitchReferenceHz, 440);
        EXPECT_EQ(p.timelineTempoBpm, 120.0);
        EXPECT_EQ(p.timelineBeatNumerator, 4);
        EXPECT_EQ(p.timelineBeatDenominator, 4);
        EXPECT_EQ(p.timelineGridDivision, TimelineGridQuarter);
        EXPECT_TRUE(p.notes.empty());
        EXPECT_TRUE(p.audioData.playbackRegionRanges.empty());
        EXPECT_TRUE(p.audioData.segmentChunkRanges.empty());
        EXPECT_TRUE(p.audioData.segmentDebugChunks.empty());
        // The loop, curves and waveform are those it had before.
        EXPECT_TRUE(p.loopEnabled);
        EXPECT_EQ(p.loopRangeEnd, 2.0);
        EXPECT_EQ(p.audioData.f0, start.audioData.f0);
        // The three samples come from the sentinel project, so a document without audio does not
        // clear the audio already there.
        EXPECT_EQ(p.audioData.waveform.getNumSamples(), 3);
    }
}

TEST(ProjectFileReader, SettingsAreClampedIntoTheirSets)
{
    // Each row pairs a document with the one member it affects. All members are returned as double
    // so that integers and floating-point values fit one table.
    struct Case
    {
        const char* json;
        std::function<double(const Project&)> member;
        double expected;
    };
    const auto scale = [](const Project& p) { return static_cast<double>(p.scaleMode); };
    const auto root = [](const Project& p) { return static_cast<double>(p.scaleRootNote); };
    const auto reference = [](const Project& p) { return static_cast<double>(p.pitchReferenceHz); };
    const auto snap = [](const Project& p) { return static_cast<double>(p.doubleClickSnapMode); };
    const auto display = [](const Project& p) { return static_cast<double>(p.timelineDisplayMode); };
    const auto grid = [](const Project& p) { return static_cast<double>(p.timelineGridDivision); };
    const auto tempo = [](const Project& p) { return p.timelineTempoBpm; };
    const auto numerator = [](const Project& p) { return static_cast<double>(p.timelineBeatNumerator); };
    const auto denominator = [](const Project& p) { return static_cast<double>(p.timelineBeatDenominator); };
    const auto rate = [](const Project& p) { return static_cast<double>(p.audioData.sampleRate); };
    const auto offset = [](const Project& p) { return static_cast<double>(p.globalPitchOffset); };
    // Modes outside their set fall back to a default, while ranges clamp to the nearer end.
    // Fractions are cut, so 7.9 gives 7, and numeric strings are converted. Text such as "x"
    // counts as 0, which the tempo range then lifts to 20. A null root gives 0, unlike a missing
    // one. Beat denominators go to the nearest power of two up to 32, with ties going up: 3
    // becomes 4, 5 becomes 4 and 6 becomes 8. An offset of 1e999 is beyond the number range and
    // becomes 0.
    const Case cases[] = {
        { R"({"scaleMode": 9})", scale, -1 },
        { R"({"scaleMode": -2})", scale, -1 },
        { R"({"scaleMode": 7.9})", scale, 7 },
        { R"({"scaleMode": "3"})", scale, 3 },
        { R"({"scaleRootNote": -5})", root, -1 },
        { R"({"scaleRootNote": 15})", root, 11 },
        { R"({"scaleRootNote": null})", root, 0 },
        { R"({"pitchReferenceHz": 300})", reference, 380 },
        { R"({"pitchReferenceHz": 500})", reference, 480 },
        { R"({"pitchReferenceHz": 1e300})", reference, 480 },
        { R"({"doubleClickSnapMode": 3})", snap, 0 },
        { R"({"timelineDisplayMode": 2})", display, 0 },
        { R"({"timelineGridDivision": 3})", grid, 4 },
        { R"({"timelineGridDivision": 32})", grid, 32 },
        { R"({"timelineTempoBpm": 10})", tempo, 20 },
        { R"({"timelineTempoBpm": 500})", tempo, 300 },
        { R"({"timelineTempoBpm": "x"})", tempo, 20 },
        { R"({"timelineTempoBpm": 120.0000001})", tempo, 120 },
        { R"({"timelineBeatNumerator": 0})", numerator, 1 },
        { R"({"timelineBeatNumerator": 99999999999})", numerator, 32 },
        { R"({"timelineBeatDenominator": 0})", denominator, 1 },
        { R"({"timelineBeatDenominator": 3})", denominator, 4 },
        { R"({"timelineBeatDenominator": 5})", denominator, 4 },
        { R"({"timelineBeatDenominator": 6})", denominator, 8 },
        { R"({"timelineBeatDenominator": 12})", denominator, 16 },
        { R"({"timelineBeatDenominator": 24})", denominator, 32 },
        { R"({"timelineBeatDenominator": 100})", denominator, 32 },
        { R"({"sampleRate": 0})", rate, 44100 },
        { R"({"sampleRate": -48000})", rate, 44100 },
        { R"({"sampleRate": 48000})", rate, 48000 },
        { R"({"globalPitchOffset": 1e999})", offset, 0 },
        { R"({"globalPitchOffset": "-1.5"})", offset, -1.5 },
    };
    // Every case starts from a new project, so no value can carry over from the row before.
    for (const auto& c : cases)
        EXPECT_EQ(c.member(read(c.json)), c.expected) << c.json;
}

TEST(ProjectFileReader, LoopAndRanges)
{
    // A reversed range is swapped, not dropped, and the loop stays on.
    auto p = read(R"({"loop": {"start": 5, "end": 2, "enabled": true}})");
    EXPECT_EQ(p.loopRangeStart, 2.0);
    EXPECT_EQ(p.loopRangeEnd, 5.0);
    EXPECT_TRUE(p.loopEnabled);

    // A range without length cannot be looped, so the flag is turned off although the document
    // sets it.
    p = read(R"({"loop": {"start": 3, "end": 3, "enabled": true}})");
    EXPECT_FALSE(p.loopEnabled);

    // With audio already in the project the loop is clamped to its length (2 s at the rate just read).
    Project withAudio;
    // 96000 samples at 48000 Hz are 2 seconds. At the default rate of 44100 they would be about
    // 2.18, so the expected end also proves that the sample rate is applied before the loop is
    // clamped.
    withAudio.audioData.waveform.setSize(1, 96000);
    p = read(R"({"sampleRate": 48000, "loop": {"start": -1, "end": 9, "enabled": true}})", withAudio);
    EXPECT_EQ(p.loopRangeStart, 0.0);
    EXPECT_EQ(p.loopRangeEnd, 2.0);
    EXPECT_TRUE(p.loopEnabled);

    // A loop value that is not an object does not turn the loop on.
    p = read(R"({"loop": 5})", withAudio);
    EXPECT_FALSE(p.loopEnabled);

    // An entry needs at least two values: [3], [5] and "x" are skipped, and the extra 7 is
    // ignored. Chunk limits are integers, so 10.7 is cut to 10 and the string "30" is read as 30.
    p = read(R"({"playbackRegionRanges": [[1, 2], [3], "x", [4.5, 6, 7]],
                 "segmentChunkRanges": [[0, 10.7], [5], [20, "30"]]})");
    EXPECT_EQ(p.audioData.playbackRegionRanges, (std::vector<std::pair<double, double>>{ { 1.0, 2.0 }, { 4.5, 6.0 } }));
    EXPECT_EQ(p.audioData.segmentChunkRanges, (std::vector<std::pair<int32_t, int32_t>>{ { 0, 10 }, { 20, 30 } }));
}

TEST(ProjectFileReader, AudioPathMustBeAbsolute)
{
#if JUCE_WINDOWS
    // The raw string holds JSON, where the doubled backslash is an escape, and the plain literal
    // doubles it for C++. Both name the same path.
    EXPECT_EQ(read(R"({"audioPath": "C:\\takes\\one.wav"})").audioFile, juce::File("C:\\takes\\one.wav"));
    // Without a drive a path is not absolute on Windows.
    EXPECT_EQ(read(R"({"audioPath": "/takes/one.wav"})").audioFile, juce::File());
#else
    EXPECT_EQ(read(R"({"audioPath": "/takes/one.wav"})").audioFile, juce::File("/takes/one.wav"));
#endif
    // A relative path has no fixed meaning in a project file, so it is read as no file at all,
    // just like an empty one.
    EXPECT_EQ(read(R"({"audioPath": "takes/one.wav"})").audioFile, juce::File());
    EXPECT_EQ(read(R"({"audioPath": ""})").audioFile, juce::File());
}

TEST(ProjectFileReader, NoteDefaultsAndDerivedDelta)
{
    Project start;
    // The values rise by 0.01 per frame, so each one shows which frame it was copied from.
    for (int i = 0; i < 30; ++i)
        start.audioData.deltaPitch.push_back(0.01f * static_cast<float>(i));
    // The list has five entries, but the bare number is not an object and is skipped, which leaves
    // four notes. The delta curve comes from the starting project, as the document has no pitch
    // data.
    const auto p = read(R"({"notes": [5, {"startFrame": 10, "endFrame": 20},
                                     {"startFrame": 25, "endFrame": 35, "rest": false, "drawnStrokes": -3},
                                     {"startFrame": 40, "endFrame": 44, "rest": true},
                                     {"startFrame": 50, "endFrame": 52, "synthWaveform": "", "synthPreroll": 9,
                                      "vibrato": {"enabled": true}, "lyric": null, "phoneme": 7}]})",
                        start);
    ASSERT_EQ(p.notes.size(), 4u);
    const auto& n = p.notes[0];
    // Without source frames a note is taken to come from its own position, so the source range
    // equals 10 to 20.
    EXPECT_EQ(n.srcStartFrame, 10);
    EXPECT_EQ(n.srcEndFrame, 20);
    EXPECT_EQ(n.midiNote, 60.0f);
    EXPECT_EQ(n.originalMidiNote, 60.0f);
    EXPECT_EQ(n.deltaScale, 1.0f);
    EXPECT_EQ(n.deltaOffset, 0.0f);
    EXPECT_EQ(n.varianceScale, 1.0f);
    EXPECT_EQ(n.vibratoRateHz, 5.0f);
    EXPECT_EQ(n.drawnStrokeCount, 0);
    // A negative stroke count has no meaning and is read as 0.
    EXPECT_EQ(p.notes[1].drawnStrokeCount, 0);
    ASSERT_EQ(n.originalDeltaPitch.size(), 10u);
    // The note covers frames 10 up to but not including 20, so its ten values run from curve index
    // 10 to 19.
    EXPECT_EQ(n.originalDeltaPitch.front(), start.audioData.deltaPitch[10]);
    EXPECT_EQ(n.originalDeltaPitch.back(), start.audioData.deltaPitch[19]);

    // Past the end of the curve the derived values are 0; rests get none.
    EXPECT_EQ(p.notes[1].originalDeltaPitch[4], start.audioData.deltaPitch[29]);
    EXPECT_EQ(p.notes[1].originalDeltaPitch[5], 0.0f);
    EXPECT_TRUE(p.notes[2].originalDeltaPitch.empty());

    const auto& last = p.notes[3];
    // The preroll belongs to the synthesized clip. As that clip is empty, the 9 in the document is
    // dropped.
    EXPECT_TRUE(last.synthWaveform.empty());
    EXPECT_EQ(last.synthPreroll, 0);
    EXPECT_TRUE(last.vibratoEnabled);
    // The vibrato object gives only the enabled flag, so the rate takes its default. For the text
    // members, null becomes an empty string and a number becomes its digits.
    EXPECT_EQ(last.vibratoRateHz, 5.0f);
    EXPECT_EQ(last.lyric, "");
    EXPECT_EQ(last.phoneme, "7");

    // Every note gets an id of its own.
    EXPECT_NE(p.notes[0].id, 0u);
    EXPECT_NE(p.notes[0].id, p.notes[1].id);
}

TEST(ProjectFileReader, NotesWithUnusableFramesAreDropped)
{
    struct Case
    {
        const char* note;
        bool kept;
    };
    // Frames must lie below 4194304, start at 0 or later and span at least one frame. The source
    // range follows the same rules, and a missing end counts as unusable. The value 4294967296 is
    // 2 to the power of 32 and would wrap to 0 in a 32-bit integer, so it checks that large
    // numbers are not cut down before the test.
    const Case cases[] = {
        { R"({"startFrame": 0, "endFrame": 1})", true },
        { R"({"startFrame": 100, "endFrame": 4194303})", true },
        { R"({"startFrame": 100, "endFrame": 4194304})", false },
        { R"({"startFrame": -1, "endFrame": 10})", false },
        { R"({"startFrame": 10, "endFrame": 10})", false },
        { R"({"startFrame": 10, "endFrame": 5})", false },
        { R"({"startFrame": 10})", false },
        { R"({"startFrame": 0, "endFrame": 4294967296})", false },
        { R"({"startFrame": 0, "endFrame": 5, "srcStartFrame": -3, "srcEndFrame": 2})", false },
        { R"({"startFrame": 0, "endFrame": 5, "srcStartFrame": 3, "srcEndFrame": 9000000})", false },
        { R"({"startFrame": 0, "endFrame": 5, "srcStartFrame": 7, "srcEndFrame": 7})", false },
    };
    for (const auto& c : cases)
    {
        // The case sits between two good notes and is followed by another setting. This shows that
        // dropping it affects neither its neighbours nor the members after the list.
        const auto p = read(std::string(R"({"name": "kept", "notes": [{"startFrame": 1, "endFrame": 3, "midiNote": 50}, )")
                            + c.note + R"(, {"startFrame": 7, "endFrame": 9, "midiNote": 70}], "pitchReferenceHz": 400})");
        SCOPED_TRACE(c.note);
        // The size check is fatal because front and back are read next. The pitches 50 and 70 then
        // confirm that the right notes were kept, in order.
        ASSERT_EQ(p.notes.size(), c.kept ? 3u : 2u);
        // The rest of the document is read normally.
        EXPECT_EQ(p.name, "kept");
        EXPECT_EQ(p.pitchReferenceHz, 400);
        EXPECT_EQ(p.notes.front().midiNote, 50.0f);
        EXPECT_EQ(p.notes.back().midiNote, 70.0f);
    }
}

// Each kept note gets a derived curve of its length: a few hundred bytes of long notes would
// otherwise ask for gigabytes.
TEST(ProjectFileReader, NotesTogetherStayWithinTheFrameBudget)
{
    std::string notes;
    // Each of the 40 notes would need a curve of 4194303 floats, about 16 MB, so together they
    // would take some 640 MB from a short text. The F0 values are there so that a delta curve is
    // built and the notes get their slices.
    for (int i = 0; i < 40; ++i)
        notes += std::string(i == 0 ? "" : ", ") + R"({"startFrame": 0, "endFrame": 4194303})";
    const auto p = read(R"({"pitchData": {"f0": "220 220"}, "notes": [)" + notes + R"(, {"startFrame": 9, "endFrame": 11}]})");
    // Two long notes fit the budget of 2 * 4194304 frames; the short one after the rest still does.
    ASSERT_EQ(p.notes.size(), 3u);
    // The full length is there although the F0 curve has only two frames; the remainder is filled
    // up like any note past the curve's end.
    EXPECT_EQ(p.notes[1].originalDeltaPitch.size(), 4194303u);
    EXPECT_EQ(p.notes[2].startFrame, 9);
}

TEST(ProjectFileReader, PitchDataAndDerivedCurves)
{
    // The missing base F0 is copied from F0, and the base pitch given is kept as it is. In the
    // mask only the character 1 means true, so "10x1" reads as true, false, false, true.
    auto p = read(R"({"pitchData": {"f0": "100 200", "basePitch": "1 2", "deltaPitch": "0 0", "voicedMask": "10x1"}})");
    EXPECT_EQ(p.audioData.baseF0, (std::vector<float>{ 100.0f, 200.0f }));
    EXPECT_EQ(p.audioData.basePitch, (std::vector<float>{ 1.0f, 2.0f }));
    EXPECT_EQ(p.audioData.voicedMask, (std::vector<bool>{ true, false, false, true }));
    EXPECT_TRUE(p.audioData.vadMask.empty());

    // F0 without base pitch: the base and delta curves are rebuilt from it.
    p = read(R"({"notes": [{"startFrame": 0, "endFrame": 4, "midiNote": 57}],
                 "pitchData": {"f0": "220 220 220 220", "baseF0": "", "deltaPitch": "0 0 0 0"}})");
    ASSERT_EQ(p.audioData.basePitch.size(), 4u);
    ASSERT_EQ(p.audioData.deltaPitch.size(), 4u);
    EXPECT_NEAR(p.audioData.basePitch[2] + p.audioData.deltaPitch[2], 57.0f, 1.0e-3f);
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes[0].originalDeltaPitch.size(), 4u);

    // A pitch-data value that is not an object leaves the curves alone.
    p = read(R"({"pitchData": "100 200"})", sentinelProject());
    EXPECT_EQ(p.audioData.f0, (std::vector<float>{ 100.0f, 200.0f }));
}

TEST(ProjectFileReader, AudioAndMelObjects)
{
    // Starts with a shape that none of the documents below has, so the sizes checked must come
    // from reading. The same buffer is used throughout, which also shows what a refused read
    // leaves behind.
    SampleBlocks buffer(1, 2);

    // One row of two values stands for two channels of four samples. The rest of the first row and
    // the whole second channel are filled with zeros.
    EXPECT_TRUE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 2, "samples": 4, "data": ["1 2"]})")));
    ASSERT_EQ(buffer.getNumChannels(), 2);
    ASSERT_EQ(buffer.getNumSamples(), 4);
    EXPECT_EQ(buffer.getSample(0, 0), 1.0f);
    EXPECT_EQ(buffer.getSample(0, 1), 2.0f);
    EXPECT_EQ(buffer.getSample(0, 3), 0.0f);
    EXPECT_EQ(buffer.toBuffer().getMagnitude(1, 0, 4), 0.0f);

    // Without a channel count the number of rows is used. The second row has one value more than
    // the declared 3 samples, and the surplus is ignored.
    EXPECT_TRUE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"data": ["1 2 3", "4 5 6 7"], "samples": 3})")));
    EXPECT_EQ(buffer.getNumChannels(), 2);
    EXPECT_EQ(buffer.getSample(1, 2), 6.0f);

    // Missing data, or data that is not an array, is refused before the buffer is changed, so it
    // still has the two channels of the previous read.
    EXPECT_FALSE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 1, "samples": 4})")));
    EXPECT_FALSE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 1, "samples": 4, "data": "1"})")));
    EXPECT_EQ(buffer.getNumChannels(), 2);

    // Zero channels with an empty array is a valid empty buffer, so the read succeeds and clears
    // what was there. That differs from a refusal, which keeps the old content.
    EXPECT_TRUE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 0, "samples": 4, "data": []})")));
    EXPECT_EQ(buffer.getNumChannels(), 0);

    std::vector<std::vector<float>> mel;
    // The values are dealt out row by row: 1 2 3 fill the first frame, and 4 starts the second,
    // which is padded with zeros.
    EXPECT_TRUE(ProjectSerializer::melSpectrogramFromJson(mel, parse(R"({"frames": 2, "bins": 3, "data": "1 2 3 4"})")));
    EXPECT_EQ(mel, (std::vector<std::vector<float>>{ { 1.0f, 2.0f, 3.0f }, { 4.0f, 0.0f, 0.0f } }));
    // Zero frames succeeds with an empty result although a value is present, and it replaces the
    // mel read before.
    EXPECT_TRUE(ProjectSerializer::melSpectrogramFromJson(mel, parse(R"({"frames": 0, "bins": 3, "data": "1"})")));
    EXPECT_TRUE(mel.empty());
    EXPECT_FALSE(ProjectSerializer::melSpectrogramFromJson(mel, parse("[1]")));
}

// Declared sizes far beyond the text are refused instead of allocated; each object is skipped and
// the rest of the file is read.
TEST_F(ProjectFileReaderTest, DeclaredSizesAreBoundedByTheText)
{
    // The products of these sizes do not fit 32 bits, and some do not even come near a size that
    // could be allocated, while the data holds one or two values at most. A size check has to be
    // made without overflowing.
    const std::string crafted =
        R"({"name": "crafted", "waveform": {"channels": 2000000000, "samples": 2000000000, "data": ["1"]},)"
        R"( "originalWaveform": {"channels": 1, "samples": 2147483647, "data": ["0.5 0.25"]},)"
        R"( "melSpectrogram": {"frames": 2147483647, "bins": 128, "data": "1 2"},)"
        R"( "notes": [{"startFrame": 0, "endFrame": 2, "clipMel": {"frames": 100000, "bins": 100000, "data": ""}}]})";
    Project p = sentinelProject();
    // Loading still succeeds, since a refused object is skipped on its own and the name and the
    // note around it are kept.
    ASSERT_TRUE(load(p, crafted));
    EXPECT_EQ(p.name, "crafted");
    EXPECT_EQ(p.audioData.waveform.getNumSamples(), 3); // as before
    EXPECT_EQ(p.audioData.originalWaveform.getNumSamples(), 0);
    EXPECT_TRUE(p.audioData.melSpectrogram.empty());
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_TRUE(p.notes[0].clipMel.empty());

    // Short rows are still padded within the margin the text allows.
    SampleBlocks buffer;
    // Two channels of 40 samples ask for 80 values from a text of four, which the margin still
    // allows. The same text with 100 samples per channel asks for 200 and is refused.
    EXPECT_TRUE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 2, "samples": 40, "data": ["1 2 3 4"]})")));
    EXPECT_EQ(buffer.getNumSamples(), 40);
    EXPECT_FALSE(ProjectSerializer::audioBufferFromJson(buffer, parse(R"({"channels": 2, "samples": 100, "data": ["1 2 3 4"]})")));

    // Rows cost memory beyond their values, yet whatever the writer produces with one value per
    // row reads back: its values take more text than the rows take memory.
    std::vector<std::vector<float>> singleBin(5000, std::vector<float>{ 0.0f });
    singleBin.back().front() = -1.0f;
    std::vector<std::vector<float>> mel;
    ASSERT_TRUE(ProjectSerializer::melSpectrogramFromJson(mel, ProjectSerializer::melSpectrogramToJson(singleBin)));
    EXPECT_TRUE(sameMel(mel, singleBin));
    // The same limit for audio: 600 channels of one sample each must read back when the text comes
    // from the writer itself.
    juce::AudioBuffer<float> manyChannels(600, 1);
    manyChannels.clear();
    ASSERT_TRUE(ProjectSerializer::audioBufferFromJson(buffer, ProjectSerializer::audioBufferToJson(manyChannels)));
    EXPECT_EQ(buffer.getNumChannels(), 600);
}

// A mel of one bin per frame turned each value of a few bytes into a vector of its own, and a
// one-sample audio channel into a channel pointer: a 4 MB file took hundreds of megabytes.
// Loading a file may take a few times its size, not more.
TEST_F(ProjectFileReaderTest, PeakMemoryStaysWithinAFewTimesTheFileSize)
{
    FORKED_CHILD_REQUIRED();
    // The address sanitizer keeps freed memory in quarantine and adds shadow memory and red zones.
#if defined(__SANITIZE_ADDRESS__)
    constexpr std::int64_t allowedMultiple = 12;
#elif defined(__has_feature)
    constexpr std::int64_t allowedMultiple = __has_feature(address_sanitizer) ? 12 : 6;
#else
    constexpr std::int64_t allowedMultiple = 6;
#endif
    constexpr size_t dataBytes = 4 << 20;
    std::string zeros;
    // Reserving first and stopping before the limit is passed builds the string without growing it
    // again. At two bytes for each "0 " this gives 2097152 values.
    zeros.reserve(dataBytes);
    while (zeros.size() + 2 <= dataBytes)
        zeros += "0 ";
    // The declared 16000000 frames are several times the 2097152 values present, so the reader can
    // neither trust the count nor treat the text as tiny.
    const auto mel = R"({"frames": 16000000, "bins": 1, "data": ")" + zeros + R"("})";

    const struct
    {
        const char* what;
        std::string text;
    } cases[] = {
        { "mel spectrogram", R"({"name": "crafted", "melSpectrogram": )" + mel + "}" },
        { "clip mel of a note", R"({"name": "crafted", "notes": [{"startFrame": 0, "endFrame": 2, "clipMel": )" + mel + "}]}" },
        { "audio of one sample per channel",
          R"({"name": "crafted", "waveform": {"channels": 16000000, "samples": 1, "data": [")" + zeros + R"("]}})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        temp.getFile().replaceWithData(c.text.data(), c.text.size());
        const auto fileBytes = static_cast<std::int64_t>(c.text.size());
        // The peak of a process never goes down, so each case runs in a child of its own.
        // Otherwise a case could hide below the peak left by an earlier one.
        const auto outcome = forked_child::run([this] {
            // Taken before the project is created, so the difference covers everything the load
            // needs, including the file text and the parsed document.
            const auto before = forked_child::peakResidentBytes();
            Project p;
            // The name shows that the document was really read. Without this check, a loader that
            // gave up early would pass with a very low peak.
            if (!ProjectSerializer::loadFromFile(p, temp.getFile()) || p.name != "crafted")
                return std::int64_t(-1);
            return forked_child::peakResidentBytes() - before;
        });
        ASSERT_TRUE(outcome.exited);
        ASSERT_GE(outcome.value, 0) << "the file did not load";
        EXPECT_LE(outcome.value, allowedMultiple * fileBytes) << "peak rise " << outcome.value / (1 << 20) << " MB for a file of "
                                                << fileBytes / (1 << 20) << " MB";
    }
}

// An allocation that fails while a file is read fails the load and leaves the project as it was,
// whichever reader it happens in. A long note's derived curve is the large allocation here.
TEST_F(ProjectFileReaderTest, AnAllocationFailureFailsTheLoadAndLeavesTheProjectAlone)
{
    // The note spans 2000000 frames, so its derived curve takes 8 MB in floats, while the text
    // itself is tiny. A failure limit of 1 MB therefore lets parsing through and hits the curve.
    const std::string text = R"({"name": "replacement", "pitchData": {"f0": "220 220"},)"
                             R"( "notes": [{"startFrame": 0, "endFrame": 2000000}]})";
    Project longNote;
    longNote.notes.emplace_back(0, 2000000, 60.0f);
    // Built before any allocation is made to fail, so only reading is affected. The note has no
    // curve of its own, which leaves the archive reader to derive it.
    const auto archive = archiveOf(longNote);

    // Puts the three ways of reading a project behind one signature, so that they go through the
    // same checks.
    const struct
    {
        const char* what;
        std::function<bool(Project&)> read;
    } readers[] = {
        { "loadFromFile", [&](Project& p) { return load(p, text); } },
        { "fromJson", [&](Project& p) { return ProjectSerializer::fromJson(p, parse(text)); } },
        { "fromBinaryArchive", [&](Project& p) { return ProjectSerializer::fromBinaryArchive(p, archive.getData(), archive.getSize()); } },
    };
    for (const auto& reader : readers)
    {
        SCOPED_TRACE(reader.what);
        Project p = sentinelProject();
        // Starts as true so that the test cannot pass by accident: if the reader threw, the
        // assignment would not happen and the check for false would fail.
        bool loaded = true;
        {
            // The failure ends with this inner block, so the checks after it and the second read
            // can allocate normally.
            alloc_counter::ScopedAllocationFailure failure(1 << 20);
            EXPECT_NO_THROW(loaded = reader.read(p));
            // Makes sure that an allocation was really refused. Otherwise the load could have
            // failed for another reason and the case would prove nothing.
            EXPECT_GT(failure.refused(), 0u);
        }
        EXPECT_FALSE(loaded);
        expectSentinel(p);

        // Without the failure the same document reads.
        EXPECT_TRUE(reader.read(p));
        ASSERT_EQ(p.notes.size(), 1u);
        EXPECT_EQ(p.notes[0].originalDeltaPitch.size(), 2000000u);
    }
}
