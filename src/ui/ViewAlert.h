#pragma once

// A dialog the main view wants shown: a notice (the program's styled box), a question with two
// buttons, or a plain system alert. The view hands each one to a sink; the default sink shows it
// asynchronously, tests record it and answer.

#include "style/StyledMessageBox.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

struct ViewAlert
{
    enum class Kind
    {
        notice,   // StyledMessageDialog on the view; no answer
        question, // two-button alert window: 1 for the first button, 0 for the second or Escape
        choice,   // three-button alert window: 1 for the first, 2 for the second, 0 for the third or Escape
        message   // plain asynchronous alert box; no answer
    };

    Kind kind = Kind::notice;
    juce::String title;
    juce::String message;
    StyledMessageBox::IconType icon = StyledMessageBox::Warning;
    juce::String acceptText;
    juce::String rejectText;
    juce::String cancelText;

    using Answer = std::function<void(int)>;
    using Sink = std::function<void(const ViewAlert&, Answer)>;

    // Shows the alert over `parent` and returns at once; `answer` runs later for questions.
    static void show(juce::Component* parent, const ViewAlert& alert, Answer answer);
};
