// Opening a saved project over a take of 1, 10, 15 and 60 minutes in the main view (headless): the
// message thread's CPU time from the open until the view is idle again, less what the same wall
// time costs it with the view idle ("idle_pump_ms": the view's timers; "with_pump_ms" is the time
// before that is taken off), and "longest_message_ms", the longest single message it ran meanwhile
// (what a user reads as a freeze). The loop waits for messages as the program's own loop does: a
// timed pump that polls with 1 ms sleeps costs the message thread more than the open itself, in
// proportion to the open's wall time and the machine's load. The project file is read, and the take
// hashed, decoded and prepared with its mel spectrogram and curves, on workers whose time is not
// counted; the message thread installs the result. "share" is that time over the take's duration;
// the budget is 0.005. BM_AudioOpenMessageThread opens the take itself in the same way, analysed
// with the default models (loaded before the open).

#include "BenchSupport.h"

#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "model/SHA256Utils.h"
#include "support/MessageLoop.h"
#include "ui/MainComponent.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>

namespace
{
constexpr int rate = 44100;
constexpr int hop = 512;

juce::File scratch(const juce::String& name)
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("vocalith-bench-open").getChildFile(name);
}

// A sung-like take (a slow vibrato around A3) with a project saved over it: F0 for every frame
// and one note per second, the saved hash matching, so the open asks nothing.
juce::File projectOver(int minutes)
{
    static std::map<int, juce::File> made;
    if (auto found = made.find(minutes); found != made.end())
        return found->second;

    const auto audio = scratch("take-" + juce::String(minutes) + "min.wav");
    audio.getParentDirectory().createDirectory();
    const int samples = minutes * 60 * rate;
    {
        audio.deleteFile();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(audio), rate, 1, 16, {}, 0));
        juce::AudioBuffer<float> block(1, rate);
        double phase = 0.0;
        for (int start = 0; start < samples; start += block.getNumSamples())
        {
            for (int i = 0; i < block.getNumSamples(); ++i)
            {
                const double t = double(start + i) / rate;
                phase += 2.0 * juce::MathConstants<double>::pi * 220.0 * (1.0 + 0.01 * std::sin(5.0 * t)) / rate;
                block.setSample(0, i, float(0.3 * std::sin(phase)));
            }
            writer->writeFromAudioSampleBuffer(block, 0, block.getNumSamples());
        }
    }

    Project project;
    project.audioFile = audio;
    project.audioSha256 = SHA256Utils::fileSHA256(audio);
    project.audioData.sampleRate = rate;
    const int frames = samples / hop;
    project.audioData.f0.assign(size_t(frames), 220.0f);
    const int framesPerSecond = rate / hop;
    for (int start = 0; start + framesPerSecond <= frames; start += framesPerSecond)
        project.notes.emplace_back(start, start + framesPerSecond - 4, 57.0f);
    const auto file = scratch("take-" + juce::String(minutes) + "min.vqlm");
    ProjectSerializer::saveToFile(project, file);
    made[minutes] = file;
    return file;
}

