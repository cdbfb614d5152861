#include "pianoroll/renderers/NoteGradientColours.h"
#include "pianoroll/renderers/VisualWaveformEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{
std::vector<float> sine(int count, float amplitude)
{
    std::vector<float> samples((size_t) count);
    for (int i = 0; i < count; ++i)
        samples[(size_t) i] = amplitude * std::sin(2.0f * juce::MathConstants<float>::pi * 441.0f * (float) i / 44100.0f);
    return samples;
}
} // namespace

TEST(VisualWaveformEnvelope, SteadySineGivesItsRmsTimesOnePointSevenFive)
{
    const auto samples = sine(44100, 0.4f);
    VisualWaveformEnvelope envelope;
    envelope.build(samples.data(), (int) samples.size(), 0, (int) samples.size(), 50, 200.0f, 44100.0, 200.0f, false);
    ASSERT_EQ(envelope.values.size(), 50u);
    const float expected = 0.4f / std::sqrt(2.0f) * 1.75f;
    for (float v : envelope.values)
        EXPECT_NEAR(v, expected, 0.01f);

    // A loud sine saturates at 1.
    const auto loud = sine(44100, 0.9f);
    envelope.build(loud.data(), (int) loud.size(), 0, (int) loud.size(), 10, 100.0f, 44100.0, 100.0f, true);
    for (float v : envelope.values)
        EXPECT_FLOAT_EQ(v, 1.0f);
}

TEST(VisualWaveformEnvelope, MedianOfFiveRemovesAnImpulseThatFillsOnePoint)
{
    // Points every 1000 samples, a 12 ms window (529 samples): a click at point 10 reaches only it.
    std::vector<float> samples(20001, 0.0f);
    samples[10000] = 1.0f;
    VisualWaveformEnvelope envelope;
    envelope.build(samples.data(), (int) samples.size(), 0, (int) samples.size(), 21, 21.0f, 44100.0, 100.0f, false);
    for (float v : envelope.values)
        EXPECT_FLOAT_EQ(v, 0.0f);

    // With four points the median is skipped and the click survives, spread by the smoothing.
    envelope.build(samples.data(), (int) samples.size(), 9000, 11001, 3, 3.0f, 44100.0, 100.0f, false);
    EXPECT_GT(envelope.values[1], 0.0f);
}

TEST(VisualWaveformEnvelope, SmoothingRisesFastAndFallsSlowly)
{
    // A step from silence to a steady sine and back, one point per 1000 samples.
    std::vector<float> samples(30000, 0.0f);
    const auto tone = sine(10000, 0.4f);
    std::copy(tone.begin(), tone.end(), samples.begin() + 10000);
    VisualWaveformEnvelope envelope;
    envelope.build(samples.data(), (int) samples.size(), 0, (int) samples.size(), 31, 31.0f, 44100.0, 100.0f, false);

    // Forward pass alone: rise by 0.7 of the gap per point, fall by 0.32. The backward pass then
    // averages with a mirrored run, so the tail after the tone lasts longer than the lead-in.
    const auto& v = envelope.values;
    const float level = 0.4f / std::sqrt(2.0f) * 1.75f;
    EXPECT_LT(v[2], v[5]);
    EXPECT_LT(v[5], v[8]);
    EXPECT_LT(v[8], 0.5f * level);
    EXPECT_NEAR(v[15], level, 0.05f);
    const float before = v[8];  // two points before the tone
    const float after = v[22];  // two points after it
    EXPECT_GT(after, before);
    for (size_t k = 1; k < v.size(); ++k)
        EXPECT_LE(v[k], 1.0f);
}

