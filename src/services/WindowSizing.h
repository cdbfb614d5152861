#pragma once

// First size and position of the editor window inside a display's work area, and the display a
// component lies on. Stateless; message thread only.

#include <juce_gui_basics/juce_gui_basics.h>

class WindowSizing
{
public:
    WindowSizing() = delete;

    struct Constraints
    {
        int minWidth = 960;
        int minHeight = 600;
        float maxScreenFraction = 0.92f;
        int margin = 24;
    };

    // First display of the desktop marked as the main one; null when there is none (headless).
    static const juce::Displays::Display* getPrimaryDisplay();

    // The display the component overlaps most; the main display for a missing or empty component.
    static const juce::Displays::Display* getDisplayForComponent(const juce::Component* component);

    static juce::Rectangle<int> getInitialBounds(int preferredWidth, int preferredHeight,
                                                 const juce::Displays::Display& display,
                                                 const Constraints& constraints);

    // Width (x) and height (y) of getInitialBounds for the same arguments.
    static juce::Point<int> getClampedSize(int preferredWidth, int preferredHeight,
                                           const juce::Displays::Display& display,
                                           const Constraints& constraints);

    // The display's user area.
    static juce::Rectangle<int> getMaxBounds(const juce::Displays::Display& display);

    // The same choices on a given display list, so they can be checked without a desktop.
    static const juce::Displays::Display* getPrimaryDisplay(const juce::Array<juce::Displays::Display>& displays);
    static const juce::Displays::Display* getDisplayForBounds(juce::Rectangle<int> screenBounds,
                                                              const juce::Array<juce::Displays::Display>& displays);
};
