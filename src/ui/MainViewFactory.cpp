/*
 * Creates the concrete main view behind its interface and works out a first window size, with the
 * display lookup passed in as a function so that the sizing does not depend on how a display is
 * found.
 */
#include "ui/MainViewFactory.h"

#include "services/WindowSizing.h"
#include "ui/MainComponent.h"

std::unique_ptr<IMainView> createMainView(bool standalone)
{
    return std::make_unique<MainComponent>(standalone);
}

juce::Point<int> getDefaultMainViewSize(const juce::Component* component)
{
    return getDefaultMainViewSize(component, [](const juce::Component* c) {
        return WindowSizing::getDisplayForComponent(c);
    });
}

juce::Point<int> getDefaultMainViewSize(const juce::Component* component, const MainViewDisplayProvider& displays)
{
    constexpr int width = 1000, height = 628;
    // An empty provider counts as no display.
    const auto* display = displays ? displays(component) : nullptr;
    if (display == nullptr)
        return { width, height };

    WindowSizing::Constraints constraints;
    constraints.minWidth = 960;
    constraints.minHeight = 600;
    constraints.maxScreenFraction = 0.92f;
    constraints.margin = 24;
    const auto bounds = WindowSizing::getInitialBounds(width, height, *display, constraints);
    // Only the size is returned; the position in bounds is dropped.
    return { bounds.getWidth(), bounds.getHeight() };
}
