#pragma once

// Every visible text of the interface in the chosen language, looked up by dotted keys. English is
// built in (and may be overridden by an installed "en.json"); other languages come from installed
// files and fall back to English key by key. One object per process, shared by every view; lookups
// are safe from worker threads while the message thread switches the language.

#include <juce_core/juce_core.h>

#include <map>
#include <shared_mutex>
#include <vector>

class Localization
{
public:
    struct LangInfo
    {
        juce::String code;
        juce::String name;
    };

    using Table = std::map<juce::String, juce::String>;

    static Localization& getInstance();

    // The program uses getInstance(); separate objects exist for tests of the file lookups.
    Localization();

    juce::String get(const juce::String& key) const;

    // Switches to a listed language; other codes (including "auto") are ignored.
    void setLanguage(const juce::String& code);

    // Picks a language from the system locale and applies it to the process-wide object.
    static void detectSystemLanguage();

    void loadLanguageFile(const juce::String& code);

    // Installed file code + ".json", or an empty File when there is none.
    static juce::File findLanguageFile(const juce::String& code);

    // Lays the entries of a JSON object text over table; anything else changes nothing.
    static void loadLanguageMapFromJsonText(const juce::String& text, Table& table);

    juce::String getCurrentLanguage() const;
    std::vector<LangInfo> getAvailableLanguages() const;

    // The system's locale text (language, and script and region where the system has them).
    static juce::String getSystemLocaleText();

    // Prefix rules that turn a locale text into "zh-TW", "zh", "ja" or "en".
    static juce::String chooseLanguageForLocale(const juce::String& localeText);

private:
    mutable std::shared_mutex lock;

    juce::String currentLanguage { "en" };
    Table currentStrings;
    Table fallbackStrings;
    Table languageNames;
    std::vector<LangInfo> availableLanguages;

    JUCE_DECLARE_NON_COPYABLE (Localization)
};
