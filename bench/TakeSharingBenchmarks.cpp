// What holding a long take costs the message thread when the project is copied or edited:
//   BM_ProjectCopyTenMinutes           one copy of a 10-minute analysed project, as the plug-in
//                                      makes per edit (target: 16 ms);
//   BM_StandaloneTransposeAllFifteenMinutes
//                                      in the standalone set-up (controller, player, piano roll,
//                                      undo history), every note of a 15-minute take one semitone
//                                      up and then undone, each rendered on the worker. Per step:
//                                      "edit_ms", the message thread's CPU time for the edit and
//                                      the render's start; "landed_ms", for the render's result
//                                      merged into the take and the player; "message_ms", all of
//                                      the message thread's CPU time over the step (its loop sleeps
//                                      until a message comes, as the program's does). Target: 50 ms
//                                      for edit and landing.
// Both also report "added_MiB": what the step added to the process's peak resident size.

#include "BenchSupport.h"
#include "PeakMemory.h"

#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/Vocoder.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/PianoRollComponent.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

namespace
{
constexpr int kRate = 44100;
constexpr int kHop = 512;

double residentMiB(const char* key)
{
    return double(bench::statusKilobytes(key)) / 1024.0;
}

// A sung-like analysed take: a voice around A3 with one 0.9 s note per second, its mel, curves and masks.
std::unique_ptr<Project> analysedTake(int minutes)
{
    auto p = std::make_unique<Project>();
    p->audioSha256 = "take";
    auto& a = p->audioData;
    a.sampleRate = kRate;
    const int samples = minutes * 60 * kRate;
    const int frames = samples / kHop;
    {
        juce::AudioBuffer<float> voice(1, samples);
        double phase = 0.0;
        for (int i = 0; i < samples; ++i)
        {
            const double t = double(i) / kRate;
            phase += 2.0 * juce::MathConstants<double>::pi * 220.0 * (1.0 + 0.01 * std::sin(5.0 * t)) / kRate;
            voice.setSample(0, i, float(0.2 * std::sin(phase)));
        }
        a.originalWaveform = voice;
        a.waveform = voice;
    }
    a.melSpectrogram = std::vector<std::vector<float>>(size_t(frames), std::vector<float>(128, -5.0f));
    a.voicedMask.assign(size_t(frames), true);
    a.vadMask.assign(size_t(frames), true);
    const int perSecond = kRate / kHop;
    for (int start = 0; start + perSecond <= frames; start += perSecond)
        p->addNote(Note(start, start + perSecond - 8, 57.0f));
    PitchCurveProcessor::rebuildCurvesFromSource(*p, std::vector<float>(size_t(frames), 220.0f));
    return p;
}

void BM_ProjectCopyTenMinutes(benchmark::State& state)
{
    const auto take = analysedTake(10);
    double added = 0.0;
    for (auto _ : state)
    {
        bench::resetPeakResident();
        const double before = residentMiB("VmRSS:");
        auto copy = std::make_shared<Project>(*take);
        benchmark::DoNotOptimize(copy.get());
        added = residentMiB("VmHWM:") - before;
    }
    state.counters["added_MiB"] = added;
}
BENCHMARK(BM_ProjectCopyTenMinutes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandaloneTransposeAllFifteenMinutes(benchmark::State& state)
{
    bench::useScratchLogFolder();
    static const auto* gui = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused(gui);
    EditorController controller(true);
    if (! controller.getVocoder()->loadModel(juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder/vocoder_sine.onnx")))
    {
        state.SkipWithError("fixture vocoder missing");
        return;
    }
    PitchUndoManager history;
    PianoRollComponent roll;
    roll.setBounds(0, 0, 1200, 700);
    roll.setUndoManager(&history);
    controller.setProject(analysedTake(15));
    Project& project = *controller.getProject();
    roll.setProject(&project);
    history.setProject(&project);
    controller.getAudioEngine()->loadWaveform(project.audioData.waveform, project.audioData.sampleRate, false);

    double edit = 0.0, landed = 0.0, message = 0.0, added = 0.0;
    int steps = 0;
    // One step: the change, its render started, then the loop run until the render lands.
    auto step = [&](const std::function<void()>& change) {
        bench::resetPeakResident();
        const double before = residentMiB("VmRSS:");
        std::optional<EditorController::RenderOutcome> outcome;
        const double start = bench::threadCpuMs();
        change();
        controller.resynthesizeIncrementalAsync(
            project, {}, [&outcome](EditorController::RenderOutcome result) { outcome = result; }, false);
        const double started = bench::threadCpuMs();
        double last = 0.0;
        while (! outcome.has_value())
        {
            const double a = bench::threadCpuMs();
            bench::dispatchNextMessage();
            last = bench::threadCpuMs() - a;
        }
        if (outcome != EditorController::RenderOutcome::rendered)
            return false;
        edit += started - start;
        landed += last;
        message += bench::threadCpuMs() - start;
        added = std::max(added, residentMiB("VmHWM:") - before);
        ++steps;
        return true;
    };

    for (auto _ : state)
    {
        const bool ok = step([&] {
            project.selectAllNotes(false);
            roll.nudgeSelectedNotesBySemitones(1);
        }) && step([&] { history.undo(); });
        if (! ok)
        {
            state.SkipWithError("a render did not land");
            return;
        }
    }
    state.counters["edit_ms"] = edit / steps;
    state.counters["landed_ms"] = landed / steps;
    state.counters["message_ms"] = message / steps;
    state.counters["added_MiB"] = added;
}
BENCHMARK(BM_StandaloneTransposeAllFifteenMinutes)->Unit(benchmark::kMillisecond)->Iterations(2);
} // namespace
