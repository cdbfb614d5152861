/*
 * Draws the menu bar and its popup menus in the theme's colours. For a popup, JUCE asks for the
 * ideal size of the rows first and paints the background and rows afterwards; sizing and painting
 * share getPopupMenuFont, so a font change reaches both. Row layout is worked out from the row's
 * own rectangle, and the class keeps no state of its own between calls beyond the colours set in
 * the constructor.
 */
#include "style/CustomMenuBarLookAndFeel.h"

#include "style/AppFont.h"
#include "style/StyleGeometry.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

CustomMenuBarLookAndFeel::CustomMenuBarLookAndFeel()
{
    // JUCE treats a menu window as opaque when this colour is. Transparent, it lets the corners
    // outside the rounded body of drawPopupMenuBackground stay clear.
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0x00000000));
    setColour(juce::PopupMenu::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::PopupMenu::headerTextColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x40));
    setColour(juce::PopupMenu::highlightedTextColourId, APP_COLOR_TEXT_PRIMARY);
}

CustomMenuBarLookAndFeel::~CustomMenuBarLookAndFeel() = default;

void CustomMenuBarLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    juce::Path body;
    body.addRoundedRectangle(StyleGeometry::insetRect((float) width, (float) height), 8.0f);

    g.setColour(APP_COLOR_SURFACE_ALT.withMultipliedBrightness(0.92f));
    g.fillPath(body);

    g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x99));
    g.strokePath(body, juce::PathStrokeType(0.75f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void CustomMenuBarLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area,
                                                 bool isSeparator, bool isActive, bool isHighlighted,
                                                 bool isTicked, bool hasSubMenu, const juce::String& text,
                                                 const juce::String& shortcutKeyText, const juce::Drawable* icon,
                                                 const juce::Colour* textColour)
{
    const int x = area.getX();
    const int y = area.getY();
    const int w = area.getWidth();
    const int h = area.getHeight();

    if (isSeparator)
    {
        g.setColour(APP_COLOR_BORDER_SUBTLE);
        // In a row 200 wide and 10 high the line is 180 x 1, starting 10 pixels in and 4 down.
        g.fillRect(juce::Rectangle<int>(x + 10, y + std::max(h, 0) / 2 - 1, std::max(w - 20, 0), 1));
        return;
    }

    // A colour given for the item replaces the default, but the highlight below overrides both.
    auto base = textColour != nullptr ? *textColour : findColour(juce::PopupMenu::textColourId);

    // An inactive row gets no highlight even under the pointer.
    if (isActive && isHighlighted)
    {
        g.setColour(APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x38));
        g.fillRoundedRectangle(juce::Rectangle<float>((float) x + 4.0f, (float) y + 1.0f,
                                                      (float) std::max(w - 8, 0), (float) std::max(h - 2, 0)),
                               6.0f);
        base = APP_COLOR_TEXT_PRIMARY;
    }

    const auto current = isActive ? base : base.withAlpha((juce::uint8) 0x66);
    const auto font = getPopupMenuFont();
    g.setColour(current);
    g.setFont(font);

    const juce::Rectangle<int> inner(x + 1, y + 1, std::max(w - 2, 0), std::max(h - 2, 0));
    // A square as wide as the row's inner height is kept for the icon or tick, even when there is
    // neither, so texts line up. A 200 x 24 row gives s = 22, an 18 x 18 icon box and text
    // starting at x + 23.
    const int s = std::min(inner.getWidth(), inner.getHeight());
    const juce::Rectangle<float> iconBox((float) x + 3.0f, (float) y + 3.0f, (float) std::max(s - 4, 0),
                                         (float) std::max(inner.getHeight() - 4, 0));

    // An icon takes the place of the tick. It is shrunk to fit but never enlarged, whereas the
    // tick is scaled to the box either way.
    if (icon != nullptr)
    {
        icon->drawWithin(g, iconBox,
                         juce::RectanglePlacement::centred | juce::RectanglePlacement::onlyReduceInSize, 1.0f);
    }
    else if (isTicked)
    {
        const auto tick = getTickShape(1.0f);
        g.fillPath(tick, tick.getTransformToScaleToFit(iconBox, true, juce::Justification::centred));
    }

    int freeWidth = inner.getWidth() - s;

    // The arrow takes its room from the right end of the text. With an ascent of 10 in that 200 x
    // 24 row, it reserves 6 pixels from x + 193 and draws a triangle 6 high and 3.6 wide.
    if (hasSubMenu)
    {
        const float ascent = font.getAscent();
        const int arrowWidth = std::min(freeWidth, (int) (0.6f * ascent));
        const float q = (float) (x + 1 + inner.getWidth() - arrowWidth);
        const float c = (float) (y + 1 + inner.getHeight() / 2);

        juce::Path arrow;
        arrow.addTriangle(q, c - 0.3f * ascent, q, c + 0.3f * ascent, q + 0.36f * ascent, c);
        g.fillPath(arrow);
        freeWidth -= arrowWidth;
    }

    // Leaves a gap of 3 pixels after the text, or whatever is left, so the width cannot turn
    // negative.
    freeWidth -= std::min(freeWidth, 3);
    const juce::Rectangle<int> textArea(x + 1 + s, y + 1, freeWidth, inner.getHeight());
    g.drawFittedText(text, textArea, juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setFont(AppFont::getFont(12.0f));
        g.setColour(base.withAlpha((juce::uint8) 0x99));
        g.drawText(shortcutKeyText, textArea, juce::Justification::centredRight, true);
    }
}

