/*
 * Paints buttons into off-screen images and reads pixels back, so drawing is checked by colour and
 * opacity at chosen points; size, cursor and hit area are asked of the button directly. For
 * buttons drawn from an image, one helper builds a strip whose frames each have their own colour,
 * and another paints the button and returns its centre pixel, which tells which frame was picked.
 * Buttons drawn by code are probed at points inside and just outside their shapes. Each test makes
 * its own buttons, and the tests share only the constant palette.
 */
#include "StyleTestSupport.h"
#include "style/Buttons.h"
#include "style/Theme.h"

#include <gtest/gtest.h>

using styletest::alphaAt;
using styletest::paintInto;

namespace
{
// The index is the frame number. The colours are opaque and all different, so one pixel is enough
// to identify a frame.
const juce::Colour kFrameColours[] = { juce::Colour(0xffff0000), juce::Colour(0xff00ff00), juce::Colour(0xff0000ff),
                                       juce::Colour(0xffffff00) };

// A vertical strip of equal frames, each filled with its own colour.
juce::Image makeStrip(int width, int height, int frames)
{
    // Cleared to transparent, because the integer division below can leave rows unpainted: 181
    // rows in 3 frames gives frames of 60 rows starting at 0, 60 and 120, and row 180 stays empty.
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    // The palette has four entries, so frames must not exceed 4.
    for (int i = 0; i < frames; ++i)
    {
        g.setColour(kFrameColours[i]);
        g.fillRect(0, i * height / frames, width, height / frames);
    }
    return image;
}

// Calls paintButton directly, so hover and press come from the arguments, while the enabled and
// toggle states are still the button's own. The button must already have a size, since the canvas
// is made to match it.
template <typename ButtonType>
juce::Colour centreColour(ButtonType& button, bool highlighted, bool down)
{
    const auto image = paintInto(button.getWidth(), button.getHeight(),
                                 [&](juce::Graphics& g) { button.paintButton(g, highlighted, down); });
    return image.getPixelAt(button.getWidth() / 2, button.getHeight() / 2);
}
} // namespace

TEST(ImageButton, SizesItselfToHalfOfOneFrameAndPicksTheFrameByState)
{
    Button button(makeStrip(60, 180, 3));
    // One frame is 60 by 180 / 3 = 60 pixels, and half of that is 30 by 30.
    EXPECT_EQ(button.getWidth(), 30);
    EXPECT_EQ(button.getHeight(), 30);

    EXPECT_EQ(centreColour(button, false, false), kFrameColours[0]);
    EXPECT_EQ(centreColour(button, true, false), kFrameColours[1]);
    EXPECT_EQ(centreColour(button, true, true), kFrameColours[2]);

    // Disabled looks pressed: the third frame.
    button.setEnabled(false);
    EXPECT_EQ(centreColour(button, false, false), kFrameColours[2]);
    // Hover must not bring back the second frame while the button is disabled.
    EXPECT_EQ(centreColour(button, true, false), kFrameColours[2]);
}

TEST(ImageButton, NullImageKeepsTheSizeButSetImageWithNullCollapsesIt)
{
    // Braces are needed: with parentheses this line would declare a function instead of a button.
    Button button{ juce::Image() };
    button.setSize(40, 20);
    EXPECT_EQ(button.getBounds(), juce::Rectangle<int>(0, 0, 40, 20));

    button.setTopLeftPosition(5, 7);
    button.setImage(makeStrip(61, 181, 3));
    // Setting an image replaces the size but keeps the position. Half of 61 is 30.5 and must come
    // out as 31, so a halving that truncates fails here.
    EXPECT_EQ(button.getBounds(), juce::Rectangle<int>(5, 7, 31, 30));

    button.setImage(juce::Image());
    EXPECT_EQ(button.getWidth(), 0);
    EXPECT_EQ(button.getHeight(), 0);
}

TEST(ImageButton, WithoutAnImageCornersAreRoundedByWidth)
{
    // Radius 3.5 up to 40 pixels wide, 13 beyond (clipped to half the height).
    const struct
    {
        int width;
        bool cornerPixelFilled;
    } cases[] = { { 40, true }, { 41, false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.width);
        Button button{ juce::Image() };
        button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff808080));
        button.setSize(c.width, 30);
        const auto image = paintInto(c.width, 30, [&](juce::Graphics& g) { button.paintButton(g, false, false); });
        // Pixel (1, 1) has its centre at (1.5, 1.5). With radius 3.5 that is about 2.8 from the
        // arc's centre, so it is filled; with radius 13 it is about 16.3 away, so it stays empty.
        EXPECT_EQ(alphaAt(image, 1, 1) > 0x80, c.cornerPixelFilled);
        // An opaque middle shows that the background was drawn, so an empty corner really means
        // rounding.
        EXPECT_EQ(alphaAt(image, c.width / 2, 15), 0xff);
    }
}

TEST(ImageButton, WithoutAnImagePressedUsesTheOnColour)
{
    Button button{ juce::Image() };
    button.setSize(60, 30);
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(0xff808080));
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff123456));
    EXPECT_EQ(centreColour(button, true, true), juce::Colour(0xff123456));
    // Hover may shade the normal colour, so only the on colour is ruled out.
    EXPECT_NE(centreColour(button, true, false), juce::Colour(0xff123456));
}

TEST(ImageButton, CursorFollowsTheEnabledState)
{
    Button button{ juce::Image() };
    EXPECT_EQ(button.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::PointingHandCursor));
    button.setEnabled(false);
    EXPECT_FALSE(button.isEnabled());
    EXPECT_EQ(button.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::NormalCursor));
    button.setEnabled(true);
    EXPECT_EQ(button.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::PointingHandCursor));
}

