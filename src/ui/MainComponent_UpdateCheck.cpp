// The standalone program's update check: one worker per start asks the update service and, for
// a newer version the user has not skipped, the dialog is shown on the message thread.

#include "ui/MainComponent.h"

#include "services/SettingsManager.h"
#include "services/UpdateCheck.h"
#include "ui/UpdateAvailableDialog.h"

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shellapi.h>
#endif

#ifndef VOCALITH_UPDATE_SERVICE_URL
 #define VOCALITH_UPDATE_SERVICE_URL ""
#endif
#ifndef VOCALITH_DOWNLOAD_PAGE_URL
 #define VOCALITH_DOWNLOAD_PAGE_URL ""
#endif

namespace
{
// Fetches off the message thread and posts the result back to it; the view is held as a
// SafePointer, which turns null if the view is deleted first.
class UpdateCheckWorker : public juce::Thread
{
public:
    UpdateCheckWorker(juce::Component::SafePointer<MainComponent> view, juce::String address, juce::String skipped)
        : juce::Thread("Update check"), view(view), address(std::move(address)), skipped(std::move(skipped))
    {
    }

    // The thread has to end here, because run() uses members that are destroyed right after this
    // body.
    ~UpdateCheckWorker() override
    {
        signalThreadShouldExit();
        // Cancelled before the wait: run() itself looks at the exit flag only once the fetch has
        // returned.
        check.cancel();
        stopThread(UpdateCheck::overallTimeoutMs);
    }

    void run() override
    {
        const auto result = check.fetchLatestVersionInfo(address);
        // The skip is an exact text match: with 1.4.0 skipped, 1.4.0 stays silent but 1.4.1 is
        // shown.
        if (!result.available || result.version == skipped || threadShouldExit())
            return;
        // Carries copies, since the worker may be gone when the message thread gets to it.
        juce::MessageManager::callAsync([view = view, version = result.version, log = result.log] {
            if (view != nullptr)
                MainComponent::showUpdateAvailableDialog(view.getComponent(), version, log);
        });
    }

private:
    juce::Component::SafePointer<MainComponent> view;
    const juce::String address;
    const juce::String skipped;
    UpdateCheck check;
};

void openInBrowser(const juce::String& address)
{
    if (address.isEmpty())
        return;
#if JUCE_WINDOWS
    ShellExecuteW(nullptr, nullptr, address.toWideCharPointer(), L"", nullptr, SW_SHOWDEFAULT);
#else
    juce::URL(address).launchInDefaultBrowser();
#endif
}
} // namespace

// Replaceable: the dialog's download action goes through this function and does nothing when it is
// empty.
std::function<void(const juce::String&)> MainComponent::openDownloadPage = openInBrowser;
const char* const MainComponent::downloadPageAddress = VOCALITH_DOWNLOAD_PAGE_URL;

void MainComponent::startUpdateCheck()
{
    startUpdateCheck(VOCALITH_UPDATE_SERVICE_URL);
}

void MainComponent::startUpdateCheck(const juce::String& serviceAddress)
{
    if (!isStandalone || !UpdateCheck::isAcceptedAddress(serviceAddress))
        return;
    // Read here and handed over as a copy, so the worker does not touch settingsManager from its
    // own thread.
    const auto skipped = settingsManager != nullptr ? settingsManager->skippedUpdateVersion : juce::String();
    // Destroys, and so stops, an earlier worker before the next is made; this can block the caller
    // for up to overallTimeoutMs.
    updateCheckThread.reset();
    updateCheckThread = std::make_unique<UpdateCheckWorker>(SafePointer<MainComponent>(this), serviceAddress, skipped);
    updateCheckThread->startThread();
}

void MainComponent::setSkippedUpdateVersion(const juce::String& version)
{
    if (settingsManager == nullptr)
        return;
    settingsManager->skippedUpdateVersion = version;
    // Saved at once, so that startUpdateCheck can find it at a later start.
    settingsManager->saveConfig();
}

juce::Component* MainComponent::showUpdateAvailableDialog(MainComponent* view, const juce::String& version,
                                                          const juce::String& log)
{
    // The view may be deleted before the user answers; the skip is then dropped.
    auto skip = [safe = SafePointer<MainComponent>(view), version] {
        if (safe != nullptr)
            safe->setSkippedUpdateVersion(version);
    };
    auto download = [] {
        // The page is ours, fixed at build time; nothing from the answer is opened.
        if (openDownloadPage)
            openDownloadPage(downloadPageAddress);
    };
    return UpdateAvailableDialog::show(view, version, log, std::move(skip), std::move(download));
}
