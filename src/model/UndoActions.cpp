/*
 * Applies and reverts editing steps on a project's notes and pitch curves. A step remembers its
 * notes by id, because pointers into the notes vector go stale when it grows or loses an element.
 * bindProject() corrects those ids while the pointers from the gesture still hold; applying a step
 * later looks the notes up again, writes the recorded old or new values, marks the notes for
 * rendering and calls back. Notes that are no longer found are skipped. Curves are held by plain
 * pointer, so they must outlive the step.
 */
#include "model/UndoActions.h"

#include "curves/PitchCurveProcessor.h"
#include "model/Project.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

namespace
{
// Makes the next incremental resynthesis render the note again; until then composition plays the
// note's original audio.
void markForRepitch(Note& note)
{
    note.dirty = true;
    note.synthWaveform.clear();
    note.synthPreroll = 0;
}

// Compares addresses only and never reads the note, so it also works for a pointer that has gone
// stale. std::less orders pointers from different arrays reliably, which the plain < operator does
// not promise. The end of the range is exclusive.
bool liesInProject(const Project& project, const Note* note)
{
    if (note == nullptr || project.notes.empty())
        return false;
    const Note* first = project.notes.data();
    const Note* last = first + project.notes.size();
    return !std::less<const Note*>()(note, first) && std::less<const Note*>()(note, last);
}

// 0 stands for no id throughout: the lookups below treat it as no note.
uint64_t idOf(const Note* note)
{
    return note != nullptr ? note->id : 0;
}

// A null note still gets an entry, 0, so that index i means the same note in both lists.
std::vector<uint64_t> idsOf(const std::vector<Note*>& notes)
{
    std::vector<uint64_t> ids;
    ids.reserve(notes.size());
    for (const Note* note : notes)
        ids.push_back(idOf(note));
    return ids;
}

// Called while the step's pointers still denote its notes (right after the gesture): takes the
// id of every note whose recorded id is missing or names another note, giving ids to the
// project's notes first when some have none.
void repairIds(Project& project, const std::vector<Note*>& notes, std::vector<uint64_t>& ids)
{
    bool idsAssigned = false;
    for (size_t i = 0; i < notes.size() && i < ids.size(); ++i)
    {
        Note* note = notes[i];
        if (!liesInProject(project, note))
            continue;
        // The recorded id already leads back to this very note, so it is kept.
        if (ids[i] != 0 && project.findNoteById(ids[i]) == note)
            continue;
        // The note's own id is no use either when it is 0 or the lookup by it ends at a different
        // note. Numbering covers the whole project, so one run per call is enough.
        if (!idsAssigned && (note->id == 0 || project.findNoteById(note->id) != note))
        {
            project.assignMissingNoteIds();
            idsAssigned = true;
        }
        ids[i] = note->id;
    }
}

// Wraps the single note in lists so that one-note and many-note steps follow the same repair rule.
void repairId(Project& project, Note* note, uint64_t& id)
{
    std::vector<uint64_t> ids { id };
    repairIds(project, { note }, ids);
    id = ids.front();
}

// The notes as they are now, found by id in the bound project; none when the step is unbound.
void refreshNotes(Project* project, std::vector<Note*>& notes, const std::vector<uint64_t>& ids)
{
    // A note that is not found becomes null and is not removed, so notes[i] still belongs to the
    // recorded values at index i. This also holds when ids is the shorter list.
    for (size_t i = 0; i < notes.size(); ++i)
    {
        const uint64_t id = i < ids.size() ? ids[i] : 0;
        notes[i] = project != nullptr && id != 0 ? project->findNoteById(id) : nullptr;
    }
}

Note* refreshNote(Project* project, uint64_t id)
{
    return project != nullptr && id != 0 ? project->findNoteById(id) : nullptr;
}

bool frameInside(int frame, size_t length)
{
    return frame >= 0 && static_cast<size_t>(frame) < length;
}

// Frames outside the curve are skipped, so edits for a curve that has since become shorter write
// what still fits. The list should name a frame once: entries are written front to back in both
// directions, so for a repeated frame the last one decides, on undo as well.
void writeCurve(std::vector<float>* curve, const std::vector<F0FrameEdit>& edits, bool forward)
{
    if (curve == nullptr)
        return;
    for (const auto& edit : edits)
        if (frameInside(edit.frame, curve->size()))
            (*curve)[static_cast<size_t>(edit.frame)] = forward ? edit.newF0 : edit.oldF0;
}

Note* findNoteInProject(Project& project, uint64_t id)
{
    return id != 0 ? project.findNoteById(id) : nullptr;
}
} // namespace

