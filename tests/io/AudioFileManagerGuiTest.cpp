// The real chooser opens as a modal window and is cancelled: nothing is delivered and the manager
// can open the next one. On Linux it is JUCE's own dialog, cancelled by its button; on Windows the
// system's dialog, which JUCE runs on a thread of its own, is closed as its title bar does.

#include "io/AudioFileManager.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif

namespace
{
#if !JUCE_WINDOWS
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
#endif

juce::Component* openModal() { return juce::ModalComponentManager::getInstance()->getModalComponent(0); }

#if JUCE_WINDOWS
// The system's file dialog (window class "#32770") shown by this process, if any.
HWND findSystemDialog()
{
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM result) -> BOOL {
            DWORD process = 0;
            GetWindowThreadProcessId(window, &process);
            wchar_t className[16] = {};
            GetClassNameW(window, className, 16);
            if (process != GetCurrentProcessId() || !IsWindowVisible(window) || juce::String(className) != "#32770")
                return TRUE;
            *reinterpret_cast<HWND*>(result) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}
#endif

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
#if JUCE_WINDOWS
        ASSERT_TRUE(io_test::pumpUntil([] { return findSystemDialog() != nullptr; })) << "round " << round;
        PostMessageW(findSystemDialog(), WM_CLOSE, 0, 0);
#else
        auto* cancel = findButton(*openModal(), "Cancel");
        ASSERT_NE(cancel, nullptr);
        cancel->triggerClick();
#endif
        ASSERT_TRUE(io_test::pumpUntil([] { return openModal() == nullptr; }));
        // The chooser lets go of its result in a message after the modal state ends (on Windows
        // JUCE's system dialog does so later than its own): the next round starts after it.
        message_loop::drain();
    }
    io_test::pumpUntil([] { return false; }, 100);
    EXPECT_EQ(delivered, 0);
}
