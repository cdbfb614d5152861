/*
 * Checks the message box's layout, colours, icon and close callback without opening a window.
 * Layout is read from the child button's bounds, while text and icon are judged from pixels
 * painted into an image. The text's position comes from painting two boxes that differ only in
 * their message and comparing the results.
 */
#include "StyleTestSupport.h"
#include "style/StyledMessageBox.h"
#include "style/Theme.h"

#include <gtest/gtest.h>

namespace
{
juce::TextButton* findOkButton(StyledMessageBox& box)
{
    for (auto* child : box.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            return button;
    return nullptr;
}

// Where the message's pixels are: the difference between painting with and without it.
juce::Rectangle<int> messageBounds(const juce::String& message, StyledMessageBox::IconType icon, int width)
{
    StyledMessageBox with("Title", message, icon);
    StyledMessageBox without("Title", {}, icon);
    with.setSize(width, 200);
    without.setSize(width, 200);
    // A visible button would be painted over the box and could hide message pixels beneath it.
    findOkButton(with)->setVisible(false);
    findOkButton(without)->setVisible(false);

    const auto a = styletest::paintComponent(with);
    const auto b = styletest::paintComponent(without);
    int left = width, right = -1, top = 200;
    for (int y = 0; y < 200; ++y)
        for (int x = 0; x < width; ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
            }
    return right < left ? juce::Rectangle<int>() : juce::Rectangle<int>(left, top, right - left + 1, 1);
}
} // namespace

TEST(StyledMessageBox, OkButtonIsCentredNearTheBottom)
{
    const struct
    {
        int width, height;
        juce::Rectangle<int> button;
    } cases[] = {
        { 400, 200, { 155, 151, 90, 34 } },
        { 401, 181, { 155, 132, 90, 34 } },
        { 420, 194, { 165, 145, 90, 34 } },
    };

    for (const auto& c : cases)
    {
        StyledMessageBox box("Title", "Message", StyledMessageBox::Info);
        box.setSize(c.width, c.height);
        auto* ok = findOkButton(box);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(ok->getBounds(), c.button) << c.width << " x " << c.height;
    }
}

// The pressed colour works out as follows: red 0x7c is 124, and 255 - 131 / 1.15 = 141.08 becomes
// 0x8d; green 0x6a is 106, and 255 - 149 / 1.15 = 125.4 becomes 0x7d; blue stays at 0xff.
TEST(StyledMessageBox, OkButtonColours)
{
    StyledMessageBox box("Title", "Message", StyledMessageBox::None);
    // No setSize call comes first, so this is the size the box gives itself.
    EXPECT_EQ(box.getWidth(), 400);
    EXPECT_EQ(box.getHeight(), 200);

    auto* ok = findOkButton(box);
    ASSERT_NE(ok, nullptr);
    EXPECT_EQ(ok->getButtonText(), "OK");
    EXPECT_EQ(ok->findColour(juce::TextButton::buttonColourId), APP_COLOR_PRIMARY);
    EXPECT_EQ(ok->findColour(juce::TextButton::textColourOffId), juce::Colour(0xffffffff));
    // 0x7c6aff brightened by 0.15: each channel 255 - (255 - c) / 1.15, truncated.
    EXPECT_EQ(ok->findColour(juce::TextButton::buttonOnColourId), juce::Colour(0xff8d7dff));
}

TEST(StyledMessageBox, MessageStartsAfterTheIconAndWrapsTwentyPixelsFromTheRight)
{
    // 30 copies of 15 characters make 450, far too many for one line, so the text has to reach the
    // wrap margin.
    const juce::String longMessage = juce::String::repeatedString("wrapping words ", 30);

    const auto plain = messageBounds(longMessage, StyledMessageBox::None, 400);
    EXPECT_GE(plain.getX(), 20);
    // A few pixels of slack, since a glyph's ink need not begin right at the edge of its text
    // area.
    EXPECT_LE(plain.getX(), 23);
    // 400 - 20 = 380. Lines break between words and may stop short of that, hence the looser lower
    // bound below.
    EXPECT_LE(plain.getRight(), 380);
    EXPECT_GE(plain.getRight(), 340) << "wraps near the right margin";

    for (auto icon : { StyledMessageBox::Info, StyledMessageBox::Warning, StyledMessageBox::Error })
    {
        const auto withIcon = messageBounds(longMessage, icon, 400);
        // With an icon the text starts 44 pixels further right, while the right margin stays the
        // same.
        EXPECT_GE(withIcon.getX(), 64);
        EXPECT_LE(withIcon.getX(), 67);
        EXPECT_LE(withIcon.getRight(), 380);
    }
}

TEST(StyledMessageBox, IconIsDrawnOnlyForTheThreeIconTypes)
{
    auto iconPixel = [](StyledMessageBox::IconType icon) {
        // The message is empty, so no text can affect the sampled pixel.
        StyledMessageBox box("Title", {}, icon);
        return styletest::paintComponent(box).getPixelAt(20, 73); // on the circle's outline
    };

    const auto background = iconPixel(StyledMessageBox::None);
    EXPECT_EQ(background, APP_COLOR_SURFACE_ALT);
    EXPECT_NE(iconPixel(StyledMessageBox::Info), background);
    EXPECT_NE(iconPixel(StyledMessageBox::Warning), iconPixel(StyledMessageBox::Info));
    EXPECT_NE(iconPixel(StyledMessageBox::Error), iconPixel(StyledMessageBox::Warning));
}

TEST(StyledMessageBox, OkCallsOnCloseWhenSet)
{
    StyledMessageBox box("Title", "Message", StyledMessageBox::Info);
    auto* ok = findOkButton(box);
    ASSERT_NE(ok, nullptr);

    // Calls the handler directly. An empty std::function would throw here, so this also shows that
    // the box installed one.
    ok->onClick(); // no handler yet: nothing happens

    int closes = 0;
    box.onClose = [&closes] { ++closes; };
    ok->triggerClick();
    // The triggered click is delivered as a message, so the loop must run before the count is
    // read.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(closes, 1);
}
