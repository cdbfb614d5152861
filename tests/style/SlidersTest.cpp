/*
 * Checks the SliderBox rules for rounding, cursor, text editor colours and painting. Rounding is
 * tested by calling snapValue directly with a drag mode, so no mouse events are needed, and a
 * separate test shows that setValue keeps fractions. The editor and painting tests give the box a
 * size first, then open its text box or render it into an image.
 */
#include "StyleTestSupport.h"
#include "style/Sliders.h"

#include <gtest/gtest.h>

TEST(SliderBox, AbsoluteDragsSnapToWholeNumbersHalvesAwayFromZero)
{
    SliderBox box("Tempo");
    // The halves rule out other roundings: -0.5 must give -1 and not 0, and 2.5 must give 3 and
    // not the even 2. Other drag modes return the value untouched.
    const struct
    {
        double attempted;
        juce::Slider::DragMode mode;
        double expected;
    } cases[] = {
        { 119.6, juce::Slider::absoluteDrag, 120.0 }, { -0.5, juce::Slider::absoluteDrag, -1.0 },
        { 2.5, juce::Slider::absoluteDrag, 3.0 },     { 2.4, juce::Slider::absoluteDrag, 2.0 },
        { 2.4, juce::Slider::velocityDrag, 2.4 },     { 2.4, juce::Slider::notDragging, 2.4 },
    };

    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(box.snapValue(c.attempted, c.mode), c.expected) << c.attempted << " mode " << (int) c.mode;
}

TEST(SliderBox, DisabledBoxOrAParentDisabledDoesNotSnap)
{
    juce::Component parent;
    SliderBox box("Tempo");
    parent.addAndMakeVisible(box);

    box.setEnabled(false);
    EXPECT_DOUBLE_EQ(box.snapValue(119.6, juce::Slider::absoluteDrag), 119.6);

    box.setEnabled(true);
    // The box itself is enabled again here, but a JUCE component counts as disabled while a parent
    // is.
    parent.setEnabled(false);
    EXPECT_DOUBLE_EQ(box.snapValue(119.6, juce::Slider::absoluteDrag), 119.6);
}

TEST(SliderBox, ValuesSetByCodeAreNotRounded)
{
    SliderBox box("Tempo");
    // An interval of 0 means no step, so the range itself would not round 119.6.
    box.setRange(20.0, 300.0, 0.0);
    box.setValue(119.6, juce::dontSendNotification);
    EXPECT_DOUBLE_EQ(box.getValue(), 119.6);
}

TEST(SliderBox, CursorFollowsTheEnabledState)
{
    SliderBox box("Tempo");
    EXPECT_EQ(box.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::UpDownResizeCursor));
    box.setEnabled(false);
    EXPECT_EQ(box.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::NormalCursor));
    box.setEnabled(true);
    EXPECT_EQ(box.getMouseCursor(), juce::MouseCursor(juce::MouseCursor::UpDownResizeCursor));
}

TEST(SliderBox, TextEditorGetsTheSameOutlineWithOrWithoutFocus)
{
    SliderBox box("Tempo");
    box.setRange(20.0, 300.0, 1.0);
    box.setSize(80, 24);
    box.showTextBox();

    juce::TextEditor* editor = nullptr;
    // The editor belongs to the slider's label and exists just while the text is being edited,
    // which is why showTextBox comes first.
    for (auto* child : box.getChildren())
        if (auto* label = dynamic_cast<juce::Label*>(child))
            editor = label->getCurrentTextEditor();
    ASSERT_NE(editor, nullptr);

    EXPECT_EQ(editor->findColour(juce::TextEditor::outlineColourId), juce::Colour(0xff3c3c3c));
    EXPECT_EQ(editor->findColour(juce::TextEditor::focusedOutlineColourId), juce::Colour(0xff3c3c3c));
    EXPECT_EQ(editor->findColour(juce::TextEditor::highlightColourId), juce::Colour(0xff7a7d8b));
    // The caret is compared with the text colour instead of a fixed value, so the two must match
    // whatever the theme uses.
    EXPECT_EQ(editor->findColour(juce::CaretComponent::caretColourId),
              editor->findColour(juce::TextEditor::textColourId));
}

TEST(SliderBox, BarStylesDrawOnlyTheRoundedBoxOtherStylesFallBack)
{
    SliderBox box("Tempo");
    box.setRange(0.0, 100.0, 1.0);
    box.setValue(50.0, juce::dontSendNotification);
    box.setTextBoxStyle(juce::Slider::NoTextBox, true, 0, 0);
    box.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff0000ff));
    box.setSize(80, 24);

    // Bar style: one fill over the whole slider in the background colour, no bar and no thumb
    // (without a text box JUCE itself outlines the slider).
    auto image = styletest::paintComponent(box);
    // A value of 50 in a range of 0 to 100 falls at x = 40 of 80. The samples at 10 and 70 lie on
    // either side of it, so a drawn value bar would make them differ.
    EXPECT_EQ(image.getPixelAt(10, 12), juce::Colour(0xff0000ff));
    EXPECT_EQ(image.getPixelAt(70, 12), juce::Colour(0xff0000ff));

    // Outside the bar styles the background colour must no longer cover the whole slider.
    box.setSliderStyle(juce::Slider::LinearHorizontal);
    image = styletest::paintComponent(box);
    EXPECT_NE(image.getPixelAt(10, 12), juce::Colour(0xff0000ff));
}
