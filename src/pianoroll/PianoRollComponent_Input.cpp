// The piano roll's input routing: mouse, wheel and keys go to the current edit mode's handler,
// or zoom and scroll the view.

#include "pianoroll/PianoRollComponent.h"

#include "model/Project.h"
#include "pianoroll/InteractionHandler.h"
#include "pianoroll/LoopDragHandler.h"
#include "style/Buttons.h"
#include "pianoroll/PitchToolHandles.h"

#include <algorithm>
#include <cmath>

// ---------------------------------------------------------------------------------------------
// Input routing

bool PianoRollComponent::isCanvasPoint(const juce::MouseEvent& e) const
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const int w = getWidth();
    // Below 39 pixels of width the right edge falls on the left one, so no point counts as canvas.
    const float right = (float) (w < 39 ? keysWidth : w - scrollBarThickness);
    return mx >= keysWidth && my >= headerHeight && mx < right
           && my < (float) (headerHeight + getVisibleContentHeight());
}

void PianoRollComponent::mouseMove(const juce::MouseEvent& e)
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const auto c = componentToContent(e.position);

    Note* candidate = nullptr;
    if (my >= headerHeight && mx >= keysWidth && project != nullptr)
        candidate = findNoteAt(c.x, c.y);
    // The hovered note stays hovered while the pointer is on its preview button or in its preview
    // hover area; without this the hover would be lost on the way from the note to the button.
    if (candidate == nullptr)
        if (auto* hovered = getHoveredNote())
            if (getPreviewButtonBounds(*hovered).contains(c) || getPreviewHoverBounds(*hovered).contains(c))
                candidate = hovered;
    if (candidate != getHoveredNote())
        setHoveredNote(candidate);

    loopHandler->mouseMove(e, c.x, c.y);
    currentHandler->mouseMove(e, c.x, c.y);

    const bool inCanvas = mx >= keysWidth && my >= headerHeight;
    if (editMode == EditMode::Select && ! pitchToolHandles->handles.empty() && inCanvas)
    {
        int found = -1;
        // The first handle whose centre is within 12 pixels wins, so overlapping handles go to the
        // lower index.
        for (std::size_t i = 0; i < pitchToolHandles->handles.size(); ++i)
            if (pitchToolHandles->handles[i].bounds.getCentre().getDistanceFrom(c) <= 12.0f)
            {
                found = (int) i;
                break;
            }
        pitchToolHandles->hoveredIndex = found;
        if (found != hoveredHandleIndex)
        {
            hoveredHandleIndex = found;
            repaint();
        }
    }
    else if (hoveredHandleIndex != -1)
    {
        hoveredHandleIndex = -1;
        repaint();
    }
}

void PianoRollComponent::mouseExit(const juce::MouseEvent&)
{
    // Entering the preview button can end up here too, so the hover is kept while a mouse is over
    // the button or one of its children. A touch source counts only while it drags.
    for (auto& source : juce::Desktop::getInstance().getMouseSources())
    {
        auto* under = source.getComponentUnderMouse();
        const bool overButton = under != nullptr
                                && (under == previewButton.get() || previewButton->isParentOf(under));
        if (overButton && (source.isDragging() || ! source.isTouch()))
            return;
    }
    if (hoveredNoteId != 0)
        setHoveredNote(nullptr);
}

// The tests run by priority and the first match takes the press: modifier zoom, ruler seek, loop
// handler, preview button, then the edit mode's handler.
void PianoRollComponent::mouseDown(const juce::MouseEvent& e)
{
    if (project == nullptr)
        return;
    const float mx = e.position.x;
    const float my = e.position.y;
    const auto c = componentToContent(e.position);

    const bool insideCanvas = mx < (float) (std::max(getWidth(), 38) - scrollBarThickness)
                              && my < (float) (headerHeight + getVisibleContentHeight());
    if (mx >= keysWidth && my >= headerHeight && insideCanvas && isModifierZoomDrag(e))
    {
        zoomDragActive = true;
        zoomDragLastPosition = e.position;
        return;
    }
    // A press in the ruler moves the cursor before telling the listener; x 250 at 100 pixels per
    // second seeks to 2.5 s, and positions left of zero seek to 0.
    if (mx >= keysWidth && my <= rulerBottom)
    {
        const double t = std::max((double) c.x / pixelsPerSecond, 0.0);
        setCursorTime(t);
        if (onSeek)
            onSeek(t);
        return;
    }
    // Asked before the header test below, so the loop handler can claim presses above
    // headerHeight.
    if (loopHandler->mouseDown(e, c.x, c.y))
        return;
    if (my < headerHeight || mx < keysWidth)
        return;
    if (auto* note = findPreviewButtonNoteAt(c.x, c.y))
    {
        triggerPreviewForNote(*note);
        return;
    }
    currentHandler->mouseDown(e, c.x, c.y);
    updatePreviewButtonBounds();
}

