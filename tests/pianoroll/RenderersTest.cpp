/*
 * Checks the piano roll's renderers by painting each into an off-screen image and comparing single
 * pixels with colours and positions worked out by hand. Each drawing test sets zoom or scroll on a
 * CoordinateMapper, hands the renderer a pointer to it, fills in the parameters and draws without
 * a window. Expected positions follow from seconds times pixels per second, or from rows counted
 * down from MIDI note 89. The waveform tests also look at the renderer's own cache and live
 * buffer, where the order of calls matters.
 */
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/renderers/GridRenderer.h"
#include "pianoroll/renderers/PianoKeysRenderer.h"
#include "pianoroll/renderers/TimelineRenderer.h"
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"
#include "style/Theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// The image starts fully transparent, so an alpha of 0 in a test means that the painter left that
// pixel untouched.
juce::Image paint(int w, int h, const std::function<void(juce::Graphics&)>& painter)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    painter(g);
    return image;
}

juce::uint32 at(const juce::Image& image, int x, int y) { return image.getPixelAt(x, y).getARGB(); }

// Blending rounds differently from Colour::overlaidWith by one step.
bool near(juce::uint32 a, juce::uint32 b)
{
    // Alpha must match exactly; only red, green and blue get the one-step tolerance.
    const juce::Colour ca(a), cb(b);
    return std::abs(ca.getRed() - cb.getRed()) <= 1 && std::abs(ca.getGreen() - cb.getGreen()) <= 1
           && std::abs(ca.getBlue() - cb.getBlue()) <= 1 && ca.getAlpha() == cb.getAlpha();
}
} // namespace

TEST(GridRenderer, BarBeatAndStepColumnsAt120Bpm)
{
    CoordinateMapper mapper;
    mapper.pixelsPerSecond = 100.0f;
    mapper.pixelsPerSemitone = 10.0f;
    GridRenderer grid(&mapper);
    GridRenderer::Params params;
    params.gridStepSeconds = 0.125;
    params.beatSeconds = 0.5;
    params.barSeconds = 2.0;
    params.viewWidth = params.visibleWidth = 400;
    params.visibleHeight = 100;
    // Without row backgrounds the gaps between lines stay transparent, which the last check relies
    // on. At 100 px/s a step is 12.5 px, a beat 50 px and a bar 200 px, so x 30 falls between the
    // steps at 25 and 37.5.
    params.drawRows = false;
    const auto image = paint(400, 100, [&](juce::Graphics& g) { grid.draw(g, params); });

    const auto sub = APP_COLOR_GRID; // subdivisions are the grid colour times 0.833 (alpha kept)
    EXPECT_EQ(image.getPixelAt(12, 50).getAlpha(), sub.getAlpha());  // 0.125 s
    EXPECT_EQ(image.getPixelAt(50, 50).getARGB(), APP_COLOR_GRID.getARGB()); // beat at 0.5 s
    EXPECT_EQ(image.getPixelAt(200, 50).getARGB(), APP_COLOR_GRID_BAR.getARGB()); // bar at 2 s, 2 px
    EXPECT_EQ(image.getPixelAt(30, 55).getAlpha(), 0);   // between steps, off a row line
}

TEST(GridRenderer, ClockLinesFollowTheZoomThresholds)
{
    struct Case { float pps; double stepSeconds; };
    // 200 and 199 px/s sit on either side of a threshold. At 199 the line is expected at x 398,
    // and x 199 must be empty, though a 1 s step would have put a line there.
    for (const auto& c : { Case { 200.0f, 1.0 }, Case { 199.0f, 2.0 }, Case { 24.0f, 20.0 } })
    {
        CoordinateMapper mapper;
        mapper.pixelsPerSecond = c.pps;
        mapper.pixelsPerSemitone = 10.0f;
        GridRenderer grid(&mapper);
        GridRenderer::Params params;
        params.timelineDisplayMode = TimelineDisplayClockTime;
        params.viewWidth = params.visibleWidth = 1000;
        params.visibleHeight = 50;
        params.drawRows = false;
        const auto image = paint(1000, 60, [&](juce::Graphics& g) { grid.draw(g, params); });
        const int x = (int) (c.stepSeconds * c.pps);
        EXPECT_GT(image.getPixelAt(x, 25).getAlpha(), 0) << c.pps;
        // Half a step must be blank; otherwise a grid that is twice as dense would also pass the
        // check above.
        EXPECT_EQ(image.getPixelAt(x / 2, 25).getAlpha(), 0) << c.pps;
    }
}

