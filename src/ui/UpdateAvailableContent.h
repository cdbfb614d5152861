/*
 * A passive view with no knowledge of how updates are fetched or skipped: its owner assigns the
 * three callbacks, calls applyActions, and is then told of clicks.
 */
#pragma once

// The update dialog's panel: heading, the new version's changelog and the three choices.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class UpdateAvailableContent : public juce::Component
{
public:
    UpdateAvailableContent(const juce::String& version, const juce::String& currentVersion, const juce::String& log);
    ~UpdateAvailableContent() override;

    std::function<void()> onAskLater;
    std::function<void()> onSkipVersion;
    std::function<void()> onDownload;

    // Copies the three actions into the buttons.
    void applyActions();

    // These accessors return references to members, which are valid only as long as the panel
    // itself.
    juce::TextButton& getAskLaterButton() noexcept { return askLaterButton; }
    juce::TextButton& getSkipButton() noexcept { return skipButton; }
    juce::TextButton& getDownloadButton() noexcept { return downloadButton; }
    juce::TextEditor& getChangelog() noexcept { return changelog; }

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The constructor applies this size. It equals the dialog's windowWidth and windowHeight, so
    // change both pairs together.
    static constexpr int defaultWidth = 550;
    static constexpr int defaultHeight = 386;

private:
    // Runs in the constructor and again from resized(), so repeated calls must stay harmless.
    void styleScrollBars();

    juce::TextButton askLaterButton { "Ask Me Later" };
    juce::TextButton skipButton { "Skip This Version" };
    juce::TextButton downloadButton { "Download Now" };
    juce::TextEditor changelog;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(UpdateAvailableContent)
};
