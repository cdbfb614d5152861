/*
 * Splits the note under a click and keeps a guide on the note under the pointer. Moves store the
 * guide as a position and a note id, and getGuideNote turns the id back into a note when asked.
 */
#include "pianoroll/SplitHandler.h"

#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/NoteSplitter.h"
#include "pianoroll/PianoRollInteractionContext.h"

namespace
{
constexpr double kFramesPerSecond = 86.1328125;
}

bool SplitHandler::mouseDown(const juce::MouseEvent&, float x, float y)
{
    if (splitter.project == nullptr || splitter.mapper == nullptr)
        return false;
    Note* note = splitter.findNoteAt(x, y);
    if (note == nullptr)
        return false;
    // Pixels become seconds, then a frame, rounded down: x 200 at 100 pixels per second is 2 s, or
    // frame 172.
    const int frame = (int) ((double) (x / splitter.mapper->pixelsPerSecond) * kFramesPerSecond);
    splitter.splitNoteAtFrame(note, frame);
    return true;
}

void SplitHandler::mouseMove(const juce::MouseEvent&, float x, float y)
{
    if (ctx.project == nullptr)
    {
        if (guideX >= 0.0f || guideNoteId != 0)
        {
            clearGuide();
        }
        return;
    }
    Note* note = nullptr;
    if (splitter.project != nullptr && splitter.mapper != nullptr && ! splitter.project->notes.empty())
        note = splitter.findNoteAt(x, y);
    if (note != nullptr)
    {
        // Id 0 means no guide, so a note without an id must get one before it can be held.
        if (note->id == 0)
            splitter.project->assignMissingNoteIds();
        guideNoteId = note->id;
        guideX = x;
    }
    else
    {
        guideNoteId = 0;
        guideX = -1.0f;
    }
    ctx.repaint();
}

void SplitHandler::clearGuide()
{
    guideX = -1.0f;
    guideNoteId = 0;
    ctx.repaint();
}

Note* SplitHandler::getGuideNote() const
{
    if (guideNoteId == 0 || splitter.project == nullptr)
        return nullptr;
    return splitter.project->findNoteById(guideNoteId);
}
