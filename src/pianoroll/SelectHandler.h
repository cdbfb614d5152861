// Select mode: a press on a note selects it and a drag moves its pitch (snapped to the reference
// tuning when asked), a drag on empty canvas selects with a rectangle, a drag on one note of a
// multi-note selection moves them all (through PitchEditor), the pitch-tool handles come first,
// and a double-click snaps notes onto the semitone or scale grid or resets a handle's tool.
#pragma once

#include "pianoroll/InteractionHandler.h"
#include "pianoroll/NotePitchDrag.h"

class Note;

class SelectHandler : public InteractionHandler
{
public:
    explicit SelectHandler(PianoRollInteractionContext& context);

    bool mouseDown(const juce::MouseEvent& e, float x, float y) override;
    bool mouseDrag(const juce::MouseEvent& e, float x, float y) override;
    bool mouseUp(const juce::MouseEvent& e, float x, float y) override;
    void mouseMove(const juce::MouseEvent& e, float x, float y) override;
    void mouseDoubleClick(const juce::MouseEvent& e, float x, float y) override;
    bool isActive() const override;
    void cancel() override;
    void dropGesture() override;

    // The note of a running single-note drag, as it is now; null when none (or when it is gone).
    Note* getDraggedNote() const;

    // The semitone grid of a pitch reference: 12 log2(reference / 440), the reference clamped to
    // 380..480 Hz.
    static float tuningOffset(int pitchReferenceHz);
    // The offset that puts a note pressed at m0 and dragged by `offset` onto the grid.
    static float snapDragOffset(float m0, float offset, int pitchReferenceHz);
    // The double-click target of a displayed pitch; returns p itself when the grid does not apply.
    static float snapTarget(float p, int pitchReferenceHz, int scaleMode, int scaleRoot, int doubleClickSnapMode);

    bool isDragging = false;
    // A press and release without a drag step between them must not snap the note.
    bool movedSincePress = false;
    NotePitchDrag drag;

private:
    bool resetHandleTool(float x, float y);
    void finishSingleDrag();
};
