// The plug-in processor as a host drives it: processBlock per block on 1-, 10- and 30-minute
// takes at 44.1, 48 and 96 kHz, with and without an attached view (p50 and p99 of a block's time
// as a share of the block's duration, allocations per block); saving and restoring the state of a
// 10-minute project; a host's save of a 5-minute stereo take as a capture leaves it, on the host's
// thread, against the archive written there as saves did before; one edit in the view of a 10-minute take (the message thread's part, and the
// time until the edit plays); opening the editor cold and warm, and on a 5-minute take.

#include "plugin/PluginTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/MessageLoop.h"

#if VOCALITH_PLUGIN_EDITOR
#include "style/UiResources.h"
#endif

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace
{
// One take per length, built once: a mono 44.1 kHz voice-like signal with its F0 curve.
const Project& take(int minutes)
{
    static std::map<int, Project> takes;
    auto found = takes.find(minutes);
    if (found == takes.end())
    {
        auto project = plugin_test::makeAnalysedProject(minutes * 60.0, 44100, 0.0f);
        project.audioData.waveform.forEachWritablePiece(0, 0, project.audioData.waveform.getNumSamples(),
                                                        [](float* x, int64_t at, int n) {
                                                            for (int k = 0; k < n; ++k)
                                                                x[k] = 0.5f * std::sin(static_cast<float>(at + k) * 0.01f);
                                                        });
        found = takes.emplace(minutes, std::move(project)).first;
    }
    return found->second;
}

std::unique_ptr<VocalithAudioProcessor> makeProcessor()
{
    return std::unique_ptr<VocalithAudioProcessor>(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
}

class MovingPlayHead : public juce::AudioPlayHead
{
public:
    MovingPlayHead(int blockSize, juce::int64 wrap) : block(blockSize), length(wrap) {}
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(true);
        info.setTimeInSamples((calls++ * block) % length);
        info.setBpm(120.0);
        return info;
    }

private:
    juce::int64 block, length;
    mutable juce::int64 calls = 0;
};

void BM_ProcessorBlock(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const int blockSize = static_cast<int>(state.range(0));
    const double rate = static_cast<double>(state.range(1));
    const int minutes = static_cast<int>(state.range(2));
    const bool withView = state.range(3) != 0;

    auto processor = makeProcessor();
    processor->prepareToPlay(rate, blockSize);
    plugin_test::FakeMainView view;
    processor->setMainComponent(&view);
    view.restoreProjectSnapshot(take(minutes));
    processor->updateProjectStateFromEditor(*view.getProject());
    view.bindRealtimeProcessor(processor->getRealtimeProcessor());
    if (! withView)
        processor->setMainComponent(nullptr); // plays the processor's own project
    plugin_test::setParameter(*processor, "dryWet", 50.0f);
    plugin_test::setParameter(*processor, "outputGain", -6.0f);

    MovingPlayHead head(blockSize, static_cast<juce::int64>(minutes * 60 * rate * 0.9));
    processor->setPlayHead(&head);
    auto buffer = plugin_test::constantBuffer(2, blockSize, 0.1f);
    juce::MidiBuffer midi;

    std::vector<double> seconds;
    seconds.reserve(1 << 20);
    std::uint64_t allocations = 0;
    {
        const alloc_counter::AudioThreadMark mark;
        for (auto _ : state)
        {
            const alloc_counter::ScopedAllocationCount count;
            const auto start = std::chrono::steady_clock::now();
            processor->processBlock(buffer, midi);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            allocations += count.count();
            if (seconds.size() < seconds.capacity())
                seconds.push_back(std::chrono::duration<double>(elapsed).count());
            if (withView && (seconds.size() % 64) == 0)
            {
                state.PauseTiming();
                processor->deliverViewReports();
                state.ResumeTiming();
            }
        }
    }
    processor->setMainComponent(nullptr);

    std::sort(seconds.begin(), seconds.end());
    const double blockSeconds = blockSize / rate;
    const auto percentile = [&](double q) {
        return seconds.empty() ? 0.0 : seconds[std::min(seconds.size() - 1, static_cast<size_t>(q * seconds.size()))];
    };
    state.counters["p50_load"] = percentile(0.50) / blockSeconds;
    state.counters["p99_load"] = percentile(0.99) / blockSeconds;
    state.counters["allocs_per_block"] = seconds.empty() ? 0.0 : static_cast<double>(allocations) / seconds.size();
}
BENCHMARK(BM_ProcessorBlock)
    ->ArgsProduct({ { 64, 512 }, { 44100, 48000, 96000 }, { 1, 10, 30 }, { 0, 1 } })
    ->ArgNames({ "block", "rate", "minutes", "view" });

void BM_StateSaveTenMinutes(benchmark::State& state)
{
    auto processor = makeProcessor();
    const auto archive = plugin_test::archiveOf(take(10));
    processor->restorePersistentProjectState(archive.getData(), archive.getSize());
    juce::MemoryBlock block;
    for (auto _ : state)
        processor->getStateInformation(block);
    state.counters["bytes"] = static_cast<double>(block.getSize());
}
BENCHMARK(BM_StateSaveTenMinutes)->Unit(benchmark::kMillisecond);

// A captured take as Ardour's session held it: stereo (both channels alike, the original sharing
// the played blocks), 25,500 mel frames and 1,350 notes for 5 minutes. Measured: a save on the
// host's thread once the archive of the last change is written (Ardour's backup every two
// minutes, or a save after the last edit had time to be written), and, per iteration too, the
// same save written on the calling thread as the save did before (`on_caller_ms`); `prepared_ms`
// is the writer's time until the bytes of a change are ready, `rewrite_wait_ms` the longest wait
// after that old-style save for the bytes the save took to be written again.
void BM_PluginStateSave(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const double seconds = 60.0 * static_cast<double>(state.range(0));
    auto project = plugin_test::makeAnalysedProject(seconds, 44100, 0.0f, 2);
    auto& audio = project.audioData;
    for (int ch = 0; ch < 2; ++ch)
        audio.waveform.forEachWritablePiece(ch, 0, audio.waveform.getNumSamples(), [](float* x, int64_t at, int n) {
            for (int k = 0; k < n; ++k)
                x[k] = 0.5f * std::sin(static_cast<float>(at + k) * 0.01f);
        });
    audio.originalWaveform = audio.waveform;
    const int frames = static_cast<int>(audio.f0.size());
    audio.baseF0 = audio.f0;
    audio.basePitch.assign(static_cast<size_t>(frames), 57.0f);
    audio.deltaPitch.assign(static_cast<size_t>(frames), 0.0f);
    audio.voicedMask.assign(static_cast<size_t>(frames), true);
    audio.vadMask.assign(static_cast<size_t>(frames), true);
    audio.melSpectrogram.edit().assign(static_cast<size_t>(frames), std::vector<float>(128, -4.0f));
    for (int start = 0; start + 12 <= frames; start += 19)
    {
        Note note(start, start + 12, 57.0f + static_cast<float>(start % 12));
        note.originalDeltaPitch.assign(12, 0.0f);
        note.f0Values.assign(12, 220.0f);
        project.addNote(std::move(note));
    }

    auto processor = makeProcessor();
    const auto waitPrepared = [&processor] {
        const auto start = std::chrono::steady_clock::now();
        while (! processor->isStateArchivePrepared())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    const auto archive = plugin_test::archiveOf(project);
    processor->restorePersistentProjectState(archive.getData(), archive.getSize());
    message_loop::drain();
    waitPrepared();
    // A host's restore files the project at once: the writer's time for it.
    {
        juce::MemoryBlock restoredState;
        processor->getStateInformation(restoredState);
        processor->setStateInformation(restoredState.getData(), static_cast<int>(restoredState.getSize()));
    }
    const double preparedMs = waitPrepared();
    message_loop::drain(); // the install files the project again
    waitPrepared();

    juce::MemoryBlock saved;
    std::vector<double> onCaller, rewrittenMs;
    for (auto _ : state)
    {
        const auto saveStart = std::chrono::steady_clock::now();
        processor->getStateInformation(saved);
        benchmark::DoNotOptimize(saved.getData());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - saveStart).count());

        saved.reset();
        // The save as it was: the archive written into a block of its own, then streamed on.
        const auto start = std::chrono::steady_clock::now();
        juce::MemoryBlock archive, destination;
        ProjectSerializer::toBinaryArchive(project, archive);
        {
            juce::MemoryOutputStream stream(destination, false);
            stream.writeInt64(static_cast<juce::int64>(archive.getSize()));
            stream.write(archive.getData(), archive.getSize());
        }
        benchmark::DoNotOptimize(destination.getData());
        onCaller.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        rewrittenMs.push_back(waitPrepared()); // the taken bytes written again for the next save
    }
    processor->getStateInformation(saved);
    std::sort(onCaller.begin(), onCaller.end());
    state.counters["on_caller_ms"] = onCaller.empty() ? 0.0 : onCaller[onCaller.size() / 2];
    state.counters["prepared_ms"] = preparedMs;
    std::sort(rewrittenMs.begin(), rewrittenMs.end());
    state.counters["rewrite_wait_ms"] = rewrittenMs.empty() ? 0.0 : rewrittenMs.back();
    state.counters["MB"] = static_cast<double>(saved.getSize()) / 1.0e6;
}
BENCHMARK(BM_PluginStateSave)->Arg(5)->ArgNames({ "minutes" })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_StateRestoreTenMinutes(benchmark::State& state)
{
    juce::MemoryBlock saved;
    {
        auto source = makeProcessor();
        const auto archive = plugin_test::archiveOf(take(10));
        source->restorePersistentProjectState(archive.getData(), archive.getSize());
        source->getStateInformation(saved);
    }
    auto processor = makeProcessor();
    for (auto _ : state)
        processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
    state.counters["bytes"] = static_cast<double>(saved.getSize());
}
BENCHMARK(BM_StateRestoreTenMinutes)->Unit(benchmark::kMillisecond);

