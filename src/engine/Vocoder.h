#pragma once

// The neural vocoder: turns a 128-band log-mel spectrogram and an F0 curve into mono audio at
// 44100 Hz, 512 samples per frame. Runs the model through ONNX Runtime (or, with a compiled Core
// ML folder, through CoreMLVocoderBackend), cuts long takes into overlapping chunks, serves
// asynchronous requests from one worker thread and falls back to a sine tone that follows the F0
// when a run fails. Keeps a log of its own beside the application log.

#include "services/ExecutionDeviceTarget.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class CoreMLVocoderBackend;

// The runtime's wrapper types stay out of this header, so its users need no runtime headers.
namespace Ort
{
struct AllocatorWithDefaultOptions;
struct Env;
struct IoBinding;
struct Session;
struct SessionOptions;
struct Value;
} // namespace Ort

class Vocoder : public ExecutionDeviceTarget
{
public:
    Vocoder();
    ~Vocoder() override;

    bool isLoaded() const noexcept override { return loaded.load(); }
    int getHopSize() const noexcept { return hopSize; }

    // Loads a model; callers pass PlatformPaths::getVocoderModelFile(). Serialised with every
    // inference and reload, so two threads that both found the vocoder unloaded load it once.
    bool loadModel(const juce::File& modelFile);

    // loadModel on the vocoder's worker, behind any queued render; `done` is called once on the
    // message thread with the outcome (false when the vocoder was destroyed before the load ran).
    // `beforeLoad` (a test seam) is called on the worker just before the load.
    void loadModelAsync(const juce::File& modelFile, std::function<void(bool loaded)> done,
                        std::function<void()> beforeLoad = {});

    // The compiled Core ML sibling "pc_nsf_hifigan.mlmodelc" where the build prefers it (macOS)
    // and it exists as a folder, otherwise modelFile itself.
    juce::File resolvePreferredModelFile(const juce::File& modelFile) const;

    // Rebuilds the model from the last loaded file with the current device settings; waits for a
    // running inference.
    bool reloadModel();

    // On the worker, behind any queued render: reloadModel when the model is loaded with other
    // device settings than the current ones; nothing otherwise.
    void reloadModelAsync() override;

    // Take effect at the next load or reload.
    void setExecutionDevice(const juce::String& newDevice) override;
    void setExecutionDeviceId(int id) override;

    juce::String getExecutionDevice() const;
    int getExecutionDeviceId() const noexcept { return gpuDeviceId.load(); }

    static bool isOnnxRuntimeAvailable() { return true; }

    // Rendered samples, and whether any of them are the sine fallback of a failed run rather than
    // the model's own output.
    struct Result
    {
        std::vector<float> samples;
        bool usedFallback = false;
    };

    // Queues one request; the callback receives the samples (empty when cancelled, unloaded or
    // when the request itself failed) on the message thread. A cancel raised while it renders
    // stops it at the next chunk, as does the vocoder's destruction.
    void inferAsync(std::vector<std::vector<float>> mel, std::vector<float> f0,
                    std::function<void(std::vector<float>)> callback,
                    std::shared_ptr<std::atomic<bool>> cancelFlag);

    // inferAsync for callers that must tell the model's audio from the fallback.
    void inferAsyncWithResult(std::vector<std::vector<float>> mel, std::vector<float> f0,
                              std::function<void(Result)> callback, std::shared_ptr<std::atomic<bool>> cancelFlag);

    // inferAsyncWithResult whose callback runs on the worker thread as soon as the render ends, for
    // callers that hand the samples to another worker: it must not block or touch message-thread
    // state. Not called when the vocoder shuts down first.
    void inferAsyncOnWorker(std::vector<std::vector<float>> mel, std::vector<float> f0,
                            std::function<void(Result)> callback, std::shared_ptr<std::atomic<bool>> cancelFlag);
    // The same, with the mel and F0 made by `inputs` on the worker before the render (for inputs
    // cut from a whole take, which the caller's thread should not copy).
    using Inputs = std::pair<std::vector<std::vector<float>>, std::vector<float>>;
    void inferAsyncOnWorker(std::function<Inputs()> inputs, std::function<void(Result)> callback,
                            std::shared_ptr<std::atomic<bool>> cancelFlag);

