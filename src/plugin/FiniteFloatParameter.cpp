/*
 * Keeps a float parameter in its real units and converts to and from the host's 0-to-1 scale
 * through the range. The value is atomic, so one thread can set it while another reads it without
 * a lock.
 */
#include "plugin/FiniteFloatParameter.h"

#include <cmath>

namespace
{
// As many decimals as the step has (0.1: one, 0.01: two), as juce::AudioParameterFloat shows.
int decimalsOf(float interval)
{
    int places = 7;
    if (interval == 0.0f)
        return places;
    if (std::abs(interval - std::floor(interval)) == 0.0f)
        return 0;
    // A step of 0.25 scales to 2500000; stripping five zeros takes places from 7 to 2. The places
    // test also ends the loop when a tiny step rounds to 0.
    auto scaled = std::abs(juce::roundToInt(interval * std::pow(10.0, places)));
    while (scaled % 10 == 0 && places > 0)
    {
        --places;
        scaled /= 10;
    }
    return places;
}
} // namespace

FiniteFloatParameter::FiniteFloatParameter(const juce::ParameterID& id, const juce::String& name,
                                           juce::NormalisableRange<float> rangeToUse, float defaultToUse)
    : juce::RangedAudioParameter(id, name), range(rangeToUse), defaultValue(defaultToUse),
      decimals(decimalsOf(rangeToUse.interval)), value(defaultToUse)
{
}

float FiniteFloatParameter::getValue() const { return convertTo0to1(value.load()); }

void FiniteFloatParameter::setValue(float newValue)
{
    // NaN and infinities leave the previous value in place.
    if (std::isfinite(newValue))
        value.store(convertFrom0to1(newValue));
}

float FiniteFloatParameter::getDefaultValue() const { return convertTo0to1(defaultValue); }

// Continuous for the host, as juce::AudioParameterFloat is (the range's step only snaps values).
int FiniteFloatParameter::getNumSteps() const { return juce::AudioProcessorParameter::getNumSteps(); }

juce::String FiniteFloatParameter::getText(float normalisedValue, int maximumLength) const
{
    const juce::String text(convertFrom0to1(normalisedValue), decimals);
    // A maximum length of zero or less means no limit.
    return maximumLength > 0 ? text.substring(0, maximumLength) : text;
}

float FiniteFloatParameter::getValueForText(const juce::String& text) const
{
    // Text without a leading number reads as 0, which the conversion then clamps into the range.
    return convertTo0to1(text.getFloatValue());
}