//==============================================================================
NoteSplitAction::NoteSplitAction(Project* projectToUse, Note original, Note left, Note right,
                                 std::function<void()> onApplied)
    : project(projectToUse),
      originalNote(std::move(original)),
      leftNote(std::move(left)),
      rightNote(std::move(right)),
      callback(std::move(onApplied))
{
    // The project may be null here; adoptProjectIds() then returns at once, and bindProject() gets
    // another chance to settle the ids.
    boundProject = project;
    adoptProjectIds();
}

void NoteSplitAction::bindProject(Project* projectToBind)
{
    // A project given to the constructor takes precedence; the one passed in only fills a gap. The
    // base class is handed the project that was chosen, not the argument.
    if (project == nullptr)
        project = projectToBind;
    UndoableAction::bindProject(project);
    adoptProjectIds();
}

// Makes leftNote.id and rightNote.id name the two parts as they lie in the project, since undo()
// and redo() find them by nothing else. It has to run while the split is still applied, because
// the search by span looks for both parts.
void NoteSplitAction::adoptProjectIds()
{
    if (project == nullptr)
        return;

    // Start and end frame together recognise a part whose id cannot be used.
    auto sameSpan = [](const Note& a, const Note& b) {
        return a.startFrame == b.startFrame && a.endFrame == b.endFrame;
    };

    const bool leftKnown = findNoteInProject(*project, leftNote.id) != nullptr;
    // A right copy with the left part's id counts as unknown, or both ids would lead to the same
    // note.
    const bool rightKnown = rightNote.id != leftNote.id && findNoteInProject(*project, rightNote.id) != nullptr;
    if (leftKnown && rightKnown)
        return;

    // The copies carry no usable ids (notes the project has not numbered yet, or a right part that
    // was copied before it entered the project): take them from the split as it lies in the
    // project, the left part in place and the right part appended last.
    project->assignMissingNoteIds();
    // Looked up again, as the numbering just done may have given this id to a note.
    Note* left = findNoteInProject(*project, leftNote.id);
    if (left == nullptr)
    {
        for (auto& note : project->notes)
            if (sameSpan(note, leftNote))
            {
                left = &note;
                leftNote.id = note.id;
                break;
            }
    }
    if (rightNote.id == leftNote.id || findNoteInProject(*project, rightNote.id) == nullptr)
    {
        // Searches from the back, where the right part was appended. Leaving out the note taken as
        // the left part keeps one note from serving as both.
        for (auto it = project->notes.rbegin(); it != project->notes.rend(); ++it)
            if (&*it != left && sameSpan(*it, rightNote))
            {
                rightNote.id = it->id;
                break;
            }
    }
}

void NoteSplitAction::undo()
{
    if (project == nullptr)
        return;

    auto& notes = project->notes;
    // With equal ids, the erase below would remove the left part, the very note that is to be
    // restored.
    if (rightNote.id != leftNote.id)
    {
        auto right = std::find_if(notes.begin(), notes.end(),
                                  [this](const Note& note) { return note.id != 0 && note.id == rightNote.id; });
        if (right != notes.end())
            notes.erase(right);
    }

    // Looked up only after the erase, which shifts the notes behind the removed one and would
    // leave an earlier pointer on the wrong note.
    if (Note* left = findNoteInProject(*project, leftNote.id))
    {
        // The note keeps its own identity: it is the same note as before the split.
        const uint64_t keptId = left->id;
        *left = originalNote;
        left->id = keptId;
    }

    // Called whenever there is a project, even if neither part was found.
    if (callback)
        callback();
}

void NoteSplitAction::redo()
{
    if (project == nullptr)
        return;

    // The left part is finished before addNote() is called, since adding to the notes may move
    // them and leave target dangling.
    if (Note* target = findNoteInProject(*project, leftNote.id))
    {
        const uint64_t keptId = target->id;
        *target = leftNote;
        target->id = keptId;
    }

    // The right part comes back under its former id, so later steps that edit it find it again.
    rightNote.id = project->addNote(rightNote).id;

    if (callback)
        callback();
}

