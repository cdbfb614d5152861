#pragma once

// The editing engine's front for one editor: owns the current project and everything that runs a
// model or plays audio, loads the pitch and note models, and runs the editor's background jobs
// (file load and analysis, note segmentation, host audio, offline render, incremental
// resynthesis). Called on the message thread; results come back there.

#include "analysis/GPUProvider.h"
#include "model/SampleBlocks.h"
#include "engine/PostedWork.h"
#include "engine/SerialJobQueue.h"
#include "services/PitchDetectorType.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

class AudioAnalyzer;
class AudioEngine;
class FCPEPitchDetector;
class GAMEDetector;
class IncrementalSynthesizer;
class PlaybackController;
class Project;
class RMVPEPitchDetector;
class Vocoder;

class EditorController
{
public:
    using ProgressCallback = std::function<void(double, const juce::String&)>;
    using BufferCallback = std::function<void(const SampleBlocks&)>;

    // Shows a message box (title, text); called on the message thread. The default posts an
    // asynchronous warning alert with one "OK" button.
    using Reporter = std::function<void(const juce::String& title, const juce::String& message)>;

    // Called on the thread that runs a step, with the step's name, just before it runs; a test may
    // block or throw there. Steps: "load.fcpe", "load.rmvpe", "load.game", "models" (a worker about
    // to wait for a model load under way, or to load them), "read", "analysis",
    // "analysis.pitch", "segmentation", "hostaudio", "render", and "trim" (after an open, on the
    // thread that hands the memory it freed back to the system).
    using StepHook = std::function<void(const juce::String& step)>;

    // How a resynthesis request ended. cancelled: its project was replaced or the render stopped
    // (requestCancelRender); superseded: a newer request took its place and ends on its own.
    enum class RenderOutcome
    {
        rendered,
        failed,
        cancelled,
        superseded
    };
    using RenderDone = std::function<void(RenderOutcome)>;

    explicit EditorController(bool withAudioEngine);
    ~EditorController();

    EditorController(const EditorController&) = delete;
    EditorController& operator=(const EditorController&) = delete;

    Project* getProject() const noexcept { return project.get(); }
    AudioEngine* getAudioEngine() const noexcept { return audioEngine.get(); }
    Vocoder* getVocoder() const noexcept { return vocoder.get(); }
    AudioAnalyzer* getAudioAnalyzer() const noexcept { return audioAnalyzer.get(); }
    IncrementalSynthesizer* getIncrementalSynthesizer() const noexcept { return incrementalSynthesizer.get(); }
    PlaybackController* getPlaybackController() const noexcept { return playbackController.get(); }
    FCPEPitchDetector* getFcpeDetector() const noexcept { return fcpeDetector.get(); }
    RMVPEPitchDetector* getRmvpeDetector() const noexcept { return rmvpeDetector.get(); }
    GAMEDetector* getGameDetector() const noexcept { return gameDetector.get(); }

    void setProject(std::unique_ptr<Project> newProject);
    // Changes whenever another project becomes the current one.
    uint64_t getProjectGeneration() const noexcept { return projectGeneration; }

    GPUProvider getProviderFromDevice(const juce::String& deviceName) const;
    void reloadInferenceModels(bool async);
    bool isInferenceBusy() const;
    bool isSelectedPitchDetectorLoaded() const;
    bool isLoading() const noexcept { return loading.load(); }
    // Returns once the memory the opens ended so far freed has been handed back to the system
    // (that runs on a thread of its own after each open).
    void waitUntilMemoryReturned();
    bool isRendering() const noexcept { return rendering.load(); }

    void requestCancelLoading() { cancelLoading = true; }
    // Stops the offline render and the resynthesis; a resynthesis waiting to run ends cancelled.
    void requestCancelRender();

    // cancelled gets why the file could not be used; the reason is empty when the load was cancelled.
    void loadAudioFileAsync(const juce::File& file, const ProgressCallback& progress, const BufferCallback& done,
                            const std::function<void(const juce::String& reason)>& cancelled);
    void analyzeAudio(Project& project, const ProgressCallback& progress, std::function<void()> onComplete);
    void segmentIntoNotes(Project& project, std::function<void()> notify, std::function<void(double)> progress);

    // The mel frame the analysis gives silence at a sample rate: what a padded lead-in holds.
    static std::vector<float> silentMelFrame(int sampleRate);
    // A host take at the rate the analysis works at: 44.1 kHz, converted so that it keeps its
    // place on the timeline (a take at 44.1 kHz stays as it is). False, with `buffer` untouched,
    // when the converted take would be too long.
    static bool toProjectRate(juce::AudioBuffer<float>& buffer, double sampleRate, int& projectRate);

