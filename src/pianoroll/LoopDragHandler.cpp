/*
 * Turns presses and drags on the loop strip into a time range in seconds. A press picks the drag
 * mode, a drag changes just the handler's own dragStart and dragEnd, and the release orders,
 * clamps and stores them in the project before reporting them. Since the project keeps its old
 * range until then, abandoning a drag takes no more than resetting the mode. Pixels become
 * grid-snapped times in timeAt, while edgeX goes the other way without snapping.
 */
#include "pianoroll/LoopDragHandler.h"

#include "model/Project.h"
#include "pianoroll/PianoRollInteractionContext.h"

#include <algorithm>
#include <cmath>

bool LoopDragHandler::isOnStrip(juce::Point<float> p)
{
    return p.y >= stripTop && p.y <= stripBottom && p.x >= stripLeft;
}

double LoopDragHandler::timeAt(float componentX) const
{
    // With a scroll of 200 and 100 pixels per second, component x 130 is content x 200 + (130 -
    // 30) = 300, or 3.0 s before snapping.
    const float contentX = (float) ctx.scrollX + (componentX - stripLeft);
    return ctx.snapTimeToTimelineGrid((double) (contentX / ctx.pixelsPerSecond));
}

float LoopDragHandler::edgeX(double seconds) const
{
    return (float) (seconds * ctx.pixelsPerSecond) + stripLeft - (float) ctx.scrollX;
}

float LoopDragHandler::audioLength() const
{
    const auto& audio = ctx.project->audioData;
    // A result of 0 means that the length is unknown; callers then skip their clamping.
    if (audio.waveform.getNumSamples() == 0 || audio.sampleRate <= 0)
        return 0.0f;
    return (float) audio.waveform.getNumSamples() / (float) audio.sampleRate;
}

bool LoopDragHandler::mouseDown(const juce::MouseEvent& e, float, float)
{
    if (ctx.project == nullptr || ! isOnStrip(e.position))
        return false;

    const float x = e.position.x;
    const double t = timeAt(x);
    const auto& project = *ctx.project;
    const bool hasLoop = project.loopRangeEnd > project.loopRangeStart;

    auto startNewRange = [&] {
        dragMode = DragMode::NewRange;
        pressX = x;
        dragStart = dragEnd = t;
    };

    if (! hasLoop)
    {
        startNewRange();
    }
    else
    {
        const float startEdge = edgeX(project.loopRangeStart);
        const float endEdge = edgeX(project.loopRangeEnd);
        // Both ends are loaded, because an edge drag changes one of them and the release writes
        // both.
        dragStart = project.loopRangeStart;
        dragEnd = project.loopRangeEnd;
        // The start edge is tested first, so it wins on a narrow loop: with edges at 100 and 104,
        // a press at 103 grabs the start.
        if (std::abs(x - startEdge) <= edgeReach)
        {
            dragMode = DragMode::StartEdge;
        }
        else if (std::abs(x - endEdge) <= edgeReach)
        {
            dragMode = DragMode::EndEdge;
        }
        else if (startEdge <= x && x <= endEdge)
        {
            dragMode = DragMode::Move;
            // A move is measured from the grabbed time, so the loop does not jump to the pointer.
            moveAnchorTime = t;
            moveOriginalStart = project.loopRangeStart;
            moveOriginalEnd = project.loopRangeEnd;
        }
        else
        {
            startNewRange();
        }
    }
    ctx.repaint();
    return true;
}

bool LoopDragHandler::mouseDrag(const juce::MouseEvent& e, float, float)
{
    if (dragMode == DragMode::None)
        return false;

    const double t = timeAt(e.position.x);
    switch (dragMode)
    {
        case DragMode::NewRange:
        case DragMode::EndEdge:
            // The end may pass the start here; mouseUp puts the two in order.
            dragEnd = t;
            break;
        case DragMode::StartEdge:
            dragStart = t;
            break;
        case DragMode::Move:
        {
            const double d = t - moveAnchorTime;
            double s = moveOriginalStart + d;
            double end = moveOriginalEnd + d;
            const float length = ctx.project != nullptr ? audioLength() : 0.0f;
            if (length > 0.0f)
            {
                // Both corrections keep the loop's length where it fits. In 10 s of audio, a loop
                // of 6 to 9 s moved by 3 s would be 9 to 12 and becomes 7 to 10. A loop longer
                // than the audio is cut to 0 to 10.
                if (s < 0.0)
                {
                    end = moveOriginalEnd - moveOriginalStart;
                    s = 0.0;
                }
                if (end > length)
                {
                    s = std::max((double) length - end + s, 0.0);
                    end = length;
                }
            }
            dragStart = s;
            dragEnd = end;
            break;
        }
        case DragMode::None:
            break;
    }
    ctx.repaint();
    return true;
}

bool LoopDragHandler::mouseUp(const juce::MouseEvent& e, float, float)
{
    if (dragMode == DragMode::None)
        return false;

    const auto finished = dragMode;
    // The mode is cleared before the callback runs, so isActive is already false inside it.
    dragMode = DragMode::None;
    if (ctx.project != nullptr)
    {
        // A new range released within 4 pixels of its press counts as a click and leaves the
        // stored loop as it was.
        if (finished == DragMode::NewRange && std::abs(e.position.x - pressX) < clickSlop)
        {
            ctx.repaint();
            return true;
        }

        // An edge dragged past the other swaps roles: the start of a 2 to 5 s loop pulled to 7
        // gives 5 to 7.
        double a = std::min(dragStart, dragEnd);
        double b = std::max(dragStart, dragEnd);
        const float length = audioLength();
        if (length > 0.0f)
        {
            a = std::clamp(a, 0.0, (double) length);
            b = std::clamp(b, 0.0, (double) length);
        }
        auto& project = *ctx.project;
        project.loopRangeStart = a;
        project.loopRangeEnd = b;
        // A range clamped to a single point is stored but switched off, and mouseDown then treats
        // it as no loop.
        project.loopEnabled = b > a;
        if (ctx.onLoopRangeChanged)
            ctx.onLoopRangeChanged(LoopRange { project.loopRangeStart, project.loopRangeEnd, project.loopEnabled });
    }
    ctx.repaint();
    return true;
}

void LoopDragHandler::mouseMove(const juce::MouseEvent& e, float, float)
{
    if (ctx.project == nullptr || ! isOnStrip(e.position))
        return;
    const auto& project = *ctx.project;
    if (project.loopRangeEnd > project.loopRangeStart)
    {
        const float x = e.position.x;
        // This is the same reach as in mouseDown, so the resize cursor shows where a press would
        // grab an edge.
        const bool nearEdge = std::abs(x - edgeX(project.loopRangeStart)) <= edgeReach
                              || std::abs(x - edgeX(project.loopRangeEnd)) <= edgeReach;
        ctx.setMouseCursor(nearEdge ? juce::MouseCursor::LeftRightResizeCursor : juce::MouseCursor::NormalCursor);
    }
    else
    {
        ctx.setMouseCursor(juce::MouseCursor::NormalCursor);
    }
}
