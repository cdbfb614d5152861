// What every edit mode's mouse handler offers the piano roll. Coordinates are content pixels
// (the roll has already applied its scroll); the event is passed for its modifiers and its
// component position. A bool result tells whether the handler took the event.
#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class PianoRollInteractionContext;

class InteractionHandler
{
public:
    explicit InteractionHandler(PianoRollInteractionContext& contextToUse) : ctx(contextToUse) {}
    virtual ~InteractionHandler() = default;

    virtual bool mouseDown(const juce::MouseEvent& e, float x, float y) = 0;
    virtual bool mouseDrag(const juce::MouseEvent&, float, float) { return false; }
    virtual bool mouseUp(const juce::MouseEvent&, float, float) { return false; }
    virtual void mouseMove(const juce::MouseEvent&, float, float) {}
    virtual void mouseDoubleClick(const juce::MouseEvent&, float, float) {}
    virtual void draw(juce::Graphics&) {}
    // A gesture of this handler is in progress.
    virtual bool isActive() const = 0;
    // Abandons the gesture and undoes what it changed so far.
    virtual void cancel() = 0;
    // Forgets a running gesture without touching any project: the project it edits is being
    // replaced and may already be gone.
    virtual void dropGesture() {}

protected:
    PianoRollInteractionContext& ctx;
};
