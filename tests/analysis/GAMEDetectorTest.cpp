/*
 * Runs GAMEDetector on small ONNX models and synthetic takes, and checks its notes, chunk ranges,
 * progress values and log lines against expected ones. Most tests load the models from a
 * GameFolder, and the detection tests then feed a Take laid out in 10 ms frames; chunking and
 * resampling are called directly on a detector with no models loaded. Chunk ranges count samples
 * while notes count frames of a coarser grid, so a boundary at 10 ms frame 30 is expected at note
 * frame 26. A LogWatcher is created after any setup whose lines must not count, since checks rely
 * on line counts and positions.
 */
#include "analysis/GAMEDetector.h"
#include "analysis/GameFixtures.h"
#include "analysis/InferenceSession.h"
#include "services/OnnxRuntimeLoader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

using namespace analysis_test;
using namespace game_test;

// Must stay in the global namespace: std::vector's comparison finds it by argument-dependent
// lookup through GAMEDetector, and that lookup would not see it inside the unnamed namespace
// below.
static bool operator==(const GAMEDetector::NoteEvent& a, const GAMEDetector::NoteEvent& b)
{
    // The pitch is compared without tolerance, so even a rounding difference in midiNote fails a
    // test.
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.midiNote == b.midiNote && a.isRest == b.isRest;
}

static bool operator==(const GAMEDetector::ChunkRange& a, const GAMEDetector::ChunkRange& b)
{
    return a.startSample == b.startSample && a.endSample == b.endSample;
}

// GoogleTest looks this up by argument type when a check fails; without it the message would show
// the raw bytes of the struct. Like the operators, it has to be in the global namespace to be
// found.
static void PrintTo(const GAMEDetector::NoteEvent& e, std::ostream* os)
{
    *os << "[" << e.startFrame << ", " << e.endFrame << ") midi " << e.midiNote << (e.isRest ? " rest" : "");
}

static void PrintTo(const GAMEDetector::ChunkRange& c, std::ostream* os)
{
    *os << "[" << c.startSample << ", " << c.endSample << ")";
}

namespace
{
std::unique_ptr<GAMEDetector> loadedFrom(const GameFolder& folder)
{
    auto detector = std::make_unique<GAMEDetector>();
    // EXPECT, not ASSERT: ASSERT macros return without a value, which does not compile in a
    // function that returns a pointer. After a failed load the caller therefore still gets a
    // detector, only an unloaded one.
    EXPECT_TRUE(detector->loadModels(folder.path(), GPUProvider::CPU, 0));
    return detector;
}

std::vector<GAMEDetector::NoteEvent> detect(GAMEDetector& detector, const Take& take)
{
    // The rate is taken from the take, so the samples and the rate passed with them cannot
    // disagree.
    return detector.detectNotes(take.data(), take.size(), take.sampleRate());
}

GAMEDetector::ChunkRange chunk(int start, int end)
{
    return { start, end };
}

// Chunks of 10 ms frames as 44100 Hz samples.
GAMEDetector::ChunkRange frameChunk(int startFrame, int endFrame)
{
    // Frames 20 to 190 become samples 8820 to 83790, a length of 74970. That is the L value
    // TwoPhrasesBecomeTheirNotesAndRests looks for in the log.
    return { startFrame * 441, endFrame * 441 };
}

std::vector<std::string> linesOf(const LogWatcher& log)
{
    std::vector<std::string> lines;
    // Converted to std::string so that gmock's string matchers can be applied to the lines.
    for (const auto& line : log.newLines())
        lines.push_back(line.toStdString());
    return lines;
}

void writeConfig(const juce::File& file, const juce::String& text)
{
    file.replaceWithText(text);
}
} // namespace

