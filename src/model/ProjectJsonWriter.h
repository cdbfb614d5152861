// Writes juce::var trees (the project file, the settings file) as exact JSON text: keys in
// insertion order, our own number and string rules, single-line or CRLF multi-line spacing. JUCE's
// JSON writer formats numbers and non-ASCII text differently, and printf-style formatting would
// follow the process locale, so every byte is produced here.
#pragma once

#include <juce_core/juce_core.h>

#include <string>

class ProjectJsonWriter
{
public:
    enum class Spacing
    {
        singleLine,
        multiLine
    };

    ProjectJsonWriter() = delete;

    static juce::String toText(const juce::var& value, Spacing spacing);
    // Appends the UTF-8 text of `value` to `out`.
    static void write(std::string& out, const juce::var& value, Spacing spacing);

    // A JSON number from a double: null when not finite, otherwise fixed or scientific form with
    // 15 digits after the point, shortened ("120.0", "0.0", "1.0e6", "-2.5").
    static std::string formatNumber(double value);

    // Fixed-point text with exactly `decimals` digits after the point, correctly rounded, minus
    // sign kept on values that round to zero. A value that is not finite is written as zero.
    static void appendFixed(std::string& out, double value, int decimals);

    // The JSON string literal of `text`, quotes included.
    static void appendString(std::string& out, const juce::String& text);
};
