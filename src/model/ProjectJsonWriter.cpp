/*
 * Turns a juce::var tree into JSON text by recursive descent, appending to one std::string.
 * writeValue picks the form from the value's type and hands containers to writeArray and
 * writeObject, which call it back one level deeper for their contents. Doubles and strings go
 * through formatNumber and appendString, which are also open to outside callers. The output string
 * is the one thing the steps share, and it is extended but never cleared, so text already in it
 * stays in front.
 */
#include "model/ProjectJsonWriter.h"

#include <charconv>
#include <cmath>

namespace
{
constexpr const char* kLineBreak = "\r\n";

void appendIndent(std::string& out, int level)
{
    out.append(static_cast<size_t>(level) * 2, ' ');
}

// Removes trailing zeros after the point (keeping one digit) from a plain mantissa.
void trimFraction(std::string& digits)
{
    // Without a point the zeros are significant, so "100" must stay as it is. With one, "2.500"
    // becomes "2.5"; in "1.000" the last character that is not a zero is the point itself, so one
    // zero after it is kept and the result is "1.0". At least one digit has to follow the point.
    const auto point = digits.find('.');
    if (point == std::string::npos)
        return;
    auto last = digits.find_last_not_of('0');
    if (last == point)
        ++last;
    digits.erase(last + 1);
}

void writeValue(std::string& out, const juce::var& value, bool multiLine, int level);

void writeArray(std::string& out, const juce::Array<juce::var>& items, bool multiLine, int level)
{
    out += '[';
    // An empty array is "[]" in both spacings; without this return the multi-line form would put a
    // line break between the brackets.
    if (items.isEmpty())
    {
        out += ']';
        return;
    }
    if (multiLine)
        out += kLineBreak;
    for (int i = 0; i < items.size(); ++i)
    {
        if (multiLine)
            appendIndent(out, level + 1);
        writeValue(out, items.getReference(i), multiLine, level + 1);
        // JSON allows no comma after the last element, so the last one gets just the line break,
        // and that in multi-line form alone.
        if (i + 1 < items.size())
            out += multiLine ? ",\r\n" : ", ";
        else if (multiLine)
            out += kLineBreak;
    }
    if (multiLine)
        appendIndent(out, level);
    out += ']';
}

// There is no short form for an object without members: single-line gives "{}", while multi-line
// puts the closing brace on a line of its own.
void writeObject(std::string& out, const juce::NamedValueSet& members, bool multiLine, int level)
{
    out += '{';
    if (multiLine)
        out += kLineBreak;
    const int count = members.size();
    for (int i = 0; i < count; ++i)
    {
        if (multiLine)
            appendIndent(out, level + 1);
        ProjectJsonWriter::appendString(out, members.getName(i).toString());
        out += ": ";
        writeValue(out, *members.getVarPointerAt(i), multiLine, level + 1);
        if (i + 1 < count)
            out += multiLine ? ",\r\n" : ", ";
        else if (multiLine)
            out += kLineBreak;
    }
    if (multiLine)
        appendIndent(out, level);
    out += '}';
}

// The numeric type of the var shows in the text: an int 3 is written "3", a double 3.0 is written
// "3.0". Whatever matches no branch, such as a void var, becomes null, so the output stays valid
// JSON.
void writeValue(std::string& out, const juce::var& value, bool multiLine, int level)
{
    if (value.isString())
        ProjectJsonWriter::appendString(out, value.toString());
    else if (value.isBool())
        out += static_cast<bool>(value) ? "true" : "false";
    else if (value.isInt())
        out += std::to_string(static_cast<int>(value));
    else if (value.isInt64())
        out += std::to_string(static_cast<juce::int64>(value));
    else if (value.isDouble())
        out += ProjectJsonWriter::formatNumber(static_cast<double>(value));
    else if (const auto* items = value.getArray())
        writeArray(out, *items, multiLine, level);
    else if (auto* object = value.getDynamicObject())
        writeObject(out, object->getProperties(), multiLine, level);
    else
        out += "null";
}
} // namespace

juce::String ProjectJsonWriter::toText(const juce::var& value, Spacing spacing)
{
    std::string text;
    write(text, value, spacing);
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

void ProjectJsonWriter::write(std::string& out, const juce::var& value, Spacing spacing)
{
    writeValue(out, value, spacing == Spacing::multiLine, 0);
}

std::string ProjectJsonWriter::formatNumber(double value)
{
    // std::to_chars would write "inf" or "nan" here, and JSON has no such literals.
    if (!std::isfinite(value))
        return "null";

    char buffer[64];
    const double magnitude = std::fabs(value);

    // Zero also takes this branch: "0.000000000000000e+00" is trimmed to "0.0" and its exponent
    // holds nothing but zeros, so the mantissa is returned alone. 1500000 gives "1.5e6".
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
    {
        const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value,
                                       std::chars_format::scientific, 15).ptr;
        const std::string text(buffer, end);
        const auto e = text.find('e');
        std::string mantissa = text.substr(0, e);
        trimFraction(mantissa);

        // Exponent without plus sign and leading zeros; dropped when zero.
        std::string exponent = text.substr(e + 1);
        const bool negative = !exponent.empty() && exponent[0] == '-';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+'))
            exponent.erase(0, 1);
        // std::to_chars writes at least two exponent digits, so "e+06" has to shrink to "e6" and
        // "e-07" to "e-7". Zeros inside or at the end, as in "100", are kept.
        const auto firstNonZero = exponent.find_first_not_of('0');
        if (firstNonZero == std::string::npos)
            return mantissa;
        return mantissa + "e" + (negative ? "-" : "") + exponent.substr(firstNonZero);
    }

    // A whole number below a million is exact with a single decimal, so 120 gives "120.0" and
    // needs no trimming.
    if (value == std::floor(value))
    {
        const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 1).ptr;
        return std::string(buffer, end);
    }

    // 0.25 is first written as "0.250000000000000" and then trimmed to "0.25". The longest text
    // here is a sign, six digits, a point and 15 decimals, 23 characters in the 64-byte buffer.
    const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, 15).ptr;
    std::string text(buffer, end);
    trimFraction(text);
    return text;
}

void ProjectJsonWriter::appendFixed(std::string& out, double value, int decimals)
{
    if (!std::isfinite(value))
        value = 0.0;
    // The upper limit keeps the longest result within the buffer: a sign, 309 integer digits, a
    // point and 60 decimals make 371 characters.
    decimals = juce::jlimit(0, 60, decimals);
    // A float widened to double has at most 39 integer digits; the buffer also takes any double.
    char buffer[400];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::fixed, decimals);
    if (result.ec == std::errc())
        out.append(buffer, result.ptr);
    else
        out += '0';
}

void ProjectJsonWriter::appendString(std::string& out, const juce::String& text)
{
    static constexpr char hexDigits[] = "0123456789abcdef";
    out += '"';
    const char* bytes = text.toRawUTF8();
    const size_t size = text.getNumBytesAsUTF8();
    for (size_t i = 0; i < size; ++i)
    {
        // The byte must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would pass the
        // test for control characters below. As it is, such bytes are copied unchanged.
        const auto c = static_cast<unsigned char>(bytes[i]);
        switch (c)
        {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
            {
                out += "\\u00";
                out += hexDigits[c >> 4];
                out += hexDigits[c & 0x0f];
            }
            else
            {
                out += static_cast<char>(c);
            }
            break;
        }
    }
    out += '"';
}