//==============================================================================
NotePitchDragAction::NotePitchDragAction(Note* noteToEdit, std::vector<float>* f0Curve, float oldMidi,
                                         float newMidi, std::vector<F0FrameEdit> frameEdits,
                                         std::function<void(Note*)> onApplied)
    : note(noteToEdit),
      curve(f0Curve),
      oldMidiNote(oldMidi),
      newMidiNote(newMidi),
      edits(std::move(frameEdits)),
      callback(std::move(onApplied)),
      noteId(idOf(noteToEdit))
{
}

// Must run while the pointer still denotes the dragged note, because the repair compares its
// address with the project's notes. With a null project the id stays as the constructor recorded
// it.
void NotePitchDragAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairId(*projectToBind, note, noteId);
}

void NotePitchDragAction::apply(bool forward)
{
    // Replaces the pointer from the gesture, which may be stale by now; it is null if the note is
    // gone.
    note = refreshNote(boundProject, noteId);
    if (note != nullptr)
    {
        note->midiNote = forward ? newMidiNote : oldMidiNote;
        markForRepitch(*note);
    }

    // The curve is written even when the note is missing, but the callback, which takes the note,
    // is then left out.
    writeCurve(curve, edits, forward);

    if (note != nullptr && callback)
        callback(note);
}

//==============================================================================
F0EditAction::F0EditAction(std::vector<float>* f0Curve, std::vector<float>* deltaCurve,
                           std::vector<bool>* voiced, std::vector<F0FrameEdit> frameEdits,
                           std::function<void(int, int)> onApplied)
    : f0(f0Curve), deltaPitch(deltaCurve), voicedMask(voiced), edits(std::move(frameEdits)),
      callback(std::move(onApplied))
{
}

// Writes one direction of a drawn edit into up to three curves. Only f0 is required; the other two
// may be null. No note is looked up here, so the step does not depend on note ids.
void F0EditAction::apply(bool forward)
{
    if (f0 == nullptr || edits.empty())
        return;

    // The limits start the wrong way round so that the first written frame sets both. They mean
    // nothing until wroteF0 is true.
    int firstWritten = std::numeric_limits<int>::max();
    int lastWritten = std::numeric_limits<int>::min();
    bool wroteF0 = false;

    for (const auto& edit : edits)
    {
        if (edit.frame < 0)
            continue;
        const auto index = static_cast<size_t>(edit.frame);

        // Each curve is checked against its own length, so a shorter one loses only the frames it
        // does not have.
        if (index < f0->size())
        {
            (*f0)[index] = forward ? edit.newF0 : edit.oldF0;
            firstWritten = std::min(firstWritten, edit.frame);
            lastWritten = std::max(lastWritten, edit.frame);
            wroteF0 = true;
        }
        if (deltaPitch != nullptr && index < deltaPitch->size())
            (*deltaPitch)[index] = forward ? edit.newDelta : edit.oldDelta;
        if (voicedMask != nullptr && index < voicedMask->size())
            (*voicedMask)[index] = forward ? edit.newVoiced : edit.oldVoiced;
    }

    // Both arguments are frames that were written, so the range includes its end: edits at 12, 10
    // and 15 report 10 and 15. Edits that reached only the other two curves are not reported.
    if (wroteF0 && callback)
        callback(firstWritten, lastWritten);
}

//==============================================================================
NoteFloatPropertyAction::NoteFloatPropertyAction(Note* noteToEdit, float oldVal, float newVal,
                                                 void (Note::*noteSetter)(float), juce::String stepName,
                                                 std::function<void(Note*)> onApplied)
    : note(noteToEdit),
      oldValue(oldVal),
      newValue(newVal),
      setter(noteSetter),
      name(std::move(stepName)),
      callback(std::move(onApplied)),
      noteId(idOf(noteToEdit))
{
}

void NoteFloatPropertyAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairId(*projectToBind, note, noteId);
}

// Both directions come down to this one routine, which is given the value to set. If the note is
// gone, nothing changes and the callback is not called.
void NoteFloatPropertyAction::apply(float value)
{
    note = refreshNote(boundProject, noteId);
    if (note == nullptr)
        return;

    // Without a setter the note is still marked and reported, but no property changes.
    if (setter != nullptr)
        (note->*setter)(value);
    // Only the flag is set here; unlike markForRepitch(), this keeps the note's synthesised
    // waveform.
    note->dirty = true;

    if (callback)
        callback(note);
}

