// The undo steps of the piano roll's gestures. Each is built after its gesture is applied, with
// the values before and after it, and writes either set back into the live project.
//
// Steps are built with pointers to the notes they edit and record the notes' ids at once; the
// pointers serve only until the step is bound to its project (PitchUndoManager::addAction does
// that, right after the gesture). From then on they find the notes by id each time they run, so a
// split appending to or an undone split erasing from the notes vector does not leave older steps
// pointing at freed or wrong notes; a note that is gone is skipped, and callbacks receive the
// notes' current addresses. An unbound step touches no note.
#pragma once

#include "model/F0FrameEdit.h"
#include "model/Note.h"
#include "model/UndoableAction.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

class Project;

// The pitch-tool parameters and pitch of one note; each field is the note field of its name.
struct TransformParams
{
    float tiltLeft = 0.0f;
    float tiltRight = 0.0f;
    float varianceScale = 1.0f;
    int32_t smoothLeftFrames = 0;
    int32_t smoothRightFrames = 0;
    float midiNote = 60.0f;
    float deltaScale = 1.0f;
    float deltaOffset = 0.0f;

    // The note's values, with midiNote taken from the note unless given.
    static TransformParams of(const Note& note);
    static TransformParams of(const Note& note, float midiNote);
    // Writes the pitch-tool fields, and midiNote too when asked.
    void applyTo(Note& note, bool includeMidiNote) const;
};

// Splitting one note in two: the left part stays in the note's place, the right part is appended.
// The three notes are copies. The left part is found by its id (the split note's own) and the
// right part by the id it has in the project; when the copies carry no usable id, binding the step
// takes the ids from the project as it is right after the split.
class NoteSplitAction : public UndoableAction
{
public:
    NoteSplitAction(Project* project, Note originalNote, Note leftNote, Note rightNote,
                    std::function<void()> callback = {});

    void undo() override;
    void redo() override;
    juce::String getName() const override { return "Split Note"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void adoptProjectIds();

    Project* project = nullptr;
    Note originalNote;
    Note leftNote;
    Note rightNote;
    std::function<void()> callback;
};

class NotePitchDragAction : public UndoableAction
{
public:
    NotePitchDragAction(Note* note, std::vector<float>* curve, float oldMidiNote, float newMidiNote,
                        std::vector<F0FrameEdit> edits, std::function<void(Note*)> callback);

    void undo() override { apply(false); }
    void redo() override { apply(true); }
    juce::String getName() const override { return "Drag Note Pitch"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(bool forward);

    Note* note = nullptr;
    std::vector<float>* curve = nullptr;
    float oldMidiNote = 0.0f;
    float newMidiNote = 0.0f;
    std::vector<F0FrameEdit> edits;
    std::function<void(Note*)> callback;
    uint64_t noteId = 0;
};

// A freehand edit of the pitch curve. The callback gets the first and the last frame written
// (both inclusive).
class F0EditAction : public UndoableAction
{
public:
    F0EditAction(std::vector<float>* f0, std::vector<float>* deltaPitch, std::vector<bool>* voicedMask,
                 std::vector<F0FrameEdit> edits, std::function<void(int, int)> callback);

    void undo() override { apply(false); }
    void redo() override { apply(true); }
    juce::String getName() const override { return "Edit Pitch Curve"; }

private:
    void apply(bool forward);

    std::vector<float>* f0 = nullptr;
    std::vector<float>* deltaPitch = nullptr;
    std::vector<bool>* voicedMask = nullptr;
    std::vector<F0FrameEdit> edits;
    std::function<void(int, int)> callback;
};

// A float property of one note changed through one of Note's setters. Keeps the note's
// synthesized clip.
class NoteFloatPropertyAction : public UndoableAction
{
public:
    NoteFloatPropertyAction(Note* note, float oldValue, float newValue, void (Note::*setter)(float),
                            juce::String name, std::function<void(Note*)> callback = {});

    void undo() override { apply(oldValue); }
    void redo() override { apply(newValue); }
    juce::String getName() const override { return name; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(float value);

    Note* note = nullptr;
    float oldValue = 0.0f;
    float newValue = 0.0f;
    void (Note::*setter)(float) = nullptr;
    juce::String name;
    std::function<void(Note*)> callback;
    uint64_t noteId = 0;
};

class MultiNotePitchDragAction : public UndoableAction
{
public:
    MultiNotePitchDragAction(std::vector<Note*> notes, std::vector<float>* curve,
                             std::vector<float> oldMidiNotes, float semitoneShift,
                             std::vector<F0FrameEdit> edits,
                             std::function<void(const std::vector<Note*>&)> callback);