//==============================================================================
TEST(GAMEDetector, LoadsTheFourModelsInOrderAndLogsEach)
{
    GameFolder folder;
    LogWatcher log;
    GAMEDetector detector;
    ASSERT_TRUE(detector.loadModels(folder.path(), GPUProvider::CPU, 0));
    EXPECT_TRUE(detector.isLoaded());
    // ElementsAre fixes both the order and the total of five lines, so an additional log line
    // during loading fails here too. EndsWith leaves room for whatever the log puts in front of
    // the message.
    EXPECT_THAT(linesOf(log), testing::ElementsAre(testing::EndsWith("GAME config: sr=44100 timestep=0.01 loop=true dim=2"),
                                                     testing::EndsWith("Loaded GAME encoder.onnx (inputs=2 outputs=3)"),
                                                     testing::EndsWith("Loaded GAME segmenter.onnx (inputs=8 outputs=1)"),
                                                     testing::EndsWith("Loaded GAME estimator.onnx (inputs=5 outputs=2)"),
                                                     testing::EndsWith("Loaded GAME bd2dur.onnx (inputs=3 outputs=2)")));
}

TEST(GAMEDetector, AnyProviderLoadsOnTheCpuWithOneLineSayingSo)
{
#if JUCE_WINDOWS
    // GTEST_SKIP returns from the test, so nothing below it runs on Windows.
    GTEST_SKIP() << "Windows tries the provider itself: InferenceSession.DirectMLRequests* covers its form";
#endif
    GameFolder folder;
    for (auto provider : { GPUProvider::CUDA, GPUProvider::DirectML, GPUProvider::CoreML })
    {
        LogWatcher log;
        GAMEDetector detector;
        EXPECT_TRUE(detector.loadModels(folder.path(), provider, 3));
        // One line for the whole load, not one for each of the four models.
        EXPECT_EQ(log.countContaining("using CPU"), 1);
        EXPECT_EQ(log.countContaining(InferenceSession::getProviderName(provider)), 1);
    }
}

TEST(GAMEDetector, AMissingFolderChangesNothing)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    const auto aFile = folder.file("encoder.onnx");
    // Three ways of not being a directory: an empty path, a name that does not exist, and an
    // existing regular file.
    for (const auto& path : { juce::File(), folder.path().getChildFile("nowhere"), aFile })
    {
        LogWatcher log;
        EXPECT_FALSE(detector->loadModels(path, GPUProvider::CPU, 0));
        EXPECT_THAT(linesOf(log), testing::ElementsAre(testing::EndsWith("GAME model directory not found: " + path.getFullPathName().toStdString())));
        // The directory check comes before the current models are released, so a wrong path costs
        // the caller nothing.
        EXPECT_TRUE(detector->isLoaded());
    }
}

// A configuration that cannot be read, or whose sample rate is unusable, fails the load before
// anything is released: a loaded detector stays loaded with its settings.
TEST(GAMEDetector, ABadConfigurationKeepsTheLoadedDetector)
{
    // Kept in a named string because the table below stores only the pointer from c_str(), which
    // has to stay valid until the loop ends.
    const std::string deepNest(100000, '[');  // once crashed the parser by recursion
    const struct
    {
        const char* what;
        const char* text;   // nullptr: no file at all
        bool rateLine;      // the sample-rate complaint comes first
    } cases[] = {
        { "missing", nullptr, false },
        { "empty", "", false },
        { "unparsable", "{\"samplerate\": ", false },
        { "nested past any use", deepNest.c_str(), false },
        { "a trailing minus", "{\"samplerate\": 44100, \"timestep\": -", false },
        { "only a minus", "-", false },
        { "null", "null", false },
        { "empty object", "{}", true },
        { "rate zero", "{\"samplerate\": 0, \"timestep\": 0.01}", true },
        { "rate negative", "{\"samplerate\": -16000}", true },
        { "rate below one", "{\"samplerate\": 0.5}", true },
        { "rate in a string", "{\"samplerate\": \"16000\"}", true },
        { "rate true", "{\"samplerate\": true}", true },
        { "rate null", "{\"samplerate\": null}", true },
        { "rate beyond int", "{\"samplerate\": 1e12}", true },
    };

    GameFolder folder;
    // One detector serves all cases, so each case also shows that the failed loads before it left
    // the detector usable.
    auto detector = loadedFrom(folder);
    const auto take = twoPhrases(44100);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto config = folder.file("config.json");
        // Removed first so that the case with a null text really runs without a file instead of
        // reading the text of an earlier case.
        config.deleteFile();
        if (c.text != nullptr)
            writeConfig(config, c.text);

        LogWatcher log;
        EXPECT_FALSE(detector->loadModels(folder.path(), GPUProvider::CPU, 0));
        const auto lines = log.newLines();
        // An unusable rate logs its own complaint and then the general failure; the other cases
        // log the failure alone. ASSERT stops here because the checks below index into the lines.
        ASSERT_EQ(lines.size(), c.rateLine ? 2 : 1) << lines.joinIntoString("\n");
        if (c.rateLine)
        {
            EXPECT_TRUE(lines[0].contains("GAME config: samplerate must be a number above 0")) << lines[0];
        }
        EXPECT_TRUE(lines[lines.size() - 1].endsWith("Failed to load GAME config.json"));

        EXPECT_TRUE(detector->isLoaded());
        // isLoaded() alone would not show that the old settings survived; getting the usual events
        // from a real detection does.
        EXPECT_EQ(detect(*detector, take), twoPhrasesEvents());
    }
}

