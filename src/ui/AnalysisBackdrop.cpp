/*
 * Lays 40 % black (0x66 of 0xff) over its area without wanting keyboard focus.
 */
#include "ui/AnalysisBackdrop.h"

AnalysisBackdrop::AnalysisBackdrop()
{
    setOpaque(false);
    setInterceptsMouseClicks(true, false);
    setWantsKeyboardFocus(false);
}

void AnalysisBackdrop::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0x66000000));
}
