/*
 * Hosts the settings page in the middle of a dimmed layer and turns the close button, Escape and
 * presses beside the page into one close request to the owner. The constructor builds the page and
 * records its size, resized() derives pageBounds from that size and the view, and paint() and
 * mouseDown() both rely on the resulting rectangle.
 */
#include "ui/SettingsOverlay.h"

#include "style/DarkLookAndFeel.h"
#include "style/Theme.h"

#include <algorithm>

SettingsOverlay::SettingsOverlay(SettingsManager* settings, juce::AudioDeviceManager* deviceManager)
    : SettingsOverlay(settings, deviceManager, SettingsComponent::systemSources())
{
}

SettingsOverlay::SettingsOverlay(SettingsManager* settings, juce::AudioDeviceManager* deviceManager,
                                 SettingsComponent::Sources sources)
{
    setOpaque(false);
    setInterceptsMouseClicks(true, true);
    setWantsKeyboardFocus(true);

    settingsComponent = std::make_unique<SettingsComponent>(settings, deviceManager, std::move(sources));
    // Read before any layout can shrink the page; resized() uses it as the upper limit.
    pageNaturalSize = settingsComponent->getLocalBounds();
    addAndMakeVisible(*settingsComponent);

    closeButton.setColour(juce::TextButton::buttonColourId, APP_COLOR_SURFACE);
    closeButton.setColour(juce::TextButton::textColourOffId, APP_COLOR_TEXT_PRIMARY);
    closeButton.setColour(juce::TextButton::buttonOnColourId, APP_COLOR_SURFACE_RAISED);
    closeButton.setColour(juce::TextButton::textColourOnId, juce::Colours::white);
    closeButton.setLookAndFeel(&DarkLookAndFeel::getInstance());
    closeButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
    closeButton.onClick = [this] { requestClose(); };
    // Added after the page, so it lies in front of it and receives the clicks on that corner.
    addAndMakeVisible(closeButton);
}

SettingsOverlay::~SettingsOverlay()
{
    // Detach the shared look-and-feel before the button is destroyed.
    closeButton.setLookAndFeel(nullptr);
    settingsComponent.reset();
}

void SettingsOverlay::requestClose()
{
    if (onCloseRequested)
        onCloseRequested();
}

void SettingsOverlay::closeIfPossible()
{
    requestClose();
}

void SettingsOverlay::resized()
{
    // A resize can arrive while there is no page, before it is built or after the destructor has
    // released it.
    if (settingsComponent == nullptr)
        return;
    const int W = getWidth();
    const int H = getHeight();
    // Leaves 40 pixels on either side but treats the view as at least 500 wide. With a natural
    // width of 900, a view of 1200 shows 900, one of 800 shows 720, and one of 300 still gets 420,
    // centred and running past both edges.
    const int width = std::min(pageNaturalSize.getWidth(), std::max(W, 500) - 80);
    const int height = std::min(pageNaturalSize.getHeight(), std::max(H, 400) - 80);
    pageBounds = { W / 2 - width / 2, H / 2 - height / 2, width, height };
    settingsComponent->setBounds(pageBounds);
    closeButton.setBounds(pageBounds.getX() + width - 34, pageBounds.getY() + 8, 24, 24);
}

void SettingsOverlay::paint(juce::Graphics& g)
{
    g.fillAll(APP_COLOR_OVERLAY_DIM);
    // Skips the shadow while no layout has produced a page rectangle.
    if (pageBounds.getWidth() >= 1 && pageBounds.getHeight() >= 1)
        juce::DropShadow(APP_COLOR_OVERLAY_SHADOW, 24, { 0, 8 }).drawForRectangle(g, pageBounds);
}

void SettingsOverlay::mouseDown(const juce::MouseEvent& event)
{
    if (!pageBounds.contains(event.getPosition()))
        requestClose();
}

bool SettingsOverlay::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    // Only plain Escape closes; combinations with a modifier return false and stay available to
    // other key handlers.
    if (key.getKeyCode() == juce::KeyPress::escapeKey && !mods.isShiftDown() && !mods.isCtrlDown()
        && !mods.isAltDown() && !mods.isCommandDown())
    {
        requestClose();
        return true;
    }
    return false;
}
