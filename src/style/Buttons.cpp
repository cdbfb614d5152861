/*
 * Paints the buttons from their current state. The two image classes size themselves from a
 * stacked strip and cut one frame out of it by state; without an image they fall back to a rounded
 * fill. The radio, compact and tool buttons draw plain shapes instead, and the switch leaves its
 * drawing to the shared DarkLookAndFeel once applyStyle has run. Geometry comes from the
 * component's size at paint time, so a resize leaves no stored layout to update.
 */
#include "style/Buttons.h"

#include "style/AppFont.h"
#include "style/DarkLookAndFeel.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
float cornerRadiusForWidth(int width)
{
    return width > 40 ? 13.0f : 3.5f;
}
} // namespace

//==============================================================================
Button::Button(juce::Image imageToUse) : juce::TextButton(juce::String()), image(std::move(imageToUse))
{
    // Three frames at double resolution make the button half as wide and a sixth as high as the
    // strip: 80 x 180 gives 40 x 30. Without a valid image the size is left to the owner.
    if (image.isValid())
        setSize((image.getWidth() + 1) / 2, (image.getHeight() + 1) / 6);

    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void Button::setImage(juce::Image newImage)
{
    image = std::move(newImage);
    // Unlike the constructor, an invalid image shrinks the button to nothing, so an owner that
    // wants the plain filled look must set the bounds again afterwards.
    if (image.isValid())
        setSize((image.getWidth() + 1) / 2, (image.getHeight() + 1) / 6);
    else
        setSize(0, 0);
    repaint();
}

void Button::setTextPosition(int x, int y)
{
    textX = x;
    textY = y;
}

// Hides JUCE's non-virtual setEnabled to keep the cursor in step; a call through a juce::Component
// pointer changes the state but not the cursor.
void Button::setEnabled(bool shouldBeEnabled)
{
    juce::Component::setEnabled(shouldBeEnabled);
    setMouseCursor(shouldBeEnabled ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

void Button::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    const int width = getWidth();
    const int height = getHeight();
    const bool enabled = isEnabled();

    if (image.isValid())
    {
        const int w = image.getWidth();
        const int h = image.getHeight();
        // Disabled shares the pressed frame and wins over the highlight. For an 80 x 180 strip,
        // frame 1 is read from y = 60 as 80 x 60 and drawn at 40 x 30, centred.
        const int frame = (shouldDrawButtonAsDown || !enabled) ? 2 : (shouldDrawButtonAsHighlighted ? 1 : 0);
        g.drawImage(image, (width - w / 2) / 2, (height - h / 6) / 2, w / 2, h / 6, 0, frame * h / 3, w, h / 3);
    }
    else
    {
        auto colour = findColour(juce::TextButton::buttonColourId)
                          .withMultipliedSaturation(hasKeyboardFocus(true) ? 1.3f : 0.9f)
                          .withMultipliedAlpha(enabled ? 1.0f : 0.5f);

        if (shouldDrawButtonAsHighlighted || shouldDrawButtonAsDown)
            colour = colour.contrasting(shouldDrawButtonAsDown ? 0.2f : 0.05f);

        if (shouldDrawButtonAsDown)
            colour = findColour(juce::TextButton::buttonOnColourId);

        g.setColour(colour);
        g.fillRoundedRectangle(0.0f, 0.0f, (float) width, (float) height, cornerRadiusForWidth(width));
    }

    g.setFont(getLookAndFeel().getTextButtonFont(*this, height));
    if (!enabled)
        g.setColour(juce::Colour(0xff3e3e3e));
    else
        g.setColour(findColour(shouldDrawButtonAsHighlighted ? juce::TextButton::textColourOnId
                                                             : juce::TextButton::textColourOffId));
    // The text box keeps the button's full size and is only shifted, so a position of (5, 0) moves
    // the centred text 5 pixels right.
    g.drawText(getButtonText(), juce::Rectangle<int>(textX, textY, width, height), juce::Justification::centred,
               true);
}

//==============================================================================
ToggleButton::ToggleButton()
{
    setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void ToggleButton::setImage(juce::Image newImage)
{
    image = std::move(newImage);
    // Four double-resolution frames, hence an eighth of the height: 80 x 160 gives 40 x 20.
    if (image.isValid())
        setSize((image.getWidth() + 1) / 2, (image.getHeight() + 1) / 8);
    else
        setSize(0, 0);
    repaint();
}

void ToggleButton::setEnabled(bool shouldBeEnabled)
{
    juce::Component::setEnabled(shouldBeEnabled);
    setMouseCursor(shouldBeEnabled ? juce::MouseCursor::PointingHandCursor : juce::MouseCursor::NormalCursor);
}

// Disabling fades the whole component through its alpha, so image, fill and text need no dimmed
// variants. Because an unchanged alpha sends no notification, setting it while painting does not
// cause endless repaints.
void ToggleButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool)
{
    // JUCE stores the alpha as a byte and notifies only when that byte changes.
    setAlpha(isEnabled() ? 1.0f : 0.3f);

    const int width = getWidth();
    const int height = getHeight();
    const bool on = getToggleState();

    if (image.isValid())
    {
        const int w = image.getWidth();
        const int h = image.getHeight();
        const int frameHeight = h / 4;
        // The toggle state picks the pair and the highlight the frame within it: on and
        // highlighted is frame 3, which in an 80 x 160 strip starts at y = 120 and is 40 high.
        const int frame = (on ? 2 : 0) + (shouldDrawButtonAsHighlighted ? 1 : 0);
        const int destWidth = (w + 1) / 2;
        const int destHeight = (frameHeight + 1) / 2;
        g.drawImage(image, (width - destWidth) / 2, (height - destHeight) / 2, destWidth, destHeight, 0,
                    frame * h / 4, w, frameHeight);
    }
    else
    {
        g.setColour(juce::Colour(shouldDrawButtonAsHighlighted ? 0xff727272 : 0xff565656));
        g.fillRoundedRectangle(0.0f, 0.0f, (float) width, (float) height, cornerRadiusForWidth(width));
    }

    // withPointHeight replaces the height just given, so 14 counts as a point size and not as
    // JUCE's usual ascent-plus-descent height.
    g.setFont(juce::Font("Montserrat", "Medium", 14.0f).withPointHeight(14.0f));
    g.setColour(juce::Colour(on ? 0xffe6e6e6 : 0xff9b9b9b));
    g.drawText(getButtonText(), juce::Rectangle<int>(0, 0, width, height), juce::Justification::centred, true);
}

//==============================================================================
StyledToggleButton::~StyledToggleButton()
{
    setLookAndFeel(nullptr);
}

void StyledToggleButton::applyStyle()
{
    setColour(juce::ToggleButton::textColourId, APP_COLOR_TEXT_PRIMARY);
    // The button refers to the shared look without owning it; the destructor clears the reference.
    setLookAndFeel(&DarkLookAndFeel::getInstance());
}

bool StyledToggleButton::hitTest(int x, int)
{
    // The reach follows the switch's size. A 20 pixel high button has a switch 15 high and answers
    // x from 0 to 34 (15 * 1.75 + 8, cut to a whole number); from 22 pixels up the switch stays at
    // 16 and the edge at 36.
    const float switchHeight = std::floor(std::min(0.75f * (float) getHeight(), 16.0f));
    const int rightEdge = (int) (switchHeight * 1.75f + 8.0f);
    return x >= 0 && x <= rightEdge;
}

//==============================================================================
void CompactSelectionButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted,
                                         bool shouldDrawButtonAsDown)
{
    const int width = getWidth();
    const int height = getHeight();

    const juce::uint32 fill = shouldDrawButtonAsDown ? 0xff424241 : (shouldDrawButtonAsHighlighted ? 0xff393937 : 0xff30302e);
    g.setColour(juce::Colour(fill));
    g.fillRoundedRectangle(0.0f, 0.0f, (float) width, (float) height, 5.0f);

    g.setColour(juce::Colour(isEnabled() ? 0xffe6e6e6 : 0x80e6e6e6));
    g.setFont(AppFont::getFont(13.0f));
    g.drawFittedText(getButtonText(), juce::Rectangle<int>(3, 0, std::max(width - 6, 0), std::max(height, 0)),
                     juce::Justification::centred, 1);
}

//==============================================================================
void RadioButton::paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool)
{
    const int width = getWidth();
    const float middle = (float) getHeight() / 2.0f;
    const bool on = getToggleState();

    const juce::Colour ring(on ? 0xffffffff : (shouldDrawButtonAsHighlighted ? 0xff9b9b9b : 0xff515151));
    g.setColour(ring);
    // Ring and dot share the centre (12, middle + 1): the ring spans x 4 to 20 and the dot 7 to
    // 17. Move both together.
    g.drawEllipse(4.0f, middle - 7.0f, 16.0f, 16.0f, 1.0f);

    if (on)
    {
        g.setColour(juce::Colour(0xffffffff));
        g.fillEllipse(7.0f, middle - 4.0f, 10.0f, 10.0f);
    }

    // An unselected label takes the ring's colour and so brightens with it on hover. Disabling
    // dims the label alone.
    auto textColour = on ? juce::Colour(0xffe6e6e6) : ring;
    if (!isEnabled())
        textColour = textColour.withMultipliedAlpha(0.5f);

    g.setColour(textColour);
    g.setFont(AppFont::getFont(15.0f));
    // The label starts at x = 30 and stops 2 pixels short of the edge: a width of 100 leaves 68,
    // and 32 or less leaves 0 instead of a negative width.
    g.drawFittedText(getButtonText(), juce::Rectangle<int>(30, 0, width - 30 > 2 ? width - 32 : 0, getHeight()),
                     juce::Justification::centredLeft, 1);
}

//==============================================================================
void ToolButton::paint(juce::Graphics& g)
{
    const juce::Rectangle<float> area(2.0f, 2.0f, (float) std::max(getWidth() - 4, 0),
                                      (float) std::max(getHeight() - 4, 0));
    const float radius = 6.0f;

    // Active wins over hover. isActive is a plain field, so whoever changes it must also ask for a
    // repaint.
    if (isActive)
    {
        g.setColour(APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0xd9));
        g.fillRoundedRectangle(area, radius);

        // A sheen over the upper part.
        g.setColour(juce::Colour(0x18ffffff));
        g.fillRoundedRectangle(2.0f, 2.0f, area.getWidth(), std::min(area.getHeight(), 0.45f * area.getHeight()),
                               radius);
    }
    else if (isMouseOver(false))
    {
        g.setColour(APP_COLOR_SURFACE_RAISED.brighter(0.06f));
        g.fillRoundedRectangle(area, radius);
        g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x80));
        g.drawRoundedRectangle(area, radius, 0.75f);
    }

    // The framework's own paint: release bookkeeping, the drawable, the painted state.
    juce::DrawableButton::paint(g);
}
