// On a display: the standalone view's settings overlay opened and closed, the update dialog with
// its three choices, shown from a stand-in service's answer (pictures in <build>/gallery), and a
// view closed while its update check waits on the service.

#include "services/SettingsManager.h"
#include "services/UpdateCheck.h"
#include "services/UpdateServiceStub.h"
#include "support/Gallery.h"
#include "support/MessageLoop.h"
#include "support/ScopedUserFolders.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"
#include "ui/SettingsOverlay.h"
#include "ui/UpdateAvailableDialog.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
// Walks JUCE's list of open top-level windows and returns the first one that is an
// UpdateAvailableDialog, or nullptr when there is none. The tests poll it because a dialog opened
// by the update check is not handed back to them.
UpdateAvailableDialog* findUpdateDialog()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* dialog = dynamic_cast<UpdateAvailableDialog*>(juce::TopLevelWindow::getTopLevelWindow(i)))
            return dialog;
    return nullptr;
}

class SettingsAndUpdate : public ::testing::Test
{
protected:
    SettingsAndUpdate()
    {
        view = std::make_unique<MainComponent>(true);
        view->setSize(1000, 628);
        view->addToDesktop(0);
        view->setVisible(true);
    }
    // The opener is static and outlives each test, so it is put back here. This body runs before
    // the members are destroyed, while previousOpener still holds the copy.
    ~SettingsAndUpdate() override { MainComponent::openDownloadPage = previousOpener; }

    // Reads the file afresh on each call, so it shows what was really written and not what the
    // settings object holds in memory. A file that is absent or does not parse gives a void var,
    // whose properties read as empty.
    juce::var savedConfig() const
    {
        return juce::JSON::parse(folder.path().getChildFile("config/Vocalith/config.json"));
    }

    // Declared before the view so that it is destroyed after it: whatever the view does while
    // closing still happens with the test's folders in place.
    ScopedUserFolders folder;
    std::unique_ptr<MainComponent> view;
    std::function<void(const juce::String&)> previousOpener = MainComponent::openDownloadPage;
};
} // namespace

TEST_F(SettingsAndUpdate, TheOverlayOpensOverTheViewAndEscapeHidesIt)
{
    view->showSettings();
    auto* overlay = view->getSettingsOverlay();
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->isVisible());
    EXPECT_EQ(overlay->getBounds(), view->getLocalBounds());
    // The view is 1000 x 628. The page keeps its width of 820, so x is (1000 - 820) / 2 = 90,
    // while its height is limited to 628 - 80 = 548, which leaves 40 above and below.
    EXPECT_EQ(overlay->getPageBounds(), juce::Rectangle<int>(90, 40, 820, 548));
    gallery::save(*view, "settings-overlay-standalone.png");

    EXPECT_TRUE(overlay->keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    EXPECT_FALSE(overlay->isVisible());

    view->showSettings();
    EXPECT_EQ(view->getSettingsOverlay(), overlay); // kept, shown again
    EXPECT_TRUE(overlay->isVisible());
}

