/*
 * Hosts the update panel in a modal window without a title bar and connects its buttons to the
 * caller's actions. Every choice finishes in closeButtonPressed, which ends the modal state and so
 * leads to the window's deletion.
 */
#include "ui/UpdateAvailableDialog.h"

#include "services/UpdateCheck.h"

UpdateAvailableDialog::UpdateAvailableDialog(juce::Component* view, const juce::String& version,
                                             const juce::String& log, std::function<void()> skip,
                                             std::function<void()> download)
    : juce::DialogWindow({}, juce::Colour(0xff1c1c1c), true, true, 1.0f),
      skipAction(std::move(skip)),
      downloadAction(std::move(download))
{
    setOpaque(false);
    setUsingNativeTitleBar(false);
    setTitleBarHeight(0);
    setResizable(false, false);
    setTitleBarButtonsRequired(0, false);

    auto owned = std::make_unique<UpdateAvailableContent>(version, UpdateCheck::currentVersion, log);
    // A plain pointer kept for getContent() and the wiring below. Ownership moves to the window in
    // setContentOwned, so nothing here may delete it.
    content = owned.get();
    content->onAskLater = [this] { closeButtonPressed(); };
    content->onSkipVersion = [this] {
        // The action runs first, while the dialog still exists. An empty one is passed over and
        // the window closes all the same.
        if (skipAction)
            skipAction();
        closeButtonPressed();
    };
    content->onDownload = [this] {
        if (downloadAction)
            downloadAction();
        closeButtonPressed();
    };
    // Must follow the three assignments, since the buttons receive copies.
    content->applyActions();
    setContentOwned(owned.release(), true);
    setSize(windowWidth, windowHeight);
    if (view != nullptr)
        centreAroundComponent(view, windowWidth, windowHeight);
    else
        centreWithSize(windowWidth, windowHeight);
}

UpdateAvailableDialog* UpdateAvailableDialog::show(juce::Component* view, const juce::String& version,
                                                   const juce::String& log, std::function<void()> skip,
                                                   std::function<void()> download)
{
    auto* dialog = new UpdateAvailableDialog(view, version, log, std::move(skip), std::move(download));
    dialog->setVisible(true);
    dialog->toFront(true);
    // The last argument makes JUCE delete the dialog on dismissal. The returned pointer is
    // therefore valid only until then, and callers must not delete it.
    dialog->enterModalState(true, nullptr, true);
    return dialog;
}
