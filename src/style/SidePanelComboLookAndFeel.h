#pragma once

// Draws the combo boxes of the side panels and the settings page, and their dropdown lists, in
// neutral greys. Everything it does not draw itself looks as in DarkLookAndFeel.

#include "style/DarkLookAndFeel.h"

class SidePanelComboLookAndFeel : public DarkLookAndFeel
{
public:
    SidePanelComboLookAndFeel();
    ~SidePanelComboLookAndFeel() override;

    static SidePanelComboLookAndFeel& getInstance();

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;

    void drawResizableFrame(juce::Graphics& g, int w, int h, const juce::BorderSize<int>& border) override;
};
