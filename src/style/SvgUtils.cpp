/*
 * Parses SVG from bytes or text and optionally recolours the result. The overloads with a colour
 * call the plain ones and pass what they get to tintDrawable, which walks the drawable tree
 * recursively and changes it in place. The caller owns the returned drawable.
 */
#include "style/SvgUtils.h"

void SvgUtils::tintDrawable(juce::Drawable* drawable, juce::Colour colour)
{
    if (drawable == nullptr)
        return;

    // Covers black strokes and text at every depth; fills are set below whatever they were.
    drawable->replaceColour(juce::Colour(0xff000000), colour);

    if (auto* path = dynamic_cast<juce::DrawablePath*>(drawable))
    {
        // A path that had only a stroke becomes filled as well. Strokes in a colour other than
        // opaque black keep it.
        path->setFill(juce::FillType(colour)); // repaints only when the fill changes
    }
    else if (auto* composite = dynamic_cast<juce::DrawableComposite*>(drawable))
    {
        for (auto* child : composite->getChildren())
            if (auto* childDrawable = dynamic_cast<juce::Drawable*>(child))
                tintDrawable(childDrawable, colour);
    }
}

std::unique_ptr<juce::Drawable> SvgUtils::loadSvg(const char* data, int size)
{
    if (data == nullptr || size <= 0)
        return nullptr;

    // JUCE also decodes bitmap formats here; such an image passes through tintDrawable unchanged.
    return juce::Drawable::createFromImageData(data, (size_t) size);
}

std::unique_ptr<juce::Drawable> SvgUtils::loadSvg(const char* data, int size, juce::Colour colour)
{
    auto drawable = loadSvg(data, size);
    if (drawable != nullptr)
        tintDrawable(drawable.get(), colour);
    return drawable;
}

std::unique_ptr<juce::Drawable> SvgUtils::createDrawableFromSvg(const juce::String& svgText)
{
    // Malformed XML gives a null pointer and falls through to the empty result.
    if (auto xml = juce::parseXML(svgText))
        return juce::Drawable::createFromSVG(*xml);

    return nullptr;
}

std::unique_ptr<juce::Drawable> SvgUtils::createDrawableFromSvg(const juce::String& svgText, juce::Colour colour)
{
    auto drawable = createDrawableFromSvg(svgText);
    if (drawable != nullptr)
        tintDrawable(drawable.get(), colour);
    return drawable;
}
