/*
 * Carries a handle drag from press to release. The press stores the selected notes' parameters and
 * a copy of the curves; each move then works out the parameters again from those values and the
 * whole distance moved, and the release either commits or falls back to cancel. targetNoteIds,
 * paramsAtPress and the result of getTargetNotes share one index, with null holding the place of a
 * gone note, and presentNotes drops the nulls where a plain list is needed. isDragging guards the
 * mouse handlers and cancel.
 */
#include "pianoroll/PitchToolController.h"

#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"

#include <algorithm>
#include <limits>

namespace
{
// Fills the slot of a null note so that the parameter lists keep the same length as the note list.
TransformParams neutralParams()
{
    TransformParams p;
    p.midiNote = 0.0f;
    return p;
}

bool sameParams(const TransformParams& a, const TransformParams& b)
{
    // The comparison is exact, so the smallest difference in one field counts as a change.
    return a.tiltLeft == b.tiltLeft && a.tiltRight == b.tiltRight && a.varianceScale == b.varianceScale
           && a.smoothLeftFrames == b.smoothLeftFrames && a.smoothRightFrames == b.smoothRightFrames
           && a.midiNote == b.midiNote && a.deltaScale == b.deltaScale && a.deltaOffset == b.deltaOffset;
}
} // namespace

void PitchToolController::setProject(Project* newProject) { project = newProject; }

std::vector<Note*> PitchToolController::getTargetNotes() const
{
    std::vector<Note*> notes;
    notes.reserve(targetNoteIds.size());
    for (auto id : targetNoteIds)
        notes.push_back(project != nullptr && id != 0 ? project->findNoteById(id) : nullptr);
    return notes;
}

bool PitchToolController::mouseDown(const juce::MouseEvent& e, const PitchToolHandles& handles,
                                    const std::vector<Note*>& selectedNotes, const CoordinateMapper&)
{
    const auto position = e.position;
    const int index = handles.hitTest(position.x, position.y, PitchToolHandles::hitRadius);
    // Returning false leaves the state untouched and tells the caller that the press was not
    // taken.
    if (index < 0 || selectedNotes.empty())
        return false;

    if (project != nullptr)
        project->assignMissingNoteIds();
    activeHandleType = handles.handles[(size_t) index].type;
    targetNoteIds.clear();
    paramsAtPress.clear();
    for (auto* note : selectedNotes)
    {
        targetNoteIds.push_back(note != nullptr ? note->id : 0);
        // midiNote is stored without the mean of the two tilts. A note at 61 with tilts 0 and 2 is
        // kept as 60; if the right tilt is dragged to 4, applyOperation gives 60 + 2 = 62.
        paramsAtPress.push_back(note != nullptr
                                    ? TransformParams::of(*note, note->midiNote - (note->tiltLeft + note->tiltRight) / 2.0f)
                                    : neutralParams());
    }
    dragStartPosition = position;
    isDragging = true;

    savedDelta.clear();
    savedF0.clear();
    if (project != nullptr)
    {
        // If every selected note is null, these extremes remain and the copy loop below does not
        // run.
        int start = std::numeric_limits<int>::max();
        int end = std::numeric_limits<int>::min();
        for (auto* note : selectedNotes)
            if (note != nullptr)
            {
                start = std::min(start, note->startFrame);
                end = std::max(end, note->endFrame);
            }
        const auto& audio = project->audioData;
        savedStartFrame = std::max(start, 0);
        for (int i = savedStartFrame; i < end; ++i)
        {
            // Frames past the end of a curve are stored as 0 so that index k always means
            // savedStartFrame + k in both copies. cancel skips those frames when writing back.
            savedDelta.push_back((size_t) i < audio.deltaPitch.size() ? audio.deltaPitch[(size_t) i] : 0.0f);
            savedF0.push_back((size_t) i < audio.f0.size() ? audio.f0[(size_t) i] : 0.0f);
        }
    }
    return true;
}

bool PitchToolController::mouseDrag(const juce::MouseEvent& e, std::vector<Note*>&, const CoordinateMapper& mapper)
{
    if (!isDragging)
        return false;
    // The targets come from the stored ids; the note list passed in is not used.
    auto notes = getTargetNotes();
    applyOperation(notes, activeHandleType, e.position.x - dragStartPosition.x, e.position.y - dragStartPosition.y,
                   mapper);
    return true;
}