//==============================================================================
MultiNotePitchDragAction::MultiNotePitchDragAction(std::vector<Note*> notesToEdit, std::vector<float>* f0Curve,
                                                   std::vector<float> oldMidi, float shift,
                                                   std::vector<F0FrameEdit> frameEdits,
                                                   std::function<void(const std::vector<Note*>&)> onApplied)
    : notes(std::move(notesToEdit)),
      curve(f0Curve),
      oldMidiNotes(std::move(oldMidi)),
      semitoneShift(shift),
      edits(std::move(frameEdits)),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
}

// Ids are repaired index by index, so the notes keep their order and still match the recorded
// pitches.
void MultiNotePitchDragAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairIds(*projectToBind, notes, noteIds);
}

void MultiNotePitchDragAction::apply(bool forward)
{
    refreshNotes(boundProject, notes, noteIds);
    // Stops at the shorter list: a note without a recorded pitch could not be put back, so it is
    // left alone.
    for (size_t i = 0; i < notes.size() && i < oldMidiNotes.size(); ++i)
    {
        if (notes[i] == nullptr)
            continue;
        // Computed from the recorded pitch and not from the present one, so repeated undo and redo
        // cannot drift: 60.3 with a shift of 2 gives 62.3, and undo writes 60.3 itself.
        notes[i]->midiNote = forward ? oldMidiNotes[i] + semitoneShift : oldMidiNotes[i];
        markForRepitch(*notes[i]);
    }

    writeCurve(curve, edits, forward);

    // The list may contain nulls for notes that were not found, so the receiver has to test each
    // entry.
    if (callback)
        callback(notes);
}

//==============================================================================
PitchToolAction::PitchToolAction(Project* projectToUse, std::vector<Note*> notesToEdit,
                                 const std::vector<TransformParams>& before,
                                 const std::vector<TransformParams>& after,
                                 std::function<void(int, int)> onApplied)
    : project(projectToUse),
      notes(std::move(notesToEdit)),
      oldParams(before),
      newParams(after),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
    // Settles the ids at once when the project is known. The qualified name shows that a
    // constructor runs this class's version, not one from a derived class.
    if (project != nullptr)
        PitchToolAction::bindProject(project);
}

void PitchToolAction::bindProject(Project* projectToBind)
{
    // As with a split, the project from the constructor is kept and a later one only fills a gap.
    if (project == nullptr)
        project = projectToBind;
    UndoableAction::bindProject(project);
    if (project != nullptr)
        repairIds(*project, notes, noteIds);
}

TransformParams TransformParams::of(const Note& note) { return of(note, note.midiNote); }

// The pitch comes from the caller, so a snapshot can pair the note's present shape with a pitch
// other than its current one.
TransformParams TransformParams::of(const Note& note, float midiNoteValue)
{
    TransformParams p;
    p.tiltLeft = note.tiltLeft;
    p.tiltRight = note.tiltRight;
    p.varianceScale = note.varianceScale;
    p.smoothLeftFrames = note.smoothLeftFrames;
    p.smoothRightFrames = note.smoothRightFrames;
    p.midiNote = midiNoteValue;
    p.deltaScale = note.deltaScale;
    p.deltaOffset = note.deltaOffset;
    return p;
}

// Writes back the same eight fields that of() reads; a field added to only one of the two would be
// lost in an undo. Passing false leaves the note's pitch as it is.
void TransformParams::applyTo(Note& note, bool includeMidiNote) const
{
    note.tiltLeft = tiltLeft;
    note.tiltRight = tiltRight;
    note.varianceScale = varianceScale;
    note.smoothLeftFrames = smoothLeftFrames;
    note.smoothRightFrames = smoothRightFrames;
    if (includeMidiNote)
        note.midiNote = midiNote;
    note.deltaScale = deltaScale;
    note.deltaOffset = deltaOffset;
}

