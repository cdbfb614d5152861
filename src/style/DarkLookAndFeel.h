/*
 * Overrides the JUCE hooks through which widgets ask how to paint themselves and which font to
 * use. JUCE calls them virtually while a component paints or lays itself out. The class adds no
 * data of its own: its only state is the inherited colour table. Some hooks use others,
 * drawToggleButton calling drawTickBox and drawPopupMenuItem calling getPopupMenuFont, so
 * overriding the inner one in a subclass also changes the outer one.
 */
#pragma once

// The program's base look-and-feel: JUCE's V4 widgets recoloured with the theme, drawn with
// rounded shapes and given the UI font. One shared instance serves most components; components
// that install it must set their look-and-feel back to none before they are destroyed.

#include <juce_gui_basics/juce_gui_basics.h>

// Open to derivation: a subclass starts with the colours set by this constructor and replaces the
// entries it needs.
class DarkLookAndFeel : public juce::LookAndFeel_V4
{
public:
    DarkLookAndFeel();
    ~DarkLookAndFeel() override;

    static DarkLookAndFeel& getInstance();

    void drawScrollbar(juce::Graphics& g, juce::ScrollBar& bar, int x, int y, int width, int height,
                       bool isScrollbarVertical, int thumbStartPosition, int thumbSize, bool isMouseOver,
                       bool isMouseDown) override;
    int getDefaultScrollbarWidth() override;

    void drawButtonBackground(juce::Graphics& g, juce::Button& button, const juce::Colour& backgroundColour,
                              bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getTextButtonFont(juce::TextButton& button, int buttonHeight) override;

    void drawToggleButton(juce::Graphics& g, juce::ToggleButton& button, bool shouldDrawButtonAsHighlighted,
                          bool shouldDrawButtonAsDown) override;
    void drawTickBox(juce::Graphics& g, juce::Component& component, float x, float y, float w, float h,
                     bool ticked, bool isEnabled, bool shouldDrawButtonAsHighlighted,
                     bool shouldDrawButtonAsDown) override;

    // A progress outside 0 to 1 selects the moving, indeterminate display. textToShow is not
    // drawn.
    void drawProgressBar(juce::Graphics& g, juce::ProgressBar& bar, int width, int height, double progress,
                         const juce::String& textToShow) override;

    // JUCE calls this before the text is painted and the outline hook after it, so the outline
    // lies on top.
    void fillTextEditorBackground(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;
    void drawTextEditorOutline(juce::Graphics& g, int width, int height, juce::TextEditor& editor) override;

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override;
    void drawPopupMenuItem(juce::Graphics& g, const juce::Rectangle<int>& area, bool isSeparator, bool isActive,
                           bool isHighlighted, bool isTicked, bool hasSubMenu, const juce::String& text,
                           const juce::String& shortcutKeyText, const juce::Drawable* icon,
                           const juce::Colour* textColour) override;
    juce::Font getPopupMenuFont() override;

    void drawComboBox(juce::Graphics& g, int width, int height, bool isButtonDown, int buttonX, int buttonY,
                      int buttonW, int buttonH, juce::ComboBox& box) override;
    juce::Font getComboBoxFont(juce::ComboBox& box) override;

    juce::Font getLabelFont(juce::Label& label) override;

    void drawResizableFrame(juce::Graphics& g, int w, int h, const juce::BorderSize<int>& border) override;
};