void PitchToolController::applyOperation(std::vector<Note*>& notes, PitchToolHandles::HandleType type, float dx,
                                         float dy, const CoordinateMapper& mapper)
{
    if (project == nullptr)
        return;

    // Upward movement has a negative dy, so 40 pixels up at 20 pixels per semitone add 2. The
    // lower bound of 1 keeps the divisor from being zero.
    const float tiltChange = -dy / std::max(mapper.pixelsPerSemitone, 1.0f);
    // Both lengths stay within 5 to 50 frames. The left one grows as the pointer moves right and
    // the right one as it moves left: dx = 100 gives a left value of 25, and dx = 300 is held at
    // 50.
    const int smoothLeft = 5 + juce::jlimit(0, 45, (int) (dx * 0.2f));
    const int smoothRight = 5 + juce::jlimit(0, 45, (int) (-dx * 0.2f));

    for (size_t i = 0; i < notes.size() && i < paramsAtPress.size(); ++i)
    {
        auto* note = notes[i];
        if (note == nullptr)
            continue;
        const auto& press = paramsAtPress[i];
        // Each step starts again from the press values, so dx and dy are totals and repeated moves
        // do not add up.
        press.applyTo(*note, false);
        switch (type)
        {
            case PitchToolHandles::TiltLeft: note->tiltLeft = press.tiltLeft + tiltChange; break;
            case PitchToolHandles::TiltRight: note->tiltRight = press.tiltRight + tiltChange; break;
            // 50 pixels up add 0.5 to the scale.
            case PitchToolHandles::Variance: note->varianceScale = press.varianceScale - dy * 0.01f; break;
            case PitchToolHandles::SmoothLeft: note->smoothLeftFrames = smoothLeft; break;
            case PitchToolHandles::SmoothRight: note->smoothRightFrames = smoothRight; break;
            case PitchToolHandles::None:
            default: break;
        }
        // Runs for every handle type, since the stored press pitch has the mean tilt taken out.
        note->midiNote = press.midiNote + (note->tiltLeft + note->tiltRight) / 2.0f;
    }

    PitchCurveProcessor::rebuildDeltaForNotes(*project, presentNotes(notes));

    if (onParametersChanged)
        onParametersChanged();
}

bool PitchToolController::mouseUp(const juce::MouseEvent&, PitchUndoManager* undoManager,
                                  std::function<void(int, int)> onRangeChanged)
{
    if (!isDragging)
        return false;

    auto notes = getTargetNotes();
    std::vector<TransformParams> newParams;
    std::vector<TransformParams> oldParams;
    newParams.reserve(notes.size());
    oldParams.reserve(notes.size());
    bool changed = false;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        newParams.push_back(notes[i] != nullptr ? TransformParams::of(*notes[i], notes[i]->midiNote) : neutralParams());
        auto old = i < paramsAtPress.size() ? paramsAtPress[i] : neutralParams();
        // Puts the mean tilt back so that old and new pitches are in the same form: a stored 60
        // with tilts 0 and 2 is compared as 61.
        old.midiNote = old.midiNote + (old.tiltLeft + old.tiltRight) / 2.0f;
        oldParams.push_back(old);
        changed = changed || (notes[i] != nullptr && !sameParams(newParams.back(), old));
    }

    // A drag that ends where it began: the curves go back exactly and nothing is recorded or marked.
    if (!changed || project == nullptr)
    {
        cancel();
        return false;
    }

    // changed can only become true through a note that is still there, so present has at least one
    // entry and front() is valid.
    const auto present = presentNotes(notes);
    for (auto* note : present)
        note->dirty = true;
    int start = present.front()->startFrame;
    int end = present.front()->endFrame;
    for (auto* note : present)
    {
        start = std::min(start, note->startFrame);
        end = std::max(end, note->endFrame);
    }
    project->setF0DirtyRange(start, end);

    // Gets the list with its nulls, not present, so that each note lines up with its entry in
    // oldParams and newParams.
    if (undoManager != nullptr)
        undoManager->addAction(std::make_unique<PitchToolAction>(project, notes, oldParams, newParams, onRangeChanged));

    if (onRangeChanged)
        for (auto* note : notes)
            if (note != nullptr)
                onRangeChanged(note->startFrame, note->endFrame);

    reset();
    return true;
}

void PitchToolController::cancel()
{
    if (!isDragging)
        return;
    auto notes = getTargetNotes();
    for (size_t i = 0; i < notes.size() && i < paramsAtPress.size(); ++i)
    {
        auto* note = notes[i];
        if (note == nullptr)
            continue;
        const auto& press = paramsAtPress[i];
        press.applyTo(*note, false);
        note->midiNote = press.midiNote + (press.tiltLeft + press.tiltRight) / 2.0f;
    }
    if (project != nullptr)
    {
        auto& audio = project->audioData;
        // The curves are written back from the copies instead of being rebuilt. Each curve has its
        // own bounds check because their lengths may differ.
        for (size_t k = 0; k < savedDelta.size(); ++k)
        {
            const auto i = (size_t) savedStartFrame + k;
            if (i < audio.deltaPitch.size())
                audio.deltaPitch[i] = savedDelta[k];
            if (i < audio.f0.size())
                audio.f0[i] = savedF0[k];
        }
    }
    reset();
}

void PitchToolController::dropGesture() { reset(); }

std::vector<Note*> PitchToolController::presentNotes(const std::vector<Note*>& notes)
{
    std::vector<Note*> present;
    present.reserve(notes.size());
    for (auto* note : notes)
        if (note != nullptr)
            present.push_back(note);
    return present;
}

void PitchToolController::reset()
{
    // savedStartFrame may keep its old value: with the copies empty nothing reads it, and the next
    // press with a project sets it again.
    isDragging = false;
    activeHandleType = PitchToolHandles::None;
    targetNoteIds.clear();
    paramsAtPress.clear();
    savedDelta.clear();
    savedF0.clear();
}
