/*
 * Holds what the menus are built from, a command manager and a list of recent files, and offers
 * the results to JUCE through the MenuBarModel overrides. The command manager has to be set first,
 * as the menus stay empty without it.
 */
#pragma once

// The standalone program's File and Edit menus. Command items are carried out by the command
// manager; only the "Recent Files" entries come back here.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class PitchUndoManager;

class MenuHandler : public juce::MenuBarModel
{
public:
    MenuHandler();
    ~MenuHandler() override;

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex(int topLevelMenuIndex, const juce::String& menuName) override;
    void menuItemSelected(int itemID, int topLevelMenuIndex) override;

    juce::PopupMenu getMacExtraAppleMenu() const;

    void setCommandManager(juce::ApplicationCommandManager* manager) noexcept { commandManager = manager; }
    void setUndoManager(PitchUndoManager* manager) noexcept { undoManager = manager; }
    // Copies the list; menus built from then on show it.
    void setRecentFiles(const juce::StringArray& files) { recentFiles = files; }
    const juce::StringArray& getRecentFiles() const noexcept { return recentFiles; }

    std::function<void(const juce::File&)> onRecentFileSelected;

private:
    juce::PopupMenu createFileMenu() const;
    juce::PopupMenu createEditMenu() const;
    juce::PopupMenu createRecentFilesMenu() const;

    // Not owned: it has to outlive this object or be reset to null first.
    juce::ApplicationCommandManager* commandManager = nullptr;
    PitchUndoManager* undoManager = nullptr;
    juce::StringArray recentFiles;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(MenuHandler)
};
