// Note detection outside the model runs: resampling, silence chunking, tensor preparation and
// event building, per minute of audio, with the generated stand-in models (which are cheap, so
// the figure is dominated by the detector's own work). The model run times are the ones the
// detector logs; the benchmark's time is the wall time of the detection minus those.

#include "analysis/GAMEDetector.h"
#include "services/AppLogger.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>

#include <chrono>
#include <cstdlib>

namespace
{
constexpr int kMinute = 44100 * 60;

// Noise well below the silence threshold: the whole minute is one chunk that is never split.
std::vector<float> quietMinute()
{
    juce::Random random(1);
    std::vector<float> take(kMinute);
    for (auto& x : take)
        x = (random.nextFloat() * 2.0f - 1.0f) * 0.005f;
    return take;
}

// A voice-like minute: 2 s phrases with 0.5 s pauses, so chunking has work to do.
std::vector<float> phrasedMinute()
{
    std::vector<float> take(kMinute, 0.0f);
    for (int i = 0; i < kMinute; ++i)
    {
        const double t = i / 44100.0;
        if (std::fmod(t, 2.5) < 2.0)
            take[static_cast<size_t>(i)] = static_cast<float>(0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * t));
    }
    return take;
}

// Sum of the stage times ("GAME encoder: 1.2 ms (L=...)", "GAME segmenter (2 steps): 3.4 ms", ...)
// logged after the given position of the log file.
double loggedModelMilliseconds(juce::int64 from)
{
    juce::StringArray lines;
    lines.addLines(AppLogger::getLogFile().loadFileAsString().substring(static_cast<int>(from)));
    double total = 0.0;
    for (const auto& line : lines)
    {
        for (const char* stage : { "GAME encoder: ", "GAME bd2dur: ", "GAME estimator: " })
            if (line.contains(stage))
                total += line.fromFirstOccurrenceOf(stage, false, false).upToFirstOccurrenceOf(" ms", false, false).getDoubleValue();
        if (line.contains("GAME segmenter ("))
            total += line.fromFirstOccurrenceOf("steps): ", false, false).upToFirstOccurrenceOf(" ms", false, false).getDoubleValue();
    }
    return total;
}

void runDetection(benchmark::State& state, const std::vector<float>& take)
{
    bench::useScratchLogFolder();
    GAMEDetector detector;
    if (!detector.loadModels(juce::File(VOCALITH_FIXTURES_DIR).getChildFile("game/GAME"), GPUProvider::CPU, 0))
    {
        state.SkipWithError("fixture models missing: build the vocalith_fixtures target");
        return;
    }

    double models = 0.0;
    for (auto _ : state)
    {
        const auto logSize = AppLogger::getLogFile().getSize();
        const auto started = std::chrono::steady_clock::now();
        auto events = detector.detectNotes(take.data(), static_cast<int>(take.size()), 44100);
        const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(events);
        const double inModels = loggedModelMilliseconds(logSize);
        models += inModels;
        state.SetIterationTime(std::max(wall - inModels, 0.0) / 1000.0);
    }
    state.counters["chunks"] = static_cast<double>(detector.lastChunks.size());
    state.counters["model_ms"] = models / static_cast<double>(state.iterations());
}
} // namespace

// Manual time: milliseconds per minute of audio outside the model runs.
static void BM_GameOverheadQuietMinute(benchmark::State& state)
{
    static const auto take = quietMinute();
    runDetection(state, take);
}
BENCHMARK(BM_GameOverheadQuietMinute)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_GameOverheadPhrasedMinute(benchmark::State& state)
{
    static const auto take = phrasedMinute();
    runDetection(state, take);
}
BENCHMARK(BM_GameOverheadPhrasedMinute)->UseManualTime()->Unit(benchmark::kMillisecond);

static void BM_GameSilenceChunkingMinute(benchmark::State& state)
{
    static const auto take = phrasedMinute();
    GAMEDetector detector;
    for (auto _ : state)
        benchmark::DoNotOptimize(detector.findSilenceChunks(take));
}
BENCHMARK(BM_GameSilenceChunkingMinute)->Unit(benchmark::kMillisecond);
