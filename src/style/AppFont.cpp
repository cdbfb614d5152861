#include "style/AppFont.h"

AppFont& AppFont::getInstance()
{
    static AppFont instance;
    return instance;
}

AppFont::~AppFont()
{
    typeface = nullptr;
}

juce::Font AppFont::getFont(float height)
{
    auto& holder = getInstance();
    if (holder.loaded && holder.typeface != nullptr)
        return juce::Font(holder.typeface).withHeight(height);

    return juce::Font("Montserrat", "Medium", height);
}

juce::Font AppFont::getBoldFont(float height)
{
    auto& holder = getInstance();
    // JUCE 7 drops a font's typeface when its style flags change and then looks the family up by
    // name, which never finds a typeface loaded from memory: keep such a font as it is.
    if (holder.loaded && holder.typeface != nullptr)
        return getFont(height);

    return getFont(height).boldened();
}
