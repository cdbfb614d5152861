// The ".vqlm" project file as written: the exact bytes of a hand-checked fixture, which keys appear
// when, and round trips of random projects to the precision the file keeps.
#include "model/ProjectJsonWriter.h"
#include "model/ProjectSerializer.h"

#include "ProjectSerializerTestSupport.h"
#include "support/ForkedChild.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <clocale>

using namespace serializer_test;

namespace
{
// The project the fixture golden_project.vqlm was written out for, plus members the file must not
// carry (clips, audio, mel, debug chunks, selection and dirty state, the project file).
// The golden project's audio: an absolute path in this system's form. The golden file holds the
// POSIX form; on Windows a copy with the Windows form stands in for it.
#if JUCE_WINDOWS
const juce::String goldenAudioPath = "C:\\audio\\take one.wav";
#else
const juce::String goldenAudioPath = "/audio/take one.wav";
#endif

// On Windows the folder is static, so the adapted copy is written by the first call, reused by
// later ones and lives until the process ends. Elsewhere the checked-in file is returned
// untouched, so callers must only read it.
juce::File goldenFile()
{
#if JUCE_WINDOWS
    static const TemporaryFolder folder;
    const auto copy = folder / "golden_project.vqlm";
    if (! copy.existsAsFile())
    {
        const auto text = juce::String(readBytes(dataFile("golden_project.vqlm")));
        // The replacement works on JSON text, where a backslash is itself escaped, hence four in
        // the literal for one in the path. The null line ending makes JUCE write the text's line
        // breaks as they are, and the two false flags keep it UTF-8 without a byte order mark.
        copy.replaceWithText(text.replace("\"audioPath\": \"/audio/take one.wav\"",
                                          "\"audioPath\": \"C:\\\\audio\\\\take one.wav\""),
                             false, false, nullptr);
    }
    return copy;
#else
    return dataFile("golden_project.vqlm");
#endif
}

// Builds the same project on every call, so tests can save one instance and compare the file or a
// loaded project with another. Many values are picked to sit on a rounding or omission edge.
// Changing one means changing the fixture file and the literal expectations in the tests below.
Project goldenProject()
{
    Project p;
    // The name needs both kinds of care in JSON: quotes that must be escaped and a two-byte UTF-8
    // character that must survive unchanged.
    p.name = juce::String::fromUTF8("Lied \"\xc3\x84\" 1");
    p.audioFile = juce::File(goldenAudioPath);
    p.projectFile = juce::File("/projects/never-written.vqlm");
    p.audioSha256 = "ab12";
    auto& a = p.audioData;
    // A large value with a fraction shows up both lost digits and a locale's decimal comma or
    // digit grouping.
    a.timelineOffsetSeconds = 1234567.5;
    a.playbackRegionRanges = { { 0.0, 2.25 } };
    p.globalPitchOffset = 0.5f;
    p.formantShift = -1.25f;
    p.scaleMode = ScaleModeMajor;
    p.scaleRootNote = 9;
    p.pitchReferenceHz = 442;
    p.doubleClickSnapMode = DoubleClickSnapNearestSemitone;
    p.timelineDisplayMode = TimelineDisplayClockTime;
    p.timelineBeatNumerator = 3;
    p.timelineBeatDenominator = 8;
    p.timelineTempoBpm = 96.5;
    p.timelineGridDivision = TimelineGridEighth;
    p.timelineSnapCycle = true;
    p.loopEnabled = true;
    p.loopRangeStart = 0.5;
    p.loopRangeEnd = 1.75;
    p.setF0DirtyRange(2, 5);

    Note first(10, 14, 60.5f);
    first.originalMidiNote = 60.0f;
    // Small enough that fixed decimals would turn it into 0. The locale test expects exactly
    // 1.0e-6f back, so scalars keep their full float precision while curves are rounded.
    first.pitchOffset = 1.0e-6f;
    first.volumeDb = -3.0f;
    first.vibratoEnabled = true;
    first.vibratoRateHz = 5.5f;
    first.vibratoDepthSemitones = 0.25f;
    first.lyric = "la\nla";
    // The tab and the control character 0x01 are not allowed raw inside a JSON string, nor is the
    // line break in the lyric, so all three have to be escaped on writing and restored on reading.
    first.phoneme = "l\ta\x01";
    first.tiltLeft = 0.1f;
    first.smoothLeftFrames = 2;
    // Curve values of this kind keep four decimals, so 0.12345f comes back as 0.1235f, while the
    // other three are short enough to return unchanged.
    first.originalDeltaPitch = { 0.1f, -0.05f, 0.0f, 0.12345f };
    first.deltaScale = 1.5f;
    // From here to the mel, the note gets derived or audio data that a saved file leaves out. A
    // loaded note has an empty clip waveform even though this one holds a sample.
    first.deltaPitch = { 1.0f, 2.0f };
    first.f0Values = { 300.0f };
    first.clipWaveform = { 0.5f };
    first.synthWaveform = { 0.25f };
    first.synthPreroll = 12;
    first.setClipMel({ { 1.0f } });
    first.selected = true;
    first.dirty = true;
    p.notes.push_back(first);

    Note second(14, 20, 62.0f);
    second.rest = true;
    // Both values lie 0.00005 from their neutral 1 and 0, inside the 0.0001 threshold. Their keys
    // are therefore left out and the reader falls back to exactly 1.0f and 0.0f.
    second.deltaScale = 1.00005f;
    second.deltaOffset = -0.00005f;
    p.notes.push_back(second);

    // F0 keeps two decimals. 220.125f is exactly halfway and is written as 220.12, and -4.0e-5f
    // rounds to a negative zero. The tests compare with -0.0f, which equals 0.0f, so they do not
    // check the sign after reading; the byte comparison does.
    a.f0 = { 440.0f, 0.0f, 220.125f, -4.0e-5f };
    a.baseF0 = { 440.0f, 440.0f };
    a.basePitch = { 69.0f, 69.5f };
    a.deltaPitch = { 0.25f, -0.125f };
    // The mask has three entries for four F0 frames and still comes back as it is, so its length
    // is not fitted to the curve.
    a.voicedMask = { true, false, true };
    a.waveform.setSize(1, 4);
    // JUCE does not promise zeroed samples after setSize, so the buffer is cleared to keep the
    // project the same on every call.
    a.waveform.clear();
    a.melSpectrogram = SharedMel::Values { { 1.0f, 2.0f } };
    a.segmentChunkRanges = { { 0, 100 }, { 100, 250 } };
    a.segmentDebugChunks.emplace_back();
    // Runs last because it can only number notes already in the list. The ids are not among the
    // keys written for a note.
    p.assignMissingNoteIds();
    return p;
}

// Returns the names in the order the object holds them, which is the order they were added.
// Comparing the result with a list therefore checks the key order as well as the set. The value
// must be an object, since the pointer is used without a null check.
std::vector<std::string> keysOf(const juce::var& object)
{
    std::vector<std::string> keys;
    for (const auto& member : object.getDynamicObject()->getProperties())
        keys.push_back(member.name.toString().toStdString());
    return keys;
}

// Tells a key that was left out from one written with a default value, which reading the member
// alone could not do. As with keysOf, the value must be an object.
bool hasKey(const juce::var& object, const char* key)
{
    return object.getDynamicObject()->hasProperty(key);
}

class ProjectFileTest : public testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so each gets a path of its own, and JUCE
    // deletes the file when the fixture is destroyed.
    juce::TemporaryFile temp { ".vqlm" };
    juce::File file() const { return temp.getFile(); }
};
} // namespace

