/*
 * Turns pointer events into one of four gestures: a pitch-tool handle drag, a multi-note drag, a
 * single-note pitch drag or a box selection. mouseDown picks the gesture and leaves its state with
 * the object that runs it; mouseDrag and mouseUp find the running one by testing those objects'
 * flags in a fixed order. A double-click is a complete edit: it records undo, changes the notes,
 * rebuilds the base pitch and then notifies. Drags and double-clicks take their grid from the same
 * tuning offset.
 */
#include "pianoroll/SelectHandler.h"

#include "curves/PitchCurveProcessor.h"
#include "curves/ScaleUtils.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PianoRollInteractionContext.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Edges of the note canvas in component pixels, not content pixels: mouseMove compares them with
// the raw pointer position, so a handle scrolled under the left or top strip cannot be hovered.
constexpr float canvasLeft = 30.0f;
constexpr float canvasTop = 34.0f;

// The result points at seven degrees, the length snapTarget searches. None and Chromatic would
// fall to major here, so the caller has to rule them out first.
const int32_t* intervalsFor(int scaleMode)
{
    switch (scaleMode)
    {
        case ScaleModeMinor: return ScaleUtils::kMinorIntervals;
        case ScaleModeDorian: return ScaleUtils::kDorianIntervals;
        case ScaleModePhrygian: return ScaleUtils::kPhrygianIntervals;
        case ScaleModeLydian: return ScaleUtils::kLydianIntervals;
        case ScaleModeMixolydian: return ScaleUtils::kMixolydianIntervals;
        case ScaleModeLocrian: return ScaleUtils::kLocrianIntervals;
        default: return ScaleUtils::kMajorIntervals;
    }
}

// In C++ the remainder keeps the sign of the dividend, so -1 % 12 is -1; adding 12 and reducing
// again gives 11.
int positiveMod12(int value) { return ((value % 12) + 12) % 12; }

// After an undo or redo of a snap: rebuild, drop the notes' clips and mark their span for
// rendering.
void afterSnapApplied(Project& project, const std::vector<Note*>& notes)
{
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    // Reversed limits mark an empty span: if the list holds no usable note, start stays above end
    // and nothing is marked for rendering.
    int start = std::numeric_limits<int>::max();
    int end = std::numeric_limits<int>::min();
    for (auto* note : notes)
    {
        if (note == nullptr)
            continue;
        note->synthWaveform.clear();
        note->synthPreroll = 0;
        start = std::min(start, note->startFrame);
        end = std::max(end, note->endFrame);
    }
    if (start <= end)
        NotePitchDrag::markDirtyAround(project, start, end, (int) project.audioData.f0.size());
}
} // namespace

SelectHandler::SelectHandler(PianoRollInteractionContext& context) : InteractionHandler(context) {}

float SelectHandler::tuningOffset(int pitchReferenceHz)
{
    // At 440 the grid sits on whole MIDI numbers; at 432 it lies about 0.318 of a semitone lower.
    // The clamp also keeps a zero or negative reference out of the logarithm.
    const float r = (float) juce::jlimit(380, 480, pitchReferenceHz);
    return 12.0f * std::log2(r * (1.0f / 440.0f));
}

float SelectHandler::snapDragOffset(float m0, float offset, int pitchReferenceHz)
{
    // Rounds the pitch the note would reach, not the distance dragged, so a note that starts off
    // the grid lands on it. At 440, m0 60.3 and offset 1.4 reach 61.7, which rounds to 62, and the
    // result is 1.7.
    const float t = tuningOffset(pitchReferenceHz);
    return (t - m0) + std::round(m0 + offset - t);
}

