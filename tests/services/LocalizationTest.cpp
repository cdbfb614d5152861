/*
 * Tests text lookup through its layers: the English table built into the program, an installed
 * English file over it, and the chosen language's file on top. The fixture confines the file
 * search to a temporary folder by redirecting the data folders, the program's folder and the
 * working folder, and tests install small JSON files there before building a Localization. The
 * list of languages is settled at construction, while a language's own file is read when
 * setLanguage switches to it. Further tests cover the JSON loader alone, the mapping from system
 * locale to language code, and lookups from several threads during switches.
 */
#include "services/Localization.h"
#include "services/PlatformPaths.h"

#include "BinaryData.h"

#include "ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// Spelled as bytes and wrapped in CharPointer_UTF8, so the text depends neither on the source
// file's encoding nor on juce::String's ASCII constructor.
const juce::String simplifiedName = juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87");
const juce::String japaneseName = juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");

TEST (EmbeddedEnglishTable, HoldsTheTenFamiliesInFileOrder)
{
    ASSERT_NE (BinaryData::en_json, nullptr);
    // Built with the explicit size, so the whole resource is checked rather than the part up to a
    // first null byte.
    const std::string bytes (BinaryData::en_json, (size_t) BinaryData::en_jsonSize);
    EXPECT_EQ (bytes.find ('\r'), std::string::npos) << "LF line ends only";

    const auto parsed = juce::JSON::parse (juce::String::fromUTF8 (bytes.data(), (int) bytes.size()));
    auto* object = parsed.getDynamicObject();
    ASSERT_NE (object, nullptr);
    const auto& properties = object->getProperties();
    // Pins the exact number of keys: adding or removing a text in the table means changing this
    // number, and the command counts below if it is a command.
    EXPECT_EQ (properties.size(), 123);

    // Families appear as contiguous runs in this order.
    const juce::StringArray families { "menu.", "command.", "toolbar.", "panel.", "param.",
                                       "settings.", "lang.", "progress.", "dialog.", "error." };
    int family = 0;
    for (const auto& property : properties)
    {
        const auto key = property.name.toString();
        // The index only moves forward. A "menu." key after a "command." key finds no match from
        // index 1 on, runs to 10 and fails the assertion below.
        while (family < families.size() && ! key.startsWith (families[family]))
            ++family;
        ASSERT_LT (family, families.size()) << "key out of family order: " << key;
        EXPECT_TRUE (property.value.isString()) << key;
        EXPECT_TRUE (property.value.toString().isNotEmpty()) << key;
    }

    // Every command has its name and its description.
    int commands = 0, descriptions = 0;
    for (const auto& property : properties)
    {
        const auto key = property.name.toString();
        if (! key.startsWith ("command."))
            continue;
        (key.endsWith (".desp") ? descriptions : commands)++;
        // Equal totals would not prove that names and descriptions belong together, so each
        // "command.x" is also checked for its own "command.x.desp".
        if (! key.endsWith (".desp"))
        {
            EXPECT_TRUE (object->hasProperty (key + ".desp")) << key;
        }
    }
    EXPECT_EQ (commands, 17);
    EXPECT_EQ (descriptions, 17);
    EXPECT_EQ (properties.getName (0).toString(), "menu.file");
    EXPECT_EQ (properties.getName (properties.size() - 1).toString(), "error.inference_failed");
}

// Language files are installed in a temporary machine; nothing real is found.
class LocalizationTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env.set ("XDG_DATA_DIRS", (temp / "share").getFullPathName().toStdString());
        PlatformPaths::setExecutableDirectoryForTesting (temp.makeFolder ("exe"));
    }

    // The override is static, so it is cleared for the tests that follow in the same process.
    void TearDown() override { PlatformPaths::setExecutableDirectoryForTesting ({}); }

    // Writes to the first place the search looks, below the data folder set in SetUp. The code
    // becomes the file name, and the returned file lets a test delete it again.
    juce::File install (const juce::String& code, const char* utf8Json) const
    {
        return temp.write ("share/Kestrel Forge/Vocalith/lang/" + code + ".json", juce::String::fromUTF8 (utf8Json));
    }

    static juce::StringArray codes (const Localization& l)
    {
        juce::StringArray result;
        for (const auto& info : l.getAvailableLanguages())
            result.add (info.code);
        return result;
    }

    // An unlisted code gives a marker that no test expects as a name, so a missing language fails
    // the comparison with a readable message.
    static juce::String nameOf (const Localization& l, const juce::String& code)
    {
        for (const auto& info : l.getAvailableLanguages())
            if (info.code == code)
                return info.name;
        return "<not listed>";
    }

    // Must stay the first member: the ones below build their paths from it when they are
    // constructed, and they are destroyed before it.
    TemporaryFolder temp;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    ScopedWindowsProfile profile { temp / "home", temp / "share" }; // the machine's application data
