/*
 * Turns mel frames and an F0 curve into audio samples, with a Core ML backend or an ONNX Runtime
 * session, and with a plain sine that follows the F0 when the model run fails. Asynchronous
 * requests pass through one queue to a single worker thread, which loads models or renders and
 * then answers on the message thread or on the worker itself. Direct calls render on the caller's
 * thread. Loads and renders exclude each other through inferenceMutex, which functions ending in
 * Locked expect to be held already. Long input is rendered in overlapping chunks that are
 * crossfaded together.
 */
#include "engine/Vocoder.h"

#include "analysis/GPUProvider.h"
#include "analysis/InferenceSession.h"
#include "engine/CoreMLVocoderBackend.h"
#include "services/AppLogger.h"
#include "services/OnnxRuntimeLoader.h"
#include "services/PlatformPaths.h"

#include <juce_events/juce_events.h>
#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <optional>
#include <tuple>
#include <utility>

#if JUCE_WINDOWS
 #include "platform/DirectMLProviderApi.h"
#endif

namespace
{
constexpr float kMelMinClamp = -15.0f;
constexpr float kMelMaxClamp = 5.0f;
constexpr float kF0MinHz = 20.0f;
constexpr float kF0MaxHz = 2000.0f;

// Longer input is cut into windows of 512 frames that start 496 frames apart, so neighbours share
// 16 frames for the crossfade in runChunkLoop. The overlap has to stay smaller than the chunk, or
// the stride would be zero or wrap around.
constexpr std::size_t kMaxChunkFrames = 512;
constexpr std::size_t kOverlapFrames = 16;
constexpr std::size_t kChunkStride = kMaxChunkFrames - kOverlapFrames;

using Clock = std::chrono::steady_clock;

// The default end time is evaluated at each call, so leaving it out measures up to now. The result
// is cut to whole milliseconds: 1.9 ms gives 1.
long long elapsedMs(Clock::time_point since, Clock::time_point until = Clock::now())
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(until - since).count());
}

bool isVerboseInferLogEnabled()
{
    // The environment is read once, at the first call; changing the variable later in the process
    // has no effect.
    static const bool enabled = []
    {
        const auto value = juce::SystemStats::getEnvironmentVariable("VOCALITH_VOCODER_TRACE", {}).trim().toLowerCase();
        return value == "1" || value == "true" || value == "yes";
    }();
    return enabled;
}

// A NaN or infinity from the model becomes silence instead of slipping through (NaN) or
// turning into a full-scale click (infinity).
float clampSample(float value) noexcept
{
    if (! std::isfinite(value))
        return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

// Rounds up, so it matches the number of rounds runChunkLoop makes. For 1000 frames, (1000 + 495)
// / 496 gives 3, for the starts 0, 496 and 992. renderLocked asks for it only above 512 frames, as
// shorter input is one run whatever this returns.
std::size_t chunkCount(std::size_t frames)
{
    return (frames + kChunkStride - 1) / kChunkStride;
}

// Model inputs for the first `frames` frames: mel band-major ([bins][frames]) clamped to the
// model's range with missing bands 0, F0 clamped to [20, 2000] Hz for voiced frames, else 0.
void fillModelInputs(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0, std::size_t frames,
                     int bins, std::vector<float>& melOut, std::vector<float>& f0Out)
{
    const auto numBins = static_cast<std::size_t>(bins);
    // Resizing keeps the old contents of a reused buffer, which is why the loop below writes every
    // cell, the missing bands included. Both `mel` and `f0` must hold at least `frames` entries.
    melOut.resize(numBins * frames);
    for (std::size_t t = 0; t < frames; ++t)
    {
        const auto& frame = mel[t];
        const auto available = std::min(frame.size(), numBins);
        // All frames of one band lie next to each other: with 100 frames, band 2 of frame 5 goes
        // to index 205.
        for (std::size_t b = 0; b < available; ++b)
            melOut[b * frames + t] = std::clamp(frame[b], kMelMinClamp, kMelMaxClamp);
        for (std::size_t b = available; b < numBins; ++b)
            melOut[b * frames + t] = 0.0f;
    }

    f0Out.resize(frames);
    // A NaN fails the comparison and so counts as unvoiced. A voiced 5 Hz becomes 20 Hz, and
    // infinity becomes 2000 Hz.
    for (std::size_t t = 0; t < frames; ++t)
        f0Out[t] = f0[t] > 0.0f ? std::clamp(f0[t], kF0MinHz, kF0MaxHz) : 0.0f;
}

std::string toStd(const juce::String& text)
{
    return text.toStdString();
}

// The text std::ctime gives ("Www Mmm dd hh:mm:ss yyyy\n"), without its shared static buffer:
// two instances starting at once must not race on it.
std::string ctimeText(std::time_t time)
{
    std::tm local {};
#if JUCE_WINDOWS
    localtime_s(&local, &time);
#else
    localtime_r(&time, &local);
#endif
    static constexpr const char* days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static constexpr const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    char text[64] = {};
    // The double modulo keeps the table index in range even for a negative field: -1 becomes 6 for
    // the day and 11 for the month.
    std::snprintf(text, sizeof(text), "%.3s %.3s%3d %.2d:%.2d:%.2d %d\n", days[(local.tm_wday % 7 + 7) % 7],
                  months[(local.tm_mon % 12 + 12) % 12], local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  1900 + local.tm_year);
    return text;
}
} // namespace

