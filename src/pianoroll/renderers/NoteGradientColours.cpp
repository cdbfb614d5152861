/*
 * Grades a pitch by its distance from the nearest grid semitone into a centre and a side colour,
 * then turns that pair into a vertical fill for whatever shape the caller paints next.
 */
#include "pianoroll/renderers/NoteGradientColours.h"

#include <cmath>

NoteGradientColours getNoteGradientColours(float pitch, int pitchReferenceHz)
{
    const juce::Colour inTuneCentre(0xff1983e0), inTuneSide(0xff0021e2);
    const juce::Colour firstLayerCentre(0xffd66cff), firstLayerSide(0xff971cff);
    const juce::Colour secondLayerCentre(0xffff90ed), secondLayerSide(0xfff624b7);
    const juce::Colour outOfTuneCentre(0xfff95d5d), outOfTuneSide(0xffff0000);

    const float reference = (float) juce::jlimit(380, 480, pitchReferenceHz);
    const float tuning = 12.0f * std::log2(reference / 440.0f);
    // The grid lines lie at tuning plus whole numbers. At 440 Hz, pitch 60.25 is 0.25 off, so u is
    // 0.5 and v 1.5: halfway from the first layer to the second.
    const float distance = std::abs(pitch - (tuning + std::round(pitch - tuning)));
    const float u = juce::jlimit(0.0f, 1.0f, 2.0f * distance);
    const float v = 3.0f * u;

    if (u < 1.0f / 3.0f)
        return { inTuneCentre.interpolatedWith(firstLayerCentre, v), inTuneSide.interpolatedWith(firstLayerSide, v) };
    if (u < 2.0f / 3.0f)
        return { firstLayerCentre.interpolatedWith(secondLayerCentre, v - 1.0f),
                 firstLayerSide.interpolatedWith(secondLayerSide, v - 1.0f) };
    return { secondLayerCentre.interpolatedWith(outOfTuneCentre, v - 2.0f),
             secondLayerSide.interpolatedWith(outOfTuneSide, v - 2.0f) };
}

void setNoteGradientFill(juce::Graphics& g, const juce::Rectangle<float>& bounds, float centreY,
                         const NoteGradientColours& colours)
{
    // Flat bounds would divide by zero in the stop position below.
    if (bounds.getHeight() <= 0.0f)
    {
        g.setColour(colours.centre);
        return;
    }
    juce::ColourGradient gradient(colours.side, bounds.getCentreX(), bounds.getY(), colours.side,
                                  bounds.getCentreX(), bounds.getBottom(), false);
    // Limited to 0..1 because centreY may lie outside the bounds.
    gradient.addColour(juce::jlimit(0.0, 1.0, (double) ((centreY - bounds.getY()) / bounds.getHeight())),
                       colours.centre);
    g.setGradientFill(gradient);
}
