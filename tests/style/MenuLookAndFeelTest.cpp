/*
 * Compares how three look-and-feels paint popup menu items and combo boxes, by measuring the
 * painted area of off-screen images. Items are drawn by calling drawPopupMenuItem directly, so
 * separator, tick, icon and text can each be painted alone and their bounds read without
 * interference. Combo boxes are painted as whole components, because focus and enabled state
 * matter there. DarkLookAndFeel and the side panel style are also reached through shared
 * instances, which are borrowed and not owned.
 */
#include "StyleTestSupport.h"
#include "style/CustomMenuBarLookAndFeel.h"
#include "style/DarkLookAndFeel.h"
#include "style/SidePanelComboLookAndFeel.h"
#include "style/StyledComboBox.h"

#include <gtest/gtest.h>

using styletest::opaqueBounds;
using styletest::paintInto;

namespace
{
// Paints one item that fills the image: active, not highlighted, with no submenu, shortcut or
// custom text colour. Whatever the caller leaves empty paints nothing and cannot widen the
// measured bounds.
juce::Image paintItem(juce::LookAndFeel& lf, int width, int height, bool separator, bool ticked,
                      const juce::String& text, const juce::Drawable* icon = nullptr)
{
    return paintInto(width, height, [&](juce::Graphics& g) {
        lf.drawPopupMenuItem(g, { 0, 0, width, height }, separator, true, false, ticked, false, text, {}, icon,
                             nullptr);
    });
}

// The square fills its drawable right to the edges, so the painted bounds equal the box the icon
// was scaled into.
std::unique_ptr<juce::Drawable> makeSquareIcon()
{
    auto icon = std::make_unique<juce::DrawablePath>();
    juce::Path square;
    square.addRectangle(0.0f, 0.0f, 100.0f, 100.0f);
    icon->setPath(square);
    icon->setFill(juce::Colour(0xffff0000));
    return icon;
}
} // namespace

