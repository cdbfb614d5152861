// Pieces the model benchmarks share: the real-time-factor counter, a scratch log folder and a
// runtime session held to one thread, so model cost is measured apart from the runtime's thread pool.
#pragma once

#include <benchmark/benchmark.h>
#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>
#include <onnxruntime_cxx_api.h>

#include "services/OnnxRuntimeLoader.h"

#include <cstdlib>
#include <ctime>
#include <memory>

#if JUCE_LINUX || JUCE_WINDOWS
namespace juce
{
// JUCE's own wait for the next message, as its dispatch loop runs it (declared in its sources only).
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce
#endif

namespace bench
{
// Sleeps until a message comes and dispatches it, as the program's own loop does. JUCE's timed
// pump polls with 1 ms sleeps instead, which adds up to 1 ms per hand-off and whose wake-ups
// would count as the message thread's work.
inline void dispatchNextMessage()
{
#if JUCE_LINUX || JUCE_WINDOWS
    juce::dispatchNextMessageOnSystemQueue(false);
#else
    juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
#endif
}

// Dispatches messages until `done` holds.
template <typename Predicate>
void pumpUntil(Predicate done)
{
    while (! done())
        dispatchNextMessage();
}

// CPU time of the calling thread in milliseconds: what the message thread itself spends, without
// the time it waits.
inline double threadCpuMs()
{
    timespec now {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) * 1e-6;
}

// Model benchmarks make runtime objects in constructors: the runtime is bound before main runs.
inline const bool onnxRuntimeLoaded = OnnxRuntimeLoader::ensureLoaded().isLoaded();

// "rtf": seconds of work per second of audio (0.02 = fifty times faster than real time).
inline void setRealtimeFactor(benchmark::State& state, int seconds)
{
    state.counters["rtf"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The detectors log every run: keep those lines out of the user's log folder.
inline void useScratchLogFolder()
{
    static const bool done = [] {
        const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("vocalith-bench-logs");
        folder.createDirectory();
        setenv("XDG_STATE_HOME", folder.getFullPathName().toRawUTF8(), 1);
        return true;
    }();
    (void) done;
}

inline Ort::Env& environment()
{
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "VocalithBenchmarks");
    return env;
}

inline std::unique_ptr<Ort::Session> oneThreadSession(const juce::File& model)
{
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(GraphOptimizationLevel::ORT_ENABLE_ALL);
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    return std::make_unique<Ort::Session>(environment(), model.getFullPathName().toRawUTF8(), options);
}
} // namespace bench
