/*
 * Paints dropdown lists and combo boxes in fixed greys on top of the dark base style. Construction
 * runs the base constructor first and then overwrites the menu and combo box colours. The combo
 * box painter reads its colours through the box, so a single box can override them, while the menu
 * painters use literals and theme constants. JUCE draws a menu's background first and then its
 * rows, which take their font from getPopupMenuFont.
 */
#include "style/SidePanelComboLookAndFeel.h"

#include "style/AppFont.h"
#include "style/StyleGeometry.h"
#include "style/Theme.h"

#include <algorithm>

SidePanelComboLookAndFeel::SidePanelComboLookAndFeel()
{
    setColour(juce::PopupMenu::backgroundColourId, juce::Colour(0x00000000));
    setColour(juce::PopupMenu::textColourId, APP_COLOR_TEXT_PRIMARY);
    // drawPopupMenuItem paints its highlight with the same grey written as a literal, so change
    // both together.
    setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0xff171717));
    setColour(juce::PopupMenu::highlightedTextColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff30302e));
    setColour(juce::ComboBox::textColourId, juce::Colour(0xffe6e6e6));
    // No outline at rest: drawComboBox strokes one only when the box has focus, using the focused
    // colour below.
    setColour(juce::ComboBox::outlineColourId, juce::Colour(0x00000000));
    setColour(juce::ComboBox::arrowColourId, juce::Colour(0xffe6e6e6));
    setColour(juce::ComboBox::focusedOutlineColourId, juce::Colour(0xff3e3e3e));
}

SidePanelComboLookAndFeel::~SidePanelComboLookAndFeel() = default;

// Hides the base class's function of the same name and returns a separate object, so colours
// changed on one shared instance do not reach the other.
SidePanelComboLookAndFeel& SidePanelComboLookAndFeel::getInstance()
{
    static SidePanelComboLookAndFeel instance;
    return instance;
}

void SidePanelComboLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    // One path serves for fill and stroke, so the border follows the edge of the filled shape
    // exactly.
    juce::Path body;
    body.addRoundedRectangle(StyleGeometry::insetRect((float) width, (float) height), 9.0f);

    g.setColour(juce::Colour(0xff30302e));
    g.fillPath(body);

    g.setColour(juce::Colour(0xff3e3e3e));
    g.strokePath(body, juce::PathStrokeType(1.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt));
}

void SidePanelComboLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area,
                                                  bool isSeparator, bool isActive, bool isHighlighted,
                                                  bool isTicked, bool, const juce::String& text,
                                                  const juce::String& shortcutKeyText, const juce::Drawable*,
                                                  const juce::Colour*)
{
    const int x = area.getX();
    const int y = area.getY();
    const int w = area.getWidth();
    const int h = area.getHeight();

    if (isSeparator)
    {
        g.setColour(juce::Colour(0xff3e3e3e));
        // The line is inset 10 px at both ends; a row narrower than 20 px gets width 0 instead of
        // a negative one.
        g.fillRect(juce::Rectangle<int>(x + 10, y + h / 2, std::max(w - 20, 0), 1));
        return;
    }

    if (isActive && isHighlighted)
    {
        // Painted before the mark and the text, which must stay on top of it.
        g.setColour(juce::Colour(0xff171717));
        g.fillRoundedRectangle(juce::Rectangle<float>((float) x + 2.0f, (float) y + 1.0f,
                                                      (float) std::max(w - 4, 0), (float) std::max(h - 2, 0)),
                               5.0f);
    }

    if (isTicked)
    {
        // The mark sits at a fixed x in the menu's own coordinates.
        g.setColour(juce::Colour(0xffefefef));
        // A 7 px dot centred on the row: with y = 0 and h = 24 it spans 8.5 to 15.5.
        g.fillEllipse(8.0f, (float) y + (float) h / 2.0f - 3.5f, 7.0f, 7.0f);
    }

    g.setColour(isActive ? APP_COLOR_TEXT_PRIMARY : APP_COLOR_TEXT_MUTED.withMultipliedAlpha(0.5f));
    g.setFont(getPopupMenuFont());

    // Leaves 22 px on the left for the mark and 10 on the right. A row 200 wide gives 168 px of
    // text; one of 32 or less gives 0, never a negative width. The left space is reserved for
    // unticked rows too, so labels line up.
    const juce::Rectangle<int> textArea(x + 22, y, w - 22 > 10 ? w - 32 : 0, h);
    g.drawText(text, textArea, juce::Justification::centredLeft, true);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour(APP_COLOR_TEXT_MUTED.withAlpha((juce::uint8) 0x99));
        g.drawText(shortcutKeyText, textArea, juce::Justification::centredRight, true);
    }
}

juce::Font SidePanelComboLookAndFeel::getPopupMenuFont()
{
    return AppFont::getFont(14.0f);
}

void SidePanelComboLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int,
                                             int, int, int, juce::ComboBox& box)
{
    const float w = (float) width;
    const float h = (float) height;
    const bool enabled = box.isEnabled();

    auto background = box.findColour(juce::ComboBox::backgroundColourId);
    // Pressed wins over hovered. The argument true counts child components as well, because the
    // box's text label lies over it and would otherwise end the hover.
    if (isButtonDown)
        background = background.brighter(0.1f);
    else if (box.isMouseOver(true))
        background = background.brighter(0.05f);
    // Applied last, so that it halves the opacity of whichever shade was chosen above.
    if (!enabled)
        background = background.withMultipliedAlpha(0.5f);

    g.setColour(background);
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 5.0f);

    if (box.hasKeyboardFocus(true))
    {
        g.setColour(box.findColour(juce::ComboBox::focusedOutlineColourId));
        g.drawRoundedRectangle(StyleGeometry::insetRect(w, h), 5.0f, 1.0f);
    }

    auto arrowColour = box.findColour(juce::ComboBox::arrowColourId);
    if (!enabled)
        arrowColour = arrowColour.withMultipliedAlpha(0.5f);

    // For a box of 120 by 24 the points are (103.5, 10.5), (107, 14) and (110.5, 10.5).
    juce::Path arrow;
    arrow.startNewSubPath(w - 16.5f, h / 2.0f - 1.5f);
    arrow.lineTo(w - 13.0f, h / 2.0f + 2.0f);
    arrow.lineTo(w - 9.5f, h / 2.0f - 1.5f);
    g.setColour(arrowColour);
    g.strokePath(arrow, juce::PathStrokeType(1.35f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font SidePanelComboLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return AppFont::getFont(13.0f);
}

void SidePanelComboLookAndFeel::drawResizableFrame(juce::Graphics&, int, int, const juce::BorderSize<int>&)
{
    // Resizable windows get no frame.
}
