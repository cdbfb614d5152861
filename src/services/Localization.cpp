/*
 * Builds the table of interface texts in layers and serves lookups from it. The constructor reads
 * the embedded English into the fallback table, lays an installed English file over it, lists the
 * languages on offer and loads English. A switch checks the code against that list, lays the
 * language's file over a copy of the fallback table and swaps the result in under an exclusive
 * lock, while lookups take a shared one. The fallback table and the list are written only during
 * construction.
 */
#include "services/Localization.h"

#include "model/ProjectJsonParser.h"
#include "services/PlatformPaths.h"

#include "BinaryData.h"

#include <mutex>

#if JUCE_WINDOWS
 #include <windows.h>
#elif JUCE_MAC
 #include <CoreFoundation/CoreFoundation.h>
#endif

namespace
{
// The order here is the order in which getAvailableLanguages() lists the languages.
const char* const builtInCodes[] = { "en", "zh", "zh-TW", "ja" };

juce::String builtInName (const juce::String& code)
{
    if (code == "zh")    return juce::CharPointer_UTF8 ("\xe7\xae\x80\xe4\xbd\x93\xe4\xb8\xad\xe6\x96\x87");
    if (code == "zh-TW") return juce::CharPointer_UTF8 ("\xe7\xb9\x81\xe9\xab\x94\xe4\xb8\xad\xe6\x96\x87");
    if (code == "ja")    return juce::CharPointer_UTF8 ("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e");
    return "English";
}

juce::String embeddedEnglishText()
{
    if (BinaryData::en_json == nullptr || BinaryData::en_jsonSize <= 0 || BinaryData::en_json[0] == 0)
        return {};
    return juce::String::fromUTF8 (BinaryData::en_json, BinaryData::en_jsonSize);
}

juce::String nonEmptyEntry (const Localization::Table& table, const juce::String& key)
{
    const auto it = table.find (key);
    return it != table.end() ? it->second : juce::String();
}
} // namespace

Localization& Localization::getInstance()
{
    static Localization instance;
    return instance;
}

Localization::Localization()
{
    loadLanguageMapFromJsonText (embeddedEnglishText(), fallbackStrings);

    // An installed English file overrides the built-in texts for every language.
    const auto installedEnglish = findLanguageFile ("en");
    // Must follow the embedded load: the file's entries replace equal keys, and keys it lacks keep
    // their embedded text.
    if (installedEnglish.existsAsFile())
        loadLanguageMapFromJsonText (installedEnglish.loadFileAsString(), fallbackStrings);

    for (const juce::String code : builtInCodes)
    {
        const auto file = findLanguageFile (code);
        const bool installed = file.existsAsFile();
        // English is listed without a file as long as some English text was loaded; the others
        // need their file. With only "zh.json" installed, the list becomes en, zh.
        if (! installed && ! (code == "en" && ! fallbackStrings.empty()))
            continue;

        auto name = builtInName (code);
        if (code == "en")
        {
            if (const auto own = nonEmptyEntry (fallbackStrings, "lang.en"); own.isNotEmpty())
                name = own;
        }
        else if (installed)
        {
            // A separate table, because only the display name is wanted here; loading into
            // fallbackStrings would put this language's texts in place of the English ones.
            Table own;
            loadLanguageMapFromJsonText (file.loadFileAsString(), own);
            if (const auto ownName = nonEmptyEntry (own, "lang." + code); ownName.isNotEmpty())
                name = ownName;
        }

        availableLanguages.push_back ({ code, name });
        languageNames[code] = name;
    }

    loadLanguageFile ("en");
}

juce::String Localization::get (const juce::String& key) const
{
    const std::shared_lock<std::shared_mutex> guard (lock);
    if (const auto it = currentStrings.find (key); it != currentStrings.end())
        return it->second;
    if (const auto it = fallbackStrings.find (key); it != fallbackStrings.end())
        return it->second;
    return "Missing translation";
}

void Localization::setLanguage (const juce::String& code)
{
    // languageNames is fixed after construction, so it needs no lock.
    if (languageNames.find (code) == languageNames.end())
        return;
    loadLanguageFile (code);
}

