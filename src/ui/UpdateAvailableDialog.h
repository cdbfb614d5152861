#pragma once

// The modal window that offers a newer version: download page, ask later, or skip it for good.
// It deletes itself when closed; the actions are the caller's.

#include "ui/UpdateAvailableContent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class UpdateAvailableDialog : public juce::DialogWindow
{
public:
    UpdateAvailableDialog(juce::Component* view, const juce::String& version, const juce::String& log,
                          std::function<void()> skipAction, std::function<void()> downloadAction);

    // Builds the dialog, shows it over the view and enters its modal state; returns at once.
    static UpdateAvailableDialog* show(juce::Component* view, const juce::String& version, const juce::String& log,
                                       std::function<void()> skipAction, std::function<void()> downloadAction);

    UpdateAvailableContent& getContent() noexcept { return *content; }

    void paint(juce::Graphics&) override {}
    void closeButtonPressed() override { exitModalState(0); }

    static constexpr int windowWidth = 550;
    static constexpr int windowHeight = 386;

private:
    std::function<void()> skipAction;
    std::function<void()> downloadAction;
    UpdateAvailableContent* content = nullptr;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdateAvailableDialog)
};
