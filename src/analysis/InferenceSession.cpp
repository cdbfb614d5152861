/*
 * Turns a requested execution provider into ONNX Runtime objects. Thread and memory settings are
 * first worked out as plain data, then copied into session options, and on macOS and Windows the
 * provider is attached on top of them. Opening a session combines those options with an
 * environment and a model path; names are read from the open session afterwards. A provider that
 * cannot be attached is reported through a callback, not thrown. The runtime library has to be
 * loaded before the first Ort object exists, so both the options and the environment ask for it
 * before they are built.
 */
#include "analysis/InferenceSession.h"

#include "services/AppLogger.h"
#include "services/OnnxRuntimeLoader.h"

#include <algorithm>
#include <thread>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
 #include "platform/DirectMLProviderApi.h"
#elif JUCE_LINUX
 #include <sched.h>
#endif

namespace
{
Ort::SessionOptions buildOptions(const InferenceSession::OptionsPlan& plan, InferenceSession::CpuArena arena)
{
    // The SessionOptions constructor already calls into the runtime, so loading has to come first.
    // A failure here leaves through the caller, as nothing in this function catches it.
    OnnxRuntimeLoader::requireLoaded();
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    if (arena == InferenceSession::CpuArena::kept)
        options.EnableCpuMemArena();
    else
        options.DisableCpuMemArena();
    options.SetIntraOpNumThreads(plan.intraOpThreads);
    // With spinning off, idle pool threads block until work arrives and leave the core to others,
    // at the price of a slower wake-up.
    if (!plan.spinWait)
        options.AddConfigEntry("session.intra_op.allow_spinning", "0");
    if (plan.interOpThreads > 0)
        options.SetInterOpNumThreads(plan.interOpThreads);
    if (plan.memoryPattern)
        options.EnableMemPattern();
    return options;
}

#if JUCE_MAC || JUCE_WINDOWS
void appendCoreML(Ort::SessionOptions& options)
{
    // ALL lets Core ML spread the model over the CPU, the GPU and the Neural Engine.
    options.AppendExecutionProvider("CoreML", { { "MLComputeUnits", "ALL" } });
}
#endif

#if JUCE_WINDOWS
// Both runtime calls report failure as a status, which ThrowOnError turns into the Ort::Exception
// that createSessionOptions catches.
void appendDirectML(Ort::SessionOptions& options, int gpuDeviceId)
{
    const OrtDmlApi* dmlApi = nullptr;
    Ort::ThrowOnError(Ort::GetApi().GetExecutionProviderApi("DML", 19, reinterpret_cast<const void**>(&dmlApi)));
    // DirectML supports neither memory patterns nor parallel execution. A plan with memoryPattern
    // false leaves the runtime's default in place, so the pattern has to be switched off
    // explicitly here.
    options.DisableMemPattern();
    options.SetExecutionMode(ORT_SEQUENTIAL);
    Ort::ThrowOnError(dmlApi->SessionOptionsAppendExecutionProvider_DML(options, gpuDeviceId));
}
#endif
} // namespace

int InferenceSession::cpuIntraOpThreads(unsigned int hardwareThreads)
{
    // 12 hardware threads give 6; 3 give 1 by integer division, raised to 2.
    return std::max(2, static_cast<int>(hardwareThreads / 2));
}

unsigned int InferenceSession::usableHardwareThreads()
{
    // The machine's count stays the same under a CPU set (taskset, a container's cores), and a
    // pool sized from it makes its threads take turns on the few cores there are.
#if JUCE_LINUX
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // If the call fails or the set is empty, control falls through to the machine's own count at
    // the end.
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0)
        if (const int count = CPU_COUNT(&allowed); count > 0)
            return static_cast<unsigned int>(count);
#elif JUCE_WINDOWS
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    // A zero mask says nothing about the cores allowed, so it is treated like a failed call.
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
    {
        unsigned int count = 0;
        // Each pass clears the lowest set bit, so the loop runs once per allowed core: 1011
        // becomes 1010, then 1000, then 0, which counts 3.
        for (; processMask != 0; processMask &= processMask - 1)
            ++count;
        return count;
    }
#endif
    // hardware_concurrency may return 0 when the count is unknown.
    return std::max(1u, std::thread::hardware_concurrency());
}

bool InferenceSession::runsOnCpuInstead(GPUProvider provider)
{
#if JUCE_MAC || JUCE_WINDOWS
    juce::ignoreUnused(provider);
    return false;
#else
    return provider != GPUProvider::CPU;
#endif
}

// On the CPU, 8 hardware threads give 4 pool threads that spin, since 8 > 4; 2 hardware threads
// give 2 that do not, since 2 > 2 is false. A provider missing from the platform takes the same
// branch, with cpuSubstitute set.
InferenceSession::OptionsPlan InferenceSession::planOptions(GPUProvider provider, unsigned int hardwareThreads)
{
    OptionsPlan plan;
    plan.cpuSubstitute = runsOnCpuInstead(provider);
    if (provider == GPUProvider::CPU || plan.cpuSubstitute)
    {
        plan.intraOpThreads = cpuIntraOpThreads(hardwareThreads);
        plan.memoryPattern = true;
        // At least two threads even on one core: spinning there only delays the one that works.
        plan.spinWait = hardwareThreads > static_cast<unsigned int>(plan.intraOpThreads);
    }
    else
    {
        // The provider does the heavy work; the host side needs one thread each.
        plan.intraOpThreads = 1;
        plan.interOpThreads = 1;
    }
    return plan;
}

