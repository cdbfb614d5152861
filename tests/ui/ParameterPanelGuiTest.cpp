// On a real display: the beat button opens its menu inside the panel (not as a window of its
// own), and dismissing it changes nothing.
#include "ui/ParameterPanel.h"

#include "model/Project.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

TEST(ParameterPanelOnScreen, BeatMenuOpensInsideThePanelAndDismissingChangesNothing)
{
    // As in the standalone program, so that JUCE installs its X error handlers: a bare X server
    // without a window manager otherwise ends the process on a BadAtom error.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    juce::ScopedJuceInitialiser_GUI gui;
    ASSERT_FALSE(juce::Desktop::getInstance().getDisplays().displays.isEmpty());

    Project project;
    ParameterPanel panel;
    panel.setProject(&project);
    int fired = 0;
    panel.onTimelineBeatSignatureChanged = [&fired](int, int) { ++fired; };
    panel.setBounds(100, 100, 300, 400);
    panel.addToDesktop(0);
    panel.setVisible(true);

    const int childrenBefore = panel.getNumChildComponents();
    juce::Button* beatButton = nullptr;
    for (auto* c : panel.getChildren())
        if (auto* b = dynamic_cast<CompactSelectionButton*>(c); b != nullptr && beatButton == nullptr)
            beatButton = b;
    ASSERT_NE(beatButton, nullptr);

    beatButton->triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return panel.getNumChildComponents() > childrenBefore; }));
    EXPECT_TRUE(panel.getChildComponent(panel.getNumChildComponents() - 1)->isVisible());

    juce::PopupMenu::dismissAllActiveMenus();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return panel.getNumChildComponents() == childrenBefore; }));
    message_loop::drain();

    EXPECT_EQ(fired, 0);
    EXPECT_EQ(panel.getBeatNumerator(), 4);
    EXPECT_FALSE(project.isModified());
    panel.removeFromDesktop();
}