void Localization::loadLanguageFile (const juce::String& code)
{
    // The new table is built aside and swapped in one step, so a reader on a worker thread sees
    // either the old language or the new one, never a table half-way through.
    Table strings = fallbackStrings;
    // Stays "en" when no file is found, since the table then holds only the fallback texts; a code
    // whose file has vanished since startup is therefore reported as English.
    juce::String language = "en";

    const auto file = findLanguageFile (code);
    if (file.existsAsFile())
    {
        // A key missing from the file keeps its English text: with fallback keys a and b and a
        // file giving only b, the result has English a and translated b.
        loadLanguageMapFromJsonText (file.loadFileAsString(), strings);
        language = code;
    }

    // Locked only after the file has been read and parsed, so readers wait just for the swap. The
    // old table ends up in strings, which is declared before the guard and so is destroyed after
    // the lock is released.
    const std::unique_lock<std::shared_mutex> guard (lock);
    currentStrings.swap (strings);
    currentLanguage = language;
}

juce::File Localization::findLanguageFile (const juce::String& code)
{
    const auto name = code + ".json";
    const auto exeFolder = PlatformPaths::getExecutableDirectory();

    // Searched in order: the project's resources win over a file beside the executable, and the
    // working directory comes last.
    const juce::File candidates[] = {
        PlatformPaths::getProjectResourcesDirectory().getChildFile ("lang").getChildFile (name),
#if JUCE_MAC
        juce::File::getSpecialLocation (juce::File::currentApplicationFile)
            .getChildFile ("Contents/Resources/lang").getChildFile (name),
#elif ! JUCE_WINDOWS
        // Without a bundle, the program's resources sit in "Resources" beside the executable.
        exeFolder.getChildFile ("Resources/lang").getChildFile (name),
#endif
        exeFolder.getChildFile ("lang").getChildFile (name),
        juce::File::getCurrentWorkingDirectory().getChildFile ("Resources/lang").getChildFile (name),
    };

    for (const auto& candidate : candidates)
        if (candidate.existsAsFile())
            return candidate;
    return {};
}

void Localization::loadLanguageMapFromJsonText (const juce::String& text, Table& table)
{
    // Our own parser: JUCE's recurses without limit on hostile files.
    const auto parsed = ProjectJsonParser::parse (text);
    auto* object = parsed.getDynamicObject();
    if (object == nullptr)
        return;
    // Only the top level is walked, so a dotted key such as "lang.ja" has to be written as one
    // property name.
    for (const auto& property : object->getProperties())
        table[property.name.toString()] = property.value.toString();
}

juce::String Localization::getCurrentLanguage() const
{
    const std::shared_lock<std::shared_mutex> guard (lock);
    return currentLanguage;
}

std::vector<Localization::LangInfo> Localization::getAvailableLanguages() const
{
    return availableLanguages;
}

juce::String Localization::getSystemLocaleText()
{
#if JUCE_WINDOWS
    WCHAR buffer[256] = {};
    if (GetLocaleInfoW (LOCALE_USER_DEFAULT, LOCALE_SISO639LANGNAME, buffer, 255) <= 0)
        return "en";
    return juce::String (buffer);
#elif JUCE_MAC
    juce::String text;
    if (CFLocaleRef locale = CFLocaleCopyCurrent())
    {
        text = juce::String::fromCFString (CFLocaleGetIdentifier (locale));
        CFRelease (locale);
    }
    return text;
#else
    // POSIX precedence for message texts: the first of these that is set and not empty.
    for (const char* variable : { "LC_ALL", "LC_MESSAGES", "LANG" })
    {
        const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
        if (value.isNotEmpty())
            return value;
    }
    return {};
#endif
}

juce::String Localization::chooseLanguageForLocale (const juce::String& localeText)
{
    // Must be tested before the plain "zh" prefix, which would match these too. "zh_TW.UTF-8"
    // gives "zh-TW", "zh_CN.UTF-8" falls through to "zh", and "fr_FR" or an empty text ends at
    // "en".
    if (localeText.startsWith ("zh-TW") || localeText.startsWith ("zh_TW") || localeText.startsWith ("zh-Hant"))
        return "zh-TW";
    if (localeText.startsWith ("zh"))
        return "zh";
    if (localeText.startsWith ("ja"))
        return "ja";
    return "en";
}

void Localization::detectSystemLanguage()
{
    getInstance().setLanguage (chooseLanguageForLocale (getSystemLocaleText()));
}
