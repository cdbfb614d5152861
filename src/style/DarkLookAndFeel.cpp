/*
 * Paints the common JUCE widgets with flat fills and picks the font sizes for their text. The
 * constructor fills the colour table that JUCE keeps inside a look-and-feel. The scrollbar, toggle
 * label, progress bar, text editor and combo box painters read it back through the widget's
 * findColour, so a colour set on one widget wins over the table. Button borders and popup menus
 * take theme constants directly and do not follow such overrides. No painter keeps data between
 * calls: its arguments, the widget's state and, for a sweeping progress bar, the clock decide the
 * picture.
 */
#include "style/DarkLookAndFeel.h"

#include "style/AppFont.h"
#include "style/StyleGeometry.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

// The V4 base constructor has already filled the table with its own scheme, so these calls replace
// single entries and any id not listed here keeps the V4 colour.
DarkLookAndFeel::DarkLookAndFeel()
{
    const juce::Colour transparent(0x00000000);

    // JUCE makes a menu window opaque when this colour is opaque. With zero alpha the corners
    // outside the rounded panel can show what lies behind the menu; the panel itself is filled in
    // drawPopupMenuBackground.
    setColour(juce::PopupMenu::backgroundColourId, transparent);
    setColour(juce::PopupMenu::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::PopupMenu::highlightedBackgroundColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x26));
    setColour(juce::PopupMenu::highlightedTextColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::ComboBox::backgroundColourId, APP_COLOR_SURFACE);
    setColour(juce::ComboBox::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::ComboBox::outlineColourId, APP_COLOR_BORDER);
    setColour(juce::ComboBox::arrowColourId, APP_COLOR_TEXT_MUTED);
    // Alpha 0x99 is 153 of 255, so the focus outline is the accent colour at 60 percent. The text
    // editor entry below uses the same value to keep both kinds of field alike.
    setColour(juce::ComboBox::focusedOutlineColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x99));
    setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::Label::backgroundColourId, transparent);
    setColour(juce::TextButton::buttonColourId, APP_COLOR_SURFACE_RAISED);
    setColour(juce::TextButton::buttonOnColourId, APP_COLOR_PRIMARY);
    setColour(juce::TextButton::textColourOffId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::TextButton::textColourOnId, juce::Colour(0xffffffff));
    setColour(juce::ListBox::backgroundColourId, APP_COLOR_SURFACE);
    setColour(juce::ListBox::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::ListBox::outlineColourId, APP_COLOR_BORDER_SUBTLE);
    setColour(juce::ScrollBar::thumbColourId, APP_COLOR_TEXT_MUTED.withAlpha((juce::uint8) 0x47));
    setColour(juce::ScrollBar::trackColourId, transparent);
    setColour(juce::TextEditor::backgroundColourId, APP_COLOR_SURFACE);
    setColour(juce::TextEditor::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::TextEditor::outlineColourId, APP_COLOR_BORDER);
    setColour(juce::TextEditor::focusedOutlineColourId, APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x99));
    setColour(juce::CaretComponent::caretColourId, APP_COLOR_PRIMARY);
    setColour(juce::AlertWindow::backgroundColourId, APP_COLOR_SURFACE_RAISED);
    setColour(juce::AlertWindow::textColourId, APP_COLOR_TEXT_PRIMARY);
    setColour(juce::AlertWindow::outlineColourId, APP_COLOR_BORDER);
    setColour(juce::ProgressBar::backgroundColourId, APP_COLOR_SURFACE);
    setColour(juce::ProgressBar::foregroundColourId, APP_COLOR_PRIMARY);
}

DarkLookAndFeel::~DarkLookAndFeel() = default;

DarkLookAndFeel& DarkLookAndFeel::getInstance()
{
    // Built on the first call and kept until the program exits. Because callers share it, a
    // setColour on this object changes every component that uses it.
    static DarkLookAndFeel instance;
    return instance;
}

void DarkLookAndFeel::drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                                    bool isScrollbarVertical, int thumbStartPosition, int thumbSize,
                                    bool isMouseOver, bool isMouseDown)
{
    // The constructor does not set this id, so the colour comes from the V4 scheme unless the bar
    // has its own.
    g.setColour(bar.findColour(juce::ScrollBar::backgroundColourId));
    g.fillRect(x, y, width, height);

    // withAlpha replaces the stored alpha instead of scaling it, so the thumb is drawn at 86
    // percent, or fully opaque while hovered or pressed, whatever alpha the table holds.
    const auto thumb = bar.findColour(juce::ScrollBar::thumbColourId)
                           .withAlpha(isMouseOver || isMouseDown ? 1.0f : 0.86f);
    // Keeps the thumb visible in very long content. The extra length is added after the start
    // position: a thumb of 5 at 40 is drawn from 40 to 56.
    const int length = std::max(thumbSize, 16);

    g.setColour(thumb);
    if (isScrollbarVertical)
        g.fillRect(x, thumbStartPosition, width, length);
    else
        g.fillRect(thumbStartPosition, y, length, height);
}

