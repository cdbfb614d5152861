// Piano-roll gestures on a 5-minute take with 3,000 notes; each must fit one 16 ms frame.

#include "support/RollTake.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/SelectHandler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
// Times the roll's select handler on made-up mouse events; no benchmark calls a paint. Each one
// builds its own Roll, which ties a take, an undo history and the component together, and picks
// its pointer position and selection before the timed loop. Gestures that commit end each
// iteration on an undo, so the next starts from the same notes, while the drag-step ones press
// once and time only the moves.
constexpr int kTakeFrames = 25840; // 300 s
constexpr int kNotes = 3000;

std::unique_ptr<Project> makeTake() { return makeRollTake(kTakeFrames, kNotes, false); }

// Members are destroyed in reverse order, so gui stays first and roll last: JUCE is up before the
// component exists, and the project and history it is given outlive it.
struct Roll
{
    Roll()
    {
        roll.setBounds(0, 0, 1238, 700);
        roll.setProject(project.get());
        history.setProject(project.get());
        roll.setUndoManager(&history);
        roll.setPixelsPerSecond(20.0f, false);
        roll.setPixelsPerSemitone(8.0f, -1.0f);
    }
    juce::MouseEvent event(float x, float y)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        // The press position equals the current one, so the event itself shows no drag distance;
        // the handler gets the pointer from the x and y passed beside it.
        return { source, { x, y }, {}, 0, 0, 0, 0, 0, &roll, &roll, juce::Time(), { x, y }, juce::Time(), 1, false };
    }
    void selectRange(int first, int count)
    {
        project->deselectAllNotes();
        for (int i = first; i < first + count; ++i)
            project->notes[(size_t) i].selected = true;
    }
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<Project> project = makeTake();
    PitchUndoManager history;
    PianoRollComponent roll;
};

void BM_SingleNoteDragStepAndCommit(benchmark::State& state)
{
    Roll r;
    auto& h = r.roll.getSelectHandler();
    const auto c = r.roll.getCoordinateMapper().getNoteBounds(r.project->notes[1500]).getCentre();
    for (auto _ : state)
    {
        h.mouseDown(r.event(c.x, c.y), c.x, c.y);
        h.mouseDrag(r.event(c.x, c.y - 8), c.x, c.y - 8);
        h.mouseUp(r.event(c.x, c.y - 8), c.x, c.y - 8);
        // Ending on an undo puts the note back under c, which is computed once; at 8 px per
        // semitone each drag lifts it by one.
        r.history.undo();
        r.history.redo();
        r.history.undo();
    }
}
BENCHMARK(BM_SingleNoteDragStepAndCommit)->Unit(benchmark::kMillisecond);

void BM_MultiNoteDrag500StepAndCommit(benchmark::State& state)
{
    Roll r;
    auto& h = r.roll.getSelectHandler();
    r.selectRange(1000, 500);
    // Note 1200 lies inside the selected 1000 to 1499, so the press lands on the selection.
    const auto c = r.roll.getCoordinateMapper().getNoteBounds(r.project->notes[1200]).getCentre();
    for (auto _ : state)
    {
        h.mouseDown(r.event(c.x, c.y), c.x, c.y);
        h.mouseDrag(r.event(c.x, c.y - 8), c.x, c.y - 8);
        h.mouseUp(r.event(c.x, c.y - 8), c.x, c.y - 8);
        r.history.undo();
        r.history.redo();
        r.history.undo();
    }
}
BENCHMARK(BM_MultiNoteDrag500StepAndCommit)->Unit(benchmark::kMillisecond);

void BM_BoxSelectionDragStep(benchmark::State& state)
{
    Roll r;
    auto& h = r.roll.getSelectHandler();
    h.mouseDown(r.event(1.0f, 1.0f), 1.0f, 1.0f);
    float x = 2000.0f;
    for (auto _ : state)
    {
        // x runs 2007, 2014 and so on to 5003, then falls back to 2000 under the same unreleased
        // press.
        x = x > 5000.0f ? 2000.0f : x + 7.0f;
        h.mouseDrag(r.event(x, 470.0f), x, 470.0f);
    }
}
BENCHMARK(BM_BoxSelectionDragStep)->Unit(benchmark::kMillisecond);

void BM_DoubleClickSnap500(benchmark::State& state)
{
    Roll r;
    // Written only once, so the closing undo in the loop has to bring 0.3 back for the next snap.
    for (int i = 1000; i < 1500; ++i)
        r.project->notes[(size_t) i].pitchOffset = 0.3f;
    r.selectRange(1000, 500);
    auto& h = r.roll.getSelectHandler();
    const auto c = r.roll.getCoordinateMapper().getNoteBounds(r.project->notes[1200]).getCentre();
    for (auto _ : state)
    {
        h.mouseDoubleClick(r.event(c.x, c.y), c.x, c.y);
        r.history.undo();
        r.history.redo();
        r.history.undo();
    }
}
BENCHMARK(BM_DoubleClickSnap500)->Unit(benchmark::kMillisecond);

void BM_PitchToolDragStep500(benchmark::State& state)
{
    Roll r;
    r.selectRange(1000, 500);
    // selectRange sets only the notes' flags, so the handles are updated here before front() reads
    // them; front() needs a non-empty list.
    r.roll.updatePitchToolHandlesFromSelection();
    auto& tools = r.roll.getPitchToolController();
    const auto at = r.roll.getPitchToolHandles().handles.front().bounds.getCentre();
    auto& h = r.roll.getSelectHandler();
    h.mouseDown(r.event(at.x, at.y), at.x, at.y);
    float dy = 0.0f;
    for (auto _ : state)
    {
        dy = dy < -40.0f ? 0.0f : dy - 1.0f;
        h.mouseDrag(r.event(at.x, at.y + dy), at.x, at.y + dy);
    }
    benchmark::DoNotOptimize(tools.isDragging);
}
BENCHMARK(BM_PitchToolDragStep500)->Unit(benchmark::kMillisecond);
} // namespace