float SelectHandler::snapTarget(float p, int pitchReferenceHz, int scaleMode, int scaleRoot, int doubleClickSnapMode)
{
    const float t = tuningOffset(pitchReferenceHz);
    const bool hasScale = scaleMode != ScaleModeNone && scaleMode != ScaleModeChromatic && scaleRoot >= 0;

    bool useScale = hasScale;
    // The semitone mode ignores a set scale, and the scale mode without one hands the pitch back,
    // which a double-click takes as nothing to do. Other modes use the scale if there is one and
    // semitones otherwise.
    if (doubleClickSnapMode == DoubleClickSnapNearestSemitone)
        useScale = false;
    else if (doubleClickSnapMode == DoubleClickSnapNearestScale && !hasScale)
        return p;

    if (!useScale)
        return t + std::round(p - t);

    const float q = p - t;
    const int c = (int) std::round(q);
    const int root = positiveMod12(scaleRoot);
    const int32_t* intervals = intervalsFor(scaleMode);
    float bestDistance = std::numeric_limits<float>::max();
    int best = c;
    bool found = false;
    // Works in grid units, with the tuning taken off. In C major at 440, 61.2 has 60 at distance
    // 1.2 and 62 at 0.8, so 62 wins.
    for (int n = c - 24; n <= c + 24; ++n)
    {
        const int degree = positiveMod12(positiveMod12(n) - root);
        if (std::find(intervals, intervals + 7, degree) == intervals + 7)
            continue;
        const float d = std::abs((float) n - q);
        // A candidate must be closer by more than the tolerance to win outright, so float rounding
        // cannot decide between two equally near notes.
        if (!found || d < bestDistance - 1.0e-4f)
        {
            found = true;
            bestDistance = d;
            best = n;
        }
        else if (std::abs(d - bestDistance) <= 1.0e-4f)
        {
            // An equal distance goes to the note nearer the rounded semitone, then to the lower
            // one. In C major, 61.0 is 1 away from both 60 and 62, so 60 stays. Where 60 and 61
            // are both in the scale, 60.5 rounds to 61 and goes there.
            const int spread = std::abs(n - c);
            const int bestSpread = std::abs(best - c);
            if (spread < bestSpread || (spread == bestSpread && n < best))
            {
                bestDistance = d;
                best = n;
            }
        }
    }
    return t + (float) best;
}

Note* SelectHandler::getDraggedNote() const { return isDragging ? drag.getNote(ctx.project) : nullptr; }

bool SelectHandler::mouseDown(const juce::MouseEvent& e, float x, float y)
{
    auto* project = ctx.project;
    if (project == nullptr)
        return false;

    if (ctx.pitchToolController != nullptr && ctx.pitchToolHandles != nullptr)
    {
        // The controller gets a copy of the event moved to the content position, where the handles
        // live. It is asked before the notes, so a handle that overlaps a note wins the press.
        const auto atContent = e.withNewPosition(juce::Point<float>(x, y));
        if (ctx.pitchToolController->mouseDown(atContent, *ctx.pitchToolHandles, ctx.getSelectedNotes(),
                                               *ctx.coordinateMapper))
            return true;
    }

    auto* note = ctx.findNoteAt(x, y);
    // The selection must be left alone here: the next branch would cut it down to the pressed
    // note, and the group could not be dragged.
    if (note != nullptr && note->selected && ctx.getSelectedNotes().size() >= 2)
    {
        ctx.pitchEditor->startMultiNoteDrag(ctx.getSelectedNotes(), y, note);
        ctx.repaint();
        return true;
    }

    if (note != nullptr)
    {
        ctx.boxSelector->lastFoundNotes = false;
        project->deselectAllNotes();
        note->selected = true;
        ctx.updatePitchToolHandlesFromSelection();
        if (ctx.onNoteSelected)
            ctx.onNoteSelected(note);
        // The callback may have replaced the project or changed the notes: look again.
        project = ctx.project;
        if (project == nullptr)
            return true;
        note = ctx.findNoteAt(x, y);
        if (note == nullptr)
            return true;
        // Starts only after the callback, on the note found by the second lookup, so the drag is
        // not begun on a pointer from before it.
        drag.start(*project, *note, y);
        isDragging = true;
        movedSincePress = false;
        ctx.repaint();
        return true;
    }

    project->deselectAllNotes();
    ctx.updatePitchToolHandlesFromSelection();
    ctx.boxSelector->startSelection(x, y);
    ctx.repaint();
    return true;
}

