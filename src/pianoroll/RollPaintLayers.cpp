/*
 * Caches painted layers as images and redraws one only once its key has stopped changing, so a
 * layer that changes on every call is not rendered into its image each time. prepare returns true
 * only when the image matches the requested key and size.
 */
#include "pianoroll/RollPaintLayers.h"

bool RollPaintLayers::Layer::prepare(uint64_t newKey, int width, int height, bool mayDraw,
                                     const std::function<void(juce::Image&)>& draw)
{
    // Must be read before lastKey is overwritten. With a new key 7, the first call returns false,
    // the second draws, and later ones reuse the image.
    const bool settled = newKey == lastKey;
    lastKey = newKey;
    const bool sized = image.isValid() && image.getWidth() == width && image.getHeight() == height;
    if (! mayDraw)
        return false;
    if (valid && key == newKey && sized)
        return true;
    if (! settled)
        return false;
    if (! sized)
        image = juce::Image(juce::Image::RGB, width, height, false); // opaque: copied, not blended, into a paint
    key = newKey;
    valid = true;
    draw(image);
    return true;
}

void RollPaintLayers::clear()
{
    for (auto* layer : { &backdrop, &bodies, &curves, &ruler, &keys })
        *layer = {};
    canvasLayersUsed = 0;
}

void RollPaintLayers::copyPixels(const juce::Image& from, juce::Image& to)
{
    jassert(from.getBounds() == to.getBounds() && from.getFormat() == to.getFormat());
    const juce::Image::BitmapData source(from, juce::Image::BitmapData::readOnly);
    juce::Image::BitmapData dest(to, juce::Image::BitmapData::writeOnly);
    // Rows are copied one at a time and by pixel bytes only, since the two images may pad their
    // lines differently.
    const auto rowBytes = (size_t) (source.width * source.pixelStride);
    for (int y = 0; y < source.height; ++y)
        std::memcpy(dest.getLinePointer(y), source.getLinePointer(y), rowBytes);
}
