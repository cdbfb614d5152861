#pragma once

// Tests that hand a window mouse events of their own keep the display's real pointer off it: the
// pointer's crossing and motion events arrive whenever the display gets to them and would move the
// hover between the test's own gestures. Test windows sit at the top left, so the pointer goes to
// the primary display's bottom-right corner.

#include <juce_gui_basics/juce_gui_basics.h>

inline void parkDisplayPointer()
{
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        juce::Desktop::setMousePosition(display->totalArea.getBottomRight() - juce::Point<int>(1, 1));
}
