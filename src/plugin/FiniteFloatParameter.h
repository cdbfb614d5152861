#pragma once

// A float parameter that keeps its value when it is given one that is not a finite number. Hosts
// hand such values straight to setValue (automation, a VST3 normalised value, an LV2 patch:Set)
// and JUCE's range clamp lets NaN through, so the audio and the saved state would take it up.
// Otherwise it behaves as juce::AudioParameterFloat with its default text.

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

class FiniteFloatParameter : public juce::RangedAudioParameter
{
public:
    FiniteFloatParameter(const juce::ParameterID& id, const juce::String& name, juce::NormalisableRange<float> range,
                         float defaultValue);

    const juce::NormalisableRange<float>& getNormalisableRange() const override { return range; }
    float getValue() const override;
    void setValue(float newValue) override;
    float getDefaultValue() const override;
    int getNumSteps() const override;
    juce::String getText(float normalisedValue, int maximumLength) const override;
    float getValueForText(const juce::String& text) const override;

private:
    const juce::NormalisableRange<float> range;
    const float defaultValue;
    const int decimals;
    std::atomic<float> value; // in the range, never anything but a finite number
};
