#pragma once

// A plain rounded container for one borrowed component: the main view's workspace and the piano
// roll's workspace view frame their contents with it.

#include <juce_gui_basics/juce_gui_basics.h>

class RoundedCard : public juce::Component
{
public:
    RoundedCard();

    // The previous content is only removed from the card's children, never deleted.
    void setContentComponent(juce::Component* newContent);
    juce::Component* getContentComponent() const noexcept { return content; }

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    float cornerRadius = 8.0f;
    juce::Colour backgroundColour;
    juce::Colour borderColour;
    int padding = 0;

private:
    void drawOutline(juce::Graphics& g) const;

    juce::Component* content = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(RoundedCard)
};