TEST(VisualWaveformEnvelope, DegenerateInputsGiveZerosOfTheRequestedLength)
{
    const auto samples = sine(1000, 0.5f);
    VisualWaveformEnvelope envelope;
    struct Case { int start, end, points; float width; double rate; float pps; size_t size; };
    const Case cases[] = {
        { 500, 500, 8, 10.0f, 44100.0, 100.0f, 8 }, // empty range
        { 600, 500, 8, 10.0f, 44100.0, 100.0f, 8 }, // reversed range
        { 0, 1000, 8, 0.0f, 44100.0, 100.0f, 8 },   // no width
        { 0, 1000, 8, 10.0f, 0.0, 100.0f, 8 },      // no rate
        { 0, 1000, 8, 10.0f, 44100.0, 0.0f, 8 },    // no zoom
        { 0, 1000, 0, 10.0f, 44100.0, 100.0f, 0 },  // no points
    };
    for (const auto& c : cases)
    {
        envelope.build(samples.data(), (int) samples.size(), c.start, c.end, c.points, c.width, c.rate, c.pps, true);
        ASSERT_EQ(envelope.values.size(), c.size);
        for (float v : envelope.values)
            EXPECT_EQ(v, 0.0f);
    }
    envelope.build(nullptr, 0, 0, 10, 4, 10.0f, 44100.0, 100.0f, true);
    EXPECT_EQ(envelope.values, std::vector<float>(4, 0.0f));
}

TEST(NoteGradientColours, TuningDistanceChoosesTheLayer)
{
    struct Case { float pitch; int reference; juce::uint32 centre; juce::uint32 side; };
    const float offset415 = 12.0f * std::log2(415.0f / 440.0f);
    const Case cases[] = {
        { 69.0f, 440, 0xff1983e0, 0xff0021e2 },
        { 60.0f, 440, 0xff1983e0, 0xff0021e2 },
        { 69.5f, 440, 0xfff95d5d, 0xffff0000 },
        { 68.5f, 440, 0xfff95d5d, 0xffff0000 },
        { 69.0f + offset415, 415, 0xff1983e0, 0xff0021e2 },
        { 69.0f - 12.0f * std::log2(440.0f / 380.0f), 300, 0xff1983e0, 0xff0021e2 }, // clamped to 380
        { 69.0f + 12.0f * std::log2(480.0f / 440.0f), 600, 0xff1983e0, 0xff0021e2 }, // clamped to 480
    };
    for (const auto& c : cases)
    {
        const auto colours = getNoteGradientColours(c.pitch, c.reference);
        EXPECT_EQ(colours.centre.getARGB(), c.centre) << c.pitch << " @ " << c.reference;
        EXPECT_EQ(colours.side.getARGB(), c.side) << c.pitch << " @ " << c.reference;
    }

    // A sixth of a semitone off lies on the first layer; a third on the second (up to rounding).
    const auto near = [](juce::Colour a, juce::Colour b) {
        return std::abs(a.getRed() - b.getRed()) <= 2 && std::abs(a.getGreen() - b.getGreen()) <= 2
               && std::abs(a.getBlue() - b.getBlue()) <= 2;
    };
    EXPECT_TRUE(near(getNoteGradientColours(69.0f + 1.0f / 6.0f, 440).centre, juce::Colour(0xffd66cff)));
    EXPECT_TRUE(near(getNoteGradientColours(69.0f - 1.0f / 3.0f, 440).side, juce::Colour(0xfff624b7)));
    EXPECT_TRUE(near(getNoteGradientColours(69.25f, 440).centre,
                     juce::Colour(0xffd66cff).interpolatedWith(juce::Colour(0xffff90ed), 0.5f)));
}

TEST(NoteGradientColours, FillPutsTheCentreColourOnTheCentreLine)
{
    juce::Image image(juce::Image::ARGB, 10, 40, true);
    {
        juce::Graphics g(image);
        const NoteGradientColours colours { juce::Colour(0xffff0000), juce::Colour(0xff0000ff) };
        const juce::Rectangle<float> bounds(0.0f, 0.0f, 10.0f, 40.0f);
        setNoteGradientFill(g, bounds, 10.0f, colours);
        g.fillRect(bounds);
    }
    EXPECT_GT(image.getPixelAt(5, 10).getRed(), 240);
    EXPECT_GT(image.getPixelAt(5, 0).getBlue(), 240);
    EXPECT_GT(image.getPixelAt(5, 39).getBlue(), 230);
}
