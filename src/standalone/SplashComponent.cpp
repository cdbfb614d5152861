/*
 * Paints the splash and animates it from one counter: the timer, started by the constructor,
 * advances the frame and asks for a repaint, and paint derives the dots from that frame alone.
 */
#include "standalone/SplashComponent.h"

#include "services/Localization.h"
#include "style/AppFont.h"

namespace
{
const juce::Colour accent { 0xff7c6aff };
}

SplashComponent::SplashComponent()
{
    // Holds only while paint covers the whole area, as the gradient fill does.
    setOpaque(true);
    startTimer(timerIntervalMs);
}

SplashComponent::~SplashComponent()
{
    stopTimer();
}

void SplashComponent::timerCallback()
{
    ++frame;
    repaint();
}

void SplashComponent::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    // The window colour brightened and darkened a little, corner to corner.
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff343434), 0.0f, 0.0f, juce::Colour(0xff191919), (float) w,
                                           (float) h, false));
    g.fillAll();

    g.setColour(juce::Colours::white);
    g.setFont(AppFont::getBoldFont(34.0f));
    g.drawText("Vocalith", juce::Rectangle<int>(24, 20, std::max(0, w - 48), std::max(0, h - 40)),
               juce::Justification::centredTop, true);

    g.setColour(accent);
    g.setFont(AppFont::getFont(15.0f));
    g.drawText(Localization::getInstance().get("progress.loading"), juce::Rectangle<int>(0, 150, w, 24),
               juce::Justification::centredTop, false);

    static constexpr float alphas[] = { 1.0f, 0.6f, 0.35f };
    for (int i = 0; i < 3; ++i)
    {
        // At frame 0 the dots take phases 0, 1, 2; at frame 6 they take 1, 2, 0, so the brightest
        // mark jumps to the right dot and then steps left.
        const int phase = (frame / framesPerDot + i) % 3;
        g.setColour(accent.withAlpha(alphas[phase]));
        g.fillEllipse((float) ((w - 28) / 2 + 14 * i), 185.0f, 10.0f, 10.0f);
    }
}
