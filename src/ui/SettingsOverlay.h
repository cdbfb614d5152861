#pragma once

// Shows the settings page over the main view on a dimmed backdrop, with a close button on the
// page's corner. Closes on that button, on Escape and on a press outside the page, by asking
// its owner through onCloseRequested; it never hides itself.

#include "ui/SettingsComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class SettingsManager;

class SettingsOverlay : public juce::Component
{
public:
    SettingsOverlay(SettingsManager* settings, juce::AudioDeviceManager* deviceManager);
    SettingsOverlay(SettingsManager* settings, juce::AudioDeviceManager* deviceManager,
                    SettingsComponent::Sources sources);
    ~SettingsOverlay() override;

    std::function<void()> onCloseRequested;

    SettingsComponent& getSettingsComponent() noexcept { return *settingsComponent; }
    juce::TextButton& getCloseButton() noexcept { return closeButton; }
    juce::Rectangle<int> getPageBounds() const noexcept { return pageBounds; }

    void closeIfPossible();

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseDown(const juce::MouseEvent& event) override;
    bool keyPressed(const juce::KeyPress& key) override;

private:
    void requestClose();

    std::unique_ptr<SettingsComponent> settingsComponent;
    juce::TextButton closeButton { "X" };
    juce::Rectangle<int> pageBounds;
    // The page's own size when built: the upper bound of its shown size, so it grows back
    // when the view grows again.
    juce::Rectangle<int> pageNaturalSize;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsOverlay)
};