#endif
    // The search also looks in Resources/lang below the working folder, so the tests run from a
    // folder of their own; a copy near the real one could otherwise be found.
    ScopedWorkingFolder cwd { temp / "cwd" };
};

TEST_F (LocalizationTest, BuiltInEnglishAloneListsOnlyEnglish)
{
    Localization l;
    EXPECT_EQ (codes (l), juce::StringArray ("en"));
    EXPECT_EQ (nameOf (l, "en"), "English");
    EXPECT_EQ (l.getCurrentLanguage(), "en");
    EXPECT_EQ (l.get ("menu.file"), "File");
    EXPECT_EQ (l.get ("settings.cpu_desc"), "CPU: Uses your processor for inference.\nMost compatible, moderate speed.");
    // Names of other languages are texts of the English table, so this one is known without any
    // Japanese file installed.
    EXPECT_EQ (l.get ("lang.ja"), japaneseName);
    EXPECT_EQ (l.get ("no.such.key"), "Missing translation");
    EXPECT_EQ (l.get (""), "Missing translation");
}

TEST_F (LocalizationTest, ALanguageFileFallsBackToEnglishKeyByKey)
{
    // Each key shows one case: a translated text, an empty one, and one that English does not
    // have.
    install ("zh", R"({ "menu.file": "文件", "menu.edit": "", "only.zh": "独有" })");
    Localization l;
    EXPECT_EQ (codes (l), juce::StringArray ("en", "zh"));
    EXPECT_EQ (nameOf (l, "zh"), simplifiedName);

    l.setLanguage ("zh");
    EXPECT_EQ (l.getCurrentLanguage(), "zh");
    EXPECT_EQ (l.get ("menu.file"), juce::CharPointer_UTF8 ("\xe6\x96\x87\xe4\xbb\xb6"));
    EXPECT_EQ (l.get ("menu.edit"), "") << "an empty text is a text";
    // The Chinese file has no such key, so the lookup goes on to the English text.
    EXPECT_EQ (l.get ("menu.view"), "View");
    EXPECT_EQ (l.get ("missing"), "Missing translation");

    // Back to English drops the Chinese overlay completely.
    l.setLanguage ("en");
    EXPECT_EQ (l.get ("menu.file"), "File");
    // A key that only the Chinese file has shows that the overlay was removed; if the tables had
    // merely been merged, it would still be found.
    EXPECT_EQ (l.get ("only.zh"), "Missing translation");
}

TEST_F (LocalizationTest, UnlistedCodesAreIgnored)
{
    install ("zh", R"({ "menu.file": "文件" })");
    temp.makeFolder ("share/Kestrel Forge/Vocalith/lang/ja.json"); // a folder, not a file
    Localization l;
    EXPECT_EQ (codes (l), juce::StringArray ("en", "zh"));
    // Starts from Chinese so that an ignored code, which leaves "zh" in place, can be told from a
    // fallback, which would give "en".
    l.setLanguage ("zh");

    // Covers a folder in place of a file, names that are not languages, a known language without a
    // file, and a path that would lead out of the language folder.
    for (const char* code : { "ja", "auto", "", "fr", "zh-TW", "../zh" })
    {
        SCOPED_TRACE (code);
        l.setLanguage (code);
        EXPECT_EQ (l.getCurrentLanguage(), "zh");
        EXPECT_EQ (l.get ("menu.file"), juce::CharPointer_UTF8 ("\xe6\x96\x87\xe4\xbb\xb6"));
    }
}

