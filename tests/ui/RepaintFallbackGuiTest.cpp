// A window's repaints reach the screen while the program's repaint fallback runs, whether or not
// the display gives JUCE a vertical blank: under Wine on Xvfb there is no DXGI output, and without
// the fallback a Windows window keeps showing what it first drew.

#include "support/MessageLoop.h"
#include "ui/RepaintFallback.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <iostream>
#include <memory>

namespace
{
using message_loop::pumpUntil;

// JUCE's GUI runtime comes from the environment MainViewGuiTest.cpp registers for this executable.

struct CountingView : juce::Component
{
    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colour(0xff202020 + (juce::uint32) paints));
        ++paints;
    }
    int paints = 0;
};
} // namespace

TEST(RepaintFallback, EveryRepaintOfAWindowIsPaintedWithOrWithoutAVerticalBlank)
{
    RepaintFallback fallback;
    std::cout << "vertical blank from the display: " << (fallback.isActive() ? "none, repaints on a timer" : "yes")
              << std::endl;

    CountingView view;
    view.setOpaque(true);
    view.setSize(240, 120);
    view.addToDesktop(juce::ComponentPeer::windowIsTemporary);
    view.setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return view.paints > 0; })) << "the window was never painted";

    for (int round = 0; round < 3; ++round)
    {
        const int before = view.paints;
        view.repaint();
        ASSERT_TRUE(pumpUntil([&] { return view.paints > before; })) << "repaint " << round << " never painted";
    }
}
