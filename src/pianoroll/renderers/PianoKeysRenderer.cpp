/*
 * Paints the key column from top to bottom, following the vertical scroll and zoom of the mapper.
 * Each key is layered as body, separator line, scale marker and name. Whether colouring is active
 * is settled once before the loop; the root and scale tests then choose the tints and the text
 * colour key by key.
 */
#include "pianoroll/renderers/PianoKeysRenderer.h"

#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/renderers/ScaleColours.h"
#include "style/Theme.h"

void PianoKeysRenderer::draw(juce::Graphics& g, int height, int bottomInset, ScaleMode scaleMode, int rootNote,
                             bool showScaleColors)
{
    if (coordinateMapper == nullptr)
        return;
    static const char* const noteNames[12] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };

    // The column starts 34 px down; a view too short for that yields an empty area instead of a
    // negative height.
    const juce::Rectangle<int> area(0, 34, 30, std::max(height - bottomInset - 34, 0));
    juce::Graphics::ScopedSaveState saved(g);
    g.reduceClipRegion(area);
    g.setColour(APP_COLOR_SURFACE_ALT);
    g.fillRect(area);

    const bool colouring = ScaleColours::isActive(showScaleColors, scaleMode, rootNote);
    const auto tint = ScaleColours::tintFor(scaleMode);
    const juce::Colour plainBody(0xff232323);
    const float ppst = coordinateMapper->pixelsPerSemitone;
    // Cutting the fraction off makes the keys scroll in whole pixels.
    const float scrollY = (float) (int) coordinateMapper->scrollY;
    g.setFont(juce::Font(13.0f));

    for (int m = 30; m <= 89; ++m)
    {
        // With 20 px per key and a scroll of 100, key 89 starts at -66, cut by the clip, and key
        // 80 at 114.
        const float top = 34.0f + (float) (89 - m) * ppst - scrollY;
        const int pc = m % 12;
        const bool isRoot = colouring && pc == rootNote % 12;
        // The root counts as in scale whatever isInScale says, and without colouring all keys do.
        const bool inScale = ! colouring || isRoot || ScaleColours::isInScale(m, scaleMode, rootNote);

        auto body = plainBody;
        if (colouring && isRoot)
            body = plainBody.interpolatedWith(tint, 0.32f);
        else if (colouring && inScale)
            body = plainBody.interpolatedWith(tint, 0.16f);
        g.setColour(body);
        // One pixel is left free for the separator below.
        g.fillRect(0.0f, top, 30.0f, ppst - 1.0f);
        g.setColour(juce::Colour(0xff0d0b0b));
        g.fillRect(0.0f, top + ppst - 1.0f, 30.0f, 1.0f);

        if (colouring && isRoot)
        {
            g.setColour(tint.withAlpha((juce::uint8) 0xf2));
            g.fillRect(0.0f, top, 3.0f, ppst - 1.0f);
        }
        else if (colouring && inScale)
        {
            g.setColour(tint.withAlpha((juce::uint8) 0x8c));
            g.fillRect(0.0f, top, 2.0f, ppst - 1.0f);
        }

        if (! colouring)
            g.setColour(juce::Colour(0xff9a9a9a));
        else if (isRoot)
            g.setColour(APP_COLOR_TEXT_PRIMARY);
        else
            g.setColour(inScale ? juce::Colour(0xff9a9a9a) : juce::Colour(0xb89a9a9a));
        // Note 60 gives 60 / 12 - 1 = 4, hence C4.
        g.drawText(juce::String(noteNames[pc]) + juce::String(m / 12 - 1),
                   juce::Rectangle<int>(0, (int) top, 30, (int) ppst), juce::Justification::centred, true);
    }
}
