// Reads JSON text into juce::var trees and converts their values to numbers: the project file, the
// archive's JSON part and every other JSON file from outside the program (settings, language files,
// model configuration) go through it instead of juce::JSON::parse. It accepts what JUCE's parser
// accepts and builds the same values (key order kept; integers that fit 32 bits become int, larger
// ones int64), but reads numbers independently of the process locale, limits nesting depth, joins
// surrogate-pair escapes into one character, and has no undefined behaviour on hostile text
// (over-long digit runs, exponents, a dangling minus sign).
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

class ProjectJsonParser
{
public:
    ProjectJsonParser() = delete;

    // Deeper documents are rejected rather than recursed into; a project needs five levels.
    static constexpr int maxDepth = 200;

    // The top level must be an object or an array; text after it is ignored. False (and `result`
    // untouched) for anything else.
    static bool parse(const char* text, size_t size, juce::var& result);
    static bool parse(const juce::String& text, juce::var& result);

    // The object or array of a whole JSON text; a void var when the text holds none (not JSON, a
    // bare value at the top, or nested deeper than maxDepth). A drop-in for juce::JSON::parse(text).
    static juce::var parse(const juce::String& text);

    // Scans [whitespace] [sign] digits [. digits] [e [sign] digits] from `p` (at least one mantissa
    // digit), stopping at the first character that does not fit. True and `p` moved past the
    // number when one was found; false and `p` unchanged otherwise. Out-of-range magnitudes give
    // an infinity or a zero of the right sign.
    static bool scanNumber(const char*& p, const char* end, double& value);

    // juce::var's conversions, made safe: doubles truncate toward zero and saturate (NaN gives 0),
    // 64-bit integers saturate, strings are read as numbers with scanNumber (0 when there is none),
    // booleans give 1 or 0, and everything else gives 0.
    static int toInt(const juce::var& value);
    static double toDouble(const juce::var& value);
    // True for a true boolean, a nonzero number, and a string holding a nonzero integer, "true" or "yes".
    static bool toBool(const juce::var& value);
    // A string's text; numbers in their JSON form; booleans "1" and "0"; anything else empty.
    static juce::String toText(const juce::var& value);
};