//==============================================================================
Vocoder::Vocoder()
{
#if JUCE_WINDOWS
    device = "DirectML";
#else
    device = "CPU";
#endif

    // No lock is needed for the members set in this constructor, as the worker thread starts only
    // at its end.
    const auto file = getLogFile();
#if JUCE_WINDOWS
    // The wide path keeps characters outside the system's code page intact. Append mode adds to a
    // file that already exists under the same name instead of emptying it.
    logStream = std::make_unique<std::ofstream>(file.getFullPathName().toWideCharPointer(), std::ios::out | std::ios::app);
#else
    logStream = std::make_unique<std::ofstream>(file.getFullPathName().toStdString(), std::ios::out | std::ios::app);
#endif
    if (logStream->is_open())
    {
        // The time text ends with a newline of its own, so the closing row of equals signs lands
        // on the next line.
        const std::time_t now = std::time(nullptr);
        *logStream << "\n========== Vocoder Session Started at " << ctimeText(now) << " ==========\n";
        logStream->flush();
    }
    else
    {
        // A null stream is how log() knows to write nothing; the vocoder works on without a log
        // file.
        logStream.reset();
    }

    try
    {
        // Must come before the first ONNX Runtime object is made.
        OnnxRuntimeLoader::requireLoaded();
        ortEnv = std::make_unique<Ort::Env>(ORT_LOGGING_LEVEL_WARNING, "Vocalith");
        allocator = std::make_unique<Ort::AllocatorWithDefaultOptions>();
        log("ONNX Runtime initialized successfully");
    }
    catch (const Ort::Exception& e)
    {
        log(std::string("Failed to initialize ONNX Runtime: ") + e.what());
        // The constructor still succeeds without a runtime. A null environment makes
        // loadOnnxModelLocked refuse each load, while the Core ML path does not use it.
        ortEnv.reset();
        allocator.reset();
    }

    // Started last, because the loop uses the log, the environment and the queue at once.
    workerThread = std::thread([this] { workerLoop(); });
}

// The order matters: stop the worker, free what refers into the session, then the session, then
// the environment it was made from, and close the log last because the steps before it write to
// it.
Vocoder::~Vocoder()
{
    shuttingDown.store(true);
    {
        // The empty lock closes a gap. Without it the worker could test its wait condition just
        // before the flag is set and fall asleep just after the notification, and the join below
        // would never return.
        const std::lock_guard<std::mutex> guard(queueMutex);
    }
    queueCondition.notify_all();
    // The worker first empties the queue, answering waiting loads with false and dropping renders.
    // A render in progress stops before its next model run, so this waits for at most the run,
    // load or callback that is under way.
    if (workerThread.joinable())
        workerThread.join();

    {
        // Values and the binding refer into the session: they go before it.
        const std::lock_guard<std::mutex> guard(inferenceMutex);
        inputTensors.clear();
        outputTensors.clear();
        ioBinding.reset();
        session.reset();
        coreMLBackend.reset();
    }
    ortEnv.reset();

    log("Vocoder session ended");
    const std::lock_guard<std::mutex> guard(logMutex);
    if (logStream != nullptr)
        logStream->close();
    logStream.reset();
}

juce::File Vocoder::getLogFile()
{
    return PlatformPaths::getLogFile("vocoder_" + AppLogger::getSessionId() + ".txt");
}

// Can be called from several threads and with inferenceMutex held, as it takes no lock but
// logMutex. The time is formatted before the lock, so lines from different threads may stand
// slightly out of time order.
void Vocoder::log(const std::string& message)
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // The remainder is 0 to 999, and the padding below writes 7 as "007" so that the columns line
    // up.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
#if JUCE_WINDOWS
    localtime_s(&local, &seconds);
#else
    localtime_r(&seconds, &local);
#endif
    char timeText[16] = {};
    std::strftime(timeText, sizeof(timeText), "%H:%M:%S", &local);

    const std::lock_guard<std::mutex> guard(logMutex);
    if (logStream == nullptr)
        return;
    *logStream << timeText << '.' << std::setw(3) << std::setfill('0') << millis << " | " << message << '\n';
    // Flushed after each line, so the last messages reach the file even when the process ends
    // abruptly.
    logStream->flush();
}

//==============================================================================
juce::String Vocoder::getExecutionDevice() const
{
    const std::lock_guard<std::mutex> guard(deviceMutex);
    return device;
}

// Only stores the name. The loaded session stays as it is until a load or reload finds that the
// setting differs from the one it was loaded with.
void Vocoder::setExecutionDevice(const juce::String& newDevice)
{
    {
        const std::lock_guard<std::mutex> guard(deviceMutex);
        if (newDevice == device)
            return;
        device = newDevice;
    }
    // Written after deviceMutex is released, so file output does not hold up a thread that asks
    // for the device.
    log("Execution device set to: " + toStd(newDevice));
}

void Vocoder::setExecutionDeviceId(int id)
{
    // Negative IDs count as 0. The exchange returns the old value, so a repeated setting writes no
    // log line.
    const int value = std::max(0, id);
    if (gpuDeviceId.exchange(value) != value)
        log("Execution device ID set to: " + std::to_string(value));
}

juce::File Vocoder::resolvePreferredModelFile(const juce::File& file) const
{
#if JUCE_MAC
    // A compiled Core ML model next to the requested file is preferred on macOS. Such a bundle is
    // a directory, hence the directory test.
    const auto compiled = file.getSiblingFile("pc_nsf_hifigan.mlmodelc");
    if (compiled.isDirectory())
        return compiled;
#endif
    // Elsewhere the program's vocoder file is always the ".onnx" one.
    return file;
}