bool SelectHandler::mouseDrag(const juce::MouseEvent& e, float x, float y)
{
    auto* project = ctx.project;
    if (project == nullptr)
        return false;

    auto& tools = ctx.pitchToolController;
    if (tools != nullptr && tools->isDragging)
    {
        auto notes = tools->getTargetNotes();
        tools->applyOperation(notes, tools->activeHandleType, x - tools->dragStartPosition.x,
                              y - tools->dragStartPosition.y, *ctx.coordinateMapper);
        ctx.updatePitchToolHandlesFromSelection();
        if (ctx.onPitchEdited)
            ctx.onPitchEdited();
        ctx.repaintPaced();
        return true;
    }

    auto& box = *ctx.boxSelector;
    if (box.active)
    {
        box.updateSelection(x, y);
        // The selection is rebuilt at each step, so notes the rectangle has shrunk away from are
        // dropped again.
        project->deselectAllNotes();
        for (auto* note : box.getNotesInRect(project, ctx.coordinateMapper.get()))
            note->selected = true;
        ctx.repaintPaced();
        return true;
    }

    if (ctx.pitchEditor->isMultiNoteDragging)
    {
        ctx.pitchEditor->updateMultiNoteDrag(x, y);
        ctx.updatePitchToolHandlesFromSelection();
        ctx.repaintPaced();
        return true;
    }

    // The note is looked up again at each step; if it has gone in mid-drag, the event is reported
    // as unhandled.
    if (isDragging && drag.getNote(project) != nullptr)
    {
        // Screen y grows downwards, so moving up gives a positive offset: from 300 to 260 at 20
        // pixels per semitone is +2.
        float offset = (drag.dragStartY - y) / ctx.pixelsPerSemitone;
        if (ctx.snapToSemitoneDrag)
            offset = snapDragOffset(drag.midiNoteAtPress, offset, ctx.pitchReferenceHz);
        drag.update(*project, offset);
        movedSincePress = true;
        ctx.updatePitchToolHandlesFromSelection();
        ctx.repaintPaced();
        return true;
    }
    juce::ignoreUnused(e);
    return false;
}

bool SelectHandler::mouseUp(const juce::MouseEvent& e, float, float)
{
    auto* project = ctx.project;
    if (project == nullptr)
        return false;

    auto& tools = ctx.pitchToolController;
    if (tools != nullptr && tools->isDragging)
    {
        const bool committed = tools->mouseUp(e, ctx.undoManager, {});
        // A tilt moves the notes' MIDI pitch, which the dashed base-pitch line is drawn from.
        ctx.invalidateBasePitchCache();
        ctx.updatePitchToolHandlesFromSelection();
        // Sent on any release of a handle, while the finished notice below waits for a committed
        // change.
        if (ctx.onPitchEdited)
            ctx.onPitchEdited();
        if (committed && ctx.onPitchEditFinished)
            ctx.onPitchEditFinished();
        ctx.repaint();
        return true;
    }

    auto& box = *ctx.boxSelector;
    if (box.active)
    {
        const auto found = box.getNotesInRect(project, ctx.coordinateMapper.get());
        for (auto* note : found)
            note->selected = true;
        box.lastFoundNotes = !found.empty();
        box.endSelection();
        ctx.updatePitchToolHandlesFromSelection();
        ctx.repaint();
        return true;
    }

    if (ctx.pitchEditor->isMultiNoteDragging)
    {
        ctx.pitchEditor->endMultiNoteDrag();
        ctx.repaint();
        return true;
    }

    if (isDragging)
    {
        auto* note = drag.getNote(project);
        // A click without a drag step keeps the note where it is: only a real drag snaps.
        if (note != nullptr && ctx.snapToSemitoneDrag && movedSincePress)
            note->pitchOffset = snapDragOffset(drag.midiNoteAtPress, note->pitchOffset, ctx.pitchReferenceHz);

        // The offset is snapped once more just before this, since snapping may have been switched
        // on after the last drag step. An offset already on the grid keeps its value: 60.3 with
        // 1.7 gives 1.7 again.
        const bool committed = drag.end(*project, ctx.undoManager, [this] { ctx.invalidateBasePitchCache(); });
        // Cleared before the callbacks, so one that calls getDraggedNote gets null instead of the
        // finished drag.
        isDragging = false;
        movedSincePress = false;
        if (committed)
        {
            if (ctx.onPitchEdited)
                ctx.onPitchEdited();
            ctx.repaint();
            if (ctx.onPitchEditFinished)
                ctx.onPitchEditFinished();
        }
        else
        {
            ctx.repaint();
        }
        return true;
    }
    return true;
}

void SelectHandler::mouseMove(const juce::MouseEvent& e, float, float)
{
    auto& handles = ctx.pitchToolHandles;
    if (handles == nullptr)
    {
        if (ctx.hoveredHandleIndex != -1)
        {
            ctx.hoveredHandleIndex = -1;
            ctx.repaint();
        }
        return;
    }

    const auto p = e.position;
    if (handles->handles.empty() || p.y < canvasTop || p.x < canvasLeft)
    {
        if (ctx.hoveredHandleIndex != -1)
        {
            // The context and the handles each hold the hovered index, so both are set together,
            // and a repaint follows only a change.
            ctx.hoveredHandleIndex = -1;
            handles->hoveredIndex = -1;
            ctx.repaint();
        }
        return;
    }

    // Handles live in content pixels: compare at the pointer's content position.
    const auto content = ctx.component.componentToContent(p);
    const int index = handles->hitTest(content.x, content.y, PitchToolHandles::hitRadius);
    if (index != ctx.hoveredHandleIndex)
    {
        ctx.hoveredHandleIndex = index;
        handles->hoveredIndex = index;
        ctx.repaint();
    }
}