// Logs and settings kept out of the user's, and JUCE set up, for the views of the run.
void setUpQuietRun()
{
    bench::useScratchLogFolder();
    // The open adds to the recent list: keep the user's settings out of it.
    const auto config = scratch("config");
    config.createDirectory();
    setenv("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8(), 1);
    // One JUCE set-up for the whole run, never torn down: a second one after the first has gone
    // ends the program, and tearing it down among the exit handlers crashes.
    static const auto* gui = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused(gui);
}

// A headless main view without audio.
std::unique_ptr<MainComponent> quietView()
{
    auto view = std::make_unique<MainComponent>(true);
    if (auto* engine = view->getEditorController() ? view->getEditorController()->getAudioEngine() : nullptr)
        engine->shutdownAudio();
    return view;
}

// Runs one open in a fresh view per iteration and reports what it cost the message thread.
// `start` begins the open; `opened` says whether the view shows what the open was for.
void measureMessageThread(benchmark::State& state, int minutes, bool modelsFirst,
                          const std::function<void(MainComponent&)>& start,
                          const std::function<bool(MainComponent&)>& opened)
{
    double total = 0.0;
    for (auto _ : state)
    {
        auto view = quietView();
        bool asked = false;
        view->setAlertSink([&asked](const ViewAlert&, ViewAlert::Answer) { asked = true; });
        // For an analysing open, the models are in first, as in a program that has run a while.
        auto* controller = view->getEditorController();
        if (modelsFirst
            && (controller == nullptr
                || !message_loop::pumpUntil([controller] { return !controller->isInferenceBusy(); }, 120000)))
            state.SkipWithError("the models did not load");

        const double begin = bench::threadCpuMs() * 1e-3;
        const double wallStart = juce::Time::getMillisecondCounterHiRes();
        const double openStart = bench::threadCpuMs();
        start(*view);
        double longest = bench::threadCpuMs() - openStart;
        // The view's timers wake the loop, so the deadline is looked at often enough.
        const double deadline = wallStart + 600000.0;
        while ((view->getProgressChannel()->isBusy() || !opened(*view)) && juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            const double before = bench::threadCpuMs();
            bench::dispatchNextMessage();
            longest = std::max(longest, bench::threadCpuMs() - before);
        }
        const bool done = !view->getProgressChannel()->isBusy() && opened(*view);
        const double spent = bench::threadCpuMs() * 1e-3 - begin;
        const double wallMs = juce::Time::getMillisecondCounterHiRes() - wallStart;
        if (!done || asked)
            state.SkipWithError("the file did not open without questions");
        // The view's own timers cost the message thread in proportion to the open's wall time,
        // whatever the open does: the loop run as long again with the view idle and that taken
        // off, so what is left is the open's own work on the message thread.
        const double idleStart = bench::threadCpuMs() * 1e-3;
        const double idleEnd = juce::Time::getMillisecondCounterHiRes() + wallMs;
        while (juce::Time::getMillisecondCounterHiRes() < idleEnd)
            bench::dispatchNextMessage();
        const double idle = bench::threadCpuMs() * 1e-3 - idleStart;
        state.counters["longest_message_ms"] = longest;
        state.counters["idle_pump_ms"] = idle * 1e3;
        state.counters["with_pump_ms"] = spent * 1e3;
        state.SetIterationTime(std::max(0.0, spent - idle));
        total += std::max(0.0, spent - idle);
        view.reset();
        message_loop::drain();
    }
    state.counters["share"] = total / double(state.iterations()) / (minutes * 60.0);
}

void BM_ProjectOpenMessageThread(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    setUpQuietRun();
    const auto file = projectOver(minutes);
    measureMessageThread(
        state, minutes, false, [&file](MainComponent& view) { view.openProjectFile(file); },
        [](MainComponent& view) {
            return view.getProject() != nullptr && !view.getProject()->audioData.melSpectrogram.empty();
        });
}
BENCHMARK(BM_ProjectOpenMessageThread)->Arg(1)->Arg(10)->Arg(15)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The same for opening the project's take itself, analysed from scratch with the default models:
// the open ends by installing the analysed take and handing the memory it freed back.
void BM_AudioOpenMessageThread(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    setUpQuietRun();
    const auto file = projectOver(minutes).withFileExtension("wav");
    measureMessageThread(
        state, minutes, true, [&file](MainComponent& view) { view.loadAudioFile(file); },
        [](MainComponent& view) { return view.getProject() != nullptr && !view.getProject()->notes.empty(); });
}
BENCHMARK(BM_AudioOpenMessageThread)->Arg(1)->Arg(5)->Arg(15)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The main view's first paint at 1280 x 800 once an open of a 1-, 15- or 60-minute take has
// landed, when every picture the view keeps is still to be made, and a second paint after it.
// The first should follow what is visible, not the take's length.
void BM_MainViewFirstPaintAfterOpen(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    setUpQuietRun();
    const auto file = projectOver(minutes);
    double second = 0.0;
    for (auto _ : state)
    {
        auto view = quietView();
        view->setAlertSink([](const ViewAlert&, ViewAlert::Answer) {});
        view->setSize(1280, 800);
        view->openProjectFile(file);
        const double deadline = juce::Time::getMillisecondCounterHiRes() + 600000.0;
        while (view->getProgressChannel()->isBusy() && juce::Time::getMillisecondCounterHiRes() < deadline)
            bench::dispatchNextMessage();
        if (view->getProject() == nullptr || view->getProject()->audioData.melSpectrogram.empty())
            state.SkipWithError("the project did not open");
        const double first = bench::threadCpuMs();
        benchmark::DoNotOptimize(view->createComponentSnapshot(view->getLocalBounds()));
        const double between = bench::threadCpuMs();
        benchmark::DoNotOptimize(view->createComponentSnapshot(view->getLocalBounds()));
        second = bench::threadCpuMs() - between;
        state.SetIterationTime((between - first) * 1e-3);
        view.reset();
        message_loop::drain();
    }
    state.counters["second_paint_ms"] = second;
}
BENCHMARK(BM_MainViewFirstPaintAfterOpen)->Arg(1)->Arg(15)->Arg(60)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
} // namespace
