// One non-finite sample in a take (a damaged file, a faulty effect upstream) must not reach the
// models: the whole analysis with the default models gives the same mel, F0 and notes as for the
// clean take, away from that sample.
#include "analysis/AnalysisTestSupport.h"
#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "analysis/GAMEDetector.h"
#include "analysis/RMVPEPitchDetector.h"
#include "model/Project.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace
{
constexpr int kRate = 44100;
constexpr int kHop = 512;
// Frames around the bad sample that may differ: the longest front-end window plus the F0
// smoothing around it.
constexpr int kNearFrames = 12;

juce::File modelsDir()
{
    return juce::File(VOCALITH_MODELS_DIR);
}

// Three sine notes with short fades, a pause between the second and third. Each pitch has a whole
// period in samples (200, 168 and 140), so a note has exact zero crossings.
std::vector<float> melody()
{
    std::vector<float> take;
    const auto append = [&take](double hz, double seconds) {
        auto part = analysis_test::tone(hz, kRate, static_cast<int>(seconds * kRate), hz > 0.0 ? 0.4f : 0.0f);
        const int fade = kRate / 100;
        for (int i = 0; i < fade && i < static_cast<int>(part.size()); ++i)
        {
            const float gain = static_cast<float>(i) / static_cast<float>(fade);
            part[static_cast<size_t>(i)] *= gain;
            part[part.size() - 1 - static_cast<size_t>(i)] *= gain;
        }
        take.insert(take.end(), part.begin(), part.end());
    };
    append(0.0, 0.3);
    append(220.5, 0.7);
    append(262.5, 0.7);
    append(0.0, 0.4);
    append(315.0, 0.7);
    append(0.0, 0.3);
    return take;
}

struct Detectors
{
    RMVPEPitchDetector rmvpe;
    FCPEPitchDetector fcpe;
    GAMEDetector game;
};

Detectors& defaultDetectors()
{
    static Detectors* detectors = [] {
        analysis_test::redirectLogOnce();
        auto* d = new Detectors();
        const auto models = modelsDir();
        EXPECT_TRUE(d->rmvpe.loadModel(models.getChildFile("rmvpe.onnx"), GPUProvider::CPU, 0));
        EXPECT_TRUE(d->fcpe.loadModel(models.getChildFile("fcpe.onnx"), models.getChildFile("mel_filterbank.bin"),
                                      models.getChildFile("cent_table.bin"), GPUProvider::CPU, 0));
        EXPECT_TRUE(d->game.loadModels(models.getChildFile("GAME"), GPUProvider::CPU, 0));
        return d;
    }();
    return *detectors;
}

Project analyse(const std::vector<float>& samples, PitchDetectorType type)
{
    auto& detectors = defaultDetectors();
    AudioAnalyzer analyzer;
    analyzer.rmvpeDetector = &detectors.rmvpe;
    analyzer.fcpeDetector = &detectors.fcpe;
    analyzer.gameDetector = &detectors.game;
    analyzer.pitchDetectorType = type;

    Project project;
    analysis_test::setTake(project, samples, kRate);
    bool done = false;
    analyzer.analyze(project, {}, [&done] { done = true; });
    EXPECT_TRUE(done);
    return project;
}

struct Case
{
    const char* name;
    PitchDetectorType detector;
    float badValue;
};

class NonFiniteSample : public ::testing::TestWithParam<Case>
{
};
} // namespace

TEST_P(NonFiniteSample, IsReadAsSilenceByEveryFrontEnd)
{
    // A zero crossing 90 periods into the second note: read as 0, the bad sample is the clean one.
    const int badSample = static_cast<int>(0.3 * kRate + 0.7 * kRate) + 90 * 168;
    auto clean = melody();
    clean[static_cast<size_t>(badSample)] = 0.0f;
    auto damaged = clean;
    damaged[static_cast<size_t>(badSample)] = GetParam().badValue;
    const int badFrame = badSample / kHop;

    const auto expected = analyse(clean, GetParam().detector);
    const auto actual = analyse(damaged, GetParam().detector);
    const auto& want = expected.audioData;
    const auto& got = actual.audioData;

    ASSERT_EQ(got.melSpectrogram.size(), want.melSpectrogram.size());
    for (size_t i = 0; i < got.melSpectrogram.size(); ++i)
    {
        for (float v : got.melSpectrogram[i])
        {
            ASSERT_TRUE(std::isfinite(v)) << "mel frame " << i;
        }
        if (std::abs(static_cast<int>(i) - badFrame) > kNearFrames)
        {
            ASSERT_EQ(got.melSpectrogram[i], want.melSpectrogram[i]) << "mel frame " << i;
        }
    }

    ASSERT_EQ(got.f0.size(), want.f0.size());
    ASSERT_EQ(got.vadMask, want.vadMask);
    for (size_t i = 0; i < got.f0.size(); ++i)
    {
        ASSERT_TRUE(std::isfinite(got.f0[i])) << "frame " << i;
        if (std::abs(static_cast<int>(i) - badFrame) > kNearFrames)
        {
            EXPECT_NEAR(got.f0[i], want.f0[i], want.f0[i] * 1e-4f) << "frame " << i;
            EXPECT_EQ(got.voicedMask[i], want.voicedMask[i]) << "frame " << i;
        }
    }

    ASSERT_EQ(expected.notes.size(), 3u) << "the melody itself is found";
    ASSERT_EQ(actual.notes.size(), expected.notes.size());
    for (size_t i = 0; i < actual.notes.size(); ++i)
    {
        EXPECT_EQ(actual.notes[i].startFrame, expected.notes[i].startFrame) << "note " << i;
        EXPECT_EQ(actual.notes[i].endFrame, expected.notes[i].endFrame) << "note " << i;
        EXPECT_NEAR(actual.notes[i].midiNote, expected.notes[i].midiNote, 0.01f) << "note " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    DefaultModels, NonFiniteSample,
    ::testing::Values(Case { "RmvpeNaN", PitchDetectorType::RMVPE, std::numeric_limits<float>::quiet_NaN() },
                      Case { "RmvpeInfinity", PitchDetectorType::RMVPE, std::numeric_limits<float>::infinity() },
                      Case { "FcpeNaN", PitchDetectorType::FCPE, std::numeric_limits<float>::quiet_NaN() },
                      Case { "FcpeMinusInfinity", PitchDetectorType::FCPE, -std::numeric_limits<float>::infinity() }),
    [](const auto& info) { return std::string(info.param.name); });