Ort::SessionOptions Vocoder::createSessionOptions()
{
    // Taken once, so the whole set-up sees one device even if the setting changes meanwhile.
    const auto currentDevice = getExecutionDevice();

#if JUCE_MAC || JUCE_WINDOWS
    Ort::SessionOptions options;
    options.SetGraphOptimizationLevel(ORT_ENABLE_ALL);
    options.EnableMemPattern();
    options.EnableCpuMemArena();
    if (currentDevice == "CPU")
    {
        options.SetIntraOpNumThreads(InferenceSession::cpuIntraOpThreads(InferenceSession::usableHardwareThreads()));
    }
    else
    {
        options.SetIntraOpNumThreads(1);
        options.SetInterOpNumThreads(1);
    }
    log("Creating session with device: " + toStd(currentDevice));

    if (currentDevice == "CoreML")
    {
        try
        {
            // If the provider cannot be added, the options go back without it and the session runs
            // on ONNX Runtime's default CPU provider. The load itself does not fail for this.
            options.AppendExecutionProvider("CoreML", { { "MLComputeUnits", "ALL" } });
            log("CoreML execution provider added");
        }
        catch (const Ort::Exception& e)
        {
            log(std::string("Failed to add CoreML provider: ") + e.what());
            log("Falling back to CPU");
        }
    }
   #if JUCE_WINDOWS
    else if (currentDevice == "DirectML")
    {
        try
        {
            const OrtDmlApi* dmlApi = nullptr;
            Ort::ThrowOnError(Ort::GetApi().GetExecutionProviderApi("DML", 19, reinterpret_cast<const void**>(&dmlApi)));
            // DirectML supports neither memory patterns nor parallel execution, so this undoes the
            // pattern setting made above for the other devices. Both calls must come before the
            // session is created.
            options.DisableMemPattern();
            options.SetExecutionMode(ORT_SEQUENTIAL);
            const int adapter = gpuDeviceId.load();
            Ort::ThrowOnError(dmlApi->SessionOptionsAppendExecutionProvider_DML(options, adapter));
            log("DirectML execution provider added (device " + std::to_string(adapter) + ")");
        }
        catch (const Ort::Exception& e)
        {
            log(std::string("Failed to add DirectML provider: ") + e.what());
            log("Falling back to CPU");
        }
    }
   #endif
    return options;
#else
    // This runtime has the CPU provider only: the options the pitch detectors use here, but with
    // the arena, which the renders of short spans reuse.
    const auto provider = gpuProviderFromDeviceName(currentDevice).value_or(GPUProvider::CPU);
    // A device name that maps to no provider has become the CPU by here.
    auto options = InferenceSession::createSessionOptions(provider, gpuDeviceId.load(), {},
                                                          InferenceSession::CpuArena::kept);
    log("Creating session with device: " + toStd(currentDevice));
    if (InferenceSession::runsOnCpuInstead(provider))
        log(toStd(InferenceSession::describeCpuSubstitute("Vocoder", provider)));
    return options;
#endif
}

//==============================================================================
bool Vocoder::loadModel(const juce::File& requestedFile)
{
    // The analysis worker and a resynthesis request can both find the vocoder unloaded and load
    // it; the second one to get here finds the work done.
    // A device chosen since the last load is applied by loading again.
    const std::lock_guard<std::mutex> guard(inferenceMutex);
    if (isLoadedWithCurrentSettingsLocked())
    {
        // Both names must be compared, because the two loaders remember different ones: the Core
        // ML loader stores the requested file, the ONNX loader the resolved one.
        const auto chosen = resolvePreferredModelFile(requestedFile);
        if (modelFile == requestedFile || modelFile == chosen)
            return true;
    }
    return loadModelLocked(requestedFile);
}

// Needs inferenceMutex, which guards the loaded settings. It compares with the settings asked for
// at the load, not with the device that ended up running: after a fallback to the CPU the model
// still counts as current, so the failing device is not tried again until a setting changes.
bool Vocoder::isLoadedWithCurrentSettingsLocked() const
{
    return loaded.load() && getExecutionDevice() == loadedDevice && gpuDeviceId.load() == loadedDeviceId;
}

bool Vocoder::loadModelLocked(const juce::File& requestedFile)
{
    // Read before the load: a setter called meanwhile must still count as a change.
    const auto deviceToLoad = getExecutionDevice();
    const auto deviceIdToLoad = gpuDeviceId.load();

    const auto chosen = resolvePreferredModelFile(requestedFile);
    bool ok = false;
#if ! JUCE_WINDOWS
    // The resolved file alone decides the backend. If a Core ML bundle does not load, the load
    // fails; the ONNX file is not tried in its place.
    if (chosen.hasFileExtension("mlmodelc") || chosen.isDirectory())
        ok = loadCoreMLModelLocked(requestedFile, chosen);
    else
#endif
        ok = loadOnnxModelLocked(chosen);

    if (ok)
    {
        // Stored only after success, and from the values read before the load. If the device
        // changes from "CPU" to "DirectML" during a load, "CPU" is stored and the next loadModel
        // loads again.
        loadedDevice = deviceToLoad;
        loadedDeviceId = deviceIdToLoad;
    }
    return ok;
}

bool Vocoder::loadCoreMLModelLocked(const juce::File& requestedFile, const juce::File& bundle)
{
    coreMLBackend = std::make_unique<CoreMLVocoderBackend>();
    std::string error;
    if (! coreMLBackend->load(bundle, error))
    {
        log(error);
        coreMLBackend.reset();
        useCoreML = false;
        // With the flag down, inferWithResult returns an empty result at once instead of
        // rendering.
        loaded.store(false);
        return false;
    }

    // The ONNX session is released only after the Core ML model has loaded, so one backend is left
    // holding a model.
    releaseOnnxSessionLocked();

    // The requested file is kept rather than the bundle, so a reload goes through the same choice
    // between the two again.
    modelFile = requestedFile;
    useCoreML = true;
    loaded.store(true);
    log("Vocoder: Core ML model loaded successfully from: " + toStd(bundle.getFullPathName()));
    return true;
}

