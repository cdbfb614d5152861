/*
 * Tracks a rectangle dragged between two corners and finds the notes it crosses. Starting fixes
 * one corner, updates move the other while the band is active, and ending only clears the flag, so
 * the rectangle can still be read and queried afterwards.
 */
#include "pianoroll/BoxSelector.h"

#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"

#include <algorithm>

void BoxSelector::startSelection(float x, float y)
{
    active = true;
    lastFoundNotes = false;
    startX = currentX = x;
    startY = currentY = y;
}

void BoxSelector::updateSelection(float x, float y)
{
    if (!active)
        return;
    currentX = x;
    currentY = y;
}

void BoxSelector::endSelection() { active = false; }

juce::Rectangle<float> BoxSelector::getSelectionRect() const
{
    // The drag may run in any direction, so the smaller coordinate becomes the edge and the size
    // never comes out negative.
    const float left = std::min(startX, currentX);
    const float top = std::min(startY, currentY);
    return { left, top, std::max(startX, currentX) - left, std::max(startY, currentY) - top };
}

std::vector<Note*> BoxSelector::getNotesInRect(Project* project, const CoordinateMapper* mapper) const
{
    std::vector<Note*> found;
    if (project == nullptr || mapper == nullptr)
        return found;

    const auto rect = getSelectionRect();
    if (rect.getWidth() <= 0.0f || rect.getHeight() <= 0.0f)
        return found;

    for (auto& note : project->notes)
    {
        if (note.rest)
            continue;
        const auto box = mapper->getNoteBounds(note);
        if (box.getWidth() <= 0.0f || box.getHeight() <= 0.0f)
            continue;
        if (box.getX() < rect.getRight() && rect.getX() < box.getRight()
            && box.getY() < rect.getBottom() && rect.getY() < box.getBottom())
            found.push_back(&note);
    }
    // The pointers aim into project->notes, so adding or removing notes there can leave them
    // dangling.
    return found;
}