TEST_F(ProjectFileTest, GoldenProjectIsWrittenByteForByte)
{
    ASSERT_TRUE(ProjectSerializer::saveToFile(goldenProject(), file()));
    // Raw bytes are compared, so a different line ending, a byte order mark or a changed number
    // format fails here even when the parsed content would be equal.
    EXPECT_EQ(readBytes(file()), readBytes(goldenFile()));
}

TEST_F(ProjectFileTest, DefaultProjectIsOneLineOfDefaults)
{
    ASSERT_TRUE(ProjectSerializer::saveToFile(Project(), file()));
    // The raw literals join into one string with nothing between them, so each piece but the last
    // ends in the space that follows its comma. Integers such as 440 are written without a
    // fraction and floating-point values keep one, as in 0.0. There is no line break at the end.
    EXPECT_EQ(readBytes(file()),
              R"({"formatVersion": 1, "name": "Untitled", "audioPath": "", "audioSha256": "", "sampleRate": 44100, )"
              R"("timelineOffsetSeconds": 0.0, "playbackRegionRanges": [], "globalPitchOffset": 0.0, "formantShift": 0.0, )"
              R"("volume": 0.0, "scaleMode": -1, "scaleRootNote": -1, "pitchReferenceHz": 440, "showScaleColors": true, )"
              R"("snapToSemitones": false, "doubleClickSnapMode": 0, "timelineDisplayMode": 0, "timelineBeatNumerator": 4, )"
              R"("timelineBeatDenominator": 4, "timelineTempoBpm": 120.0, "timelineGridDivision": 4, "timelineSnapCycle": false, )"
              R"("loop": {"enabled": false, "start": 0.0, "end": 0.0}, "notes": [], "pitchData": {"f0": "", "baseF0": "", )"
              R"("basePitch": "", "deltaPitch": "", "voicedMask": "", "vadMask": ""}, "segmentChunkRanges": []})");
}