bool Vocoder::loadOnnxModelLocked(const juce::File& path)
{
    if (ortEnv == nullptr)
    {
        log("ONNX Runtime not initialized");
        return false;
    }
    const auto fullPath = path.getFullPathName();
    // Leaving here, as with the missing environment above, changes no state: a model loaded
    // earlier stays in use. Failures further down mark the vocoder as unloaded.
    if (fullPath.isEmpty() || ! path.existsAsFile())
    {
        log("Vocoder: Model file not found: " + toStd(fullPath));
        return false;
    }

    try
    {
        log("Creating session options...");
        auto options = createSessionOptions();
        log("Loading model from: " + toStd(fullPath));

#if JUCE_WINDOWS
        log("Path length: " + std::to_string(fullPath.length()) + " characters");
        // 32767 characters is the longest path that Windows accepts in its extended form.
        if (fullPath.length() < 1 || fullPath.length() > 32767)
        {
            log("Invalid model path length: " + std::to_string(fullPath.length()));
            return false;
        }
        const std::wstring widePath = fullPath.toWideCharPointer();
        if (widePath.empty())
        {
            log("Failed to convert model path to wide string");
            return false;
        }
        // Built in a local variable, so the old session is replaced only once a new one exists.
        std::unique_ptr<Ort::Session> newSession;
        const auto currentDevice = getExecutionDevice();
        try
        {
            newSession = std::make_unique<Ort::Session>(*ortEnv, widePath.c_str(), options);
        }
        catch (const Ort::Exception& e)
        {
            // On the CPU a second try would only repeat the first, so the error goes to the outer
            // handler. Any other device gets one retry on the CPU, and a failure of that retry
            // ends in the same handler.
            if (currentDevice == "CPU")
                throw;
            log("Failed to create session with " + toStd(currentDevice) + ": " + e.what());
            log("Retrying vocoder session with CPU");
            auto cpuOptions = InferenceSession::createCpuFallbackSessionOptions(InferenceSession::CpuArena::kept);
            newSession = std::make_unique<Ort::Session>(*ortEnv, widePath.c_str(), cpuOptions);
        }
#else
        auto newSession = std::make_unique<Ort::Session>(*ortEnv, fullPath.toRawUTF8(), options);
#endif

        // The old tensors and binding go before the assignment below destroys the session they
        // belong to.
        inputTensors.clear();
        outputTensors.clear();
        ioBinding.reset();
        session = std::move(newSession);

        // A binding is made only for devices other than the CPU. When it cannot be made, the
        // pointer stays null and inferChunkLocked uses the plain Run call.
        if (getExecutionDevice() != "CPU")
        {
            try
            {
                ioBinding = std::make_unique<Ort::IoBinding>(*session);
            }
            catch (const Ort::Exception& e)
            {
                log(std::string("Failed to create IO binding (falling back to standard Run API): ") + e.what());
            }
        }

        InferenceSession::readNames(*session, *allocator, inputNames, outputNames, inputNamePtrs, outputNamePtrs);

        // Runs bind the mel to the first input and the F0 to the second and read float samples
        // from the first output: a model of another form is refused here rather than turning
        // every run into the fallback.
        std::string refusal;
        // The counts are tested first, so output 0 is looked up only when it exists, and its
        // element type is read only once it is known to be a tensor.
        if (inputNames.size() != 2 || outputNames.empty())
            refusal = "the vocoder model must take 2 inputs (mel, f0) and give at least 1 output; this one takes "
                      + std::to_string(inputNames.size()) + " and gives " + std::to_string(outputNames.size());
        else if (const auto type = session->GetOutputTypeInfo(0);
                 type.GetONNXType() != ONNX_TYPE_TENSOR
                 || type.GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            refusal = "the vocoder model's first output must be a float tensor";

        // The previous session is already gone at this point, so a refusal leaves the vocoder
        // without an ONNX session.
        if (! refusal.empty())
        {
            log("Failed to load ONNX model: " + refusal);
            ioBinding.reset();
            session.reset();
            inputNames.clear();
            outputNames.clear();
            inputNamePtrs.clear();
            outputNamePtrs.clear();
            loaded.store(false);
            return false;
        }

        // Sets only the number of dimensions: batch, bands and frames for the mel, batch and
        // frames for the F0. inferChunkLocked fills in the values for each run.
        melShape.assign(3, 0);
        f0Shape.assign(2, 0);
        inputTensors.reserve(2);
        outputTensors.clear();
        for (std::size_t i = 0; i < outputNames.size(); ++i)
            outputTensors.emplace_back(nullptr);

        log("Vocoder: ONNX model loaded successfully");
        log("  Input names: " + (inputNames.empty() ? std::string("none") : inputNames.front()));
        log("  Output names: " + (outputNames.empty() ? std::string("none") : outputNames.front()));

        modelFile = path;
        useCoreML = false;
        // The counterpart of releasing the ONNX session in the Core ML loader: the backend no
        // longer used is freed after the new model is ready.
        coreMLBackend.reset();
        loaded.store(true);
        return true;
    }
    catch (const Ort::Exception& e)
    {
        log(std::string("Failed to load ONNX model: ") + e.what());
        loaded.store(false);
        return false;
    }
}

// The order is the destructor's: tensors and binding before the session. The names are cleared
// with it, and inferWithResult also takes empty name lists as a sign that there is no usable
// session.
void Vocoder::releaseOnnxSessionLocked()
{
    inputTensors.clear();
    outputTensors.clear();
    ioBinding.reset();
    session.reset();
    inputNames.clear();
    outputNames.clear();
    inputNamePtrs.clear();
    outputNamePtrs.clear();
}

// modelFile is left alone, so the vocoder still knows which model it last used.
void Vocoder::releaseModelLocked()
{
    releaseOnnxSessionLocked();
    loaded.store(false);
    coreMLBackend.reset();
    useCoreML = false;
}

// Reloads even when no setting changed, unlike loadModel. The old model is freed before the new
// one is read, so both are never held at once; the price is that a failed load leaves nothing
// loaded.
bool Vocoder::reloadModel()
{
    const std::lock_guard<std::mutex> guard(inferenceMutex);
    // Checked under the lock: a concurrent load writes modelFile.
    const auto file = modelFile;
    // Tests for existence of either kind, as the remembered path may be a directory.
    if (file.getFullPathName().isEmpty() || ! file.exists())
    {
        log("Cannot reload: no model file set");
        return false;
    }
    log("Reloading model with new settings...");
    releaseModelLocked();
    return loadModelLocked(file);
}

void Vocoder::reloadModelAsync()
{
    AsyncTask task;
    // The inner block must end before reloadModel, which takes the same mutex. If no model is
    // loaded the task does nothing, so this never causes a first load.
    task.load = [this] {
        {
            // Applying unchanged settings (each time a plug-in's editor opens) keeps the model.
            const std::lock_guard<std::mutex> guard(inferenceMutex);
            if (! loaded.load() || isLoadedWithCurrentSettingsLocked())
                return loaded.load();
        }
        return reloadModel();
    };
    queue(std::move(task));
}

//==============================================================================
void Vocoder::inferAsync(std::vector<std::vector<float>> mel, std::vector<float> f0,
                         std::function<void(std::vector<float>)> callback,
                         std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    // Without a callback this stays empty; wrapping an empty function would throw when the result
    // arrives. The wrapper passes on the samples only, so this caller cannot tell a model render
    // from the sine fallback.
    std::function<void(Result)> forward;
    if (callback)
        forward = [callback = std::move(callback)](Result result) { callback(std::move(result.samples)); };
    inferAsyncWithResult(std::move(mel), std::move(f0), std::move(forward), std::move(cancelFlag));
}

// The callback runs on the message thread.
void Vocoder::inferAsyncWithResult(std::vector<std::vector<float>> mel, std::vector<float> f0,
                                   std::function<void(Result)> callback, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    queue(AsyncTask { std::move(mel), std::move(f0), std::move(callback), std::move(cancelFlag), false, {}, {}, {} });
}

// The callback runs on the worker thread, so the next request waits until it returns.
void Vocoder::inferAsyncOnWorker(std::vector<std::vector<float>> mel, std::vector<float> f0,
                                 std::function<void(Result)> callback, std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    queue(AsyncTask { std::move(mel), std::move(f0), std::move(callback), std::move(cancelFlag), true, {}, {}, {} });
}

// `beforeLoad` runs on the worker just before loadModel and without inferenceMutex held; `done` is
// posted to the message thread. The load waits its turn behind the requests queued earlier.
void Vocoder::loadModelAsync(const juce::File& file, std::function<void(bool)> done,
                             std::function<void()> beforeLoad)
{
    AsyncTask task;
    task.loaded = std::move(done);
    task.load = [this, file, beforeLoad = std::move(beforeLoad)] {
        if (beforeLoad)
            beforeLoad();
        return loadModel(file);
    };
    queue(std::move(task));
}

// The inputs are built on the worker when the request's turn comes, so a request cancelled before
// then, or dropped at shutdown, never pays for them.
void Vocoder::inferAsyncOnWorker(std::function<Inputs()> inputs, std::function<void(Result)> callback,
                                 std::shared_ptr<std::atomic<bool>> cancelFlag)
{
    queue(AsyncTask { {}, {}, std::move(callback), std::move(cancelFlag), true, std::move(inputs), {}, {} });
}

void Vocoder::queue(AsyncTask task)
{
    // A request that arrives after shutdown has begun is logged and dropped, and its callback is
    // not called.
    if (shuttingDown.load())
    {
        log("inferAsync: Vocoder is shutting down, skipping request");
        return;
    }
    {
        const std::lock_guard<std::mutex> guard(queueMutex);
        taskQueue.push_back(std::move(task));
    }
    // One wake-up is enough, as a single worker reads the queue.
    queueCondition.notify_one();
}

namespace
{
// False when no message loop exists to take it: JUCE then drops the message without a word.
bool postResult(std::function<void(Vocoder::Result)> callback, Vocoder::Result result)
{
    return juce::MessageManager::callAsync([callback = std::move(callback), result = std::move(result)]() mutable
                                           {
                                               if (callback)
                                                   callback(std::move(result));
                                           });
}

// A missing `done` is allowed, as in reloadModelAsync, which wants no answer.
void postLoaded(std::function<void(bool)> done, bool ok)
{
    if (done)
        juce::MessageManager::callAsync([done = std::move(done), ok] { done(ok); });
}

constexpr const char* kDroppedResult = "Vocoder result dropped: no message loop to deliver it";
} // namespace

// Called from the worker's exception handlers, outside its try block, so nothing may escape from
// here: an exception leaving the thread function would end the process.
void Vocoder::failRequest(AsyncTask& task, const char* reason)
{
    try
    {
        log(std::string("Vocoder request failed: ") + reason);
        if (task.load)
            return postLoaded(std::move(task.loaded), false);
        // The callback is already empty if it was the one that threw, which keeps it from being
        // called a second time.
        if (shuttingDown.load() || ! task.callback)
            return;
        // A failed request is answered with an empty result, on the same thread as a successful
        // one would be.
        if (task.answerOnWorker)
            std::exchange(task.callback, nullptr)({});
        else if (! postResult(std::move(task.callback), {}))
            log(kDroppedResult);
    }
    catch (...)
    {
        // Out of memory even for the report: the request is dropped rather than the process.
    }
}

void Vocoder::workerLoop()
{
    // Cleared before it runs, so a callback that throws is not answered twice.
    const auto post = [this](AsyncTask& task, Result result)
    {
        if (task.answerOnWorker)
        {
            if (auto callback = std::exchange(task.callback, nullptr))
                callback(std::move(result));
        }
        else if (! postResult(std::move(task.callback), std::move(result)))
        {
            log(kDroppedResult);
        }
    };

    for (;;)
    {
        std::unique_lock<std::mutex> lock(queueMutex);
        if (! shuttingDown.load())
            queueCondition.wait(lock, [this] { return shuttingDown.load() || ! taskQueue.empty(); });
        // Leaves only once the queue is empty, so at shutdown the loop goes round until each
        // waiting task has been taken out.
        if (shuttingDown.load() && taskQueue.empty())
            return;

        auto task = std::move(taskQueue.front());
        taskQueue.pop_front();
        // Released before the task runs, so callers can go on queueing during a long render or
        // load.
        lock.unlock();

        if (shuttingDown.load())
        {
            // A load is always answered: its caller may be waiting for it to go on.
            postLoaded(std::move(task.loaded), false);
            continue;
        }

        // An exception here would end the process, and in a plug-in the host with it: the request
        // fails instead.
        try
        {
            // A request cancelled while it waited still gets its callback, with an empty result,
            // so its owner can finish its bookkeeping.
            if (task.cancelFlag != nullptr && task.cancelFlag->load())
            {
                post(task, {});
                continue;
            }

            if (task.load)
            {
                postLoaded(std::move(task.loaded), task.load());
                continue;
            }
            // Replaces the empty mel and F0 that such a request was queued with.
            if (task.inputs)
                std::tie(task.mel, task.f0) = task.inputs();
            // The check is asked before each model run, so a cancel or a shutdown takes effect at
            // the next chunk and not in the middle of one.
            auto result = inferWithResult(task.mel, task.f0, [this, &task]
                                          {
                                              return shuttingDown.load()
                                                     || (task.cancelFlag != nullptr && task.cancelFlag->load());
                                          });
            if (shuttingDown.load())
                continue;
            post(task, std::move(result));
        }
        catch (const std::exception& e)
        {
            failRequest(task, e.what());
        }
        catch (...)
        {
            failRequest(task, "unknown exception");
        }
    }
}

//==============================================================================
std::vector<float> Vocoder::inferWithPitchShift(const std::vector<std::vector<float>>& mel,
                                                const std::vector<float>& f0, float semitones)
{
    // Exactly zero skips the copy of the F0.
    if (semitones == 0.0f)
        return infer(mel, f0);

    // Twelve semitones double the frequency: +12 turns 220 Hz into 440 Hz. Unvoiced frames stay 0
    // and the mel is unchanged. The model's limit applies afterwards, so 1500 Hz raised by 12
    // semitones reaches the model as 2000 Hz, not 3000.
    const float ratio = std::pow(2.0f, semitones / 12.0f);
    auto shifted = f0;
    for (auto& value : shifted)
        if (value > 0.0f)
            value *= ratio;
    return infer(mel, shifted);
}

// One chunk when the take fits in one, else the joined chunks; the sine fallback when either fails.
template <typename RenderChunk>
Vocoder::Result Vocoder::renderLocked(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                         std::size_t frames, bool coreML, std::chrono::steady_clock::time_point start,
                                         RenderChunk&& renderChunk)
{
    const bool trace = isVerboseInferLogEnabled();
    if (frames <= kMaxChunkFrames)
    {
        // `renderChunk` reports failure with an empty vector. The full mel and F0 are passed even
        // if one is longer, since only the first `frames` entries are read.
        auto rendered = renderChunk(mel, f0, frames);
        if (rendered.empty())
        {
            log(coreML ? "Core ML single-chunk inference failed, using fallback"
                       : "Single-chunk inference failed, using fallback");
            // The flag tells the caller that these samples are the sine and not the model's
            // output.
            return { generateSineFallback(f0), true };
        }
        if (trace && ! coreML)
            log("Vocoder infer [" + std::to_string(frames) + " frames] total=" + std::to_string(elapsedMs(start))
                + "ms");
        return { std::move(rendered), false };
    }

    const auto chunks = chunkCount(frames);
    if (coreML)
        log("Core ML chunked inference: " + std::to_string(frames) + " frames -> " + std::to_string(chunks) + " chunks");
    else
        log("Chunked inference: " + std::to_string(frames) + " frames -> " + std::to_string(chunks) + " chunks (max "
            + std::to_string(kMaxChunkFrames) + " frames, overlap " + std::to_string(kOverlapFrames) + ")");
    auto joined = runChunkLoop(mel, f0, frames, coreML, std::forward<RenderChunk>(renderChunk));
    if (joined.empty())
        return { generateSineFallback(f0), true };
    if (trace)
        log((coreML ? "Core ML vocoder infer [" : "Vocoder chunked infer [") + std::to_string(frames) + " frames, "
            + std::to_string(chunks) + " chunks] total=" + std::to_string(elapsedMs(start)) + "ms");
    return { std::move(joined), false };
}

// The hook has a mutex of its own, so setting it does not wait for a running render. A render
// copies the hook at its start, so a new one takes effect with the next render.
void Vocoder::setChunkHook(std::function<void(std::size_t chunk)> hook)
{
    const std::lock_guard<std::mutex> guard(chunkHookMutex);
    chunkHook = std::move(hook);
}

// Drops the fallback flag along with the rest of the result, leaving the samples alone.
std::vector<float> Vocoder::infer(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0)
{
    return inferWithResult(mel, f0).samples;
}

// Blocks until the render is done, and first waits for any load or render in progress. The result
// is empty without a loaded model, for empty input and after a stop; a model error gives the sine
// fallback.
Vocoder::Result Vocoder::inferWithResult(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                         const StopCheck& stop)
{
    // Tested without the lock to return early. A reload may still remove the model while this
    // waits for the mutex, which is why the backends are tested again below.
    if (! loaded.load() || mel.empty() || f0.empty())
        return {};

    const std::lock_guard<std::mutex> guard(inferenceMutex);
    // The shorter input decides the length: 100 mel frames with 98 F0 values render 98 frames.
    const std::size_t frames = std::min(mel.size(), f0.size());
    if (frames == 0)
        return {};
    const auto start = Clock::now();

    std::function<void(std::size_t)> hook;
    {
        const std::lock_guard<std::mutex> hookGuard(chunkHookMutex);
        // Copied so that the hook runs without chunkHookMutex held and may itself call
        // setChunkHook.
        hook = chunkHook;
    }
    std::size_t chunk = 0;
    // Every model run of this render passes here first. A long take takes seconds of runs: a
    // stop leaves by the exception, past the chunk loop and the fallback.
    struct Stopped
    {
    };
    const auto beforeRun = [&hook, &chunk, &stop]
    {
        // The hook goes before the stop check, so a stop requested inside it already applies to
        // this chunk.
        if (hook)
            hook(chunk);
        if (stop && stop())
            throw Stopped {};
        // Counted only when the run goes ahead, so after a stop `chunk` is the zero-based index of
        // the first chunk not run.
        ++chunk;
    };

    try
    {
        if (useCoreML && coreMLBackend != nullptr)
            return renderLocked(mel, f0, frames, true, start,
                                [this, &beforeRun](const auto& m, const auto& f, std::size_t t)
                                {
                                    beforeRun();
                                    return inferCoreMLChunkLocked(m, f, t);
                                });

        if (session != nullptr && ! inputNames.empty() && ! outputNames.empty())
        {
            // Only runtime errors are turned into the fallback here. Stopped is a type of its own,
            // so it passes this handler and reaches the outer one, and other exceptions go on to
            // the caller.
            try
            {
                return renderLocked(mel, f0, frames, false, start,
                                    [this, &beforeRun](const auto& m, const auto& f, std::size_t t)
                                    {
                                        beforeRun();
                                        return inferChunkLocked(m, f, t);
                                    });
            }
            catch (const Ort::Exception& e)
            {
                log(std::string("ONNX inference failed: ") + e.what());
                return { generateSineFallback(f0), true };
            }
        }
    }
    catch (const Stopped&)
    {
        log("Render stopped before chunk " + std::to_string(chunk));
        return {};
    }

    // Reached when neither backend is present, for instance after a reload that failed while this
    // call was waiting for the lock.
    log("ONNX session not available, using fallback");
    return { generateSineFallback(f0), true };
}

// Renders chunks of at most 512 frames, 496 apart, and joins each to the previous one over their
// shared frames with a linear crossfade. Empty when a chunk fails (already logged).
template <typename RenderChunk>
std::vector<float> Vocoder::runChunkLoop(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                         std::size_t frames, bool coreML, RenderChunk&& renderChunk)
{
    const auto hop = static_cast<std::size_t>(hopSize);
    const std::size_t totalSamples = frames * hop;
    const std::size_t crossfade = kOverlapFrames * hop;
    const auto chunks = chunkCount(frames);
    const bool trace = isVerboseInferLogEnabled();

    // Filled with silence, so a gap left by a chunk that came out too short is silent.
    std::vector<float> out(totalSamples, 0.0f);
    std::size_t written = 0;

    // Reused for every chunk, so each frame's vector keeps its capacity.
    std::vector<std::vector<float>> chunkMel;
    std::vector<float> chunkF0;

    // For 1000 frames the chunks are [0, 512), [496, 1000) and [992, 1000). The last one lies
    // entirely inside the second.
    for (std::size_t i = 0; kChunkStride * i < frames; ++i)
    {
        const std::size_t s = kChunkStride * i;
        const std::size_t e = std::min(frames, s + kMaxChunkFrames);
        const std::size_t length = e - s;

        // Shrinks only for the shorter chunks near the end; otherwise the frame vectors are kept
        // and overwritten.
        chunkMel.resize(length);
        for (std::size_t t = 0; t < length; ++t)
            chunkMel[t].assign(mel[s + t].begin(), mel[s + t].end());
        chunkF0.assign(f0.begin() + static_cast<std::ptrdiff_t>(s), f0.begin() + static_cast<std::ptrdiff_t>(e));

        const auto chunk = renderChunk(chunkMel, chunkF0, length);
        if (chunk.empty())
        {
            log((coreML ? "Core ML chunk " : "Chunk ") + std::to_string(i) + " inference failed");
            // One failed chunk discards the whole take, so the caller renders all of it as the
            // sine instead of mixing the two within one take.
            return {};
        }
        // The real number of samples, which need not be frames times hop; the limits below are
        // there for that.
        const std::size_t n = chunk.size();

        if (i == 0)
        {
            const auto count = std::min(totalSamples, n);
            std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count), out.begin());
            written = count;
        }
        else
        {
            const std::size_t p = s * hop;
            // How far the audio written so far reaches into this chunk. It is 0 when the earlier
            // chunk ended before this one starts; the chunk is then placed without a fade.
            const std::size_t available = written > p ? written - p : 0;
            const std::size_t overlap = std::min(available, crossfade);
            // Limited by the chunk's own length as well. In the example of 1000 frames, the third
            // chunk has 8 frames and the audio already reaches 8 frames past its start, so all of
            // it is blended and nothing is left to append.
            const std::size_t blended = std::min(n, overlap);
            if (overlap > 0)
            {
                // Never a division by zero: the chunk is not empty and the overlap is above 0, so
                // at least one sample is blended.
                const float inverse = 1.0f / static_cast<float>(blended);
                for (std::size_t j = 0; j < blended; ++j)
                {
                    const float old = out[p + j];
                    // The weight of the new chunk runs from 0 up to just below 1, and the first
                    // sample after the blend is fully new, so there is no step at either end.
                    // Halfway, an old 0.2 and a new 0.6 give 0.4.
                    out[p + j] = old + (chunk[j] - old) * static_cast<float>(j) * inverse;
                }
            }
            const std::size_t q = p + blended;
            const std::size_t rest = n > blended ? n - blended : 0;
            // Cannot wrap below zero: the blend ends no later than the audio written so far, and
            // each chunk starts before the end of the buffer. The limit cuts off samples beyond
            // the expected total.
            const std::size_t m = std::min(totalSamples - q, rest);
            std::copy(chunk.begin() + static_cast<std::ptrdiff_t>(blended),
                      chunk.begin() + static_cast<std::ptrdiff_t>(blended + m),
                      out.begin() + static_cast<std::ptrdiff_t>(q));
            written = std::min(totalSamples, q + m);
        }

        if (trace && ! coreML)
            log("  chunk " + std::to_string(i) + "/" + std::to_string(chunks) + " frames [" + std::to_string(s) + ".."
                + std::to_string(e) + ") -> " + std::to_string(n) + " samples");
    }

    // Cuts the unwritten tail, so the result is shorter than frames times hop when the last chunk
    // was.
    out.resize(written);
    for (auto& sample : out)
        sample = clampSample(sample);
    return out;
}