    // Analyses a host take on a worker; `leadInSamples` of silence (at the analysis' rate) go
    // before the converted take, so that it can start on a whole frame of its project.
    void setHostAudioAsync(const juce::AudioBuffer<float>& buffer, double sampleRate, const ProgressCallback& progress,
                           const BufferCallback& done, int leadInSamples = 0);
    // As above for a take its caller shares: the worker makes its own copy, not the caller.
    void setHostAudioAsync(std::shared_ptr<const juce::AudioBuffer<float>> take, double sampleRate,
                           const ProgressCallback& progress, const BufferCallback& done, int leadInSamples = 0);
    // As above for a take the worker reads first (a host's read lasts with the take: not on the
    // caller's thread); `stop` says the job was superseded. A read that gives nothing ends the job,
    // and `unread` then runs on the message thread. A new request never waits for the job it
    // supersedes, which ends on its own; only the newest job's result is installed.
    using TakeRead = std::function<std::optional<juce::AudioBuffer<float>>(const std::function<bool()>& stop)>;
    void readHostAudioAsync(TakeRead read, double sampleRate, const ProgressCallback& progress,
                            const BufferCallback& done, std::function<void()> unread, int leadInSamples = 0);
    // A request made while a job runs cancels that job and is served when it ends, on the project
    // then bound to the synthesizer (the one that replaced the controller's project, if it was
    // replaced meanwhile). Only the newest waiting request is served. Every request's `done` runs
    // once, on the message thread while the controller exists: the job's and the waiting
    // requests' that a newer one replaced end superseded.
    void resynthesizeIncrementalAsync(Project& project, const std::function<void(const juce::String&)>& status,
                                      const RenderDone& done, bool skipEngineReload);
    // While isHeld returns true (the view's gesture is previewing an edit in the project's curves),
    // a resynthesis waits as the newest request instead of starting: it would read the preview.
    void setResynthesisHold(std::function<bool()> isHeld);
    // Starts the request that waited for the hold, once the hold has ended and no job runs.
    void resumeHeldResynthesis();
    void renderProcessedAudioAsync(const Project& project, float semitones, const std::function<void(bool)>& done);
    void analyzeAudioAsync(const std::function<void(Project&)>& onProject, const std::function<void()>& onDone);
    void segmentIntoNotesAsync(const std::function<void(Project&)>& onProject, const std::function<void()>& onDone);

    void setReporter(Reporter newReporter);
    void setStepHook(StepHook hook);

    // Public settings, written by the owning view from its settings store.
    PitchDetectorType pitchDetectorType = PitchDetectorType::FCPE;
    juce::String device { "CPU" };
    int gpuDeviceId = 0;

    // The model paths, resolved once at construction.
    juce::String fcpeModelPath, melFilterbankPath, centTablePath, rmvpeModelPath, gameModelDir;

private:
    // What a model (re)load and an analysis read of the settings, copied on the message thread.
    struct Settings
    {
        PitchDetectorType detectorType = PitchDetectorType::FCPE;
        juce::String device;
        int gpuDeviceId = 0;
        juce::String fcpeModelPath, melFilterbankPath, centTablePath, rmvpeModelPath, gameModelDir;
    };

    Settings snapshotSettings() const;
    void runLoadingBody(const Settings& settings);
    // Loads the models unless the selected pitch detector is in; waits for a load under way.
    void ensureModelsLoaded(const Settings& settings);
    void loadModelsLocked(const Settings& settings); // under modelLoadMutex
    bool isDetectorLoaded(PitchDetectorType type) const;

    // stop: tested between the steps of an analysis; true makes it end early (a superseded job).
    // Host audio leaves the vocoder to the view's completion, which alerts once when it is missing.
    enum class VocoderStep { load, leaveToCaller };
    void analyzeLocked(Project& target, const Settings& settings, const ProgressCallback& progress,
                       const std::function<void()>& onComplete, const std::function<bool()>& stop,
                       VocoderStep vocoderStep = VocoderStep::load);
    void segmentLocked(Project& target, const Settings& settings, std::function<void()> notify,
                       std::function<void(double)> progress);
    void segmentWithGame(Project& target, std::function<void()> notify, std::function<void(double)> progress);