TEST(GAMEDetector, OtherConfigurationKeysKeepTheirLooseReading)
{
    const struct
    {
        const char* text;
        const char* line;
    } cases[] = {
        // Only the rate: the other three read as 0 and false.
        { "{\"samplerate\": 16000}", "GAME config: sr=16000 timestep=0 loop=false dim=0" },
        { "{\"samplerate\": 22050.9, \"timestep\": \"0.02\", \"loop\": 1, \"embedding_dim\": 3, \"other\": 5}",
          "GAME config: sr=22050 timestep=0.02 loop=true dim=3" },
        // Not an object: nothing changes, the line is still written.
        { "[1, 2, 3]", "GAME config: sr=44100 timestep=0.01 loop=true dim=256" },
        { "42", "GAME config: sr=44100 timestep=0.01 loop=true dim=256" },
    };
    // In the second case 22050.9 is cut to 22050, the string "0.02" is read as a number and 1
    // counts as true. The array and the bare 42 leave the detector's built-in settings in place,
    // among them a dim of 256.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.text);
        // A new folder and detector for each case: the last two cases expect built-in settings,
        // which a detector configured by an earlier case would no longer have.
        GameFolder folder(c.text);
        LogWatcher log;
        GAMEDetector detector;
        EXPECT_TRUE(detector.loadModels(folder.path(), GPUProvider::CPU, 0));
        EXPECT_TRUE(log.newLines()[0].endsWith(c.line)) << log.newLines()[0];
    }
}

TEST(GAMEDetector, AMissingModelFileUnloadsAfterTheModelsBeforeIt)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    // bd2dur is the last model to be loaded, so the other three load before the failure.
    folder.file("bd2dur.onnx").deleteFile();

    LogWatcher log;
    EXPECT_FALSE(detector->loadModels(folder.path(), GPUProvider::CPU, 0));
    // Unlike a bad path or configuration, a missing model is noticed only after the old models
    // were given up, so the detector ends up unloaded.
    EXPECT_FALSE(detector->isLoaded());
    EXPECT_EQ(log.countContaining("Loaded GAME "), 3);
    // Index 4 follows the configuration line (0) and the three "Loaded GAME" lines (1 to 3).
    EXPECT_TRUE(log.newLines()[4].endsWith("GAME model not found: " + folder.file("bd2dur.onnx").getFullPathName()));
    EXPECT_TRUE(detect(*detector, twoPhrases(44100)).empty());
}

TEST(GAMEDetector, AModelTheRuntimeRejectsGivesOneLoadFailureLine)
{
    GameFolder folder;
    // The file exists but holds no model, so the load gets past the existence check and fails in
    // the runtime.
    folder.file("estimator.onnx").replaceWithText("not a model");
    LogWatcher log;
    GAMEDetector detector;
    EXPECT_FALSE(detector.loadModels(folder.path(), GPUProvider::CPU, 0));
    EXPECT_EQ(log.countContaining("ONNX load failed for estimator.onnx: "), 1);
    EXPECT_EQ(log.countContaining("GAME model not found: "), 0);
}