int DarkLookAndFeel::getDefaultScrollbarWidth()
{
    return 8;
}

void DarkLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                           const juce::Colour& backgroundColour,
                                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    auto colour = backgroundColour;
    // Pressed is tested first because a pressed button is normally hovered too; the stronger
    // brightening must win.
    if (shouldDrawButtonAsDown)
        colour = colour.brighter(0.08f);
    else if (shouldDrawButtonAsHighlighted)
        colour = colour.brighter(0.04f);

    const auto bounds = StyleGeometry::insetRect((float) button.getWidth(), (float) button.getHeight());
    g.setColour(colour);
    g.fillRoundedRectangle(bounds, 6.0f);

    // The border follows the hover flag alone: about 70 percent opaque (0xb2) when hovered, about
    // 50 percent (0x80) otherwise.
    g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) (shouldDrawButtonAsHighlighted ? 0xb2 : 0x80)));
    g.drawRoundedRectangle(bounds, 6.0f, 1.0f);
}

juce::Font DarkLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    // The size is fixed, so a taller button does not get larger text.
    return AppFont::getFont(14.0f);
}

void DarkLookAndFeel::drawToggleButton(juce::Graphics& g, juce::ToggleButton& button,
                                       bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const float width = (float) button.getWidth();
    const float height = (float) button.getHeight();
    // Switch height: three quarters of the button, at most 16, cut to whole pixels. A 20 px button
    // gives 15, a 24 px button gives 16.
    const float d = std::floor(std::min(0.75f * height, 16.0f));

    // Passes d as the width as well, although the switch comes out 1.75 times as wide; drawTickBox
    // works out the real width from the height.
    drawTickBox(g, button, 4.0f, (height - d) / 2.0f, d, d, button.getToggleState(), button.isEnabled(),
                shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    // Disabled text gets alpha 0x66, which is 40 percent, to match the factor drawTickBox uses for
    // a disabled switch.
    g.setColour(button.findColour(juce::ToggleButton::textColourId)
                    .withAlpha((juce::uint8) (button.isEnabled() ? 0xff : 0x66)));
    g.setFont(AppFont::getFont(14.0f));

    // Must grow with the switch: for d = 16 the track covers 4 to 32 and the text starts at 38,
    // leaving a gap of 6.
    const float textX = 1.75f * d + 10.0f;
    g.drawText(button.getButtonText(), juce::Rectangle<float>(textX, 0.0f, width - textX, height),
               juce::Justification::centredLeft, true);
}

// Draws a sliding switch instead of a tick. With x = 4 and h = 16 the track is 28 by 16 and the
// knob 12 wide; the knob sits at 6 when off and at 18 when on, 2 px from the nearer end in both
// cases.
void DarkLookAndFeel::drawTickBox(juce::Graphics& g, juce::Component&, float x, float y, float w, float h,
                                  bool ticked, bool isEnabled, bool, bool)
{
    juce::ignoreUnused(w);

    const float d = std::floor(std::min(h, 16.0f));
    // Centred in h, which matters when a caller passes a box higher than the 16 px limit.
    const juce::Rectangle<float> track(x, y + (h - d) / 2.0f, 1.75f * d, d);
    const float knob = d - 4.0f;
    const float factor = isEnabled ? 1.0f : 0.4f;
    // 255 when enabled, 102 when disabled.
    const auto trackAlpha = (juce::uint8) juce::roundToInt(factor * 255.0f);

    juce::Colour knobColour;
    float knobX = 0.0f;
    if (ticked)
    {
        g.setColour(juce::Colour(0xff575757).withAlpha(trackAlpha));
        knobColour = juce::Colour(0xffffffff);
        knobX = x - 2.0f + 1.75f * d - knob;
    }
    else
    {
        g.setColour(juce::Colour(0xff30302e).withAlpha(trackAlpha));
        knobColour = juce::Colour(0xff575757);
        knobX = x + 2.0f;
    }
    g.fillRoundedRectangle(track, d / 2.0f);

    g.setColour(knobColour.withMultipliedAlpha(factor));
    g.fillEllipse(knobX, track.getY() + 2.0f, knob, knob);
}

void DarkLookAndFeel::drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height,
                                      double progress, const juce::String&)
{
    const float w = (float) width;
    const float h = (float) height;
    const float radius = h / 2.0f;

    g.setColour(bar.findColour(juce::ProgressBar::backgroundColourId));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, radius);

    const auto foreground = bar.findColour(juce::ProgressBar::foregroundColourId);
    g.setColour(foreground);

    // A value outside 0 to 1 falls through to the sweep, and so does NaN, since both comparisons
    // are then false.
    if (progress >= 0.0 && progress <= 1.0)
    {
        // Never shorter than the bar is high, so the rounded ends stay round at small progress.
        g.fillRoundedRectangle(0.0f, 0.0f, std::max(h, (float) progress * w), h, radius);
        return;
    }

    // Indeterminate: a pill sweeps across once every 1.2 s; the owner's repaints animate it.
    const auto phase = (float) (juce::Time::getMillisecondCounter() % 1200);
    // The pill is 0.3 of the width and travels 1.3 widths, so it starts just outside the left edge
    // and ends just outside the right one. For a 200 px bar it starts at -60, is at 70 after 600
    // ms and nears 200 at the end, which hides the jump back.
    const float pillX = -0.3f * w + 1.3f * w * phase / 1200.0f;

    // Restores the caller's clip region on return. The clip keeps the pill inside the bar while it
    // enters and leaves.
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(0, 0, width, height);
    g.fillRoundedRectangle(pillX, 0.0f, 0.3f * w, h, radius);
}

