/*
 * Checks FCPE pitch extraction from loading through mel analysis to the decoded frequencies. Many
 * tests use fixture models that turn an inner quantity, such as the loudest band or the length of
 * a run, into the peak bin; fcpeBinOf then reads that bin back from the returned frequency. Tests
 * share no detector: each loads its own, and table files are written to a temporary folder before
 * the load that reads them.
 */
#include "analysis/FCPEPitchDetector.h"
#include "analysis/AnalysisTestSupport.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

using namespace analysis_test;

namespace
{
// Cents are counted from 10 Hz in equal steps, so bin 0 is 2051.1489 cents, or 32.70 Hz, and bin
// 359 is 1975.50 Hz.
float builtInCents(int bin)
{
    return 2051.1489f + 19.77755f * static_cast<float>(bin);
}

// Inverse of builtInCents, rounded to the nearest bin; 32.70 Hz gives 0. Unvoiced frames have no
// logarithm to take and give -1, which no real bin can equal. It holds only for frequencies
// decoded with the built-in cents.
int fcpeBinOf(float hz)
{
    if (hz <= 0.0f)
        return -1;
    return static_cast<int>(std::lround((1200.0 * std::log2(hz / 10.0) - 2051.1489) / 19.77755));
}

std::vector<float> run(FCPEPitchDetector& detector, const std::vector<float>& x, int rate, float threshold = 0.05f)
{
    return detector.extractF0(x.data(), static_cast<int>(x.size()), rate, threshold);
}

std::unique_ptr<FCPEPitchDetector> loaded(const char* fixture, const juce::File& filterbank = {},
                                          const juce::File& centTable = {})
{
    auto detector = std::make_unique<FCPEPitchDetector>();
    // A fatal assertion needs a function returning void, so a failed load is only recorded here
    // and the caller still gets a detector.
    EXPECT_TRUE(detector->loadModel(pitchFixture(fixture), filterbank, centTable, GPUProvider::CPU, 0)) << fixture;
    return detector;
}

void writeFloats(const juce::File& file, const std::vector<float>& values)
{
    // FileOutputStream appends to a file that already exists, so old contents must go first. The
    // stream is flushed when it leaves scope, before a detector reads the file.
    file.deleteFile();
    juce::FileOutputStream out(file);
    for (float v : values)
        out.writeFloat(v);  // little-endian
}
} // namespace

TEST(FCPEPitchDetector, UnusableModelFilesFailWithTheirLogLine)
{
    TemporaryFolder temp;
    const auto empty = temp / "empty.onnx";
    empty.create();
    const auto corrupt = temp / "corrupt.onnx";
    // The second escape ends at the g because that is no hex digit; a word starting with a to f
    // would be drawn into it.
    corrupt.replaceWithText("\x08\x07garbage that is no model");

    for (const auto& file : { temp / "missing.onnx", empty, corrupt })
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        LogWatcher log;
        FCPEPitchDetector detector;
        EXPECT_FALSE(detector.loadModel(file, {}, {}, GPUProvider::CPU, 0));
        EXPECT_FALSE(detector.isLoaded());
        EXPECT_TRUE(run(detector, tone(440, 16000, 4000), 16000).empty());
        // Counted after the run, so extracting with an unloaded detector must not log the load
        // failure again.
        EXPECT_EQ(log.countContaining("FCPE model load failed for " + file.getFullPathName() + ": "), 1);
    }
}

TEST(FCPEPitchDetector, DecodesSalienceThroughTheCentTable)
{
    auto detector = loaded("fcpe_known_salience.onnx");
    const float c10 = builtInCents(10), c11 = builtInCents(11);
    const struct { const char* what; float hz; } frames[] = {
        { "alone in bin 0", 32.70f },
        { "alone in bin 359", 1975.50f },
        { "maximum equal to the threshold is unvoiced", 0.0f },
        { "maximum above the threshold", hzOfCents(builtInCents(100)) },
        { "window sum not above 1e-9", 0.0f },
        { "a tie keeps the lower bin", hzOfCents(builtInCents(50)) },
        { "weighted over bins 6..14 only", hzOfCents((c10 + 0.5 * c11) / 1.5) },
    };
    // The silent input does not matter: the model's output is fixed, one frame for each row above.
    const auto f0 = run(*detector, std::vector<float>(1600, 0.0f), 16000, 0.05f);
    ASSERT_EQ(f0.size(), std::size(frames));
    // The relative part lets the tolerance grow with pitch: about 0.03 Hz at 1975.50 Hz, but 0.01
    // Hz for an unvoiced frame.
    for (size_t i = 0; i < f0.size(); ++i)
        EXPECT_NEAR(f0[i], frames[i].hz, 0.01f + frames[i].hz * 1e-5f) << frames[i].what;

    // Frame 3 is voiced at 0.05 and must turn unvoiced at 0.0625, which shows that the caller's
    // threshold decides.
    EXPECT_EQ(run(*detector, std::vector<float>(1600, 0.0f), 16000, 0.0625f)[3], 0.0f);
}