TEST_F(ProjectFileTest, SavingUnderAGermanLocaleWritesTheSameBytes)
{
    // The name is copied into a string because the pointer from setlocale may be overwritten by
    // the next call. It is needed afterwards to put the old locale back.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // Leaving the test here needs no clean-up: a null result means that the locale was not
    // changed.
    ASSERT_NE(std::setlocale(LC_ALL, germanLocaleName), nullptr) << germanLocaleName << " is missing";
    // Results are only stored while the German locale is active and are asserted after it is
    // restored. A fatal assertion in between would leave the test early, and later tests in the
    // same process would run under the wrong locale.
    const bool saved = ProjectSerializer::saveToFile(goldenProject(), file());
    Project loaded;
    const bool read = ProjectSerializer::loadFromFile(loaded, goldenFile());
    std::setlocale(LC_ALL, previous.c_str());

    ASSERT_TRUE(saved);
    EXPECT_EQ(readBytes(file()), readBytes(goldenFile()));
    ASSERT_TRUE(read);
    EXPECT_EQ(loaded.audioData.timelineOffsetSeconds, 1234567.5);
    // A reader that followed the locale would stop at the point in "96.5" and return 96, so this
    // checks the reading side as the byte comparison checks the writing side.
    EXPECT_EQ(loaded.timelineTempoBpm, 96.5);
    EXPECT_EQ(loaded.audioData.f0, (std::vector<float>{ 440.0f, 0.0f, 220.12f, -0.0f }));
    ASSERT_EQ(loaded.notes.size(), 2u);
    EXPECT_EQ(loaded.notes[0].pitchOffset, 1.0e-6f);
    EXPECT_EQ(loaded.notes[0].originalDeltaPitch, (std::vector<float>{ 0.1f, -0.05f, 0.0f, 0.1235f }));
}