    void undo() override { apply(false); }
    void redo() override { apply(true); }
    juce::String getName() const override { return "Drag Multiple Notes"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(bool forward);

    std::vector<Note*> notes;
    std::vector<float>* curve = nullptr;
    std::vector<float> oldMidiNotes;
    float semitoneShift = 0.0f;
    std::vector<F0FrameEdit> edits;
    std::function<void(const std::vector<Note*>&)> callback;
    std::vector<uint64_t> noteIds;
};

// The pitch-tool handles: all eight parameters of each note, then a rebuild of the project's
// curves. The callback gets the notes' smallest start frame and largest end frame (exclusive).
class PitchToolAction : public UndoableAction
{
public:
    PitchToolAction(Project* project, std::vector<Note*> notes, const std::vector<TransformParams>& oldParams,
                    const std::vector<TransformParams>& newParams, std::function<void(int, int)> callback);

    void undo() override { applyParams(oldParams); }
    void redo() override { applyParams(newParams); }
    juce::String getName() const override { return "Apply Pitch Tool"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

    void applyParams(const std::vector<TransformParams>& params);

private:
    Project* project = nullptr;
    std::vector<Note*> notes;
    std::vector<TransformParams> oldParams;
    std::vector<TransformParams> newParams;
    std::function<void(int, int)> callback;
    std::vector<uint64_t> noteIds;
};

// A float property of several notes changed through one of Note's setters. Keeps the notes'
// synthesized clips.
class MultiNoteFloatPropertyAction : public UndoableAction
{
public:
    MultiNoteFloatPropertyAction(const std::vector<Note*>& notes, const std::vector<float>& oldValues,
                                 const std::vector<float>& newValues, void (Note::*setter)(float),
                                 juce::String name, std::function<void()> callback);

    void undo() override { apply(oldValues); }
    void redo() override { apply(newValues); }
    juce::String getName() const override { return name; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(const std::vector<float>& values);

    std::vector<Note*> notes;
    std::vector<float> oldValues;
    std::vector<float> newValues;
    void (Note::*setter)(float) = nullptr;
    juce::String name;
    std::function<void()> callback;
    std::vector<uint64_t> noteIds;
};

// Resetting one tilt of several notes to 0; the note's pitch moves by half the removed tilt so
// that its centre stays where it sounded.
class TiltResetAction : public UndoableAction
{
public:
    enum class TiltSide : int
    {
        Left = 0,
        Right = 1
    };

    TiltResetAction(const std::vector<Note*>& notes, TiltSide side, const std::vector<float>& oldTilts,
                    const std::vector<float>& oldMidiNotes, std::function<void()> callback);

    void undo() override;
    void redo() override;
    juce::String getName() const override;
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    std::vector<Note*> notes;
    TiltSide side = TiltSide::Left;
    std::vector<float> oldTilts;
    std::vector<float> oldMidiNotes;
    std::function<void()> callback;
    std::vector<uint64_t> noteIds;
};

class MultiNoteSnapToSemitoneAction : public UndoableAction
{
public:
    MultiNoteSnapToSemitoneAction(const std::vector<Note*>& notes, std::vector<float> oldMidiNotes,
                                  std::vector<float> oldPitchOffsets, std::vector<float> newMidiNotes,
                                  std::function<void(const std::vector<Note*>&)> callback);

    void undo() override { apply(false); }
    void redo() override { apply(true); }
    juce::String getName() const override { return "Snap Notes to Semitone"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(bool forward);

    std::vector<Note*> notes;
    std::vector<float> oldMidiNotes;
    std::vector<float> oldPitchOffsets;
    std::vector<float> newMidiNotes;
    std::function<void(const std::vector<Note*>&)> callback;
    std::vector<uint64_t> noteIds;
};

class NoteSnapToSemitoneAction : public UndoableAction
{
public:
    NoteSnapToSemitoneAction(Note* note, float oldMidiNote, float oldPitchOffset, float newMidiNote,
                             std::function<void(Note*)> callback);

    void undo() override { apply(false); }
    void redo() override { apply(true); }
    juce::String getName() const override { return "Snap to Semitone"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(bool forward);

    Note* note = nullptr;
    float oldMidiNote = 0.0f;
    float oldPitchOffset = 0.0f;
    float newMidiNote = 0.0f;
    std::function<void(Note*)> callback;
    uint64_t noteId = 0;
};

class MultiNoteMidiNudgeAction : public UndoableAction
{
public:
    MultiNoteMidiNudgeAction(std::vector<Note*> notes, std::vector<float> oldMidiNotes,
                             std::vector<float> newMidiNotes,
                             std::function<void(const std::vector<Note*>&)> callback);

    void undo() override { apply(oldMidiNotes); }
    void redo() override { apply(newMidiNotes); }
    juce::String getName() const override { return "Nudge Note Pitch"; }
    void bindProject(Project* projectToBind) override;
    bool needsNotes() const override { return true; }

private:
    void apply(const std::vector<float>& values);

    std::vector<Note*> notes;
    std::vector<float> oldMidiNotes;
    std::vector<float> newMidiNotes;
    std::function<void(const std::vector<Note*>&)> callback;
    std::vector<uint64_t> noteIds;
};
