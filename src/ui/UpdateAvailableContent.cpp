/*
 * Builds, lays out and paints the panel that shows the changelog above three buttons. The
 * constructor styles the children and then sets the panel's size, which runs the layout. Clicks
 * travel through the public callbacks, but reach the buttons only after applyActions has run. All
 * controls share one look-and-feel object, which the panel does not own and which the destructor
 * detaches again.
 */
#include "ui/UpdateAvailableContent.h"

#include "style/AppFont.h"
#include "style/DarkLookAndFeel.h"
#include "style/Theme.h"

#include <algorithm>

UpdateAvailableContent::UpdateAvailableContent(const juce::String&, const juce::String&, const juce::String& log)
{
    changelog.setMultiLine(true, true);
    changelog.setReadOnly(true);
    changelog.setScrollbarsShown(true);
    changelog.setScrollBarThickness(8);
    changelog.setCaretVisible(false);
    changelog.setPopupMenuEnabled(false);
    // Set before the text goes in, because a TextEditor's setFont affects only text inserted
    // afterwards.
    changelog.setFont(AppFont::getFont(14.0f));
    // The false argument keeps the editor from sending a change message for this initial fill.
    changelog.setText(log, false);
    changelog.setColour(juce::TextEditor::backgroundColourId, juce::Colour(0xff191717));
    changelog.setColour(juce::TextEditor::textColourId, APP_COLOR_TEXT_PRIMARY);
    changelog.setColour(juce::TextEditor::outlineColourId, juce::Colours::transparentBlack);
    changelog.setColour(juce::TextEditor::focusedOutlineColourId, juce::Colours::transparentBlack);
    changelog.setColour(juce::TextEditor::shadowColourId, juce::Colours::transparentBlack);
    changelog.setLookAndFeel(&DarkLookAndFeel::getInstance());
    styleScrollBars();

    for (auto* button : { &askLaterButton, &skipButton, &downloadButton })
    {
        button->setLookAndFeel(&DarkLookAndFeel::getInstance());
        button->setColour(juce::TextButton::buttonColourId, juce::Colour(0xff5b5b5b));
        button->setColour(juce::TextButton::buttonOnColourId, juce::Colour(0xff3e3e3e));
        button->setColour(juce::TextButton::textColourOffId, juce::Colour(0xffefefef));
        button->setColour(juce::TextButton::textColourOnId, juce::Colour(0xffefefef));
        button->setMouseCursor(juce::MouseCursor::PointingHandCursor);
        addAndMakeVisible(*button);
    }
    addAndMakeVisible(changelog);
    // Comes last: the change from an empty size calls resized() at once, so the children must
    // already be set up by then.
    setSize(defaultWidth, defaultHeight);
}

UpdateAvailableContent::~UpdateAvailableContent()
{
    for (auto* button : { &askLaterButton, &skipButton, &downloadButton })
        button->setLookAndFeel(nullptr);
    for (auto* child : changelog.getChildren())
        if (auto* bar = dynamic_cast<juce::ScrollBar*>(child))
            bar->setLookAndFeel(nullptr);
    changelog.setLookAndFeel(nullptr);
}

void UpdateAvailableContent::applyActions()
{
    // Each button holds its own copy, so a callback assigned later has no effect until this runs
    // again. An empty callback leaves its button without an action.
    askLaterButton.onClick = onAskLater;
    skipButton.onClick = onSkipVersion;
    downloadButton.onClick = onDownload;
}

void UpdateAvailableContent::styleScrollBars()
{
    // The editor makes its scroll bars inside a viewport; styled again on every layout.
    std::function<void(juce::Component&)> visit = [&](juce::Component& parent) {
        for (auto* child : parent.getChildren())
        {
            if (auto* bar = dynamic_cast<juce::ScrollBar*>(child))
            {
                bar->setLookAndFeel(&DarkLookAndFeel::getInstance());
                bar->setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0xff0d0b0b));
                bar->setColour(juce::ScrollBar::trackColourId, juce::Colour(0xff0d0b0b));
                bar->setColour(juce::ScrollBar::thumbColourId, juce::Colour(0xff565656));
            }
            visit(*child);
        }
    };
    visit(changelog);
}

void UpdateAvailableContent::paint(juce::Graphics& g)
{
    const int w = getWidth();
    g.setColour(juce::Colour(0xff333333));
    // The area outside the rounded corners stays unpainted, so whatever lies behind the panel
    // shows there.
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 7.0f);
    g.setColour(juce::Colour(0xffefefef));
    g.setFont(AppFont::getFont(16.0f));
    g.drawText("Update Available", 24, 24, w - 48, 24, juce::Justification::centred);
    g.setFont(juce::Font(juce::Font::getDefaultSansSerifFontName(), 14.0f, juce::Font::bold));
    // At most two lines within 34 pixels, ending at y 88, which leaves 8 pixels above the
    // changelog.
    g.drawFittedText("A new version of Vocalith is available. Would you like to download it?", 24, 54, w - 48, 34,
                     juce::Justification::centred, 2);
}

void UpdateAvailableContent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    // At the default 550 by 386 this gives 502 by 231, because 386 - 116 = 270 is capped at 231. A
    // panel lower than 116 pixels gets an editor of zero height instead of a negative one.
    changelog.setBounds(24, 96, std::max(0, w - 48), std::max(0, std::min(h - 116, 231)));
    // At the default height y is 386 - 46 + 5 = 345, so the 26 pixel buttons end 15 pixels above
    // the bottom edge. Below a height of 46 y stays at 5.
    const int y = h - std::min(46, h) + 5;
    // 474 is three buttons of 150 plus two gaps of 12. At width 550 the row starts at 38, with the
    // other buttons at 200 and 362.
    const int x = (w - 474) / 2;
    downloadButton.setBounds(x, y, 150, 26);
    askLaterButton.setBounds(x + 162, y, 150, 26);
    skipButton.setBounds(x + 324, y, 150, 26);
    styleScrollBars();
}
