#pragma once

// Draw mode: the user paints the pitch curve freehand; the release records the stroke as one undo
// step and tells the roll the edit is finished. The drawing itself is FreehandPitchDraw's.

#include "pianoroll/FreehandPitchDraw.h"
#include "pianoroll/InteractionHandler.h"

class DrawHandler : public InteractionHandler
{
public:
    explicit DrawHandler(PianoRollInteractionContext& context) : InteractionHandler(context) {}

    bool mouseDown(const juce::MouseEvent& e, float x, float y) override;
    bool mouseDrag(const juce::MouseEvent& e, float x, float y) override;
    bool mouseUp(const juce::MouseEvent& e, float x, float y) override;
    bool isActive() const override { return strokeArmed || isDrawing; }
    void cancel() override;
    void dropGesture() override;

    void applyPitchDrawing(float x, float y);
    void commitPitchDrawing();

    bool isDrawing = false;
    bool strokeArmed = false;
    juce::Point<float> pressPosition;
    FreehandPitchDraw freehand;
};