Ort::SessionOptions InferenceSession::createSessionOptions(GPUProvider provider, int gpuDeviceId,
                                                           const ProviderSetupFailure& onProviderSetupFailed,
                                                           CpuArena arena)
{
    auto options = buildOptions(planOptions(provider, usableHardwareThreads()), arena);

#if JUCE_MAC || JUCE_WINDOWS
    // Only the attachment is guarded; a runtime that fails to load has already thrown above. After
    // a caught failure the options are still returned, with whatever was set before the throw.
    try
    {
        if (provider == GPUProvider::CoreML)
            appendCoreML(options);
       #if JUCE_WINDOWS
        else if (provider == GPUProvider::DirectML)
            appendDirectML(options, gpuDeviceId);
       #endif
    }
    catch (const Ort::Exception& e)
    {
        // The callback is empty by default, and calling an empty std::function would throw.
        if (onProviderSetupFailed)
            onProviderSetupFailed(provider, juce::String::fromUTF8(e.what()));
    }
   #if ! JUCE_WINDOWS
    juce::ignoreUnused(gpuDeviceId);
   #endif
#else
    juce::ignoreUnused(gpuDeviceId, onProviderSetupFailed);
#endif
    return options;
}

Ort::SessionOptions InferenceSession::createCpuFallbackSessionOptions(CpuArena arena)
{
    return buildOptions(planOptions(GPUProvider::CPU, usableHardwareThreads()), arena);
}

std::unique_ptr<Ort::Env> InferenceSession::createEnvironment(const char* logId)
{
    OnnxRuntimeLoader::requireLoaded();
    return std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, logId);
}

juce::String InferenceSession::getProviderName(GPUProvider provider)
{
    switch (provider)
    {
        case GPUProvider::CPU: return "CPU";
        case GPUProvider::CUDA: return "CUDA";
        case GPUProvider::DirectML: return "DirectML";
        case GPUProvider::CoreML: return "CoreML";
    }
    // Reached only by a value outside the enum, such as one cast from an integer: 7 gives
    // "provider 7".
    return "provider " + juce::String(static_cast<int>(provider));
}

juce::String InferenceSession::describeCpuSubstitute(const juce::String& modelName, GPUProvider requested)
{
    return modelName + ": execution provider " + getProviderName(requested)
         + " is not available in this runtime; using CPU";
}

std::basic_string<ORTCHAR_T> InferenceSession::getRuntimePath(const juce::File& file)
{
#if JUCE_WINDOWS
    // The pointer belongs to the temporary string, which lives until the returned string has
    // copied its characters.
    return file.getFullPathName().toWideCharPointer();
#else
    return file.getFullPathName().toStdString();
#endif
}

std::unique_ptr<Ort::Session> InferenceSession::openSession(const Ort::Env& env, const juce::File& modelFile,
                                                            GPUProvider provider, const Ort::SessionOptions& options,
                                                            const juce::String& modelName)
{
    const auto path = getRuntimePath(modelFile);
#if JUCE_WINDOWS
    try
    {
        return std::make_unique<Ort::Session>(env, path.c_str(), options);
    }
    catch (const Ort::Exception& e)
    {
        // A CPU request has no other provider to fall back to, so the original exception goes on
        // to the caller.
        if (provider == GPUProvider::CPU)
            throw;
        AppLogger::log(modelName + " session creation failed with requested provider: " + juce::String::fromUTF8(e.what())
                       + "; retrying with CPU");
        auto fallback = createCpuFallbackSessionOptions();
        return std::make_unique<Ort::Session>(env, path.c_str(), fallback);
    }
#else
    juce::ignoreUnused(provider, modelName);
    return std::make_unique<Ort::Session>(env, path.c_str(), options);
#endif
}

const Ort::MemoryInfo& InferenceSession::cpuMemoryInfo()
{
    // Built on the first call, not at program start, because it needs the loaded runtime.
    // Initialisation of a local static is thread-safe, and the reference stays valid until the
    // program exits.
    static const Ort::MemoryInfo info = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    return info;
}

const Ort::RunOptions& InferenceSession::defaultRunOptions()
{
    // One object serves all callers, so settings meant for a single run do not belong in it.
    static const Ort::RunOptions options;
    return options;
}

// The pointer lists borrow from the string lists. The caller has to keep the strings alive and
// unchanged for as long as the pointers are used.
void InferenceSession::readNames(const Ort::Session& session, OrtAllocator* allocator,
                                 std::vector<std::string>& inputNames, std::vector<std::string>& outputNames,
                                 std::vector<const char*>& inputNamePtrs, std::vector<const char*>& outputNamePtrs)
{
    inputNames.clear();
    outputNames.clear();
    inputNamePtrs.clear();
    outputNamePtrs.clear();

    const size_t inputCount = session.GetInputCount();
    const size_t outputCount = session.GetOutputCount();
    // The runtime's buffer is released at the end of each statement, so the name is copied into a
    // string at once.
    for (size_t i = 0; i < inputCount; ++i)
        inputNames.emplace_back(session.GetInputNameAllocated(i, allocator).get());
    for (size_t i = 0; i < outputCount; ++i)
        outputNames.emplace_back(session.GetOutputNameAllocated(i, allocator).get());

    // Only now: the strings no longer move.
    for (const auto& name : inputNames)
        inputNamePtrs.push_back(name.c_str());
    for (const auto& name : outputNames)
        outputNamePtrs.push_back(name.c_str());
}
