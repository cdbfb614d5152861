#pragma once

// Linux: JUCE reads X events only when the display connection's socket turns readable. A round
// trip made anywhere else on the message thread (a focus or window-attribute query, as JUCE makes
// when a window takes the keyboard) can take events off the socket into Xlib's own queue, where
// they wait, keystrokes included, until some later event happens to wake the loop. The watch hands
// such held events to JUCE's event callback. Elsewhere it does nothing.

#include <juce_events/juce_events.h>

class XEventQueueWatch : private juce::Timer
{
public:
    // Watches from now on when the program has an X display.
    XEventQueueWatch();
    ~XEventQueueWatch() override;

    // Dispatches the events Xlib holds, if any; true when there were some.
    static bool dispatchHeldEvents();

private:
    void timerCallback() override;

    JUCE_DECLARE_NON_COPYABLE(XEventQueueWatch)
};
