#include "style/TimecodeFont.h"

TimecodeFont& TimecodeFont::getInstance()
{
    static TimecodeFont instance;
    return instance;
}

TimecodeFont::~TimecodeFont()
{
    typeface = nullptr;
}

juce::Font TimecodeFont::getBoldFont(float height)
{
    auto& holder = getInstance();
    if (holder.loaded && holder.typeface != nullptr)
    {
        // JUCE 7 would drop the loaded typeface on a style change and fail to find it by name,
        // so the loaded face is used as it is.
        return juce::Font(holder.typeface).withHeight(height);
    }

#if JUCE_WINDOWS
    return juce::Font("Yu Gothic UI", height, juce::Font::bold);
#else
    // macOS and Linux: the default sans-serif face in bold.
    return juce::Font(height).boldened();
#endif
}
