// A whole roll paint in its pass order into a 1920 x 1080 image, 2,000 notes on a 10-minute take,
// at three zooms, with a note hovered, during a drag step and while scrolling; a drag of 500 of
// 3,000 notes beside the same roll idle; and the overview strip's static picture of the same
// take. A roll paint must fit half a 16 ms frame.

#include "support/RollTake.h"
#include "model/Project.h"
#include "pianoroll/OverviewPanel.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/SelectHandler.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

namespace
{
constexpr int kTakeFrames = 51680; // 600 s
constexpr int kNotes = 2000;

std::unique_ptr<Project> makeTenMinuteTake() { return makeRollTake(kTakeFrames, kNotes, true); }

struct PaintedRoll
{
    explicit PaintedRoll(float pixelsPerSecond)
    {
        roll.setBounds(0, 0, 1920, 1080);
        roll.setProject(project.get());
        roll.setPixelsPerSecond(pixelsPerSecond, false);
        roll.fitPitchRangeToView(50.0f, 70.0f);
        roll.setScrollX(300.0 * pixelsPerSecond);
        project->notes[(size_t) kNotes / 2].selected = true;
        project->notes[(size_t) kNotes / 2 + 1].selected = true;
        project->loopRangeStart = 300.0;
        project->loopRangeEnd = 302.0;
        project->loopEnabled = true;
    }
    void paintOnce()
    {
        juce::Graphics g(image);
        roll.paintEntireComponent(g, false);
    }
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<Project> project = makeTenMinuteTake();
    PianoRollComponent roll;
    juce::Image image { juce::Image::ARGB, 1920, 1080, true };
};

void BM_WholeRollPaint(benchmark::State& state)
{
    PaintedRoll painted((float) state.range(0));
    painted.paintOnce(); // fills the renderers' caches, as the first paint after a load does
    for (auto _ : state)
        painted.paintOnce();
}
BENCHMARK(BM_WholeRollPaint)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

// The same with the pointer over a note, whose hover glow is drawn under the pitch curves.
void BM_HoveredRollPaint(benchmark::State& state)
{
    PaintedRoll painted((float) state.range(0));
    painted.roll.setHoveredNote(&painted.project->notes[(size_t) kNotes / 2 + 3]);
    painted.paintOnce();
    for (auto _ : state)
        painted.paintOnce();
}
BENCHMARK(BM_HoveredRollPaint)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

// One drag step: the dragged note moves by a little and the roll paints again.
void BM_DragStepPaint(benchmark::State& state)
{
    PaintedRoll painted(100.0f);
    painted.paintOnce();
    auto& note = painted.project->notes[(size_t) kNotes / 2];
    float offset = 0.0f;
    for (auto _ : state)
    {
        offset = offset > 1.0f ? 0.0f : offset + 0.05f;
        note.pitchOffset = offset;
        painted.roll.invalidateBasePitchCache();
        painted.paintOnce();
    }
}
BENCHMARK(BM_DragStepPaint)->Unit(benchmark::kMillisecond);

// A paint after each one-pixel scroll, as while the view follows the playhead: nothing drawn
// before can be reused.
void BM_ScrollStepPaint(benchmark::State& state)
{
    PaintedRoll painted((float) state.range(0));
    painted.paintOnce();
    const double start = painted.roll.getScrollX();
    double offset = 0.0;
    for (auto _ : state)
    {
        offset = offset > 200.0 ? 0.0 : offset + 1.0;
        painted.roll.setScrollX(start + offset);
        painted.paintOnce();
    }
}
BENCHMARK(BM_ScrollStepPaint)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond);

// 500 of 3,000 notes selected on a 5-minute take at 20 px/s: range 0 paints the roll idle, range 1
// paints it after each step of a drag of the whole selection. A drag step should cost at most
// half as much again as an idle paint.
void BM_MultiNoteDragPaint(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    auto project = makeRollTake(25840, 3000, true);
    PianoRollComponent roll;
    roll.setBounds(0, 0, 1920, 1080);
    roll.setProject(project.get());
    roll.setPixelsPerSecond(20.0f, false);
    roll.fitPitchRangeToView(50.0f, 70.0f);
    roll.setScrollX(90.0 * 20.0);
    for (int i = 1000; i < 1500; ++i)
        project->notes[(size_t) i].selected = true;
    juce::Image image(juce::Image::ARGB, 1920, 1080, true);
    auto paint = [&] {
        juce::Graphics g(image);
        roll.paintEntireComponent(g, false);
    };
    const bool dragging = state.range(0) != 0;
    const auto c = roll.getCoordinateMapper().getNoteBounds(project->notes[1200]).getCentre();
    auto source = juce::Desktop::getInstance().getMainMouseSource();
    auto event = [&](float y) {
        const juce::Point<float> at(c.x, y);
        return juce::MouseEvent(source, at, {}, 0, 0, 0, 0, 0, &roll, &roll, juce::Time(), at, juce::Time(), 1, false);
    };
    auto& handler = roll.getSelectHandler();
    if (dragging)
    {
        handler.mouseDown(event(c.y), c.x, c.y);
        if (! roll.getPitchEditor().isMultiNoteDragging)
            state.SkipWithError("the press did not start a drag of the selection");
    }
    paint();
    float dy = 0.0f;
    for (auto _ : state)
    {
        if (dragging)
        {
            dy = dy > 40.0f ? 0.0f : dy + 3.0f;
            handler.mouseDrag(event(c.y - dy), c.x, c.y - dy);
        }
        paint();
    }
}
BENCHMARK(BM_MultiNoteDragPaint)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The first paint of a roll just given a take of 1, 15 or 60 minutes, at 1280 x 800 and the
// default zoom, as after an open: every cache is empty. Its cost should follow what is visible,
// not the take's length.
void BM_FirstRollPaintAfterOpen(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    const int minutes = (int) state.range(0);
    auto project = makeRollTake(minutes * 60 * 44100 / 512, minutes * 200, true);
    juce::Image image(juce::Image::ARGB, 1280, 800, true);
    for (auto _ : state)
    {
        state.PauseTiming();
        auto roll = std::make_unique<PianoRollComponent>();
        roll->setBounds(0, 0, 1280, 800);
        roll->setProject(project.get());
        state.ResumeTiming();
        juce::Graphics g(image);
        roll->paintEntireComponent(g, false);
        state.PauseTiming();
        roll.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_FirstRollPaintAfterOpen)->Arg(1)->Arg(15)->Arg(60)->Unit(benchmark::kMillisecond);

// The overview's static picture, rebuilt whole after each live edit; reported against a frame.
void BM_OverviewStaticPicture(benchmark::State& state)
{
    juce::ScopedJuceInitialiser_GUI gui;
    auto project = makeTenMinuteTake();
    OverviewPanel overview;
    overview.setBounds(0, 0, 1906, 78);
    overview.setProject(project.get());
    juce::Image image(juce::Image::ARGB, 1906, 78, true);
    double seconds = 0.0;
    for (auto _ : state)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        juce::Graphics g(image);
        overview.paintStaticContent(g);
        seconds += (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
    }
    state.counters["frame_fraction"] = benchmark::Counter(seconds / 0.016 / (double) state.iterations());
}
BENCHMARK(BM_OverviewStaticPicture)->Unit(benchmark::kMillisecond);
} // namespace