TEST_F (LocalizationTest, ListIsInFixedOrderWithOwnOrBuiltInNames)
{
    // Installed in the reverse of the listed order for Japanese, so the list below cannot simply
    // follow the order of installation.
    install ("ja", R"({ "lang.ja": "" })");
    // The j delimiter is needed because the text contains )" after "Traditional", which would end
    // a plain raw string early.
    install ("zh-TW", R"j({ "lang.zh-TW": "Chinese (Traditional)" })j");
    install ("zh", R"({ "lang.zh": "Chinese" })");
    Localization l;
    EXPECT_EQ (codes (l), juce::StringArray ("en", "zh", "zh-TW", "ja"));
    EXPECT_EQ (nameOf (l, "zh"), "Chinese");
    EXPECT_EQ (nameOf (l, "zh-TW"), "Chinese (Traditional)");
    EXPECT_EQ (nameOf (l, "ja"), japaneseName) << "an empty own name keeps the built-in one";
}

TEST_F (LocalizationTest, InstalledEnglishOverridesTheBuiltInTextForEveryLanguage)
{
    install ("en", R"j({ "menu.file": "Document", "lang.en": "English (custom)" })j");
    install ("zh", R"({ "menu.edit": "编辑" })");
    Localization l;
    EXPECT_EQ (nameOf (l, "en"), "English (custom)");
    EXPECT_EQ (l.get ("menu.file"), "Document");
    // The Chinese file lacks both keys read below. The first comes from the installed English
    // file, the second, missing there too, from the built-in table.
    l.setLanguage ("zh");
    EXPECT_EQ (l.get ("menu.file"), "Document");
    EXPECT_EQ (l.get ("menu.view"), "View");
}

TEST_F (LocalizationTest, MalformedFileSwitchesTheCodeButKeepsEnglishTexts)
{
    install ("ja", "this is { not json");
    Localization l;
    // Listing depends on the file being there, not on its content, so an unreadable one still
    // appears, under its built-in name.
    EXPECT_EQ (nameOf (l, "ja"), japaneseName);
    l.setLanguage ("ja");
    EXPECT_EQ (l.getCurrentLanguage(), "ja");
    EXPECT_EQ (l.get ("menu.file"), "File");
}

TEST_F (LocalizationTest, HostileFilesLoadAsMalformedOnes)
{
    // A bracket per nesting level used to cost a stack frame each, and a dangling minus sign sent
    // the reader past the end of the text.
    const juce::String head = R"({ "menu.file": "Datei", "x": )";
    // Both texts begin with a complete "menu.file" pair and break off later. A file that fails to
    // parse is dropped as a whole, so "Datei" must not show up in the lookup.
    for (const auto& text : { head + "-", head + juce::String::repeatedString ("[", 60000) })
    {
        // Shortened because the second text is over 60000 characters long.
        SCOPED_TRACE (text.substring (0, 40));
        temp.write ("share/Kestrel Forge/Vocalith/lang/en.json", text);
        temp.write ("share/Kestrel Forge/Vocalith/lang/ja.json", text);
        // Built only after both files are written, since the installed English file is already
        // laid over the built-in table here.
        Localization l;
        EXPECT_EQ (codes (l), juce::StringArray ("en", "ja"));
        EXPECT_EQ (nameOf (l, "en"), "English");
        EXPECT_EQ (nameOf (l, "ja"), japaneseName);
        l.setLanguage ("ja");
        EXPECT_EQ (l.getCurrentLanguage(), "ja");
        EXPECT_EQ (l.get ("menu.file"), "File");
    }
}

TEST_F (LocalizationTest, ARemovedFileFallsBackToEnglish)
{
    const auto file = install ("ja", R"({ "menu.file": "ファイル" })");
    Localization l;
    // Deleted after construction has listed the language, so setLanguage accepts the code and only
    // then finds no file.
    file.deleteFile();
    l.setLanguage ("ja");
    // Unlike a malformed file, which keeps the chosen code, a file that has gone puts the code
    // itself back to English.
    EXPECT_EQ (l.getCurrentLanguage(), "en");
    EXPECT_EQ (l.get ("menu.file"), "File");
}