void DarkLookAndFeel::fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    g.setColour(editor.findColour(juce::TextEditor::backgroundColourId));
    // The radius has to equal the one in drawTextEditorOutline, or the fill would show outside the
    // outline's corners.
    g.fillRoundedRectangle(0.0f, 0.0f, (float) width, (float) height, 6.0f);
}

void DarkLookAndFeel::drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor)
{
    // A disabled editor has no outline at all. A read-only one keeps the plain outline even with
    // focus, since nothing can be typed there.
    if (!editor.isEnabled())
        return;

    const bool focused = editor.hasKeyboardFocus(true) && !editor.isReadOnly();
    g.setColour(editor.findColour(focused ? juce::TextEditor::focusedOutlineColourId
                                          : juce::TextEditor::outlineColourId));
    g.drawRoundedRectangle(StyleGeometry::insetRect((float) width, (float) height), 6.0f, 1.0f);
}

void DarkLookAndFeel::drawPopupMenuBackground(juce::Graphics& g, int width, int height)
{
    const float w = (float) width;
    const float h = (float) height;

    g.setColour(juce::Colour(0x30000000));
    // A soft edge 1 px larger than the panel on each side. Its 9 px corners share their centres
    // with the panel's 8 px ones, so the rim is even; as the menu clips at its own bounds, the rim
    // shows only around the corners.
    g.fillRoundedRectangle(-1.0f, -1.0f, std::max(w + 2.0f, 0.0f), std::max(h + 2.0f, 0.0f), 9.0f);

    g.setColour(APP_COLOR_SURFACE_RAISED);
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 8.0f);

    // The light line under the top edge runs between the two 8 px corners, so it needs a menu
    // wider than 16 px; at 16 or less its width would be zero or negative.
    if (w - 8.0f > 8.0f)
    {
        g.setColour(juce::Colour(0x0cffffff));
        g.fillRect(8.0f, 1.0f, w - 16.0f, 1.0f);
    }

    g.setColour(APP_COLOR_BORDER);
    g.drawRoundedRectangle(StyleGeometry::insetRect(w, h), 8.0f, 1.0f);
}