    // Synchronous render: min(mel frames, f0 length) frames; empty when unloaded or an input is
    // empty; a failed run of a loaded model gives the sine fallback of the whole F0.
    std::vector<float> infer(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0);

    // Asked before each chunk's model run: true ends the render there, with no samples.
    using StopCheck = std::function<bool()>;

    // infer, telling whether the samples are the fallback.
    Result inferWithResult(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                           const StopCheck& stop = {});

    // Test seam: called on the rendering thread before each chunk's model run, with the chunk's
    // index (e.g. to hold a render there). Set while no render runs.
    void setChunkHook(std::function<void(std::size_t chunk)> hook);

    // infer with every voiced F0 value shifted by the given semitones.
    std::vector<float> inferWithPitchShift(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                           float semitones);

    void log(const std::string& message);

    // The file this run's log lines go to.
    static juce::File getLogFile();

    struct AsyncTask
    {
        std::vector<std::vector<float>> mel;
        std::vector<float> f0;
        std::function<void(Result)> callback;
        std::shared_ptr<std::atomic<bool>> cancelFlag;
        bool answerOnWorker = false; // the callback runs on the worker, not the message thread
        std::function<Inputs()> inputs; // when set, makes `mel` and `f0` on the worker
        std::function<bool()> load;       // when set, run instead of a render: true when the model loaded
        std::function<void(bool)> loaded; // the load's answer, on the message thread
    };

private:
    Ort::SessionOptions createSessionOptions();

    // The load itself; the caller holds inferenceMutex.
    bool loadModelLocked(const juce::File& requestedFile);
    bool isLoadedWithCurrentSettingsLocked() const;
    bool loadCoreMLModelLocked(const juce::File& requestedFile, const juce::File& bundle);
    bool loadOnnxModelLocked(const juce::File& path);
    void releaseOnnxSessionLocked();
    void releaseModelLocked();

    std::vector<float> inferChunkLocked(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                        std::size_t frames);
    std::vector<float> inferCoreMLChunkLocked(const std::vector<std::vector<float>>& mel,
                                              const std::vector<float>& f0, std::size_t frames);
    std::vector<float> generateSineFallback(const std::vector<float>& f0) const;

    template <typename RenderChunk>
    Result renderLocked(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                    std::size_t frames, bool coreML, std::chrono::steady_clock::time_point start,
                                    RenderChunk&& renderChunk);
    template <typename RenderChunk>
    std::vector<float> runChunkLoop(const std::vector<std::vector<float>>& mel, const std::vector<float>& f0,
                                    std::size_t frames, bool coreML, RenderChunk&& renderChunk);

    void workerLoop();
    // Completes a queued request that threw: an empty result and one log line.
    void failRequest(AsyncTask& task, const char* reason);
    void queue(AsyncTask task);

    std::atomic<bool> loaded { false };
    const int sampleRate = 44100;
    const int hopSize = 512;
    const int numMelBins = 128;

    mutable std::mutex deviceMutex; // the name is replaced whole while inferences read it
    juce::String device;

    // The settings the loaded model was built with; guarded by inferenceMutex.
    juce::String loadedDevice;
    int loadedDeviceId = -1;

    juce::File modelFile;
    std::unique_ptr<CoreMLVocoderBackend> coreMLBackend;
    bool useCoreML = false;

    std::mutex logMutex;
    std::unique_ptr<std::ofstream> logStream;

    std::atomic<int> gpuDeviceId { 0 };
    std::atomic<bool> shuttingDown { false };

    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::thread workerThread;
    std::deque<AsyncTask> taskQueue;

    std::mutex inferenceMutex;

    std::mutex chunkHookMutex;
    std::function<void(std::size_t)> chunkHook;

    std::unique_ptr<Ort::Env> ortEnv;
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<Ort::IoBinding> ioBinding;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> allocator;

    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<const char*> inputNamePtrs;
    std::vector<const char*> outputNamePtrs;

    std::vector<float> melBuffer;
    std::vector<float> f0Buffer;
    std::vector<std::int64_t> melShape;
    std::vector<std::int64_t> f0Shape;
    std::vector<Ort::Value> inputTensors;
    std::vector<Ort::Value> outputTensors;

    JUCE_DECLARE_NON_COPYABLE(Vocoder)
};
