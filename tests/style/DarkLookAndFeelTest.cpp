/*
 * Checks what the dark style paints by rendering into off-screen images and reading pixels back,
 * so no window is needed. Scroll bars, progress bars and the popup background are drawn by calling
 * the look-and-feel directly with explicit state, while the switches are painted as whole
 * StyledToggleButton components. Where a background would hide the measured part it is made
 * transparent, so that alpha alone shows where something was drawn. The tests share no state
 * beyond two constant colours.
 */
#include "StyleTestSupport.h"
#include "style/Buttons.h"
#include "style/DarkLookAndFeel.h"
#include "style/Theme.h"

#include <gtest/gtest.h>

using styletest::alphaAt;
using styletest::paintInto;

namespace
{
// Fully opaque, so a thumb pixel that reads back below 0xff was dimmed by the drawing code.
const juce::Colour kThumb(0xff204060);
const juce::Colour kTransparent(0x00000000);

// Start and size run along the scrolling axis, so one case type serves both orientations.
struct ScrollCase
{
    bool vertical;
    int thumbStart;
    int thumbSize;
    int expectedLength;
};
} // namespace

TEST(DarkLookAndFeel, ScrollBarThumbIsAtLeastSixteenPixelsLong)
{
    // A thumb of 5 must grow to 16, while 30 and 40 are already long enough and keep their size.
    const ScrollCase cases[] = {
        { true, 10, 5, 16 }, { true, 10, 30, 30 }, { false, 20, 5, 16 }, { false, 20, 40, 40 },
    };

    DarkLookAndFeel lf;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "vertical " << c.vertical << " size " << c.thumbSize);
        juce::ScrollBar bar(c.vertical);
        bar.setColour(juce::ScrollBar::backgroundColourId, kTransparent);
        bar.setColour(juce::ScrollBar::thumbColourId, kThumb);

        // The bar is 8 across and 100 along, and fills the whole image in both orientations.
        const int w = c.vertical ? 8 : 100;
        const int h = c.vertical ? 100 : 8;
        const auto image = paintInto(w, h, [&](juce::Graphics& g) {
            lf.drawScrollbar(g, bar, 0, 0, w, h, c.vertical, c.thumbStart, c.thumbSize, false, false);
        });

        const auto bounds = styletest::opaqueBounds(image, image.getBounds());
        // A lengthened thumb keeps its start: 5 pixels at 10 become the span 10 to 26, so the
        // growth goes towards the end.
        EXPECT_EQ(c.vertical ? bounds.getY() : bounds.getX(), c.thumbStart);
        EXPECT_EQ(c.vertical ? bounds.getHeight() : bounds.getWidth(), c.expectedLength);
        EXPECT_EQ(c.vertical ? bounds.getWidth() : bounds.getHeight(), 8);
    }
}

TEST(DarkLookAndFeel, ScrollBarThumbIsSlightlyTransparentUntilTheMouseIsOnTheBar)
{
    DarkLookAndFeel lf;
    juce::ScrollBar bar(true);
    bar.setColour(juce::ScrollBar::backgroundColourId, kTransparent);
    bar.setColour(juce::ScrollBar::thumbColourId, kThumb);

    // Samples (4, 10), the middle of the 8-pixel bar and well inside a thumb covering 0 to 30, so
    // rounded or antialiased edges cannot change the alpha.
    auto thumbAlpha = [&](bool over, bool down) {
        const auto image = paintInto(8, 60, [&](juce::Graphics& g) { lf.drawScrollbar(g, bar, 0, 0, 8, 60, true, 0, 30, over, down); });
        return alphaAt(image, 4, 10);
    };

    // 0xdb is 219 of 255, about 86 percent.
    EXPECT_EQ(thumbAlpha(false, false), 0xdb);
    EXPECT_EQ(thumbAlpha(true, false), 0xff);
    // Pressing counts even without hover, as in a drag that has left the bar.
    EXPECT_EQ(thumbAlpha(false, true), 0xff);
}

TEST(DarkLookAndFeel, ProgressFillIsNeverShorterThanTheBarIsHigh)
{
    // On a bar 200 by 10, progress 0.01 would be 2 pixels and is raised to the height of 10; 0.5
    // gives its plain 100.
    const struct
    {
        double progress;
        int expectedWidth;
    } cases[] = { { 0.0, 10 }, { 0.01, 10 }, { 0.5, 100 }, { 1.0, 200 } };

    DarkLookAndFeel lf;
    double value = 0.0;
    // The bar keeps a reference to value, so value must outlive it. The drawn progress is the
    // argument passed to drawProgressBar, not this variable.
    juce::ProgressBar bar(value);
    bar.setColour(juce::ProgressBar::backgroundColourId, kTransparent);
    bar.setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xffff0000));

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.progress);
        const auto image = paintInto(200, 10, [&](juce::Graphics& g) { lf.drawProgressBar(g, bar, 200, 10, c.progress, {}); });

        int filled = 0;
        // Counts columns along the middle row that are at least half covered; the tolerance of 1
        // absorbs antialiasing at the two ends.
        for (int x = 0; x < 200; ++x)
            filled += alphaAt(image, x, 5) >= 0x80 ? 1 : 0;
        EXPECT_NEAR(filled, c.expectedWidth, 1);
    }
}

