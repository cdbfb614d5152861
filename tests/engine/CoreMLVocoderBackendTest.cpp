// The compiled-model backend over the stand-in layer: bundle loading, what reaches the model, the
// output rules and every error text.

#include "engine/CoreMLVocoderBackend.h"
#include "engine/VocoderTestSupport.h"
#include "platform/CoreMLStandIn.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace vocoder_test;

namespace
{
// One take as the backend receives it: mel is flat with 128 values per frame, f0 has one value per
// frame in Hz. Nothing ties frames to the two sizes, so a test that fills the struct by hand must
// keep them in step.
struct Inputs
{
    std::vector<float> mel;
    std::vector<float> f0;
    std::size_t frames;
};

// A constant take. The defaults are the baseline of the level checks below: with the sine bundle,
// a mel of 0 gives a peak of about 0.1.
Inputs voiced(std::size_t frames, float melValue = 0.0f, float hz = 200.0f)
{
    return { std::vector<float>(128 * frames, melValue), std::vector<float>(frames, hz), frames };
}

// Fixes the bin count at 128 and the hop, so the full output length is in.frames * hop.
std::vector<float> run(CoreMLVocoderBackend& backend, const Inputs& in, std::string& error)
{
    return backend.infer(in.mel, in.f0, in.frames, 128, hop, error);
}

class CoreMLBackend : public ::testing::Test
{
protected:
    // Failures are armed through static calls and outlive a backend. An ASSERT that returns early
    // would otherwise leave one armed for the next test.
    void TearDown() override { CoreMLStandIn::clearFailuresForTesting(); }
};
} // namespace

TEST_F(CoreMLBackend, LoadRefusesWhatIsNotACompiledModelFolder)
{
    TemporaryFolder folder;
    const auto empty = folder.makeFolder("empty.mlmodelc");
    struct Case
    {
        juce::File path;
        std::string expected;
    };
    // A plain file, a missing path and an empty path all count as not found; the empty one leaves
    // nothing after the prefix. The empty folder gets past that check, so its text has the load
    // prefix and the loader's description.
    const Case cases[] = {
        { fixture("vocoder_sine.onnx"), "Core ML model bundle not found: " + fixture("vocoder_sine.onnx").getFullPathName().toStdString() },
        { folder / "missing.mlmodelc", "Core ML model bundle not found: " + (folder / "missing.mlmodelc").getFullPathName().toStdString() },
        { juce::File(), "Core ML model bundle not found: " },
        { empty, "Failed to load Core ML model: The compiled model folder has no model.onnx" },
    };
    for (const auto& c : cases)
    {
        CoreMLVocoderBackend backend;
        std::string error;
        EXPECT_FALSE(backend.load(c.path, error));
        EXPECT_EQ(error, c.expected);
    }

    CoreMLVocoderBackend backend;
    std::string error;
    EXPECT_FALSE(backend.load(fixture("vocoder_broken.mlmodelc"), error));
    // The description after the prefix is not pinned here; the size check below only requires that
    // there is one.
    EXPECT_TRUE(juce::String(error).startsWith("Failed to load Core ML model: ")) << error;
    EXPECT_GT(error.size(), std::string("Failed to load Core ML model: ").size());
}

TEST_F(CoreMLBackend, AFailedLoadKeepsTheModelLoadedBefore)
{
    CoreMLVocoderBackend backend;
    std::string error;
    ASSERT_TRUE(backend.load(fixture("vocoder_sine.mlmodelc"), error));
    EXPECT_FALSE(backend.load(fixture("vocoder_broken.mlmodelc"), error));
    // The refused load has left its text here, and the last check needs to see what the run alone
    // writes.
    error.clear();
    EXPECT_EQ(run(backend, voiced(10), error).size(), 10u * hop);
    EXPECT_TRUE(error.empty());
}

TEST_F(CoreMLBackend, InputsReachTheModelUnchanged)
{
    CoreMLVocoderBackend backend;
    std::string error;
    ASSERT_TRUE(backend.load(fixture("vocoder_probe.mlmodelc"), error));

    // The mel climbs from -15 to just under 5 in 384 steps of about 0.052, so two swapped bins or
    // frames would miss the tolerance. The probe's scaling keeps results small (440 Hz reads
    // 0.044, mel lies between -0.15 and 0.05), well inside full scale, so clamping cannot alter
    // them.
    Inputs in { std::vector<float>(128 * 3), { 20.0f, 440.0f, 0.0f }, 3 };
    for (std::size_t i = 0; i < in.mel.size(); ++i)
        in.mel[i] = -15.0f + 20.0f * static_cast<float>(i) / static_cast<float>(in.mel.size());
    const auto out = run(backend, in, error);
    ASSERT_EQ(out.size(), 128u * 3 + 3); // shorter than frames x hop: returned whole
    for (std::size_t i = 0; i < in.mel.size(); ++i)
        ASSERT_NEAR(out[i], in.mel[i] * 0.01f, 1e-6f) << i;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NEAR(out[in.mel.size() + i], in.f0[i] * 0.0001f, 1e-7f);
}

