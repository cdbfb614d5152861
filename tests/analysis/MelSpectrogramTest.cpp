/*
 * Checks the log-mel front end for filterbank layout, frame count, edge handling, floor values and
 * agreement with an independent numpy computation. Most tests share one 44.1 kHz setup with
 * 2048-sample windows, a 512-sample hop and 128 bands, and feed it seeded noise, constants or
 * silence. The edge test compares the class with itself on a hand-extended take, while the last
 * test hands samples and frames to a Python script through raw float files.
 */
#include "analysis/MelSpectrogram.h"
#include "analysis/AnalysisTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace analysis_test;

namespace
{
MelSpectrogram engineMel()
{
    return MelSpectrogram(44100, 2048, 512, 128, 40.0f, 16000.0f);
}

// The fixed seed makes the samples repeat from run to run, so a failure can be reproduced.
std::vector<float> noise(int count, unsigned seed)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    std::vector<float> x(static_cast<size_t>(count));
    for (auto& v : x)
        v = dist(rng);
    return x;
}
} // namespace

TEST(MelSpectrogram, EngineFilterbankCoversEveryBand)
{
    auto mel = engineMel();
    const auto& bands = mel.getFilterbank();
    ASSERT_EQ(bands.size(), 128u);
    // Bins lie 44100 / 2048 = 21.53 Hz apart. The 40 Hz lower limit falls at 1.86, so bin 2 is the
    // first inside; 16000 Hz falls at 743.04, so bin 743 is the last and the exclusive end is 744.
    EXPECT_EQ(bands.front().firstBin, 2);
    EXPECT_EQ(bands.front().endBin, 5);
    EXPECT_EQ(bands.back().firstBin, 701);
    EXPECT_EQ(bands.back().endBin, 744);
    for (const auto& band : bands)
    {
        EXPECT_LT(band.firstBin, band.endBin);
        EXPECT_EQ(band.weights.size(), static_cast<size_t>(band.endBin - band.firstBin));
    }
}

TEST(MelSpectrogram, OneFramePerHopPlusOne)
{
    auto mel = engineMel();
    // The count is samples / 512 rounded down, plus one: 511 gives 1, 512 gives 2 and 44100 gives
    // 86 + 1.
    const struct { int samples; size_t frames; } cases[] = { { 1, 1 }, { 511, 1 }, { 512, 2 }, { 44100, 87 } };
    for (const auto& c : cases)
    {
        const auto x = noise(c.samples, 3);
        const auto frames = mel.compute(x.data(), c.samples);
        ASSERT_EQ(frames.size(), c.frames) << c.samples << " samples";
        for (const auto& f : frames)
            ASSERT_EQ(f.size(), 128u);
    }
}

// Edge frames read the take mirrored with the edge sample repeated: a take with that mirror
// written out in front and behind must give the same frames bit for bit.
TEST(MelSpectrogram, EdgesAreMirroredWithTheEdgeSampleRepeated)
{
    const int count = 5000;
    const auto x = noise(count, 7);
    // 1024 samples are half a window, the furthest a frame centred on the first sample reaches
    // back.
    std::vector<float> extended(x.rbegin() + (count - 1024), x.rend());  // x[1023] .. x[0]
    extended.insert(extended.end(), x.begin(), x.end());
    extended.insert(extended.end(), x.rbegin(), x.rbegin() + 1024);      // x[count-1] .. x[count-1024]

    auto mel = engineMel();
    const auto plain = mel.compute(x.data(), count);
    // The 1024 samples in front are exactly two hops, so frame k of the plain take lines up with
    // frame k + 2 here.
    const auto reference = mel.compute(extended.data(), static_cast<int>(extended.size()));
    const size_t last = plain.size() - 1;
    EXPECT_EQ(plain[0], reference[2]);
    EXPECT_EQ(plain[1], reference[3]);
    EXPECT_EQ(plain[last], reference[last + 2]);

    // A single sample fills its one frame with copies of itself.
    const std::vector<float> constant(20000, 0.25f);
    const float single = 0.25f;
    // Frame 10 is centred on sample 5120 and reads 4096 to 6144, well inside the constant take, so
    // no mirroring affects the reference.
    EXPECT_EQ(mel.compute(&single, 1)[0], mel.compute(constant.data(), 20000)[10]);
}

