// The vocoder against small fixture models: loading and its log, device settings, chunked rendering
// with its crossfades and length rules, input and output clamping, the sine fallback, the request
// queue and concurrent loading.

#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "platform/CoreMLStandIn.h"
#include "support/AllocationCounter.h"
#include "support/ChildTestRun.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <regex>
#include <thread>

using namespace vocoder_test;

namespace
{
// What the chunk loop must produce, built from separate single-chunk renders of each chunk.
std::vector<float> joinChunksByHand(Vocoder& vocoder, const Mel& mel, const std::vector<float>& f0, std::size_t frames)
{
    // Chunks are up to 512 frames long and start every 496, so neighbours share 16 frames. For 993
    // frames they are [0..512), [496..993) and [992..993). These numbers are written out again
    // here, apart from the engine's own, so a change to its chunking has to be made here too.
    const std::size_t total = frames * hop;
    std::vector<float> out(total, 0.0f);
    std::size_t written = 0;
    for (std::size_t s = 0; s < frames; s += 496)
    {
        const auto e = std::min(frames, s + 512);
        const Mel chunkMel(mel.begin() + static_cast<long>(s), mel.begin() + static_cast<long>(e));
        const std::vector<float> chunkF0(f0.begin() + static_cast<long>(s), f0.begin() + static_cast<long>(e));
        // At most 512 frames, so this call renders in one run and does not itself go through the
        // chunk loop that is being checked.
        const auto c = vocoder.infer(chunkMel, chunkF0);
        const std::size_t p = s * hop;
        // The samples already written past this chunk's start, but 16 frames at most. The
        // comparison comes before the subtraction because the values are unsigned and would wrap.
        // With 993 frames the last chunk shares only the one frame that is there.
        const std::size_t overlap = s == 0 ? 0 : std::min<std::size_t>(written > p ? written - p : 0, 16 * hop);
        const std::size_t blended = std::min(c.size(), overlap);
        for (std::size_t j = 0; j < blended; ++j)
        {
            // The new chunk's weight runs from 0 up to just below 1. Over 16 frames that is 8192
            // samples, so the last weight is 8191/8192, and the sample after it is the new chunk's
            // alone.
            const float w = static_cast<float>(j) * (1.0f / static_cast<float>(blended));
            out[p + j] = out[p + j] + (c[j] - out[p + j]) * w;
        }
        // Bounded by the room left in the output as well as by the chunk, so a chunk that is
        // longer than its frames call for cannot write past the end.
        const auto copied = std::min(total - (p + blended), c.size() - blended);
        std::copy(c.begin() + static_cast<long>(blended), c.begin() + static_cast<long>(blended + copied),
                  out.begin() + static_cast<long>(p + blended));
        written = std::min(total, p + blended + copied);
    }
    // Cuts off the zeros at the end if the chunks gave less than the full length. The size checks
    // then see what was really rendered.
    out.resize(written);
    return out;
}

std::vector<float> renderWith(const juce::File& model, const Mel& mel, const std::vector<float>& f0,
                              const juce::String& device = "CPU")
{
    // A new vocoder for each render, with the device set before the load, because a device takes
    // effect when the session is built. If the load fails, that is recorded and the render that
    // follows is empty.
    Vocoder vocoder;
    vocoder.setExecutionDevice(device);
    EXPECT_TRUE(vocoder.loadModel(model));
    return vocoder.infer(mel, f0);
}
} // namespace

//==============================================================================
TEST(VocoderLog, StartsWithASessionHeaderAndTimesEveryLine)
{
    ScopedVocoderLog log;
    {
        // The inner scope ends the vocoder before the log is read, since its destructor writes the
        // closing line that is checked at the end.
        Vocoder vocoder;
        vocoder.log("first message");
    }
    const auto text = log.text();
    const auto lines = juce::StringArray::fromLines(text);
    ASSERT_GE(lines.size(), 5);
    EXPECT_EQ(lines[0], "");
    // The local time as std::ctime writes it.
    const std::regex header(R"(^========== Vocoder Session Started at (Sun|Mon|Tue|Wed|Thu|Fri|Sat) )"
                            R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123]\d \d\d:\d\d:\d\d \d{4}$)");
    EXPECT_TRUE(std::regex_match(lines[1].toStdString(), header)) << lines[1];
    // The text from std::ctime ends with a newline, so the closing marks of the header land on a
    // line of their own.
    EXPECT_EQ(lines[2], " ==========");

    const std::regex timed(R"(^\d\d:\d\d:\d\d\.\d{3} \| .+$)");
    for (int i = 3; i < lines.size(); ++i)
    {
        // The text ends with a line break, which leaves an empty last entry after splitting.
        if (lines[i].isNotEmpty())
        {
            EXPECT_TRUE(std::regex_match(lines[i].toStdString(), timed)) << lines[i];
        }
    }

    const auto messages = log.messages();
    EXPECT_EQ(messages[0], "ONNX Runtime initialized successfully");
    EXPECT_TRUE(messages.contains("first message"));
    EXPECT_EQ(messages[messages.size() - 1], "Vocoder session ended");
}

TEST(VocoderLog, ContinuesTheFileOfThisRun)
{
    ScopedVocoderLog log;
    { Vocoder first; }
    { Vocoder second; }
    // Both sessions are still in the file, so the second vocoder added to it and did not start it
    // afresh.
    EXPECT_EQ(log.count("========== Vocoder Session Started at "), 2);
    EXPECT_EQ(log.count("Vocoder session ended"), 2);
}

//==============================================================================
TEST(VocoderLoading, LoadsAnOnnxModelAndLogsItsNames)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
#if JUCE_WINDOWS
    vocoder.setExecutionDevice("CPU"); // the Windows default, DirectML, is VocoderDirectML's
#endif
    EXPECT_FALSE(vocoder.isLoaded());
    EXPECT_EQ(vocoder.getHopSize(), 512);
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    EXPECT_TRUE(vocoder.isLoaded());

    const auto messages = log.messages();
    const auto path = fixture("vocoder_sine.onnx").getFullPathName();
    // The lines after this one are checked by their distance from it. That fixes their order and
    // also shows that nothing is logged in between.
    const auto at = messages.indexOf("Creating session options...");
    ASSERT_GE(at, 0);
    EXPECT_EQ(messages[at + 1], "Creating session with device: CPU");
    EXPECT_EQ(messages[at + 2], "Loading model from: " + path);
    int next = at + 3;
#if JUCE_WINDOWS
    // The Windows form checks the wide path's length first.
    EXPECT_EQ(messages[next++], "Path length: " + juce::String(path.length()) + " characters");
#endif
    EXPECT_EQ(messages[next], "Vocoder: ONNX model loaded successfully");
    EXPECT_EQ(messages[next + 1], "  Input names: mel");
    EXPECT_EQ(messages[next + 2], "  Output names: audio");
}

