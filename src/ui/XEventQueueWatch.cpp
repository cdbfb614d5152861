// JUCE's X declarations (the display, its symbols and lock) come with Xlib's own headers.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "ui/XEventQueueWatch.h"

#if JUCE_LINUX || JUCE_BSD
 #include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

namespace
{
// A held keystroke waits at most this long: short enough not to be felt, and the check itself
// reads only Xlib's queue in memory.
constexpr int checkIntervalMs = 10;

#if JUCE_LINUX || JUCE_BSD
::Display* programDisplay()
{
    auto* windowing = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowing != nullptr ? windowing->getDisplay() : nullptr;
}
#endif
} // namespace

XEventQueueWatch::XEventQueueWatch()
{
#if JUCE_LINUX || JUCE_BSD
    if (programDisplay() != nullptr)
        startTimer(checkIntervalMs);
#endif
}

XEventQueueWatch::~XEventQueueWatch()
{
    stopTimer();
}

bool XEventQueueWatch::dispatchHeldEvents()
{
#if JUCE_LINUX || JUCE_BSD
    auto* display = programDisplay();
    if (display == nullptr)
        return false;
    auto& x11 = *juce::X11Symbols::getInstance();
    int held = 0;
    int connection = -1;
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        held = x11.xEventsQueued(display, QueuedAlready);
        connection = x11.xConnectionNumber(display);
    }
    if (held <= 0)
        return false;
    // The same callback a readable socket runs: it takes every event Xlib has.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
    return true;
#else
    return false;
#endif
}

void XEventQueueWatch::timerCallback()
{
    dispatchHeldEvents();
}