TEST_F(ProjectFileTest, GoldenFileReadsBackToItsProject)
{
    Project loaded;
    ASSERT_TRUE(ProjectSerializer::loadFromFile(loaded, goldenFile()));
    // A second, independent build serves as the reference. Members the file keeps exactly are
    // compared with it, while rounded curves are compared with literals.
    const auto source = goldenProject();
    EXPECT_EQ(loaded.name, source.name);
    EXPECT_EQ(loaded.audioFile, source.audioFile);
    EXPECT_EQ(loaded.scaleRootNote, 9);
    EXPECT_EQ(loaded.timelineBeatDenominator, 8);
    EXPECT_TRUE(loaded.loopEnabled);
    EXPECT_EQ(loaded.loopRangeEnd, 1.75);
    EXPECT_EQ(loaded.audioData.playbackRegionRanges, source.audioData.playbackRegionRanges);
    EXPECT_EQ(loaded.audioData.segmentChunkRanges, source.audioData.segmentChunkRanges);
    EXPECT_EQ(loaded.audioData.voicedMask, source.audioData.voicedMask);
    EXPECT_EQ(loaded.audioData.baseF0, (std::vector<float>{ 440.0f, 440.0f }));
    EXPECT_EQ(loaded.audioData.deltaPitch, (std::vector<float>{ 0.25f, -0.125f }));
    EXPECT_EQ(loaded.audioData.f0, (std::vector<float>{ 440.0f, 0.0f, 220.12f, -0.0f }));
    // The size check is fatal because the lines below index both notes.
    ASSERT_EQ(loaded.notes.size(), 2u);
    EXPECT_EQ(loaded.notes[0].lyric, "la\nla");
    EXPECT_EQ(loaded.notes[0].phoneme, "l\ta\x01");
    EXPECT_EQ(loaded.notes[0].tiltLeft, 0.1f);
    EXPECT_EQ(loaded.notes[0].deltaScale, 1.5f);
    EXPECT_TRUE(loaded.notes[0].clipWaveform.empty());
    EXPECT_EQ(loaded.notes[1].deltaScale, 1.0f);
    EXPECT_EQ(loaded.notes[1].deltaOffset, 0.0f);
    // The rest note's curve stays empty; nothing derives one for rests.
    EXPECT_TRUE(loaded.notes[1].originalDeltaPitch.empty());
}

// Calls toJson with all four combinations of its two flags. The first adds the waveforms, the mel
// and the debug chunks, the second adds the pitch data. The chunk ranges are written in every
// case, and the order is part of the expectation.
TEST(ProjectFileKeys, TopLevelKeysFollowTheFlags)
{
    const auto project = goldenProject();
    const std::vector<std::string> always = { "formatVersion", "name", "audioPath", "audioSha256", "sampleRate",
                                              "timelineOffsetSeconds", "playbackRegionRanges", "globalPitchOffset",
                                              "formantShift", "volume", "scaleMode", "scaleRootNote",
                                              "pitchReferenceHz", "showScaleColors", "snapToSemitones",
                                              "doubleClickSnapMode", "timelineDisplayMode", "timelineBeatNumerator",
                                              "timelineBeatDenominator", "timelineTempoBpm", "timelineGridDivision",
                                              "timelineSnapCycle", "loop", "notes" };
    // Copies the common keys before appending, so one call's extras do not leak into the next
    // expectation.
    const auto with = [&](std::vector<std::string> extra) {
        auto keys = always;
        keys.insert(keys.end(), extra.begin(), extra.end());
        return keys;
    };
    EXPECT_EQ(keysOf(ProjectSerializer::toJson(project, false, false)), with({ "segmentChunkRanges" }));
    EXPECT_EQ(keysOf(ProjectSerializer::toJson(project, false, true)), with({ "pitchData", "segmentChunkRanges" }));
    EXPECT_EQ(keysOf(ProjectSerializer::toJson(project, true, false)),
              with({ "waveform", "originalWaveform", "melSpectrogram", "segmentChunkRanges", "segmentDebugChunks" }));
    EXPECT_EQ(keysOf(ProjectSerializer::toJson(project, true, true)),
              with({ "pitchData", "waveform", "originalWaveform", "melSpectrogram", "segmentChunkRanges",
                     "segmentDebugChunks" }));
    // A project without debug chunks still gets the key, holding an empty array. Had the key been
    // missing, the lookup would give a void value and isArray would be false.
    EXPECT_TRUE(ProjectSerializer::toJson(Project(), true, false)["segmentDebugChunks"].isArray());
}