TEST(VocoderLoading, RefusesWhatItCannotRun)
{
    ScopedVocoderLog log;
    const auto garbage = log.path().getChildFile("garbage.onnx");
    garbage.replaceWithText("not a model");
    const auto missing = log.path().getChildFile("missing.onnx");

    struct Case
    {
        juce::File file;
        juce::String expectedLine;
    };
    // The cases share one log. The garbage file's line is given only up to the runtime's own
    // message, which makes it a prefix of the two lines for the unsuitable models. It therefore
    // has to come before them, or their lines would satisfy its check.
    const Case cases[] = {
        { missing, "Vocoder: Model file not found: " + missing.getFullPathName() },
        { juce::File(), "Vocoder: Model file not found: " },
        { garbage, "Failed to load ONNX model: " },
        { fixture("vocoder_one_input.onnx"), "Failed to load ONNX model: the vocoder model must take 2 inputs" },
        { fixture("vocoder_int64_output.onnx"),
          "Failed to load ONNX model: the vocoder model's first output must be a float tensor" },
    };
    for (const auto& c : cases)
    {
        // A new vocoder for each case, so it starts unloaded and an empty render shows that the
        // refused file left nothing usable behind.
        Vocoder vocoder;
        EXPECT_FALSE(vocoder.loadModel(c.file)) << c.file.getFullPathName();
        EXPECT_FALSE(vocoder.isLoaded());
        EXPECT_TRUE(vocoder.infer(flatMel(10), constantF0(10, 200.0f)).empty());
        EXPECT_TRUE(log.contains(c.expectedLine)) << c.expectedLine;
    }
}

TEST(VocoderLoading, AMissingFileKeepsTheLoadedModelButABrokenOneUnloadsIt)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    // A missing file is noticed before the loaded model is let go of, so rendering goes on. The
    // garbage file further down exists and gets past that check, and by the time it fails the old
    // model is gone.
    EXPECT_FALSE(vocoder.loadModel(log.path().getChildFile("gone.onnx")));
    EXPECT_TRUE(vocoder.isLoaded());
    EXPECT_EQ(vocoder.infer(flatMel(4), constantF0(4, 200.0f)).size(), 4u * hop);

    const auto garbage = log.path().getChildFile("garbage.onnx");
    garbage.replaceWithText("not a model");
    EXPECT_FALSE(vocoder.loadModel(garbage));
    EXPECT_FALSE(vocoder.isLoaded());
}

#if JUCE_WINDOWS
// The runtime we ship has no DirectML provider: the Windows vocoder starts on "DirectML", fails to
// add it, says so and runs on the CPU with the same audio.
TEST(VocoderDirectML, StartsOnDirectMLAndFallsBackToTheCpuWhenTheProviderIsMissing)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    EXPECT_EQ(vocoder.getExecutionDevice(), "DirectML");
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    const auto messages = log.messages();
    const auto creating = messages.indexOf("Creating session with device: DirectML");
    ASSERT_GE(creating, 0) << log.text();
    ASSERT_LT(creating + 2, messages.size());
    EXPECT_TRUE(messages[creating + 1].startsWith("Failed to add DirectML provider: ")) << messages[creating + 1];
    EXPECT_EQ(messages[creating + 2], "Falling back to CPU");
    EXPECT_FALSE(log.contains("DirectML execution provider added"));
    // The fallback happens while the session options are put together, so the session itself is
    // created at the first attempt. The retry is a separate path, covered by the next test.
    EXPECT_FALSE(log.contains("Retrying vocoder session with CPU"));

    const auto f0 = glideF0(300, 150.0f, 300.0f);
    const auto mel = flatMel(300, 0.2f);
    // Compared for exact equality: after the fallback the render has to be the same one that
    // choosing the CPU gives.
    EXPECT_EQ(vocoder.infer(mel, f0), renderWith(fixture("vocoder_sine.onnx"), mel, f0, "CPU"));
}

// A session that cannot be created is tried once more with the CPU options, unless the CPU was
// the choice; the device setting stays as it was.
TEST(VocoderDirectML, ASessionThatCannotBeCreatedIsRetriedOnTheCpuUnlessTheCpuWasChosen)
{
    ScopedVocoderLog log;
    const auto broken = log.path().getChildFile("broken.onnx");
    broken.replaceWithText("not a model");
    for (const char* device : { "DirectML", "CUDA", "CPU" })
    {
        SCOPED_TRACE(device);
        // The retry line does not name a device, so its count is taken as a difference per round.
        // The failure line names the device, and each device comes up once, so its total can be
        // used directly.
        const int retriesBefore = log.count("Retrying vocoder session with CPU");
        Vocoder vocoder;
        vocoder.setExecutionDevice(device);
        EXPECT_FALSE(vocoder.loadModel(broken));
        EXPECT_FALSE(vocoder.isLoaded());
        const bool cpu = juce::String(device) == "CPU";
        EXPECT_EQ(log.count("Failed to create session with " + juce::String(device) + ": "), cpu ? 0 : 1);
        // With the CPU chosen, a retry would repeat the same attempt, so there must be none, and
        // the failure line that goes with the retry is missing as well.
        EXPECT_EQ(log.count("Retrying vocoder session with CPU") - retriesBefore, cpu ? 0 : 1);
        EXPECT_EQ(vocoder.getExecutionDevice(), device);
    }
}
#endif

TEST(VocoderLoading, DeviceSettingsLogOnlyChangesAndTakeEffectAtTheNextLoad)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
#if JUCE_WINDOWS
    vocoder.setExecutionDevice("CPU"); // Windows starts on DirectML (see VocoderDirectML)
    const int deviceLinesBefore = log.count("Execution device set to: ");
#else
    const int deviceLinesBefore = 0;
#endif
    EXPECT_EQ(vocoder.getExecutionDevice(), "CPU");

    // Neither call changes anything: the device is the CPU already, and -3 is limited to 0, which
    // is the current ID. So no line may be added to the log.
    vocoder.setExecutionDevice("CPU");
    vocoder.setExecutionDeviceId(-3);
    EXPECT_EQ(vocoder.getExecutionDeviceId(), 0);
    EXPECT_EQ(log.count("Execution device"), deviceLinesBefore);

    vocoder.setExecutionDevice("CUDA");
    vocoder.setExecutionDeviceId(2);
    EXPECT_EQ(log.count("Execution device set to: CUDA"), 1);
    EXPECT_EQ(log.count("Execution device ID set to: 2"), 1);
    // Choosing a device builds nothing. The session appears with the load below.
    EXPECT_FALSE(log.contains("Creating session with device"));

    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    EXPECT_TRUE(log.contains("Creating session with device: CUDA"));
    // Windows adds no provider for CUDA and says nothing more; elsewhere the CPU stands in, once said.
#if JUCE_WINDOWS
    EXPECT_FALSE(log.contains("not available in this runtime"));
#else
    EXPECT_TRUE(log.contains("Vocoder: execution provider CUDA is not available in this runtime; using CPU"));
#endif
}