TEST(GAMEDetector, ModelSessionsFindNamesExactly)
{
    OnnxRuntimeLoader::requireLoaded();
    // Declared before the session and so destroyed after it; an ONNX Runtime session needs its
    // environment for as long as it lives.
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "test");
    Ort::SessionOptions options;
    GAMEDetector::ModelSession session;
    ASSERT_TRUE(session.load(env, gameModel("segmenter"), options));
    // The pointer list handed to the runtime has to match the name list entry for entry.
    EXPECT_EQ(session.inputNamePtrs.size(), session.inputNames.size());
    EXPECT_EQ(session.findInput("x_seg"), 0);
    EXPECT_EQ(session.findInput("prev_boundaries"), 3);
    EXPECT_EQ(session.findOutput("boundaries"), 0);
    // The lookup is case-sensitive, and -1 means not found.
    EXPECT_EQ(session.findOutput("Boundaries"), -1);
    // Inputs and outputs are searched separately, and a partial match does not count:
    // "prev_boundaries" is an input, yet "boundaries" is not found among the inputs.
    EXPECT_EQ(session.findInput("boundaries"), -1);
}

//==============================================================================
// Chunking at the built-in 44100 Hz and 10 ms: frames of 441 samples.
TEST(GAMEDetector, CutsTakesAtTheirSilences)
{
    const float loud = 0.1f;
    const float quiet = 0.005f;
    // A pause splits a take from 20 silent frames on. With sound in frames 50 to 199 and 220 to
    // 369, each chunk gets 10 frames of margin per side, giving 40 to 210 and 210 to 380, which
    // just meet. With 19 silent frames the result is one chunk, 40 to 379. Margins stop at the
    // ends of the take, so sound from frame 0 to 149 gives 0 to 160. Stretches of 50 frames are
    // joined to a neighbour, while those of 150 stand alone.
    const struct
    {
        const char* what;
        Take take;
        // Half-open sample ranges. The 60 s of digital silence stays one chunk although it exceeds
        // 5000 frames, while the equally long quiet take is cut at frame 2500, the first one
        // allowed, because all its frames are equally quiet.
        std::vector<GAMEDetector::ChunkRange> chunks;
    } cases[] = {
        { "empty", Take(44100), {} },
        { "digital silence, 60 s", Take(44100).silence(6000), { frameChunk(0, 6000) } },
        // A quiet take's silences are measured against its own level, as a loud take's are.
        { "all quiet, 60 s", Take(44100).frames(6000, quiet), { chunk(0, 2500 * 441 + 220), chunk(2500 * 441 + 220, 6000 * 441) } },
        { "quiet, 20 silent frames", Take(44100).silence(50).frames(150, quiet).silence(20).frames(150, quiet).silence(50),
          { frameChunk(40, 210), frameChunk(210, 380) } },
        { "quiet, 20 frames far under the rest", Take(44100).silence(50).frames(150, quiet).frames(20, quiet / 30.0f)
              .frames(150, quiet).silence(50), { frameChunk(40, 210), frameChunk(210, 380) } },
        { "no pause of 200 ms", Take(44100).frames(200, loud).silence(19).frames(200, loud), { frameChunk(0, 419) } },
        { "19 silent frames", Take(44100).silence(50).frames(150, loud).silence(19).frames(150, loud).silence(50),
          { frameChunk(40, 379) } },
        { "20 silent frames", Take(44100).silence(50).frames(150, loud).silence(20).frames(150, loud).silence(50),
          { frameChunk(40, 210), frameChunk(210, 380) } },
        { "begins with sound", Take(44100).frames(150, loud).silence(50), { frameChunk(0, 160) } },
        { "short stretch joins the next", Take(44100).silence(50).frames(50, loud).silence(60).frames(150, loud).silence(50),
          { frameChunk(40, 320) } },
        { "short last stretch joins the one before",
          Take(44100).silence(50).frames(150, loud).silence(60).frames(50, loud).silence(50), { frameChunk(40, 320) } },
        { "5000 frames", Take(44100).frames(5000, loud), { frameChunk(0, 5000) } },
    };

    // Chunking needs no models, only the sample rate and timestep, which have built-in values.
    GAMEDetector detector;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detector.findSilenceChunks(c.take.samples), c.chunks);
    }

    // Beyond 5000 frames: cut in the middle of the quietest frame between 25 s and 50 s; the
    // earliest of equally quiet frames wins.
    Take take(44100);
    // One frame over the limit, which is enough to force a cut; the table's last case shows that
    // exactly 5000 frames stay whole.
    take.frames(5001, loud);
    // Zeroing one sample makes frame 3000 slightly quieter than its neighbours. Frame 4000 gets
    // the same change and ties with it, so the expected cut at 3000 * 441 + 220 shows that the
    // earlier frame is chosen.
    take.samples[3000 * 441 + 7] = 0.0f;
    take.samples[4000 * 441 + 7] = 0.0f;
    EXPECT_EQ(detector.findSilenceChunks(take.samples), (std::vector { chunk(0, 3000 * 441 + 220), chunk(3000 * 441 + 220, 5001 * 441) }));
}

