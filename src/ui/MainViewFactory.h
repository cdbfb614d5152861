#pragma once

// What the shells call to make the editor view and to size its first window.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class IMainView;

// The view for the standalone program (true) or a plug-in editor (false), handed out as the
// interface its users see; the caller owns it.
std::unique_ptr<IMainView> createMainView(bool standalone);

// The display a component lies on; null when there is none (no desktop).
using MainViewDisplayProvider = std::function<const juce::Displays::Display*(const juce::Component*)>;

// First width (x) and height (y) of an editor window: 1000 x 628 fitted into the component's
// display, or exactly that without a display.
juce::Point<int> getDefaultMainViewSize(const juce::Component* component);
juce::Point<int> getDefaultMainViewSize(const juce::Component* component, const MainViewDisplayProvider& displays);
