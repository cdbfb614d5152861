// Saving and loading a 5-minute take: the project file (JSON without audio, as the standalone
// program saves it) and the binary archive with everything (as the plug-ins store their state).
// The "bytes" counter is the size of what one iteration writes or reads.

#include "model/Project.h"
#include "model/ProjectSerializer.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

namespace
{
constexpr int kTakeSamples = 300 * 44100;
constexpr int kTakeFrames = (kTakeSamples + 511) / 512;
constexpr int kNotes = 750; // about one note per 0.4 s, as note detection gives for singing

std::vector<float> noise(std::mt19937& rng, size_t n, float lo, float hi)
{
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v)
        x = d(rng);
    return v;
}

// An analysed and edited take: audio, curves, masks and mel over the whole take, and notes over
// about 80% of it, each with its clips, mel frames and a synthesized clip with pre- and postroll.
const Project& fiveMinuteTake()
{
    static const Project take = [] {
        std::mt19937 rng(5);
        Project p;
        p.name = "Five minutes";
        p.audioFile = juce::File("/takes/five minutes.wav");
        auto& a = p.audioData;
        a.waveform.setSize(1, kTakeSamples);
        a.originalWaveform.setSize(1, kTakeSamples);
        for (int i = 0; i < kTakeSamples; ++i)
        {
            const float s = 0.5f * std::sin(0.0314f * static_cast<float>(i));
            a.waveform.setSample(0, i, s);
            a.originalWaveform.setSample(0, i, s * 0.9f);
        }
        const auto frames = static_cast<size_t>(kTakeFrames);
        a.f0 = noise(rng, frames, 0.0f, 700.0f);
        a.baseF0 = noise(rng, frames, 80.0f, 700.0f);
        a.basePitch = noise(rng, frames, 40.0f, 80.0f);
        a.deltaPitch = noise(rng, frames, -1.0f, 1.0f);
        a.voicedMask.assign(frames, true);
        a.vadMask.assign(frames, true);
        a.melSpectrogram.edit().assign(frames, std::vector<float>(128, -4.0f));

        const int slot = kTakeFrames / kNotes;
        for (int i = 0; i < kNotes; ++i)
        {
            const int start = i * slot + slot / 10;
            const int end = start + (slot * 8) / 10;
            const auto length = static_cast<size_t>(end - start);
            Note n(start, end, 50.0f + static_cast<float>(i % 20));
            n.lyric = "la";
            n.originalDeltaPitch = noise(rng, length, -1.0f, 1.0f);
            n.deltaPitch = n.originalDeltaPitch;
            n.f0Values = noise(rng, length, 100.0f, 700.0f);
            n.clipWaveform = noise(rng, length * 512, -0.5f, 0.5f);
            n.srcClipWaveform = n.clipWaveform;
            n.synthWaveform = noise(rng, length * 512 + 2048, -0.5f, 0.5f);
            n.synthPreroll = 1024;
            n.setClipMel(std::vector<std::vector<float>>(length, std::vector<float>(128, -3.0f)));
            p.notes.push_back(std::move(n));
        }
        p.assignMissingNoteIds();
        return p;
    }();
    return take;
}

void BM_SaveProjectFile(benchmark::State& state)
{
    const auto& take = fiveMinuteTake();
    juce::TemporaryFile temp(".vqlm");
    for (auto _ : state)
        if (!ProjectSerializer::saveToFile(take, temp.getFile()))
            state.SkipWithError("save failed");
    state.counters["bytes"] = static_cast<double>(temp.getFile().getSize());
}
BENCHMARK(BM_SaveProjectFile)->Unit(benchmark::kMillisecond);

void BM_LoadProjectFile(benchmark::State& state)
{
    juce::TemporaryFile temp(".vqlm");
    ProjectSerializer::saveToFile(fiveMinuteTake(), temp.getFile());
    for (auto _ : state)
    {
        Project project;
        if (!ProjectSerializer::loadFromFile(project, temp.getFile()))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(project.notes.data());
    }
    state.counters["bytes"] = static_cast<double>(temp.getFile().getSize());
}
BENCHMARK(BM_LoadProjectFile)->Unit(benchmark::kMillisecond);

void BM_WriteArchive(benchmark::State& state)
{
    const auto& take = fiveMinuteTake();
    juce::MemoryBlock block;
    for (auto _ : state)
        if (!ProjectSerializer::toBinaryArchive(take, block))
            state.SkipWithError("write failed");
    state.counters["bytes"] = static_cast<double>(block.getSize());
}
BENCHMARK(BM_WriteArchive)->Unit(benchmark::kMillisecond);

void BM_ReadArchive(benchmark::State& state)
{
    juce::MemoryBlock block;
    ProjectSerializer::toBinaryArchive(fiveMinuteTake(), block);
    for (auto _ : state)
    {
        Project project;
        if (!ProjectSerializer::fromBinaryArchive(project, block.getData(), block.getSize()))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(project.notes.data());
    }
    state.counters["bytes"] = static_cast<double>(block.getSize());
}
BENCHMARK(BM_ReadArchive)->Unit(benchmark::kMillisecond);
} // namespace
