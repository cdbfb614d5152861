/*
 * Runs the pitch detector on small ONNX fixture models whose salience can be predicted from the
 * input, so a wrong frame count, bin or chunk join shows up as a wrong number. Helpers load a
 * fixture on the CPU and shape its input; the tests read the F0 curve back as bins. Waveform
 * models check decoding and frame order directly, while mel models need tones placed on band
 * centres. Failures in loading or running are expected as an empty curve.
 */
#include "analysis/RMVPEPitchDetector.h"
#include "analysis/AnalysisTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace analysis_test;

namespace
{
std::vector<float> run(RMVPEPitchDetector& detector, const std::vector<float>& x, int rate, float threshold = 0.03f)
{
    return detector.extractF0(x.data(), static_cast<int>(x.size()), rate, threshold);
}

std::unique_ptr<RMVPEPitchDetector> loaded(const char* fixture)
{
    auto detector = std::make_unique<RMVPEPitchDetector>();
    EXPECT_TRUE(detector->loadModel(pitchFixture(fixture), GPUProvider::CPU, 0)) << fixture;
    return detector;
}

// Waveform fed to the pass-through model: each 360 samples are one frame of salience.
std::vector<float> salienceFrames(const std::vector<std::vector<std::pair<int, float>>>& frames)
{
    // The zero fill leaves unnamed bins silent. Bin b of frame t lands at sample t × 360 + b, so
    // bin 100 of frame 2 is sample 820; a bin above 359 would spill into the next frame.
    std::vector<float> x(frames.size() * 360, 0.0f);
    for (size_t t = 0; t < frames.size(); ++t)
        for (const auto& [bin, value] : frames[t])
            x[t * 360 + static_cast<size_t>(bin)] = value;
    return x;
}

// Bins lie 20 cents apart above an offset of 1997.3794 cents, so bin 100 stands at 3997.3794 cents
// and bin 0 comes out near 31.70 Hz.
float binHz(int bin)
{
    return hzOfCents(20.0 * bin + 1997.3794);
}
} // namespace

TEST(RMVPEPitchDetector, UnusableModelFilesLeaveItUnloadedWithoutALogLine)
{
    TemporaryFolder folder;
    const auto empty = folder / "empty.onnx";
    empty.create();
    const auto corrupt = folder / "corrupt.onnx";
    corrupt.replaceWithText("this is not a protobuf model \x01\x02\x03");

    // The folder itself is among the candidates, as a path that exists but is no file.
    for (const auto& file : { folder / "missing.onnx", empty, corrupt, folder.path() })
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        LogWatcher log;
        RMVPEPitchDetector detector;
        EXPECT_FALSE(detector.loadModel(file, GPUProvider::CPU, 0));
        EXPECT_FALSE(detector.isLoaded());
        EXPECT_TRUE(run(detector, tone(440, 16000, 4000), 16000).empty());
        EXPECT_TRUE(log.newLines().isEmpty());
    }
}

TEST(RMVPEPitchDetector, AFailedReloadStopsAWorkingDetector)
{
    auto detector = loaded("rmvpe_wave_echo.onnx");
    // Shows the detector working first; otherwise the empty result at the end could come from a
    // model that never ran.
    ASSERT_FALSE(run(*detector, std::vector<float>(1600, 3.0f), 16000).empty());
    EXPECT_FALSE(detector->loadModel(pitchFixture("no-such-model.onnx"), GPUProvider::CPU, 0));
    EXPECT_TRUE(run(*detector, std::vector<float>(1600, 3.0f), 16000).empty());
}