TEST(GAMEDetector, LongStretchesArePiecesOf25To50Seconds)
{
    Take take(44100);
    // A fixed seed gives the same levels, and so the same cuts, on every run.
    juce::Random random(7);
    for (int i = 0; i < 12000; ++i)
        take.frames(1, 0.05f + 0.5f * random.nextFloat());

    GAMEDetector detector;
    const auto chunks = detector.findSilenceChunks(take.samples);
    // 12000 frames are 120 s, which pieces of at most 50 s cannot cover with fewer than three.
    ASSERT_GE(chunks.size(), 3u);
    EXPECT_EQ(chunks.front().startSample, 0);
    EXPECT_EQ(chunks.back().endSample, take.size());
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        const int length = chunks[i].endSample - chunks[i].startSample;
        EXPECT_LE(length, 5000 * 441);
        // The last piece is whatever remains, so only the pieces before it are held to the minimum
        // length.
        if (i + 1 < chunks.size())
        {
            EXPECT_EQ(chunks[i].endSample, chunks[i + 1].startSample);
            // The allowance of one frame is needed because a piece can start in the middle of a
            // frame, so counting 2500 frames from there can come out slightly short in samples.
            EXPECT_GE(length, 2500 * 441 - 441);
            // 441 / 2 is 220 in integer division.
            EXPECT_EQ(chunks[i].endSample % 441, 220) << "cut in the middle of a frame";
        }
    }
}

TEST(GAMEDetector, ATimestepBelowOneSampleGivesOneChunk)
{
    const auto config = juce::File::createTempFile("game-config.json");
    GAMEDetector detector;
    // At 44100 Hz a timestep of 0.00001 s is 0.441 samples, so a frame would hold no whole sample;
    // zero and negative steps have no usable frame length either. All three give a single chunk
    // over the whole take.
    for (const char* text : { "{\"samplerate\": 44100, \"timestep\": 0}", "{\"samplerate\": 44100, \"timestep\": 0.00001}",
                              "{\"samplerate\": 44100, \"timestep\": -0.01}" })
    {
        config.replaceWithText(text);
        ASSERT_TRUE(detector.loadConfig(config));
        const auto take = twoPhrases(44100);
        EXPECT_EQ(detector.findSilenceChunks(take.samples), (std::vector { chunk(0, take.size()) })) << text;
    }
    config.deleteFile();
}

TEST(GAMEDetector, ResamplesLinearlyToTheModelRate)
{
    GAMEDetector detector;
    const auto tone44 = tone(440.0, 44100, 1000);
    // At the model's own rate the samples come back unchanged, bit for bit.
    EXPECT_EQ(detector.resampleToModelRate(tone44.data(), 1000, 44100), tone44);
    const auto tone48 = tone(440.0, 48000, 48000);
    EXPECT_EQ(detector.resampleToModelRate(tone48.data(), 48000, 48000).size(), 44100u);

    std::vector<float> ramp(100);
    // Squares, not a straight line, so that an interpolated value depends on which two neighbours
    // were used. They and their halves are small enough for float to hold exactly, which allows
    // EXPECT_EQ below.
    for (int i = 0; i < 100; ++i)
        ramp[static_cast<size_t>(i)] = static_cast<float>(i * i);
    const auto up = detector.resampleToModelRate(ramp.data(), 100, 22050);
    ASSERT_EQ(up.size(), 200u);
    // Doubling the rate puts each input sample at an even index and the mean of two neighbours at
    // the odd index after it. Inputs 4 and 9, for example, give 4, 6.5, 9.
    for (int i = 0; i < 99; ++i)
    {
        EXPECT_EQ(up[static_cast<size_t>(2 * i)], ramp[static_cast<size_t>(i)]);
        EXPECT_EQ(up[static_cast<size_t>(2 * i + 1)], (ramp[static_cast<size_t>(i)] + ramp[static_cast<size_t>(i + 1)]) / 2);
    }
    // The last output lies past the final input sample and has no right neighbour, so that sample
    // is repeated.
    EXPECT_EQ(up[199], ramp[99]);

    EXPECT_TRUE(detector.resampleToModelRate(ramp.data(), 100, 0).empty());
    EXPECT_TRUE(detector.resampleToModelRate(ramp.data(), 0, 22050).empty());
}

