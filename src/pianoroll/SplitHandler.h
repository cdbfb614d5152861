// Split mode: a guide over the note under the pointer, and a click splits that note at the
// pointer's frame. The guide's note is held by id, since a split appends to the note list.
#pragma once

#include "pianoroll/InteractionHandler.h"

#include <cstdint>

class Note;
class NoteSplitter;

class SplitHandler : public InteractionHandler
{
public:
    SplitHandler(PianoRollInteractionContext& context, NoteSplitter& splitterToUse)
        : InteractionHandler(context), splitter(splitterToUse)
    {
    }

    bool mouseDown(const juce::MouseEvent& e, float x, float y) override;
    void mouseMove(const juce::MouseEvent& e, float x, float y) override;
    bool isActive() const override { return false; }
    void cancel() override { clearGuide(); }
    void dropGesture() override { guideX = -1.0f; guideNoteId = 0; }
    void clearGuide();

    // The note under the guide, none when it is gone.
    Note* getGuideNote() const;

    float guideX = -1.0f;
    uint64_t guideNoteId = 0;

private:
    NoteSplitter& splitter;
};
