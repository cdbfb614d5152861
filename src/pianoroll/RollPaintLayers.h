// Images of the piano roll's paint passes that stay the same from frame to frame (backdrop, note
// bodies, pitch curves, ruler, keys), each kept with a digest of everything it was drawn from. A
// layer is redrawn only when its digest changes, so no caller has to remember to invalidate it;
// a paint from the layers must give the same pixels as drawing the passes directly.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <type_traits>

class RollPaintLayers
{
public:
    // FNV-1a style mixing of plain values, eight bytes at a time.
    class Digest
    {
    public:
        template <typename T>
        Digest& add(const T& value)
        {
            static_assert(std::is_trivially_copyable_v<T>, "digest plain values only");
            constexpr size_t words = (sizeof(T) + 7) / 8;
            uint64_t buffer[words] = {};
            std::memcpy(buffer, &value, sizeof(T));
            for (auto word : buffer)
                hash = (hash ^ word) * 0x100000001b3ull;
            return *this;
        }
        uint64_t get() const { return hash ^ (hash >> 29); }

    private:
        uint64_t hash = 0xcbf29ce484222325ull;
    };

    struct Layer
    {
        juce::Image image;
        uint64_t key = 0;
        bool valid = false;
        uint64_t lastKey = 0; // asked for by the previous frame

        // True when the image shows this key at this size: it did already, or the key is the one
        // the previous frame asked for (the picture has settled), drawing is allowed (the layer
        // under it is ready) and draw() has just drawn it. A key that changes every frame is left
        // to the paint: drawing it twice would only cost.
        bool prepare(uint64_t newKey, int width, int height, bool mayDraw,
                     const std::function<void(juce::Image&)>& draw);
    };

    Layer backdrop; // chrome, grid, background waveform and the overlays under the notes
    Layer bodies;   // the backdrop with the notes' bodies on it
    Layer curves;   // the bodies with the pitch curves on them, while no note is hovered
    Layer ruler;    // the header strip: time ruler and loop strip
    Layer keys;     // the piano keys column
    int canvasLayersUsed = 0; // by the last paint: 0 none, 1 backdrop, 2 bodies, 3 curves

    void clear();

    // Copies every pixel of one image into another of the same size and format.
    static void copyPixels(const juce::Image& from, juce::Image& to);
};