//==============================================================================
TEST(GAMEDetector, TwoPhrasesBecomeTheirNotesAndRests)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    const auto take = twoPhrases(44100);

    LogWatcher log;
    EXPECT_EQ(detect(*detector, take), twoPhrasesEvents());
    // The phrases cover frames 30 to 179 and 220 to 369; with 10 frames of margin per side they
    // become these two chunks, and frames 190 to 209 belong to neither.
    EXPECT_EQ(detector->lastChunks, (std::vector { frameChunk(20, 190), frameChunk(210, 380) }));
    EXPECT_EQ(log.countContaining("GAME: split audio into 2 chunks (total 176400 samples)"), 1);
    // Both chunks are 170 frames long, and 170 * 441 = 74970, so the same text appears twice.
    EXPECT_EQ(log.countContaining(" ms (L=74970)"), 2);
    EXPECT_EQ(log.countContaining("GAME segmenter (2 steps): "), 2);
    EXPECT_EQ(log.countContaining("GAME bd2dur: "), 2);
    EXPECT_EQ(log.countContaining("GAME estimator: "), 2);
    EXPECT_TRUE(log.newLines().strings.getLast().endsWith("GAME detection complete: 6 notes"));
}

// Chunk starts are samples at the model rate; notes and chunk ranges must land on the same project
// frames and samples whatever that rate is.
TEST(GAMEDetector, TheModelRateDoesNotMoveNotesOrChunks)
{
    // Covers equal rates as well as resampling from 44100 Hz down to 16000 Hz.
    const struct
    {
        int modelRate;
        int inputRate;
    } cases[] = { { 16000, 16000 }, { 16000, 44100 }, { 48000, 48000 }, { 44100, 44100 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.modelRate) + " Hz models, input at " + juce::String(c.inputRate));
        GameFolder folder(configJson(c.modelRate));
        auto detector = loadedFrom(folder);
        EXPECT_EQ(detect(*detector, twoPhrases(c.inputRate)), twoPhrasesEvents());
        // frameChunk counts 441 samples per frame, so lastChunks is expected at 44100 Hz whatever
        // the other two rates are. With 16000 Hz models frame 20 starts at sample 3200, but it has
        // to be stored as 8820.
        EXPECT_EQ(detector->lastChunks, (std::vector { frameChunk(20, 190), frameChunk(210, 380) }));
    }
}

TEST(GAMEDetector, WithoutLoopTheSegmenterRunsOnce)
{
    GameFolder folder(configJson(44100, false));
    auto detector = loadedFrom(folder);
    LogWatcher log;
    // The boundary in front of the 62 is found only by a second pass, so the first note runs on
    // from 26 to 112 and keeps pitch 60.
    EXPECT_EQ(detect(*detector, twoPhrases(44100)),
              (std::vector { event(17, 26, 0.0f, true), event(26, 112, 60.0f), event(112, 163, 64.5f),
                             event(180, 189, 0.0f, true), event(189, 232, 57.0f) }));
    EXPECT_EQ(log.countContaining("GAME segmenter (1 steps): "), 2);
}

TEST(GAMEDetector, ASlotOfNoLengthLastsOneFrameAndTheNextStartsWithIt)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    Take take(44100);
    // The take opens with a boundary and no silence before it, so the slot in front of that
    // boundary is empty. It is still given one frame, 0 to 1, but the next note starts at 0 as
    // well, so the two overlap and later notes are not shifted.
    take.note(50, 60.0f).note(100, 62.0f).silence(40);
    EXPECT_EQ(detect(*detector, take), (std::vector { event(0, 1, 60.0f), event(0, 43, 60.0f), event(43, 138, 62.0f) }));
    EXPECT_EQ(detector->lastChunks, (std::vector { frameChunk(0, 160) }));
}

