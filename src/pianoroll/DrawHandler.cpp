/*
 * Turns mouse gestures into a freehand pitch stroke. A press only arms the stroke; the first drag
 * starts the drawing and paints the press position before the current one, and the release commits
 * the result. A click without a drag therefore changes no pitch. Cancelling writes the old values
 * back, while dropping the gesture only forgets the stroke.
 */
#include "pianoroll/DrawHandler.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/PianoRollInteractionContext.h"

bool DrawHandler::mouseDown(const juce::MouseEvent&, float x, float y)
{
    strokeArmed = true;
    isDrawing = false;
    freehand.reset();
    pressPosition = { x, y };
    return true;
}

bool DrawHandler::mouseDrag(const juce::MouseEvent&, float x, float y)
{
    if (strokeArmed)
    {
        isDrawing = true;
        strokeArmed = false;
        applyPitchDrawing(pressPosition.x, pressPosition.y);
    }
    if (! isDrawing)
        return false;
    applyPitchDrawing(x, y);
    if (ctx.onPitchEdited)
        ctx.onPitchEdited();
    ctx.repaint();
    return true;
}

bool DrawHandler::mouseUp(const juce::MouseEvent&, float, float)
{
    if (strokeArmed)
    {
        strokeArmed = false;
        freehand.reset();
        return true;
    }
    if (! isDrawing)
        return false;
    isDrawing = false;
    commitPitchDrawing();
    ctx.repaint();
    return true;
}

void DrawHandler::applyPitchDrawing(float x, float y)
{
    if (ctx.project == nullptr || ctx.project->audioData.f0.empty())
        return;
    freehand.applyPitchPoint(*ctx.project, FreehandPitchDraw::frameAtX(x, ctx.pixelsPerSecond),
                             FreehandPitchDraw::centsAtY(y, ctx.pixelsPerSemitone, ctx.project->globalPitchOffset));
}

void DrawHandler::commitPitchDrawing()
{
    if (ctx.project == nullptr || ! freehand.hasEdits())
        return;
    // The new values are already in the project and commit has reset the stroke, so from here the
    // step alone holds the old values. Without an undo manager it is destroyed at the end of this
    // method and the edit stays.
    auto step = freehand.commit(*ctx.project);
    if (ctx.undoManager != nullptr && step != nullptr)
        ctx.undoManager->addAction(std::move(step));
    if (ctx.onPitchEditFinished)
        ctx.onPitchEditFinished();
}

void DrawHandler::cancel()
{
    if (strokeArmed)
    {
        strokeArmed = false;
        freehand.reset();
        ctx.repaint();
    }
    else if (isDrawing)
    {
        if (ctx.project != nullptr)
            freehand.cancel(*ctx.project);
        else
            freehand.reset();
        isDrawing = false;
        ctx.repaint();
    }
}

void DrawHandler::dropGesture()
{
    strokeArmed = isDrawing = false;
    freehand.reset();
}
