/*
 * Works out which display a window belongs to and what size and position it should get, without
 * moving any window. Displays are matched by their total area, but sizes come from the user area,
 * which leaves out taskbars and docks. The returned pointers lead into the display list, so they
 * must not be kept after that list changes.
 */
#include "services/WindowSizing.h"

namespace
{
const juce::Array<juce::Displays::Display>& desktopDisplays()
{
    return juce::Desktop::getInstance().getDisplays().displays;
}
} // namespace

const juce::Displays::Display* WindowSizing::getPrimaryDisplay (const juce::Array<juce::Displays::Display>& displays)
{
    for (const auto& display : displays)
        if (display.isMain)
            return &display;
    return nullptr;
}

const juce::Displays::Display* WindowSizing::getPrimaryDisplay()
{
    return getPrimaryDisplay (desktopDisplays());
}

const juce::Displays::Display* WindowSizing::getDisplayForBounds (juce::Rectangle<int> screenBounds,
                                                                  const juce::Array<juce::Displays::Display>& displays)
{
    // An empty rectangle overlaps nothing, so all displays would tie at 0 and the last would win;
    // the main one is taken instead.
    if (screenBounds.getWidth() < 1 || screenBounds.getHeight() < 1)
        return getPrimaryDisplay (displays);

    const juce::Displays::Display* best = nullptr;
    // Below any real area, so the first display is always accepted and null comes back only for an
    // empty list.
    juce::int64 bestOverlap = -1;
    for (const auto& display : displays)
    {
        const auto overlap = display.totalArea.getIntersection (screenBounds);
        // Widened before multiplying, so that the product cannot overflow int.
        const auto area = (juce::int64) overlap.getWidth() * overlap.getHeight();
        // ">=" lets the later of two equal displays win, and the last one when none overlaps.
        if (area >= bestOverlap)
        {
            bestOverlap = area;
            best = &display;
        }
    }
    return best;
}

const juce::Displays::Display* WindowSizing::getDisplayForComponent (const juce::Component* component)
{
    if (component == nullptr)
        return getPrimaryDisplay();
    return getDisplayForBounds (component->getScreenBounds(), desktopDisplays());
}

juce::Rectangle<int> WindowSizing::getInitialBounds (int preferredWidth, int preferredHeight,
                                                     const juce::Displays::Display& display,
                                                     const Constraints& constraints)
{
    auto area = display.userArea;

    const int insetWidth = area.getWidth() - 2 * constraints.margin;
    const int insetHeight = area.getHeight() - 2 * constraints.margin;
    // The margin is dropped on both axes when either would have less than one pixel left.
    if (insetWidth >= 1 && insetHeight >= 1)
        area = { area.getX() + constraints.margin, area.getY() + constraints.margin, insetWidth, insetHeight };

    // The fraction applies to the area inside the margins: 1900 wide at 0.5 allows 950. The
    // minimum keeps a fraction above 1 from exceeding the area.
    const int maxW = juce::jmin (area.getWidth(), (int) (constraints.maxScreenFraction * (float) area.getWidth()));
    const int maxH = juce::jmin (area.getHeight(), (int) (constraints.maxScreenFraction * (float) area.getHeight()));
    if (maxW < 1 || maxH < 1)
        return area;

    // The share of the work area wins over the minimum.
    const auto pick = [] (int preferred, int minimum, int maximum)
    {
        // With a minimum of 800 and a maximum of 600 the result is 600.
        if (maximum < minimum)
            return maximum;
        if (preferred < minimum)
            return minimum;
        return juce::jmin (preferred, maximum);
    };

    const int width = pick (preferredWidth, constraints.minWidth, maxW);
    const int height = pick (preferredHeight, constraints.minHeight, maxH);
    // Centred in the area; an odd pixel falls to the right or bottom, so 201 spare gives 100
    // before and 101 after.
    return { area.getX() + (area.getWidth() - width) / 2, area.getY() + (area.getHeight() - height) / 2, width, height };
}

juce::Point<int> WindowSizing::getClampedSize (int preferredWidth, int preferredHeight,
                                               const juce::Displays::Display& display,
                                               const Constraints& constraints)
{
    // Reusing the bounds keeps this size equal to the one a new window gets.
    const auto bounds = getInitialBounds (preferredWidth, preferredHeight, display, constraints);
    return { bounds.getWidth(), bounds.getHeight() };
}

juce::Rectangle<int> WindowSizing::getMaxBounds (const juce::Displays::Display& display)
{
    return display.userArea;
}
