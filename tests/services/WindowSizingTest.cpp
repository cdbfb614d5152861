#include "services/WindowSizing.h"

#include <gtest/gtest.h>

namespace juce
{
inline void PrintTo (const Rectangle<int>& r, std::ostream* os) { *os << r.toString(); }
inline void PrintTo (const Point<int>& p, std::ostream* os) { *os << p.toString(); }
} // namespace juce

namespace
{
juce::Displays::Display makeDisplay (juce::Rectangle<int> total, juce::Rectangle<int> user, bool isMain = false)
{
    juce::Displays::Display d {};
    d.isMain = isMain;
    d.totalArea = total;
    d.userArea = user;
    d.scale = 1.0;
    d.dpi = 96.0;
    return d;
}

juce::Displays::Display withUserArea (juce::Rectangle<int> user)
{
    return makeDisplay (user, user, true);
}

const WindowSizing::Constraints callers { 960, 600, 0.92f, 24 };

struct BoundsCase
{
    juce::Rectangle<int> userArea;
    int preferredWidth, preferredHeight;
    juce::Rectangle<int> expected;
};

TEST (WindowSizing, InitialBoundsHonourMinimumShareAndMargin)
{
    const BoundsCase cases[] = {
        // Preferred size fits: centred inside the inset area.
        { { 0, 25, 1440, 875 }, 1000, 628, { 220, 148, 1000, 628 } },
        // The share of a small work area wins over the minimum.
        { { 0, 30, 900, 700 }, 1000, 628, { 58, 80, 783, 599 } },
        { { 0, 30, 900, 700 }, 500, 400, { 58, 80, 783, 599 } },
        // Below the minimum on a large area: raised to the minimum.
        { { 0, 25, 1440, 875 }, 500, 400, { 240, 162, 960, 600 } },
        // Larger than the share: capped at it.
        { { 0, 25, 1440, 875 }, 4000, 3000, { 80, 82, 1280, 760 } },
        // The margin would leave nothing: the whole area is used.
        { { 0, 0, 40, 40 }, 1000, 628, { 2, 2, 36, 36 } },
        // Nothing to place on: the area itself.
        { { 100, 100, 0, 0 }, 1000, 628, { 100, 100, 0, 0 } },
        { { 0, 0, 1, 1 }, 1000, 628, { 0, 0, 1, 1 } },
        // A work area that does not start at the origin (second screen to the left).
        { { -1920, 0, 1920, 1050 }, 1000, 628, { -1460, 211, 1000, 628 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.userArea.toString() + " preferred " + juce::String (c.preferredWidth) + "x"
                      + juce::String (c.preferredHeight));
        const auto display = withUserArea (c.userArea);
        EXPECT_EQ (WindowSizing::getInitialBounds (c.preferredWidth, c.preferredHeight, display, callers), c.expected);
        EXPECT_EQ (WindowSizing::getClampedSize (c.preferredWidth, c.preferredHeight, display, callers),
                   juce::Point<int> (c.expected.getWidth(), c.expected.getHeight()));
        EXPECT_EQ (WindowSizing::getMaxBounds (display), c.userArea);
    }
}

TEST (WindowSizing, DisplayForBoundsTakesTheLargestOverlap)
{
    juce::Array<juce::Displays::Display> displays;
    displays.add (makeDisplay ({ 0, 0, 1000, 800 }, { 0, 25, 1000, 775 }, false));
    displays.add (makeDisplay ({ 1000, 0, 1000, 800 }, { 1000, 0, 1000, 800 }, true));
    displays.add (makeDisplay ({ 2000, 0, 1000, 800 }, { 2000, 0, 1000, 800 }, false));

    struct Case { juce::Rectangle<int> bounds; int expectedIndex; };
    const Case cases[] = {
        { { 100, 100, 200, 200 }, 0 },
        { { 900, 100, 300, 200 }, 1 },   // mostly on the second
        { { 1900, 100, 200, 200 }, 2 },  // straddles the second and third equally: the later wins
        { { 5000, 5000, 10, 10 }, 2 },   // on none: the last display
        { { 100, 100, 0, 200 }, 1 },     // no width: the main display
        { { 100, 100, 200, 0 }, 1 },     // no height: the main display
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bounds.toString());
        EXPECT_EQ (WindowSizing::getDisplayForBounds (c.bounds, displays), &displays.getReference (c.expectedIndex));
    }
}

TEST (WindowSizing, NoDisplaysGiveNull)
{
    const juce::Array<juce::Displays::Display> none;
    EXPECT_EQ (WindowSizing::getPrimaryDisplay (none), nullptr);
    EXPECT_EQ (WindowSizing::getDisplayForBounds ({ 0, 0, 10, 10 }, none), nullptr);
    EXPECT_EQ (WindowSizing::getDisplayForBounds ({ 0, 0, 0, 0 }, none), nullptr);

    // Several displays but none marked main.
    juce::Array<juce::Displays::Display> unmarked;
    unmarked.add (makeDisplay ({ 0, 0, 10, 10 }, { 0, 0, 10, 10 }));
    EXPECT_EQ (WindowSizing::getPrimaryDisplay (unmarked), nullptr);
    EXPECT_EQ (WindowSizing::getDisplayForBounds ({ 0, 0, 0, 5 }, unmarked), nullptr);
}

TEST (WindowSizing, PrimaryIsTheFirstMarkedMain)
{
    juce::Array<juce::Displays::Display> displays;
    displays.add (makeDisplay ({ 0, 0, 10, 10 }, { 0, 0, 10, 10 }, false));
    displays.add (makeDisplay ({ 10, 0, 10, 10 }, { 10, 0, 10, 10 }, true));
    displays.add (makeDisplay ({ 20, 0, 10, 10 }, { 20, 0, 10, 10 }, true));
    EXPECT_EQ (WindowSizing::getPrimaryDisplay (displays), &displays.getReference (1));
}

// Without a desktop the display list may be empty; the desktop forms must cope either way.
TEST (WindowSizing, DesktopFormsWorkHeadless)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto* primary = WindowSizing::getPrimaryDisplay();
    if (primary != nullptr)
    {
        EXPECT_TRUE (primary->isMain);
    }
    EXPECT_EQ (WindowSizing::getDisplayForComponent (nullptr), primary);

    juce::Component component;
    component.setBounds (0, 0, 0, 100);
    EXPECT_EQ (WindowSizing::getDisplayForComponent (&component), primary);
}
} // namespace
