#pragma once

// The program's own modal notice: a small dark window with a bold title, an optional round icon,
// a wrapped message and one "OK" button. StyledMessageBox is the content; StyledMessageDialog is
// the window that shows one box modally and deletes itself when dismissed.

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class StyledMessageBox : public juce::Component
{
public:
    enum IconType
    {
        None = 0,
        Info = 1,
        Warning = 2,
        Error = 3
    };

    StyledMessageBox(const juce::String& title, const juce::String& message, IconType icon);
    ~StyledMessageBox() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    const juce::String& getTitle() const noexcept { return title; }
    const juce::String& getMessage() const noexcept { return message; }
    juce::Button& getOkButton() noexcept { return *okButton; }

    std::function<void()> onClose;

    class StyledMessageDialog : public juce::DialogWindow
    {
    public:
        StyledMessageDialog(juce::Component* parent, const juce::String& title, const juce::String& message,
                            IconType icon);
        ~StyledMessageDialog() override;

        void paint(juce::Graphics& g) override;
        void closeButtonPressed() override;
        bool escapeKeyPressed() override;

        StyledMessageBox& getBox() noexcept { return *box; }

    private:
        std::unique_ptr<StyledMessageBox> box;
    };

private:
    juce::String title;
    juce::String message;
    IconType icon;
    std::unique_ptr<juce::TextButton> okButton;
};