juce::Font CustomMenuBarLookAndFeel::getPopupMenuFont()
{
    return AppFont::getFont(14.0f);
}

void CustomMenuBarLookAndFeel::getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator,
                                                         int standardMenuItemHeight, int& idealWidth,
                                                         int& idealHeight)
{
    juce::LookAndFeel_V4::getIdealPopupMenuItemSize(text, isSeparator, standardMenuItemHeight, idealWidth,
                                                    idealHeight);
    // The base class has already set both sizes. Separators and menus with a fixed row height keep
    // them; below, only the height can grow.
    if (isSeparator || standardMenuItemHeight > 0)
        return;

    // The text is centred on the font's height, and a face that reports no descent hangs
    // underscores and descenders below it: leave room for them under the text on both sides
    // (an underscore cut off by the row reads as a space in a file path).
    const auto font = getPopupMenuFont();
    juce::GlyphArrangement glyphs;
    glyphs.addLineOfText(font, "_gjpqy", 0.0f, 0.0f);
    juce::Path ink;
    glyphs.createPath(ink);
    // The baseline was laid at y = 0, so the ink's bottom is its depth below the baseline, and
    // only what exceeds the font's descent counts. With height 14, descent 0 and ink 3.2 deep, the
    // row needs ceil(14 + 6.4) + 2 = 23 pixels.
    const float belowBaseline = std::max(0.0f, ink.getBounds().getBottom() - font.getDescent());
    // Plus the one-pixel inset drawPopupMenuItem keeps above and below the text box.
    idealHeight = std::max(idealHeight, (int) std::ceil(font.getHeight() + 2.0f * belowBaseline) + 2);
}

void CustomMenuBarLookAndFeel::drawMenuBarBackground(juce::Graphics& g, int width, int height, bool,
                                                     juce::MenuBarComponent&)
{
    g.fillAll(APP_COLOR_SURFACE_ALT);
    g.setColour(APP_COLOR_BORDER_SUBTLE);
    // A 1 pixel line centred half a pixel above the bottom fills exactly the last pixel row;
    // centred on a whole coordinate it would blur over two.
    g.drawLine(0.0f, (float) height - 0.5f, (float) width, (float) height - 0.5f, 1.0f);
}

void CustomMenuBarLookAndFeel::drawMenuBarItem(juce::Graphics& g, int width, int height, int,
                                               const juce::String& itemText, bool isMouseOverItem, bool isMenuOpen,
                                               bool, juce::MenuBarComponent&)
{
    // An open menu keeps its title lit after the pointer has moved off it.
    if (isMouseOverItem || isMenuOpen)
    {
        g.setColour(APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x2e));
        g.fillRoundedRectangle(1.0f, 2.0f, (float) width - 2.0f, (float) height - 4.0f, 5.0f);
    }

    g.setColour(APP_COLOR_TEXT_PRIMARY);
    g.setFont(AppFont::getFont(0.6f * (float) height));
    g.drawFittedText(itemText, juce::Rectangle<int>(0, 0, width, height), juce::Justification::centred, 1);
}

void CustomMenuBarLookAndFeel::drawResizableFrame(juce::Graphics&, int, int, const juce::BorderSize<int>&)
{
    // Resizable windows get no frame.
}
