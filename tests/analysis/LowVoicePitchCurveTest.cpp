// The analysed pitch curve of a low voice through the default FCPE model: a voice whose first
// formant is narrow and meets one of its harmonics reads that harmonic, for a few frames or for as
// long as the voice holds there, and the curve must not climb towards it.
#include "analysis/AnalysisTestSupport.h"
#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "model/Project.h"
#include "support/LowVoice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

TEST(LowVoicePitchCurve, FramesOnTheSixthHarmonicLeaveNoPeakInTheCurve)
{
    analysis_test::redirectLogOnce();
    const juce::File models(VOCALITH_MODELS_DIR);
    FCPEPitchDetector fcpe;
    ASSERT_TRUE(fcpe.loadModel(models.getChildFile("fcpe.onnx"), models.getChildFile("mel_filterbank.bin"),
                               models.getChildFile("cent_table.bin"), GPUProvider::CPU, 0));

    struct Case
    {
        const char* name;
        double seconds, heldSeconds;
        int harmonicFrames; // detector frames in a row the model reads on the harmonic, at least
    };
    const Case cases[] = {
        { "a few frames", 1.0, 0.06, 1 },
        // Longer than any run the smoother takes for a detector error.
        { "a held stretch", 2.0, 0.8, 40 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto samples = low_voice::lowVoice(c.seconds, c.heldSeconds);
        Project project;
        analysis_test::setTake(project, samples, low_voice::kRate);
        const auto& audio = project.audioData;
        AudioAnalyzer analyzer;
        analyzer.fcpeDetector = &fcpe;
        analyzer.pitchDetectorType = PitchDetectorType::FCPE;
        bool done = false;
        analyzer.analyze(project, {}, [&done] { done = true; });
        ASSERT_TRUE(done);

        // The detector's own frames show the harmonic, or the take no longer shows what this is about.
        const auto raw = fcpe.extractF0(samples.data(), static_cast<int>(samples.size()), low_voice::kRate, 0.05f);
        int run = 0, longest = 0;
        for (float hz : raw)
        {
            run = hz > 85.0f * 5.0f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        ASSERT_GE(longest, c.harmonicFrames);

        float highest = 0.0f;
        for (size_t i = 0; i < audio.f0.size(); ++i)
            if (audio.voicedMask[i])
                highest = std::max(highest, audio.f0[i]);
        EXPECT_LT(1200.0f * std::log2(highest / 85.0f), 100.0f) << "the curve reaches " << highest << " Hz";
    }
}
