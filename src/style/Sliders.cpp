/*
 * Provides a number box that is changed by dragging up and down or by typing. SliderBox is a JUCE
 * slider in vertical bar style, and a look-and-feel shared by all boxes paints a plain rounded
 * background without showing the value as a bar. JUCE asks that look-and-feel for the text label,
 * and snapValue filters new values before they are stored.
 */
#include "style/Sliders.h"

#include <cmath>

namespace
{
// Draws only the box behind the text, and gives the text editor the box's colours.
class SliderBoxLookAndFeel : public juce::LookAndFeel_V4
{
public:
    ~SliderBoxLookAndFeel() override = default;

    void drawLinearSlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                          float minSliderPos, float maxSliderPos, const juce::Slider::SliderStyle style,
                          juce::Slider& slider) override
    {
        // Other slider styles keep the V4 drawing.
        if (style != juce::Slider::LinearBar && style != juce::Slider::LinearBarVertical)
        {
            juce::LookAndFeel_V4::drawLinearSlider(g, x, y, width, height, sliderPos, minSliderPos, maxSliderPos,
                                                   style, slider);
            return;
        }

        g.setColour(slider.findColour(juce::Slider::backgroundColourId));
        g.fillRoundedRectangle(0.0f, 0.0f, (float) slider.getWidth(), (float) slider.getHeight(), 5.0f);
    }

    juce::Label* createSliderTextBox(juce::Slider& slider) override
    {
        auto* label = juce::LookAndFeel_V4::createSliderTextBox(slider);
        // JUCE makes a new editor for each edit, so the colours are set each time one opens. The
        // lambda is stored in the label it points to and so cannot outlive it.
        label->onEditorShow = [label]
        {
            auto* editor = label->getCurrentTextEditor();
            if (editor == nullptr)
                return;

            const auto textColour = editor->findColour(juce::TextEditor::textColourId);
            editor->setColour(juce::TextEditor::highlightColourId, juce::Colour(0xff7a7d8b));
            // The same outline with or without focus: the box itself shows where typing goes.
            editor->setColour(juce::TextEditor::outlineColourId, juce::Colour(0xff3c3c3c));
            editor->setColour(juce::TextEditor::focusedOutlineColourId, juce::Colour(0xff3c3c3c));
            editor->setColour(juce::CaretComponent::caretColourId, textColour);
        };
        return label;
    }
};

SliderBoxLookAndFeel& getSliderBoxLookAndFeel()
{
    static SliderBoxLookAndFeel instance;
    return instance;
}
} // namespace

SliderBox::SliderBox(juce::String helpText)
{
    setHelpText(helpText);
    setSliderStyle(juce::Slider::LinearBarVertical);
    // A drag moves the value by the distance the mouse travels, not to where it was pressed.
    setSliderSnapsToMousePosition(false);
    setMouseCursor(juce::MouseCursor::UpDownResizeCursor);
    setLookAndFeel(&getSliderBoxLookAndFeel());
    setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(0xff7a7d8b));
    setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0xff3c3c3c));
}

SliderBox::~SliderBox()
{
    // Lets go of the shared look-and-feel before the base classes are destroyed.
    setLookAndFeel(nullptr);
}

double SliderBox::snapValue(double attemptedValue, juce::Slider::DragMode dragMode)
{
    // Only plain drags give whole numbers: 2.5 becomes 3 and -2.5 becomes -3. Typed values arrive
    // with another mode and keep their fraction here.
    if (isEnabled() && dragMode == juce::Slider::absoluteDrag)
        return std::round(attemptedValue); // halves away from zero

    return attemptedValue;
}

// Call this on a SliderBox: Component::setEnabled is not virtual, so a call through a base pointer
// leaves the cursor as it was.
void SliderBox::setEnabled(bool shouldBeEnabled)
{
    juce::Component::setEnabled(shouldBeEnabled);
    setMouseCursor(shouldBeEnabled ? juce::MouseCursor::UpDownResizeCursor : juce::MouseCursor::NormalCursor);
}
