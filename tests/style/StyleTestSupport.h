/*
 * Renders a component or a painter callback into an in-memory image, so a test can check drawing
 * without a window. paintComponent hands its work to paintInto, and the alpha helpers then read
 * the returned image. They can tell drawn pixels from untouched ones because the image starts out
 * fully transparent.
 */
#pragma once

// Helpers for the style tests: paint into an image headlessly and read pixels back.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace styletest
{
inline juce::Image paintInto(int width, int height, const std::function<void(juce::Graphics&)>& painter)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    juce::Graphics g(image);
    painter(g);
    return image;
}

inline juce::Image paintComponent(juce::Component& component)
{
    return paintInto(component.getWidth(), component.getHeight(),
                     [&component](juce::Graphics& g) { component.paintEntireComponent(g, true); });
}

inline juce::uint8 alphaAt(const juce::Image& image, int x, int y)
{
    return image.getPixelAt(x, y).getAlpha();
}

// Bounding box of all pixels whose alpha exceeds the threshold inside the given region.
inline juce::Rectangle<int> opaqueBounds(const juce::Image& image, juce::Rectangle<int> region, int threshold = 0)
{
    region = region.getIntersection(image.getBounds());
    // The edges start inverted, so the first hit sets all four, and a region without a hit is
    // still recognised by right < left.
    int left = region.getRight(), top = region.getBottom(), right = region.getX() - 1, bottom = region.getY() - 1;
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            if ((int) image.getPixelAt(x, y).getAlpha() > threshold)
            {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < left)
        return {};
    // Both edges are inclusive, hence the + 1: a single hit at (5, 7) gives { 5, 7, 1, 1 }.
    return { left, top, right - left + 1, bottom - top + 1 };
}

inline int maxAlpha(const juce::Image& image, juce::Rectangle<int> region)
{
    // A region wholly outside the image becomes empty here, and the result is then 0.
    region = region.getIntersection(image.getBounds());
    int result = 0;
    for (int y = region.getY(); y < region.getBottom(); ++y)
        for (int x = region.getX(); x < region.getRight(); ++x)
            result = std::max(result, (int) image.getPixelAt(x, y).getAlpha());
    return result;
}
} // namespace styletest
