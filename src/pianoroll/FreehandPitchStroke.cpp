/*
 * Draws a freehand pitch stroke into the project's frame curves, to be committed or reverted as a
 * whole. applyPitchPoint joins the points by straight lines and feeds each frame both to the
 * stroke record and to paintFrame, which saves the old values before overwriting them. commit
 * widens the dirty range and gives a copy of the edits to the undo manager, if there is one;
 * revert writes the old values back. Once edits are committed or reverted the state is reset, and
 * the next point begins a new stroke.
 */
#include "pianoroll/FreehandPitchStroke.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"

#include <algorithm>
#include <cmath>

namespace
{
void widenDirty(Project& project, int lo, int hi)
{
    // A negative bound means unset, and the end is exclusive: a dirty range of 10 to 20 widened by
    // frames 15 to 30 keeps start 10 and gets end 31.
    if (project.f0DirtyStart < 0 || project.f0DirtyStart > lo)
        project.f0DirtyStart = lo;
    if (project.f0DirtyEnd < 0 || project.f0DirtyEnd <= hi)
        project.f0DirtyEnd = hi + 1;
}
} // namespace

FreehandPitchStroke::FreehandPitchStroke() { editIndexByFrame.max_load_factor(1.0f); }

void FreehandPitchStroke::startNewPitchCurve(int frame, int cents)
{
    auto curve = std::make_unique<DrawCurve>();
    curve->startFrame = frame;
    curve->generation = 1;
    curve->cents.push_back(cents);
    // The raw pointer is taken before the move; the curve keeps its heap address when strokes
    // takes ownership.
    currentStroke = curve.get();
    strokes.push_back(std::move(curve));
    lastDrawFrame = frame;
    lastDrawCents = cents;
}

void FreehandPitchStroke::extendStroke(int frame, int cents)
{
    if (currentStroke == nullptr)
        return;
    auto& curve = *currentStroke;
    if (curve.cents.empty())
    {
        curve.startFrame = frame;
        curve.cents.push_back(cents);
        return;
    }
    if (frame < curve.startFrame)
    {
        // Frames in front of the stroke all take the new value: moving the start from 10 to 7
        // inserts three copies.
        curve.cents.insert(curve.cents.begin(), (size_t) (curve.startFrame - frame), cents);
        curve.startFrame = frame;
        return;
    }
    const int index = frame - curve.startFrame;
    if (index < (int) curve.cents.size())
    {
        curve.cents[(size_t) index] = cents;
        return;
    }
    // The gap repeats the last value and the push then lands exactly on index: with two values and
    // index 4, two copies are added and the new value becomes the fifth.
    curve.cents.resize((size_t) index, curve.cents.back());
    curve.cents.push_back(cents);
}

void FreehandPitchStroke::paintFrame(Project& project, int frame, int cents)
{
    auto& audio = project.audioData;
    // The frame must lie inside f0, which is read unchecked below. applyPitchPoint ensures it,
    // since interpolated frames lie between two accepted ones.
    const auto f = (size_t) frame;
    // For example, 5700 cents give an exponent of -1 and so 220 Hz.
    const float newF0 = 440.0f * std::exp2(std::fma((float) cents, 1.0f / 1200.0f, -5.75f));
    const float newDelta = (float) cents * 0.01f - (f < audio.basePitch.size() ? audio.basePitch[f] : 0.0f);

    const auto found = editIndexByFrame.find(frame);
    if (found != editIndexByFrame.end())
    {
        auto& edit = drawEdits[found->second];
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
        editIndexByFrame.emplace(frame, drawEdits.size());
        drawEdits.push_back(edit);
        for (auto& note : project.notes)
            if (note.startFrame <= frame && frame < note.endFrame && !note.deltaPitch.empty())
            {
                // Swapping with an empty temporary also frees the memory, which clear alone would
                // not do.
                std::vector<float>().swap(note.deltaPitch);
                break;
            }
    }

    audio.f0[f] = newF0;
    if (f < audio.deltaPitch.size())
        audio.deltaPitch[f] = newDelta;
    if (f < audio.voicedMask.size())
        audio.voicedMask[f] = true;
}