// Serves either direction, depending on the list passed in. The order matters: notes are looked
// up, their parameters written, the base curve rebuilt from them, and only then is the changed
// range reported.
void PitchToolAction::applyParams(const std::vector<TransformParams>& params)
{
    refreshNotes(boundProject, notes, noteIds);

    for (size_t i = 0; i < notes.size() && i < params.size(); ++i)
    {
        Note* note = notes[i];
        if (note == nullptr)
            continue;
        params[i].applyTo(*note, true);
        markForRepitch(*note);
    }

    bool haveNotes = false;
    int firstFrame = std::numeric_limits<int>::max();
    int endFrame = std::numeric_limits<int>::min();
    // One range covers all found notes, including the gaps between them and notes without recorded
    // parameters: notes at 100 to 140 and 300 to 350 give 100 to 350.
    for (const Note* note : notes)
    {
        if (note == nullptr)
            continue;
        haveNotes = true;
        firstFrame = std::min(firstFrame, static_cast<int>(note->startFrame));
        endFrame = std::max(endFrame, static_cast<int>(note->endFrame));
    }

    if (project != nullptr)
    {
        // Runs once, after the last note has its values, because it derives the base curve from
        // the notes as they stand.
        PitchCurveProcessor::rebuildBaseFromNotes(*project);
        // Without a found note the limits still hold their starting values, INT_MAX and INT_MIN,
        // which must not reach the project as a range.
        if (haveNotes)
            project->setF0DirtyRange(firstFrame, endFrame);
    }

    if (haveNotes && callback)
        callback(firstFrame, endFrame);
}

//==============================================================================
MultiNoteFloatPropertyAction::MultiNoteFloatPropertyAction(const std::vector<Note*>& notesToEdit,
                                                           const std::vector<float>& before,
                                                           const std::vector<float>& after,
                                                           void (Note::*noteSetter)(float), juce::String stepName,
                                                           std::function<void()> onApplied)
    : notes(notesToEdit),
      oldValues(before),
      newValues(after),
      setter(noteSetter),
      name(std::move(stepName)),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
}

void MultiNoteFloatPropertyAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairIds(*projectToBind, notes, noteIds);
}

// Sets one recorded value per note through the same setter. Notes beyond the end of values stay
// untouched, so the old and new lists should be equally long for an undo to cover what a redo
// changed.
void MultiNoteFloatPropertyAction::apply(const std::vector<float>& values)
{
    refreshNotes(boundProject, notes, noteIds);
    for (size_t i = 0; i < notes.size() && i < values.size(); ++i)
    {
        if (notes[i] == nullptr)
            continue;
        if (setter != nullptr)
            (notes[i]->*setter)(values[i]);
        notes[i]->dirty = true;
    }

    // Takes no arguments and is called even when no note was found.
    if (callback)
        callback();
}

//==============================================================================
TiltResetAction::TiltResetAction(const std::vector<Note*>& notesToEdit, TiltSide tiltSide,
                                 const std::vector<float>& tilts, const std::vector<float>& midiNotes,
                                 std::function<void()> onApplied)
    : notes(notesToEdit),
      side(tiltSide),
      oldTilts(tilts),
      oldMidiNotes(midiNotes),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
}

juce::String TiltResetAction::getName() const
{
    return side == TiltSide::Left ? "Reset Tilt Left" : "Reset Tilt Right";
}

void TiltResetAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairIds(*projectToBind, notes, noteIds);
}

// Restores the recorded tilt of the chosen side; the other side's tilt is left alone.
void TiltResetAction::undo()
{
    refreshNotes(boundProject, notes, noteIds);
    for (size_t i = 0; i < notes.size() && i < oldTilts.size(); ++i)
    {
        Note* note = notes[i];
        if (note == nullptr)
            continue;
        (side == TiltSide::Left ? note->tiltLeft : note->tiltRight) = oldTilts[i];
        // The pitch list may be shorter than the tilt list; a note without a recorded pitch gets
        // only its tilt back.
        if (i < oldMidiNotes.size())
            note->midiNote = oldMidiNotes[i];
        markForRepitch(*note);
    }

    if (callback)
        callback();
}

void TiltResetAction::redo()
{
    refreshNotes(boundProject, notes, noteIds);
    // Only notes whose old tilt is recorded: the pitch change needs it, and undo could not give
    // any other note its tilt back.
    for (size_t i = 0; i < notes.size() && i < oldTilts.size(); ++i)
    {
        Note* note = notes[i];
        if (note == nullptr)
            continue;
        (side == TiltSide::Left ? note->tiltLeft : note->tiltRight) = 0.0f;
        // Half of the removed tilt comes off the recorded pitch, for either side: pitch 60 with
        // tilt 1 becomes 59.5, and with tilt -1 it becomes 60.5. Starting from the recorded values
        // gives the same result on every redo.
        if (i < oldMidiNotes.size())
            note->midiNote = oldMidiNotes[i] - oldTilts[i] / 2.0f;
        markForRepitch(*note);
    }

    if (callback)
        callback();
}

