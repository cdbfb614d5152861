// The card lays its borrowed content out inside the padding and draws its outline over it.

#include "ui/widgets/RoundedCard.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
// Opaque red has a green value of 0, so any green in a painted pixel must come from what the card
// draws over this content.
struct SolidContent : juce::Component
{
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colours::red); }
};

// Renders off screen, children included, so no window is needed. The component must already have a
// size, since the image takes its dimensions from it.
juce::Image paint(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}
} // namespace

TEST(RoundedCard, PlacesContentInsideThePaddingNeverNegative)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        int padding, width, height;
        juce::Rectangle<int> expected;
    };
    // Padding comes off both sides: 100 x 50 with padding 10 leaves 80 x 30. At 15 x 15 the
    // subtraction would give -5, so the expected size stops at 0 while the origin stays at the
    // padding.
    const Case cases[] = {
        {0, 100, 50, {0, 0, 100, 50}},
        {10, 100, 50, {10, 10, 80, 30}},
        {10, 15, 15, {10, 10, 0, 0}},
        {10, 0, 0, {10, 10, 0, 0}},
    };
    for (const auto& c : cases)
    {
        RoundedCard card;
        juce::Component content;
        card.padding = c.padding;
        card.setContentComponent(&content);
        card.setSize(c.width, c.height);
        EXPECT_EQ(content.getBounds(), c.expected) << "padding " << c.padding << ", " << c.width << " x " << c.height;
        // The content is declared after the card and so destroyed first; the card has to let go of
        // it before that.
        card.setContentComponent(nullptr);
    }
}

TEST(RoundedCard, ReplacingContentKeepsTheOldComponentAliveAndShowsTheNewOne)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    RoundedCard card;
    card.setSize(60, 40);
    auto first = std::make_unique<juce::Component>();
    juce::Component second;
    // Hidden beforehand, so the visibility check below can pass only if the card shows its new
    // content itself.
    second.setVisible(false);

    card.setContentComponent(first.get());
    card.setContentComponent(&second);

    EXPECT_EQ(first->getParentComponent(), nullptr);
    EXPECT_EQ(second.getParentComponent(), &card);
    EXPECT_TRUE(second.isVisible());
    EXPECT_EQ(second.getBounds(), juce::Rectangle<int>(0, 0, 60, 40));
    EXPECT_EQ(card.getContentComponent(), &second);
    EXPECT_EQ(card.getNumChildComponents(), 1);
    card.setContentComponent(nullptr);
}

TEST(RoundedCard, FillsWithTheBackgroundAndOutlinesOverTheContent)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    RoundedCard card;
    card.cornerRadius = 0.0f;
    card.backgroundColour = juce::Colour(0xff102030);
    card.borderColour = juce::Colours::white;
    card.padding = 4;
    card.setSize(40, 30);
    const auto background = paint(card);
    EXPECT_EQ(background.getPixelAt(20, 15), juce::Colour(0xff102030));

    // Content covering the whole card: the outline must still show on its edge.
    SolidContent content;
    // The card is not resized after this, so the new padding takes effect through the layout done
    // when the content is set.
    card.padding = 0;
    card.setContentComponent(&content);
    const auto image = paint(card);
    EXPECT_EQ(image.getPixelAt(20, 15), juce::Colours::red);
    const auto edge = image.getPixelAt(20, 0);
    // Green runs from 0 for bare red to 0xff for solid white; white at half alpha would give about
    // 0x80, inside both bounds.
    EXPECT_GT(edge.getGreen(), 0x60) << "outline drawn over the content";
    EXPECT_LT(edge.getGreen(), 0xff) << "outline uses the border colour at reduced alpha";
    card.setContentComponent(nullptr);
}