TEST(GridRenderer, ScaleColouringTintsRootAndScaleRows)
{
    CoordinateMapper mapper;
    mapper.pixelsPerSemitone = 10.0f;
    GridRenderer grid(&mapper);
    GridRenderer::Params params;
    params.viewWidth = params.visibleWidth = 100;
    params.visibleHeight = 600;
    params.drawLines = false;
    const auto plain = paint(100, 600, [&](juce::Graphics& g) { grid.draw(g, params); });
    // Row 0 is note 89, so C4 spans y 290 to 299 and is sampled at 295, while C#4 is sampled at
    // 285. Both stay clear of the row edges.
    const int rowC4 = 10 * (89 - 60) + 5, rowCs4 = 10 * (89 - 61) + 5;
    EXPECT_EQ(at(plain, 50, rowC4), 0xff1c1c1bu);
    EXPECT_EQ(at(plain, 50, rowCs4), 0xff151515u);

    params.showScaleColors = true;
    params.scaleMode = ScaleModeMajor;
    // Root 0 is C, so note 60 is a root row, and note 61 lies outside C major and is darkened
    // instead of tinted.
    params.scaleRootNote = 0;
    const auto tinted = paint(100, 600, [&](juce::Graphics& g) { grid.draw(g, params); });
    const auto tint = juce::Colour(0xff74a9ff);
    EXPECT_TRUE(near(at(tinted, 50, rowC4), juce::Colour(0xff1c1c1b).overlaidWith(tint.withAlpha((juce::uint8) 0x3d)).getARGB()));
    EXPECT_TRUE(near(at(tinted, 50, rowCs4), juce::Colour(0xff151515).overlaidWith(juce::Colours::black.withAlpha((juce::uint8) 0x33)).getARGB()));

    // Scale colours are still switched on here, yet the chromatic mode must leave even the root
    // row untinted.
    params.scaleMode = ScaleModeChromatic;
    const auto chromatic = paint(100, 600, [&](juce::Graphics& g) { grid.draw(g, params); });
    EXPECT_EQ(at(chromatic, 50, rowC4), 0xff1c1c1bu);
}

TEST(PianoKeysRenderer, MarkersInCMajorAndPlainKeysWithoutAScale)
{
    CoordinateMapper mapper;
    mapper.pixelsPerSemitone = 20.0f;
    PianoKeysRenderer keys(&mapper);
    // A 34 px header plus 60 rows of 20 px, which takes in notes 89 down to 30.
    const int height = 34 + 60 * 20;
    const auto rowMid = [](int m) { return 34 + (89 - m) * 20 + 10; };
    const auto major = paint(30, height, [&](juce::Graphics& g) { keys.draw(g, height, 0, ScaleModeMajor, 0, true); });
    const auto tint = juce::Colour(0xff74a9ff);
    // x 2 is the third pixel, which the root's 3 px marker still covers and a 2 px marker does
    // not. The marker is blended over a key body already mixed 32% towards the tint, so the
    // expected colour takes both steps in that order.
    EXPECT_TRUE(near(at(major, 2, rowMid(60)), juce::Colour(0xff232323).interpolatedWith(tint, 0.32f)
                                                   .overlaidWith(tint.withAlpha((juce::uint8) 0xf2)).getARGB())); // root: 3 px
    EXPECT_NE(at(major, 2, rowMid(62)), at(major, 2, rowMid(60)));                    // D: 2 px marker only
    EXPECT_EQ(at(major, 1, rowMid(61)), 0xff232323u);                                 // C#: plain body
    // Works out to y 53, the last pixel line of the top key, which spans 34 to 53.
    EXPECT_EQ(at(major, 5, 34 + 19 * 1 + 0 * 20), 0xff0d0b0bu);                        // separator under F6

    const auto none = paint(30, height, [&](juce::Graphics& g) { keys.draw(g, height, 0, ScaleModeNone, 0, true); });
    EXPECT_EQ(at(none, 1, rowMid(60)), 0xff232323u);
    EXPECT_EQ(at(none, 1, rowMid(61)), 0xff232323u);
}

TEST(TimelineRenderer, BarTicksEvery200PxAndAlignedWhileScrolling)
{
    CoordinateMapper mapper;
    mapper.pixelsPerSecond = 100.0f;
    TimelineRenderer timeline(&mapper);
    TimelineRenderer::TimelineParams params { 0, 4, 0.5, 2.0, 838 };
    const auto image = paint(838, 34, [&](juce::Graphics& g) { timeline.drawTimeline(g, params); });
    // Time 0 is drawn at x 30, and a 2 s bar at 100 px/s adds 200 px each time.
    for (int x : { 30, 230, 430, 630 })
        EXPECT_EQ(at(image, x, 16), 0xff0d0b0bu) << x;
    // x 130 is the beat at 1 s, not a bar, so the top of the ruler must show plain background
    // there.
    EXPECT_EQ(at(image, 130, 1), 0xff232323u);

    // At 12 px per beat the stride is 2: the first visited beat is aligned down, so with a scroll
    // that puts an odd beat first the bars still get their ticks.
    const auto walk = TimelineRenderer::beatWalk(0.5, 24.0f, 13, 40.0);
    EXPECT_EQ(walk.stride, 2);
    // With four beats to a bar, an odd start and a stride of 2 would visit 1, 3, 5 and so on, and
    // never meet a multiple of four.
    EXPECT_EQ(walk.first % walk.stride, 0);
}