    // Reads, converts and analyses the file; leaves result empty when the load is cancelled or the
    // file cannot be used, and then says why in failure (empty when cancelled).
    void loadWorker(const juce::File& file, const ProgressCallback& progress, const Settings& settings,
                    std::unique_ptr<Project>& result, juce::String& failure);
    void hostAudioWorker(TakeRead read, double sampleRate, int leadInSamples, Settings settings, ProgressCallback progress,
                         BufferCallback done, std::function<void()> unread, uint64_t generation);
    void renderWorker(std::vector<float> f0, std::vector<bool> voiced, std::vector<std::vector<float>> mel,
                      float semitones, std::function<void(bool)> done);

    void report(const juce::String& title, const juce::String& message);
    void reportMissing(const juce::String& name, const juce::String& path);
    void reportGameMissing(const Settings& settings);
    void step(const juce::String& name) const;

    // Runs work on a copy of the current project on the worker, then copyBack into the current
    // project on the message thread.
    void runOnCopy(const char* what, std::function<void(Project&, const Settings&)> work,
                   std::function<void(Project& to, Project& from)> copyBack,
                   const std::function<void(Project&)>& onProject, const std::function<void()>& onDone);

    // Posts fn to the message thread; it runs only while this controller exists.
    void post(std::function<void()> fn);

    // Makes next the current project; a resynthesis of the outgoing one never reaches it again.
    void installProject(std::unique_ptr<Project> next);
    void returnFreeMemoryLater();
    // Ends an open whose project was just installed: calls done with its take, then has the
    // memory the open freed given back to the system, on memoryReturn.
    void finishOpen(const BufferCallback& done);

    // A resynthesis asked for while a job ran, served when that job ends. Message thread only:
    // the controller owns it, so no caller's memory is written after the caller has gone.
    struct WaitingResynthesis
    {
        RenderDone done;
        bool skipEngineReload = false;
    };
    std::optional<WaitingResynthesis> waitingResynthesis;
    void serveWaitingResynthesis(WaitingResynthesis request);
    // Ends the waiting request, if any, with the outcome (posted).
    void endWaitingResynthesis(RenderOutcome outcome);
    // Raised by requestCancelRender: a job that ends unrendered after it was cancelled.
    uint64_t resynthesisCancels = 0;
    std::function<bool()> resynthesisHold;
    // A load of the vocoder for the waiting request runs on the vocoder's worker.
    bool vocoderLoading = false;
    void startVocoderLoad(const juce::File& file);
    bool isResynthesisHeld() const { return resynthesisHold && resynthesisHold(); }

    std::unique_ptr<Project> project;
    uint64_t projectGeneration = 0;
    std::unique_ptr<AudioEngine> audioEngine;
    std::unique_ptr<FCPEPitchDetector> fcpeDetector;
    std::unique_ptr<RMVPEPitchDetector> rmvpeDetector;
    std::unique_ptr<GAMEDetector> gameDetector;
    std::unique_ptr<Vocoder> vocoder;
    std::unique_ptr<AudioAnalyzer> audioAnalyzer;
    std::unique_ptr<IncrementalSynthesizer> incrementalSynthesizer;
    std::unique_ptr<PlaybackController> playbackController;

    std::atomic<bool> inferenceBusy { false };
    std::thread loaderThread;
    std::thread workerThread;
    std::atomic<bool> loading { false };
    std::atomic<bool> cancelLoading { false };
    std::atomic<uint64_t> hostAudioGeneration { 0 };
    std::thread renderThread;
    std::atomic<bool> cancelRender { false };
    std::atomic<bool> rendering { false };

    // Held by every analysis and segmentation: one job at a time uses the detectors and the note
    // detector's latest chunks. Model loads rely on each detector's own lock instead.
    std::mutex analysisMutex;
    // One model load at a time, so a worker that needs the detectors waits for a load already
    // under way (started by a plug-in view on its worker) instead of loading them beside it.
    std::mutex modelLoadMutex;

    std::mutex hookMutex;
    Reporter reporter;
    StepHook stepHook;

    // Hands the memory an open freed back to the system, off the message thread.
    SerialJobQueue memoryReturn;
    // Joins the workers that newer host audio requests superseded, so a request never waits for
    // one; the destructor waits for them all.
    SerialJobQueue retiredWorkers;

    // Posted calls and the resynthesis completion run through it: the destructor, on whatever
    // thread, waits for the one that runs, and none runs after it.
    PostedWork posted;
};
