// Number, string and spacing rules of the project JSON, the tolerant JSON reader and the float
// and flag texts, including that none of it follows the process locale.
#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"
#include "model/ProjectSerializer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

namespace
{
// Each call starts from an empty string, so the result is the text of exactly one value and can be
// compared whole.
std::string text(const juce::var& value, ProjectJsonWriter::Spacing spacing)
{
    std::string out;
    ProjectJsonWriter::write(out, value, spacing);
    return out;
}

// Members keep the order of the list, which the spacing test relies on when it compares the whole
// text. A repeated key would overwrite the earlier value rather than add a second member.
juce::var object(std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto* o = new juce::DynamicObject();
    // The var takes a counted reference to the new object at once and owns it from here on. The
    // raw pointer stays usable for the loop because result is still alive.
    juce::var result(o);
    for (const auto& [key, value] : members)
        o->setProperty(key, value);
    return result;
}

// An empty list still yields an array var, not a void one, which is what lets the spacing test
// expect [] instead of null.
juce::var array(std::initializer_list<juce::var> items)
{
    juce::Array<juce::var> a;
    for (const auto& item : items)
        a.add(item);
    return a;
}

// The byte count is passed along with the pointer, so the conversion covers exactly the bytes of s
// and non-ASCII text is decoded as UTF-8.
std::vector<float> floats(const std::string& s)
{
    return ProjectSerializer::stringToFloatArray(juce::String::fromUTF8(s.data(), static_cast<int>(s.size())));
}

// Switches the C locale (number formatting of printf/strtod) for one scope.
class ScopedLocale
{
public:
    // The locale belongs to the whole process, so the constructor notes the current one before it
    // switches. A locale that is not installed leaves everything as it was and is reported through
    // isActive, so callers must check that first.
    explicit ScopedLocale(const char* name)
    {
        // A null name only queries. The returned text may be overwritten by the next setlocale
        // call, so it is copied into previous before the switch below.
        const char* current = std::setlocale(LC_ALL, nullptr);
        previous = current != nullptr ? current : "C";
        active = std::setlocale(LC_ALL, name) != nullptr;
    }
    // Runs on an early return from a failed ASSERT as well, so the tests that follow do not
    // inherit the changed locale.
    ~ScopedLocale() { std::setlocale(LC_ALL, previous.c_str()); }
    bool isActive() const { return active; }

private:
    std::string previous;
    bool active = false;
};
} // namespace

