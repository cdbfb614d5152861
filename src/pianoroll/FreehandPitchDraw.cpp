/*
 * Paints a pitch stroke straight into the project while remembering what it overwrites. Each
 * pointer position goes through applyPitchPoint, which joins it to the previous one and hands
 * single frames to paintFrame; that keeps one edit per frame and one snapshot per note. A coverage
 * table tells which note owns a frame. The stroke ends with commit, which moves the records into
 * an undo step, or with cancel, which writes them back.
 */
#include "pianoroll/FreehandPitchDraw.h"

#include "curves/CurveResampler.h"
#include "model/Project.h"
#include "pianoroll/DrawStrokeAction.h"

#include <cmath>
#include <cstdlib>

namespace
{
constexpr float kFramesPerSecond = 86.1328125f;

// Writes one point into a stroke, filling frames between the stroke and the point with edge values.
void extendStroke(DrawCurve& stroke, int frame, int value)
{
    auto& cents = stroke.cents;
    if (frame < stroke.startFrame)
    {
        cents.insert(cents.begin(), (size_t) (stroke.startFrame - frame), value);
        stroke.startFrame = frame;
        return;
    }
    const int end = stroke.startFrame + (int) cents.size();
    if (frame < end)
    {
        cents[(size_t) (frame - stroke.startFrame)] = value;
        return;
    }
    const int fill = cents.empty() ? value : cents.back();
    cents.insert(cents.end(), (size_t) (frame - end), fill);
    cents.push_back(value);
}

void releaseCurve(std::vector<float>& curve)
{
    curve.clear();
    curve.shrink_to_fit();
}
} // namespace

int FreehandPitchDraw::frameAtX(float x, float pixelsPerSecond)
{
    // The cast drops the fraction: at 100 pixels per second x = 250 is 215.33 and gives frame 215.
    // Positions less than one frame left of zero also give frame 0.
    return (int) (x * kFramesPerSecond / pixelsPerSecond);
}

int FreehandPitchDraw::centsAtY(float y, float pixelsPerSemitone, float subtractedOffset)
{
    // Half a row is added so that row centres give whole semitones: with 45 pixels per semitone
    // and no offset, y = 22.5 gives 8900 cents and y = 67.5 gives 8800.
    const float semitones = (0.5f * pixelsPerSemitone - y) / pixelsPerSemitone - subtractedOffset;
    return (int) std::round(std::fma(semitones, 100.0f, 8900.0f));
}

void FreehandPitchDraw::reset()
{
    edits.clear();
    editIndexByFrame.clear();
    editIndexByFrame.max_load_factor(1.0f);
    lastDrawFrame = -1;
    lastDrawCents = 0;
    currentStroke = nullptr;
    strokes.clear();
    touchedNotes.clear();
    touchedIndexById.clear();
    coverage.clear();
    coverageBuilt = false;
}

void FreehandPitchDraw::startNewPitchCurve(int frame, int cents)
{
    auto stroke = std::make_unique<DrawCurve>();
    stroke->startFrame = frame;
    stroke->cents.push_back(cents);
    strokes.push_back(std::move(stroke));
    // The curve lives on the heap, so this pointer stays valid while the deque grows, until reset
    // empties it.
    currentStroke = strokes.back().get();
    lastDrawFrame = frame;
    lastDrawCents = cents;
}

void FreehandPitchDraw::buildCoverage(const Project& project)
{
    coverage.assign(project.audioData.f0.size(), -1);
    const int n = (int) coverage.size();
    for (size_t i = 0; i < project.notes.size(); ++i)
    {
        const auto& note = project.notes[i];
        if (note.rest)
            continue;
        for (int f = std::max(note.startFrame, 0); f < std::min(note.endFrame, n); ++f)
            if (coverage[(size_t) f] < 0)
                coverage[(size_t) f] = (int32_t) i;
    }
    coverageBuilt = true;
}

int FreehandPitchDraw::noteIndexAt(int frame) const
{
    return frame >= 0 && frame < (int) coverage.size() ? coverage[(size_t) frame] : -1;
}

