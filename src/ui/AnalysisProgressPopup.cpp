/*
 * Keeps one clamped fraction and derives both the bar's width and the percentage from it at paint
 * time. setProgress stores the value and requests a repaint, and paint then asks getFillWidth and
 * getPercentageText, so bar and number agree.
 */
#include "ui/AnalysisProgressPopup.h"

#include "style/AppFont.h"

#include <algorithm>
#include <cmath>

AnalysisProgressPopup::AnalysisProgressPopup()
{
    setOpaque(false);
    setSize(popupWidth, popupHeight);
}

void AnalysisProgressPopup::setProgress(double newProgress)
{
    // NaN fails both comparisons and ends at 0 too.
    progress = newProgress > 0.0 ? std::min(newProgress, 1.0) : 0.0;
    repaint();
}

float AnalysisProgressPopup::getFillWidth() const
{
    const float width = (float) getWidth();
    // 62 is the track's 29-pixel margin plus a 2-pixel gap, on both sides. At width 399 the full
    // bar is 337 pixels and half progress gives 168.5.
    return std::max(std::max(width - 62.0f, 0.0f) * (float) progress, 0.0f);
}

juce::String AnalysisProgressPopup::getPercentageText() const
{
    // Rounds to the nearest whole number, so 0.996 already reads "100%".
    return juce::String((int) std::round(progress * 100.0)) + "%";
}

void AnalysisProgressPopup::paint(juce::Graphics& g)
{
    const float w = (float) getWidth();
    const float h = (float) getHeight();

    g.setColour(juce::Colour(0xff333333));
    g.fillRoundedRectangle(0.0f, 0.0f, w, h, 7.0f);

    // The title is fixed English text.
    g.setColour(juce::Colour(0xffefefef));
    g.setFont(AppFont::getFont(16.0f));
    g.drawText("Analyzing Audio...", juce::Rectangle<float>(0.0f, 4.0f, w, 44.0f), juce::Justification::centred);

    const juce::Rectangle<float> track(29.0f, 53.0f, w - 58.0f, 20.0f);
    g.setColour(juce::Colour(0xff191717));
    g.fillRoundedRectangle(track, 10.0f);

    const float fill = getFillWidth();
    if (fill > 0.0f)
    {
        g.setColour(juce::Colour(0xff9a9a9a));
        // Starts 2 pixels inside the track; when full it ends at 368, 2 pixels before the track's
        // end at 370.
        g.fillRoundedRectangle(31.0f, 55.0f, fill, 16.0f, 8.0f);
    }

    g.setColour(juce::Colour(0xffefefef));
    g.setFont(juce::Font(12.0f, juce::Font::bold));
    g.drawText(getPercentageText(), track, juce::Justification::centred);
}