TEST(ProjectFileKeys, OptionalNoteKeys)
{
    struct Case
    {
        float deltaScale, deltaOffset;
        bool scaleWritten, offsetWritten;
    };
    // The two members are judged separately, each by its distance from its neutral value. A scale
    // of 1.0002 is written because it is 0.0002 from 1, and the last case writes a scale of 0.5
    // while its offset of 0 stays out.
    const Case cases[] = {
        { 1.0f, 0.0f, false, false },
        { 1.0f + 0.5e-4f, -0.5e-4f, false, false },
        { 1.0f, 1.0e-4f, false, false },      // at the threshold: left out
        { 1.0f, -1.0e-4f, false, false },
        { 1.0f + 2.0e-4f, -2.0e-4f, true, true },
        { 0.5f, 0.0f, true, false },
    };
    for (const auto& c : cases)
    {
        Note n(0, 4, 60.0f);
        n.deltaScale = c.deltaScale;
        n.deltaOffset = c.deltaOffset;
        const auto json = ProjectSerializer::noteToJson(n, true, true);
        EXPECT_EQ(hasKey(json, "deltaScale"), c.scaleWritten) << c.deltaScale;
        EXPECT_EQ(hasKey(json, "deltaOffset"), c.offsetWritten) << c.deltaOffset;
    }

    // A drawn curve is part of the edit: the mark travels with the note, and only when set.
    Note drawn(0, 4, 60.0f);
    drawn.drawnStrokeCount = 2;
    // The audio flag is off here, which shows that the stroke count does not depend on it.
    const auto drawnJson = ProjectSerializer::noteToJson(drawn, false, true);
    EXPECT_EQ(static_cast<int>(drawnJson["drawnStrokes"]), 2);
    Note back;
    ASSERT_TRUE(ProjectSerializer::noteFromJson(back, drawnJson));
    EXPECT_EQ(back.drawnStrokeCount, 2);
    // The count alone, with no other edit on the note, is enough to stop it from counting as
    // neutral.
    EXPECT_FALSE(back.isNeutralForOriginalWaveform());

    Note bare(0, 4, 60.0f);
    bare.synthPreroll = 9; // no clip: no preroll either
    // These keys are written for any note, even at default values. Lyric, phoneme, curves and
    // clips are absent because they are empty, and the stroke count because it is 0.
    const std::vector<std::string> bareKeys = { "startFrame", "endFrame", "srcStartFrame", "srcEndFrame", "midiNote",
                                                "originalMidiNote", "pitchOffset", "volumeDb", "rest", "vibrato",
                                                "tiltLeft", "tiltRight", "varianceScale", "smoothLeftFrames",
                                                "smoothRightFrames" };
    EXPECT_EQ(keysOf(ProjectSerializer::noteToJson(bare, true, true)), bareKeys);

    // Copies the note, so it outlives the temporary project it is taken from.
    const auto full = goldenProject().notes[0];
    EXPECT_EQ(keysOf(ProjectSerializer::noteToJson(full, true, true)),
              (std::vector<std::string>{ "startFrame", "endFrame", "srcStartFrame", "srcEndFrame", "midiNote",
                                         "originalMidiNote", "pitchOffset", "volumeDb", "rest", "vibrato", "lyric",
                                         "phoneme", "tiltLeft", "tiltRight", "varianceScale", "smoothLeftFrames",
                                         "smoothRightFrames", "originalDeltaPitch", "deltaPitch", "f0Values",
                                         "clipWaveform", "synthWaveform", "synthPreroll", "clipMel", "deltaScale" }));
    // The last flag governs the analysed delta curve. With it off the key is gone although the
    // note has such a curve.
    EXPECT_FALSE(hasKey(ProjectSerializer::noteToJson(full, true, false), "originalDeltaPitch"));
    EXPECT_EQ(keysOf(ProjectSerializer::noteToJson(full, true, true)["vibrato"]),
              (std::vector<std::string>{ "enabled", "rateHz", "depthSemitones", "phaseRadians" }));
}