// A tone at the centre of mel band 70 must come back as salience bin 70 whatever layout the
// model declares for its mel input and its salience output.
TEST(RMVPEPitchDetector, MelLayoutsAndOutputLayoutsDecodeAlike)
{
    const int band = 70;
    const double hz = htkBandCentre(band, 30.0, 8000.0);
    const struct { const char* fixture; const char* what; } models[] = {
        { "rmvpe_mel_bands_first.onnx", "[1,128,T] in, [1,T,360] out" },
        { "rmvpe_mel_frames_first.onnx", "[1,T,128] in, [1,360,T] out" },
        { "rmvpe_mel_dynamic_f0.onnx", "[1,-1,-1] in, F0 [1,T] out" },
        { "rmvpe_mel_flat.onnx", "[1,128,T] in, flat out" },
    };
    for (const int rate : { 16000, 44100 })
    {
        const auto x = tone(hz, rate, rate);  // 1 s
        for (const auto& model : models)
        {
            SCOPED_TRACE(std::string(model.what) + " at " + std::to_string(rate));
            auto detector = loaded(model.fixture);
            const auto f0 = run(*detector, x, rate);
            ASSERT_EQ(f0.size(), 101u);  // 16000 / 160 + 1: no frames from the padding rows
            // Frames 4 to 96 are those whose 1024-sample window lies wholly inside the second of
            // audio: at 16 kHz frame 4 starts at 640 - 512 = 128, but frame 3 would start at -32
            // and frame 97 would end at 16031.
            for (size_t k = 4; k + 4 < f0.size(); ++k)
                ASSERT_EQ(rmvpeBinOf(f0[k]), band) << "frame " << k;
        }
    }
}

TEST(RMVPEPitchDetector, AMelModelWithOtherBandsIsAFailedRun)
{
    auto detector = loaded("rmvpe_mel_64_bands.onnx");
    EXPECT_TRUE(detector->isLoaded());
    EXPECT_TRUE(run(*detector, tone(1000, 16000, 16000), 16000).empty());
}

TEST(RMVPEPitchDetector, ASecondModelInputReceivesTheThreshold)
{
    {
        auto detector = loaded("rmvpe_mel_threshold.onnx");
        const auto f0 = run(*detector, tone(htkBandCentre(70, 30.0, 8000.0), 16000, 16000), 16000, 0.1f);
        ASSERT_EQ(f0.size(), 101u);
        // The tone alone would give bin 70; the expected bin is 100 higher, 1000 times the
        // threshold, so a threshold that never reached the model would show.
        EXPECT_EQ(rmvpeBinOf(f0[50]), 170);
    }
    {
        auto detector = loaded("rmvpe_wave_threshold.onnx");
        const auto f0 = run(*detector, std::vector<float>(3200, 5.0f), 16000, 0.25f);
        ASSERT_EQ(f0.size(), 21u);
        // The last frame is left out because its centre, sample 20 × 160 = 3200, is one past the
        // end of the input.
        for (size_t k = 0; k + 1 < f0.size(); ++k)
            EXPECT_EQ(rmvpeBinOf(f0[k]), 255) << k;
    }
}

TEST(RMVPEPitchDetector, DecodesSalienceAroundItsPeak)
{
    auto detector = loaded("rmvpe_wave_passthrough.onnx");
    const float c10 = 20.0f * 10 + 1997.3794f, c11 = 20.0f * 11 + 1997.3794f;
    // Decoding averages the cents of the bins up to four away from the peak, weighted by salience.
    // In the last case bin 15 falls outside that window, leaving a result about 6.67 cents above
    // bin 10. With eight neighbours at -0.5 the weights add up to 1 - 4 = -3, so that frame counts
    // as unvoiced.
    const struct { const char* what; std::vector<std::pair<int, float>> frame; float hz; } cases[] = {
        { "alone in bin 0", { { 0, 1.0f } }, 31.70f },
        { "alone in bin 359", { { 359, 1.0f } }, 2005.50f },
        { "maximum equal to the threshold is voiced", { { 100, 0.03f } }, binHz(100) },
        { "maximum just below the threshold", { { 100, 0.0299f } }, 0.0f },
        { "window sum not above zero", { { 200, 1.0f }, { 196, -0.5f }, { 197, -0.5f }, { 198, -0.5f }, { 199, -0.5f },
                                         { 201, -0.5f }, { 202, -0.5f }, { 203, -0.5f }, { 204, -0.5f } }, 0.0f },
        { "a tie keeps the lower bin", { { 50, 1.0f }, { 60, 1.0f } }, binHz(50) },
        { "weighted over bins 6..14 only", { { 10, 1.0f }, { 11, 0.5f }, { 15, 0.25f } },
          hzOfCents((c10 + 0.5 * c11) / 1.5) },
    };
    std::vector<std::vector<std::pair<int, float>>> frames;
    for (const auto& c : cases)
        frames.push_back(c.frame);
    const auto x = salienceFrames(frames);

    const auto f0 = run(*detector, x, 16000, 0.03f);
    // The model yields a frame per 360 samples, but the curve's length follows the 160-sample hop:
    // 7 × 360 = 2520 samples give 16 frames, the first 7 carrying the cases in order.
    ASSERT_EQ(f0.size(), x.size() / 160 + 1);
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_NEAR(f0[i], cases[i].hz, 0.01f + cases[i].hz * 1e-5f) << cases[i].what;
    // Frames the model did not deliver stay unvoiced.
    for (size_t i = std::size(cases); i < f0.size(); ++i)
        EXPECT_EQ(f0[i], 0.0f);
}