TEST(TimelineRenderer, LoopStripFillAndHandles)
{
    CoordinateMapper mapper;
    mapper.pixelsPerSecond = 100.0f;
    TimelineRenderer timeline(&mapper);
    // The two loop times are passed larger first, 4 s then 2 s. The handles must still come out in
    // order, the start at 30 + 200 = 230 and the end at 30 + 400 = 430.
    TimelineRenderer::LoopParams params { 1, 4, 0.5, 2.0, 838, true, 4.0, 2.0 };
    auto image = paint(838, 34, [&](juce::Graphics& g) { timeline.drawLoopTimeline(g, params); });
    EXPECT_EQ(at(image, 231, 19), 0xff888888u);  // start handle at 230, pointing right
    EXPECT_EQ(at(image, 428, 19), 0xff888888u);  // end handle at 430, pointing left
    EXPECT_TRUE(near(at(image, 330, 30), juce::Colour(0xff232323).overlaidWith(juce::Colour(0x80888888)).getARGB()));

    params.loopEnabled = false;
    image = paint(838, 34, [&](juce::Graphics& g) { timeline.drawLoopTimeline(g, params); });
    // A disabled loop keeps its handles in a darker grey but loses the fill between them.
    EXPECT_EQ(at(image, 231, 19), 0xff3e3e3eu);
    EXPECT_EQ(at(image, 330, 30), 0xff232323u);
}

TEST(WaveformBackgroundRenderer, RedrawsOnlyAfterAWholePixelOfScroll)
{
    Project project;
    project.audioData.waveform.setSize(1, 44100);
    for (int i = 0; i < 44100; ++i)
        project.audioData.waveform.setSample(0, i, 0.5f * std::sin((float) i * 0.05f));
    CoordinateMapper mapper;
    WaveformBackgroundRenderer waveform(&mapper);
    waveform.setProject(&project);
    juce::Image target(juce::Image::ARGB, 300, 100, true);
    {
        juce::Graphics g(target);
        waveform.draw(g, { 0, 0, 300, 100 });
    }
    EXPECT_GT(target.getPixelAt(50, 50).getAlpha(), 0);
    EXPECT_EQ(target.getPixelAt(150, 50).getAlpha(), 0); // past the 1 s take at 100 px/s
    // Comparing juce::Image objects tests whether they share the same pixel data, not whether they
    // look alike. Holding this copy also keeps the old pixels alive, so a replacement cannot turn
    // up at the same address and pass for the first one.
    const auto first = waveform.cachedImage;
    mapper.scrollX = 0.5;
    {
        juce::Graphics g(target);
        waveform.draw(g, { 0, 0, 300, 100 });
    }
    EXPECT_EQ(waveform.cachedImage, first);
    // The distance counts from the scroll of the cached picture, 0, and not from the last draw at
    // 0.5, which would be only half a pixel away.
    mapper.scrollX = 1.0;
    {
        juce::Graphics g(target);
        waveform.draw(g, { 0, 0, 300, 100 });
    }
    EXPECT_NE(waveform.cachedImage, first);
}

TEST(WaveformBackgroundRenderer, LiveWaveformGrowsGeometrically)
{
    WaveformBackgroundRenderer waveform;
    juce::AudioBuffer<float> block(2, 512);
    // A new AudioBuffer has undefined contents until it is cleared.
    block.clear();
    // Appending before beginLiveWaveform must be ignored, so the count stays at 0.
    waveform.appendLiveWaveform(block);
    EXPECT_EQ(waveform.liveSampleCount, 0);
    // A negative start time is clamped to 0.
    waveform.beginLiveWaveform(44100.0, -1.0);
    EXPECT_EQ(waveform.liveStartSeconds, 0.0);
    waveform.appendLiveWaveform(block);
    EXPECT_EQ(waveform.liveBuffer.getNumChannels(), 2);
    // Room for at least 64 such blocks is reserved at once, so liveSampleCount, not the buffer's
    // length, tells how much of it holds audio.
    EXPECT_GE(waveform.liveBuffer.getNumSamples(), 32768);
    EXPECT_EQ(waveform.liveSampleCount, 512);
}
