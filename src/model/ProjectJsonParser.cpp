#include "model/ProjectJsonParser.h"

#include "model/ProjectJsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace
{
// Form feed and vertical tab count too, although strict JSON does not treat them as white space.
bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Does no checking of its own: callers replace surrogates before passing a code here. For example
// 0xe9 takes the two-byte branch and gives 0xc3 0xa9.
void appendUtf8(std::string& out, juce::uint32 c)
{
    if (c < 0x80)
    {
        out += static_cast<char>(c);
    }
    else if (c < 0x800)
    {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    else if (c < 0x10000)
    {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
    else
    {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

constexpr juce::uint32 kReplacementChar = 0xfffd;

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when it is malformed.
int utf8SequenceLength(const unsigned char* p, const unsigned char* end)
{
    const unsigned char c = p[0];
    int length = 0;
    juce::uint32 minimum = 0;
    juce::uint32 code = 0;
    if (c < 0x80)
        return 1;
    // The lead byte fixes the length and supplies the top bits of the code; minimum is the
    // smallest code that needs that many bytes, for the overlong test below.
    if ((c & 0xe0) == 0xc0) { length = 2; minimum = 0x80; code = c & 0x1f; }
    else if ((c & 0xf0) == 0xe0) { length = 3; minimum = 0x800; code = c & 0x0f; }
    else if ((c & 0xf8) == 0xf0) { length = 4; minimum = 0x10000; code = c & 0x07; }
    else
        return 0;
    // Tested before any continuation byte is read, so a sequence cut off by the end of the text is
    // not read past it.
    if (end - p < length)
        return 0;
    for (int i = 1; i < length; ++i)
    {
        if ((p[i] & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (p[i] & 0x3f);
    }
    // The bit patterns alone would let through overlong forms (0xc0 0x80 decodes to 0, below the
    // minimum 0x80), surrogates and codes above the Unicode range.
    if (code < minimum || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

// Builds the same value tree as juce::JSON::parse for the text JUCE accepts.
class Parser
{
public:
    Parser(const char* text, const char* end) : p(text), end(end) {}

    bool parseTop(juce::var& result)
    {
        skipSpace();
        // Only an object or array may be the root. Text after its closing bracket is not looked
        // at, so `{} x` gives the same tree as `{}`.
        if (p < end && (*p == '{' || *p == '['))
            return parseValue(result, 0);
        return false;
    }

private:
    const char* p;
    const char* end;

    void skipSpace()
    {
        while (p < end && isSpace(*p))
            ++p;
    }

    // Moves the cursor only on a full match. What follows the word is left to the enclosing array
    // or object, which fails on `truex` because x is neither a comma nor a closing bracket.
    bool match(const char* word)
    {
        const size_t length = std::strlen(word);
        if (static_cast<size_t>(end - p) < length || std::memcmp(p, word, length) != 0)
            return false;
        p += length;
        return true;
    }

    // depth counts the arrays and objects already open around this value. Since each level
    // recurses, the test against maxDepth bounds the stack used by deeply nested input: maxDepth
    // nested brackets are accepted, one more fails.
    bool parseValue(juce::var& result, int depth)
    {
        skipSpace();
        if (p >= end)
            return false;
        const char c = *p;
        switch (c)
        {
        case '{':
            ++p;
            return depth < ProjectJsonParser::maxDepth && parseObject(result, depth + 1);
        case '[':
            ++p;
            return depth < ProjectJsonParser::maxDepth && parseArray(result, depth + 1);
        case '"':
        case '\'':
        {
            ++p;
            std::string text;
            if (!parseString(c, text))
                return false;
            // parseString has already replaced malformed bytes, so the bytes converted here are
            // well-formed UTF-8.
            result = juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
            return true;
        }
        // The sign travels as a flag and parseNumber insists on a digit, so `- 5` reads as -5
        // while `--5` fails.
        case '-':
            ++p;
            skipSpace();
            return parseNumber(true, result);
        case 't':
            if (!match("true"))
                return false;
            result = true;
            return true;
        case 'f':
            if (!match("false"))
                return false;
            result = false;
            return true;
        case 'n':
            if (!match("null"))
                return false;
            result = juce::var();
            return true;
        default:
            if (isDigit(c))
                return parseNumber(false, result);
            return false;
        }
    }

    // Runs over the leading digits first, then decides by the next character: a point or exponent
    // makes a double, otherwise the result is the narrowest of int, int64 and double that the
    // tests below allow.
    bool parseNumber(bool negative, juce::var& result)
    {
        if (p >= end || !isDigit(*p))
            return false;
        const char* start = p;
        while (p < end && isDigit(*p))
            ++p;

        if (p < end && (*p == '.' || *p == 'e' || *p == 'E'))
        {
            // Back to the first digit, since scanNumber must see the whole number. For `1e` it
            // stops before the e, and the enclosing array or object then fails on that letter.
            p = start;
            double value = 0.0;
            if (!ProjectJsonParser::scanNumber(p, end, value))
                return false;
            result = negative ? -value : value;
            return true;
        }
        // An integer must end at a separator or at the end of the text, so `12abc` is refused
        // here.
        if (p < end && !(isSpace(*p) || *p == ',' || *p == '}' || *p == ']'))
            return false;

        juce::uint64 magnitude = 0;
        bool overflow = false;
        for (const char* d = start; d < p; ++d)
        {
            const auto digit = static_cast<juce::uint64>(*d - '0');
            // Tests before multiplying, because the unsigned product would wrap silently:
            // magnitude * 10 + digit fits exactly when magnitude is at most (max - digit) / 10.
            if (magnitude > (std::numeric_limits<juce::uint64>::max() - digit) / 10)
            {
                overflow = true;
                break;
            }
            magnitude = magnitude * 10 + digit;
        }

        // The limit applies to the magnitude, whatever the sign, which keeps the cast and negation
        // below in range. -9223372036854775808 therefore becomes a double.
        if (overflow || magnitude > static_cast<juce::uint64>(std::numeric_limits<juce::int64>::max()))
        {
            // Beyond 64 bits: JUCE's integer accumulator would wrap; the number's value is kept instead.
            const char* q = start;
            // q is a separate cursor, so p stays just past the digits; the digits already found
            // there guarantee that the scan succeeds.
            double value = 0.0;
            ProjectJsonParser::scanNumber(q, p, value);
            result = negative ? -value : value;
            return true;
        }

        const auto signedValue = negative ? -static_cast<juce::int64>(magnitude) : static_cast<juce::int64>(magnitude);
        // Also decided on the magnitude: 2147483647 is stored as an int, while 2147483648 and
        // -2147483648 are both stored as int64.
        if ((magnitude >> 31) != 0)
            result = signedValue;
        else
            result = static_cast<int>(signedValue);
        return true;
    }

    // The cursor moves only when all four digits are valid; after a failure code may hold a
    // partial value and must not be used.
    bool readHex4(juce::uint32& code)
    {
        if (end - p < 4)
            return false;
        code = 0;
        for (int i = 0; i < 4; ++i)
        {
            const int digit = hexValue(p[i]);
            if (digit < 0)
                return false;
            code = (code << 4) | static_cast<juce::uint32>(digit);
        }
        p += 4;
        return true;
    }

    // Expects the cursor just past the opening quote and leaves it just past the closing one. Only
    // the quote that opened the string ends it, so the other kind may appear inside unescaped, as
    // may raw line breaks.
    bool parseString(char quote, std::string& text)
    {
        for (;;)
        {
            if (p >= end)
                return false;
            const char c = *p;
            if (c == quote)
            {
                ++p;
                return true;
            }
            if (c != '\\')
            {
                const auto* bytes = reinterpret_cast<const unsigned char*>(p);
                const int length = utf8SequenceLength(bytes, reinterpret_cast<const unsigned char*>(end));
                // Each malformed byte becomes one replacement character and decoding resumes at
                // the very next byte, so damaged text does not fail the parse or swallow a
                // following quote.
                if (length == 0)
                {
                    appendUtf8(text, kReplacementChar);
                    ++p;
                }
                else
                {
                    text.append(p, static_cast<size_t>(length));
                    p += length;
                }
                continue;
            }

            ++p;
            if (p >= end)
                return false;
            const char escaped = *p++;
            switch (escaped)
            {
            case 'a': text += '\a'; break;
            case 'b': text += '\b'; break;
            case 'f': text += '\f'; break;
            case 'n': text += '\n'; break;
            case 'r': text += '\r'; break;
            case 't': text += '\t'; break;
            case 'u':
            {
                juce::uint32 code = 0;
                // An escaped zero is refused, as a zero character would end a juce::String early.
                if (!readHex4(code) || code == 0)
                    return false;
                if (code >= 0xd800 && code <= 0xdbff)
                {
                    juce::uint32 low = 0;
                    const char* save = p;
                    if (end - p >= 2 && p[0] == '\\' && p[1] == 'u' && (p += 2, readHex4(low))
                        && low >= 0xdc00 && low <= 0xdfff)
                        code = 0x10000 + ((code - 0xd800) << 10) + (low - 0xdc00);
                    else
                    {
                        p = save;
                        code = kReplacementChar;
                    }
                }
                else if (code >= 0xdc00 && code <= 0xdfff)
                {
                    code = kReplacementChar;
                }
                appendUtf8(text, code);
                break;
            }
            default:
                // Quotes, backslash, slash, and unknown escapes stand for the character itself.
                if (static_cast<unsigned char>(escaped) < 0x80)
                    text += escaped;
                else
                {
                    // Steps back onto the lead byte so that the next pass decodes the whole
                    // multi-byte sequence; only the backslash is dropped.
                    --p;
                    continue;
                }
                break;
            }
        }
    }

    // Entered with the cursor past the opening bracket. The empty array is handled before the loop
    // because the loop demands an item first, so `[]` and `[1,]` parse while `[,]` fails.
    bool parseArray(juce::var& result, int depth)
    {
        juce::Array<juce::var> items;
        skipSpace();
        if (p < end && *p == ']')
        {
            ++p;
            result = std::move(items);
            return true;
        }
        for (;;)
        {
            juce::var item;
            if (!parseValue(item, depth))
                return false;
            items.add(std::move(item));
            skipSpace();
            if (p >= end)
                return false;
            const char c = *p++;
            if (c == ']')
                break;
            if (c != ',')
                return false;
            skipSpace();
            // JUCE accepts a trailing comma before the closing bracket.
            if (p < end && *p == ']')
            {
                ++p;
                break;
            }
        }
        result = std::move(items);
        return true;
    }

    // Entered past the opening brace. Keys must be non-empty and in double quotes, though string
    // values may use single ones. A closing brace is accepted at the top of each pass, which
    // covers both `{}` and a trailing comma. When a key repeats, setProperty overwrites the
    // earlier value.
    bool parseObject(juce::var& result, int depth)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        for (;;)
        {
            skipSpace();
            if (p >= end)
                return false;
            const char c = *p++;
            if (c == '}')
                break;
            if (c != '"')
                return false;
            std::string key;
            if (!parseString('"', key) || key.empty())
                return false;
            skipSpace();
            if (p >= end || *p != ':')
                return false;
            ++p;
            juce::var value;
            if (!parseValue(value, depth))
                return false;
            object->setProperty(juce::Identifier(juce::String::fromUTF8(key.data(), static_cast<int>(key.size()))),
                                std::move(value));
            skipSpace();
            if (p >= end)
                return false;
            const char next = *p++;
            if (next == '}')
                break;
            if (next != ',')
                return false;
        }
        // The var takes over ownership by reference count; until here the unique_ptr frees the
        // half-built object on every early return.
        result = juce::var(object.release());
        return true;
    }
};

int saturateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0)
        return std::numeric_limits<int>::max();
    if (value <= -2147483648.0)
        return std::numeric_limits<int>::min();
    return static_cast<int>(value);
}

int saturateToInt(juce::int64 value)
{
    return static_cast<int>(juce::jlimit<juce::int64>(std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max(), value));
}

// juce::String::getIntValue without its overflow: whitespace, an optional minus, digits.
int stringToInt(const juce::String& text)
{
    const char* p = text.toRawUTF8();
    while (isSpace(*p))
        ++p;
    const bool negative = *p == '-';
    if (negative)
        ++p;
    juce::int64 magnitude = 0;
    while (isDigit(*p))
    {
        // The cap lies beyond the int range for either sign, so a longer number still saturates,
        // and it is small enough that the next multiplication by ten cannot overflow.
        magnitude = std::min<juce::int64>(magnitude * 10 + (*p - '0'), juce::int64(1) << 32);
        ++p;
    }
    return saturateToInt(negative ? -magnitude : magnitude);
}
} // namespace

// On failure result keeps its former value, as the tree is built in a local first.
bool ProjectJsonParser::parse(const char* text, size_t size, juce::var& result)
{
    if (text == nullptr)
        return false;
    // As with JUCE's parser, a zero byte ends the text.
    const auto* zero = static_cast<const char*>(std::memchr(text, 0, size));
    const char* end = zero != nullptr ? zero : text + size;
    juce::var parsed;
    Parser parser(text, end);
    if (!parser.parseTop(parsed))
        return false;
    result = std::move(parsed);
    return true;
}

bool ProjectJsonParser::parse(const juce::String& text, juce::var& result)
{
    return parse(text.toRawUTF8(), text.getNumBytesAsUTF8(), result);
}

// A void var means the parse failed: a successful one always yields an object or an array.
juce::var ProjectJsonParser::parse(const juce::String& text)
{
    juce::var result;
    parse(text, result);
    return result;
}

// Reads the longest number at the start of the text, after optional white space and a sign, and
// fails only when there is no digit; `5.` and `.5` both pass. p moves past the number on success
// and stays put on failure.
bool ProjectJsonParser::scanNumber(const char*& p, const char* end, double& value)
{
    const char* q = p;
    while (q < end && isSpace(*q))
        ++q;
    bool negative = false;
    if (q < end && (*q == '+' || *q == '-'))
    {
        negative = *q == '-';
        ++q;
    }

    // Starts after the sign because std::from_chars does not accept a leading plus.
    const char* mantissa = q;
    const char* firstSignificant = nullptr;
    const char* point = nullptr;
    int digits = 0;
    while (q < end && isDigit(*q))
    {
        if (firstSignificant == nullptr && *q != '0')
            firstSignificant = q;
        ++q;
        ++digits;
    }
    if (q < end && *q == '.')
    {
        point = q;
        ++q;
        while (q < end && isDigit(*q))
        {
            if (firstSignificant == nullptr && *q != '0')
                firstSignificant = q;
            ++q;
            ++digits;
        }
    }
    if (digits == 0)
        return false;

    const char* numberEnd = q;
    long long exponent = 0;
    if (q < end && (*q == 'e' || *q == 'E'))
    {
        const char* r = q + 1;
        bool negativeExponent = false;
        if (r < end && (*r == '+' || *r == '-'))
        {
            negativeExponent = *r == '-';
            ++r;
        }
        // An exponent mark without digits is not part of the number: `2em` gives 2 with p left at
        // the e.
        if (r < end && isDigit(*r))
        {
            while (r < end && isDigit(*r))
            {
                // The cap keeps the accumulator from overflowing however many exponent digits
                // there are.
                exponent = std::min<long long>(exponent * 10 + (*r - '0'), 1000000000LL);
                ++r;
            }
            if (negativeExponent)
                exponent = -exponent;
            numberEnd = r;
        }
    }

    double magnitude = 0.0;
    const auto parsed = std::from_chars(mantissa, numberEnd, magnitude, std::chars_format::general);
    // from_chars reports too large and too small alike and leaves magnitude unset, so the choice
    // between infinity and zero is made here.
    if (parsed.ec == std::errc::result_out_of_range)
    {
        // Decimal exponent of the first significant digit decides between overflow and underflow.
        long long position = 0;
        if (firstSignificant != nullptr)
        {
            const char* integerEnd = point != nullptr ? point : numberEnd;
            // 25.0e400 has position 1, and 1 + 400 is positive, giving infinity; 0.001e-400 has
            // position -3, and -3 - 400 gives zero.
            if (firstSignificant < integerEnd)
                position = static_cast<long long>(integerEnd - firstSignificant) - 1;
            else
                position = -static_cast<long long>(firstSignificant - point);
        }
        magnitude = (firstSignificant != nullptr && position + exponent > 0)
                        ? std::numeric_limits<double>::infinity()
                        : 0.0;
    }
    else if (parsed.ec != std::errc())
    {
        magnitude = 0.0;
    }

    value = negative ? -magnitude : magnitude;
    p = numberEnd;
    return true;
}

int ProjectJsonParser::toInt(const juce::var& value)
{
    if (value.isInt())
        return static_cast<int>(value);
    if (value.isInt64())
        return saturateToInt(static_cast<juce::int64>(value));
    if (value.isDouble())
        return saturateToInt(static_cast<double>(value));
    if (value.isBool())
        return static_cast<bool>(value) ? 1 : 0;
    if (value.isString())
        return stringToInt(value.toString());
    return 0;
}

double ProjectJsonParser::toDouble(const juce::var& value)
{
    if (value.isInt() || value.isInt64() || value.isDouble())
        return static_cast<double>(value);
    if (value.isBool())
        return static_cast<bool>(value) ? 1.0 : 0.0;
    if (value.isString())
    {
        const auto text = value.toString();
        const char* p = text.toRawUTF8();
        double result = 0.0;
        // Text after the number is ignored, so `3.5 dB` gives 3.5; a string that does not start
        // with a number falls through to zero.
        if (scanNumber(p, p + text.getNumBytesAsUTF8(), result))
            return result;
    }
    return 0.0;
}

bool ProjectJsonParser::toBool(const juce::var& value)
{
    if (value.isBool())
        return static_cast<bool>(value);
    if (value.isInt() || value.isInt64())
        return static_cast<juce::int64>(value) != 0;
    if (value.isDouble())
        return static_cast<double>(value) != 0.0;
    if (value.isString())
    {
        const auto text = value.toString();
        const auto trimmed = text.trim();
        // Numeric strings count by their leading integer: `-2` is true, while `0.5` reads as 0 and
        // is false. The words match in any letter case.
        return stringToInt(text) != 0 || trimmed.equalsIgnoreCase("true") || trimmed.equalsIgnoreCase("yes");
    }
    // An object or array is true even when empty; a void var is false.
    return value.isObject() || value.isArray();
}

juce::String ProjectJsonParser::toText(const juce::var& value)
{
    if (value.isString())
        return value.toString();
    if (value.isInt())
        return juce::String(static_cast<int>(value));
    if (value.isInt64())
        return juce::String(static_cast<juce::int64>(value));
    if (value.isDouble())
        return juce::String(ProjectJsonWriter::formatNumber(static_cast<double>(value)));
    // Booleans become digits, not words; toBool and toInt both read these strings back to the
    // matching value.
    if (value.isBool())
        return static_cast<bool>(value) ? "1" : "0";
    return {};
}