void PianoRollComponent::setDragClock(DragClock clock)
{
    dragClock = std::move(clock);
}

juce::uint32 PianoRollComponent::readDragClock() const
{
    return dragClock ? dragClock() : juce::Time::getMillisecondCounter();
}

void PianoRollComponent::mouseDrag(const juce::MouseEvent& e)
{
    if (zoomDragActive)
    {
        applyModifierZoomDrag(e);
        return;
    }
    // Read before the handlers run, so the time they take counts towards the next repaint
    // interval.
    const auto now = readDragClock();
    const auto lastRepaint = lastDragRepaintMs;
    const auto c = componentToContent(e.position);
    if (! loopHandler->mouseDrag(e, c.x, c.y))
    {
        if (! currentHandler->mouseDrag(e, c.x, c.y))
            return;
        updatePreviewButtonBounds();
    }
    // Unsigned 32-bit difference: right across the counter's wrap.
    if ((juce::uint32) (now - lastRepaint) >= 16)
    {
        // At most one repaint per 16 ms is requested here, about 60 a second. Example of the wrap:
        // from 0xFFFFFFF8 to 8 the difference is 16, so it repaints.
        repaint();
        lastDragRepaintMs = now;
    }
}

void PianoRollComponent::mouseUp(const juce::MouseEvent& e)
{
    if (zoomDragActive)
    {
        // The handlers never saw the press of a zoom drag, so they must not see its release
        // either.
        zoomDragActive = false;
        return;
    }
    const auto c = componentToContent(e.position);
    if (loopHandler->mouseUp(e, c.x, c.y))
        return;
    currentHandler->mouseUp(e, c.x, c.y);
    updatePreviewButtonBounds();
}

void PianoRollComponent::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (project == nullptr)
        return;
    const float mx = e.position.x;
    const float my = e.position.y;
    if (mx < keysWidth)
        return;
    // A double click in this band switches the loop off but keeps its end points. With an empty
    // range it changes nothing, yet the click is still used up.
    if (my >= 18.0f && my <= 33.0f)
    {
        if (project->loopRangeEnd > project->loopRangeStart)
        {
            project->loopEnabled = false;
            if (onLoopRangeChanged)
                onLoopRangeChanged(LoopRange { project->loopRangeStart, project->loopRangeEnd, project->loopEnabled });
            repaint();
        }
        return;
    }
    if (my >= headerHeight)
    {
        const auto c = componentToContent(e.position);
        currentHandler->mouseDoubleClick(e, c.x, c.y);
    }
}

// Zooms to the requested scale, limited to the allowed range, and keeps the time under anchorX in
// place. With scale 100, scroll 300 and anchor 100, that is 4 s; at 200 the scroll becomes 200 *
// 400 / 100 - 100 = 700, and (700 + 100) / 200 is 4 s again. Close to the start the scroll stops
// at 0, and the point may then shift.
void PianoRollComponent::zoomHorizontallyAround(float requested, float anchorX)
{
    const float old = pixelsPerSecond;
    const float next = juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, requested);
    scrollX = std::max((double) next * (scrollX + anchorX) / old - anchorX, 0.0);
    pixelsPerSecond = next;
    mirrorZoomAndScroll();
    updateScrollBars();
    mirrorZoomAndScroll();
    updatePreviewButtonBounds();
    repaint();
    if (onZoomChanged)
        onZoomChanged(pixelsPerSecond);
}