TEST(VocoderLoading, LoadingTheLoadedFileAgainAppliesADeviceChosenSinceAndOnlyThen)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    const auto model = fixture("vocoder_sine.onnx");
    ASSERT_TRUE(vocoder.loadModel(model));
    EXPECT_EQ(log.count("Creating session with device: "), 1);

    // The same file with the same device returns true without a new session, so the count stays at
    // 1.
    EXPECT_TRUE(vocoder.loadModel(model));
    EXPECT_EQ(log.count("Creating session with device: "), 1);

    vocoder.setExecutionDevice("CUDA");
    EXPECT_TRUE(vocoder.loadModel(model));
    EXPECT_EQ(log.count("Creating session with device: CUDA"), 1);
    EXPECT_TRUE(vocoder.isLoaded());

    // The device ID alone is enough to need a new session, even though the device name stays the
    // same.
    vocoder.setExecutionDeviceId(1);
    EXPECT_TRUE(vocoder.loadModel(model));
    EXPECT_EQ(log.count("Creating session with device: CUDA"), 2);

    EXPECT_TRUE(vocoder.loadModel(model));
    // Three sessions for five loads: the first one, one for the new device and one for the new ID.
    // The two loads with nothing changed add none.
    EXPECT_EQ(log.count("Creating session with device: "), 3);
    EXPECT_EQ(vocoder.infer(flatMel(20), constantF0(20, 200.0f)).size(), 20u * hop);
}

TEST(VocoderLoading, GpuDeviceNamesRenderTheSameAudioOnThisMachine)
{
    // Every name but "CPU" goes through the IO binding; the audio must not change.
    ScopedVocoderLog log;
    const auto f0 = glideF0(300, 150.0f, 300.0f);
    const auto mel = flatMel(300, 0.2f);
    // 300 frames fit in one chunk, so no crossfade takes part. The renders below are compared with
    // this one exactly and not within a tolerance.
    const auto reference = renderWith(fixture("vocoder_sine.onnx"), mel, f0, "CPU");
    ASSERT_EQ(reference.size(), 300u * hop);
    for (const char* device : { "CUDA", "CoreML", "DirectML", "Metal" })
        EXPECT_EQ(renderWith(fixture("vocoder_sine.onnx"), mel, f0, device), reference) << device;
}

TEST(VocoderLoading, ReloadNeedsAModelAndThenRebuildsItWithTheNewDevice)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    // There is no file to go back to before the first load, so the reload fails and says so. After
    // a load it needs no path, because the vocoder remembers its file.
    EXPECT_FALSE(vocoder.reloadModel());
    EXPECT_TRUE(log.contains("Cannot reload: no model file set"));
    EXPECT_FALSE(vocoder.isLoaded());

    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    vocoder.setExecutionDevice("CUDA");
    EXPECT_TRUE(vocoder.reloadModel());
    EXPECT_TRUE(vocoder.isLoaded());
    const auto messages = log.messages();
    const auto at = messages.indexOf("Reloading model with new settings...");
    ASSERT_GE(at, 0);
    EXPECT_TRUE(messages.contains("Creating session with device: CUDA"));
    EXPECT_EQ(vocoder.infer(flatMel(20), constantF0(20, 200.0f)).size(), 20u * hop);
}

TEST(VocoderLoading, OnLinuxTheOnnxFileIsUsedEvenWithACompiledModelBesideIt)
{
    ScopedVocoderLog log;
    const auto folder = log.path().getChildFile("models");
    folder.createDirectory();
    const auto onnx = folder.getChildFile("pc_nsf_hifigan.onnx");
    ASSERT_TRUE(fixture("vocoder_sine.onnx").copyFileTo(onnx));
    // The bundle has the same base name as the ONNX file, and it is a broken one. If the vocoder
    // preferred it, the load below would fail, so the test cannot pass by picking the wrong file.
    ASSERT_TRUE(fixture("vocoder_broken.mlmodelc").copyDirectoryTo(folder.getChildFile("pc_nsf_hifigan.mlmodelc")));

    Vocoder vocoder;
    EXPECT_EQ(vocoder.resolvePreferredModelFile(onnx), onnx);
    EXPECT_TRUE(vocoder.loadModel(onnx));
    EXPECT_TRUE(log.contains("Vocoder: ONNX model loaded successfully"));
    EXPECT_FALSE(log.contains("Core ML"));
}

//==============================================================================
TEST(VocoderRender, FollowsTheF0AndTheMelLevel)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    struct Case
    {
        float f0;
        float mel;
        float expectedPeak;
    };
    // The fixture's amplitude is 0.1 * exp(mel), so the mel values 0, log 2 and log 5 give peaks
    // of 0.1, 0.2 and 0.5. Changing pitch and level together shows that both inputs reach the
    // model.
    for (const auto& c : { Case { 220.0f, 0.0f, 0.1f }, Case { 440.0f, std::log(2.0f), 0.2f },
                           Case { 97.5f, std::log(5.0f), 0.5f } })
    {
        const auto out = vocoder.infer(flatMel(200, c.mel), constantF0(200, c.f0));
        ASSERT_EQ(out.size(), 200u * hop);
        EXPECT_NEAR(measureFrequency(out, 0, out.size()), c.f0, 0.05) << c.f0;
        EXPECT_NEAR(peak(out, 0, out.size()), c.expectedPeak, 0.002) << c.f0;
    }

    // Unvoiced frames are silent.
    auto f0 = constantF0(40, 300.0f);
    std::fill(f0.begin() + 10, f0.begin() + 20, 0.0f);
    const auto out = vocoder.infer(flatMel(40), f0);
    // Exactly the samples of frames 10 to 19 are measured, and they must be zero without a
    // tolerance. The next check shows that the tone is back from frame 20 on.
    EXPECT_EQ(peak(out, 10 * hop, 20 * hop), 0.0f);
    EXPECT_GT(peak(out, 20 * hop, 30 * hop), 0.09f);
}

TEST(VocoderRender, AnEditedF0ChangesTheRenderedPitchWhereItWasEdited)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    // Gives three chunks: [0..512), [496..1008) and [992..1200).
    constexpr std::size_t frames = 1200;
    auto f0 = constantF0(frames, 220.0f);
    const auto before = vocoder.infer(flatMel(frames), f0);
    // The edit runs across the overlap of chunks 1 and 2 (frames 992 to 1008).
    std::fill(f0.begin() + 700, f0.begin() + 1100, 330.0f);
    const auto after = vocoder.infer(flatMel(frames), f0);
    ASSERT_EQ(after.size(), frames * hop);

    // The measured stretches keep clear of the ends of the edit at 700 and 1100 and of the shared
    // frames. The fixture starts its phase anew in each chunk, so a stretch across an overlap
    // would hold two blended signals and give no clean frequency. Frames 1010 to 1090 lie just
    // behind the last overlap, which ends at 1008.
    EXPECT_NEAR(measureFrequency(before, 750 * hop, 950 * hop), 220.0, 0.05);
    EXPECT_NEAR(measureFrequency(after, 750 * hop, 950 * hop), 330.0, 0.05);
    EXPECT_NEAR(measureFrequency(after, 1010 * hop, 1090 * hop), 330.0, 0.05);
    EXPECT_NEAR(measureFrequency(after, 100 * hop, 400 * hop), 220.0, 0.05);
    EXPECT_NEAR(measureFrequency(after, 1110 * hop, 1200 * hop), 220.0, 0.05);
}

