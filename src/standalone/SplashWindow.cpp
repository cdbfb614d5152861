/*
 * Finishes the window's style, content and position before putting it on the desktop and showing
 * it.
 */
#include "standalone/SplashWindow.h"

#include "standalone/SplashComponent.h"

#include <memory>

SplashWindow::SplashWindow() : juce::DocumentWindow({}, juce::Colour(0xff1c1c1c), 0, false)
{
    setUsingNativeTitleBar(false);
    setTitleBarButtonsRequired(0, false);
    setResizable(false, false);
    setAlwaysOnTop(true);
    setOpaque(true);
    auto content = std::make_unique<SplashComponent>();
    // Sized before the hand-over, since setContentOwned fits the window to the content's size.
    content->setSize(splashWidth, splashHeight);
    setContentOwned(content.release(), true);
    centreWithSize(splashWidth, splashHeight);
    addToDesktop();
    setVisible(true);
}

SplashWindow::~SplashWindow() = default;
