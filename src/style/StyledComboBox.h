#pragma once

// A combo box in the grey side-panel style, drawn by the shared SidePanelComboLookAndFeel once its
// owner has called applyStyle().

#include <juce_gui_basics/juce_gui_basics.h>

class StyledComboBox : public juce::ComboBox
{
public:
    using juce::ComboBox::ComboBox;
    ~StyledComboBox() override;

    void applyStyle();
};