// Paints one row in layers: highlight, label, shortcut, submenu arrow, tick. The highlight has to
// come first or it would tint the text. The item's icon and own text colour are not used.
void DarkLookAndFeel::drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator,
                                        bool isActive, bool isHighlighted, bool isTicked, bool hasSubMenu,
                                        const juce::String& text, const juce::String& shortcutKeyText,
                                        const juce::Drawable*, const juce::Colour*)
{
    const int x = area.getX();
    const int y = area.getY();
    const int w = area.getWidth();
    const int h = area.getHeight();

    if (isSeparator)
    {
        g.setColour(APP_COLOR_BORDER_SUBTLE);
        g.fillRect(juce::Rectangle<int>(x + 12, y + h / 2, std::max(w - 24, 0), 1));
        return;
    }

    juce::Colour textColour = APP_COLOR_TEXT_PRIMARY;
    // An inactive row is never highlighted, even under the mouse; it gets half-transparent muted
    // text instead.
    if (isActive && isHighlighted)
    {
        g.setColour(APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x24));
        g.fillRoundedRectangle(juce::Rectangle<float>((float) x + 6.0f, (float) y + 1.0f,
                                                      (float) std::max(w - 12, 0), (float) std::max(h - 2, 0)),
                               5.0f);
    }
    else if (!isActive)
    {
        textColour = APP_COLOR_TEXT_MUTED.withAlpha((juce::uint8) 0x80);
    }

    // Label and shortcut share this rectangle, one aligned to each side, with 16 px kept free at
    // both ends. The width is held at 0 for rows narrower than that.
    const juce::Rectangle<int> textArea(x + 16, y, std::max(w - 32, 0), h);
    g.setFont(getPopupMenuFont());
    g.setColour(textColour);
    g.drawFittedText(text, textArea, juce::Justification::centredLeft, 1);

    if (shortcutKeyText.isNotEmpty())
    {
        g.setColour(APP_COLOR_TEXT_MUTED.withAlpha((juce::uint8) 0x99));
        g.drawFittedText(shortcutKeyText, textArea, juce::Justification::centredRight, 1);
    }

    if (hasSubMenu)
    {
        // In a row at the origin, 200 wide and 24 high, the arrow runs from x = 184 to its tip at
        // 187.5, centred on y = 12.
        const float t = (float) (x + w) - 16.0f;
        const float c = (float) y + (float) h / 2.0f;
        juce::Path arrow;
        arrow.addTriangle(t, c - 3.5f, t, c + 3.5f, t + 3.5f, c);
        g.setColour(APP_COLOR_TEXT_MUTED);
        g.fillPath(arrow);
    }

    if (isTicked)
    {
        // Fits the tick into a square as wide as the row is high, at the right end, with 7 px free
        // on each side. A row 200 by 24 gives u = 10 and the points (183, 12), (186.5, 17) and
        // (193, 7). Rows of 14 px or less give u = 0.
        const float u = (float) std::max(h - 14, 0);
        const float t = (float) (x + w - h) + 7.0f;
        const float top = (float) y + 7.0f;
        juce::Path tick;
        tick.startNewSubPath(t, top + u / 2.0f);
        tick.lineTo(t + 0.35f * u, top + u);
        tick.lineTo(t + u, top);
        g.setColour(APP_COLOR_PRIMARY);
        g.strokePath(tick, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

juce::Font DarkLookAndFeel::getPopupMenuFont()
{
    // JUCE's default item sizing measures text with this font too, so a new size changes the width
    // of menus as well as their text.
    return AppFont::getFont(13.5f);
}

void DarkLookAndFeel::drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int, int, int,
                                   int, juce::ComboBox& box)
{
    const float w = (float) width;
    const float h = (float) height;

    auto background = box.findColour(juce::ComboBox::backgroundColourId);
    if (isButtonDown)
        background = background.brighter(0.06f);
    g.setColour(background);
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 6.0f);

    g.setColour(box.findColour(box.hasKeyboardFocus(true) ? juce::ComboBox::focusedOutlineColourId
                                                           : juce::ComboBox::outlineColourId));
    g.drawRoundedRectangle(StyleGeometry::insetRect(w, h), 6.0f, 1.0f);

    // Placed from the right edge; the button rectangle JUCE passes is ignored. A box of 120 by 24
    // gets (102, 10), (106, 14), (110, 10).
    juce::Path arrow;
    arrow.startNewSubPath(w - 18.0f, h / 2.0f - 2.0f);
    arrow.lineTo(w - 14.0f, h / 2.0f + 2.0f);
    arrow.lineTo(w - 10.0f, h / 2.0f - 2.0f);
    g.setColour(box.findColour(juce::ComboBox::arrowColourId));
    g.strokePath(arrow, juce::PathStrokeType(1.5f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

juce::Font DarkLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return AppFont::getFont(13.5f);
}

juce::Font DarkLookAndFeel::getLabelFont(juce::Label&)
{
    // Returned whatever the label is, so a font given to a single label with setFont is not
    // consulted here.
    return AppFont::getFont(14.0f);
}

void DarkLookAndFeel::drawResizableFrame(juce::Graphics&, int, int, const juce::BorderSize<int>&)
{
    // Resizable windows get no frame.
}