// Returns true when a handle has used up the double-click; on false, mouseDoubleClick goes on to
// snap notes. It relies on that caller having checked the project for null.
bool SelectHandler::resetHandleTool(float x, float y)
{
    auto* project = ctx.project;
    auto& handles = ctx.pitchToolHandles;
    if (handles == nullptr)
        return false;
    auto selected = ctx.getSelectedNotes();
    if (selected.empty())
        return false;
    const int index = handles->hitTest(x, y, PitchToolHandles::hitRadius);
    if (index < 0)
        return false;

    auto* undo = ctx.undoManager;
    const auto type = handles->handles[(size_t) index].type;
    // The callback runs at a later undo or redo, so it keeps ids and looks the notes up then
    // instead of holding pointers.
    std::vector<uint64_t> ids;
    for (auto* note : selected)
        ids.push_back(note->id);
    // The same follow-up as a snap's, for steps whose callback receives no notes.
    auto callback = [project, ids] {
        std::vector<Note*> notes;
        for (auto id : ids)
            notes.push_back(project->findNoteById(id));
        afterSnapApplied(*project, notes);
    };

    if (type == PitchToolHandles::TiltLeft || type == PitchToolHandles::TiltRight)
    {
        const bool left = type == PitchToolHandles::TiltLeft;
        std::vector<float> oldTilts;
        std::vector<float> oldMidi;
        for (auto* note : selected)
        {
            oldTilts.push_back(left ? note->tiltLeft : note->tiltRight);
            oldMidi.push_back(note->midiNote);
        }
        for (auto* note : selected)
        {
            float& tilt = left ? note->tiltLeft : note->tiltRight;
            // Takes half of the tilt back out of the note's pitch: a tilt of 1.0 on a note at 60.5
            // leaves 60.0. This must come before the tilt is zeroed, as it reads the same field.
            note->midiNote -= tilt / 2.0f;
            tilt = 0.0f;
            note->dirty = true;
        }
        if (undo != nullptr)
            undo->addAction(std::make_unique<TiltResetAction>(
                selected, left ? TiltResetAction::TiltSide::Left : TiltResetAction::TiltSide::Right, oldTilts, oldMidi,
                callback));
    }
    else if (type == PitchToolHandles::Variance)
    {
        // The first selected note decides for all, so a mixed selection ends up uniform: scales
        // 1.0 and 0.4 both go to 0, but 0.4 and 1.0 both go to 1.
        const float target = std::abs(selected.front()->varianceScale - 1.0f) < 0.001f ? 0.0f : 1.0f;
        std::vector<float> oldValues;
        std::vector<float> newValues;
        for (auto* note : selected)
        {
            oldValues.push_back(note->varianceScale);
            newValues.push_back(target);
            note->varianceScale = target;
            note->dirty = true;
        }
        if (undo != nullptr)
            undo->addAction(std::make_unique<MultiNoteFloatPropertyAction>(
                selected, oldValues, newValues, &Note::setVarianceScale, "Toggle Variance Scale", callback));
    }
    else if (type == PitchToolHandles::SmoothLeft || type == PitchToolHandles::SmoothRight)
    {
        const bool left = type == PitchToolHandles::SmoothLeft;
        std::vector<TransformParams> oldParams;
        std::vector<TransformParams> newParams;
        for (auto* note : selected)
        {
            auto p = TransformParams::of(*note);
            oldParams.push_back(p);
            // A reference into the note: the toggle changes the note itself, and p, saved above as
            // the old state, then takes the result as the new one. Notes toggle one by one, so 0
            // becomes 1 and 5 becomes 0.
            int32_t& frames = left ? note->smoothLeftFrames : note->smoothRightFrames;
            frames = frames == 0 ? 1 : 0;
            (left ? p.smoothLeftFrames : p.smoothRightFrames) = frames;
            newParams.push_back(p);
            note->dirty = true;
        }
        if (undo != nullptr)
            undo->addAction(std::make_unique<PitchToolAction>(project, selected, oldParams, newParams, nullptr));
    }
    else
    {
        return false;
    }

    // Rebuilt before the callbacks run, so that listeners find the base pitch already matching the
    // notes.
    PitchCurveProcessor::rebuildBaseFromNotes(*project);
    ctx.invalidateBasePitchCache();
    if (ctx.onPitchEdited)
        ctx.onPitchEdited();
    if (ctx.onPitchEditFinished)
        ctx.onPitchEditFinished();
    ctx.repaint();
    return true;
}