TEST(ImageToggle, SizesItselfToHalfOfOneFrameAndPicksTheFrameByStateAndHover)
{
    ToggleButton toggle;
    toggle.setImage(makeStrip(64, 256, 4));
    EXPECT_EQ(toggle.getWidth(), 32);
    EXPECT_EQ(toggle.getHeight(), 32);

    // The frame is 2 for on plus 1 for hover: on without hover gives frame 2.
    const struct
    {
        bool on;
        bool highlighted;
        int frame;
    } cases[] = { { false, false, 0 }, { false, true, 1 }, { true, false, 2 }, { true, true, 3 } };

    for (const auto& c : cases)
    {
        toggle.setToggleState(c.on, juce::dontSendNotification);
        // "down" does not change the frame.
        EXPECT_EQ(centreColour(toggle, c.highlighted, false), kFrameColours[c.frame]) << c.on << c.highlighted;
        EXPECT_EQ(centreColour(toggle, c.highlighted, true), kFrameColours[c.frame]) << c.on << c.highlighted;
    }
}

TEST(ImageToggle, DisabledPaintsAtThirtyPercentUntilThePaintAfterEnabling)
{
    ToggleButton toggle;
    toggle.setImage(makeStrip(64, 256, 4));

    toggle.setEnabled(false);
    // Painted for its side effect, as the paint is what updates the component's alpha; the
    // returned colour is not needed.
    centreColour(toggle, false, false);
    // JUCE keeps a component's alpha in 8 bits, so 0.3 (76.5 of 255) reads back up to half a step
    // off.
    EXPECT_NEAR(toggle.getAlpha(), 0.3f, 0.5f / 255.0f);

    toggle.setEnabled(true);
    // Enabling alone leaves the old alpha in place until the next paint.
    EXPECT_NEAR(toggle.getAlpha(), 0.3f, 0.5f / 255.0f);
    centreColour(toggle, false, false);
    EXPECT_FLOAT_EQ(toggle.getAlpha(), 1.0f);
}

TEST(StyledToggleButton, OnlyTheSwitchAndAFourPixelMarginAnswerTheMouse)
{
    const struct
    {
        int height;
        // The last x that still answers. It is 36 at both 24 and 40 high, so the hit area stops
        // growing with the height.
        int lastHitX;
    } cases[] = { { 20, 34 }, { 24, 36 }, { 40, 36 }, { 8, 18 } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.height);
        StyledToggleButton button("A long label that is not clickable");
        button.setSize(300, c.height);
        EXPECT_TRUE(button.hitTest(0, 0));
        EXPECT_TRUE(button.hitTest(c.lastHitX, c.height - 1));
        // One pixel past the last hit pins the edge exactly.
        EXPECT_FALSE(button.hitTest(c.lastHitX + 1, 0));
        EXPECT_FALSE(button.hitTest(-1, 0));
        EXPECT_FALSE(button.hitTest(200, c.height / 2));
    }
}

TEST(RadioButton, RingAndDotSitAtFixedPlaces)
{
    // 24 high: ring in (4, 5, 16, 16), dot in (7, 8, 10, 10).
    RadioButton radio("Choice");
    radio.setSize(120, 24);

    radio.setToggleState(true, juce::dontSendNotification);
    auto image = paintInto(120, 24, [&](juce::Graphics& g) { radio.paintButton(g, false, false); });
    // The dot's middle is (7 + 5, 8 + 5) = (12, 13).
    EXPECT_EQ(image.getPixelAt(12, 13), juce::Colour(0xffffffff)) << "dot centre";
    EXPECT_GT(alphaAt(image, 4, 13), 0) << "ring, left";
    // The ring's last column is 4 + 16 - 1 = 19.
    EXPECT_GT(alphaAt(image, 19, 13), 0) << "ring, right";
    EXPECT_EQ(alphaAt(image, 2, 13), 0);
    EXPECT_EQ(alphaAt(image, 12, 3), 0) << "above the ring";

    radio.setToggleState(false, juce::dontSendNotification);
    // Painted on a new canvas, otherwise the dot from the first picture would still be there.
    image = paintInto(120, 24, [&](juce::Graphics& g) { radio.paintButton(g, false, false); });
    EXPECT_EQ(alphaAt(image, 12, 13), 0) << "no dot when off";
    EXPECT_GT(alphaAt(image, 12, 5), 0) << "ring, top";
}

TEST(ToolButton, ActiveFillsWithTheAccentAndInactiveDrawsNoBackground)
{
    ToolButton button("Select", juce::DrawableButton::ImageFitted);
    button.setSize(32, 32);

    button.isActive = true;
    auto image = styletest::paintComponent(button);
    const auto fill = image.getPixelAt(16, 26); // below the sheen
    // 0xd9 is 217 of 255, about 85 percent opaque.
    EXPECT_EQ(fill.getAlpha(), 0xd9);
    // JUCE stores ARGB pixels premultiplied by alpha, so a translucent colour reads back with
    // small rounding errors, hence the tolerance of 2.
    EXPECT_NEAR(fill.getRed(), APP_COLOR_PRIMARY.getRed(), 2);
    EXPECT_NEAR(fill.getGreen(), APP_COLOR_PRIMARY.getGreen(), 2);
    EXPECT_NEAR(fill.getBlue(), APP_COLOR_PRIMARY.getBlue(), 2);
    EXPECT_NE(image.getPixelAt(16, 4), image.getPixelAt(16, 26)) << "sheen over the upper part";
    EXPECT_EQ(alphaAt(image, 16, 1), 0) << "2-pixel margin";

    button.isActive = false;
    image = styletest::paintComponent(button);
    // The button was given no images, so any visible pixel here would come from a background.
    EXPECT_EQ(styletest::maxAlpha(image, image.getBounds()), 0);
}