// Zooms both axes from the movement since the last event: right widens time, up heightens rows.
// The factor is 2 to the power of the distance times 0.009347181, so about 107 pixels double the
// scale and 107 pixels back restore it. The pointer's current position is the anchor.
void PianoRollComponent::applyModifierZoomDrag(const juce::MouseEvent& e)
{
    const auto p = e.position;
    const float dx = p.x - zoomDragLastPosition.x;
    const float dy = zoomDragLastPosition.y - p.y;
    zoomDragLastPosition = p;
    if (std::abs(dx) < 0.01f && std::abs(dy) < 0.01f)
        return;

    bool horizontalChanged = false;
    if (std::abs(dx) >= 0.01f)
    {
        const float old = pixelsPerSecond;
        const float next =
            juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, old * std::pow(2.0f, dx * 0.009347181f));
        const float ax = p.x - keysWidth;
        scrollX = std::max((double) next * (scrollX + ax) / old - ax, 0.0);
        pixelsPerSecond = next;
        mirrorZoomAndScroll();
        horizontalChanged = true;
    }
    if (std::abs(dy) >= 0.01f)
        setPixelsPerSemitone(pixelsPerSemitone * std::pow(2.0f, dy * 0.009347181f), p.y - headerHeight);

    updateScrollBars();
    mirrorZoomAndScroll();
    updatePreviewButtonBounds();
    repaint();
    if (horizontalChanged && onZoomChanged)
        onZoomChanged(pixelsPerSecond);
}

// Ctrl or Cmd with Shift zooms the rows, and without Shift the time axis. With neither Ctrl nor
// Cmd, the wheel zooms the rows over the keys column, scrolls over the canvas and zooms time over
// the header.
void PianoRollComponent::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const float step = wheel.isSmooth ? 200.0f : 80.0f;
    const float m = getMinPixelsPerSemitone();
    const float f = 1.0f + 0.3f * wheel.deltaY;
    float verticalFactor = f;
    // Zooming out slows down near the smallest row height m and stops there. With m = 10 the slow
    // zone is 3.5 pixels: at height 11.75 the damping is 0.5, so a deltaY of -1 gives 0.85, not
    // 0.7.
    if (f < 1.0f)
    {
        const float span = 0.35f * m;
        const float damping = span > 0.0f ? juce::jlimit(0.0f, 1.0f, (pixelsPerSemitone - m) / span) : 0.0f;
        verticalFactor = 1.0f + 0.3f * wheel.deltaY * damping;
    }
    const bool command = e.mods.isCtrlDown() || e.mods.isCommandDown();

    if (command && e.mods.isShiftDown())
    {
        setPixelsPerSemitone(pixelsPerSemitone * verticalFactor, my - headerHeight);
        return;
    }
    if (command)
    {
        zoomHorizontallyAround(pixelsPerSecond * f, mx - keysWidth);
        return;
    }
    if (mx <= keysWidth - 1)
    {
        setPixelsPerSemitone(juce::jlimit(m, maxPixelsPerSemitone, pixelsPerSemitone * verticalFactor),
                             my - headerHeight);
        return;
    }
    if (my >= headerHeight)
    {
        float horizontal = wheel.deltaX;
        float vertical = wheel.deltaY;
        // Shift turns a vertical wheel sideways, but only when the device reports no sideways
        // movement of its own; a deltaX already there is used as it is.
        if (e.mods.isShiftDown() && std::abs(wheel.deltaX) < 0.001f)
        {
            horizontal = wheel.deltaY;
            vertical = 0.0f;
        }
        // Through the bars, so several wheel events in one loop turn give one view update.
        if (std::abs(horizontal) > 0.001f)
            horizontalScrollBar.setCurrentRangeStart(std::max(scrollX - horizontal * step, 0.0));
        if (std::abs(vertical) > 0.001f)
            verticalScrollBar.setCurrentRangeStart(scrollY - vertical * step);
        return;
    }
    zoomHorizontallyAround(pixelsPerSecond * f, mx - keysWidth);
}

void PianoRollComponent::mouseMagnify(const juce::MouseEvent& e, float scale)
{
    zoomHorizontallyAround(pixelsPerSecond * scale, e.position.x - keysWidth);
}

// Up and Down move the selected notes by a semitone, with Shift by an octave. A false result lets
// the key go on to other components.
bool PianoRollComponent::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    if (mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown())
        return false;
    const int amount = mods.isShiftDown() ? 12 : 1;
    if (key.getKeyCode() == juce::KeyPress::upKey)
        return nudgeSelectedNotesBySemitones(amount);
    if (key.getKeyCode() == juce::KeyPress::downKey)
        return nudgeSelectedNotesBySemitones(-amount);
    return false;
}

// The key listener form, which treats keys heard through another component like the roll's own.
bool PianoRollComponent::keyPressed(const juce::KeyPress& key, juce::Component*)
{
    return keyPressed(key);
}