void SelectHandler::mouseDoubleClick(const juce::MouseEvent&, float x, float y)
{
    auto* project = ctx.project;
    if (project == nullptr)
        return;

    if (resetHandleTool(x, y))
        return;

    auto* hit = ctx.findNoteAt(x, y);
    if (hit == nullptr)
        return;

    auto targetOf = [this](const Note& note) {
        return snapTarget(note.midiNote + note.pitchOffset, ctx.pitchReferenceHz, ctx.scaleMode, ctx.scaleRootNote,
                          ctx.doubleClickSnapMode);
    };

    auto selected = ctx.getSelectedNotes();
    if (hit->selected && selected.size() >= 2)
    {
        std::vector<Note*> notes;
        std::vector<float> oldMidi;
        std::vector<float> oldOffsets;
        std::vector<float> targets;
        for (auto* note : selected)
        {
            if (note->rest)
                continue;
            const float target = targetOf(*note);
            // Notes already on their target are left out, so a second double-click adds no empty
            // undo step.
            if (std::abs(target - (note->midiNote + note->pitchOffset)) <= 0.001f)
                continue;
            notes.push_back(note);
            oldMidi.push_back(note->midiNote);
            oldOffsets.push_back(note->pitchOffset);
            targets.push_back(target);
        }
        if (notes.empty())
            return;
        if (ctx.undoManager != nullptr)
            ctx.undoManager->addAction(std::make_unique<MultiNoteSnapToSemitoneAction>(
                notes, oldMidi, oldOffsets, targets,
                [project](const std::vector<Note*>& changed) { afterSnapApplied(*project, changed); }));
        for (size_t i = 0; i < notes.size(); ++i)
        {
            // The whole target moves into midiNote and the offset is cleared: 60.3 with an offset
            // of 0.9 shows 61.2 and, on the semitone grid at 440, becomes 61 with 0.
            notes[i]->midiNote = targets[i];
            notes[i]->pitchOffset = 0.0f;
            notes[i]->dirty = true;
        }
    }
    else
    {
        const float target = targetOf(*hit);
        if (std::abs(target - (hit->midiNote + hit->pitchOffset)) <= 0.001f)
            return;
        // The action is built first because it takes the old pitch and offset from the note, which
        // the lines below overwrite.
        if (ctx.undoManager != nullptr)
            ctx.undoManager->addAction(std::make_unique<NoteSnapToSemitoneAction>(
                hit, hit->midiNote, hit->pitchOffset, target,
                [project](Note* changed) { afterSnapApplied(*project, { changed }); }));
        hit->midiNote = target;
        hit->pitchOffset = 0.0f;
        hit->dirty = true;
    }

    PitchCurveProcessor::rebuildBaseFromNotes(*project);
    ctx.invalidateBasePitchCache();
    if (ctx.onPitchEdited)
        ctx.onPitchEdited();
    if (ctx.onPitchEditFinished)
        ctx.onPitchEditFinished();
    ctx.repaint();
}

bool SelectHandler::isActive() const
{
    // Counts gestures run by the controller, the box and the editor too; isDragging covers just
    // the single-note drag.
    return isDragging || (ctx.pitchToolController != nullptr && ctx.pitchToolController->isDragging)
           || ctx.boxSelector->active || ctx.pitchEditor->isMultiNoteDragging;
}

void SelectHandler::cancel()
{
    if (ctx.pitchToolController != nullptr && ctx.pitchToolController->isDragging)
        ctx.pitchToolController->cancel();
    if (ctx.pitchEditor->isMultiNoteDragging)
        ctx.pitchEditor->cancelGestures();
    // The selection a box made so far stays, as at a release.
    ctx.boxSelector->endSelection();
    // Cancelling the drag needs the project; without one, its state is simply cleared.
    if (isDragging && ctx.project != nullptr)
        drag.cancel(*ctx.project);
    else
        drag.clear();
    isDragging = false;
    movedSincePress = false;
    ctx.updatePitchToolHandlesFromSelection();
    ctx.repaint();
}

void SelectHandler::dropGesture()
{
    // Unlike cancel, this forgets just the single-note drag, with no repaint and no call to the
    // box, the pitch editor or the tool controller.
    drag.clear();
    isDragging = false;
    movedSincePress = false;
}
