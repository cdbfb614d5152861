// The check of a detector's frame pitch against the take's own periodicity: a stretch read on a
// harmonic of a low voice comes down to the voice's pitch; a voice read right, a real leap, noise
// and a stretch with no voice beside it keep what the detector read.
#include "analysis/HarmonicLockCheck.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
constexpr int kRate = 44100;
constexpr int kHop = 512;
constexpr int kFrames = 100;
constexpr int kLockFirst = 40, kLockEnd = 60; // the frames read on the sixth harmonic
constexpr float kVoiceHz = 85.0f;

// Ten harmonics of a voice whose sixth stands out, as where a formant sits on it.
std::vector<float> voice(float lowHz, float highHz)
{
    const double pi = juce::MathConstants<double>::pi;
    std::vector<float> out(static_cast<size_t>(kFrames * kHop));
    double phase = 0.0;
    for (size_t i = 0; i < out.size(); ++i)
    {
        const auto frame = static_cast<int>(i / kHop);
        phase += (frame >= kLockFirst && frame < kLockEnd ? highHz : lowHz) / kRate;
        double v = 0.0;
        for (int k = 1; k <= 10; ++k)
            v += (k == 6 ? 1.0 : 0.3) * std::sin(2.0 * pi * k * phase);
        out[i] = static_cast<float>(0.1 * v);
    }
    return out;
}

std::vector<float> noise()
{
    juce::Random random(53);
    std::vector<float> out(static_cast<size_t>(kFrames * kHop));
    for (auto& v : out)
        v = 0.2f * (random.nextFloat() - 0.5f);
    return out;
}

// Frames 10-89 voiced: the sides at sideHz, the middle at middleHz.
std::vector<float> reading(float sideHz, float middleHz, bool sides = true)
{
    std::vector<float> f0(kFrames, 0.0f);
    for (int j = 10; j < 90; ++j)
        if (sides || (j >= kLockFirst && j < kLockEnd))
            f0[static_cast<size_t>(j)] = j >= kLockFirst && j < kLockEnd ? middleHz : sideHz;
    return f0;
}
} // namespace

TEST(HarmonicLockCheck, LowersOnlyAStretchTheAudioShowsAtALongerPeriod)
{
    struct Case
    {
        const char* name;
        std::vector<float> audio;
        std::vector<float> f0;
        float middleAfter; // Hz expected in the middle frames
    };
    const Case cases[] = {
        { "the sixth harmonic read between the voice's own frames", voice(kVoiceHz, kVoiceHz),
          reading(kVoiceHz, 6.0f * kVoiceHz), kVoiceHz },
        { "the voice read right", voice(kVoiceHz, kVoiceHz), reading(kVoiceHz, kVoiceHz), kVoiceHz },
        { "a leap the voice makes", voice(kVoiceHz, 6.0f * kVoiceHz), reading(kVoiceHz, 6.0f * kVoiceHz),
          6.0f * kVoiceHz },
        { "noise read at those pitches", noise(), reading(kVoiceHz, 6.0f * kVoiceHz), 6.0f * kVoiceHz },
        { "no voice beside the stretch", voice(kVoiceHz, kVoiceHz), reading(kVoiceHz, 6.0f * kVoiceHz, false),
          6.0f * kVoiceHz },
        { "a voice beside it an octave from the lower pitch", voice(kVoiceHz, kVoiceHz),
          reading(2.0f * kVoiceHz, 6.0f * kVoiceHz), 6.0f * kVoiceHz },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto f0 = HarmonicLockCheck::correct(c.f0, c.audio.data(), static_cast<int64_t>(c.audio.size()), kRate);
        ASSERT_EQ(f0.size(), c.f0.size());
        for (int j = 0; j < kFrames; ++j)
        {
            const auto i = static_cast<size_t>(j);
            if (j >= kLockFirst && j < kLockEnd && c.f0[i] > 0.0f)
                EXPECT_NEAR(1200.0f * std::log2(f0[i] / c.middleAfter), 0.0f, 50.0f) << "frame " << j;
            else
                EXPECT_EQ(f0[i], c.f0[i]) << "frame " << j;
        }
    }
}