TEST(GAMEDetector, ProgressRunsThroughEachChunksShare)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    const auto take = twoPhrases(44100);
    std::vector<double> reported;
    detector->detectNotesWithProgress(take.data(), take.size(), 44100, [&](double p) { reported.push_back(p); });
    // After 0.02 and 0.05, the range from 0.05 to 0.95 is divided equally, so each of the two
    // chunks gets 0.45. Within a share the reports come at 0.15, 0.4, 0.65, 0.7, 0.85 and 1: for
    // the first chunk, 0.05 + 0.15 * 0.45 = 0.1175. The closing 1.0 is reported once, at the end.
    const std::vector<double> expected { 0.02, 0.05, 0.1175, 0.23, 0.3425, 0.365, 0.4325, 0.5,
                                         0.5675, 0.68, 0.7925, 0.815, 0.8825, 0.95, 1.0 };
    ASSERT_EQ(reported.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(reported[i], expected[i], 1e-12) << i;
}

TEST(GAMEDetector, AnUnloadedDetectorDoesNothing)
{
    GAMEDetector detector;
    // A recognisable earlier result, to show that the call returns before it touches lastChunks.
    detector.lastChunks = { chunk(5, 9) };
    const auto take = twoPhrases(44100);
    LogWatcher log;
    int reports = 0;
    EXPECT_TRUE(detector.detectNotesWithProgress(take.data(), take.size(), 44100, [&](double) { ++reports; }).empty());
    EXPECT_TRUE(detector.processChunk(take.samples, 0, [&](double) { ++reports; }, 0.0, 1.0).empty());
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(log.newLines().isEmpty());
    EXPECT_EQ(detector.lastChunks, (std::vector { chunk(5, 9) }));
}

TEST(GAMEDetector, AnEmptyTakeReportsAndLogsZeroChunks)
{
    GameFolder folder;
    auto detector = loadedFrom(folder);
    // Fills lastChunks first, so that finding it empty later shows that the empty take cleared it.
    detect(*detector, twoPhrases(44100));

    LogWatcher log;
    std::vector<double> reported;
    EXPECT_TRUE(detector->detectNotesWithProgress(nullptr, 0, 44100, [&](double p) { reported.push_back(p); }).empty());
    EXPECT_EQ(reported, (std::vector { 0.02, 0.05, 1.0 }));
    EXPECT_TRUE(detector->lastChunks.empty());
    EXPECT_THAT(linesOf(log), testing::ElementsAre(testing::EndsWith("GAME: split audio into 0 chunks (total 0 samples)"),
                                                     testing::EndsWith("GAME detection complete: 0 notes")));
}

