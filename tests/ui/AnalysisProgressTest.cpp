// The progress popup's value and painting, the backdrop that covers the view, and the channel
// workers report into.

#include "ui/AnalysisBackdrop.h"
#include "ui/AnalysisProgressChannel.h"
#include "ui/AnalysisProgressPopup.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <limits>
#include <utility>

namespace
{
// Draws the component and its children straight into an image of its own size, with no window
// involved. The image starts out fully transparent, so a pixel read back holds just what was
// painted, alpha included, which the backdrop test relies on.
juce::Image paint(juce::Component& component)
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g(image);
    component.paintEntireComponent(g, true);
    return image;
}

// Length of the run of light fill pixels on the bar's middle row, starting at its left end.
int fillRun(const juce::Image& image)
{
    // The popup is 399 pixels wide and the bar leaves 31 free on both sides. Row 63 crosses its
    // middle.
    int x = 31;
    // The track's red is 0x19 and the fill is lighter than 0x60, so the run stops at the first
    // track pixel.
    while (x < image.getWidth() && image.getPixelAt(x, 63).getRed() > 0x60)
        ++x;
    return x - 31;
}
} // namespace

TEST(AnalysisProgressPopup, ClampsProgressAndRoundsThePercentage)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        double value;
        double stored;
        const char* text;
    };
    // The text rounds halves up: 0.125 is 12.5 percent and reads 13%, while 0.004 is 0.4 percent
    // and reads 0%. NaN has to become 0, because a stored NaN would fail the comparison below.
    const Case cases[] = {
        {0.5, 0.5, "50%"},   {0.004, 0.004, "0%"}, {0.125, 0.125, "13%"},
        {1.2, 1.0, "100%"},  {-1.0, 0.0, "0%"},    {std::numeric_limits<double>::quiet_NaN(), 0.0, "0%"},
    };
    AnalysisProgressPopup popup;
    for (const auto& c : cases)
    {
        popup.setProgress(c.value);
        EXPECT_DOUBLE_EQ(popup.getProgress(), c.stored) << c.value;
        EXPECT_EQ(popup.getPercentageText(), c.text) << c.value;
    }
    popup.setProgress(0.5);
    EXPECT_FLOAT_EQ(popup.getFillWidth(), (399.0f - 62.0f) / 2.0f);
}

TEST(AnalysisProgressPopup, PaintsAFillAsLongAsTheProgressSays)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    AnalysisProgressPopup popup;
    ASSERT_EQ(popup.getBounds(), juce::Rectangle<int>(0, 0, 399, 98));

    for (double value : {0.1, 0.25, 0.4})
    {
        popup.setProgress(value);
        const auto image = paint(popup);
        // The bar is 399 - 62 = 337 pixels long, so 0.1 gives 33.7 pixels. The tolerance of one
        // pixel covers the partly filled pixel at the end.
        const float expected = 337.0f * (float) value;
        EXPECT_NEAR(fillRun(image), expected, 1.0) << value;
        EXPECT_EQ(image.getPixelAt(31 + (int) expected + 5, 63).getRed(), 0x19) << "track after the fill";
    }

    popup.setProgress(0.0);
    EXPECT_EQ(fillRun(paint(popup)), 0);
    const auto empty = paint(popup);
    EXPECT_EQ(empty.getPixelAt(5, 90), juce::Colour(0xff333333)) << "plate";
}

TEST(AnalysisBackdrop, DimsAndTakesEveryClick)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    juce::Component view;
    juce::TextButton below("below");
    AnalysisBackdrop backdrop;
    view.setSize(300, 200);
    view.setVisible(true);
    below.setBounds(10, 10, 100, 40);
    backdrop.setBounds(view.getLocalBounds());
    view.addAndMakeVisible(below);
    // Has to be added after the button: later siblings lie in front, and the hit tests below
    // expect the backdrop over it.
    view.addAndMakeVisible(backdrop);

    for (auto point : {juce::Point<int>(20, 20), juce::Point<int>(0, 0), juce::Point<int>(299, 199)})
        EXPECT_EQ(view.getComponentAt(point), &backdrop);

    const auto image = paint(backdrop);
    // Black at alpha 0x66, which is 40 percent, with no colour of its own.
    EXPECT_EQ(image.getPixelAt(150, 100).getARGB(), 0x66000000u);
}

TEST(AnalysisProgressChannel, StoresClampedValuesAndTheLatestText)
{
    AnalysisProgressChannel channel;
    // Leaves a value and a text behind that start() must replace.
    channel.report(0.7, "old");
    channel.start("Loading audio...");
    auto snapshot = channel.read();
    EXPECT_TRUE(snapshot.busy);
    EXPECT_EQ(snapshot.progress, 0.0);
    EXPECT_EQ(snapshot.text, "Loading audio...");

    const std::pair<double, double> values[] = {
        {0.25, 0.25}, {1.2, 1.0}, {-0.5, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.0}};
    for (const auto& [reported, stored] : values)
    {
        channel.report(reported, "Analyzing...");
        EXPECT_EQ(channel.getProgress(), stored) << reported;
    }
    channel.finish();
    snapshot = channel.read();
    EXPECT_FALSE(snapshot.busy);
    EXPECT_EQ(snapshot.text, "Analyzing...");
}
