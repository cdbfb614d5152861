// The modal dialog needs a display: run under Xvfb.

#include "style/StyledMessageBox.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace
{
// Keeps JUCE's GUI side running from before the first test until after the last, so the tests can
// open windows and pump messages without setting it up themselves.
class JuceGuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Behave as the standalone program does: JUCE then installs its X error handlers. Without
        // them a window without native decorations on a bare X server (no window manager) dies on
        // a BadAtom error inside JUCE's decoration hints.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};

// Runs during static initialisation, because googletest wants environments registered before
// RUN_ALL_TESTS. Googletest takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new JuceGuiEnvironment);

// Lets queued messages run for a while. Clicks and the deletion of a dismissed dialog arrive
// through the message queue, so their effects can only be checked after a pump.
void pump(int milliseconds = 100)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

using DialogPointer = juce::Component::SafePointer<StyledMessageBox::StyledMessageDialog>;

// The last argument of enterModalState makes JUCE delete the dialog once it is dismissed. Callers
// therefore get a SafePointer, which turns null on deletion, and must not delete the dialog
// themselves.
DialogPointer showDialog(juce::Component* parent)
{
    auto* dialog = new StyledMessageBox::StyledMessageDialog(parent, "Open failed", "Failed to load project:\n/tmp/x.vqlm",
                                                             StyledMessageBox::Warning);
    dialog->enterModalState(true, nullptr, true);
    return DialogPointer(dialog);
}

StyledMessageBox* findBox(juce::Component& dialog)
{
    // The reference cast throws std::bad_cast if the dialog is no ResizableWindow; the pointer
    // cast gives null if the content is some other component.
    return dynamic_cast<StyledMessageBox*>(dynamic_cast<juce::ResizableWindow&>(dialog).getContentComponent());
}

juce::TextButton* findOkButton(StyledMessageBox& box)
{
    for (auto* child : box.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            return button;
    return nullptr;
}
} // namespace

TEST(StyledMessageDialog, IsAFixedSizeModalWindowWithoutTitleBarButtons)
{
    auto dialog = showDialog(nullptr);
    pump();
    ASSERT_NE(dialog.getComponent(), nullptr);

    EXPECT_TRUE(dialog->isCurrentlyModal());
    EXPECT_TRUE(dialog->isOnDesktop());
    EXPECT_EQ(dialog->getWidth(), 420);
    EXPECT_EQ(dialog->getHeight(), 220);
    EXPECT_FALSE(dialog->isUsingNativeTitleBar());
    EXPECT_FALSE(dialog->isResizable());
    EXPECT_EQ(dialog->getCloseButton(), nullptr);
    EXPECT_EQ(dialog->getName(), "Open failed");

    auto* box = findBox(*dialog);
    ASSERT_NE(box, nullptr);
    // The content must fill the window exactly, less the border that the window reports.
    EXPECT_EQ(box->getBounds(), dialog->getContentComponentBorder().subtractedFrom(dialog->getLocalBounds()));

    // While it is up, other windows are blocked.
    juce::DocumentWindow other("other", juce::Colours::black, 0);
    other.setVisible(true);
    EXPECT_TRUE(other.isCurrentlyBlockedByAnotherModalComponent());

    // Dismissal only schedules the deletion, so the pointer is checked after the next pump.
    dialog->exitModalState(0);
    pump();
    EXPECT_EQ(dialog.getComponent(), nullptr) << "deleted when dismissed";
}

TEST(StyledMessageDialog, OkClosesAndDeletesTheDialog)
{
    auto dialog = showDialog(nullptr);
    pump();
    ASSERT_NE(dialog.getComponent(), nullptr);

    auto* ok = findOkButton(*findBox(*dialog));
    ASSERT_NE(ok, nullptr);
    // triggerClick posts the click instead of running it at once, so the dialog is still there
    // until the pump.
    ok->triggerClick();
    pump();
    EXPECT_EQ(dialog.getComponent(), nullptr);
}

TEST(StyledMessageDialog, EscapeClosesLikeOk)
{
    auto dialog = showDialog(nullptr);
    pump();
    ASSERT_NE(dialog.getComponent(), nullptr);

    // Delivered as the window receives it when the focus is anywhere inside.
    juce::Component& window = *dialog;
    // A result of true means the window consumed the key. The call goes through the Component
    // base, where keyPressed is public.
    EXPECT_TRUE(window.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    pump();
    EXPECT_EQ(dialog.getComponent(), nullptr);
}

TEST(StyledMessageDialog, IsCentredOverItsParent)
{
    juce::DocumentWindow parent("parent", juce::Colours::black, 0);
    // The centre is at (100 + 400, 100 + 300) = (500, 400), so a 420 x 220 dialog belongs at about
    // (290, 290).
    parent.setBounds(100, 100, 800, 600);
    parent.setVisible(true);
    pump();

    auto dialog = showDialog(&parent);
    pump();
    ASSERT_NE(dialog.getComponent(), nullptr);
    // One pixel of slack allows for halves lost in integer division.
    EXPECT_NEAR(dialog->getBounds().getCentreX(), parent.getScreenBounds().getCentreX(), 1);
    EXPECT_NEAR(dialog->getBounds().getCentreY(), parent.getScreenBounds().getCentreY(), 1);

    // The dialog has to be gone before the parent window leaves scope.
    dialog->exitModalState(0);
    pump();
}