// A 10-minute take as analysis leaves it: played and original waveform, mel frames, F0 and notes,
// with each note's source clip when `clips` is set.
Project analysedTenMinuteTake(bool clips)
{
    Project project = take(10);
    project.audioData.originalWaveform = project.audioData.waveform;
    const int frames = static_cast<int>(project.audioData.f0.size());
    project.audioData.melSpectrogram.edit().assign(static_cast<size_t>(frames), std::vector<float>(128, -4.0f));
    for (int start = 0; start + 40 <= frames; start += 50)
    {
        Note note(start, start + 40, 60.0f + static_cast<float>(start % 12));
        if (clips)
            note.srcClipWaveform.assign(40 * 512, 0.5f);
        project.addNote(std::move(note));
    }
    return project;
}

// What the editor does when its view reports an edited project.
void reportEditAsTheEditorDoes(VocalithAudioProcessor& processor, const plugin_test::FakeMainView& view)
{
    processor.updateProjectStateFromEditor(*view.getProject());
}

// One edit of a 10-minute take with the view open: a note's pitch and ten seconds of its rendered
// voice change, then the view reports it. Measured: the message thread's part of the report, and
// the time until a block at the edit plays the new voice (a rebuild that runs elsewhere
// included). The host runs at 48 kHz, so the take is converted from 44.1 kHz.
void BM_PluginEditTenMinutes(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr double rate = 48000.0;
    constexpr int blockSize = 512;
    auto processor = makeProcessor();
    processor->prepareToPlay(rate, blockSize);
    plugin_test::FakeMainView view;
    processor->setMainComponent(&view);
    view.restoreProjectSnapshot(analysedTenMinuteTake(state.range(0) != 0));
    reportEditAsTheEditorDoes(*processor, view);
    message_loop::drain();

    const int editStart = 60 * 44100;
    const int editLength = 10 * 44100;
    const auto hostStart = static_cast<juce::int64>(62.0 * rate);
    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying(true);
    position.setTimeInSamples(hostStart);
    auto buffer = plugin_test::constantBuffer(2, blockSize, 0.0f);
    const auto plays = [&](float level)
    {
        buffer.clear();
        return processor->getRealtimeProcessor().processBlock(buffer, buffer, &position)
               && std::abs(buffer.getSample(0, 0) - level) < 1.0e-4f;
    };

    std::vector<double> untilPlayed;
    int edits = 0;
    for (auto _ : state)
    {
        const float level = 0.1f + 0.01f * static_cast<float>(++edits % 50);
        auto& project = *view.getProject();
        project.notes[static_cast<size_t>(edits) % project.notes.size()].setPitchOffset(static_cast<float>(edits % 7));
        for (int ch = 0; ch < project.audioData.waveform.getNumChannels(); ++ch)
            project.audioData.waveform.fillRange(ch, editStart, editLength, level);

        const auto start = std::chrono::steady_clock::now();
        reportEditAsTheEditorDoes(*processor, view);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

        message_loop::pumpUntil([&] { return plays(level); }, 60000);
        untilPlayed.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    processor->setMainComponent(nullptr);

    std::sort(untilPlayed.begin(), untilPlayed.end());
    state.counters["until_played_ms"] = untilPlayed.empty() ? 0.0 : 1000.0 * untilPlayed[untilPlayed.size() / 2];
}
BENCHMARK(BM_PluginEditTenMinutes)->Arg(0)->Arg(1)->ArgNames({ "clips" })->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

#if VOCALITH_PLUGIN_EDITOR
// The first editor of the process loads the UI resources; later ones find them loaded.
void BM_EditorOpen(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    const bool warm = state.range(0) != 0;
    auto processor = makeProcessor();
    if (warm)
    {
        std::unique_ptr<juce::AudioProcessorEditor> first(processor->createEditor());
        initializeUiResources(); // kept loaded across the measured openings
    }
    for (auto _ : state)
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        benchmark::DoNotOptimize(editor.get());
        state.PauseTiming();
        editor.reset();
        if (! warm)
            shutdownUiResources();
        state.ResumeTiming();
    }
    if (warm)
        shutdownUiResources();
}
BENCHMARK(BM_EditorOpen)->Arg(0)->Arg(1)->ArgNames({ "warm" })->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening the editor on a restored 5-minute take with the host at 48 kHz (the 44.1 kHz take is
// converted for the player). Measured: the message thread's part (createEditor), and the time
// until the converted take plays.
void BM_EditorOpenOnATake(benchmark::State& state)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    auto processor = makeProcessor();
    processor->prepareToPlay(48000.0, 512);
    const auto archive = plugin_test::archiveOf(take(5));
    processor->restorePersistentProjectState(archive.getData(), archive.getSize());
    message_loop::drain();
    {
        std::unique_ptr<juce::AudioProcessorEditor> first(processor->createEditor());
        initializeUiResources(); // kept loaded across the measured openings
    }
    message_loop::drain();

    juce::AudioPlayHead::PositionInfo position;
    position.setIsPlaying(false);
    position.setTimeInSamples(static_cast<juce::int64>(60.0 * 48000.0));
    auto buffer = plugin_test::constantBuffer(2, 512, -3.0f);
    std::vector<double> untilPlayed;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        message_loop::pumpUntil([&] {
            buffer = plugin_test::constantBuffer(2, 512, -3.0f);
            return processor->getRealtimeProcessor().processBlock(buffer, buffer, &position);
        }, 60000);
        untilPlayed.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        editor.reset();
        message_loop::drain();
    }
    shutdownUiResources();
    std::sort(untilPlayed.begin(), untilPlayed.end());
    state.counters["until_played_ms"] = untilPlayed.empty() ? 0.0 : 1000.0 * untilPlayed[untilPlayed.size() / 2];
}
BENCHMARK(BM_EditorOpenOnATake)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
} // namespace