TEST_F (LocalizationTest, LanguageFileSearchOrder)
{
    // Every place holds a copy; removing the winner each time reveals the next place in order.
    // Windows has no "Resources" step beside the program; a copy there is never looked at.
    const juce::File places[] = {
        temp / "share/Kestrel Forge/Vocalith/lang/zh.json",
#if ! JUCE_WINDOWS
        temp / "exe/Resources/lang/zh.json",
#endif
        temp / "exe/lang/zh.json",
        temp / "cwd/Resources/lang/zh.json",
    };
#if JUCE_WINDOWS
    // If this copy were looked at, it would be found before the one in exe/lang and fail that step
    // of the loop.
    temp.write ("exe/Resources/lang/zh.json", "{}");
#endif
    for (const auto& place : places)
        temp.write (place.getRelativePathFrom (temp.path()), "{}");
    for (const auto& place : places)
    {
        SCOPED_TRACE (place.getFullPathName());
        EXPECT_EQ (Localization::findLanguageFile ("zh"), place);
        place.deleteFile();
        // The folder stays for the remaining rounds, so each later search has to pass over the
        // folders at all the earlier places.
        place.createDirectory(); // a folder of the same name does not count
    }
    // With only folders left, the search reports nothing found as a default-constructed File.
    EXPECT_EQ (Localization::findLanguageFile ("zh"), juce::File());
}

