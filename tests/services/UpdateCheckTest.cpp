// The update check's decisions: version texts, the service's answer, and the addresses it accepts.

#include "services/UpdateCheck.h"

#include "support/ForkedChild.h"

#include <gtest/gtest.h>

// Feeds literal inputs to UpdateCheck's static functions and compares the results, from the rules
// for version texts up to the answer parser and the address gate. The parser tests build JSON
// bodies around one product id and look at what comes back as available, version and log. Bodies
// that could end the process are parsed in a forked child, so a crash there shows as a failed
// assertion. No service is needed: the one fetch uses an address the gate refuses.
TEST(UpdateCheckVersions, NormaliseParseAndCompare)
{
    struct Case
    {
        const char* text;
        const char* normalised;
        // Four slots: missing parts read as 0, a part that does not start with a digit reads as 0,
        // and a fifth part is dropped.
        std::array<int, 4> parts;
    };
    // Trimming comes first, then one leading v of either case is removed. "vv1" therefore keeps a
    // v, and its first part reads as 0.
    for (const auto& c : { Case { "  v0.2.0 ", "0.2.0", { 0, 2, 0, 0 } }, Case { "V1.2", "1.2", { 1, 2, 0, 0 } },
                           Case { "vv1", "v1", { 0, 0, 0, 0 } }, Case { "1.0-beta", "1.0-beta", { 1, 0, 0, 0 } },
                           Case { "1..3", "1..3", { 1, 0, 3, 0 } }, Case { "1.2.3.4.5", "1.2.3.4.5", { 1, 2, 3, 4 } },
                           Case { "x.7", "x.7", { 0, 7, 0, 0 } }, Case { "", "", { 0, 0, 0, 0 } } })
    {
        EXPECT_EQ(UpdateCheck::normaliseVersionString(c.text), c.normalised) << c.text;
        EXPECT_EQ(UpdateCheck::parseVersionParts(c.text), c.parts) << c.text;
    }

    struct Order
    {
        const char* version;
        // Matched exactly, so the comparison must return -1, 0 or 1 and not just the right sign.
        // The rows hold only while currentVersion equals 0.1.0; raising it means changing them.
        int againstCurrent;
    };
    // "1.0-beta" counts as newer here, yet parseAnswer declines it below: the comparison is
    // lenient, and the demand for a plain version is made in parseAnswer.
    for (auto o : { Order { "0.1.0", 0 }, Order { "v0.1", 0 }, Order { "0.1.0.0", 0 }, Order { "0.0.9", -1 },
                    Order { "0.1.1", 1 }, Order { "0.2", 1 }, Order { "1", 1 }, Order { "1.0-beta", 1 } })
        EXPECT_EQ(UpdateCheck::compareVersionStrings(o.version, UpdateCheck::currentVersion), o.againstCurrent)
            << o.version;
}

TEST(UpdateCheckAnswer, TheFirstEntryOfTheProductDecides)
{
    // Arguments are pasted in unescaped, so a quote or backslash in one would change the JSON
    // itself.
    auto entry = [](const char* app, const char* version, const char* log = "notes") {
        return juce::String("{\"appId\":\"") + app + "\",\"version\":\"" + version + "\",\"log\":\"" + log + "\"}";
    };
    struct Case
    {
        juce::String body;
        bool available;
        // Empty whenever nothing is offered, even if the entry carried a readable version such as
        // 0.0.9.
        const char* version;
    };
    // The id must match in case, and a matching entry that is not newer ends the search: 0.1.0
    // followed by 2.0 offers nothing. Elements that are not objects are passed over. The last row
    // is numerically 1.0, newer than the current version, so it is refused for its form and not
    // its value.
    for (const auto& c : {
             Case { "{\"data\":[" + entry("Other", "9.0") + "," + entry("Vocalith", " v0.2.0 ") + "]}", true, "0.2.0" },
             Case { "{\"data\":[" + entry("Vocalith", "0.1.0") + "," + entry("Vocalith", "2.0") + "]}", false, "" },
             Case { "{\"data\":[" + entry("vocalith", "2.0") + "]}", false, "" },
             Case { "{\"data\":[" + entry("Vocalith", "1.0-beta") + "]}", false, "" },
             Case { "{\"data\":[" + entry("Vocalith", "0.0.9") + "]}", false, "" },
             Case { "{\"data\":[" + entry("Vocalith", "  ") + "]}", false, "" },
             Case { "{\"data\":[7, \"x\", " + entry("Vocalith", "0.3") + "]}", true, "0.3" },
             Case { "{\"data\":{}}", false, "" },
             Case { "[1,2]", false, "" },
             Case { "<html>error</html>", false, "" },
             Case { "{\"data\":[" + entry("Vocalith", (juce::String("1.") + juce::String::repeatedString("0", 100)).toRawUTF8()) + "]}",
                    false, "" } })
    {
        const auto result = UpdateCheck::parseAnswer(c.body);
        EXPECT_EQ(result.available, c.available) << c.body.substring(0, 120);
        EXPECT_EQ(result.version, juce::String(c.version)) << c.body.substring(0, 120);
    }

    const auto longLog = juce::String::repeatedString("a", 100000);
    // The version has to be newer than the current one, or the length check is never reached. An
    // overlong log is cut to the limit and does not cost the offer.
    const auto result = UpdateCheck::parseAnswer("{\"data\":[" + entry("Vocalith", "0.2", longLog.toRawUTF8()) + "]}");
    ASSERT_TRUE(result.available);
    EXPECT_EQ(result.log.length(), UpdateCheck::maxLogLength);
}

