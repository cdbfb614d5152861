/*
 * Builds up to five handles around the selection, finds the one under a point and paints them.
 * updateHandles throws the old set away and places each handle from the boxes of the outermost
 * selected notes, unless a note is too close. hitTest returns an index into that same list, so an
 * index is valid only until the next update or clear.
 */
#include "pianoroll/PitchToolHandles.h"

#include "model/Note.h"
#include "pianoroll/CoordinateMapper.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Zero inside the box or on its edge, otherwise the straight distance to the nearest edge or
// corner: a point 10 pixels right of the box and 8 above it is about 12.8 away.
float distanceToBox(const juce::Rectangle<float>& box, float x, float y)
{
    const float dx = std::max({ box.getX() - x, 0.0f, x - box.getRight() });
    const float dy = std::max({ box.getY() - y, 0.0f, y - box.getBottom() });
    return std::sqrt(dx * dx + dy * dy);
}
} // namespace

PitchToolHandles::PitchToolHandles() { handles.reserve(20); }

void PitchToolHandles::clear() { handles.clear(); }

void PitchToolHandles::updateHandles(const std::vector<Note*>& selectedNotes, const std::vector<Note>& allNotes,
                                     const CoordinateMapper& mapper)
{
    handles.clear();

    Note* leftmost = nullptr;
    Note* rightmost = nullptr;
    float top = std::numeric_limits<float>::max();
    for (auto* note : selectedNotes)
    {
        if (note == nullptr || note->rest)
            continue;
        // With equal frames the note that comes first in the selection is kept. One note can be
        // both leftmost and rightmost.
        if (leftmost == nullptr || note->startFrame < leftmost->startFrame)
            leftmost = note;
        if (rightmost == nullptr || note->endFrame > rightmost->endFrame)
            rightmost = note;
        top = std::min(top, mapper.getNoteBounds(*note).getY());
    }
    // rightmost is set by the same first note, so testing one of the two is enough.
    if (leftmost == nullptr)
        return;

    std::vector<juce::Rectangle<float>> boxes;
    boxes.reserve(allNotes.size());
    for (const auto& note : allNotes)
        if (! note.rest)
            boxes.push_back(mapper.getNoteBounds(note));

    const auto leftBox = mapper.getNoteBounds(*leftmost);
    const auto rightBox = mapper.getNoteBounds(*rightmost);

    auto place = [&](HandleType type, float x, float y, Note* note) {
        // Uses the same inclusive limit as hitTest, so a handle whose press circle merely touches
        // a box is dropped too.
        for (const auto& box : boxes)
            if (distanceToBox(box, x, y) <= hitRadius)
                return;
        addHandle(type, x, y, note);
    };

    // endGap is 14 and hitRadius 12, so the note's own box never removes its tilt handle. A
    // neighbour at the same height that ends 20 pixels before this note is 6 pixels from the
    // handle and does remove it.
    place(TiltLeft, leftBox.getX() - endGap, leftBox.getCentreY(), leftmost);
    place(TiltRight, rightBox.getRight() + endGap, rightBox.getCentreY(), rightmost);
    place(Variance, (leftBox.getX() + rightBox.getRight()) * 0.5f, top - verticalGap, leftmost);
    place(SmoothLeft, leftBox.getX(), leftBox.getBottom() + verticalGap, leftmost);
    place(SmoothRight, rightBox.getRight(), rightBox.getBottom() + verticalGap, rightmost);
}

void PitchToolHandles::addHandle(HandleType type, float x, float y, Note* note)
{
    Handle handle;
    handle.type = type;
    // x and y are the centre: x = 100 gives a box from 95 to 105.
    handle.bounds = { x - handleSize * 0.5f, y - handleSize * 0.5f, handleSize, handleSize };
    handle.noteId = note != nullptr ? note->id : 0;
    handle.colour = getColorForType(type);
    handles.push_back(handle);
}

int PitchToolHandles::hitTest(float x, float y, float radius) const
{
    // The first handle within the radius wins, not the nearest, so the order of the place calls
    // decides where press circles overlap.
    for (size_t i = 0; i < handles.size(); ++i)
    {
        const auto centre = handles[i].bounds.getCentre();
        const float dx = centre.x - x;
        const float dy = centre.y - y;
        if (std::sqrt(dx * dx + dy * dy) <= radius)
            return (int) i;
    }
    return -1;
}

void PitchToolHandles::draw(juce::Graphics& g) const
{
    constexpr float darken = 0.7692308f;
    for (const auto& handle : handles)
    {
        g.setColour(handle.colour);
        g.fillEllipse(handle.bounds);
        const auto& c = handle.colour;
        // The outline scales each colour channel down and keeps the alpha: a channel of 255
        // becomes 196.
        g.setColour(juce::Colour((juce::uint8) (c.getRed() * darken), (juce::uint8) (c.getGreen() * darken),
                                 (juce::uint8) (c.getBlue() * darken), c.getAlpha()));
        g.drawEllipse(handle.bounds, 1.0f);
    }
}

juce::Colour PitchToolHandles::getColorForType(HandleType type) const
{
    switch (type)
    {
        case TiltLeft:
        case TiltRight: return juce::Colours::orange;
        case Variance: return juce::Colours::mediumpurple;
        case SmoothLeft:
        case SmoothRight: return juce::Colours::cyan;
        case None:
        default: return juce::Colours::white;
    }
}