// Every chunk fails on its own, with a line saying why; the detection still completes.
TEST(GAMEDetector, AChunkWhoseModelsMisbehaveGivesNoEvents)
{
    // The counts follow from the chunk size: 170 frames need 170 boundaries and, at dimension 2,
    // 340 feature values; dimension 3 asks for 510. The 4 comes from the slots of a chunk, a
    // leading rest plus three notes, and is the same for both chunks.
    const struct
    {
        std::map<std::string, std::string> swaps;
        int embeddingDim;
        const char* line;
    } cases[] = {
        { { { "encoder", "encoder_extra_input" } }, 2, "GAME encoder: unexpected input 'speaker'" },
        { { { "segmenter", "segmenter_extra_input" } }, 2, "GAME segmenter: unexpected input 'speaker'" },
        { { { "bd2dur", "bd2dur_extra_input" } }, 2, "GAME bd2dur: unexpected input 'speaker'" },
        { { { "estimator", "estimator_extra_input" } }, 2, "GAME estimator: unexpected input 'speaker'" },
        { { { "encoder", "encoder_no_maskT" } }, 2, "GAME encoder outputs not found (x_seg/x_est/maskT)" },
        { { { "estimator", "estimator_no_scores" } }, 2, "GAME estimator: 'scores' output not found" },
        { { { "encoder", "encoder_double_duration" } }, 2, "GAME encoder failed: " },
        // Outputs smaller than what is read from them.
        { { { "encoder", "encoder_short_xseg" } }, 2, "GAME encoder: output 'x_seg' holds 338 values, 340 needed" },
        { { { "encoder", "encoder_flat_xseg" } }, 3, "GAME encoder: output 'x_seg' holds 340 values, 510 needed" },
        { { { "segmenter", "segmenter_short" } }, 2, "GAME segmenter: output 'boundaries' holds 169 values, 170 needed" },
        { { { "bd2dur", "bd2dur_short_mask" } }, 2, "GAME bd2dur: output 'maskN' holds 3 values, 4 needed" },
        { { { "estimator", "estimator_short_presence" } }, 2, "GAME estimator: output 'presence' holds 3 values, 4 needed" },
    };
    const auto take = twoPhrases(44100);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.line);
        GameFolder folder(configJson(44100, true, c.embeddingDim), c.swaps);
        auto detector = loadedFrom(folder);
        LogWatcher log;
        std::vector<double> reported;
        EXPECT_TRUE(detector->detectNotesWithProgress(take.data(), take.size(), 44100, [&](double p) { reported.push_back(p); }).empty());
        // Once per chunk: the failure of the first chunk does not keep the second from being
        // tried.
        EXPECT_EQ(log.countContaining(c.line), 2) << log.newLines().joinIntoString("\n");
        ASSERT_FALSE(reported.empty());
        EXPECT_EQ(reported.back(), 1.0);
        EXPECT_TRUE(log.newLines().strings.getLast().endsWith("GAME detection complete: 0 notes"));
    }
}

TEST(GAMEDetector, OptionalTensorsAndFallbackNames)
{
    auto base = twoPhrasesEvents();
    auto withoutLastSlot = base;
    // With fewer scores the first chunk loses its fourth slot, the 64.5. The second chunk looks
    // the same as before, because its events already end ahead of its fourth slot.
    withoutLastSlot.erase(withoutLastSlot.begin() + 3);
    // With no stop mask the slot marked not real and the one after it become events too.
    const std::vector<GAMEDetector::NoteEvent> allSlots { event(17, 26, 0.0f, true), event(26, 69, 60.0f),
                                                           event(69, 112, 62.0f), event(112, 163, 64.5f),
                                                           event(180, 189, 0.0f, true), event(189, 232, 57.0f),
                                                           event(232, 275, 59.0f), event(275, 326, 55.0f) };
    // Without presence values no slot can be recognised as a rest, so the leading margins become
    // ordinary events that keep pitch 0.
    auto noRests = allSlots;
    for (auto& e : noRests)
        e.isRest = false;

    // Each swap removes or renames something the detector can do without, in contrast to
    // AChunkWhoseModelsMisbehaveGivesNoEvents. The two-dimensional features pass here because 340
    // values are enough for dimension 2; there the same model fails at dimension 3.
    const struct
    {
        const char* what;
        std::map<std::string, std::string> swaps;
        int embeddingDim;
        std::vector<GAMEDetector::NoteEvent> events;
    } cases[] = {
        { "segmenter output under another name", { { "segmenter", "segmenter_renamed_output" } }, 2, base },
        { "durations under another name", { { "bd2dur", "bd2dur_renamed_output" } }, 2, base },
        { "segmenter declaring only some inputs", { { "segmenter", "segmenter_partial_inputs" } }, 2, base },
        { "two-dimensional features", { { "encoder", "encoder_flat_xseg" } }, 2, base },
        { "stop mask from the estimator", { { "estimator", "estimator_with_mask" } }, 2, base },
        { "fewer scores than durations", { { "estimator", "estimator_fewer_scores" } }, 2, withoutLastSlot },
        { "no maskN from bd2dur", { { "bd2dur", "bd2dur_no_mask" } }, 2, allSlots },
        { "neither masks nor presence", { { "bd2dur", "bd2dur_no_mask" }, { "estimator", "estimator_scores_only" } }, 2, noRests },
    };
    const auto take = twoPhrases(44100);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        GameFolder folder(configJson(44100, true, c.embeddingDim), c.swaps);
        auto detector = loadedFrom(folder);
        EXPECT_EQ(detect(*detector, take), c.events);
    }
}
