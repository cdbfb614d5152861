// On a display (Linux): a keystroke that Xlib took off the connection during a round trip outside
// JUCE's event callback still reaches the window. Without the watch it waited for the next X event
// to arrive: at the program's start, with no mouse moving, for as long as Ctrl was held.

// gtest before Xlib's headers, whose macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "support/MessageLoop.h"
#include "ui/XEventQueueWatch.h"

#if JUCE_LINUX || JUCE_BSD
 #include <X11/keysym.h>

namespace
{
struct KeyTarget : juce::Component
{
    KeyTarget() { setWantsKeyboardFocus(true); }
    bool keyPressed(const juce::KeyPress& key) override
    {
        received.add(key);
        return true;
    }
    juce::Array<juce::KeyPress> received;
};

// X's key-press event type; JUCE's headers take its name away.
constexpr int xKeyPressType = 2;
} // namespace

TEST(XEventQueueWatch, AKeystrokeHeldInXlibsQueueReachesTheWindow)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    KeyTarget target;
    target.setSize(240, 120);
    target.addToDesktop(0);
    target.setVisible(true);
    ASSERT_TRUE(message_loop::pumpUntil([&] { return target.getPeer() != nullptr && target.isShowing(); }));
    message_loop::drain();

    const XEventQueueWatch watch;
    auto* display = juce::XWindowSystem::getInstance()->getDisplay();
    ASSERT_NE(display, nullptr);
    auto& x11 = *juce::X11Symbols::getInstance();
    const auto window = (::Window) target.getPeer()->getNativeHandle();
    {
        juce::XWindowSystemUtilities::ScopedXLock lock;
        XEvent event {};
        event.xkey.type = xKeyPressType;
        event.xkey.display = display;
        event.xkey.window = window;
        event.xkey.root = x11.xDefaultRootWindow(display);
        event.xkey.time = CurrentTime;
        event.xkey.same_screen = True;
        event.xkey.keycode = x11.xKeysymToKeycode(display, XK_a);
        ASSERT_NE(x11.xSendEvent(display, window, False, KeyPressMask, &event), 0);
        // The round trip reads the key off the socket into Xlib's queue, as JUCE's own focus
        // queries do: the socket then has nothing left to wake the loop.
        x11.xSync(display, False);
    }

    EXPECT_TRUE(message_loop::pumpUntil([&] { return !target.received.isEmpty(); }, 5000))
        << "the key waited in Xlib's queue";
    ASSERT_EQ(target.received.size(), 1);
    EXPECT_EQ(target.received[0].getKeyCode(), (int) 'a');
    target.removeFromDesktop();
}
#endif
