#pragma once

// State shared by the process-wide font holders: the typeface read from a file, if any, and the
// count of initializeUiResources calls not yet given back by shutdownUiResources.

#include <juce_graphics/juce_graphics.h>

class FontHolder
{
public:
    juce::Typeface::Ptr typeface;
    bool loaded = false;
    bool initialised = false;
    int refCount = 0;

    bool hasLoadedTypeface() const { return loaded && typeface != nullptr; }

    // JUCE 7 drops a typeface read from memory on any style change and cannot find it again by
    // name, so the loaded face is only ever resized.
    juce::Font getLoadedFont(float height) const { return juce::Font(typeface).withHeight(height); }

protected:
    FontHolder() = default;
    ~FontHolder() { typeface = nullptr; }
};
