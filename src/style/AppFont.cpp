#include "style/AppFont.h"

AppFont& AppFont::getInstance()
{
    static AppFont instance;
    return instance;
}

juce::Font AppFont::getFont(float height)
{
    const auto& holder = getInstance();
    if (holder.hasLoadedTypeface())
        return holder.getLoadedFont(height);

    return juce::Font("Montserrat", "Medium", height);
}

juce::Font AppFont::getBoldFont(float height)
{
    // A loaded face cannot be boldened (see FontHolder::getLoadedFont): keep it as it is.
    if (getInstance().hasLoadedTypeface())
        return getFont(height);

    return getFont(height).boldened();
}
