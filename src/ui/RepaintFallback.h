#pragma once

// Keeps windows repainting where the system gives no vertical blank. On Windows JUCE hands a
// window's repaints to the system on the display's vertical blank, which it waits for through
// DXGI; with no DXGI output that gives one (Wine lists an output but gives no blank; machines
// without a display adapter output) none ever comes and windows keep showing what they first
// drew. Then a timer at the display's usual rate hands the repaints over instead. Elsewhere it
// does nothing.

#include <juce_gui_basics/juce_gui_basics.h>

class RepaintFallback : private juce::Timer
{
public:
    // Starts the timer when `needed` (by default: on Windows without a DXGI output).
    explicit RepaintFallback(bool needed = systemLacksVerticalBlank());
    ~RepaintFallback() override;

    bool isActive() const { return isTimerRunning(); }

    // True on Windows when no DXGI output attached to the desktop waits for its vertical blank.
    static bool systemLacksVerticalBlank();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE(RepaintFallback)
};