TEST(VocoderRender, LengthRulesAndChunkCounts)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    struct Case
    {
        std::size_t melFrames;
        std::size_t f0Frames;
        std::size_t expectedFrames;
        const char* chunkLine; // nullptr: one run, no chunk line
    };
    // 512 is the longest input that runs in one piece. 513 is the first that needs a second chunk,
    // and 993 the first that needs a third, which starts at frame 992 and is one frame long. In
    // the last two cases the lengths differ, and the shorter of mel and F0 decides.
    const Case cases[] = {
        { 1, 1, 1, nullptr },
        { 512, 512, 512, nullptr },
        { 513, 513, 513, "Chunked inference: 513 frames -> 2 chunks (max 512 frames, overlap 16)" },
        { 993, 993, 993, "Chunked inference: 993 frames -> 3 chunks (max 512 frames, overlap 16)" },
        { 800, 1000, 800, "Chunked inference: 800 frames -> 2 chunks (max 512 frames, overlap 16)" },
        { 1000, 700, 700, "Chunked inference: 700 frames -> 2 chunks (max 512 frames, overlap 16)" },
    };
    for (const auto& c : cases)
    {
        const int chunkLinesBefore = log.count("Chunked inference: ");
        const auto out = vocoder.infer(flatMel(c.melFrames), constantF0(c.f0Frames, 200.0f));
        EXPECT_EQ(out.size(), c.expectedFrames * hop) << c.melFrames << "/" << c.f0Frames;
        if (c.chunkLine != nullptr)
        {
            // No two cases expect the same chunk line, so a total of 1 means that this case wrote
            // it. The cases without a line compare the count before and after instead.
            EXPECT_EQ(log.count(c.chunkLine), 1) << c.chunkLine;
        }
        else
        {
            EXPECT_EQ(log.count("Chunked inference: "), chunkLinesBefore);
        }
    }
}

TEST(VocoderRender, ChunksAreJoinedWithALinearCrossfadeOverTheirSharedFrames)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    // 513 frames end in a chunk of 17 frames, just more than the overlap. With 993 the last chunk
    // is one frame, and with 1500 it is 12 frames [1488..1500), so in both the whole last chunk
    // lies inside the crossfade and nothing is left to copy.
    for (std::size_t frames : { 513u, 993u, 1500u })
    {
        // The fixture restarts its phase at every chunk, so the overlaps really blend two signals.
        const auto f0 = glideF0(frames, 140.0f, 420.0f);
        // The mel is made different from frame to frame, so a chunk cut from the wrong place would
        // not give the same samples by chance.
        auto mel = flatMel(frames);
        for (std::size_t t = 0; t < frames; ++t)
            mel[t][t % 128] = std::sin(static_cast<float>(t) * 0.05f);

        const auto joined = vocoder.infer(mel, f0);
        const auto expected = joinChunksByHand(vocoder, mel, f0, frames);
        ASSERT_EQ(joined.size(), frames * hop);
        ASSERT_EQ(expected.size(), joined.size());
        for (std::size_t i = 0; i < joined.size(); ++i)
            ASSERT_NEAR(joined[i], expected[i], 1e-6f) << "frames " << frames << " sample " << i;

        // Right at the start of each overlap the previous chunk still has all the weight.
        for (std::size_t s = 496; s < frames; s += 496)
        {
            const auto previousChunk = [&]
            {
                const auto ps = s - 496;
                const auto pe = std::min(frames, ps + 512);
                return vocoder.infer(Mel(mel.begin() + static_cast<long>(ps), mel.begin() + static_cast<long>(pe)),
                                     std::vector<float>(f0.begin() + static_cast<long>(ps),
                                                        f0.begin() + static_cast<long>(pe)));
            }();
            // At the first shared sample the new chunk's weight is 0, so the value is the previous
            // chunk's exactly and needs no tolerance. That chunk started 496 frames earlier, so
            // the same moment is frame 496 in its own count.
            EXPECT_EQ(joined[s * hop], previousChunk[496 * hop]);
        }
    }
}

TEST(VocoderRender, ClampsWhatTheModelReceives)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_probe.onnx")));

    // The probe returns mel * 0.01 band-major, then f0 * 0.0001.
    Mel mel = flatMel(6, 1.0f);
    mel[0][0] = -20.0f;
    mel[1][0] = 9.0f;
    mel[2][3] = -2.5f;
    mel[3].resize(100, 0.5f); // a short frame: bands 100..127 must reach the model as 0
    mel[4].assign(200, -7.0f); // bands past 128 are ignored
    // Bands 0 to 127 get 4 while the 72 bands beyond them stay at -7. If the extra bands were not
    // skipped, they would shift into other places of the model's input.
    std::fill(mel[4].begin(), mel[4].begin() + 128, 4.0f);
    const std::vector<float> f0 { 5.0f, 3000.0f, -1.0f, 0.0f, 440.0f, 20.0f };

    const auto out = vocoder.infer(mel, f0);
    const std::size_t t = 6;
    // 128 bands and the F0 for 6 frames make 774 samples, far from 6 * 512. In a single run the
    // output is not stretched or cut to the frame count.
    ASSERT_EQ(out.size(), 128 * t + t); // the model's own length is kept
    // All 6 frames of band 0 come first, then those of band 1, and so on, with the F0 behind the
    // last band. Dividing by the probe's scale gives back what the model received.
    const auto melAt = [&](std::size_t band, std::size_t frame) { return out[band * t + frame] / 0.01f; };
    const auto f0At = [&](std::size_t frame) { return out[128 * t + frame] / 0.0001f; };

    // The mel is limited to -15 at the bottom and 5 at the top: -20 becomes -15 and 9 becomes 5,
    // while -2.5 goes through unchanged.
    EXPECT_NEAR(melAt(0, 0), -15.0f, 1e-4f);
    EXPECT_NEAR(melAt(0, 1), 5.0f, 1e-4f);
    EXPECT_NEAR(melAt(3, 2), -2.5f, 1e-4f);
    EXPECT_NEAR(melAt(1, 2), 1.0f, 1e-4f);
    EXPECT_NEAR(melAt(99, 3), 1.0f, 1e-4f);
    for (std::size_t band = 100; band < 128; ++band)
        EXPECT_EQ(melAt(band, 3), 0.0f) << band;
    EXPECT_NEAR(melAt(127, 4), 4.0f, 1e-4f);

    // Voiced frames are limited to 20 to 2000 Hz, so 5 becomes 20 and 3000 becomes 2000. Zero and
    // negative values mean unvoiced and reach the model as 0. They must not be lifted to 20, or
    // silence would turn into a low tone.
    const float expectedF0[] = { 20.0f, 2000.0f, 0.0f, 0.0f, 440.0f, 20.0f };
    for (std::size_t i = 0; i < t; ++i)
        EXPECT_NEAR(f0At(i), expectedF0[i], 0.01f) << i;
}

