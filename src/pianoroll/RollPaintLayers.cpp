#include "pianoroll/RollPaintLayers.h"

bool RollPaintLayers::Layer::needsDrawing(uint64_t newKey, int width, int height)
{
    if (valid && key == newKey && image.isValid() && image.getWidth() == width && image.getHeight() == height)
        return false;
    if (! image.isValid() || image.getWidth() != width || image.getHeight() != height)
        image = juce::Image(juce::Image::RGB, width, height, false); // opaque: copied, not blended, into a paint
    key = newKey;
    valid = true;
    return true;
}

void RollPaintLayers::clear()
{
    for (auto* layer : { &backdrop, &bodies, &curves, &ruler, &keys })
        *layer = {};
}

void RollPaintLayers::copyPixels(const juce::Image& from, juce::Image& to)
{
    jassert(from.getBounds() == to.getBounds() && from.getFormat() == to.getFormat());
    const juce::Image::BitmapData source(from, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dest(to, juce::Image::BitmapData::writeOnly);
    const auto rowBytes = (size_t) (source.width * source.pixelStride);
    for (int y = 0; y < source.height; ++y)
        std::memcpy(dest.getLinePointer(y), source.getLinePointer(y), rowBytes);
}
