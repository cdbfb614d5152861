// Runtime set-up shared by the neural detectors: the environment, the session options for the
// execution provider the user picked, the model path in the runtime's text form and the tensor
// names read once after loading. Each detector still owns its environment and session.
#pragma once

#include "analysis/GPUProvider.h"

#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class InferenceSession
{
public:
    // The thread and memory settings chosen for a provider, kept apart from the runtime object
    // so the choice can be checked without a session.
    struct OptionsPlan
    {
        int intraOpThreads = 0;
        int interOpThreads = 0;      // 0: left at the runtime's default
        bool memoryPattern = false;  // false: left at the runtime's default
        bool cpuSubstitute = false;  // the provider is missing from this runtime; CPU options stand in
        bool spinWait = true;        // pool threads busy-wait between jobs (the runtime's default)
    };

    // Whether a session keeps the runtime's CPU memory arena. The vocoder renders short spans again
    // and again and reuses it; an analysis runs over a whole take once per open, and an arena would
    // keep what its largest run took resident for the program's life.
    enum class CpuArena { none, kept };

    // Called when a provider could not be attached; loading goes on with the options as they are.
    using ProviderSetupFailure = std::function<void(GPUProvider provider, const juce::String& message)>;

    // Half the hardware threads (integer division), at least 2.
    static int cpuIntraOpThreads(unsigned int hardwareThreads);

    static OptionsPlan planOptions(GPUProvider provider, unsigned int hardwareThreads);

    // The hardware threads this process may run on (its CPU affinity set where the platform has
    // one), at least 1.
    static unsigned int usableHardwareThreads();

    // True where the runtime has no provider but the CPU, so any other request runs with the
    // CPU options (the Linux build).
    static bool runsOnCpuInstead(GPUProvider provider);

    static Ort::SessionOptions createSessionOptions(GPUProvider provider, int gpuDeviceId,
                                                    const ProviderSetupFailure& onProviderSetupFailed = {},
                                                    CpuArena arena = CpuArena::none);

    // What a session falls back to when the requested provider cannot create it.
    static Ort::SessionOptions createCpuFallbackSessionOptions(CpuArena arena = CpuArena::none);

    // Loads the runtime first; throws Ort::Exception when it cannot be loaded.
    static std::unique_ptr<Ort::Env> createEnvironment(const char* logId);

    static juce::String getProviderName(GPUProvider provider);

    // The log line a detector writes when it runs a non-CPU request on the CPU.
    static juce::String describeCpuSubstitute(const juce::String& modelName, GPUProvider requested);

    static std::basic_string<ORTCHAR_T> getRuntimePath(const juce::File& file);

    // Opens the model with the options given. On Windows a failure with any provider but the CPU
    // is logged under modelName and tried once more with the CPU options; what still fails is
    // thrown to the caller.
    static std::unique_ptr<Ort::Session> openSession(const Ort::Env& env, const juce::File& modelFile,
                                                     GPUProvider provider, const Ort::SessionOptions& options,
                                                     const juce::String& modelName);

    // Tensors handed to a run live in host memory; runs take no options.
    static const Ort::MemoryInfo& cpuMemoryInfo();
    static const Ort::RunOptions& defaultRunOptions();

    // Clears the four lists, reads every input and then every output name in model order and
    // only then points the const char* lists into the strings.
    static void readNames(const Ort::Session& session, OrtAllocator* allocator,
                          std::vector<std::string>& inputNames, std::vector<std::string>& outputNames,
                          std::vector<const char*>& inputNamePtrs, std::vector<const char*>& outputNamePtrs);
};
