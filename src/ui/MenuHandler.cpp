/*
 * Builds a menu's contents afresh each time JUCE asks, from the command manager and the
 * recent-file list set beforehand. Command entries carry their command IDs and are invoked through
 * the manager, while a recent file gets an ID offset from a fixed base, which menuItemSelected
 * turns back into a list index for the callback. Without a command manager the menus come out
 * empty.
 */
#include "ui/MenuHandler.h"

#include "services/Localization.h"
#include "ui/CommandIDs.h"

MenuHandler::MenuHandler() = default;

MenuHandler::~MenuHandler()
{
    // Stops the base class listening to a command manager it was told to watch.
    setApplicationCommandManagerToWatch(nullptr);
}

juce::StringArray MenuHandler::getMenuBarNames()
{
    const auto& texts = Localization::getInstance();
    return { texts.get("menu.file"), texts.get("menu.edit") };
}

juce::PopupMenu MenuHandler::getMenuForIndex(int topLevelMenuIndex, const juce::String&)
{
    if (commandManager == nullptr)
        return {};
    // The indices follow the order of getMenuBarNames: 0 is File, 1 is Edit.
    if (topLevelMenuIndex == 0)
        return createFileMenu();
    if (topLevelMenuIndex == 1)
        return createEditMenu();
    return {};
}

juce::PopupMenu MenuHandler::createFileMenu() const
{
    juce::PopupMenu menu;
    menu.addCommandItem(commandManager, CommandIDs::openAudio);
    menu.addSubMenu("Recent Files", createRecentFilesMenu());
    menu.addSeparator();
    menu.addCommandItem(commandManager, CommandIDs::exportAudio);
    menu.addCommandItem(commandManager, CommandIDs::exportMidi);
    menu.addSeparator();
#if !JUCE_MAC
    // Elsewhere the settings live in the application menu.
    menu.addCommandItem(commandManager, CommandIDs::settings);
    menu.addSeparator();
#endif
    menu.addCommandItem(commandManager, CommandIDs::quit);
    return menu;
}

juce::PopupMenu MenuHandler::createRecentFilesMenu() const
{
    juce::PopupMenu menu;
    if (recentFiles.isEmpty())
    {
        menu.addItem(1, "No Recent Files", false);
        return menu;
    }

    // Files past maxRecentFiles get no entry, which keeps the IDs inside the range
    // menuItemSelected accepts.
    const int count = std::min(recentFiles.size(), (int) CommandIDs::maxRecentFiles);
    for (int i = 0; i < count; ++i)
        menu.addItem(CommandIDs::firstRecentFile + i, juce::String(i + 1) + "  " + recentFiles[i]);
    return menu;
}

juce::PopupMenu MenuHandler::createEditMenu() const
{
    juce::PopupMenu menu;
    menu.addCommandItem(commandManager, CommandIDs::undo);
    menu.addCommandItem(commandManager, CommandIDs::redo);
    menu.addSeparator();
    menu.addCommandItem(commandManager, CommandIDs::selectAll);
    return menu;
}

void MenuHandler::menuItemSelected(int itemID, int)
{
    // Undoes the offset: firstRecentFile + 2 gives index 2, the entry numbered 3. The list size is
    // checked again because the list may have been replaced while the menu was open.
    const int index = itemID - CommandIDs::firstRecentFile;
    if (index < 0 || index >= CommandIDs::maxRecentFiles || index >= recentFiles.size())
        return;
    if (onRecentFileSelected)
        onRecentFileSelected(juce::File(recentFiles[index]));
}

juce::PopupMenu MenuHandler::getMacExtraAppleMenu() const
{
    juce::PopupMenu menu;
    if (commandManager != nullptr)
        menu.addCommandItem(commandManager, CommandIDs::settings);
    return menu;
}
