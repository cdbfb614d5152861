/*
 * Carries a note's pitch drag from the press to its commit. start keeps the pitch and F0 of the
 * press, update changes the offset and the previewed curves, and end either restores them or folds
 * the offset into the MIDI note, rebuilds the base curve, marks frames dirty and records the undo
 * step. Each stage looks the note up again by its id, so start has to run before update or end can
 * do anything to it.
 */
#include "pianoroll/NotePitchDrag.h"

#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"

#include <algorithm>
#include <cmath>

void NotePitchDrag::refreshNoteDelta(const Project& project, Note& note)
{
    const auto& delta = project.audioData.deltaPitch;
    // A reversed note counts as empty; a negative count would turn into a huge size in the cast
    // below.
    const int count = std::max(note.endFrame - note.startFrame, 0);
    note.deltaPitch.assign((size_t) count, 0.0f);
    for (int k = 0; k < count; ++k)
    {
        const int frame = note.startFrame + k;
        if (frame >= 0 && (size_t) frame < delta.size())
            note.deltaPitch[(size_t) k] = delta[(size_t) frame];
    }
}

std::vector<float> NotePitchDrag::f0OfNote(const Project& project, const Note& note)
{
    const auto& f0 = project.audioData.f0;
    const int start = std::max(note.startFrame, 0);
    const int end = std::min(note.endFrame, (int) f0.size());
    if (start >= end)
        return {};
    return { f0.begin() + start, f0.begin() + end };
}

void NotePitchDrag::widenByNeighbours(const Project& project, int& start, int& end)
{
    // Neighbours are compared with the bounds as passed in, so the widening does not chain. For
    // 100 to 200, a note at 50 to 80 moves the start to 50, but one at 10 to 45 is still ignored.
    const int firstStart = start;
    const int lastEnd = end;
    for (const auto& n : project.notes)
    {
        if (n.endFrame > firstStart - 30 && n.endFrame <= firstStart)
            start = std::min(start, n.startFrame);
        if (n.startFrame >= lastEnd && n.startFrame < lastEnd + 30)
            end = std::max(end, n.endFrame);
    }
}

void NotePitchDrag::markDirtyAround(Project& project, int start, int end, int f0Length)
{
    const int dirtyStart = std::max(start - 60, 0);
    const int dirtyEnd = std::min(end + 60, f0Length);
    // A negative bound means that nothing is marked yet. An existing range is widened and not
    // replaced, so earlier edits stay marked.
    if (project.f0DirtyStart < 0 || project.f0DirtyStart > dirtyStart)
        project.f0DirtyStart = dirtyStart;
    if (project.f0DirtyEnd < 0 || project.f0DirtyEnd < dirtyEnd)
        project.f0DirtyEnd = dirtyEnd;
}

Note* NotePitchDrag::getNote(Project* project) const
{
    return project != nullptr && noteId != 0 ? project->findNoteById(noteId) : nullptr;
}

void NotePitchDrag::start(Project& project, Note& note, float y)
{
    // Id 0 stands for no drag in this class, so the note needs a real id before it is stored.
    if (note.id == 0)
        project.assignMissingNoteIds();
    refreshNoteDelta(project, note);
    noteId = note.id;
    dragStartY = y;
    midiNoteAtPress = note.midiNote;
    // Taken before any preview, as these values become the oldF0 side of the undo step.
    f0AtPress = f0OfNote(project, note);
    preview.prepare(project, { noteId });
}

void NotePitchDrag::update(Project& project, float offset)
{
    auto* note = getNote(&project);
    if (note == nullptr)
        return;
    note->pitchOffset = offset;
    preview.apply(project, offset);
}

bool NotePitchDrag::end(Project& project, PitchUndoManager* undoManager, const std::function<void()>& onBaseRebuilt)
{
    auto* note = getNote(&project);
    if (note == nullptr)
    {
        clear();
        return false;
    }

    const float offset = note->pitchOffset;
    if (std::abs(offset) < 0.001f)
    {
        preview.restore(project);
        note->pitchOffset = 0.0f;
        clear();
        return false;
    }

    // The offset moves into the MIDI note, 60 plus 1.5 giving 61.5, and is then zeroed so that it
    // does not count twice.
    const float newPitch = midiNoteAtPress + offset;
    note->midiNote = newPitch;
    note->pitchOffset = 0.0f;
    note->dirty = true;
    // The rendered clip has the old pitch. Its preroll is a position within that clip, so both are
    // reset together.
    note->synthWaveform.clear();
    note->synthPreroll = 0;

    int rs = note->startFrame;
    int re = note->endFrame;
    widenByNeighbours(project, rs, re);

    // The rebuild needs the new midiNote set above, and has to come before the newF0 values are
    // read below.
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    if (onBaseRebuilt)
        onBaseRebuilt();

    auto& f0 = project.audioData.f0;
    const int f0Length = (int) f0.size();
    markDirtyAround(project, rs, re, f0Length);

    if (undoManager != nullptr)
    {
        std::vector<F0FrameEdit> edits;
        const int start = std::max(note->startFrame, 0);
        const int end = std::min(note->endFrame, f0Length);
        edits.reserve((size_t) std::max(end - start, 0));
        for (int i = start; i < end; ++i)
        {
            F0FrameEdit edit;
            edit.frame = i;
            const int k = i - note->startFrame;
            // Frames beyond the copy taken at the press get 0 as their old value.
            edit.oldF0 = k < (int) f0AtPress.size() ? f0AtPress[(size_t) k] : 0.0f;
            edit.newF0 = f0[(size_t) i];
            edits.push_back(edit);
        }
        Project* owner = &project;
        // The callback keeps the frame range by value, so it marks the same frames as this commit
        // even if notes have moved since.
        undoManager->addAction(std::make_unique<NotePitchDragAction>(
            note, &f0, midiNoteAtPress, newPitch, std::move(edits), [owner, rs, re, f0Length](Note* changed) {
                PitchCurveProcessor::rebuildBaseFromNotes(*owner);
                markDirtyAround(*owner, rs, re, f0Length);
                if (changed != nullptr)
                {
                    changed->synthWaveform.clear();
                    changed->synthPreroll = 0;
                }
            }));
    }
    clear();
    return true;
}

void NotePitchDrag::cancel(Project& project)
{
    // The curves are restored even if the note is gone, and before clear empties the preview that
    // holds them.
    preview.restore(project);
    if (auto* note = getNote(&project))
        note->pitchOffset = 0.0f;
    clear();
}

void NotePitchDrag::clear()
{
    noteId = 0;
    f0AtPress.clear();
    preview.clear();
}