TEST(MelSpectrogram, FloorsOfEmptyBandsAndSilence)
{
    // 1000 Hz with 16-point frames: bins are 62.5 Hz apart, so narrow low bands hold no bin.
    MelSpectrogram coarse(1000, 16, 8, 40, 40.0f, 490.0f);
    const auto x = noise(400, 11);
    const auto frames = coarse.compute(x.data(), 400);
    int emptyBands = 0;
    for (size_t b = 0; b < coarse.getFilterbank().size(); ++b)
    {
        const auto& band = coarse.getFilterbank()[b];
        // A band without bins is stored with both limits at 0.
        if (band.firstBin != 0 || band.endBin != 0)
            continue;
        ++emptyBands;
        // The floor is ln(1e-10) = -23.02585, whatever the noise contains.
        for (const auto& f : frames)
            EXPECT_NEAR(f[b], -23.02585f, 1e-4f);
    }
    // Without this the loop could pass having checked nothing.
    EXPECT_GT(emptyBands, 0);

    auto mel = engineMel();
    const std::vector<float> silence(8192, 0.0f);
    // The limit of -23.0 lies just above the empty-band floor, so silence must stay
    // distinguishable from a band with no bins.
    for (const auto& f : mel.compute(silence.data(), 8192))
        for (float v : f)
            EXPECT_GT(v, -23.0f);  // every bin keeps sqrt(1e-9)
}

// Same formula computed independently with numpy in double precision.
TEST(MelSpectrogram, AgreesWithTheNumpyReference)
{
    HOST_TOOLS_REQUIRED(); // the numpy reference runs in the build machine's Python
    // The extra 77 samples keep the length off a whole number of hops: 132377 / 512 is 258.55,
    // giving 259 frames.
    const int count = 3 * 44100 + 77;
    auto x = tone(220.0, 44100, count, 0.3f);
    const auto n = noise(count, 5);
    for (int i = 0; i < count; ++i)
        x[static_cast<size_t>(i)] += 0.05f * n[static_cast<size_t>(i)] + 0.2f * std::sin(0.11f * i);

    auto mel = engineMel();
    const auto frames = mel.compute(x.data(), count);

    TemporaryFolder folder;
    const auto input = folder / "input.f32", output = folder / "mel.f32";
    {
        // The inner scope closes both streams, which flushes them to disk before the script opens
        // the files.
        juce::FileOutputStream in(input), out(output);
        for (float v : x)
            in.writeFloat(v);
        // Values go out frame after frame with no header, so the script has to know the band count
        // itself.
        for (const auto& f : frames)
            for (float v : f)
                out.writeFloat(v);
    }
    const auto reference = host_tools::run({ VOCALITH_PYTHON3, VOCALITH_TOOLS_DIR "/bench/mel_reference.py", "compare",
                                             input.getFullPathName(), output.getFullPathName() });
    ASSERT_EQ(reference.exitCode, 0) << reference.output;

    const auto lines = juce::StringArray::fromLines(reference.output);
    // Empty output fails here too, as StringArray returns an empty string for an index out of
    // range.
    ASSERT_TRUE(lines[0].startsWith("max_abs_diff ")) << reference.output;
    const double maxDiff = lines[0].fromFirstOccurrenceOf(" ", false, false).getDoubleValue();
    std::cout << "mel vs numpy: max abs difference " << maxDiff << " over " << frames.size() << " frames" << std::endl;
    // On a natural-log scale 2e-3 is about 0.2 percent in magnitude, which leaves room for float
    // against double rounding.
    EXPECT_LT(maxDiff, 2e-3);
}