TEST(DarkLookAndFeel, IndeterminateProgressPillStaysInsideTheBar)
{
    DarkLookAndFeel lf;
    // A negative progress means the amount is unknown, which selects the sweeping pill.
    double value = -1.0;
    juce::ProgressBar bar(value);
    bar.setColour(juce::ProgressBar::backgroundColourId, kTransparent);
    bar.setColour(juce::ProgressBar::foregroundColourId, juce::Colour(0xffff0000));

    // The bar is 200 wide inside a wider image: the sweeping pill is clipped to the bar.
    const auto image = paintInto(300, 10, [&](juce::Graphics& g) { lf.drawProgressBar(g, bar, 200, 10, -1.0, {}); });
    EXPECT_EQ(styletest::maxAlpha(image, { 200, 0, 100, 10 }), 0);

    int filled = 0;
    for (int x = 0; x < 200; ++x)
        filled += alphaAt(image, x, 5) > 0 ? 1 : 0;
    // Counts even faintly touched columns. There is just an upper bound, because clipping at the
    // bar's ends can shorten the visible pill.
    EXPECT_LE(filled, 61);
}

TEST(DarkLookAndFeel, ToggleButtonIsDrawnAsASwitchBesideItsLabel)
{
    // 20 pixels high: d = 15, track (4, 2.5, 26.25, 15), knob 11 across, label from x = 36.25.
    StyledToggleButton button("Label");
    button.applyStyle();
    button.setSize(120, 20);

    button.setToggleState(true, juce::dontSendNotification);
    auto image = styletest::paintComponent(button);
    // The probes avoid each other's parts: x = 8 is track left of the knob, x = 22 is inside it.
    // The track ends at 30.25, which leaves columns 31 to 35 empty before the label.
    EXPECT_EQ(image.getPixelAt(8, 10), juce::Colour(0xff575757)) << "track, on";
    EXPECT_EQ(image.getPixelAt(22, 9), juce::Colour(0xffffffff)) << "knob at the right end";
    EXPECT_EQ(alphaAt(image, 3, 10), 0) << "track starts at x = 4";
    EXPECT_EQ(styletest::maxAlpha(image, { 31, 0, 5, 20 }), 0) << "gap between switch and label";
    EXPECT_GT(styletest::maxAlpha(image, { 36, 0, 84, 20 }), 0x80) << "label";

    button.setToggleState(false, juce::dontSendNotification);
    image = styletest::paintComponent(button);
    EXPECT_EQ(image.getPixelAt(25, 10), juce::Colour(0xff30302e)) << "track, off";
    EXPECT_EQ(image.getPixelAt(11, 9), juce::Colour(0xff575757)) << "knob at the left end";
}

TEST(DarkLookAndFeel, DisabledSwitchIsDrawnAtFortyPercentAndItsLabelDimmed)
{
    StyledToggleButton button("Label");
    button.applyStyle();
    button.setSize(120, 20);
    button.setToggleState(true, juce::dontSendNotification);
    button.setEnabled(false);

    const auto image = styletest::paintComponent(button);
    EXPECT_EQ(alphaAt(image, 8, 10), 102) << "track alpha round(0.4 * 255)";
    const int labelAlpha = styletest::maxAlpha(image, { 36, 0, 84, 20 });
    EXPECT_GT(labelAlpha, 0);
    // 0x66 is 102, the same 40 percent ceiling as the track.
    EXPECT_LE(labelAlpha, 0x66);
}

TEST(DarkLookAndFeel, ButtonFontsAndScrollBarWidth)
{
    DarkLookAndFeel lf;
    juce::TextButton button;
    juce::Label label;
    juce::ComboBox box;
    // The font stays at 14 although the button height passed in is 30.
    EXPECT_FLOAT_EQ(lf.getTextButtonFont(button, 30).getHeight(), 14.0f);
    EXPECT_FLOAT_EQ(lf.getLabelFont(label).getHeight(), 14.0f);
    EXPECT_FLOAT_EQ(lf.getPopupMenuFont().getHeight(), 13.5f);
    EXPECT_FLOAT_EQ(lf.getComboBoxFont(box).getHeight(), 13.5f);
    EXPECT_EQ(lf.getDefaultScrollbarWidth(), 8);
}

TEST(DarkLookAndFeel, PopupMenuTopSheenNeedsMoreThanSixteenPixels)
{
    DarkLookAndFeel lf;
    // Row 1 between the rounded corners: body plus the faint white sheen, or body only.
    auto rowOne = [&](int width) {
        // Integer division puts the sample in column 8 for both 16 and 17, so the two images
        // differ just in their width.
        const auto image = paintInto(width, 40, [&](juce::Graphics& g) { lf.drawPopupMenuBackground(g, width, 40); });
        return image.getPixelAt(width / 2, 1);
    };

    const auto withSheen = rowOne(17);
    const auto withoutSheen = rowOne(16);
    EXPECT_GT(withSheen.getBrightness(), withoutSheen.getBrightness());
}