void FreehandPitchDraw::applyPitchPoint(Project& project, int frame, int cents)
{
    auto& audio = project.audioData;
    if (audio.f0.empty())
        return;
    const size_t n = audio.f0.size();
    // Delta and base curves are padded with zeros up to the length of f0, so each f0 frame has an
    // entry in both.
    if (audio.deltaPitch.size() < n)
        audio.deltaPitch.resize(n, 0.0f);
    if (audio.basePitch.size() < n)
        audio.basePitch.resize(n, 0.0f);
    if (! coverageBuilt || coverage.size() != n)
        buildCoverage(project);

    // The last point is kept, so the next position that lands on a note is joined to it by a line
    // across the gap.
    if (noteIndexAt(frame) < 0)
        return; // outside the curve or between notes

    if (currentStroke == nullptr)
    {
        startNewPitchCurve(frame, cents);
        paintFrame(project, frame, cents);
    }
    else if (lastDrawFrame < 0 || lastDrawFrame == frame)
    {
        extendStroke(*currentStroke, frame, cents);
        paintFrame(project, frame, cents);
    }
    else
    {
        const int count = std::abs(frame - lastDrawFrame);
        const int direction = frame > lastDrawFrame ? 1 : -1;
        // From frame 10 at 6000 cents to frame 14 at 6100 the step is 25, giving 6000, 6025, 6050,
        // 6075 and 6100. The step is counted per frame away from the last point, so a leftward
        // drag changes only the direction.
        const float step = (float) (cents - lastDrawCents) / (float) count;
        for (int i = 0; i <= count; ++i)
        {
            const int f = lastDrawFrame + direction * i;
            if (noteIndexAt(f) < 0)
                continue;
            const int value = (int) std::round(std::fma(step, (float) i, (float) lastDrawCents));
            // Frames skipped above still get fill values in the stroke record, but nothing is
            // painted for them in the project.
            extendStroke(*currentStroke, f, value);
            paintFrame(project, f, value);
        }
    }
    lastDrawFrame = frame;
    lastDrawCents = cents;
}

bool FreehandPitchDraw::coverageHolds(const Project& project, int frame) const
{
    const int index = noteIndexAt(frame);
    if (index < 0 || (size_t) index >= project.notes.size())
        return false;
    const auto& note = project.notes[(size_t) index];
    return ! note.rest && note.startFrame <= frame && frame < note.endFrame;
}

void FreehandPitchDraw::paintFrame(Project& project, int frame, int cents)
{
    // The notes may have changed since the table was built (split, or a history step): look again.
    if (! coverageHolds(project, frame))
    {
        buildCoverage(project);
        // Passing this check also means the frame lies inside f0, because the table has the length
        // of f0. The unchecked access to audio.f0 below relies on that.
        if (! coverageHolds(project, frame))
            return;
    }
    auto& audio = project.audioData;
    const auto f = (size_t) frame;
    // Cents count from MIDI 0, and 5.75 octaves are the 69 semitones up to A4: 6900 cents give
    // exponent 0 and 440 Hz, 8100 give 880 Hz.
    const float newF0 = 440.0f * std::exp2(std::fma((float) cents, 1.0f / 1200.0f, -5.75f));
    // The delta is in semitones above the base pitch: 6150 cents over a base of 60 give 1.5.
    const float newDelta = (float) cents * 0.01f - (f < audio.basePitch.size() ? audio.basePitch[f] : 0.0f);

    const auto found = editIndexByFrame.find(frame);
    if (found != editIndexByFrame.end())
    {
        // A frame painted again keeps its first old values, so undo returns to the state before
        // the stroke and not to an earlier pass of it.
        auto& edit = edits[found->second];
        edit.newF0 = newF0;
        edit.newDelta = newDelta;
        edit.newVoiced = true;
    }
    else
    {
        F0FrameEdit edit;
        edit.frame = frame;
        edit.oldF0 = audio.f0[f];
        edit.newF0 = newF0;
        edit.oldDelta = f < audio.deltaPitch.size() ? audio.deltaPitch[f] : 0.0f;
        edit.newDelta = newDelta;
        edit.oldVoiced = f < audio.voicedMask.size() && audio.voicedMask[f];
        edit.newVoiced = true;
        editIndexByFrame.emplace(frame, edits.size());
        edits.push_back(edit);
    }

    // The note under the frame keeps the drawing in its own analysed curve.
    auto& note = project.notes[(size_t) noteIndexAt(frame)];
    const int length = note.endFrame - note.startFrame;
    if (touchedIndexById.find(note.id) == touchedIndexById.end())
    {
        // The snapshot has to come before the curve is filled, resampled or drawn on below, or
        // cancel and undo would bring back altered values.
        NoteCurves curves;
        curves.noteId = note.id;
        curves.originalBefore = note.originalDeltaPitch;
        curves.deltaBefore = note.deltaPitch;
        curves.drawn = true;
        touchedIndexById.emplace(note.id, touchedNotes.size());
        touchedNotes.push_back(std::move(curves));

        // The drawing is stored at frame minus startFrame, so the curve needs one value per frame
        // of the note. An empty curve is filled to that length and one of another length is
        // resampled.
        if (note.originalDeltaPitch.empty())
        {
            // Start from what the rebuild would have used: the note's stretch of the project curve.
            note.originalDeltaPitch.assign((size_t) length, 0.0f);
            for (int j = 0; j < length; ++j)
            {
                const int g = note.startFrame + j;
                if (g >= 0 && g < (int) audio.deltaPitch.size())
                    note.originalDeltaPitch[(size_t) j] = audio.deltaPitch[(size_t) g];
            }
        }
        else if ((int) note.originalDeltaPitch.size() != length)
            note.originalDeltaPitch = CurveResampler::resampleLinear(note.originalDeltaPitch, length);
        releaseCurve(note.deltaPitch);
    }
    const auto k = (size_t) (frame - note.startFrame);
    if (k < note.originalDeltaPitch.size())
        note.originalDeltaPitch[k] = newDelta;

    audio.f0[f] = newF0;
    if (f < audio.deltaPitch.size())
        audio.deltaPitch[f] = newDelta;
    if (f < audio.voicedMask.size())
        audio.voicedMask[f] = true;
}

