#include "style/TimecodeFont.h"

TimecodeFont& TimecodeFont::getInstance()
{
    static TimecodeFont instance;
    return instance;
}

juce::Font TimecodeFont::getBoldFont(float height)
{
    const auto& holder = getInstance();
    if (holder.hasLoadedTypeface())
        return holder.getLoadedFont(height);

#if JUCE_WINDOWS
    return juce::Font("Yu Gothic UI", height, juce::Font::bold);
#else
    // macOS and Linux: the default sans-serif face in bold.
    return juce::Font(height).boldened();
#endif
}