//==============================================================================
MultiNoteSnapToSemitoneAction::MultiNoteSnapToSemitoneAction(
    const std::vector<Note*>& notesToEdit, std::vector<float> oldMidi, std::vector<float> oldOffsets,
    std::vector<float> newMidi, std::function<void(const std::vector<Note*>&)> onApplied)
    : notes(notesToEdit),
      oldMidiNotes(std::move(oldMidi)),
      oldPitchOffsets(std::move(oldOffsets)),
      newMidiNotes(std::move(newMidi)),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
}

void MultiNoteSnapToSemitoneAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairIds(*projectToBind, notes, noteIds);
}

void MultiNoteSnapToSemitoneAction::apply(bool forward)
{
    refreshNotes(boundProject, notes, noteIds);
    // A note is touched only when all three of its values are recorded, in both directions, so
    // that a redo never changes what the undo cannot restore.
    const size_t count = std::min({ notes.size(), oldMidiNotes.size(), oldPitchOffsets.size(), newMidiNotes.size() });
    for (size_t i = 0; i < count; ++i)
    {
        Note* note = notes[i];
        if (note == nullptr)
            continue;
        note->midiNote = forward ? newMidiNotes[i] : oldMidiNotes[i];
        // Going forward, the offset is cleared so that midiNote alone carries the snapped pitch.
        // Undo must restore both, or the note would come back without its former offset.
        note->pitchOffset = forward ? 0.0f : oldPitchOffsets[i];
        markForRepitch(*note);
    }

    if (callback)
        callback(notes);
}

//==============================================================================
NoteSnapToSemitoneAction::NoteSnapToSemitoneAction(Note* noteToEdit, float oldMidi, float oldOffset,
                                                   float newMidi, std::function<void(Note*)> onApplied)
    : note(noteToEdit),
      oldMidiNote(oldMidi),
      oldPitchOffset(oldOffset),
      newMidiNote(newMidi),
      callback(std::move(onApplied)),
      noteId(idOf(noteToEdit))
{
}

void NoteSnapToSemitoneAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairId(*projectToBind, note, noteId);
}

void NoteSnapToSemitoneAction::apply(bool forward)
{
    // Unlike the version for several notes, a missing note ends the step here without a callback.
    note = refreshNote(boundProject, noteId);
    if (note == nullptr)
        return;

    note->midiNote = forward ? newMidiNote : oldMidiNote;
    note->pitchOffset = forward ? 0.0f : oldPitchOffset;
    markForRepitch(*note);

    if (callback)
        callback(note);
}

//==============================================================================
MultiNoteMidiNudgeAction::MultiNoteMidiNudgeAction(std::vector<Note*> notesToEdit, std::vector<float> oldMidi,
                                                   std::vector<float> newMidi,
                                                   std::function<void(const std::vector<Note*>&)> onApplied)
    : notes(std::move(notesToEdit)),
      oldMidiNotes(std::move(oldMidi)),
      newMidiNotes(std::move(newMidi)),
      callback(std::move(onApplied)),
      noteIds(idsOf(notes))
{
}

void MultiNoteMidiNudgeAction::bindProject(Project* projectToBind)
{
    UndoableAction::bindProject(projectToBind);
    if (projectToBind != nullptr)
        repairIds(*projectToBind, notes, noteIds);
}

// Takes finished pitches and not a shift, so each note can move by a different amount and either
// recorded list can be passed in. The values are matched to notes by index, which holds because
// missing notes stay in the list as null.
void MultiNoteMidiNudgeAction::apply(const std::vector<float>& values)
{
    refreshNotes(boundProject, notes, noteIds);
    for (size_t i = 0; i < notes.size() && i < values.size(); ++i)
    {
        if (notes[i] == nullptr)
            continue;
        notes[i]->midiNote = values[i];
        markForRepitch(*notes[i]);
    }

    // Called even when no note was changed, with nulls in place of missing notes.
    if (callback)
        callback(notes);
}