// Runs the ONNX model once and returns clamped samples, or an empty vector when there is no usable
// output. Runtime errors leave as exceptions and are handled in inferWithResult. It works on
// member buffers, so inferenceMutex must be held.
std::vector<float> Vocoder::inferChunkLocked(const std::vector<std::vector<float>>& mel,
                                             const std::vector<float>& f0, std::size_t frames)
{
    const auto start = Clock::now();
    const auto t = static_cast<std::int64_t>(frames);

    melShape.assign({ 1, numMelBins, t });
    f0Shape.assign({ 1, t });
    // Must come before the tensors are made: they point into these two buffers without copying,
    // and a resize could move the memory. The buffers may not change until the run has ended.
    fillModelInputs(mel, f0, frames, numMelBins, melBuffer, f0Buffer);

    inputTensors.clear();
    inputTensors.push_back(Ort::Value::CreateTensor<float>(InferenceSession::cpuMemoryInfo(), melBuffer.data(), melBuffer.size(),
                                                           melShape.data(), melShape.size()));
    inputTensors.push_back(Ort::Value::CreateTensor<float>(InferenceSession::cpuMemoryInfo(), f0Buffer.data(), f0Buffer.size(),
                                                           f0Shape.data(), f0Shape.size()));
    const auto prepared = Clock::now();

    // Declared out here because `output` may point into it until the samples have been copied.
    std::vector<Ort::Value> boundOutputs;
    const Ort::Value* output = nullptr;

    // The device is the current setting, not the loaded one. If it was changed to "CPU" after the
    // load, the same session simply runs through the plain call.
    if (ioBinding != nullptr && getExecutionDevice() != "CPU" && inputNames.size() == inputTensors.size()
        && outputNames.size() == 1)
    {
        ioBinding->ClearBoundInputs();
        ioBinding->ClearBoundOutputs();
        for (std::size_t i = 0; i < inputTensors.size(); ++i)
            ioBinding->BindInput(inputNamePtrs[i], inputTensors[i]);
        // Binding the output to CPU memory lets the samples be read directly below, wherever the
        // model ran.
        ioBinding->BindOutput(outputNamePtrs[0], InferenceSession::cpuMemoryInfo());
        session->Run(InferenceSession::defaultRunOptions(), *ioBinding);
        boundOutputs = ioBinding->GetOutputValues();
        if (! boundOutputs.empty())
            output = &boundOutputs.front();
    }

    if (output == nullptr)
    {
        // Null entries make the runtime allocate new outputs. A tensor kept from the last run
        // would be taken as the place to write to, with the size of that earlier chunk.
        outputTensors.clear();
        for (std::size_t i = 0; i < outputNames.size(); ++i)
            outputTensors.emplace_back(nullptr);
        session->Run(InferenceSession::defaultRunOptions(), inputNamePtrs.data(), inputTensors.data(), inputTensors.size(),
                     outputNamePtrs.data(), outputTensors.data(), outputTensors.size());
        if (! outputTensors.empty())
            output = &outputTensors.front();
    }

    // The handle itself is tested for null first, because the type queries after it need a real
    // value.
    const OrtValue* raw = output != nullptr ? static_cast<const OrtValue*>(*output) : nullptr;
    // Only float tensors are read as samples; anything else counts as no output.
    if (raw == nullptr || ! output->IsTensor()
        || output->GetTensorTypeAndShapeInfo().GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
    {
        log("ONNX inference returned no output");
        return {};
    }
    const auto ran = Clock::now();
    // The product of all dimensions, so an output shaped [1, 1, N] and one shaped [1, N] both give
    // N samples.
    const auto count = output->GetTensorTypeAndShapeInfo().GetElementCount();

    if (isVerboseInferLogEnabled())
    {
        const auto expected = frames * static_cast<std::size_t>(hopSize);
        // An unexpected length is only reported, and only while tracing; the samples are used as
        // they are, and runChunkLoop copes with other lengths.
        if (count != expected)
            log("WARNING: Output length mismatch! Expected " + std::to_string(expected) + " samples ("
                + std::to_string(frames) + " frames * " + std::to_string(hopSize) + " hop), but got "
                + std::to_string(count) + " samples");
        log("  chunk prep=" + std::to_string(elapsedMs(start, prepared)) + "ms infer="
            + std::to_string(elapsedMs(prepared, ran)) + "ms");
    }

    const float* data = output->GetTensorData<float>();
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = clampSample(data[i]);
    return samples;
}

// Core ML counterpart of inferChunkLocked, with the same input layout but local buffers. An empty
// result means failure whether or not there is an error text; the callers log a line of their own.
std::vector<float> Vocoder::inferCoreMLChunkLocked(const std::vector<std::vector<float>>& mel,
                                                   const std::vector<float>& f0, std::size_t frames)
{
    std::vector<float> melArray;
    std::vector<float> f0Array;
    fillModelInputs(mel, f0, frames, numMelBins, melArray, f0Array);

    std::string error;
    auto samples = coreMLBackend->infer(melArray, f0Array, frames, numMelBins, hopSize, error);
    if (samples.empty() && ! error.empty())
        log(error);
    return samples;
}

// Covers every F0 frame, even when the mel was shorter and the model would have rendered fewer.
std::vector<float> Vocoder::generateSineFallback(const std::vector<float>& f0) const
{
    const auto hop = static_cast<std::size_t>(hopSize);
    std::vector<float> out(f0.size() * hop, 0.0f);
    constexpr float twoPi = 2.0f * 3.14159265358979323846f;
    // Carried from frame to frame, so the wave continues smoothly where the pitch changes.
    float phase = 0.0f;

    for (std::size_t frame = 0; frame < f0.size(); ++frame)
    {
        // Written as a negation so that NaN is skipped too. Unvoiced frames keep the zeros from
        // the allocation, and the phase rests until the next voiced frame.
        if (! (f0[frame] > 0.0f))
            continue;
        const float omega = f0[frame] * twoPi;
        for (std::size_t k = 0; k < hop; ++k)
        {
            // An infinite F0 from a caller must not turn into NaN samples.
            out[frame * hop + k] = clampSample(0.3f * std::sin(phase));
            // One sample's share of the turn: at a rate of 44100 Hz, a 441 Hz tone advances by a
            // hundredth of a turn and repeats every 100 samples.
            phase += omega / static_cast<float>(sampleRate);
            // Keeps the phase small, as a growing float would lose precision over a long take. One
            // subtraction is enough while the F0 is below the sample rate.
            if (phase > twoPi)
                phase -= twoPi;
        }
    }
    return out;
}