TEST(FCPEPitchDetector, OutputSizeDecidesTheFrameCount)
{
    // 719 values are one short of two frames of 360, so one frame is decoded and the 359 left over
    // are dropped.
    const auto one = run(*loaded("fcpe_719_values.onnx"), std::vector<float>(1600), 16000);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_NEAR(one[0], 32.70f, 0.01f);

    const struct { const char* fixture; const char* what; } failing[] = {
        { "fcpe_359_values.onnx", "fewer than 360 values" },
        { "rmvpe_no_inputs.onnx", "model without inputs" },
    };
    // Both models load, as loaded() checks; the failure shows only as an empty result from the
    // run.
    for (const auto& c : failing)
        EXPECT_TRUE(run(*loaded(c.fixture), std::vector<float>(1600), 16000).empty()) << c.what;
}

TEST(FCPEPitchDetector, MelFrameCountFollowsTheTakeLength)
{
    auto detector = loaded("fcpe_argmax.onnx");
    // At 16 kHz the counts fit one frame per 160 whole samples with a minimum of one: 319 gives 1,
    // 320 gives 2 and 433 still 2. The last case is one second at 44100 Hz, which counts as 16000
    // samples.
    const struct { int samples; int rate; size_t frames; } cases[] = {
        { 0, 16000, 1 }, { 1, 16000, 1 }, { 319, 16000, 1 }, { 320, 16000, 2 }, { 432, 16000, 2 },
        { 433, 16000, 2 }, { 16000, 16000, 100 }, { 44100, 44100, 100 },
    };
    for (const auto& c : cases)
    {
        auto x = tone(1000, c.rate, c.samples);
        const float* data = x.empty() ? nullptr : x.data();
        EXPECT_EQ(detector->extractF0(data, c.samples, c.rate, 0.05f).size(), c.frames)
            << c.samples << " samples at " << c.rate;
        EXPECT_EQ(static_cast<size_t>(detector->getNumFrames(c.samples, c.rate)), c.frames);
    }
}

// The loudest band drives the peak bin (bin = round(10 * value + 200)): silence sits on the
// log floor ln(1e-5) in every band, which maps to bin 85.
TEST(FCPEPitchDetector, SilentFramesSitOnTheLogFloor)
{
    // ln(1e-5) is about -11.513, so the bin is round(-115.13 + 200) = 85.
    auto detector = loaded("fcpe_mel_max.onnx");
    for (const int count : { 0, 1000 })
    {
        std::vector<float> x(static_cast<size_t>(count), 0.0f);
        const auto f0 = detector->extractF0(x.data(), count, 16000, 0.05f);
        ASSERT_FALSE(f0.empty());
        for (float hz : f0)
            EXPECT_EQ(fcpeBinOf(hz), 85) << count << " samples";
    }
    const auto loud = run(*detector, tone(1000, 16000, 4000), 16000);
    // A bin above 150 needs a log value of about -5 or more, far from the floor.
    EXPECT_GT(fcpeBinOf(loud[10]), 150);
}

TEST(FCPEPitchDetector, ToneLandsInTheBuiltInBandAroundIt)
{
    // The peak bin is the index of the loudest band, so a tone at a band's centre must come back
    // as that band's number. The 44100 Hz take brings the rate conversion into the check, and the
    // first and last frames must agree too.
    auto detector = loaded("fcpe_argmax.onnx");
    for (const int band : { 40, 70, 100 })
    {
        const auto f0 = run(*detector, tone(htkBandCentre(band, 0.0, 8000.0), 44100, 44100), 44100);
        ASSERT_EQ(f0.size(), 100u);
        for (size_t k = 0; k < f0.size(); ++k)
            ASSERT_EQ(fcpeBinOf(f0[k]), band) << "band " << band << " frame " << k;
    }
}

TEST(FCPEPitchDetector, TableFilesReplaceTheBuiltInTables)
{
    TemporaryFolder temp;
    // Band b listens to bin 100 + 2b only.
    std::vector<float> bank(128 * 513, 0.0f);
    // Rows are bands, each with 513 spectrum bins; the last band reaches bin 354, still inside its
    // row.
    for (int b = 0; b < 128; ++b)
        bank[static_cast<size_t>(b * 513 + 100 + 2 * b)] = 1.0f;
    writeFloats(temp / "mel_filterbank.bin", bank);
    // 100 entries only: bins 0..99 read as 440 Hz, the rest keep the built-in cents.
    writeFloats(temp / "cent_table.bin", std::vector<float>(100, static_cast<float>(1200.0 * std::log2(44.0))));

    {
        auto detector = loaded("fcpe_argmax.onnx", temp / "mel_filterbank.bin");
        // Spectrum bins are 16000 / 1024 = 15.625 Hz apart, so the tone sits on bin 166, which
        // only band 33 hears.
        const auto f0 = run(*detector, tone(15.625 * (100 + 2 * 33), 16000, 8000), 16000);
        EXPECT_EQ(fcpeBinOf(f0[20]), 33);
    }
    {
        auto detector = loaded("fcpe_known_salience.onnx", {}, temp / "cent_table.bin");
        const auto f0 = run(*detector, std::vector<float>(1600), 16000);
        EXPECT_NEAR(f0[0], 440.0f, 0.01f);     // bin 0 from the file
        EXPECT_NEAR(f0[1], 1975.50f, 0.01f);   // bin 359 built in
    }
}

