/*
 * Walks the text once with a small recursive-descent check and hands it to JUCE's parser only if
 * the whole of it fits. The checking methods share one cursor, p: each moves it past what it
 * accepted and returns false at the first mismatch, which every caller passes straight up. The
 * byte version of parse() checks the encoding first and then goes through the text version.
 */
#include "model/PlainXmlParser.h"

#include <cstring>
#include <limits>
#include <string>

namespace
{
class ShapeCheck
{
public:
    explicit ShapeCheck(const char* text) : p(text) {}

    bool check()
    {
        skipSpace();
        if (startsWith("<?"))
        {
            const char* end = std::strstr(p, "?>");
            if (end == nullptr)
                return false;
            p = end + 2;
        }
        skipSpace();
        if (! element(0))
            return false;
        skipSpace();
        // Only the end of the text may follow the root element, so a second root or trailing text
        // is refused.
        return *p == 0;
    }

private:
    bool startsWith(const char* prefix) const { return std::strncmp(p, prefix, std::strlen(prefix)) == 0; }
    void skipSpace()
    {
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
            ++p;
    }
    static bool nameStart(char c) { return juce::CharacterFunctions::isLetter(c) || c == '_' || c == ':'; }
    static bool nameChar(char c) { return nameStart(c) || juce::CharacterFunctions::isDigit(c) || c == '-' || c == '.'; }

    bool name(std::string* out = nullptr)
    {
        if (! nameStart(*p))
            return false;
        const char* start = p;
        while (nameChar(*p))
            ++p;
        if (out != nullptr)
            out->assign(start, p);
        return true;
    }

    bool entity()
    {
        for (const char* known : { "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" })
            if (startsWith(known))
            {
                p += std::strlen(known);
                return true;
            }
        if (! startsWith("&#"))
            return false;
        p += 2;
        const bool hex = *p == 'x';
        if (hex)
            ++p;
        const char* digits = p;
        while (hex ? juce::CharacterFunctions::getHexDigitValue(static_cast<juce::juce_wchar>(*p)) >= 0
                   : juce::CharacterFunctions::isDigit(*p))
            ++p;
        // Needs one to eight digits and the closing semicolon: &#65; and &#x41; pass, &#; does
        // not.
        if (p == digits || p - digits > 8 || *p != ';')
            return false;
        ++p;
        return true;
    }

    bool attribute()
    {
        if (! name())
            return false;
        skipSpace();
        // At the end of the text this steps past the NUL, but the false result ends the whole
        // check before p is read again.
        if (*p++ != '=')
            return false;
        skipSpace();
        if (*p++ != '"')
            return false;
        while (*p != '"')
        {
            // The end of the text is tested here because the loop would otherwise run on past an
            // unclosed quote.
            if (*p == 0 || *p == '<')
                return false;
            if (*p == '&')
            {
                if (! entity())
                    return false;
            }
            else
                ++p;
        }
        ++p;
        return true;
    }

    bool element(int depth)
    {
        std::string tag;
        // The root has depth 0, so maxDepth 8 admits nine levels; the limit bounds the recursion.
        if (depth > PlainXmlParser::maxDepth || *p++ != '<' || ! name(&tag))
            return false;
        for (;;)
        {
            const char* before = p;
            skipSpace();
            if (startsWith("/>"))
            {
                p += 2;
                return true;
            }
            if (*p == '>')
                break;
            // An unmoved p means no white space came before the attribute, so a="1"b="2" is
            // refused.
            if (p == before || ! attribute())
                return false;
        }
        ++p;
        for (;;)
        {
            skipSpace();
            if (startsWith("</"))
            {
                p += 2;
                std::string closing;
                if (! name(&closing) || closing != tag)
                    return false;
                skipSpace();
                return *p++ == '>';
            }
            // Anything here that is not a closing tag must be a child element, so text content,
            // comments and CDATA fail at its first characters.
            if (! element(depth + 1))
                return false;
        }
    }

    const char* p;
};
} // namespace

bool PlainXmlParser::hasPlainShape(const char* text)
{
    return text != nullptr && ShapeCheck(text).check();
}

std::unique_ptr<juce::XmlElement> PlainXmlParser::parse(const juce::String& text)
{
    if (text.isEmpty() || ! hasPlainShape(text.toRawUTF8()))
        return nullptr;
    return juce::parseXML(text);
}

std::unique_ptr<juce::XmlElement> PlainXmlParser::parse(const void* data, size_t size)
{
    auto* chars = static_cast<const char*>(data);
    if (chars != nullptr && size >= 3 && std::memcmp(chars, "\xEF\xBB\xBF", 3) == 0)
    {
        chars += 3;
        size -= 3;
    }
    // The size must fit the int that JUCE's calls take, and a NUL inside the data would hide the
    // rest from the check.
    if (chars == nullptr || size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())
        || std::memchr(chars, 0, size) != nullptr || ! juce::CharPointer_UTF8::isValidString(chars, static_cast<int>(size)))
        return nullptr;
    return parse(juce::String::fromUTF8(chars, static_cast<int>(size)));
}