TEST(VocoderRender, PitchShiftScalesOnlyVoicedFrames)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_probe.onnx")));

    const std::vector<float> f0 { 100.0f, 0.0f, -5.0f, 220.0f };
    const auto out = vocoder.inferWithPitchShift(flatMel(4), f0, 12.0f);
    // Twelve semitones are a factor of two: 100 becomes 200 and 220 becomes 440. The unvoiced 0
    // and -5 both arrive as 0.
    const float expected[] = { 200.0f, 0.0f, 0.0f, 440.0f };
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_NEAR(out[128 * 4 + i] / 0.0001f, expected[i], 0.02f) << i;

    EXPECT_EQ(vocoder.inferWithPitchShift(flatMel(4), f0, 0.0f), vocoder.infer(flatMel(4), f0));
}

TEST(VocoderRender, OutputIsClampedAndNonFiniteSamplesBecomeSilence)
{
    ScopedVocoderLog log;
    {
        Vocoder vocoder;
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
        // mel 5 drives the fixture to about 14.8 times full scale.
        for (std::size_t frames : { 100u, 700u })
        {
            const auto out = vocoder.infer(flatMel(frames, 5.0f), constantF0(frames, 200.0f));
            ASSERT_EQ(out.size(), frames * hop);
            EXPECT_EQ(*std::max_element(out.begin(), out.end()), 1.0f);
            EXPECT_EQ(*std::min_element(out.begin(), out.end()), -1.0f);
        }
    }

    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_faulty.onnx")));
    for (std::size_t frames : { 60u, 1100u })
    {
        auto f0 = constantF0(frames, 200.0f);
        // Each index picks its marker by its remainder: 5 gives minus infinity, 25 plus infinity
        // and 45 not-a-number. With 1100 frames, 505 and 1000 lie in the overlaps [496..512) and
        // [992..1008), so bad samples meet the crossfade as well. The short take uses the first
        // three.
        for (std::size_t at : { 5u, 25u, 45u, 505u, 1000u })
            if (at < frames)
                f0[at] = at % 3 == 0 ? nanMarker : (at % 3 == 1 ? posInfMarker : negInfMarker);
        const auto out = vocoder.infer(flatMel(frames), f0);
        ASSERT_EQ(out.size(), frames * hop);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_TRUE(std::isfinite(out[i]) && std::abs(out[i]) <= 1.0f) << i;
        // The marked frames are silent where no crossfade mixes in the neighbouring chunk.
        EXPECT_EQ(peak(out, 25 * hop, 26 * hop), 0.0f);
        EXPECT_EQ(peak(out, 45 * hop, 46 * hop), 0.0f);
        EXPECT_GT(peak(out, 30 * hop, 40 * hop), 0.09f);
    }
}

TEST(VocoderRender, AModelThatReturnsMoreSamplesPerFrameKeepsItsLengthUnlessChunked)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_hop600.onnx")));
    // One run keeps the model's 600 samples per frame. In the chunked render, each chunk is placed
    // at its first frame times 512 and the whole is held to 600 * 512 samples, because the chunks
    // have to line up on one grid.
    EXPECT_EQ(vocoder.infer(flatMel(100), constantF0(100, 200.0f)).size(), 100u * 600u);
    EXPECT_EQ(vocoder.infer(flatMel(600), constantF0(600, 200.0f)).size(), 600u * 512u);
}

//==============================================================================
TEST(VocoderFallback, AFailedChunkTurnsTheWholeTakeIntoTheSineFallback)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_faulty.onnx")));

    struct Case
    {
        std::size_t frames;
        std::size_t markerFrame;
        float marker;
        const char* expectedLine;
    };
    // The 1800 frames make four chunks, starting at 0, 496, 992 and 1488. Frame 700 lies in chunk
    // 1 alone. Frame 1500 lies in the overlap of chunks 2 and 3, so both would fail, yet one
    // failure line is expected: the render stops at the first chunk that fails.
    const Case cases[] = {
        { 1800, 700, emptyOutputMarker, "Chunk 1 inference failed" },
        { 300, 100, emptyOutputMarker, "Single-chunk inference failed, using fallback" },
        { 1800, 1500, runErrorMarker, "ONNX inference failed: " },
        { 300, 0, runErrorMarker, "ONNX inference failed: " },
    };
    for (const auto& c : cases)
    {
        auto f0 = constantF0(c.frames, 300.0f);
        f0[c.markerFrame] = c.marker;
        // Two of the cases share the same line, so the count is compared with the one before the
        // render.
        const int before = log.count(c.expectedLine);
        const auto out = vocoder.infer(flatMel(c.frames), f0);
        EXPECT_EQ(log.count(c.expectedLine), before + 1) << c.expectedLine;
        ASSERT_EQ(out.size(), c.frames * hop);
        // The fallback: a 0.3-amplitude tone at the F0, far from the model's 0.1.
        EXPECT_NEAR(peak(out, 0, 50 * hop), 0.3f, 1e-3f);
        // Starts two frames after the marker, since the marker replaces the F0 of its frame and
        // would disturb the measurement.
        EXPECT_NEAR(measureFrequency(out, (c.markerFrame + 2) * hop, (c.markerFrame + 2 + 80) * hop), 300.0, 0.1);
    }
    EXPECT_EQ(log.count("Chunk 0 inference failed"), 0);
}

TEST(VocoderFallback, TheResultTellsTheFallbackFromTheModelsOwnAudio)
{
    ScopedVocoderLog log;
    struct Case
    {
        const char* model;
        std::size_t frames;
        float marker; // 0: none
        bool expectFallback;
    };
    const Case cases[] = {
        { "vocoder_sine.onnx", 300, 0.0f, false },
        { "vocoder_sine.onnx", 1800, 0.0f, false },
        { "vocoder_faulty.onnx", 300, 0.0f, false },
        { "vocoder_faulty.onnx", 300, emptyOutputMarker, true },
        { "vocoder_faulty.onnx", 300, runErrorMarker, true },
        // One failed chunk of four.
        { "vocoder_faulty.onnx", 1800, emptyOutputMarker, true },
        { "vocoder_faulty.onnx", 1800, runErrorMarker, true },
    };
    for (const auto& c : cases)
    {
        Vocoder vocoder;
        ASSERT_TRUE(vocoder.loadModel(fixture(c.model)));
        auto f0 = constantF0(c.frames, 300.0f);
        if (c.marker != 0.0f)
            f0[c.frames - 10] = c.marker;
        // The marker sits ten frames before the end. In the 1800-frame takes that is frame 1790,
        // in the last chunk alone, so three good chunks come before it and the take still counts
        // as a fallback. The plain infer() further down must give the same samples, just without
        // telling.
        const auto result = vocoder.inferWithResult(flatMel(c.frames), f0);
        EXPECT_EQ(result.usedFallback, c.expectFallback) << c.model << " " << c.frames << " " << c.marker;
        EXPECT_EQ(result.samples.size(), c.frames * hop);
        EXPECT_EQ(result.samples, vocoder.infer(flatMel(c.frames), f0));
    }

    // Nothing was rendered at all, and that is not a fallback: an empty result and a take of
    // fallback tone have to be told apart by the caller.
    Vocoder unloaded;
    const auto nothing = unloaded.inferWithResult(flatMel(10), constantF0(10, 200.0f));
    EXPECT_TRUE(nothing.samples.empty());
    EXPECT_FALSE(nothing.usedFallback);
}