TEST(ProjectFileKeys, AudioAndMelObjects)
{
    juce::AudioBuffer<float> stereo(2, 1000);
    stereo.clear();
    // Only the very last sample of the second channel differs from zero, so a swapped channel or a
    // lost final value would be noticed.
    stereo.setSample(1, 999, -0.25f);
    const auto audio = ProjectSerializer::audioBufferToJson(stereo);
    EXPECT_EQ(keysOf(audio), (std::vector<std::string>{ "channels", "samples", "data" }));
    EXPECT_EQ(static_cast<int>(audio["channels"]), 2);
    EXPECT_EQ(static_cast<int>(audio["samples"]), 1000);
    ASSERT_EQ(audio["data"].size(), 2);
    const auto secondChannel = ProjectSerializer::stringToFloatArray(audio["data"][1].toString());
    ASSERT_EQ(secondChannel.size(), 1000u);
    EXPECT_EQ(secondChannel.back(), -0.25f);
    // Samples are written with six decimals, separated by single spaces and with none after the
    // last one.
    EXPECT_TRUE(audio["data"][1].toString().endsWith(" -0.250000"));
    EXPECT_EQ(ProjectSerializer::audioBufferToJson(juce::AudioBuffer<float>())["data"].size(), 0);

    const std::vector<std::vector<float>> mel(3, std::vector<float>(128, 1.5f));
    const auto melJson = ProjectSerializer::melSpectrogramToJson(mel);
    EXPECT_EQ(keysOf(melJson), (std::vector<std::string>{ "frames", "bins", "data" }));
    EXPECT_EQ(static_cast<int>(melJson["frames"]), 3);
    EXPECT_EQ(static_cast<int>(melJson["bins"]), 128);
    // All frames go into one string, row after row: 3 frames of 128 bins give 384 values. Frames
    // and bins must be stored beside it to split it again.
    EXPECT_EQ(ProjectSerializer::stringToFloatArray(melJson["data"].toString()).size(), 384u);
    // With no frames there is no row to take the bin count from, so it is written as 0.
    const auto emptyMel = ProjectSerializer::melSpectrogramToJson({});
    EXPECT_EQ(static_cast<int>(emptyMel["frames"]), 0);
    EXPECT_EQ(static_cast<int>(emptyMel["bins"]), 0);
    EXPECT_EQ(emptyMel["data"].toString(), "");
}

TEST_F(ProjectFileTest, FailedSaveReportsFalse)
{
    // getNonexistentChildFile only picks an unused name and creates nothing, so the parent folder
    // of the target does not exist and the write cannot start.
    const auto missingFolder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                   .getNonexistentChildFile("vocalith-missing", "")
                                   .getChildFile("project.vqlm");
    EXPECT_FALSE(ProjectSerializer::saveToFile(Project(), missingFolder));

    // The second half covers the normal case of saving over a file: the new text must replace the
    // old content from the first byte.
    ASSERT_TRUE(file().replaceWithText("old content"));
    ASSERT_TRUE(ProjectSerializer::saveToFile(Project(), file()));
    EXPECT_TRUE(file().loadFileAsString().startsWith("{\"formatVersion\": 1"));
}