std::unique_ptr<UndoableAction> FreehandPitchDraw::commit(Project& project)
{
    if (edits.empty())
        return nullptr;

    int lo = edits.front().frame, hi = lo;
    for (const auto& edit : edits)
    {
        lo = std::min(lo, edit.frame);
        hi = std::max(hi, edit.frame);
    }

    // This also empties the working curves of notes that lie in the stroke's range but were not
    // painted. Their snapshots leave drawn false, so their stroke count stays as it is. A note's
    // end frame is exclusive, hence one that ends exactly at lo is passed over.
    for (auto& note : project.notes)
    {
        if (note.endFrame <= lo || note.startFrame > hi || note.deltaPitch.empty())
            continue;
        if (touchedIndexById.find(note.id) == touchedIndexById.end())
        {
            NoteCurves curves;
            curves.noteId = note.id;
            curves.originalBefore = note.originalDeltaPitch;
            curves.deltaBefore = note.deltaPitch;
            curves.originalAfter = note.originalDeltaPitch;
            touchedIndexById.emplace(note.id, touchedNotes.size());
            touchedNotes.push_back(std::move(curves));
        }
        releaseCurve(note.deltaPitch);
    }

    // Notes drawn on keep the drawing and count as edited for the renderer until the step is undone.
    for (auto& curves : touchedNotes)
        if (auto* note = project.findNoteById(curves.noteId))
        {
            // The after state is taken only now, when all painting is done; redo writes it back.
            curves.originalAfter = note->originalDeltaPitch;
            if (curves.drawn)
                ++note->drawnStrokeCount;
        }

    DrawStrokeAction::widenDirtyRange(project, lo, hi);
    // Both lists are moved out here, so the range had to be taken earlier. The reset that follows
    // also clears the index maps, which would otherwise refer to entries that are gone.
    auto step = std::make_unique<DrawStrokeAction>(project, std::move(edits), std::move(touchedNotes));
    reset();
    return step;
}

void FreehandPitchDraw::cancel(Project& project)
{
    auto& audio = project.audioData;
    // Each frame has a single edit with its value from before the stroke, so the order of writing
    // back does not matter. Curves that were padded keep their new length.
    for (const auto& edit : edits)
    {
        if (edit.frame < 0)
            continue;
        const auto f = (size_t) edit.frame;
        if (f < audio.f0.size())
            audio.f0[f] = edit.oldF0;
        if (f < audio.deltaPitch.size())
            audio.deltaPitch[f] = edit.oldDelta;
        if (f < audio.voicedMask.size())
            audio.voicedMask[f] = edit.oldVoiced;
    }
    for (const auto& curves : touchedNotes)
        if (auto* note = project.findNoteById(curves.noteId))
        {
            note->originalDeltaPitch = curves.originalBefore;
            note->deltaPitch = curves.deltaBefore;
        }
    reset();
}