// The limit for a part lies between 999999 and 1000000. 4294967297 is 2^32 + 1, which would wrap
// to 1 in 32 bits and pass for 1.0.0.
TEST(UpdateCheckAnswer, OnlyPlainVersionsOfSmallNumbersAreOffered)
{
    // Versions that read as numbers elsewhere, or overflow the parts, were offered as updates.
    for (auto [version, offered] : { std::pair { "0.2", true }, std::pair { " v1.20.3.4 ", true },
                                     std::pair { "999999.0", true }, std::pair { "1e9", false },
                                     std::pair { "4294967297.0.0", false }, std::pair { "1000000", false },
                                     std::pair { "2.0-rc1", false }, std::pair { "1..2", false },
                                     std::pair { "1.2.3.4.5", false }, std::pair { "+2.0", false },
                                     std::pair { "2.0.", false }, std::pair { ".2", false },
                                     std::pair { "0x10", false }, std::pair { "2 .0", false } })
    {
        // There is no log field, so these rows also show that an entry without one can be offered.
        const auto body = juce::String("{\"data\":[{\"appId\":\"Vocalith\",\"version\":\"") + version + "\"}]}";
        EXPECT_EQ(UpdateCheck::parseAnswer(body).available, offered) << version;
    }
}

TEST(UpdateCheckAnswer, HostileAnswersAreIgnored)
{
    FORKED_CHILD_REQUIRED();
    // Each under the size cap: nesting cost a stack frame per bracket and ended the program, and long
    // digit runs overflowed inside the number reader.
    const std::pair<juce::String, bool> answers[] = {
        { juce::String::repeatedString("[", UpdateCheck::maxAnswerBytes - 1024), false },
        { R"({"data":[)" + juce::String::repeatedString("{\"a\":[", 8000) + "0", false },
        { R"({"n":)" + juce::String::repeatedString("9", 4000) + R"(,"data":[{"appId":"Vocalith","version":"0.2","x":-)"
              + juce::String::repeatedString("9", 4000) + "e99999999999999999999}]}",
          true },
    };
    // In the second body each repeat opens an object and an array, so 8000 repeats nest 16000
    // levels deep. The third is well formed and its huge numbers sit in fields the check does not
    // need, so 0.2 must still be offered.
    for (const auto& [text, offered] : answers)
    {
        const auto& answer = text; // a lambda cannot capture a structured binding in C++17
        ASSERT_LT(answer.getNumBytesAsUTF8(), static_cast<size_t>(UpdateCheck::maxAnswerBytes));
        const auto outcome = forked_child::run([&] { return UpdateCheck::parseAnswer(answer).available ? 1 : 0; });
        // Checked before the value, which means something only if the child came to its own end.
        ASSERT_TRUE(outcome.exited) << "the answer crashed the check: " << answer.substring(0, 60);
        EXPECT_EQ(outcome.value, offered ? 1 : 0) << answer.substring(0, 60);
    }
}

TEST(UpdateCheckAddress, OnlyHttpsAddressesAreAsked)
{
    for (auto [address, accepted] : { std::pair { "https://updates.example.org", true },
                                      std::pair { "https://127.0.0.1:8443", true },
                                      std::pair { "http://updates.example.org", false },
                                      std::pair { "ftp://updates.example.org", false },
                                      std::pair { "https:///path", false },
                                      std::pair { "", false } })
        EXPECT_EQ(UpdateCheck::isAcceptedAddress(address), accepted) << address;

    // A refused address never reaches the network: the default result at once.
    UpdateCheck check;
    const auto result = check.fetchLatestVersionInfo("http://127.0.0.1:1");
    EXPECT_FALSE(result.available);
    EXPECT_TRUE(result.version.isEmpty());
}
