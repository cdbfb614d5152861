#pragma once

// Draws the in-window menu bar and the menus that drop from it: a flat bar with a faint bottom
// line, accent-tinted items, rounded menus with an icon or tick column, submenu arrows and
// shortcut texts. Owned by the main view; its menu bar must drop it before the view destroys it.

#include <juce_gui_basics/juce_gui_basics.h>

class CustomMenuBarLookAndFeel : public juce::LookAndFeel_V4
{
public:
    CustomMenuBarLookAndFeel();
    ~CustomMenuBarLookAndFeel() override;

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;
    void getIdealPopupMenuItemSize(const juce::String& text, bool isSeparator, int standardMenuItemHeight,
                                   int& idealWidth, int& idealHeight) override;

    void drawMenuBarBackground(juce::Graphics& g, int width, int height, bool isMouseOverBar,
                               juce::MenuBarComponent& bar) override;
    void drawMenuBarItem(juce::Graphics& g, int width, int height, int itemIndex, const juce::String& itemText,
                         bool isMouseOverItem, bool isMenuOpen, bool isMouseOverBar,
                         juce::MenuBarComponent& bar) override;

    void drawResizableFrame(juce::Graphics& g, int w, int h, const juce::BorderSize<int>& border) override;
};