TEST (LocalizationJsonText, LaysObjectsOverTheTableAndIgnoresAnythingElse)
{
    struct Case { const char* text; Localization::Table expected; };
    const Localization::Table start { { "a", "1" }, { "b", "2" } };
    // Of a repeated key the later value wins, a number is kept as its text ("5"), and an escaped
    // surrogate pair becomes a single character. Anything that is not a complete object leaves the
    // table as it was, including the cut-off one that had begun to replace "a".
    const Case cases[] = {
        { R"({ "b": "two", "c": "3" })", { { "a", "1" }, { "b", "two" }, { "c", "3" } } },
        { R"({ "c": "x", "c": "y" })", { { "a", "1" }, { "b", "2" }, { "c", "y" } } },
        { R"({ "n": 5 })", { { "a", "1" }, { "b", "2" }, { "n", "5" } } },
        { R"({ "e": "\ud83c\udfa4" })", { { "a", "1" }, { "b", "2" }, { "e", juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xa4")) } } },
        { "{}", start },
        { R"([ "a", "b" ])", start },
        { "42", start },
        { "", start },
        { "not json", start },
        { R"({ "a": "unterminated)", start },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // A fresh copy for each case, because the loader changes the table it is given and the
        // cases must not build on each other.
        auto table = start;
        Localization::loadLanguageMapFromJsonText (juce::String::fromUTF8 (c.text), table);
        EXPECT_EQ (table, c.expected);
    }
}

#if JUCE_WINDOWS
// Windows reads the user locale once when the process starts, so each locale is a run of its own:
// CTest starts this test under Wine with LC_ALL set and names the expected ISO 639 text and code.
TEST (LocalizationLocale, UserLocaleChoosesABuiltInLanguage)
{
    // Holds the expected locale text and language code in one value, parted by the first "|".
    // Without it there is nothing to compare, and the test is skipped.
    const auto expected = juce::SystemStats::getEnvironmentVariable ("VOCALITH_TEST_LOCALE_EXPECT", {});
    if (expected.isEmpty())
        GTEST_SKIP() << "run by CTest with a user locale (see cmake/Tests.cmake)";
    const auto text = Localization::getSystemLocaleText();
    EXPECT_EQ (text, expected.upToFirstOccurrenceOf ("|", false, false));
    EXPECT_EQ (Localization::chooseLanguageForLocale (text), expected.fromFirstOccurrenceOf ("|", false, false));
}
#else
TEST (LocalizationLocale, SystemLocaleChoosesABuiltInLanguage)
{
    struct Case
    {
        // Optional, so that a variable that is not set can be told from one set to an empty text;
        // both occur below and must be passed over alike.
        std::optional<std::string> lcAll, lcMessages, lang;
        const char* expectedText;
        const char* expectedCode;
    };
    const auto unset = std::nullopt;
    // The first variable with a non-empty value wins, in the order LC_ALL, LC_MESSAGES, LANG. In
    // the last case the first two are set but empty, so LANG's "ja_JP" is used and gives "ja".
    const Case cases[] = {
        { unset, unset, std::string ("zh_TW.UTF-8"), "zh_TW.UTF-8", "zh-TW" },
        { unset, unset, std::string ("zh_CN.UTF-8"), "zh_CN.UTF-8", "zh" },
        { unset, unset, std::string ("zh_HK.UTF-8"), "zh_HK.UTF-8", "zh" },
        { unset, unset, std::string ("ja_JP.UTF-8"), "ja_JP.UTF-8", "ja" },
        { unset, unset, std::string ("de_DE.UTF-8"), "de_DE.UTF-8", "en" },
        { unset, unset, std::string ("C"), "C", "en" },
        { unset, unset, std::string ("POSIX"), "POSIX", "en" },
        { unset, unset, std::string ("C.UTF-8"), "C.UTF-8", "en" },
        { unset, unset, unset, "", "en" },
        { unset, unset, std::string (""), "", "en" },
        { std::string ("ja_JP.UTF-8"), std::string ("zh_CN.UTF-8"), std::string ("de_DE"), "ja_JP.UTF-8", "ja" },
        { unset, std::string ("zh_TW"), std::string ("ja_JP"), "zh_TW", "zh-TW" },
        { std::string (""), std::string (""), std::string ("ja_JP"), "ja_JP", "ja" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expectedText);
        ScopedEnvironment env;
        // All three are set in each case, the unset ones too, so that the locale of the machine
        // running the tests does not show through.
        env.set ("LC_ALL", c.lcAll);
        env.set ("LC_MESSAGES", c.lcMessages);
        env.set ("LANG", c.lang);
        const auto text = Localization::getSystemLocaleText();
        EXPECT_EQ (text, c.expectedText);
        EXPECT_EQ (Localization::chooseLanguageForLocale (text), c.expectedCode);
    }
}
#endif

TEST (LocalizationLocale, PrefixRulesAreCaseSensitiveAndOrdered)
{
    // Plain prefixes decide, not whole language tags, so "zhx" still gives "zh". The longer
    // Traditional Chinese prefixes have to be tried before "zh", which would otherwise take
    // "zh_TW" as well. Upper-case "ZH_TW" matches nothing and ends at English.
    const std::pair<const char*, const char*> cases[] = {
        { "zh-TW", "zh-TW" }, { "zh_TW", "zh-TW" }, { "zh-Hant", "zh-TW" }, { "zh-Hant_HK", "zh-TW" },
        { "zh-Hans_CN", "zh" }, { "zh", "zh" }, { "zhx", "zh" },
        { "ja", "ja" }, { "ja_JP", "ja" },
        { "ZH_TW", "en" }, { "Ja", "en" }, { "en_US", "en" }, { "de", "en" }, { "", "en" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (Localization::chooseLanguageForLocale (text), expected) << text;
}

TEST_F (LocalizationTest, LookupsFromWorkersSurviveLanguageSwitches)
{
    install ("zh", R"({ "menu.file": "文件", "menu.edit": "编辑" })");
    Localization l;
    const juce::String zhFile = juce::CharPointer_UTF8 ("\xe6\x96\x87\xe4\xbb\xb6");
    const juce::String zhEdit = juce::CharPointer_UTF8 ("\xe7\xbc\x96\xe8\xbe\x91");

    std::atomic<bool> stop { false };
    std::atomic<int> bad { 0 }, reads { 0 };
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back ([&]
        {
            while (! stop.load())
            {
                const auto file = l.get ("menu.file");
                const auto edit = l.get ("menu.edit");
                const auto view = l.get ("menu.view");
                // Each text is checked on its own, because a switch may fall between two lookups
                // and a Chinese "File" beside an English "Edit" is then correct. The third key is
                // not in the Chinese file, so it reads "View" in both languages.
                if ((file != "File" && file != zhFile) || (edit != "Edit" && edit != zhEdit) || view != "View")
                    ++bad;
                ++reads;
            }
        });

    // Even rounds choose Chinese and odd ones English, so the last, i = 1999, ends on "en" as
    // checked below.
    for (int i = 0; i < 2000; ++i)
        l.setLanguage (i % 2 == 0 ? "zh" : "en");
    // Must be set before joining, as the readers loop until they see it. They use this function's
    // locals by reference, so they must also be joined before it returns.
    stop = true;
    for (auto& reader : readers)
        reader.join();

    EXPECT_EQ (bad.load(), 0);
    // Without at least one read, the zero count of bad results would prove nothing.
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (l.getCurrentLanguage(), "en");
}

TEST (LocalizationInstance, IsOneObjectWithEnglishBuiltIn)
{
    auto& a = Localization::getInstance();
    // Compares addresses, since two separate objects with the same texts would answer lookups
    // alike.
    EXPECT_EQ (&a, &Localization::getInstance());
    EXPECT_EQ (Localization::getInstance().get ("progress.saving"), "Saving...");
}
} // namespace