TEST(RMVPEPitchDetector, OutputsThatDoNotFitGiveAnEmptyResult)
{
    // runs: whether the model itself ran (its timing line), so the failure is the output's.
    const struct { const char* fixture; int samples; bool expectFrames; bool runs; const char* what; } cases[] = {
        { "rmvpe_wave_flat_passthrough.onnx", 720, true, true, "flat, two frames of 360" },
        { "rmvpe_wave_flat_passthrough.onnx", 721, false, true, "flat, not a multiple of 360" },
        { "rmvpe_int_output.onnx", 1600, false, true, "integer output" },
        { "rmvpe_empty_rows.onnx", 1600, false, true, "[0, 5]: second dimension without values" },
        { "rmvpe_wave_passthrough.onnx", 500, false, false, "model fails to reshape" },
        { "rmvpe_no_inputs.onnx", 1600, false, false, "model without inputs" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto detector = loaded(c.fixture);
        std::vector<float> x(static_cast<size_t>(c.samples), 0.0f);
        x[5] = 1.0f;
        LogWatcher log;
        const auto f0 = run(*detector, x, 16000);
        EXPECT_EQ(f0.empty(), !c.expectFrames);
        EXPECT_EQ(log.countContaining("RMVPE chunk inference: "), c.runs ? 1 : 0);
        if (c.expectFrames)
        {
            // 720 samples make 720 / 160 + 1 = 5 frames although the model delivers only two.
            ASSERT_EQ(f0.size(), static_cast<size_t>(c.samples / 160 + 1));
            EXPECT_EQ(rmvpeBinOf(f0[0]), 5);
        }
    }
}

// Every 10 ms block of the take carries its own frame index (mod 360); the waveform model echoes
// the value at each frame's centre, so frame k of the result must decode to k mod 360 across the
// 30 s chunk boundaries.
TEST(RMVPEPitchDetector, ChunkedTakeKeepsEveryFrameAtItsTime)
{
    const int m = 70 * 16000 + 1;  // the last frame's centre is a real sample
    std::vector<float> x(static_cast<size_t>(m));
    for (int s = 0; s < m; ++s)
        x[static_cast<size_t>(s)] = static_cast<float>((s / 160) % 360);

    auto detector = loaded("rmvpe_wave_echo.onnx");
    std::vector<double> reports;
    const auto withProgress = detector->extractF0WithProgress(x.data(), m, 16000, 0.03f,
                                                              [&](double p) { reports.push_back(p); });
    const auto plain = run(*detector, x, 16000);

    ASSERT_EQ(plain.size(), static_cast<size_t>(m / 160 + 1));
    // Chunks advance by 2900 frames, which is no multiple of 360, so a frame taken from the wrong
    // chunk cannot decode to the right bin by chance.
    for (size_t k = 0; k < plain.size(); ++k)
        ASSERT_EQ(rmvpeBinOf(plain[k]), static_cast<int>(k % 360)) << "frame " << k;
    EXPECT_EQ(withProgress, plain);

    // Chunks of 480000 samples start every 464000. Progress rises from 0.25 by 0.7 times the
    // chunk's start over the length: starts 0, 464000 and 928000 give 0.25, about 0.54 and about
    // 0.83.
    const std::vector<double> expected = { 0.1, 0.25, 0.25 + 0.7 * 464000.0 / m, 0.25 + 0.7 * 928000.0 / m, 0.95, 1.0 };
    ASSERT_EQ(reports.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(reports[i], expected[i], 1e-12) << i;
}

// Lengths around the chunk edges: exactly one chunk, one sample more, a tail chunk that lies
// wholly inside the overlap of the chunk before it, and one that just leaves it.
TEST(RMVPEPitchDetector, ChunkEdgesKeepFramesInStep)
{
    auto detector = loaded("rmvpe_wave_echo.onnx");
    // The second chunk ends at 944000 and the third starts at 928000. So 930000 leaves a third
    // chunk the second already covers, while 944001 adds one frame centre beyond it, at sample
    // 944000, and 944161 adds two.
    for (const int m : { 480000, 480001, 930000, 944001, 944161 })
    {
        std::vector<float> x(static_cast<size_t>(m));
        for (int s = 0; s < m; ++s)
            x[static_cast<size_t>(s)] = static_cast<float>((s / 160) % 360);
        const auto f0 = run(*detector, x, 16000);
        ASSERT_EQ(f0.size(), static_cast<size_t>(m / 160 + 1)) << m;
        // A frame centred past the last sample has no value to echo: at 480000 samples frame 3000
        // is centred on sample 480000 and is skipped.
        for (size_t k = 0; k * 160 < static_cast<size_t>(m); ++k)
            ASSERT_EQ(rmvpeBinOf(f0[k]), static_cast<int>(k % 360)) << "frame " << k << " of " << m << " samples";
    }
}

// The mel model sees only spectra, so the take alternates two tones in 37-frame segments; a
// frame whose whole analysis window lies in one segment must report that segment's tone.
TEST(RMVPEPitchDetector, ChunkedMelTakeKeepsEveryFrameAtItsTime)
{
    const int m = 70 * 16000 + 123;
    const int segment = 37 * 160;
    const int bandA = 40, bandB = 90;
    const double hzA = htkBandCentre(bandA, 30.0, 8000.0), hzB = htkBandCentre(bandB, 30.0, 8000.0);
    // The shift by half a hop puts each change of tone midway between two frame centres: the first
    // comes at sample 6000, between frame 37 at 5920 and frame 38 at 6080.
    auto segmentOf = [&](long long s) { return s < 80 ? 0LL : (s - 80) / segment; };

    std::vector<float> x(static_cast<size_t>(m));
    for (int s = 0; s < m; ++s)
    {
        const double hz = segmentOf(s) % 2 == 0 ? hzA : hzB;
        x[static_cast<size_t>(s)] = 0.5f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * hz * s / 16000.0));
    }

    auto detector = loaded("rmvpe_mel_bands_first.onnx");
    const auto f0 = run(*detector, x, 16000);
    ASSERT_EQ(f0.size(), static_cast<size_t>(m / 160 + 1));

    int checked = 0;
    for (size_t k = 0; k < f0.size(); ++k)
    {
        // Frame 34 covers samples 4928 to 5951 and is checked; frame 35 reaches 6111, past the
        // change of tone at 6000, and is skipped.
        const long long first = static_cast<long long>(k) * 160 - 512, last = first + 1023;
        if (segmentOf(std::max(0LL, first)) != segmentOf(std::min<long long>(m - 1, last)))
            continue;
        const int expected = segmentOf(std::max(0LL, first)) % 2 == 0 ? bandA : bandB;
        ASSERT_EQ(rmvpeBinOf(f0[k]), expected) << "frame " << k;
        ++checked;
    }
    // About 31 of every 37 frames pass the window test, so this floor catches a skip condition
    // that lets too few through.
    EXPECT_GT(checked, 5000);
}

TEST(RMVPEPitchDetector, FrameArithmetic)
{
    // Hops last 10 ms, 441 samples at 44.1 kHz, and one frame is added for time 0: 44100 / 441 + 1
    // = 101.
    EXPECT_EQ(RMVPEPitchDetector::getNumFrames(44100, 44100), 101);
    EXPECT_EQ(RMVPEPitchDetector::getNumFrames(480000, 16000), 3001);
    EXPECT_FLOAT_EQ(RMVPEPitchDetector::getTimeForFrame(250), 2.5f);
    EXPECT_EQ(RMVPEPitchDetector::getHopSizeForSampleRate(44100), 441);
}
