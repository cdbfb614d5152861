#pragma once

// The styled buttons of the toolbar, the piano-roll frame and the parameter panel. JUCE supplies
// clicking, toggling and callbacks; these classes only draw. `Button` and `ToggleButton` share
// their names with JUCE's classes: refer to JUCE's with the juce:: prefix.

#include <juce_gui_basics/juce_gui_basics.h>

// Image button: a strip of three double-resolution frames stacked vertically (normal,
// highlighted, pressed or disabled), drawn at half size, optionally with text.
class Button : public juce::TextButton
{
public:
    explicit Button(juce::Image image);

    void setImage(juce::Image newImage);
    void setTextPosition(int x, int y);
    void setEnabled(bool shouldBeEnabled);

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image image;
    int textX = 0;
    int textY = 0;
};

// Image toggle: a strip of four double-resolution frames (off, off highlighted, on, on
// highlighted), drawn at half size.
class ToggleButton : public juce::ToggleButton
{
public:
    ToggleButton();

    void setImage(juce::Image newImage);
    void setEnabled(bool shouldBeEnabled);

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;

private:
    juce::Image image;
};

// Switch-style toggle with a label, drawn by the shared DarkLookAndFeel. Only the switch and a
// small margin answer the mouse, not the label.
class StyledToggleButton : public juce::ToggleButton
{
public:
    using juce::ToggleButton::ToggleButton;
    ~StyledToggleButton() override;

    void applyStyle();
    bool hitTest(int x, int y) override;
};

// Small grey text button of the parameter panel; its toggle state is not shown.
class CompactSelectionButton : public juce::TextButton
{
public:
    using juce::TextButton::TextButton;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};

// Round radio mark with a label.
class RadioButton : public juce::ToggleButton
{
public:
    using juce::ToggleButton::ToggleButton;

    void paintButton(juce::Graphics& g, bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
};

// Toolbar tool button: a drawable icon on a rounded background, filled with the accent while the
// owner marks it active.
class ToolButton : public juce::DrawableButton
{
public:
    using juce::DrawableButton::DrawableButton;

    void paint(juce::Graphics& g) override;

    bool isActive = false;
};
