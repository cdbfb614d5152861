// The rubber band of Select mode: two content-pixel corners and the notes whose boxes it crosses.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <vector>

struct CoordinateMapper;
class Note;
class Project;

class BoxSelector
{
public:
    void startSelection(float x, float y);
    void updateSelection(float x, float y);
    void endSelection();
    juce::Rectangle<float> getSelectionRect() const;
    // Non-rest notes, in project order, whose box overlaps the rectangle with positive area.
    std::vector<Note*> getNotesInRect(Project* project, const CoordinateMapper* mapper) const;

    bool active = false;
    // The last finished rectangle selected at least one note.
    bool lastFoundNotes = false;
    float startX = 0.0f;
    float startY = 0.0f;
    float currentX = 0.0f;
    float currentY = 0.0f;
};