void FreehandPitchStroke::applyPitchPoint(Project& project, int frame, int cents)
{
    auto& audio = project.audioData;
    const int n = (int) audio.f0.size();
    if (n == 0)
        return;
    if ((int) audio.deltaPitch.size() < n)
        audio.deltaPitch.resize((size_t) n, 0.0f);
    if ((int) audio.basePitch.size() < n)
        audio.basePitch.resize((size_t) n, 0.0f);
    if (frame < 0 || frame >= n)
        return;

    if (currentStroke == nullptr)
    {
        startNewPitchCurve(frame, cents);
        paintFrame(project, frame, cents);
        return;
    }

    if (lastDrawFrame < 0 || lastDrawFrame == frame)
    {
        extendStroke(frame, cents);
        paintFrame(project, frame, cents);
    }
    else
    {
        const int count = std::abs(frame - lastDrawFrame);
        const float step = (float) (cents - lastDrawCents) / (float) count;
        const int direction = frame > lastDrawFrame ? 1 : -1;
        for (int i = 0; i <= count; ++i)
        {
            // Each value is computed from the line's start, so rounding errors do not add up: 6000
            // to 6100 over three frames gives 6000, 6033, 6067, 6100.
            const int v = (int) std::round(std::fma(step, (float) i, (float) lastDrawCents));
            const int f = lastDrawFrame + direction * i;
            extendStroke(f, v);
            paintFrame(project, f, v);
        }
    }
    lastDrawFrame = frame;
    lastDrawCents = cents;
}

bool FreehandPitchStroke::commit(Project& project, PitchUndoManager* undoManager)
{
    if (drawEdits.empty())
        return false;

    int lo = drawEdits.front().frame;
    int hi = lo;
    for (const auto& edit : drawEdits)
    {
        lo = std::min(lo, edit.frame);
        hi = std::max(hi, edit.frame);
    }
    for (auto& note : project.notes)
        if (note.endFrame > lo && note.startFrame <= hi)
            std::vector<float>().swap(note.deltaPitch);

    widenDirty(project, lo, hi);

    if (undoManager != nullptr)
    {
        auto& audio = project.audioData;
        // The callback keeps this pointer and the action gets pointers to the project's curves, so
        // the project must outlive the undo entry.
        Project* owner = &project;
        undoManager->addAction(std::make_unique<F0EditAction>(&audio.f0, &audio.deltaPitch, &audio.voicedMask, drawEdits,
                                                              [owner](int first, int last) {
                                                                  widenDirty(*owner, std::min(first, last),
                                                                             std::max(first, last));
                                                              }));
    }
    reset();
    return true;
}

void FreehandPitchStroke::revert(Project& project)
{
    auto& audio = project.audioData;
    for (auto it = drawEdits.rbegin(); it != drawEdits.rend(); ++it)
    {
        if (it->frame < 0)
            continue;
        // The size checks below skip frames that a curve no longer has or never had, such as those
        // of a shorter voicing mask.
        const auto f = (size_t) it->frame;
        if (f < audio.f0.size())
            audio.f0[f] = it->oldF0;
        if (f < audio.deltaPitch.size())
            audio.deltaPitch[f] = it->oldDelta;
        if (f < audio.voicedMask.size())
            audio.voicedMask[f] = it->oldVoiced;
    }
    reset();
}

void FreehandPitchStroke::reset()
{
    drawEdits.clear();
    editIndexByFrame.clear();
    lastDrawFrame = -1;
    lastDrawCents = 0;
    // It points at a curve owned by strokes, so the two are cleared together.
    currentStroke = nullptr;
    strokes.clear();
}