TEST_F(CoreMLBackend, OutputIsCutToTheExpectedLengthClampedAndCleaned)
{
    struct Case
    {
        const char* bundle;
        float mel;
        std::size_t expectedSize;
    };
    const Case cases[] = {
        { "vocoder_sine.mlmodelc", 0.0f, 40u * hop },
        { "vocoder_long.mlmodelc", 0.0f, 40u * hop },        // 100 samples more: cut
        { "vocoder_short.mlmodelc", 0.0f, 40u * hop - 100 }, // fewer: all of them
        { "vocoder_sine.mlmodelc", 5.0f, 40u * hop },        // about 14.8 times full scale
    };
    for (const auto& c : cases)
    {
        CoreMLVocoderBackend backend;
        std::string error;
        ASSERT_TRUE(backend.load(fixture(c.bundle), error));
        const auto out = run(backend, voiced(40, c.mel), error);
        EXPECT_EQ(out.size(), c.expectedSize) << c.bundle;
        EXPECT_TRUE(error.empty());
        const auto [lo, hi] = std::minmax_element(out.begin(), out.end());
        // The level grows with the exponential of the mel: 0.1 * e^5 is about 14.8, which the
        // clamp brings down to 1. A mel of 0 stays at 0.1 and shows that quiet output is not
        // rescaled.
        const float expectedPeak = c.mel > 1.0f ? 1.0f : 0.1f;
        EXPECT_NEAR(*hi, expectedPeak, 1e-3f) << c.bundle;
        EXPECT_NEAR(*lo, -expectedPeak, 1e-3f) << c.bundle;
    }

    CoreMLVocoderBackend backend;
    std::string error;
    ASSERT_TRUE(backend.load(fixture("vocoder_faulty.mlmodelc"), error));
    auto in = voiced(10);
    in.f0[2] = nanMarker;
    in.f0[4] = posInfMarker;
    in.f0[6] = negInfMarker;
    const auto out = run(backend, in, error);
    ASSERT_EQ(out.size(), 10u * hop);
    // Frame 2 covers samples 2 * hop up to 3 * hop. Marked frames must be exactly zero, while the
    // unmarked frames 7 to 9 keep their usual peak, so one bad value must not silence the whole
    // render.
    for (std::size_t frame : { 2u, 4u, 6u })
        EXPECT_EQ(peak(out, frame * hop, (frame + 1) * hop), 0.0f) << frame;
    EXPECT_NEAR(peak(out, 7 * hop, 10 * hop), 0.1f, 1e-3f);
}

TEST_F(CoreMLBackend, EveryFailureHasItsText)
{
    using Call = CoreMLStandIn::Call;
    // skip is how many calls of that kind succeed before one fails. The mel array is allocated
    // before the f0 array, so 0 hits the mel and 1 hits the f0.
    struct Case
    {
        Call call;
        int skip;
        std::string description;
        std::string expected;
    };
    const Case cases[] = {
        { Call::createMultiArray, 0, "no memory", "Failed to allocate Core ML mel input: no memory" },
        { Call::createMultiArray, 1, "no memory", "Failed to allocate Core ML f0 input: no memory" },
        { Call::createFeatureProvider, 0, "bad value", "Failed to create Core ML feature provider: bad value" },
        { Call::predict, 0, "device lost", "Core ML inference failed: device lost" },
        { Call::createMultiArray, 0, "", "Failed to allocate Core ML mel input: unknown error" },
        { Call::predict, 0, "", "Core ML inference failed: unknown error" },
    };
    // Shared by all the cases, so each also shows that a failed run leaves the model loaded and
    // usable.
    CoreMLVocoderBackend backend;
    std::string error;
    ASSERT_TRUE(backend.load(fixture("vocoder_sine.mlmodelc"), error));
    for (const auto& c : cases)
    {
        CoreMLStandIn::failNextCallForTesting(c.call, c.description, c.skip);
        error.clear();
        EXPECT_TRUE(run(backend, voiced(8), error).empty()) << c.expected;
        EXPECT_EQ(error, c.expected);
        // A failure that was armed but not reached must not fire in the next case.
        CoreMLStandIn::clearFailuresForTesting();
    }

    {
        CoreMLVocoderBackend unloaded;
        error.clear();
        EXPECT_TRUE(run(unloaded, voiced(8), error).empty());
        EXPECT_EQ(error, "Core ML model is not loaded");
    }
    {
        CoreMLVocoderBackend noAudio;
        ASSERT_TRUE(noAudio.load(fixture("vocoder_no_audio.mlmodelc"), error));
        error.clear();
        EXPECT_TRUE(run(noAudio, voiced(8), error).empty());
        EXPECT_EQ(error, "Core ML inference returned no audio output");
    }
    {
        // A real failure inside the model run carries the runtime's own description.
        CoreMLVocoderBackend faulty;
        ASSERT_TRUE(faulty.load(fixture("vocoder_faulty.mlmodelc"), error));
        auto in = voiced(8);
        // Unlike the non-finite markers, this one makes the model run itself fail, so no samples
        // come back to be cleaned.
        in.f0[3] = runErrorMarker;
        error.clear();
        EXPECT_TRUE(run(faulty, in, error).empty());
        EXPECT_TRUE(juce::String(error).startsWith("Core ML inference failed: ")) << error;
        EXPECT_GT(error.size(), std::string("Core ML inference failed: ").size());
    }
    {
        // Zero frames cannot make a multi-array.
        error.clear();
        // The backend is loaded and no failure is armed, so this refusal comes from the zero size.
        // The text names the mel because its array is made first.
        EXPECT_TRUE(backend.infer({}, {}, 0, 128, hop, error).empty());
        EXPECT_TRUE(juce::String(error).startsWith("Failed to allocate Core ML mel input: ")) << error;
    }
}