TEST_F(SettingsAndUpdate, SkipWritesTheVersionAndDownloadOpensOnlyTheBuiltInPage)
{
    juce::StringArray opened;
    MainComponent::openDownloadPage = [&](const juce::String& address) { opened.add(address); };

    // A SafePointer turns null when its component is deleted, which is how the waits below notice
    // that the dialog has closed.
    juce::Component::SafePointer<juce::Component> dialog(
        MainComponent::showUpdateAvailableDialog(view.get(), "0.2.0", "- Faster analysis\n- Fixes"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->getWidth(), UpdateAvailableDialog::windowWidth);
    EXPECT_EQ(dialog->getHeight(), UpdateAvailableDialog::windowHeight);
    auto& content = dynamic_cast<UpdateAvailableDialog&>(*dialog).getContent();
    // The window is 550 x 386 with its one-pixel frame; the panel fills the rest.
    const int w = content.getWidth(), h = content.getHeight();
    EXPECT_EQ(w, 548);
    EXPECT_EQ(h, 384);
    // With w = 548 and h = 384 the button row starts at (548 - 474) / 2 = 37 and sits at y = 343.
    // The skip button is 324 further right, at 361.
    EXPECT_EQ(content.getDownloadButton().getBounds(), juce::Rectangle<int>((w - 474) / 2, h - 41, 150, 26));
    EXPECT_EQ(content.getSkipButton().getX(), (w - 474) / 2 + 324);
    EXPECT_EQ(content.getChangelog().getBounds(), juce::Rectangle<int>(24, 96, w - 48, 231));
    gallery::save(content, "update-available-dialog.png");

    // triggerClick only posts the click, so nothing has happened yet when it returns. The message
    // loop has to run before the dialog can close.
    content.getSkipButton().triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return dialog == nullptr; }));
    EXPECT_EQ(savedConfig()["skippedUpdateVersion"].toString(), "0.2.0");
    EXPECT_EQ(view->getSettingsManager()->skippedUpdateVersion, "0.2.0");

    dialog = MainComponent::showUpdateAvailableDialog(view.get(), "0.3.0", "");
    dynamic_cast<UpdateAvailableDialog&>(*dialog).getContent().getDownloadButton().triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return dialog == nullptr; }));
    // Comparing the whole list proves that the download click opened one address and that the
    // earlier skip opened none. The skipped version must also stay at 0.2.0, since downloading
    // 0.3.0 skips nothing.
    EXPECT_EQ(opened, juce::StringArray { MainComponent::downloadPageAddress });
    EXPECT_EQ(savedConfig()["skippedUpdateVersion"].toString(), "0.2.0");
}

TEST_F(SettingsAndUpdate, TheServicesAnswerShowsTheDialogAndSkipWritesItsVersion)
{
    PRIVATE_MOUNT_REQUIRED();
    UpdateServiceStub stub(UpdateServiceStub::Mode::answer);
    ASSERT_TRUE(stub.isRunning()) << stub.failure();
    {
        // The check's worker starts inside, so it trusts the stub.
        const auto trust = stub.trust();
        ASSERT_TRUE(trust->isActive()) << "binding folders needs root";
        view->startUpdateCheck(stub.address());
        ASSERT_TRUE(message_loop::pumpUntil([] { return findUpdateDialog() != nullptr; }, 60000));
    }
    juce::Component::SafePointer<juce::Component> dialog(findUpdateDialog());
    auto& content = dynamic_cast<UpdateAvailableDialog&>(*dialog).getContent();
    EXPECT_EQ(content.getChangelog().getText(), "Faster pitch tracking.\nA calmer waveform.");
    message_loop::pumpUntil([&] { return dialog->isShowing(); });
    gallery::save(content, "update-available-from-service.png");

    content.getSkipButton().triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return dialog == nullptr; }));
    EXPECT_EQ(savedConfig()["skippedUpdateVersion"].toString(), "9.9.9");
    // The joined list equals the bare path only if the stub was asked exactly once.
    EXPECT_EQ(stub.requests().joinIntoString(" "), UpdateCheck::servicePath);
}

TEST_F(SettingsAndUpdate, ClosingTheViewDuringACheckEndsItsWorkerAtOnce)
{
    PRIVATE_MOUNT_REQUIRED();
    UpdateServiceStub stub(UpdateServiceStub::Mode::stall);
    ASSERT_TRUE(stub.isRunning()) << stub.failure();
    // Held until the test ends, as this check never gets an answer after which the trust could be
    // dropped.
    const auto trust = stub.trust();
    ASSERT_TRUE(trust->isActive()) << "binding folders needs root";
    view->startUpdateCheck(stub.address());
    // The stub holds its answer back for a minute once asked.
    ASSERT_TRUE(message_loop::pumpUntil([&] { return !stub.requests().isEmpty(); }, 60000));

    const auto started = juce::Time::getMillisecondCounterHiRes();
    // Destroys the view on this thread, so the time measured is how long its destructor blocks
    // while the worker is still waiting on the stub.
    view.reset();
    // The worker was cancelled, not waited for: well inside the check's own time bound.
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - started, UpdateCheck::overallTimeoutMs / 2);
    // Delivers messages that were already queued, so a dialog requested late by the closed view's
    // check would be found by the next line.
    message_loop::drain();
    EXPECT_EQ(findUpdateDialog(), nullptr);
}