// Pins the number format as literal text, because a change of even one digit would alter saved
// projects.
TEST(ProjectJsonNumbers, FormatsDoublesByTheFileRules)
{
    struct Case
    {
        double value;
        const char* expected;
    };
    // Nonzero magnitudes strictly between 1e-5 and 1e6 are written out and the others get an
    // exponent: 999999.5 stays as it is, while 1234567.5 becomes 1.2345675e6. At least one digit
    // follows the point, so 120.0 never looks like an integer, and at most 15 do, which cuts 1/3
    // to 0.333333333333333. Zero is fixed and keeps its sign. NaN and the infinities have no JSON
    // form and turn into null.
    const Case cases[] = {
        { 0.0, "0.0" },
        { -0.0, "-0.0" },
        { 1.0e6, "1.0e6" },
        { 1.0e-6, "1.0e-6" },
        { 1.0e-5, "1.0e-5" },          // the lower bound itself is scientific
        { 1.5e-5, "0.000015" },
        { -2.5, "-2.5" },
        { 120.0, "120.0" },
        { 440.0, "440.0" },
        { -3.0, "-3.0" },
        { 999999.0, "999999.0" },
        { 999999.5, "999999.5" },
        { 1234567.5, "1.2345675e6" },
        { -2.5e7, "-2.5e7" },
        { 1.0e100, "1.0e100" },
        { 2.5e-300, "2.5e-300" },
        { 0.1, "0.1" },
        { static_cast<double>(0.1f), "0.100000001490116" },
        { static_cast<double>(1.0e-6f), "9.999999974752427e-7" },
        { 1.0 / 3.0, "0.333333333333333" },
        { std::numeric_limits<double>::quiet_NaN(), "null" },
        { std::numeric_limits<double>::infinity(), "null" },
        { -std::numeric_limits<double>::infinity(), "null" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProjectJsonWriter::formatNumber(c.value), c.expected) << "value " << c.value;
}

// Values are joined by one space with none at the end, and rounding works on the exact binary
// value of the float rather than on the decimal typed in the source.
TEST(ProjectJsonNumbers, FloatTextIsFixedAndCorrectlyRounded)
{
    struct Case
    {
        std::vector<float> values;
        int decimals;
        const char* expected;
    };
    // The decimals count is fixed per call, so 0.5 at 4 decimals is padded to 0.5000, and at 0
    // decimals the point goes too. NaN and infinity are written as zero in the same form, which
    // keeps one readable number per element.
    const Case cases[] = {
        { { 440.0f, -4.0e-5f }, 2, "440.00 -0.00" },  // minus kept on a value that rounds to zero
        { {}, 4, "" },
        { { 0.5f }, 4, "0.5000" },
        { { 0.12345f }, 4, "0.1235" },                // the float is 0.1234500035...
        { { 2.675f }, 2, "2.67" },                    // the float is 2.6749999...
        { { 220.125f }, 2, "220.12" },                // an exact tie rounds to even, as printf does
        { { 1.0e-7f, -1.0f, 3.0e7f }, 6, "0.000000 -1.000000 30000000.000000" },
        { { 1.0e-3f, 0.0f }, 0, "0 0" },
        { { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() }, 2, "0.00 0.00" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProjectSerializer::floatArrayToString(c.values, c.decimals), c.expected);

    // Flags are written one character each without a separator, so the length of the text equals
    // the number of flags.
    EXPECT_EQ(ProjectSerializer::boolArrayToString({ true, false, true }), "101");
    EXPECT_EQ(ProjectSerializer::boolArrayToString({}), "");
}

// The text is cut at spaces and empty pieces are dropped. Each remaining piece gives exactly one
// value, even if it holds no number, so the values after a damaged piece keep their positions.
TEST(ProjectJsonNumbers, FloatTextIsReadPieceByPiece)
{
    struct Case
    {
        std::string text;
        std::vector<float> expected;
    };
    // A piece is read from its front for as long as it forms a number: "2abc" gives 2, "1,5" gives
    // 1 and "0x10" stops at the x with 0. An exponent without digits is dropped, so "1e+" is 1. A
    // tab is skipped in front of a number but ends one, and whatever does not fit a float, such as
    // 3.5e38, becomes 0 instead of infinity.
    const Case cases[] = {
        { "", {} },
        { "1 2", { 1.0f, 2.0f } },
        { "1  2 ", { 1.0f, 2.0f } },
        { " 1", { 1.0f } },
        { "2abc abc", { 2.0f, 0.0f } },
        { "-0.00 +3 \t4", { -0.0f, 3.0f, 4.0f } },
        { "1e3 .5 5. 1e 1e+ -", { 1000.0f, 0.5f, 5.0f, 1.0f, 1.0f, 0.0f } },
        { "1\t2", { 1.0f } },                          // only the space character separates
        { "nan inf 1e999 -1e999 1e-999", { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f } },
        { "0x10 1,5", { 0.0f, 1.0f } },
        { "0.1 440.00", { 0.1f, 440.0f } },
        { "3.5e38", { 0.0f } },                  // beyond float range
    };
    for (const auto& c : cases)
    {
        const auto values = floats(c.text);
        // Fatal on purpose, since the loop below indexes both vectors with the same counter.
        ASSERT_EQ(values.size(), c.expected.size()) << '"' << c.text << '"';
        for (size_t i = 0; i < values.size(); ++i)
        {
            EXPECT_EQ(values[i], c.expected[i]) << '"' << c.text << "\" #" << i;
            // Negative and positive zero compare equal, so the sign needs its own check: "-0.00"
            // has to come back as -0.0, while "-1e999" has to come back as plain 0.
            EXPECT_EQ(std::signbit(values[i]), std::signbit(c.expected[i])) << '"' << c.text << "\" #" << i;
        }
    }

    // One flag comes out per character, not per byte, and '1' is the one character here that gives
    // true: the two bytes of the accented letter yield a single false, six flags in all. The
    // literal is split because a hex escape would otherwise swallow the digit after it.
    const auto flags = ProjectSerializer::stringToBoolArray(juce::String::fromUTF8("10x1\xc3\xa9" "1"));
    EXPECT_EQ(flags, (std::vector<bool>{ true, false, false, true, false, true }));
}

TEST(ProjectJsonText, EscapesOnlyWhatTheFormatEscapes)
{
    const auto value = juce::String::fromUTF8("q\" b\\ \b\f\n\r\t \x01\x1f\x7f \xc3\x84 \xf0\x9f\x98\x80 /");
    std::string out;
    ProjectJsonWriter::appendString(out, value);
    EXPECT_EQ(out, "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \xc3\x84 \xf0\x9f\x98\x80 /\"");
}

TEST(ProjectJsonText, SingleAndMultiLineSpacing)
{
    // Covers an empty and a filled container of both kinds, nesting in both directions and an
    // integer too large for 32 bits.
    const auto value = object({ { "a", 1 },
                                { "b", array({}) },
                                { "c", object({}) },
                                { "d", array({ 1.5, object({ { "x", true } }), array({ juce::var() }) }) },
                                { "e", "s" },
                                { "f", juce::int64(5000000000) } });

    EXPECT_EQ(text(value, ProjectJsonWriter::Spacing::singleLine),
              R"({"a": 1, "b": [], "c": {}, "d": [1.5, {"x": true}, [null]], "e": "s", "f": 5000000000})");

    // Lines end in CRLF, each level indents by two spaces and no line break follows the last
    // brace. Empty containers differ here: an empty array stays on one line as [], while an empty
    // object still puts its closing brace on a line of its own.
    const std::string expected = "{\r\n"
                                 "  \"a\": 1,\r\n"
                                 "  \"b\": [],\r\n"
                                 "  \"c\": {\r\n"
                                 "  },\r\n"
                                 "  \"d\": [\r\n"
                                 "    1.5,\r\n"
                                 "    {\r\n"
                                 "      \"x\": true\r\n"
                                 "    },\r\n"
                                 "    [\r\n"
                                 "      null\r\n"
                                 "    ]\r\n"
                                 "  ],\r\n"
                                 "  \"e\": \"s\",\r\n"
                                 "  \"f\": 5000000000\r\n"
                                 "}";
    EXPECT_EQ(text(value, ProjectJsonWriter::Spacing::multiLine), expected);
}

TEST(ProjectJsonParserTest, BuildsTheValuesJuceWould)
{
    juce::var v;
    ASSERT_TRUE(ProjectJsonParser::parse(juce::String(R"({"b": 1, "a": [2147483647, 2147483648, -2147483648, -5, 1.5, -0.25e1,)"
                                                      R"( "x\u00e9\ud83d\ude00", true, false, null], "c": 'single',}  trailing)"),
                                         v));
    auto* o = v.getDynamicObject();
    ASSERT_NE(o, nullptr);
    // Members stay in file order, b before a, and are not sorted.
    EXPECT_EQ(o->getProperties().getName(0).toString(), "b");
    EXPECT_EQ(o->getProperties().getName(1).toString(), "a");
    const auto& a = *v["a"].getArray();
    ASSERT_EQ(a.size(), 10);
    // The integer type follows the magnitude: 2147483647 is an int, but 2147483648 and -2147483648
    // both become int64, although the negative one would fit an int.
    EXPECT_TRUE(a[0].isInt());
    EXPECT_EQ(static_cast<int>(a[0]), 2147483647);
    EXPECT_TRUE(a[1].isInt64());
    EXPECT_TRUE(a[2].isInt64());
    EXPECT_EQ(static_cast<juce::int64>(a[2]), -2147483648LL);
    EXPECT_TRUE(a[3].isInt());
    EXPECT_EQ(static_cast<int>(a[3]), -5);
    EXPECT_TRUE(a[4].isDouble());
    EXPECT_EQ(static_cast<double>(a[5]), -2.5);
    EXPECT_EQ(a[6].toString(), juce::String::fromUTF8("x\xc3\xa9\xf0\x9f\x98\x80"));
    EXPECT_TRUE(a[7].isBool());
    EXPECT_TRUE(a[9].isVoid());
    EXPECT_EQ(v["c"].toString(), "single");
}

TEST(ProjectJsonParserTest, RejectsBadTextWithoutUndefinedBehaviour)
{
    // A reader that recurses per bracket without a depth limit would exhaust the stack on this
    // text.
    const std::string deep(100000, '[');
    // The top level must be an object or array, so a bare 42 or "top" fails although it is a valid
    // value inside one. Empty and unquoted keys, an escaped NUL and a comma without a value before
    // it are refused as well.
    const std::string cases[] = {
        "", "   ", "x", "\"top\"", "42", "[", "{\"a\":", "{\"a\" 1}", "{\"\": 1}", "{a: 1}", "[-]", "[- x]", "-",
        "[1 2]", "[1.5.3]", "[\"unterminated", "[\"bad \\u12\"]", "[\"nul \\u0000\"]", "[tru]", "[,]", "{,}",
        deep, "[" + std::string(1000, '{'),
    };
    for (const auto& c : cases)
    {
        // The marker proves that a failed parse leaves the caller's value alone instead of handing
        // out a half-built result.
        juce::var v("untouched");
        EXPECT_FALSE(ProjectJsonParser::parse(c.data(), c.size(), v)) << c.substr(0, 40);
        EXPECT_EQ(v.toString(), "untouched");
    }

    // Nesting up to the limit is fine.
    const std::string nested = std::string(ProjectJsonParser::maxDepth, '[') + std::string(ProjectJsonParser::maxDepth, ']');
    juce::var v;
    // Exactly maxDepth nested arrays still parse, so the limit itself is allowed.
    EXPECT_TRUE(ProjectJsonParser::parse(nested.data(), nested.size(), v));
}

// This overload returns the value directly and has no separate success flag, so callers have to
// test for void to notice a failure.
TEST(ProjectJsonParserTest, VarEntryPointGivesVoidForWhatTheReaderRefuses)
{
    const auto object = ProjectJsonParser::parse(juce::String(R"({"a": ["x", 2]})"));
    ASSERT_NE(object.getDynamicObject(), nullptr);
    EXPECT_EQ(object["a"][0].toString(), "x");
    EXPECT_TRUE(ProjectJsonParser::parse(juce::String("[1]")).isArray());

    for (const auto& text : { juce::String(std::string(60000, '[')), juce::String("{\"a\": -"), juce::String("-"),
                              juce::String("\"top\""), juce::String() })
        EXPECT_TRUE(ProjectJsonParser::parse(text).isVoid()) << text.substring(0, 20);
}

TEST(ProjectJsonParserTest, HostileNumbersAndTextStayDefined)
{
    juce::var v;
    // The exponents are themselves too large for a 32-bit int, so a reader that summed them in one
    // would overflow. Integers past the int64 range continue as doubles, huge exponents end in
    // signed infinity and tiny ones in 0.
    ASSERT_TRUE(ProjectJsonParser::parse(juce::String("[99999999999999999999999, -99999999999999999999, 1e99999999999,"
                                                      " -1e99999999999, 1e-99999999999, 1.5e+3, \"\\ud800x\", \"\\udc00\"]"),
                                         v));
    const auto& a = *v.getArray();
    // Compared within a few units in the last place, as the long digit strings are only required
    // to land next to the rounded value.
    EXPECT_DOUBLE_EQ(static_cast<double>(a[0]), 1.0e23);
    EXPECT_DOUBLE_EQ(static_cast<double>(a[1]), -1.0e20);
    EXPECT_EQ(static_cast<double>(a[2]), std::numeric_limits<double>::infinity());
    EXPECT_EQ(static_cast<double>(a[3]), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(static_cast<double>(a[4]), 0.0);
    EXPECT_EQ(static_cast<double>(a[5]), 1500.0);
    // Half a surrogate pair is replaced by U+FFFD and reading goes on behind it, so the x
    // survives.
    EXPECT_EQ(a[6].toString(), juce::String::fromUTF8("\xef\xbf\xbdx"));
    EXPECT_EQ(a[7].toString(), juce::String::fromUTF8("\xef\xbf\xbd"));

    // Malformed UTF-8 inside a string becomes U+FFFD instead of reaching juce::String.
    const std::string bad = "[\"a\xff\xc3\"]";
    // 0xff can never occur in UTF-8 and 0xc3 lacks its second byte, so each is replaced separately
    // and the closing quote is not swallowed. This parse refills v, so the reference a taken above
    // must not be used after it.
    ASSERT_TRUE(ProjectJsonParser::parse(bad.data(), bad.size(), v));
    EXPECT_EQ(v[0].toString(), juce::String::fromUTF8("a\xef\xbf\xbd\xef\xbf\xbd"));
}

TEST(ProjectJsonParserTest, ValueConversionsSaturate)
{
    struct Case
    {
        juce::var value;
        int asInt;
        double asDouble;
        bool asBool;
    };
    const Case cases[] = {
        { 7, 7, 7.0, true },
        { 1.0e300, std::numeric_limits<int>::max(), 1.0e300, true },
        { -1.0e300, std::numeric_limits<int>::min(), -1.0e300, true },
        { -2.9, -2, -2.9, true },
        { juce::int64(5000000000), std::numeric_limits<int>::max(), 5.0e9, true },
        { "12.9", 12, 12.9, true },
        { " -2147483648", std::numeric_limits<int>::min(), -2147483648.0, true },
        { "99999999999999999999", std::numeric_limits<int>::max(), 1.0e20, true },
        { "1e999999999999", 1, std::numeric_limits<double>::infinity(), true },
        { "yes", 0, 0.0, true },
        { " TRUE ", 0, 0.0, true },
        { "abc", 0, 0.0, false },
        { true, 1, 1.0, true },
        { juce::var(), 0, 0.0, false },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(ProjectJsonParser::toInt(c.value), c.asInt) << c.value.toString();
        EXPECT_EQ(ProjectJsonParser::toDouble(c.value), c.asDouble) << c.value.toString();
        EXPECT_EQ(ProjectJsonParser::toBool(c.value), c.asBool) << c.value.toString();
    }
}

// A locale with a decimal comma, under the C runtime's own name for it.
#if JUCE_WINDOWS
constexpr const char* germanLocaleName = "German_Germany.1252";
#else
constexpr const char* germanLocaleName = "de_DE.UTF-8"; // scripts/setup.sh generates it
#endif

TEST(ProjectJsonLocale, TextIgnoresADecimalCommaLocale)
{
    ScopedLocale german(germanLocaleName);
    ASSERT_TRUE(german.isActive()) << "the locale " << germanLocaleName << " is missing (scripts/setup.sh generates it)";
    char probe[16];
    // Checks that the switch really reached the C runtime. With a decimal point still in force,
    // the checks below would pass without showing anything.
    std::snprintf(probe, sizeof(probe), "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale does not use a decimal comma";

    EXPECT_EQ(ProjectJsonWriter::formatNumber(-2.5), "-2.5");
    EXPECT_EQ(ProjectJsonWriter::formatNumber(1.0e-6), "1.0e-6");
    EXPECT_EQ(ProjectSerializer::floatArrayToString({ 440.0f, 0.125f }, 4), "440.0000 0.1250");
    // A locale-bound strtod would stop at the point here and return 0 for "0.25", so the readers
    // are tested as well as the writers.
    EXPECT_EQ(floats("0.25 1.5e2"), (std::vector<float>{ 0.25f, 150.0f }));

    juce::var v;
    ASSERT_TRUE(ProjectJsonParser::parse(juce::String("[0.75]"), v));
    EXPECT_EQ(static_cast<double>(v[0]), 0.75);
    EXPECT_EQ(ProjectJsonParser::toDouble("2.5"), 2.5);
}