// A write cut short by the system (a full disk, here a file-size limit below the text's size) keeps
// the old file, reports the failure and leaves no temporary file beside the target.
TEST(ProjectFileSave, AWriteCutShortKeepsTheOldFile)
{
    FORKED_CHILD_REQUIRED();
    TemporaryFolder folder;
    const auto target = folder.write("take.vqlm", "old content");
    Project p = goldenProject();
    // The phrase has 12 characters, so the name alone takes 24000 bytes, well over the 8192
    // allowed below. The write therefore begins and is cut off midway.
    p.name = juce::String::repeatedString("a long name ", 2000);

    // The limit is set in a child process, so it cannot affect the files that later tests write.
    // The child reports 1 for a save, 0 for a refused one and -1 if the limit could not be set,
    // which keeps a failed setup from passing as a failed save.
    const auto outcome = forked_child::run([&] {
        return forked_child::limitFileSize(8192) ? std::int64_t(ProjectSerializer::saveToFile(p, target) ? 1 : 0)
                                                 : std::int64_t(-1);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.value, 0) << "a cut-short save was reported as done";
    EXPECT_EQ(target.loadFileAsString(), "old content");
    // Only the target may be left, so the count of 1 includes the check for leftover temporary
    // files.
    EXPECT_EQ(folder.path().findChildFiles(juce::File::findFilesAndDirectories, false, "*").size(), 1);
}

// A save may write a copy taken without the audio: the file must be the same.
TEST(ProjectFileSave, ACopyWithoutTheAudioWritesTheSameFile)
{
    const auto text = [](const Project& p) {
        // Uses the flags for pitch data without audio. Keys that depend on audio are absent
        // anyway, so stripping the audio must not change the text.
        return ProjectJsonWriter::toText(ProjectSerializer::toJson(p, false, true), ProjectJsonWriter::Spacing::singleLine);
    };
    std::vector<Project> projects { goldenProject() };
    for (unsigned seed = 1; seed <= 10; ++seed)
        projects.push_back(RandomProjects(seed).project());
    for (const auto& source : projects)
    {
        const auto copy = source.copyWithoutAudio();
        EXPECT_EQ(text(copy), text(source));
        EXPECT_EQ(copy.audioData.waveform.getNumSamples(), 0);
        EXPECT_EQ(copy.audioData.originalWaveform.getNumSamples(), 0);
        EXPECT_TRUE(copy.audioData.melSpectrogram.empty());
        // The note vectors checked here are the ones the text leaves out. The analysed delta curve
        // is not among them, because it is written and has to stay in the copy.
        for (const auto& note : copy.notes)
            EXPECT_TRUE(note.synthWaveform.empty() && note.clipWaveform.empty() && note.srcClipWaveform.empty()
                        && note.clipMel.empty() && note.f0Values.empty() && note.deltaPitch.empty());
    }
}

TEST_F(ProjectFileTest, RandomProjectsComeBackToTheWrittenPrecision)
{
    for (unsigned seed = 1; seed <= 30; ++seed)
    {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomProjects random(seed);
        Project source = random.project();
        // Every fourth seed takes the rebuild path, unless its F0 curve is empty, since then there
        // would be nothing to rebuild from.
        const bool dropBase = seed % 4 == 0 && !source.audioData.f0.empty();
        if (dropBase)
            source.audioData.basePitch.clear(); // the reader must rebuild base and delta

        ASSERT_TRUE(ProjectSerializer::saveToFile(source, file()));
        // Text members may hold line breaks, so this also shows that they are escaped and not
        // written raw.
        EXPECT_FALSE(file().loadFileAsString().containsChar('\n'));
        Project restored;
        ASSERT_TRUE(ProjectSerializer::loadFromFile(restored, file()));

        // Settings, scalars and frame ranges come back exactly (decimal doubles, floats, ints).
        Project expected = source;
        // The expected project starts as a copy of the source and is then reduced to what the file
        // can carry: unsaved audio and caches are emptied and near-neutral values are set to
        // neutral.
        const auto& sa = source.audioData;
        auto& ea = expected.audioData;
        ea.waveform = juce::AudioBuffer<float>();
        ea.originalWaveform = juce::AudioBuffer<float>();
        ea.melSpectrogram.edit().clear();
        ea.segmentDebugChunks.clear();
        for (auto& n : expected.notes)
        {
            n.deltaPitch.clear();
            n.f0Values.clear();
            n.clipWaveform.clear();
            n.srcClipWaveform.clear();
            n.synthWaveform.clear();
            n.synthPreroll = 0;
            n.clipMel.clear();
            if (std::abs(n.deltaScale - 1.0f) <= 1.0e-4f)
                n.deltaScale = 1.0f;
            if (std::abs(n.deltaOffset) <= 1.0e-4f)
                n.deltaOffset = 0.0f;
        }
        // Curves are compared below to their decimals.
        auto& ra = restored.audioData;
        // Takes the curves from the restored project so that the exact comparison passes over
        // them. Their rounded values are checked separately afterwards.
        ea.f0 = ra.f0;
        ea.baseF0 = ra.baseF0;
        ea.basePitch = ra.basePitch;
        ea.deltaPitch = ra.deltaPitch;
        // Stops at the shorter list, so a wrong note count is left for the comparison below
        // instead of causing an access past the end.
        for (size_t i = 0; i < expected.notes.size() && i < restored.notes.size(); ++i)
            expected.notes[i].originalDeltaPitch = restored.notes[i].originalDeltaPitch;
        expectSameProject(expected, restored);

        // Checks that a note's analysed delta is the slice of the restored delta curve under its
        // frames. A note from 25 to 35 over a curve of 30 frames takes values 25 to 29 and then
        // five zeros.
        const auto derivedFromDelta = [&](const Note& rn, const Note& sn) {
            ASSERT_EQ(rn.originalDeltaPitch.size(), static_cast<size_t>(sn.endFrame - sn.startFrame));
            for (int f = sn.startFrame; f < sn.endFrame; ++f)
            {
                const auto frame = static_cast<size_t>(f);
                const float curve = frame < ra.deltaPitch.size() ? ra.deltaPitch[frame] : 0.0f;
                EXPECT_EQ(rn.originalDeltaPitch[frame - static_cast<size_t>(sn.startFrame)], curve);
            }
        };
        if (dropBase)
        {
            // Rebuilt from the F0 curve: every curve spans it, and every note that is not a rest
            // takes its analysed delta from the rebuilt delta curve.
            for (const auto* curve : { &ra.f0, &ra.baseF0, &ra.basePitch, &ra.deltaPitch })
                EXPECT_EQ(curve->size(), sa.f0.size());
            for (size_t i = 0; i < source.notes.size(); ++i)
                if (!source.notes[i].rest)
                    derivedFromDelta(restored.notes[i], source.notes[i]);
            // The source has no base pitch to compare with in this case, so the checks against its
            // written decimals are skipped.
            continue;
        }

        expectNear(sa.f0, ra.f0, 2, "f0");
        // An empty base F0 is filled from F0 on reading, so F0 is the expected curve then. The
        // number passed is the count of decimals the file keeps.
        expectNear(sa.baseF0.empty() ? sa.f0 : sa.baseF0, ra.baseF0, 2, "baseF0");
        expectNear(sa.basePitch, ra.basePitch, 4, "basePitch");
        expectNear(sa.deltaPitch, ra.deltaPitch, 4, "deltaPitch");
        for (size_t i = 0; i < source.notes.size(); ++i)
        {
            const auto& sn = source.notes[i];
            const auto& rn = restored.notes[i];
            // A stored curve comes back rounded. Without one, a rest stays empty and any other
            // note gets its curve from the project's delta.
            if (!sn.originalDeltaPitch.empty())
                expectNear(sn.originalDeltaPitch, rn.originalDeltaPitch, 4, "originalDeltaPitch");
            else if (sn.rest)
                EXPECT_TRUE(rn.originalDeltaPitch.empty());
            else
                derivedFromDelta(rn, sn); // 0 beyond the curve's end
        }
    }
}
