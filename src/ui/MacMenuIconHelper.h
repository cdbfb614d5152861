#pragma once

// macOS only: puts the system's gear symbol on the settings item of the application menu, which
// JUCE builds as plain text items. Nothing is declared on other systems.

#include <juce_core/juce_core.h>

#if JUCE_MAC
class MacMenuIconHelper
{
public:
    MacMenuIconHelper() = delete;

    // Call right after the main menu is installed; gives the symbol to the first item of the
    // application menu titled `itemText`. Does nothing when there is no such menu, item or symbol.
    static void applySettingsMenuIcon(const juce::String& itemText);
};
#endif
