// Reads XML that comes from outside the program (a host's saved state, an older settings file)
// when it has the plain shape our own writers give it: an optional declaration, then elements with
// double-quoted attributes and nothing but white space between them. JUCE's XML parser can loop
// forever on damaged text (a NUL byte, a declaration inside an element), so text of any other
// shape is refused before it reaches that parser.
#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <memory>

class PlainXmlParser
{
public:
    PlainXmlParser() = delete;

    // Our files nest a few levels; deeper text is refused rather than recursed into.
    static constexpr int maxDepth = 8;

    // True when the NUL-terminated UTF-8 text has the plain shape.
    static bool hasPlainShape(const char* text);

    // The root element of plain text; null for anything else.
    static std::unique_ptr<juce::XmlElement> parse(const juce::String& text);

    // The same for raw bytes, which must be valid UTF-8 without NUL (a leading byte-order mark is
    // skipped): JUCE's parsers read past the end of a truncated multi-byte sequence.
    static std::unique_ptr<juce::XmlElement> parse(const void* data, size_t size);
};
