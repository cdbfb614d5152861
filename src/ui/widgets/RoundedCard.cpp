/*
 * Frames one borrowed component in a filled, rounded card, inset by the padding. One shared
 * routine draws the outline both beneath the content and again above it.
 */
#include "ui/widgets/RoundedCard.h"

#include "style/Theme.h"

#include <algorithm>

RoundedCard::RoundedCard() : backgroundColour(APP_COLOR_SURFACE), borderColour(APP_COLOR_BORDER)
{
    setOpaque(false);
}

void RoundedCard::setContentComponent(juce::Component* newContent)
{
    if (content != nullptr)
        removeChildComponent(content);

    content = newContent;

    if (content != nullptr)
    {
        content->setVisible(true);
        addAndMakeVisible(content);
        // Adding a child does not resize the card, so the new content is laid out here.
        resized();
    }
}

void RoundedCard::resized()
{
    if (content != nullptr)
        content->setBounds(padding, padding, std::max(getWidth() - 2 * padding, 0),
                           std::max(getHeight() - 2 * padding, 0));
}

void RoundedCard::paint(juce::Graphics& g)
{
    g.setColour(backgroundColour);
    g.fillRoundedRectangle(getLocalBounds().toFloat(), cornerRadius);
    drawOutline(g);
}

void RoundedCard::paintOverChildren(juce::Graphics& g)
{
    // The content may paint over the edge; the outline stays on top.
    drawOutline(g);
}

void RoundedCard::drawOutline(juce::Graphics& g) const
{
    g.setColour(borderColour.withAlpha((juce::uint8) 0x8c));
    // The half-pixel inset keeps the one-pixel stroke inside the bounds: at width 100 its centre
    // runs from 0.5 to 99.5.
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(getWidth() - 1, 0), (float) std::max(getHeight() - 1, 0),
                           cornerRadius, 1.0f);
}
