#include "analysis/PitchFrameMapping.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(PitchFrameMapping, BlendsInLogFrequencyAndKeepsTheVoicedNeighbour)
{
    struct Case
    {
        std::vector<float> raw;
        int frame;
        int rate; // chosen so that frame × 51200 / rate is the wanted position
        float expected;
    };
    const std::vector<Case> cases {
        { { 100.0f, 200.0f }, 1, 102400, 141.42136f }, // position 0.5: the geometric mean
        { { 0.0f, 200.0f }, 3, 512000, 200.0f },       // position 0.3
        { { 150.0f, 0.0f }, 3, 512000, 150.0f },
        { { 0.0f, 0.0f }, 1, 102400, 0.0f },
        { { 120.0f }, 5, 51200, 120.0f },  // beyond the end: the last value
        { { -1.0f }, 5, 51200, 0.0f },     // never negative
    };
    for (const auto form : { PitchFrameMapping::Position::DivideByRate, PitchFrameMapping::Position::MultiplyByReciprocal })
        for (const auto& c : cases)
        {
            const auto f0 = PitchFrameMapping::mapToFrames(c.raw, c.frame + 1, c.rate, form);
            ASSERT_EQ(f0.size(), static_cast<size_t>(c.frame + 1));
            EXPECT_NEAR(f0[static_cast<size_t>(c.frame)], c.expected, 1e-3f) << "rate " << c.rate;
        }
}

TEST(PitchFrameMapping, VoiceActivityPerFrameWithAShortLastFrame)
{
    std::vector<float> samples(1000, 0.0f);
    for (size_t i = 600; i < 1000; ++i)
        samples[i] = 0.02f; // RMS over 512..999 is 0.02 × sqrt(400 / 488) > 0.008
    const auto vad = PitchFrameMapping::vadMask(samples.data(), 1000, 3);
    EXPECT_EQ(vad, (std::vector<bool> { false, true, false }));

    samples.assign(512, 0.008f); // exactly the threshold is not active
    EXPECT_EQ(PitchFrameMapping::vadMask(samples.data(), 512, 1), (std::vector<bool> { false }));
}
