// The loop strip of the roll's header, in every edit mode: a press draws a new loop range, or
// grabs an edge of the current loop to resize it, or its inside to move it. The range is stored in
// the project and reported at the release. Events are read at their component position, since
// the strip lies outside the note canvas.
#pragma once

#include "pianoroll/InteractionHandler.h"

class LoopDragHandler : public InteractionHandler
{
public:
    enum class DragMode
    {
        None = 0,
        NewRange = 1,
        StartEdge = 2,
        EndEdge = 3,
        Move = 4
    };

    static constexpr float stripTop = 18.0f;
    static constexpr float stripBottom = 33.0f;
    static constexpr float stripLeft = 30.0f;
    static constexpr float edgeReach = 6.0f;
    static constexpr float clickSlop = 4.0f;

    explicit LoopDragHandler(PianoRollInteractionContext& context) : InteractionHandler(context) {}

    bool mouseDown(const juce::MouseEvent& e, float x, float y) override;
    bool mouseDrag(const juce::MouseEvent& e, float x, float y) override;
    bool mouseUp(const juce::MouseEvent& e, float x, float y) override;
    void mouseMove(const juce::MouseEvent& e, float x, float y) override;
    bool isActive() const override { return dragMode != DragMode::None; }
    void cancel() override { dragMode = DragMode::None; }
    void dropGesture() override { dragMode = DragMode::None; }

    DragMode dragMode = DragMode::None;
    float pressX = 0.0f;
    double dragStart = 0.0;
    double dragEnd = 0.0;
    double moveAnchorTime = 0.0;
    double moveOriginalStart = 0.0;
    double moveOriginalEnd = 0.0;

private:
    static bool isOnStrip(juce::Point<float> p);
    double timeAt(float componentX) const;
    float edgeX(double seconds) const;
    float audioLength() const;
};
