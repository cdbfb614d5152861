// One note moved in a 5-minute take of about 1,500 notes, from the request to done(true), with the
// sine fixture vocoder and a message loop that, like the program's own, sleeps until a message
// comes (JUCE's timed pump polls with 1 ms sleeps, which would add up to 1 ms per hand-off). The model's own run on the same range is timed
// apart, so what is left is the synthesizer's work. Counters (milliseconds per edit):
//   total_ms        request to done(true)
//   model_ms        Vocoder::infer on the same mel and F0, run alone
//   non_model_ms    total_ms minus model_ms (includes the message-loop hand-offs)
//   copy_ms         message thread: the job's copies at the request
//   merge_ms        merge thread: blend, gains and clips
//   compose_ms      merge thread: the changed span of the played waveform composed
//   recompose_ms    message thread: clips and composed span swapped in
//   span_samples    samples of the played waveform recomposed (what the engine must reload)
//   full_compose_ms a whole-take composeGlobalWaveform, for comparison
// And select all + one semitone in a 15-minute take, and its undo (see below).

#include "BenchSupport.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "model/Project.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>

namespace
{
constexpr int hop = 512;
using bench::pumpUntil;

constexpr int notesPerPhrase = 10;
constexpr int noteFrames = 14;
constexpr int breathFrames = 30; // unvoiced gap between phrases: ends the range widening

Project makeTake(double seconds)
{
    const int frames = static_cast<int>(seconds * 44100.0 / hop);
    Project p;
    p.audioSha256 = "bench";
    auto& a = p.audioData;
    a.originalWaveform.setSize(1, frames * hop);
    for (int i = 0; i < frames * hop; ++i)
        a.originalWaveform.setSample(0, i, 0.1f * std::sin(static_cast<float>(i) * 0.0313f));
    a.waveform = a.originalWaveform;
    a.melSpectrogram.edit().assign(static_cast<std::size_t>(frames), std::vector<float>(128, 0.0f));
    a.f0.assign(static_cast<std::size_t>(frames), 220.0f);
    a.basePitch.assign(static_cast<std::size_t>(frames), 57.0f);
    a.deltaPitch.assign(static_cast<std::size_t>(frames), 0.0f);
    a.voicedMask.assign(static_cast<std::size_t>(frames), false);

    const int phraseFrames = notesPerPhrase * noteFrames + breathFrames;
    for (int phrase = 0; (phrase + 1) * phraseFrames <= frames; ++phrase)
        for (int k = 0; k < notesPerPhrase; ++k)
        {
            const int start = breathFrames + phrase * phraseFrames + k * noteFrames;
            std::fill(a.voicedMask.begin() + start, a.voicedMask.begin() + start + noteFrames, true);
            Note n(start, start + noteFrames, 57.0f);
            n.srcClipWaveform.assign(static_cast<std::size_t>(noteFrames * hop), 0.0f);
            p.addNote(std::move(n));
        }
    return p;
}

double msSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// The fixture vocoder and a synthesizer bound to a take of the given length.
struct Rig
{
    explicit Rig(double seconds) : project(makeTake(seconds))
    {
        juce::MessageManager::getInstance();
        loaded = vocoder.loadModel(juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder/vocoder_sine.onnx"));
        synth.vocoder = &vocoder;
        synth.setProject(&project);
    }
    Vocoder vocoder;
    Project project;
    IncrementalSynthesizer synth;
    bool loaded = false;
};

std::unique_ptr<Rig> makeRig(benchmark::State& state, double seconds)
{
    bench::useScratchLogFolder();
    auto rig = std::make_unique<Rig>(seconds);
    if (rig->loaded)
        return rig;
    state.SkipWithError("fixture vocoder missing");
    return nullptr;
}

// What a finished drag leaves behind: the new pitch in the note and the base curve, the mark.
void moveNote(Project& project, Note& n, float semitones)
{
    n.midiNote += semitones;
    for (int f = n.startFrame; f < n.endFrame; ++f)
        project.audioData.basePitch[static_cast<std::size_t>(f)] += semitones;
    n.synthWaveform.clear();
    n.dirty = true;
}

void BM_IncrementalOneNoteMovedInFiveMinutes(benchmark::State& state)
{
    auto rig = makeRig(state, 300.0);
    if (rig == nullptr)
        return;
    auto& project = rig->project;
    auto& synth = rig->synth;

    const std::size_t target = project.notes.size() / 2;
    double total = 0.0, model = 0.0, copy = 0.0, merge = 0.0, compose = 0.0, recompose = 0.0, span = 0.0;
    float shift = 2.0f;
    for (auto _ : state)
    {
        state.PauseTiming();
        Note& n = project.notes[target];
        moveNote(project, n, shift);
        shift = -shift;

        // The model alone on the range the job will send.
        const auto range = synth.computeSynthesisRange(n.startFrame, n.endFrame);
        const std::vector<std::vector<float>> mel(project.audioData.melSpectrogram.begin() + range.first,
                                                  project.audioData.melSpectrogram.begin() + range.second);
        const auto f0 = project.getAdjustedF0ForRange(range.first, range.second);
        const auto modelStart = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(rig->vocoder.infer(mel, f0));
        model += msSince(modelStart);
        state.ResumeTiming();

        std::optional<bool> outcome;
        const auto start = std::chrono::steady_clock::now();
        synth.synthesizeRegion(nullptr, [&](bool ok) { outcome = ok; });
        pumpUntil([&] { return outcome.has_value(); });
        total += msSince(start);
        if (! *outcome)
        {
            state.SkipWithError("job failed");
            return;
        }
        const auto t = synth.getLastTimings();
        copy += t.copyMs;
        merge += t.mergeMs;
        compose += t.composeMs;
        recompose += t.recomposeMs;
        span += static_cast<double>(synth.getLastChangedSpan().getLength());
    }

    const auto fullStart = std::chrono::steady_clock::now();
    project.composeGlobalWaveform();
    const double full = msSince(fullStart);

    const auto n = static_cast<double>(state.iterations());
    state.counters["total_ms"] = total / n;
    state.counters["model_ms"] = model / n;
    state.counters["non_model_ms"] = (total - model) / n;
    state.counters["copy_ms"] = copy / n;
    state.counters["merge_ms"] = merge / n;
    state.counters["compose_ms"] = compose / n;
    state.counters["recompose_ms"] = recompose / n;
    state.counters["span_samples"] = span / n;
    state.counters["full_compose_ms"] = full;
    state.counters["notes"] = static_cast<double>(project.notes.size());
}
} // namespace

BENCHMARK(BM_IncrementalOneNoteMovedInFiveMinutes)->Unit(benchmark::kMillisecond)->Iterations(20);

// Select all and one semitone up in a 15-minute take, then its undo (one semitone down), each
// rendered. Measured per step: the message thread's part (the request, and the clips and composed
// span swapped in), the slower step of the two as max_message_ms; and the merge thread's
// composition of the span as compose_ms.
void BM_IncrementalSelectAllSemitoneInFifteenMinutes(benchmark::State& state)
{
    auto rig = makeRig(state, 900.0);
    if (rig == nullptr)
        return;
    auto& project = rig->project;
    auto& synth = rig->synth;

    double request = 0.0, compose = 0.0, recompose = 0.0, slowest = 0.0;
    float shift = 1.0f;
    for (auto _ : state)
    {
        for (auto& n : project.notes)
            moveNote(project, n, shift);
        shift = -shift;

        std::optional<bool> outcome;
        const auto start = std::chrono::steady_clock::now();
        synth.synthesizeRegion(nullptr, [&](bool ok) { outcome = ok; });
        const double requestMs = msSince(start);
        pumpUntil([&] { return outcome.has_value(); });
        if (! *outcome)
        {
            state.SkipWithError("job failed");
            return;
        }
        const double recomposeMs = synth.getLastTimings().recomposeMs;
        request += requestMs;
        compose += synth.getLastTimings().composeMs;
        recompose += recomposeMs;
        slowest = std::max(slowest, requestMs + recomposeMs);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["request_ms"] = request / n;
    state.counters["compose_ms"] = compose / n;
    state.counters["recompose_ms"] = recompose / n;
    state.counters["max_message_ms"] = slowest;
    state.counters["notes"] = static_cast<double>(project.notes.size());
}
BENCHMARK(BM_IncrementalSelectAllSemitoneInFifteenMinutes)->Unit(benchmark::kMillisecond)->Iterations(4);
