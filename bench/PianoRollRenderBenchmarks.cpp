// The piano roll's renderers in one paint of a long take, the background waveform after a 1 px
// scroll, and a freehand stroke over 10,000 frames with its commit and undo.
#include "curves/PitchCurveProcessor.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/FreehandPitchDraw.h"
#include "pianoroll/renderers/GridRenderer.h"
#include "pianoroll/renderers/NoteRenderer.h"
#include "pianoroll/renderers/PianoKeysRenderer.h"
#include "pianoroll/renderers/PitchCurveRenderer.h"
#include "pianoroll/renderers/TimelineRenderer.h"
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>

namespace
{
// Builds one synthetic take and times drawing and editing code on it directly, without a roll
// component. The paint benchmarks share a CoordinateMapper by pointer with their renderers, so
// changing its scroll or zoom changes what the next draw shows. The stroke benchmark uses no
// renderer: it writes points into the project, commits them to a history and undoes them, which
// leaves the take ready for the next iteration.
constexpr int kNotes = 2000;
constexpr int kNoteFrames = 20;
constexpr int kGapFrames = 4;
// 2,000 slots of 24 frames plus 100 make 48,100 frames, or about 558 s at 512 samples per frame
// and 44.1 kHz. The last note ends at frame 47,996, so a short tail has a curve but no note.
constexpr int kFrames = kNotes * (kNoteFrames + kGapFrames) + 100;

// 2,000 sung notes (about 9 minutes) with a wavering curve and a voice-like waveform.
Project longTake()
{
    return [] {
        Project p;
        auto& a = p.audioData;
        a.originalWaveform.setSize(1, kFrames * 512);
        a.originalWaveform.forEachWritablePiece(0, 0, kFrames * 512, [](float* x, int64_t at, int n) {
            for (int k = 0; k < n; ++k)
            {
                // The phase comes from the position in the whole take, not in the piece, so the
                // wave runs on across piece borders. The slow factor swings between 0.2 and 1,
                // which keeps peaks between 0.06 and 0.3.
                const auto i = (float) (at + k);
                x[k] = 0.3f * std::sin(0.031f * i) * (0.6f + 0.4f * std::sin(0.0004f * i));
            }
        });
        a.waveform = a.originalWaveform;
        a.voicedMask.assign(kFrames, true);
        std::vector<float> f0(kFrames);
        for (int i = 0; i < kNotes; ++i)
            p.addNote(Note(i * (kNoteFrames + kGapFrames), i * (kNoteFrames + kGapFrames) + kNoteFrames,
                           55.0f + (float) (i % 12)));
        for (int f = 0; f < kFrames; ++f)
        {
            // Dividing by the slot length gives the same note index as the loop above, so the
            // curve wavers within 0.2 semitones of its note and holds that pitch through the gap.
            // Frame 50 is in slot 2: 57 + 0.2 * sin(15) is about 57.13, or 221.7 Hz.
            const float midi = 55.0f + (float) ((f / (kNoteFrames + kGapFrames)) % 12) + 0.2f * std::sin(0.3f * (float) f);
            f0[(size_t) f] = 440.0f * std::exp2((midi - 69.0f) / 12.0f);
        }
        // Comes last because it is handed the project itself, with its notes and voiced mask
        // already in place.
        PitchCurveProcessor::rebuildCurvesFromSource(p, f0);
        return p;
    }();
}

void BM_RollRenderersOnePaint(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI gui; // fonts of the ruler and labels
    auto project = longTake();
    CoordinateMapper mapper;
    mapper.pixelsPerSecond = (float) state.range(0);
    mapper.pixelsPerSemitone = 18.0f;
    // One slot lasts about 0.28 s, so it is 5.6 px wide at 20 px/s and 139 px at 500 px/s; the
    // zoom thus decides how many notes a paint covers.
    mapper.scrollX = mapper.pixelsPerSecond * 60.0; // one minute in
    mapper.scrollY = 0.0;
    GridRenderer grid(&mapper);
    grid.project = &project;
    WaveformBackgroundRenderer waveform(&mapper);
    waveform.setProject(&project);
    NoteRenderer notes(&mapper, nullptr, nullptr, nullptr, nullptr);
    notes.setProject(&project);
    // Points into the notes vector, so no note may be added or removed while the renderer holds
    // it.
    notes.hoveredNote = &project.notes[(size_t) kNotes / 2];
    PitchCurveRenderer curves(&mapper, nullptr, nullptr);
    curves.setProject(&project);
    PianoKeysRenderer keys(&mapper);
    TimelineRenderer timeline(&mapper);

    GridRenderer::Params gridParams;
    gridParams.gridStepSeconds = 0.125;
    gridParams.beatSeconds = 0.5;
    gridParams.barSeconds = 2.0;
    gridParams.viewWidth = 1920;
    gridParams.visibleWidth = 1920 - 38;
    gridParams.visibleHeight = 1080 - 34;
    PitchCurveRenderer::Params curveParams;
    curveParams.viewWidth = 1920;
    TimelineRenderer::TimelineParams rulerParams;
    rulerParams.viewWidth = 1920;
    TimelineRenderer::LoopParams loopParams;
    loopParams.viewWidth = 1920;

    juce::Image image(juce::Image::ARGB, 1920, 1080, true);
    for (auto _ : state)
    {
        juce::Graphics g(image);
        {
            juce::Graphics::ScopedSaveState s(g);
            // The clip is set before the origin moves, so it is in image pixels. At 100 px/s
            // scrollX is 6000 and the origin becomes -5970, which puts content x 6000 at pixel 30.
            g.reduceClipRegion(30, 34, 1890, 1046);
            g.setOrigin(30 - (int) mapper.scrollX, 34 - (int) mapper.scrollY);
            gridParams.drawRows = true;
            gridParams.drawLines = false;
            grid.draw(g, gridParams);
        }
        // Drawn between the grid's two passes, over the rows but under the lines. It takes its
        // area in image pixels, so the scrolled origin must have been restored by the closing
        // brace above.
        waveform.draw(g, { 30, 34, 1890, 1046 });
        {
            juce::Graphics::ScopedSaveState s(g);
            g.reduceClipRegion(30, 34, 1890, 1046);
            g.setOrigin(30 - (int) mapper.scrollX, 34 - (int) mapper.scrollY);
            gridParams.drawRows = false;
            gridParams.drawLines = true;
            grid.draw(g, gridParams);
            notes.draw(g, NoteRenderer::Pass::Bodies, false, 1920);
            notes.draw(g, NoteRenderer::Pass::HoverHighlight, false, 1920);
            notes.draw(g, NoteRenderer::Pass::HoveredBody, false, 1920);
            // The curves go over the note bodies and under the overlays, so this order decides
            // what stays visible.
            curves.draw(g, curveParams);
            notes.draw(g, NoteRenderer::Pass::Overlays, false, 1920);
        }
        keys.draw(g, 1080, 0, ScaleModeNone, -1, false);
        timeline.drawTimeline(g, rulerParams);
        timeline.drawLoopTimeline(g, loopParams);
        benchmark::DoNotOptimize(image.getPixelAt(100, 100));
    }
}
BENCHMARK(BM_RollRenderersOnePaint)->Arg(20)->Arg(100)->Arg(500)->Unit(benchmark::kMillisecond);

void BM_BackgroundWaveformAfter1PxScroll(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI gui; // fonts of the ruler and labels
    auto project = longTake();
    CoordinateMapper mapper;
    mapper.pixelsPerSecond = 100.0f;
    WaveformBackgroundRenderer waveform(&mapper);
    waveform.setProject(&project);
    juce::Image image(juce::Image::ARGB, 1920, 1080, true);
    double scroll = 6000.0;
    for (auto _ : state)
    {
        // The scroll moves before each draw and is never wrapped, so no two paints share a
        // position; the first is at 6001, just past one minute.
        mapper.scrollX = (scroll += 1.0);
        juce::Graphics g(image);
        waveform.draw(g, { 30, 34, 1890, 1046 });
    }
}
BENCHMARK(BM_BackgroundWaveformAfter1PxScroll)->Unit(benchmark::kMillisecond);

// Points one frame apart across 10,000 frames, the commit as one undo step, and its undo.
void BM_DrawStroke10000FramesCommitAndUndo(benchmark::State& state)
{
    auto project = longTake();
    PitchUndoManager history;
    history.setProject(&project);
    for (auto _ : state)
    {
        // A new object for each stroke keeps the points of the previous one out of this commit.
        FreehandPitchDraw draw;
        // The values climb from 6000 to 6199 and drop back every 200 frames, so the stroke holds
        // 50 ramps rather than one flat line.
        for (int f = 1000; f < 11000; ++f)
            draw.applyPitchPoint(project, f, 6000 + (f % 200));
        history.addAction(draw.commit(project));
        history.undo();
    }
}
BENCHMARK(BM_DrawStroke10000FramesCommitAndUndo)->Unit(benchmark::kMillisecond);
} // namespace