TEST(VocoderFallback, IsAPhaseContinuousToneThatFollowsTheWholeF0)
{
#if JUCE_WINDOWS
    GTEST_SKIP() << "fails its chunks through the Core ML stand-in, which Windows builds never load";
#endif
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.mlmodelc")));

    // Makes the next prediction fail, so the fallback is reached without a special model. The call
    // is static and so is what it sets, which is why the test clears it again at the end.
    CoreMLStandIn::failNextCallForTesting(CoreMLStandIn::Call::predict, "injected");
    const auto out = vocoder.infer(flatMel(4), { 0.0f, 220.0f, 220.0f, 0.0f });
    ASSERT_EQ(out.size(), 4u * hop);
    EXPECT_TRUE(log.contains("Core ML inference failed: injected"));
    EXPECT_TRUE(log.contains("Core ML single-chunk inference failed, using fallback"));
    // Frames 0 and 3 have no F0 and cover samples 0 to 511 and 1536 to 2047.
    for (std::size_t i = 0; i < 512; ++i)
    {
        EXPECT_EQ(out[i], 0.0f);
        EXPECT_EQ(out[1536 + i], 0.0f);
    }
    // The tone starts at phase 0 with the first voiced sample and is one sine over both voiced
    // frames. A phase that started again at the second frame would break the formula from k = 512
    // on.
    for (std::size_t k = 0; k < 1024; ++k)
        ASSERT_NEAR(out[512 + k], 0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * static_cast<double>(k) / sampleRate), 2e-4)
            << k;

    // A failing run renders the whole F0 even where the mel is shorter.
    CoreMLStandIn::failNextCallForTesting(CoreMLStandIn::Call::predict, "injected");
    // The model's own render would stop at the shorter mel, after 800 frames. The fallback needs
    // no mel, so it runs to the end of the F0.
    EXPECT_EQ(vocoder.infer(flatMel(800), constantF0(1000, 150.0f)).size(), 1000u * hop);
    CoreMLStandIn::clearFailuresForTesting();
}

TEST(VocoderFallback, UnloadedOrEmptyInputGivesNothingAndLogsNothing)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    // The whole log is compared as text, so even a harmless extra line would be noticed.
    const auto unloadedLog = log.text();
    EXPECT_TRUE(vocoder.infer(flatMel(10), constantF0(10, 200.0f)).empty());
    EXPECT_EQ(log.text(), unloadedLog);

    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    const auto loadedLog = log.text();
    EXPECT_TRUE(vocoder.infer({}, constantF0(10, 200.0f)).empty());
    EXPECT_TRUE(vocoder.infer(flatMel(10), {}).empty());
    EXPECT_EQ(log.text(), loadedLog);
}

//==============================================================================
TEST(VocoderCoreML, RendersThroughTheCompiledModelLikeTheOnnxModel)
{
#if JUCE_WINDOWS
    GTEST_SKIP() << "Windows builds only ever load the vocoder's .onnx file, never a compiled Core ML model";
#endif
    ScopedVocoderLog log;
    const auto bundle = fixture("vocoder_sine.mlmodelc");
    Vocoder coreML;
    ASSERT_TRUE(coreML.loadModel(bundle));
    EXPECT_TRUE(coreML.isLoaded());
    EXPECT_TRUE(log.contains("Vocoder: Core ML model loaded successfully from: " + bundle.getFullPathName()));

    Vocoder onnx;
    ASSERT_TRUE(onnx.loadModel(fixture("vocoder_sine.onnx")));

    // 300 frames use the single run and 1200 the chunk loop, so both ways through the Core ML code
    // are held against ONNX.
    for (std::size_t frames : { 300u, 1200u })
    {
        const auto f0 = glideF0(frames, 180.0f, 260.0f);
        const auto mel = flatMel(frames, 0.3f);
        const auto viaCoreML = coreML.infer(mel, f0);
        const auto viaOnnx = onnx.infer(mel, f0);
        ASSERT_EQ(viaCoreML.size(), frames * hop);
        ASSERT_EQ(viaCoreML.size(), viaOnnx.size());
        for (std::size_t i = 0; i < viaOnnx.size(); ++i)
            ASSERT_NEAR(viaCoreML[i], viaOnnx[i], 1e-6f) << frames << " " << i;
    }
    EXPECT_TRUE(log.contains("Core ML chunked inference: 1200 frames -> 3 chunks"));

    // A reload builds the compiled model again.
    EXPECT_TRUE(coreML.reloadModel());
    // One line from the first load and one from the reload, which therefore built the model anew
    // and did not just keep it.
    EXPECT_EQ(log.count("Vocoder: Core ML model loaded successfully from: "), 2);
}

TEST(VocoderCoreML, ABrokenBundleLeavesTheVocoderUnloaded)
{
#if JUCE_WINDOWS
    GTEST_SKIP() << "Windows builds only ever load the vocoder's .onnx file, never a compiled Core ML model";
#endif
    ScopedVocoderLog log;
    Vocoder vocoder;
    // A working model is loaded first, so that the failed load has something to take away. The
    // bundle exists, so this is the broken file's rule and not the missing file's: the vocoder
    // ends up unloaded.
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    EXPECT_FALSE(vocoder.loadModel(fixture("vocoder_broken.mlmodelc")));
    EXPECT_FALSE(vocoder.isLoaded());
    EXPECT_TRUE(log.contains("Failed to load Core ML model: "));
}

TEST(VocoderCoreML, AFailedChunkLogsTheBackendErrorAndFallsBack)
{
#if JUCE_WINDOWS
    GTEST_SKIP() << "Windows builds only ever load the vocoder's .onnx file, never a compiled Core ML model";
#endif
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_faulty.mlmodelc")));
    auto f0 = constantF0(1800, 250.0f);
    f0[1200] = runErrorMarker; // chunk 2 only
    const auto out = vocoder.infer(flatMel(1800), f0);
    ASSERT_EQ(out.size(), 1800u * hop);
    const auto messages = log.messages();
    const auto at = messages.indexOf("Core ML chunk 2 inference failed");
    // At least 1, because the line before it is read next. The backend's own reason comes first
    // and the number of the chunk after it.
    ASSERT_GE(at, 1);
    EXPECT_TRUE(messages[at - 1].startsWith("Core ML inference failed: ")) << messages[at - 1];
    // These frames belong to chunk 0, which rendered well at 0.1. The peak of 0.3 shows that the
    // fallback replaced the whole take.
    EXPECT_NEAR(peak(out, 0, 100 * hop), 0.3f, 1e-3f);
}