TEST(MenuLookAndFeels, SeparatorLinePositions)
{
    // A 9-pixel separator: the menu-bar menus draw it one row higher than the others.
    DarkLookAndFeel dark;
    CustomMenuBarLookAndFeel menuBar;
    auto& sidePanel = SidePanelComboLookAndFeel::getInstance();

    // In a row 100 wide, a line at x = 12 that is 76 long leaves 12 pixels on both sides; 80 at x
    // = 10 leaves 10. Row 4 is the middle of 9.
    const struct
    {
        const char* name;
        juce::LookAndFeel* lf;
        juce::Rectangle<int> line;
    } cases[] = {
        { "dark", &dark, { 12, 4, 76, 1 } },
        { "menu bar", &menuBar, { 10, 3, 80, 1 } },
        { "side panel", &sidePanel, { 10, 4, 80, 1 } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto image = paintItem(*c.lf, 100, 9, true, false, {});
        EXPECT_EQ(opaqueBounds(image, image.getBounds()), c.line);
    }
}

TEST(MenuLookAndFeels, MenuBarItemPutsItsIconInTheLeftColumnAndTheTextAfterIt)
{
    // A 24-pixel item: icon box 18 x 18 at (3, 3), text from x = 23.
    CustomMenuBarLookAndFeel lf;
    const auto icon = makeSquareIcon();

    const auto withIcon = paintItem(lf, 200, 24, false, false, {}, icon.get());
    // The 0x80 threshold ignores faint edge pixels left by scaling the icon.
    EXPECT_EQ(opaqueBounds(withIcon, withIcon.getBounds(), 0x80), juce::Rectangle<int>(3, 3, 18, 18));

    const auto ticked = paintItem(lf, 200, 24, false, true, {});
    const auto tick = opaqueBounds(ticked, ticked.getBounds());
    EXPECT_FALSE(tick.isEmpty());
    // The tick may be smaller than the icon box but must stay inside it, so that ticks and icons
    // share one column.
    EXPECT_TRUE(juce::Rectangle<int>(3, 3, 18, 18).contains(tick)) << tick.toString();

    const auto textOnly = paintItem(lf, 200, 24, false, false, "Open");
    const auto text = opaqueBounds(textOnly, textOnly.getBounds());
    // A lower bound, because a glyph's ink can begin a little to the right of the text origin.
    EXPECT_GE(text.getX(), 23);
}

TEST(MenuLookAndFeels, InactiveMenuBarItemDimsTextAndTickButNotTheShortcut)
{
    CustomMenuBarLookAndFeel lf;
    const auto image = paintInto(200, 24, [&](juce::Graphics& g) {
        // An opaque text colour makes the alpha read back equal to the dimming applied.
        const juce::Colour white(0xffffffff);
        lf.drawPopupMenuItem(g, { 0, 0, 200, 24 }, false, false, false, true, false, "Item", "Ctrl+S", nullptr, &white);
    });

    EXPECT_LE(styletest::maxAlpha(image, { 0, 0, 22, 24 }), 0x66) << "tick";
    EXPECT_LE(styletest::maxAlpha(image, { 23, 0, 60, 24 }), 0x66) << "text";
    // The shortcut at the right must be brighter than 0x66, or 40 percent, which caps tick and
    // text, yet not above 0x99, or 60 percent.
    const int shortcut = styletest::maxAlpha(image, { 130, 0, 70, 24 });
    EXPECT_GT(shortcut, 0x66);
    EXPECT_LE(shortcut, 0x99);
}

TEST(MenuLookAndFeels, SidePanelItemTextNeedsMoreThanThirtyTwoPixels)
{
    auto& lf = SidePanelComboLookAndFeel::getInstance();
    // Exactly 32 pixels is still too narrow, so the image must stay completely empty.
    const auto narrow = paintItem(lf, 32, 20, false, false, "Text");
    EXPECT_EQ(styletest::maxAlpha(narrow, narrow.getBounds()), 0);

    const auto wide = paintItem(lf, 80, 20, false, false, "Text");
    const auto text = opaqueBounds(wide, wide.getBounds(), 0x40);
    EXPECT_FALSE(text.isEmpty());
    EXPECT_GE(text.getX(), 22);
}

TEST(MenuLookAndFeels, SidePanelComboBoxWithoutFocusHasNoOutline)
{
    StyledComboBox box;
    box.applyStyle();
    box.setSize(120, 24);
    const auto image = styletest::paintComponent(box);
    // The middle of the top edge shows the plain fill colour, where an outline would be.
    EXPECT_EQ(image.getPixelAt(60, 0), juce::Colour(0xff30302e));

    // The dark look-and-feel outlines every box, focused or not.
    juce::ComboBox plain;
    plain.setLookAndFeel(&DarkLookAndFeel::getInstance());
    plain.setSize(120, 24);
    const auto outlined = styletest::paintComponent(plain);
    plain.setLookAndFeel(nullptr);
    // Compares the edge with the centre of the same box, so the check does not depend on
    // particular colours.
    EXPECT_NE(outlined.getPixelAt(60, 0), outlined.getPixelAt(60, 12));
}

TEST(MenuLookAndFeels, DisabledSidePanelComboBoxIsHalfTransparent)
{
    StyledComboBox box;
    box.applyStyle();
    box.setSize(120, 24);
    box.setEnabled(false);
    const auto image = styletest::paintComponent(box);
    // Half of 255 is 127.5, so rounding may give 127 or 128.
    EXPECT_NEAR(image.getPixelAt(60, 12).getAlpha(), 0x80, 1);
}

TEST(MenuLookAndFeels, MenuBarRowShowsWhatHangsBelowTheBaseline)
{
    // Recent Files lists paths: an underscore or a descender cut off by the row reads as a space.
    CustomMenuBarLookAndFeel lf;
    int width = 0, height = 0;
    // Width and height are filled in by reference. The height sizes the rows below, so the test
    // follows the look-and-feel's own choice rather than a fixed number.
    lf.getIdealPopupMenuItemSize("1  /tmp/my_take_01.wav", false, -1, width, height);

    // Underscores and these five letters reach below the baseline, where a row that is too short
    // cuts first.
    for (const juce::String text : { "____", "gjpqy" })
    {
        SCOPED_TRACE(text);
        const auto image = paintItem(lf, 200, height, false, false, text);
        const auto ink = opaqueBounds(image, image.getBounds(), 0x40);
        ASSERT_FALSE(ink.isEmpty()) << "row height " << height;
        // The lowest ink rows must not touch the row's edge, where the clip cuts them.
        EXPECT_LT(ink.getBottom(), height) << "row height " << height << ", ink " << ink.toString();
    }
}
