// Curve rebuilds that run on the message thread after every note edit, on a 5-minute take.

#include "curves/BasePitchPreview.h"
#include "curves/F0Smoother.h"
#include "curves/PitchCurveProcessor.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace
{
// One value per frame: 300 s give 25839.84 frames, rounded up. The notes, the mel rows, the f0
// curve and the mask all share this length, so change it here only.
constexpr int kTakeFrames = 25840; // 300 s at 86.1328125 frames per second

// Notes spread evenly over the take with small gaps, analysed curves, pitch-tool settings on a
// third of them and an occasional rest.
Project makeTake(int noteCount)
{
    // Seeding with the note count gives the same take on every run of a given size, so timings
    // stay comparable.
    std::mt19937 rng(static_cast<unsigned>(noteCount));
    Project project;
    project.audioData.melSpectrogram.edit().assign(kTakeFrames, std::vector<float>(128, 0.0f));
    project.notes.reserve(static_cast<size_t>(noteCount));
    // The note count must leave a slot of at least 2 frames, or the notes come out empty. 3000
    // notes give slots of 8 frames and 1000 give 25; the division's remainder (1840 or 840 frames)
    // stays without notes at the end of the take.
    const int slot = kTakeFrames / noteCount;
    for (int i = 0; i < noteCount; ++i)
    {
        // The gap is at least 1 frame and at most a quarter of the slot, or 1 if that is less.
        // With 8-frame slots it is 1 or 2, which leaves notes of 7 or 6 frames.
        const int gap = 1 + static_cast<int>(rng() % static_cast<unsigned>(std::max(slot / 4, 1)));
        const int start = i * slot + gap;
        const int end = (i + 1) * slot;
        Note note(start, end, 48.0f + static_cast<float>(rng() % 24));
        // The curve is 0 to 2 frames longer than its note, so the rebuilds also meet curves whose
        // length differs from the note's span.
        note.originalDeltaPitch.resize(static_cast<size_t>(end - start + static_cast<int>(rng() % 3)));
        for (size_t k = 0; k < note.originalDeltaPitch.size(); ++k)
            note.originalDeltaPitch[k] = 0.3f * std::sin(0.4f * static_cast<float>(k) + static_cast<float>(i));
        if (i % 3 == 0)
        {
            note.tiltLeft = 0.5f;
            note.varianceScale = 0.8f;
            note.smoothLeftFrames = 3;
            note.smoothRightFrames = 3;
        }
        // Notes 0, 51, 102 and so on are both rests and carry the tool settings above, as 51 is a
        // multiple of 3 and of 17.
        note.rest = i % 17 == 0;
        project.addNote(std::move(note));
    }
    project.audioData.f0.assign(kTakeFrames, 0.0f);
    return project;
}

void BM_RebuildBaseFromNotes(benchmark::State& state)
{
    Project project = makeTake(static_cast<int>(state.range(0)));
    for (auto _ : state)
    {
        PitchCurveProcessor::rebuildBaseFromNotes(project);
        benchmark::DoNotOptimize(project.audioData.f0.data());
    }
}
BENCHMARK(BM_RebuildBaseFromNotes)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_RebuildBaseFromNotesForDragSelectAll(benchmark::State& state)
{
    Project project = makeTake(static_cast<int>(state.range(0)));
    // One full rebuild before the loop, so the drag variant starts from curves that already match
    // the notes.
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    // These pointers lead into project.notes, so they are taken only after makeTake has added the
    // last note; growing the vector later would leave them dangling.
    std::vector<Note*> all;
    for (auto& note : project.notes)
        all.push_back(&note);
    for (auto _ : state)
    {
        PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, all);
        benchmark::DoNotOptimize(project.audioData.f0.data());
    }
}
BENCHMARK(BM_RebuildBaseFromNotesForDragSelectAll)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_RebuildBaseFromNotesForDragOneNote(benchmark::State& state)
{
    Project project = makeTake(static_cast<int>(state.range(0)));
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    // Needs at least 3 notes to stay in range. With 3000 notes this is index 1501, which is a
    // multiple of neither 3 nor 17.
    const std::vector<Note*> one { &project.notes[project.notes.size() / 2 + 1] };
    for (auto _ : state)
    {
        PitchCurveProcessor::rebuildBaseFromNotesForDrag(project, one);
        benchmark::DoNotOptimize(project.audioData.f0.data());
    }
}
BENCHMARK(BM_RebuildBaseFromNotesForDragOneNote)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_BasePitchPreviewSelectAll(benchmark::State& state)
{
    const Project project = makeTake(static_cast<int>(state.range(0)));
    const auto all = [](const Note&) { return true; };
    for (auto _ : state)
        benchmark::DoNotOptimize(computeBasePitchPreviewRange(project.notes, kTakeFrames, all));
}
BENCHMARK(BM_BasePitchPreviewSelectAll)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond);

// Every other note dragged: the worst case for the preview's smoothing, which cannot skip any
// stretch of the step curve.
void BM_BasePitchPreviewAlternate(benchmark::State& state)
{
    const Project project = makeTake(static_cast<int>(state.range(0)));
    const auto* first = project.notes.data();
    // The index comes from the note's address, so the predicate works only on references to the
    // elements of project.notes themselves, not on copies.
    const auto alternate = [first](const Note& note) { return (&note - first) % 2 == 0; };
    for (auto _ : state)
        benchmark::DoNotOptimize(computeBasePitchPreviewRange(project.notes, kTakeFrames, alternate));
}
BENCHMARK(BM_BasePitchPreviewAlternate)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_RebuildCurvesFromSource(benchmark::State& state)
{
    Project project = makeTake(static_cast<int>(state.range(0)));
    std::vector<float> f0(kTakeFrames);
    // Cycles of 50 frames: 40 voiced ones between 190 and 250, then 10 at zero.
    for (size_t i = 0; i < f0.size(); ++i)
        f0[i] = i % 50 < 40 ? 220.0f + 30.0f * std::sin(0.05f * static_cast<float>(i)) : 0.0f;
    // The mask gets its full length here because the loop below writes by index. It is derived
    // from f0, so the two agree on every frame.
    project.audioData.voicedMask.assign(kTakeFrames, true);
    for (size_t i = 0; i < f0.size(); ++i)
        project.audioData.voicedMask[i] = f0[i] > 0.0f;
    for (auto _ : state)
    {
        PitchCurveProcessor::rebuildCurvesFromSource(project, f0);
        benchmark::DoNotOptimize(project.audioData.f0.data());
    }
}
BENCHMARK(BM_RebuildCurvesFromSource)->Arg(3000)->Unit(benchmark::kMillisecond);

void BM_SmoothF0(benchmark::State& state)
{
    std::vector<float> f0(kTakeFrames);
    std::vector<bool> mask(kTakeFrames);
    for (size_t i = 0; i < f0.size(); ++i)
    {
        // Same 40-of-50 pattern as in the curve rebuild above, but here the mask is decided first
        // and f0 follows it. No project is needed.
        mask[i] = i % 50 < 40;
        f0[i] = mask[i] ? 220.0f + 30.0f * std::sin(0.05f * static_cast<float>(i)) : 0.0f;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(F0Smoother::smoothF0(f0, mask));
}
BENCHMARK(BM_SmoothF0)->Unit(benchmark::kMillisecond);
} // namespace