//==============================================================================
TEST(VocoderQueue, ServesRequestsInOrderOnTheMessageThread)
{
    // Makes this thread the message thread, so the callbacks can be delivered by the pump below.
    // It comes first so that it is destroyed last, after the vocoder.
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    // No lock is needed: the callbacks run on the message thread, which is this one, and only
    // while it pumps.
    std::vector<std::size_t> sizes;
    bool allOnMessageThread = true;
    // The longest request goes first. If the requests ran side by side or were sorted by size, the
    // short ones would overtake it and the order of the sizes would differ.
    for (std::size_t frames : { 700u, 30u, 120u })
        vocoder.inferAsync(flatMel(frames), constantF0(frames, 200.0f),
                           [&](std::vector<float> samples)
                           {
                               allOnMessageThread &= juce::MessageManager::existsAndIsCurrentThread();
                               sizes.push_back(samples.size());
                           },
                           nullptr);
    // An empty callback is allowed.
    vocoder.inferAsync(flatMel(5), constantF0(5, 200.0f), {}, nullptr);

    ASSERT_TRUE(pumpUntil([&] { return sizes.size() == 3; }));
    EXPECT_EQ(sizes, (std::vector<std::size_t> { 700u * hop, 30u * hop, 120u * hop }));
    EXPECT_TRUE(allOnMessageThread);
}

TEST(VocoderQueue, ResultsTellTheFallbackOnTheMessageThread)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_faulty.onnx")));

    auto failing = constantF0(40, 300.0f);
    failing[20] = runErrorMarker;
    std::vector<Vocoder::Result> results;
    bool allOnMessageThread = true;
    // The same request twice, once with a clean F0 and once with a marker, so the flag has to
    // belong to each result and cannot carry over. Both still have the full length.
    for (const auto& f0 : { constantF0(40, 300.0f), failing })
        vocoder.inferAsyncWithResult(flatMel(40), f0,
                                     [&](Vocoder::Result result)
                                     {
                                         allOnMessageThread &= juce::MessageManager::existsAndIsCurrentThread();
                                         results.push_back(std::move(result));
                                     },
                                     nullptr);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
    EXPECT_TRUE(allOnMessageThread);
    EXPECT_FALSE(results[0].usedFallback);
    EXPECT_TRUE(results[1].usedFallback);
    EXPECT_EQ(results[0].samples.size(), 40u * hop);
    EXPECT_EQ(results[1].samples.size(), 40u * hop);
}

TEST(VocoderQueue, ARequestThatRunsOutOfMemoryFailsAndTheQueueGoesOn)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    std::vector<Vocoder::Result> results;
    const auto record = [&](Vocoder::Result result) { results.push_back(std::move(result)); };
    {
        // The 2000-frame render needs 4 MB for its samples; nothing else it does comes near 1 MB.
        const alloc_counter::ScopedAllocationFailure failure(1 << 20);
        vocoder.inferAsyncWithResult(flatMel(2000), constantF0(2000, 200.0f), record, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return results.size() == 1; }));
        // Shows that an allocation really was turned down. Without this the test could pass with
        // the failure never reached.
        EXPECT_GE(failure.refused(), 1u);
    }
    // An error of this kind gives an empty result and not the fallback tone, which would need the
    // same memory again.
    EXPECT_TRUE(results[0].samples.empty());
    EXPECT_FALSE(results[0].usedFallback);
    EXPECT_EQ(log.count("Vocoder request failed: "), 1);
    EXPECT_TRUE(log.contains("Vocoder request failed: std::bad_alloc"));

    // The allocation limit ended with the scope above. The same request now works, so the worker
    // has survived the exception.
    vocoder.inferAsyncWithResult(flatMel(2000), constantF0(2000, 200.0f), record, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results[1].samples.size(), 2000u * hop);
    EXPECT_FALSE(results[1].usedFallback);
}

TEST(VocoderQueue, CancelledAndUnloadedRequestsGetAnEmptyResult)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    Vocoder vocoder;

    int calls = 0;
    std::vector<bool> empty;
    const auto record = [&](std::vector<float> samples)
    {
        ++calls;
        empty.push_back(samples.empty());
    };
    // The callback is awaited before the model is loaded. Otherwise the load could finish first
    // and this request would be rendered after all.
    vocoder.inferAsync(flatMel(10), constantF0(10, 200.0f), record, nullptr); // not loaded yet
    ASSERT_TRUE(pumpUntil([&] { return calls == 1; }));

    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    auto cancelled = std::make_shared<std::atomic<bool>>(true);
    auto notCancelled = std::make_shared<std::atomic<bool>>(false);
    vocoder.inferAsync(flatMel(10), constantF0(10, 200.0f), record, cancelled);
    vocoder.inferAsync(flatMel(10), constantF0(10, 200.0f), record, notCancelled);
    ASSERT_TRUE(pumpUntil([&] { return calls == 3; }));
    // In the order queued: not loaded, cancelled, rendered. Each request calls back once, also
    // when it has nothing to give, so a caller can wait for its answer. One request's flag does
    // not touch the next.
    EXPECT_EQ(empty, (std::vector<bool> { true, true, false }));
}

TEST(VocoderQueue, ACancelRaisedDuringARenderStopsItAtTheNextChunk)
{
    // A long take renders chunk by chunk for seconds: a cancel (a newer edit, a quit) must not
    // wait for the rest of the take.
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Atomic because the hook counts on the vocoder's worker while this thread reads. The 2000
    // frames would make five chunks, so a render that went on would be easy to see.
    std::atomic<int> runs { 0 };
    vocoder.setChunkHook([&](std::size_t chunk) {
        ++runs;
        if (chunk == 1)
            cancel->store(true);
    });
    std::optional<Vocoder::Result> result;
    vocoder.inferAsyncWithResult(flatMel(2000), constantF0(2000, 200.0f),
                                 [&](Vocoder::Result rendered) { result = std::move(rendered); }, cancel);
    ASSERT_TRUE(pumpUntil([&] { return result.has_value(); }));
    // The hook refers to locals that were declared after the vocoder and are gone before it, so it
    // must not stay set.
    vocoder.setChunkHook({});
    EXPECT_TRUE(result->samples.empty());
    EXPECT_FALSE(result->usedFallback) << "a stopped render is no failure";
    // The cancel is raised as chunk 1 starts. That chunk still runs to its end, and the check
    // before chunk 2 stops the render, which leaves chunks 0 and 1.
    EXPECT_EQ(runs.load(), 2) << "chunks started after the cancel";

    // A synchronous render asks its caller's check the same way (the offline render does).
    int asked = 0;
    const auto stopped = vocoder.inferWithResult(flatMel(2000), constantF0(2000, 200.0f), [&] { return ++asked > 2; });
    EXPECT_TRUE(stopped.samples.empty());
    EXPECT_FALSE(stopped.usedFallback);
    // Asked once before each chunk: false, false, then true at the third. After the true answer
    // the check is not asked again.
    EXPECT_EQ(asked, 3);
}

TEST(VocoderQueue, DestructionDropsQueuedRequestsWithoutCallingBack)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScopedVocoderLog log;
    std::atomic<int> calls { 0 };
    {
        // The scope ends while the requests are still waiting or running, which is the situation
        // under test. The counter lives outside it, so a late callback could still be counted.
        Vocoder vocoder;
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
        for (int i = 0; i < 3; ++i)
            vocoder.inferAsync(flatMel(2000), constantF0(2000, 200.0f), [&](std::vector<float>) { ++calls; }, nullptr);
    }
    // The condition stays false, so the pump runs for its full time. A callback that was already
    // posted would be delivered here and counted.
    pumpUntil([] { return false; }, 300);
    EXPECT_EQ(calls.load(), 0);
    const auto messages = log.messages();
    EXPECT_EQ(messages[messages.size() - 1], "Vocoder session ended");
}