TEST(FCPEPitchDetector, TablesReadByAFailedLoadStay)
{
    TemporaryFolder temp;
    std::vector<float> oneRow(513, 0.0f);  // 2052 bytes: band 0 only, listening to bin 64
    oneRow[64] = 1.0f;
    writeFloats(temp / "mel_filterbank.bin", oneRow);

    FCPEPitchDetector detector;
    // The filterbank is read even though the model is missing, and the next load, given no table
    // paths, must keep it. Bin 64 is 64 * 15.625 = 1000 Hz, the tone used below; the built-in bank
    // would put that tone in a much higher band.
    EXPECT_FALSE(detector.loadModel(temp / "missing.onnx", temp / "mel_filterbank.bin", {}, GPUProvider::CPU, 0));
    ASSERT_TRUE(detector.loadModel(pitchFixture("fcpe_argmax.onnx"), {}, {}, GPUProvider::CPU, 0));
    const auto f0 = run(detector, tone(1000.0, 16000, 8000), 16000);
    for (size_t k = 0; k < f0.size(); ++k)
        EXPECT_EQ(fcpeBinOf(f0[k]), 0) << k;  // 127 empty bands: band 0 is always the loudest
}

TEST(FCPEPitchDetector, ProgressFormReportsEachStepAndLetsErrorsThrough)
{
    auto detector = loaded("fcpe_argmax.onnx");
    const auto x = tone(1000, 16000, 16000);
    std::vector<double> reports;
    LogWatcher log;
    const auto f0 = detector->extractF0WithProgress(x.data(), 16000, 16000, 0.05f, [&](double p) { reports.push_back(p); });
    EXPECT_EQ(f0, run(*detector, x, 16000));
    EXPECT_EQ(reports, (std::vector<double> { 0.1, 0.3, 0.5, 0.6, 0.8, 0.9, 1.0 }));
    // The progress form and the plain run log different lines, so each text is counted once. The
    // counts come before the runs below, which could add more.
    EXPECT_EQ(log.countContaining("FCPE inference (progress): "), 1);
    EXPECT_EQ(log.countContaining("FCPE inference: "), 1);

    // A model that rejects the [1, T, 128] input.
    auto wrong = loaded("rmvpe_mel_64_bands.onnx");
    // The same model error ends in an empty result from the plain form but reaches the caller as
    // an exception from the progress form.
    EXPECT_TRUE(run(*wrong, x, 16000).empty());
    EXPECT_THROW(wrong->extractF0WithProgress(x.data(), 16000, 16000, 0.05f, {}), Ort::Exception);
}

// Each frame of this model reads as the length of the run that made it (bin = frames / 100): a
// long take must go through in pieces of bounded length, and still give one value per frame.
TEST(FCPEPitchDetector, ALongTakeRunsInPiecesOfBoundedLength)
{
    auto detector = loaded("fcpe_run_length.onnx");
    const int seconds = 100;
    const std::vector<float> x(static_cast<size_t>(seconds) * 16000, 0.0f);
    const auto f0 = run(*detector, x, 16000);
    ASSERT_EQ(f0.size(), static_cast<size_t>(detector->getNumFrames(seconds * 16000, 16000)));
    // Unvoiced frames read as -1 and cannot raise this, so a value above 0 proves that frames were
    // decoded. One run over all 10000 frames would read as 100.
    int longest = 0;
    for (float hz : f0)
        longest = std::max(longest, fcpeBinOf(hz));
    EXPECT_GT(longest, 0);
    EXPECT_LE(longest, 40) << "a run of " << longest * 100 << " frames or more";

    // Shorter pieces, each with its context on both sides, still cover every frame; with no
    // limit the whole take is one run.
    const struct { int framesPerRun; int lowestBin; int highestBin; } cases[] = {
        { 700, 3, (700 + 2 * FCPEPitchDetector::contextFrames) / 100 },
        { 0, 100, 100 },
    };
    for (const auto& c : cases)
    {
        // The limit changes on a loaded detector and applies from the next run, without a reload.
        detector->setFramesPerRun(c.framesPerRun);
        const auto pieces = run(*detector, x, 16000);
        ASSERT_EQ(pieces.size(), f0.size()) << c.framesPerRun;
        for (size_t t = 0; t < pieces.size(); ++t)
        {
            ASSERT_GE(fcpeBinOf(pieces[t]), c.lowestBin) << c.framesPerRun << " frame " << t;
            ASSERT_LE(fcpeBinOf(pieces[t]), c.highestBin) << c.framesPerRun << " frame " << t;
        }
    }
}
