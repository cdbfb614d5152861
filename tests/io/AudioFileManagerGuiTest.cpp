// The real chooser (JUCE's own dialog here) opens as a modal window and is cancelled: nothing is
// delivered and the manager can open the next one.

#include "io/AudioFileManager.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

namespace
{
juce::Button* findButton(juce::Component& parent, const juce::String& text)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*>(child); button != nullptr && button->getButtonText() == text)
            return button;
        if (auto* found = findButton(*child, text))
            return found;
    }
    return nullptr;
}

juce::Component* openModal() { return juce::ModalComponentManager::getInstance()->getModalComponent(0); }

using AudioFileManagerGuiTest = io_test::MessageLoopTest;
} // namespace

TEST_F(AudioFileManagerGuiTest, RealChooserOpensAndCancelDeliversNothing)
{
    AudioFileManager manager;
    int delivered = 0;
    for (int round = 0; round < 2; ++round)
    {
        manager.showOpenDialog([&](const juce::File&) { ++delivered; });
        ASSERT_TRUE(io_test::pumpUntil([] { return openModal() != nullptr; })) << "round " << round;
        auto* cancel = findButton(*openModal(), "Cancel");
        ASSERT_NE(cancel, nullptr);
        cancel->triggerClick();
        ASSERT_TRUE(io_test::pumpUntil([] { return openModal() == nullptr; }));
    }
    io_test::pumpUntil([] { return false; }, 100);
    EXPECT_EQ(delivered, 0);
}
