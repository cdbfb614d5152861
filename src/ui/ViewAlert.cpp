/*
 * Turns an alert description into one of four JUCE or program dialogs, chosen by its kind. No
 * branch waits for the user: the two kinds that ask something pass the button number to the answer
 * callback later, and the other two drop the callback.
 */
#include "ui/ViewAlert.h"

void ViewAlert::show(juce::Component* parent, const ViewAlert& alert, Answer answer)
{
    switch (alert.kind)
    {
        case Kind::notice:
        {
            // Modal, deletes itself when dismissed.
            auto* dialog = new StyledMessageBox::StyledMessageDialog(parent, alert.title, alert.message, alert.icon);
            dialog->enterModalState(true, nullptr, true);
            break;
        }
        case Kind::question:
            // Passing a callback makes this call asynchronous, so its return value says nothing
            // and is ignored. The lambda copies `answer`, because the parameter is gone by the
            // time a button is pressed.
            juce::AlertWindow::showOkCancelBox(juce::MessageBoxIconType::WarningIcon, alert.title, alert.message,
                                               alert.acceptText, alert.rejectText, parent,
                                               juce::ModalCallbackFunction::create([answer](int result) {
                                                   // Calling an empty std::function would throw, so a
                                                   // caller that needs no result may pass none.
                                                   if (answer)
                                                       answer(result);
                                               }));
            break;
        case Kind::choice:
            juce::AlertWindow::showYesNoCancelBox(juce::MessageBoxIconType::WarningIcon, alert.title, alert.message,
                                                  alert.acceptText, alert.rejectText, alert.cancelText, parent,
                                                  juce::ModalCallbackFunction::create([answer](int result) {
                                                      if (answer)
                                                          answer(result);
                                                  }));
            break;
        case Kind::message:
            // Takes no parent component, unlike the other kinds, so `parent` plays no part here.
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, alert.title, alert.message);
            break;
    }
}
