/*
 * Draws a notice and routes each way of dismissing it to the end of the window's modal state. The
 * dialog builds the box, puts its own handler in onClose and shows the box as content it does not
 * own through the window. A press of "OK" runs onClose, which calls exitModalState(0); the close
 * button and Escape reach the same call through closeButtonPressed. The title appears in the box's
 * own paint, because the dialog's paint only fills the background.
 */
#include "style/StyledMessageBox.h"

#include "style/AppFont.h"
#include "style/StyleGeometry.h"
#include "style/Theme.h"

namespace
{
const char* const kIconGlyphs[] = { "i", "!", "X" };

juce::Colour iconColour(StyledMessageBox::IconType icon)
{
    // Built on each call, because the palette colours are defined in another translation unit and
    // might not be initialised yet if this were a static table.
    const juce::Colour colours[] = { APP_COLOR_PRIMARY, APP_COLOR_ALERT_WARNING, APP_COLOR_ALERT_ERROR };
    // Info (1) reads index 0 and Error (3) index 2. None would give -1, so check hasIcon first, as
    // paint does.
    return colours[(int) icon - 1];
}

bool hasIcon(StyledMessageBox::IconType icon)
{
    // Relies on Info, Warning and Error staying consecutive; a new icon also needs a glyph and a
    // colour at the same position.
    return icon >= StyledMessageBox::Info && icon <= StyledMessageBox::Error;
}
} // namespace

StyledMessageBox::StyledMessageBox(const juce::String& titleText, const juce::String& messageText, IconType iconType)
    : title(titleText), message(messageText), icon(iconType)
{
    setOpaque(false);

    okButton = std::make_unique<juce::TextButton>("OK");
    okButton->setSize(90, 34);
    okButton->onClick = [this]
    {
        // With no handler set, a press does nothing.
        if (onClose)
            onClose();
    };
    addAndMakeVisible(*okButton);

    okButton->setColour(juce::TextButton::buttonColourId, APP_COLOR_PRIMARY);
    okButton->setColour(juce::TextButton::textColourOffId, juce::Colour(0xffffffff));
    okButton->setColour(juce::TextButton::buttonOnColourId, APP_COLOR_PRIMARY.brighter(0.15f));

    // Comes last because it triggers resized, which needs the button: at 400 x 200 the button's
    // centre lands on (200, 168).
    setSize(400, 200);
}

StyledMessageBox::~StyledMessageBox() = default;

void StyledMessageBox::paint(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();

    g.setColour(APP_COLOR_SURFACE_ALT);
    g.fillRoundedRectangle(0.0f, 0.0f, (float) w, (float) h, 10.0f);

    g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x8c));
    g.drawRoundedRectangle(StyleGeometry::insetRect((float) w, (float) h), 10.0f, 0.75f);

    g.setColour(APP_COLOR_TEXT_PRIMARY);
    g.setFont(AppFont::getBoldFont(18.0f));
    g.drawText(title, juce::Rectangle<int>(20, 18, w - 40, 28), juce::Justification::topLeft, true);

    int messageLeft = 20;
    if (hasIcon(icon))
    {
        const auto colour = iconColour(icon);
        g.setColour(colour.withAlpha((juce::uint8) 0x26));
        g.fillEllipse(20.0f, 58.0f, 30.0f, 30.0f);
        g.setColour(colour);
        g.drawEllipse(20.5f, 58.5f, 29.0f, 29.0f, 1.2f);
        g.setFont(AppFont::getBoldFont(15.6f));
        g.drawText(kIconGlyphs[(int) icon - 1], juce::Rectangle<int>(20, 58, 30, 30), juce::Justification::centred,
                   false);
        // Moves the text clear of the icon, which ends at x = 50. At width 400 the lines then wrap
        // at 316 pixels instead of 360.
        messageLeft = 64;
    }

    if (message.isEmpty())
        return;

    g.setColour(APP_COLOR_TEXT_MUTED);
    g.setFont(AppFont::getFont(14.0f));
    // 63 is the baseline of the first line, not the top of the text.
    g.drawMultiLineText(message, messageLeft, 63, w - messageLeft - 20, juce::Justification::topLeft, 0.0f);
}

void StyledMessageBox::resized()
{
    if (okButton != nullptr)
        okButton->setCentrePosition(getWidth() / 2, getHeight() - 32);
}

//==============================================================================
StyledMessageBox::StyledMessageDialog::StyledMessageDialog(juce::Component* parent, const juce::String& titleText,
                                                           const juce::String& messageText, IconType iconType)
    : juce::DialogWindow(titleText, APP_COLOR_BACKGROUND, true, true, 1.0f)
{
    setOpaque(true);
    setUsingNativeTitleBar(false);
    setResizable(false, false);
    setTitleBarButtonsRequired(0, false);

    box = std::make_unique<StyledMessageBox>(titleText, messageText, iconType);
    // Capturing this is sound because the dialog owns the box, so the handler cannot outlive it.
    box->onClose = [this] { exitModalState(0); };
    // False keeps the window from adopting the box's size; the box is fitted to the window instead
    // when the size is set below.
    setContentNonOwned(box.get(), false);

    centreAroundComponent(parent, 420, 220);
}

StyledMessageBox::StyledMessageDialog::~StyledMessageDialog()
{
    // The window does not own its content: detach the box, then delete it exactly once.
    clearContentComponent();
    box.reset();
}

void StyledMessageBox::StyledMessageDialog::paint(juce::Graphics& g)
{
    // The window is declared opaque, so its whole area has to be painted here.
    g.fillAll(APP_COLOR_BACKGROUND);
}

void StyledMessageBox::StyledMessageDialog::closeButtonPressed()
{
    exitModalState(0);
}

bool StyledMessageBox::StyledMessageDialog::escapeKeyPressed()
{
    // JUCE would only hide the window; Escape should end the modal state like "OK".
    closeButtonPressed();
    return true;
}