//==============================================================================
TEST(VocoderQueue, AResultWithNoMessageLoopToTakeItIsLoggedAsDropped)
{
    juce::MessageManager::deleteInstance(); // an earlier test's pump may have left one behind
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    bool called = false;
    vocoder.inferAsync(flatMel(30), constantF0(30, 200.0f), [&](std::vector<float>) { called = true; }, nullptr);
    const juce::String dropped = "Vocoder result dropped: no message loop to deliver it";
    // There is no message loop to pump, so the log is polled. The deadline bounds the wait if the
    // line never comes.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (! log.contains(dropped) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(log.contains(dropped)) << log.text();
    EXPECT_FALSE(called);
}

TEST(VocoderConcurrency, TwoThreadsThatFindItUnloadedLoadTheModelOnce)
{
    ScopedVocoderLog log;
    for (int round = 0; round < 5; ++round)
    {
        Vocoder vocoder;
        std::atomic<int> waiting { 2 };
        std::atomic<int> succeeded { 0 };
        const auto loader = [&]
        {
            // Both threads look at the flag together, as the analysis worker and a resynthesis
            // request do, and both find the vocoder unloaded.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            if (vocoder.loadModel(fixture("vocoder_sine.onnx")))
                ++succeeded;
        };
        std::thread a(loader), b(loader);
        a.join();
        b.join();
        // Both calls report success, although one of the two threads did not build anything: a
        // model that is already loaded counts as loaded.
        EXPECT_EQ(succeeded.load(), 2);
        EXPECT_TRUE(vocoder.isLoaded());
        EXPECT_EQ(vocoder.infer(flatMel(50), constantF0(50, 200.0f)).size(), 50u * hop);
    }
    // Whichever thread came second found the model loaded: one load per vocoder.
    EXPECT_EQ(log.count("Vocoder: ONNX model loaded successfully"), 5);
    EXPECT_EQ(log.count("Creating session options..."), 5);
}

TEST(VocoderConcurrency, ReloadsWaitForInferencesAndInferencesSeeAWholeModel)
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));

    std::atomic<bool> done { false };
    // Filled by the renderer thread alone and read after the join, so it needs no lock.
    std::vector<std::size_t> sizes;
    std::thread renderer([&]
                         {
                             while (! done.load())
                                 sizes.push_back(vocoder.infer(flatMel(600), constantF0(600, 200.0f)).size());
                         });
    for (int i = 0; i < 6; ++i)
    {
        // The device changes in every round, so each reload has a different session to build while
        // the other thread renders.
        vocoder.setExecutionDevice(i % 2 == 0 ? "CUDA" : "CPU");
        EXPECT_TRUE(vocoder.reloadModel());
    }
    done.store(true);
    renderer.join();
    ASSERT_FALSE(sizes.empty());
    // A render may meet the vocoder between two models and get nothing, or it gets the full take.
    // Another length would mean that the model changed in the middle of a render.
    for (auto size : sizes)
        EXPECT_TRUE(size == 0 || size == 600u * hop) << size;
    // The first load and six reloads.
    EXPECT_EQ(log.count("Vocoder: ONNX model loaded successfully"), 7);
}

//==============================================================================
// The trace switch is read once per process, so each value is tried in a child run of this test
// program; the child test below does the checking and only runs when the parent asks for it.
TEST(VocoderTrace, SwitchValues)
{
    struct Case
    {
        std::optional<std::string> value;
        bool expectTrace;
    };
    // Spaces around the value and its letter case do not matter. "1", "yes" and "true" switch the
    // trace on, and other values such as "on" or "2" do not, nor does a missing variable.
    const Case cases[] = {
        { std::string(" Yes "), true }, { std::string("1"), true }, { std::string("TRUE"), true },
        { std::string("on"), false },   { std::string("2"), false }, { std::nullopt, false },
    };
    const auto self = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    for (const auto& c : cases)
    {
        // Made anew for each case, so that one case's values do not reach the next. The second
        // variable tells the child what to expect, and its absence tells the child that it was not
        // started from here.
        ScopedEnvironment environment;
        environment.set("VOCALITH_VOCODER_TRACE", c.value);
        environment.set("VOCALITH_TEST_EXPECT_TRACE", std::string(c.expectTrace ? "1" : "0"));
        EXPECT_TRUE(childTestPassed({ self.getFullPathName(), "--gtest_filter=VocoderTraceChild.*" }))
            << (c.value ? *c.value : "(unset)");
    }
}

TEST(VocoderTraceChild, WritesTraceLinesOnlyWhenSwitchedOn)
{
    const auto expect = juce::SystemStats::getEnvironmentVariable("VOCALITH_TEST_EXPECT_TRACE", {});
    if (expect.isEmpty())
        GTEST_SKIP() << "run by VocoderTrace.SwitchValues";
    const bool on = expect == "1";

    ScopedVocoderLog log;
    {
        Vocoder vocoder;
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
        vocoder.infer(flatMel(600), constantF0(600, 200.0f));
        vocoder.infer(flatMel(20), constantF0(20, 200.0f));
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_hop600.onnx")));
        vocoder.infer(flatMel(100), constantF0(100, 200.0f));
    }
#if ! JUCE_WINDOWS // Windows builds never load a compiled Core ML model
    {
        Vocoder vocoder;
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.mlmodelc")));
        vocoder.infer(flatMel(600), constantF0(600, 200.0f));
    }
#endif
    // Chunk 0 gives 512 * 512 = 262144 samples and chunk 1 has 104 frames, so 53248. The prep line
    // comes once per ONNX chunk: two for 600 frames, one for 20 and one for 100, which makes 4.
    // The Core ML render adds none of these and has a summary line of its own. The mismatch is 100
    // * 512 against 100 * 600.
    const std::pair<const char*, int> lines[] = {
        { "  chunk 0/2 frames [0..512) -> 262144 samples", 1 },
        { "  chunk 1/2 frames [496..600) -> 53248 samples", 1 },
        { "Vocoder chunked infer [600 frames, 2 chunks] total=", 1 },
        { "Vocoder infer [20 frames] total=", 1 },
        { "  chunk prep=", 4 },
        { "WARNING: Output length mismatch! Expected 51200 samples (100 frames * 512 hop), but got 60000 samples", 1 },
#if ! JUCE_WINDOWS
        { "Core ML vocoder infer [600 frames, 2 chunks] total=", 1 },
#endif
    };
    for (const auto& [line, count] : lines)
        EXPECT_EQ(log.count(line), on ? count : 0) << line;
    // This line belongs to the normal log, so it is expected once whether the trace is on or off.
    EXPECT_EQ(log.count("Chunked inference: 600 frames -> 2 chunks (max 512 frames, overlap 16)"), 1);
}
