/*
 * Gives a combo box fixed grey colours and the shared look-and-feel in applyStyle, and lets go of
 * that look-and-feel on destruction.
 */
#include "style/StyledComboBox.h"

#include "style/SidePanelComboLookAndFeel.h"

StyledComboBox::~StyledComboBox()
{
    // Detached here, while the base combo box is still whole.
    setLookAndFeel(nullptr);
}

void StyledComboBox::applyStyle()
{
    setColour(juce::ComboBox::backgroundColourId, juce::Colour(0xff30302e));
    setColour(juce::ComboBox::textColourId, juce::Colour(0xffe6e6e6));
    setColour(juce::ComboBox::outlineColourId, juce::Colour(0x00000000));
    setColour(juce::ComboBox::arrowColourId, juce::Colour(0xffe6e6e6));
    setColour(juce::ComboBox::focusedOutlineColourId, juce::Colour(0xff3e3e3e));
    setLookAndFeel(&SidePanelComboLookAndFeel::getInstance());
}
