/*
 * Holds the current project and runs opens, analyses and renders for it on worker threads, which
 * carry copies of the settings instead of reading the members. An open builds a new Project apart
 * from the current one and posts it, and the posted function swaps it in through installProject;
 * re-analysis works on a copy and posts back the parts it needs. Analyses take turns on
 * analysisMutex, model loads on modelLoadMutex, and hookMutex guards the reporter and the step
 * hook. Resynthesis goes through the incremental synthesizer, with one slot for a request that
 * cannot start yet.
 */
#include "engine/EditorController.h"

#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "analysis/GAMEDetector.h"
#include "analysis/HarmonicLockCheck.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/PitchFrameMapping.h"
#include "analysis/RMVPEPitchDetector.h"
#include "curves/F0Smoother.h"
#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/NoteSegmentation.h"
#include "engine/PlaybackController.h"
#include "engine/Vocoder.h"
#include "io/CheckedAudioReader.h"
#include "model/Project.h"
#include "model/SHA256Utils.h"
#include "services/AppLogger.h"
#include "services/Localization.h"
#include "services/PlatformPaths.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

namespace
{
constexpr int kProjectRate = 44100;

bool fileExists(const juce::String& path)
{
    if (path.isEmpty())
        return false;
    const juce::File file(path);
    return file.exists() && !file.isDirectory();
}

juce::String yesNo(bool value) { return value ? "YES" : "NO"; }
juce::String trueFalse(bool value) { return value ? "true" : "false"; }

// The mel the vocoder is driven by, for a take at the given rate.
MelSpectrogram projectMel(int sampleRate)
{
    return MelSpectrogram(sampleRate, 2048, 512, 128, 40.0f, 16000.0f);
}

// The take's first channel in one piece for the whole-take readers (the analysers, a resample):
// the samples themselves when the take is held in one piece, as an open reads it, else a copy
// made into `copy`.
const float* wholeChannel(const SampleBlocks& take, std::vector<float>& copy)
{
    if (const float* inPlace = take.contiguousSamples(0))
        return inPlace;
    // The pointer returned is into `copy`, so the caller has to keep that vector alive and
    // unchanged for as long as it reads; when no copy was made, the same holds for the take.
    copy = take.channelSamples(0);
    return copy.data();
}

// Hands what the allocator keeps in its free lists back to the system. After an open these hold
// the analysis' pieces and the take it replaced, spread over the arenas of the worker threads;
// glibc keeps them resident, so each open of a long take would leave the program larger.
void returnFreeMemoryToSystem()
{
   #if defined(__GLIBC__)
    malloc_trim(0);
   #endif
}

} // namespace

EditorController::EditorController(bool withAudioEngine)
{
    project = std::make_unique<Project>();
    if (withAudioEngine)
        audioEngine = std::make_unique<AudioEngine>();
    fcpeDetector = std::make_unique<FCPEPitchDetector>();
    rmvpeDetector = std::make_unique<RMVPEPitchDetector>();
    gameDetector = std::make_unique<GAMEDetector>();
    vocoder = std::make_unique<Vocoder>();
    audioAnalyzer = std::make_unique<AudioAnalyzer>();
    incrementalSynthesizer = std::make_unique<IncrementalSynthesizer>();
    playbackController = std::make_unique<PlaybackController>();

    fcpeModelPath = PlatformPaths::getModelFile("fcpe.onnx").getFullPathName();
    melFilterbankPath = PlatformPaths::getModelFile("mel_filterbank.bin").getFullPathName();
    centTablePath = PlatformPaths::getModelFile("cent_table.bin").getFullPathName();
    rmvpeModelPath = PlatformPaths::getModelFile("rmvpe.onnx").getFullPathName();
    gameModelDir = PlatformPaths::getModelSubDir("GAME", "encoder.onnx").getFullPathName();

    // These are borrowed pointers; the unique_ptrs above keep the ownership. Without an audio
    // engine the playback controller is given null.
    audioAnalyzer->fcpeDetector = fcpeDetector.get();
    audioAnalyzer->rmvpeDetector = rmvpeDetector.get();
    audioAnalyzer->gameDetector = gameDetector.get();
    audioAnalyzer->pitchDetectorType = pitchDetectorType;
    incrementalSynthesizer->vocoder = vocoder.get();
    playbackController->setAudioEngine(audioEngine.get());
}

// The threads held here are joined before the first member is freed, because they reach the
// detectors, the vocoder and the hooks through `this`. After that, users go before what they use,
// such as the synthesizer before the vocoder. A new kind of worker has to be stopped here too,
// above the resets.
EditorController::~EditorController()
{
    posted.close();
    memoryReturn.stopAndWait(); // its job reads the step hook
    if (loaderThread.joinable())
        loaderThread.join();
    // Set after the join of the loader, which does not read it. An open stops at its next check of
    // this flag; a re-analysis or re-segmentation on the same thread member does not look at it
    // and is waited for to its end.
    cancelLoading = true;
    if (workerThread.joinable())
        workerThread.join();
    retiredWorkers.waitUntilIdle(); // superseded workers run on this controller too
    cancelRender = true;
    if (renderThread.joinable())
        renderThread.join();

    playbackController.reset();
    if (incrementalSynthesizer != nullptr)
        incrementalSynthesizer->cancel();
    incrementalSynthesizer.reset();
    audioAnalyzer.reset();
    vocoder.reset();
    gameDetector.reset();
    rmvpeDetector.reset();
    fcpeDetector.reset();
    audioEngine.reset();
    project.reset();
}

void EditorController::setProject(std::unique_ptr<Project> newProject)
{
    installProject(std::move(newProject));
    // A project opened from its file, or a restored one, replaces a take as an open does.
    returnFreeMemoryLater();
}

void EditorController::installProject(std::unique_ptr<Project> next)
{
    // Re-binding cancels a job on the outgoing project before that project is freed.
    if (incrementalSynthesizer != nullptr && incrementalSynthesizer->getProject() == project.get())
        incrementalSynthesizer->setProject(next.get());
    project = std::move(next);
    // Lets the completion of a resynthesis tell that the project was replaced after the job began,
    // and report the job as cancelled rather than failed.
    ++projectGeneration;
}

void EditorController::finishOpen(const BufferCallback& done)
{
    // The completion reads the installed take itself: a copy of it would be one more whole take
    // held at the open's peak.
    if (done)
        done(project->audioData.waveform);
    returnFreeMemoryLater();
}

void EditorController::returnFreeMemoryLater()
{
    // Off the message thread: walking every arena takes 4-10 ms after a long take.
    memoryReturn.queue([this] {
        step("trim");
        returnFreeMemoryToSystem();
    });
}

void EditorController::waitUntilMemoryReturned()
{
    memoryReturn.waitUntilIdle();
}

void EditorController::setReporter(Reporter newReporter)
{
    const std::lock_guard<std::mutex> guard(hookMutex);
    reporter = std::move(newReporter);
}

void EditorController::setStepHook(StepHook hook)
{
    const std::lock_guard<std::mutex> guard(hookMutex);
    stepHook = std::move(hook);
}

// The hook is copied under the lock and called without it, so a hook may block a worker or set
// another hook without stopping the other threads that pass through here. The lock needs the
// const_cast because the method is const.
void EditorController::step(const juce::String& name) const
{
    StepHook hook;
    {
        const std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(hookMutex));
        hook = stepHook;
    }
    if (hook)
        hook(name);
}

void EditorController::post(std::function<void()> fn)
{
    posted.post(std::move(fn));
}

void EditorController::report(const juce::String& title, const juce::String& message)
{
    // Workers call this, so the message goes through post. The reporter is looked up at delivery,
    // so one set in the meantime gets the message; without a reporter an alert box is shown.
    post([this, title, message] {
        Reporter current;
        {
            const std::lock_guard<std::mutex> guard(hookMutex);
            current = reporter;
        }
        if (current)
            current(title, message);
        else
            juce::AlertWindow::showMessageBoxAsync(juce::MessageBoxIconType::WarningIcon, title, message, "OK");
    });
}

void EditorController::reportMissing(const juce::String& name, const juce::String& path)
{
    report("Missing model file",
           name + " was not found at:\n" + path + "\n\nPlease install the required model files and try again.");
}

// ---- devices and model loading -------------------------------------------------------------

GPUProvider EditorController::getProviderFromDevice(const juce::String& deviceName) const
{
    if (deviceName == "CUDA")
        return GPUProvider::CUDA;
    if (deviceName == "DirectML")
        return GPUProvider::DirectML;
    if (deviceName == "CoreML")
        return GPUProvider::CoreML;
    if (deviceName.isEmpty() || deviceName == "CPU")
        return GPUProvider::CPU;
    // Names are matched exactly, letter case included, so "cuda" ends here and runs on the CPU
    // with a log line. An empty name and "CPU" choose the same provider silently.
    AppLogger::log("Unsupported pitch detector device: " + deviceName + ", using CPU");
    return GPUProvider::CPU;
}

// Settings are copied on the thread that changes them and the copy travels with the worker, so a
// change made during an open takes effect at the next one rather than halfway.
EditorController::Settings EditorController::snapshotSettings() const
{
    Settings s;
    s.detectorType = pitchDetectorType;
    s.device = device;
    s.gpuDeviceId = gpuDeviceId;
    s.fcpeModelPath = fcpeModelPath;
    s.melFilterbankPath = melFilterbankPath;
    s.centTablePath = centTablePath;
    s.rmvpeModelPath = rmvpeModelPath;
    s.gameModelDir = gameModelDir;
    return s;
}

void EditorController::reloadInferenceModels(bool async)
{
    auto settings = snapshotSettings();
    if (!async)
    {
        runLoadingBody(settings);
        return;
    }
    if (inferenceBusy.exchange(true))
        return;
    // The flag was clear, so the earlier loader is at its end and the join is short. It is still
    // needed, since assigning to a joinable std::thread ends the program.
    if (loaderThread.joinable())
        loaderThread.join();
    loaderThread = std::thread([this, settings = std::move(settings)] {
        try
        {
            runLoadingBody(settings);
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("EditorController: model reload failed: ") + e.what());
        }
        inferenceBusy = false;
    });
}

void EditorController::runLoadingBody(const Settings& settings)
{
    // Loads without looking at what is loaded already, since a reload has to apply a changed
    // device or path; ensureModelsLoaded is the form that skips a needless load.
    const std::lock_guard<std::mutex> guard(modelLoadMutex);
    loadModelsLocked(settings);
}

// The test is made under the lock: a caller that comes during another load waits for it, then
// finds the detector in place and returns. The pitch detector alone decides, while a load brings
// in all three models.
void EditorController::ensureModelsLoaded(const Settings& settings)
{
    step("models");
    const std::lock_guard<std::mutex> guard(modelLoadMutex);
    if (!isDetectorLoaded(settings.detectorType))
        loadModelsLocked(settings);
}

// Starts up to three loads side by side, one thread for each model whose file or folder is
// present, and returns when they have ended. The caller has to hold modelLoadMutex. Success is not
// returned: it shows in isLoaded() of each detector, and a missing file is logged and skipped.
void EditorController::loadModelsLocked(const Settings& settings)
{
    step("load");
    const auto provider = getProviderFromDevice(settings.device);
    const int id = std::max(settings.gpuDeviceId, 0);
    const auto deviceText = " (device " + settings.device + ", id " + juce::String(id) + ")";

    // A failure on one loader thread must not end the program or the other two loads.
    const auto guarded = [](const char* what, const std::function<void()>& body) {
        try
        {
            body();
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String(what) + " model load failed: " + e.what());
        }
        catch (...)
        {
            AppLogger::log(juce::String(what) + " model load failed");
        }
    };

    // The thread bodies capture `guarded`, the settings and the provider by reference, which holds
    // because the joins at the end come before these locals go away.
    std::thread a, b, c;
    if (fcpeDetector != nullptr && fileExists(settings.fcpeModelPath))
        a = std::thread([&] {
            guarded("FCPE", [&] {
                AppLogger::log("EditorController: loading FCPE model" + deviceText + "...");
                step("load.fcpe");
                const bool ok = fcpeDetector->loadModel(juce::File(settings.fcpeModelPath),
                                                        juce::File(settings.melFilterbankPath),
                                                        juce::File(settings.centTablePath), provider, id);
                AppLogger::log(ok ? "FCPE pitch detector loaded successfully" : "Failed to load FCPE model");
            });
        });
    else
        AppLogger::log("FCPE model not found at: " + settings.fcpeModelPath);

    if (rmvpeDetector != nullptr && fileExists(settings.rmvpeModelPath))
        b = std::thread([&] {
            guarded("RMVPE", [&] {
                AppLogger::log("EditorController: loading RMVPE model" + deviceText + "...");
                step("load.rmvpe");
                const bool ok = rmvpeDetector->loadModel(juce::File(settings.rmvpeModelPath), provider, id);
                AppLogger::log(ok ? "RMVPE pitch detector loaded successfully" : "Failed to load RMVPE model");
            });
        });
    else
        AppLogger::log("RMVPE model not found at: " + settings.rmvpeModelPath);

    const juce::File gameDir(settings.gameModelDir);
    if (gameDetector == nullptr)
        AppLogger::log("GAME detector not created (gameDetector is null)");
    else if (settings.gameModelDir.isNotEmpty() && gameDir.isDirectory())
        c = std::thread([&] {
            guarded("GAME", [&] {
                AppLogger::log("EditorController: loading GAME models from " + settings.gameModelDir + deviceText
                               + "...");
                step("load.game");
                if (gameDetector->loadModels(gameDir, provider, id))
                    AppLogger::log("GAME detector loaded successfully, isLoaded="
                                   + trueFalse(gameDetector->isLoaded()));
                else
                    AppLogger::log("Failed to load GAME models from " + settings.gameModelDir);
            });
        });
    else
        AppLogger::log("GAME model directory not found: " + settings.gameModelDir
                       + " isDirectory=" + trueFalse(gameDir.isDirectory()));

    for (auto* t : { &a, &b, &c })
        if (t->joinable())
            t->join();
}

bool EditorController::isInferenceBusy() const
{
    return (audioAnalyzer != nullptr && audioAnalyzer->isAnalyzing())
           || (incrementalSynthesizer != nullptr && incrementalSynthesizer->isRunning()) || inferenceBusy.load();
}

bool EditorController::isDetectorLoaded(PitchDetectorType type) const
{
    if (type == PitchDetectorType::RMVPE)
        return rmvpeDetector != nullptr && rmvpeDetector->isLoaded();
    if (type == PitchDetectorType::FCPE)
        return fcpeDetector != nullptr && fcpeDetector->isLoaded();
    return false;
}

bool EditorController::isSelectedPitchDetectorLoaded() const
{
    return isDetectorLoaded(pitchDetectorType);
}

// ---- file load ---------------------------------------------------------------------------------

void EditorController::loadAudioFileAsync(const juce::File& file, const ProgressCallback& progress,
                                          const BufferCallback& done,
                                          const std::function<void(const juce::String&)>& cancelled)
{
    // A second open is ignored while one is running: neither `done` nor `cancelled` is called for
    // it. readHostAudioAsync differs, as it replaces the running worker.
    if (loading)
        return;
    cancelLoading = false;
    loading = true;
    if (workerThread.joinable())
        workerThread.join();
    workerThread = std::thread([this, file, progress, done, cancelled, settings = snapshotSettings()] {
        std::unique_ptr<Project> loaded;
        juce::String failure;
        bool ok = false;
        // The handler for bad_alloc stands first because that type derives from std::exception,
        // whose handler would otherwise take it and give the general message.
        try
        {
            loadWorker(file, progress, settings, loaded, failure);
            ok = loaded != nullptr;
        }
        catch (const std::bad_alloc&)
        {
            failure = "Not enough memory to load the audio file";
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("EditorController: loading ") + file.getFullPathName() + " failed: " + e.what());
            failure = "Audio file could not be loaded";
        }
        catch (...)
        {
            AppLogger::log("EditorController: loading " + file.getFullPathName() + " failed");
            failure = "Audio file could not be loaded";
        }

        if (!ok)
        {
            // A cancelled load stays silent.
            if (cancelLoading)
                failure.clear();
            loading = false;
            // `cancelled` covers both ends without a take: a cancel gives an empty text, a failure
            // gives the reason to show.
            if (cancelled)
                post([cancelled, failure] { cancelled(failure); });
            return;
        }

        // The load owns the new project until the message thread installs it.
        std::shared_ptr<Project> result(loaded.release());
        // A std::function has to be copyable, so the lambda holds a shared_ptr in place of the
        // unique_ptr, and the project's contents are moved into a fresh Project that
        // installProject can own. `loading` drops after the swap, so a new open cannot start while
        // the old project is still in place.
        post([this, result, done]() mutable {
            installProject(std::make_unique<Project>(std::move(*result)));
            loading = false;
            finishOpen(done);
        });
    });
}

// Fills `result` as its last act, so each earlier return leaves it null and the caller takes the
// open as failed or cancelled, with the reason in `failure`. The steps are read, resample, hash
// and analysis; the cancel flag is checked between them, and the project built here is not seen by
// other threads until it is posted.
void EditorController::loadWorker(const juce::File& file, const ProgressCallback& progress, const Settings& settings,
                                  std::unique_ptr<Project>& result, juce::String& failure)
{
    const auto report = [&progress](double value, const juce::String& text) {
        if (progress)
            progress(value, text);
    };

    report(0.04, Localization::getInstance().get("progress.loading_audio"));
    // What the last edits' renders freed sits in their workers' arenas, which the decode and the
    // analysis below do not reuse: handed back first, it is not held beside the new take's peak.
    returnFreeMemoryToSystem();
    step("read");
    if (cancelLoading)
        return;

    // Lengths and rates come from the file's header: the checked reader bounds them by the bytes
    // present and the take limit before anything is allocated.
    CheckedAudioReader reader(file);
    if (!reader.isOpen() || cancelLoading)
    {
        failure = reader.getError();
        return;
    }
    const double rate = reader.getSampleRate();
    report(0.08, "Reading audio...");
    // Read into blocks held in one piece: the analysis reads them in place, so the take is held once.
    auto decoded = reader.readMonoBlocks([this] { return cancelLoading.load(); });
    if (!decoded.succeeded() || cancelLoading)
    {
        failure = decoded.error;
        return;
    }
    SampleBlocks mono = std::move(decoded.samples);

    // Written as a negation so that NaN, which fails both comparisons, goes to the branch below
    // and is refused there. A rate of 44100.5 passes as the project rate; 48000 and 44099 are
    // resampled.
    if (!(rate >= kProjectRate && rate < kProjectRate + 1))
    {
        report(0.14, "Resampling...");
        // The ratio uses the integer part of the rate; a rate below 1 has none and cannot make a take.
        if (!(rate >= 1.0 && rate < 2147483648.0))
        {
            failure = "Unusable sample rate";
            return;
        }
        std::vector<float> copy;
        float* source = const_cast<float*>(wholeChannel(mono, copy)); // only read
        // Wraps the samples without copying them, so `mono` and `copy` have to stay as they are
        // until the resample has run. A take with no data pointer goes in as an empty buffer.
        const auto input = source != nullptr ? juce::AudioBuffer<float>(&source, 1, mono.getNumSamples())
                                             : juce::AudioBuffer<float>(1, 0);
        // At 48000 Hz the ratio is 48000 / 44100, about 1.088 input samples for one output sample;
        // 48000.9 gives the same, as the cast drops the fraction. The range test above keeps the
        // cast within int, since 2147483648 is the first whole number that does not fit.
        auto resampled = CheckedAudioReader::resampleLinear(input, static_cast<int>(rate) * (1.0 / 44100.0), kProjectRate);
        if (!resampled.succeeded())
        {
            AppLogger::log("EditorController: " + file.getFullPathName() + ": " + resampled.error);
            failure = resampled.error;
            return;
        }
        // The decoded take is dropped before its replacement is built, so the two are not held
        // together with the resampled buffer. `input` may point into the dropped blocks and must
        // not be read from here on.
        mono = {};
        const auto& samples = resampled.samples;
        mono = SampleBlocks::inOnePiece(samples.getNumSamples(), [&samples](float* out) {
            std::copy(samples.getReadPointer(0), samples.getReadPointer(0) + samples.getNumSamples(), out);
        });
    }

    report(0.15, "Preparing project...");
    auto created = std::make_unique<Project>();
    created->audioFile = file;
    // Stamped first: a change made while the hash runs shows at the next save.
    created->audioSha256Stamp = FileStamp::of(file);
    created->audioSha256 = SHA256Utils::fileSHA256(file);
    created->audioData.waveform = std::move(mono);
    created->audioData.sampleRate = kProjectRate;
    if (cancelLoading)
        return;

    report(0.17, Localization::getInstance().get("progress.analyzing_audio"));
    // A plug-in view or a settings change may have started a load on a worker: it is waited for.
    ensureModelsLoaded(settings);
    {
        // The detectors are shared, and segmentWithGame reads lastChunks from the note detector
        // after its run, so one analysis at a time may use them. The models are loaded before this
        // lock is taken.
        const std::lock_guard<std::mutex> guard(analysisMutex);
        // No stop function is given, so a cancel made during the analysis takes effect when it has
        // ended. An analysis that gives up returns in the same way, and the take is still
        // delivered with what was filled in by then.
        analyzeLocked(*created, settings, progress, {}, {});
    }
    if (cancelLoading)
        return;

    report(0.95, "Finalizing...");
    created->audioData.waveform.findFiniteBlocks(); // here, so the player need not search the take when it lands
    created->audioData.originalWaveform = created->audioData.waveform; // shares the blocks
    result = std::move(created);
}

// ---- analysis ----------------------------------------------------------------------------------

void EditorController::analyzeAudio(Project& target, const ProgressCallback& progress,
                                    std::function<void()> onComplete)
{
    const auto settings = snapshotSettings();
    const std::lock_guard<std::mutex> guard(analysisMutex);
    analyzeLocked(target, settings, progress, onComplete, {});
}

// Each stage needs the ones before: the mel gives the frame count, the pitch is mapped onto those
// frames, the masks come from the pitch and the samples, and the notes and curves follow. The
// caller holds analysisMutex. An early return, by `stop` or after a report, leaves the fields
// filled so far in `target` and skips `onComplete`. A take without samples returns at once,
// without a report.
void EditorController::analyzeLocked(Project& target, const Settings& settings, const ProgressCallback& progress,
                                     const std::function<void()>& onComplete, const std::function<bool()>& stop,
                                     VocoderStep vocoderStep)
{
    auto& audio = target.audioData;
    const int n = audio.waveform.getNumChannels() > 0 ? audio.waveform.getNumSamples() : 0;
    if (n == 0)
        return;
    // A copy, if the take needs one, is let go before the note detection needs its own.
    std::vector<float> samples;
    const float* x = wholeChannel(audio.waveform, samples);
    const auto stopped = [&stop] { return stop && stop(); };
    const auto forward = [&progress](double value, const juce::String& text) {
        if (progress)
            progress(value, text);
    };

    step("analysis");
    forward(0.175, "Computing mel spectrogram...");
    audio.melSpectrogram = projectMel(audio.sampleRate).compute(x, n);
    const int frames = static_cast<int>(audio.melSpectrogram.size());
    if (stopped())
        return;

    forward(0.275, "Extracting pitch (F0)...");
    if (settings.detectorType == PitchDetectorType::FCPE)
    {
        if (!fileExists(settings.fcpeModelPath))
            return reportMissing("fcpe.onnx", settings.fcpeModelPath);
        if (fcpeDetector == nullptr || !fcpeDetector->isLoaded())
            return report("Model load failed",
                          "fcpe.onnx exists but failed to load:\n" + settings.fcpeModelPath
                              + "\n\nPlease check inference device settings (CPU/CUDA/DirectML) or model compatibility.");
        if (!fileExists(settings.melFilterbankPath))
            return reportMissing("mel_filterbank.bin", settings.melFilterbankPath);
        if (!fileExists(settings.centTablePath))
            return reportMissing("cent_table.bin", settings.centTablePath);
    }
    else if (settings.detectorType == PitchDetectorType::RMVPE)
    {
        if (!fileExists(settings.rmvpeModelPath))
            return reportMissing("rmvpe.onnx", settings.rmvpeModelPath);
        if (rmvpeDetector == nullptr || !rmvpeDetector->isLoaded())
            return report("Model load failed",
                          "rmvpe.onnx exists but failed to load:\n" + settings.rmvpeModelPath
                              + "\n\nPlease check inference device settings (CPU/CUDA/DirectML) or model compatibility.");
    }

    AppLogger::log("========== PITCH DETECTOR SELECTION ==========");
    AppLogger::log(juce::String("Selected detector: ")
                   + (settings.detectorType != PitchDetectorType::RMVPE ? "FCPE" : "RMVPE"));
    AppLogger::log("RMVPE loaded: " + yesNo(rmvpeDetector != nullptr && rmvpeDetector->isLoaded()));
    AppLogger::log("FCPE loaded: " + yesNo(fcpeDetector != nullptr && fcpeDetector->isLoaded()));

    step("analysis.pitch");
    std::vector<float> raw;
    if (settings.detectorType == PitchDetectorType::FCPE)
        raw = fcpeDetector->extractF0(x, n, audio.sampleRate, 0.05f);
    else if (settings.detectorType == PitchDetectorType::RMVPE)
        raw = rmvpeDetector->extractF0(x, n, audio.sampleRate, 0.03f);
    // A detector type other than the two above leaves `raw` empty and ends here as well, as does a
    // take that gave no mel frame.
    if (raw.empty() || frames == 0)
        return report("Inference failed",
                      "Failed to extract pitch (F0). Please check your model installation and settings.");
    if (stopped())
        return;

    audio.f0 = PitchFrameMapping::mapToFrames(raw, frames, audio.sampleRate,
                                              PitchFrameMapping::Position::MultiplyByReciprocal);
    audio.f0 = HarmonicLockCheck::correct(audio.f0, x, n, audio.sampleRate);
    // Taken from the corrected pitch but ahead of the smoothing and the interpolation, since both
    // of those need the mask as input. Computed later, it would be read from a curve they have
    // already changed.
    audio.voicedMask = PitchFrameMapping::voicedMask(audio.f0);
    audio.vadMask = PitchFrameMapping::vadMask(x, n, frames);
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    // If the take was copied, `x` points to freed memory from here on, so nothing below reads it.
    std::vector<float>().swap(samples);

    forward(0.325, "Smoothing pitch curve...");
    audio.f0 = F0Smoother::smoothF0(audio.f0, audio.voicedMask);
    audio.f0 = PitchCurveProcessor::interpolateWithUvMask(audio.f0, audio.voicedMask);
    if (stopped())
        return;

    forward(0.375, Localization::getInstance().get("progress.loading_vocoder"));
    const auto vocoderFile = PlatformPaths::getVocoderModelFile();
    const bool vocoderPresent = vocoderFile.getFullPathName().isNotEmpty() && vocoderFile.exists();
    // With VocoderStep::leaveToCaller the vocoder is neither loaded nor reported missing; the
    // analysis goes on to the notes, and resynthesizeIncrementalAsync loads the vocoder at the
    // first render that needs it.
    if (vocoderStep == VocoderStep::load && !vocoder->isLoaded())
    {
        if (!vocoderPresent)
            return reportMissing("vocoder model", vocoderFile.getFullPathName());
        if (!vocoder->loadModel(vocoderFile))
            return report("Inference failed", "Failed to load vocoder model at:\n" + vocoderFile.getFullPathName()
                                                  + "\n\nPlease check your model installation and try again.");
    }
    if (stopped())
        return;

    forward(0.5, "Detecting Notes...");
    segmentLocked(target, settings, {}, [&forward](double p) {
        // Maps the detector's 0 to 1 onto the second half of the bar: 0.5 becomes 0.75, and 1.2 is
        // held at 1. A negative value or NaN fails the first test and shows 0.5.
        const double fraction = (p >= 0.0) ? 0.5 + 0.5 * std::min(p, 1.0) : 0.5;
        forward(fraction, "Detecting Notes...");
    });
    if (stopped())
        return;

    PitchCurveProcessor::rebuildCurvesFromSource(target, audio.f0);
    if (onComplete)
        onComplete();
}

// ---- note segmentation -------------------------------------------------------------------------

void EditorController::segmentIntoNotes(Project& target, std::function<void()> notify,
                                        std::function<void(double)> progress)
{
    const auto settings = snapshotSettings();
    const std::lock_guard<std::mutex> guard(analysisMutex);
    segmentLocked(target, settings, std::move(notify), std::move(progress));
}

void EditorController::segmentLocked(Project& target, const Settings& settings, std::function<void()> notify,
                                     std::function<void(double)> progress)
{
    auto& audio = target.audioData;
    // Cleared ahead of the checks, so a take without pitch or a missing note model ends with no
    // notes instead of the old ones.
    target.notes.clear();
    audio.segmentChunkRanges.clear();
    audio.segmentDebugChunks.clear();
    if (audio.f0.empty())
        return;
    if (gameDetector == nullptr || !gameDetector->isLoaded())
        return reportGameMissing(settings);

    step("segmentation");
    if (audio.waveform.getNumChannels() == 0 || audio.waveform.getNumSamples() == 0)
        return NoteSegmentation::segmentFromF0(target);
    segmentWithGame(target, std::move(notify), std::move(progress));
}

void EditorController::segmentWithGame(Project& target, std::function<void()> notify,
                                       std::function<void(double)> progress)
{
    auto& audio = target.audioData;
    std::vector<GAMEDetector::NoteEvent> events;
    try
    {
        // Declared inside the try block, so a copy of the take is freed before the notes are built
        // from the events.
        std::vector<float> samples;
        events = gameDetector->detectNotesWithProgress(wholeChannel(audio.waveform, samples),
                                                       audio.waveform.getNumSamples(), kProjectRate,
                                                       std::move(progress));
    }
    catch (const std::exception& e)
    {
        // A failed detection is a detection that found nothing; the take stays editable.
        AppLogger::log(juce::String("GAME detection failed: ") + e.what());
        events.clear();
    }
    NoteSegmentation::buildNotesFromEvents(target, events, gameDetector->lastChunks);

    if (notify)
        post(notify);
    if (!target.notes.empty() && !audio.vadMask.empty())
        NoteSegmentation::refineBoundaries(target);

    // Lets the view show the unrefined notes before the curves are rebuilt.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    if (!audio.f0.empty())
        PitchCurveProcessor::rebuildCurvesFromSource(target, audio.f0);
}

void EditorController::reportGameMissing(const Settings& settings)
{
    const juce::File dir(settings.gameModelDir);
    juce::String message = "GAME models were not found.\n\nSearched path: " + settings.gameModelDir
                           + "\nBundle path: " + PlatformPaths::getModelsDirectory().getChildFile("GAME").getFullPathName()
                           + "\ngameDetector: " + (gameDetector != nullptr ? "created" : "null") + "\nisLoaded: "
                           + (gameDetector != nullptr ? trueFalse(gameDetector->isLoaded()) : juce::String("N/A"))
                           + "\nisDirectory: " + trueFalse(dir.isDirectory())
                           + "\n\nRequired files: encoder.onnx, segmenter.onnx, estimator.onnx, bd2dur.onnx, "
                             "config.json\n\n";
    for (const char* name : { "encoder.onnx", "segmenter.onnx", "estimator.onnx", "bd2dur.onnx", "config.json" })
    {
        const auto file = dir.getChildFile(name);
        message << name << ": " << (file.exists() && !file.isDirectory() ? "OK" : "MISSING") << "\n";
    }
    report(Localization::getInstance().get("error.game_error"), message);
}

// ---- host audio --------------------------------------------------------------------------------

std::vector<float> EditorController::silentMelFrame(int sampleRate)
{
    // Sends 2048 zeros, the same number that projectMel passes on, through the mel used for takes
    // and keeps the first frame, so the result matches what an analysis gives for silence. No
    // frames give an empty vector.
    const std::vector<float> silence(2048, 0.0f);
    auto frames = projectMel(sampleRate).compute(silence.data(), static_cast<int>(silence.size()));
    return frames.empty() ? std::vector<float>() : frames.front();
}

void EditorController::setHostAudioAsync(const juce::AudioBuffer<float>& buffer, double sampleRate,
                                         const ProgressCallback& progress, const BufferCallback& done,
                                         int leadInSamples)
{
    setHostAudioAsync(std::make_shared<const juce::AudioBuffer<float>>(buffer), sampleRate, progress, done,
                      leadInSamples);
}

void EditorController::setHostAudioAsync(std::shared_ptr<const juce::AudioBuffer<float>> take, double sampleRate,
                                         const ProgressCallback& progress, const BufferCallback& done,
                                         int leadInSamples)
{
    // The worker's own copy: the caller's take may be shared with a saved state meanwhile.
    readHostAudioAsync([take = std::move(take)](const std::function<bool()>&) {
        return std::optional<juce::AudioBuffer<float>>(*take);
    },
                       sampleRate, progress, done, {}, leadInSamples);
}

// A new request replaces the running worker, where loadAudioFileAsync would refuse. `read` is
// called on the new worker, after the models are loaded, and is given a function that tells it to
// stop; an empty optional from it means the take could not be read, and `unread` is posted.
void EditorController::readHostAudioAsync(TakeRead read, double sampleRate, const ProgressCallback& progress,
                                          const BufferCallback& done, std::function<void()> unread, int leadInSamples)
{
    loading = true;
    cancelLoading = true;
    if (workerThread.joinable())
    {
        // The superseded worker stops at its next check, which may be a long read or model run
        // away: it is joined off this thread (a host's), in order with those before it. Should
        // the job be dropped unrun, its end still joins the thread.
        const std::shared_ptr<std::thread> retired(new std::thread(std::move(workerThread)), [](std::thread* t) {
            if (t->joinable())
                t->join();
            delete t;
        });
        retiredWorkers.queue([retired] { retired->join(); });
    }
    cancelLoading = false;
    // cancelLoading has just been lowered, so an older host worker may have missed it. The counter
    // still stops that worker: one started as number 5 sees 6 here and ends at its next check.
    const uint64_t generation = ++hostAudioGeneration;
    // The settings are read here, on the message thread that writes them, not on the worker.
    workerThread = std::thread([this, read = std::move(read), sampleRate, leadInSamples, settings = snapshotSettings(),
                                progress, done, unread = std::move(unread), generation]() mutable {
        try
        {
            hostAudioWorker(std::move(read), sampleRate, leadInSamples, settings, progress, done, std::move(unread),
                            generation);
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("EditorController: host audio analysis failed: ") + e.what());
            loading = false;
        }
        catch (...)
        {
            AppLogger::log("EditorController: host audio analysis failed");
            loading = false;
        }
        step("hostaudio.ended"); // every worker, superseded or not
    });
}

// `sampleRate` has to be finite and above 0, which hostAudioWorker tests first, as the length is
// divided by it here. False means the result would pass the take limit, and `buffer` is then
// unchanged.
bool EditorController::toProjectRate(juce::AudioBuffer<float>& buffer, double sampleRate, int& projectRate)
{
    if (std::abs(sampleRate - 44100.0) <= 1e-6)
    {
        projectRate = static_cast<int>(sampleRate);
        return true;
    }
    // One second at 48000 Hz, 48000 samples, becomes 44100. The length is compared as a double,
    // before the cast, because a low rate can make it larger than an int holds: 1000000 samples at
    // 1 Hz would give 44100000000.
    const double length = std::round(static_cast<double>(buffer.getNumSamples()) * 44100.0 / sampleRate);
    if (!(length <= static_cast<double>(CheckedAudioReader::maxSamples)))
        return false;
    const int outLength = std::max(0, static_cast<int>(length));
    juce::AudioBuffer<float> resampled(buffer.getNumChannels(), outLength);
    // The interpolator's output lags its input by its base latency (in input samples): it reads
    // from that far in, so the take keeps its place on the host's timeline.
    const int lead = std::min(static_cast<int>(juce::LagrangeInterpolator::getBaseLatency()), buffer.getNumSamples());
    // The interpolator remembers its last input samples, so each channel gets a fresh one;
    // otherwise the end of one channel would leak into the start of the next.
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        juce::LagrangeInterpolator interpolator;
        interpolator.reset();
        // Reading starts `lead` samples in, so the number available shrinks by the same amount;
        // the final 0 means no wrap-around, and the input past its end counts as silence.
        interpolator.process(sampleRate / 44100.0, buffer.getReadPointer(ch) + lead, resampled.getWritePointer(ch),
                             outLength, buffer.getNumSamples() - lead, 0);
    }
    buffer = std::move(resampled);
    projectRate = kProjectRate;
    return true;
}

// Takes one host take from request to install: load models, read, convert the rate, put silence in
// front, analyse, post. After each long step it asks superseded() and leaves without a callback
// when a newer request exists. An unusable rate or length is logged and ends the same way;
// `unread` is posted when the read itself gave nothing.
void EditorController::hostAudioWorker(TakeRead read, double sampleRate, int leadInSamples, Settings settings,
                                       ProgressCallback progress, BufferCallback done, std::function<void()> unread,
                                       uint64_t generation)
{
    const std::function<bool()> superseded = [this, generation] {
        return hostAudioGeneration.load() != generation || cancelLoading;
    };
    if (superseded())
    {
        loading = false;
        return;
    }
    step("hostaudio");

    if (!isDetectorLoaded(settings.detectorType) && progress)
        progress(0.05, Localization::getInstance().get("progress.loading"));
    // Always: a load under way (a plug-in view's, say) may have its pitch detector in before the
    // note model, so only its end says the models are ready.
    ensureModelsLoaded(settings);
    if (superseded())
    {
        loading = false;
        return;
    }

    if (!std::isfinite(sampleRate) || !(sampleRate > 0.0))
    {
        AppLogger::log("EditorController: host audio with sample rate " + juce::String(sampleRate) + " ignored");
        loading = false;
        return;
    }

    auto taken = read(superseded);
    read = nullptr; // lets go of what the read held (a shared take, a host's reader)
    if (superseded())
    {
        loading = false;
        return;
    }
    if (!taken.has_value())
    {
        AppLogger::log("EditorController: host audio could not be read");
        loading = false;
        if (unread)
            post(std::move(unread));
        return;
    }
    juce::AudioBuffer<float> buffer(std::move(*taken));
    taken.reset();
    int projectRate = kProjectRate;
    // The lead-in is taken off the limit instead of added to the length, so the sum formed below
    // is known to fit before it is made. A negative lead-in counts as 0.
    if (!toProjectRate(buffer, sampleRate, projectRate)
        || buffer.getNumSamples() > CheckedAudioReader::maxSamples - std::max(leadInSamples, 0))
    {
        AppLogger::log("EditorController: host audio too long after resampling, ignored");
        loading = false;
        return;
    }
    if (leadInSamples > 0)
    {
        // The lead-in is counted in samples at the project rate, since it goes on after the
        // conversion. The new buffer starts uninitialised: clear() covers the front and the copies
        // cover the rest.
        juce::AudioBuffer<float> led(buffer.getNumChannels(), leadInSamples + buffer.getNumSamples());
        led.clear(0, leadInSamples);
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            led.copyFrom(ch, leadInSamples, buffer, ch, 0, buffer.getNumSamples());
        buffer = std::move(led);
    }

    auto created = std::make_unique<Project>();
    created->audioData.waveform = buffer;
    buffer = {};
    created->audioData.sampleRate = projectRate;

    const ProgressCallback gated = [&progress, &superseded](double value, const juce::String& text) {
        if (progress && !superseded())
            progress(value, text);
    };
    {
        const std::lock_guard<std::mutex> guard(analysisMutex);
        analyzeLocked(*created, settings, gated, {}, superseded, VocoderStep::leaveToCaller);
    }
    if (superseded())
    {
        loading = false;
        return;
    }

    created->audioData.originalWaveform = created->audioData.waveform; // shares the blocks
    std::shared_ptr<Project> result(created.release());
    post([this, result, done, generation] {
        // Asked again at delivery: a newer request may have come between the post and this call.
        // `loading` is then left alone, because it belongs to that newer request.
        if (hostAudioGeneration.load() != generation)
            return;
        installProject(std::make_unique<Project>(std::move(*result)));
        loading = false;
        finishOpen(done);
    });
}

// ---- incremental resynthesis -------------------------------------------------------------------

void EditorController::requestCancelRender()
{
    cancelRender = true;
    // The completion of a running job compares this count with the one it started with, so a job
    // ended by this call reports cancelled and not failed.
    ++resynthesisCancels;
    if (incrementalSynthesizer != nullptr)
        incrementalSynthesizer->cancel();
    endWaitingResynthesis(RenderOutcome::cancelled);
}

// Empties the slot before the callback can run, and posts the callback instead of calling it, so a
// `done` that asks for a new resynthesis does not re-enter the method that is ending the old one.
void EditorController::endWaitingResynthesis(RenderOutcome outcome)
{
    auto waiting = std::exchange(waitingResynthesis, std::nullopt);
    if (waiting && waiting->done)
        post([done = std::move(waiting->done), outcome] { done(outcome); });
}

// Decides in this order: a running job is cancelled and the request waits; missing analysis data
// fails; a hold makes it wait; an unloaded vocoder starts a load and makes it wait; no dirty mark
// fails; otherwise the job starts. A failure found here calls `done` before this method returns,
// while a waiting request is told later, through post or a completion. `target` has to stay alive
// while it is bound to the synthesizer.
void EditorController::resynthesizeIncrementalAsync(Project& target,
                                                    const std::function<void(const juce::String&)>& status,
                                                    const RenderDone& done, bool skipEngineReload)
{
    const auto fail = [&done] {
        if (done)
            done(RenderOutcome::failed);
    };
    if (incrementalSynthesizer == nullptr || vocoder == nullptr)
        return fail();
    if (incrementalSynthesizer->isRunning())
    {
        // The slot holds one request, so the one there before is ended first. `target` is not
        // stored with it: the request is served on the project that is bound when the running job
        // ends.
        endWaitingResynthesis(RenderOutcome::superseded);
        waitingResynthesis = WaitingResynthesis { done, skipEngineReload };
        incrementalSynthesizer->cancel();
        return;
    }
    const auto& audio = target.audioData;
    if (audio.melSpectrogram.empty() || audio.f0.empty())
        return fail();
    if (isResynthesisHeld())
    {
        endWaitingResynthesis(RenderOutcome::superseded);
        waitingResynthesis = WaitingResynthesis { done, skipEngineReload };
        return;
    }

    if (!vocoder->isLoaded())
    {
        if (status)
            status(Localization::getInstance().get("progress.loading_vocoder"));
        const auto file = PlatformPaths::getVocoderModelFile();
        if (file.getFullPathName().isEmpty() || !file.exists())
            return fail();
        // The request waits for the load, which runs on the vocoder's worker: this thread may be
        // a host's GUI thread. The target is bound now, as the waiting request is served on the
        // bound project (a region's project is not the controller's own).
        incrementalSynthesizer->setProject(&target);
        endWaitingResynthesis(RenderOutcome::superseded);
        waitingResynthesis = WaitingResynthesis { done, skipEngineReload };
        return startVocoderLoad(file);
    }

    // Span of the dirty notes, with -1 for none: notes at 100 to 140 and 200 to 260 give 100 and
    // 260. It serves to see whether there is anything to render; the synthesizer is not given
    // these numbers.
    int ns = -1, ne = -1;
    for (const auto& note : target.notes)
        if (note.dirty)
        {
            ns = ns < 0 ? note.startFrame : std::min(ns, note.startFrame);
            ne = ne < 0 ? note.endFrame : std::max(ne, note.endFrame);
        }
    const int fs = target.f0DirtyStart;
    const int fe = target.f0DirtyEnd;
    // Takes the outer bound when both sides are set, else the one that is: combine(50, 100, true)
    // is 50, combine(-1, 100, true) is 100, and two -1 give -1, which fails the request below.
    const auto combine = [](int a, int b, bool takeMin) {
        if (a >= 0 && b >= 0)
            return takeMin ? std::min(a, b) : std::max(a, b);
        return a >= 0 ? a : (b >= 0 ? b : -1);
    };
    if (combine(fs, ns, true) < 0 || combine(fe, ne, false) < 0)
        return fail();

    incrementalSynthesizer->setProject(&target);
    incrementalSynthesizer->vocoder = vocoder.get();
    // This job renders every mark a waiting request would have.
    endWaitingResynthesis(RenderOutcome::superseded);
    if (status)
        status(Localization::getInstance().get("progress.synthesizing"));

    // The completion reaches the project only through the synthesizer's binding: a successful job
    // ended on the project still bound, which the controller never frees while bound.
    AudioEngine* engine = skipEngineReload ? nullptr : audioEngine.get();
    auto completion = [this, work = posted.token(), done, engine, generation = projectGeneration,
                       cancels = resynthesisCancels](bool ok) {
        work.run([&] {
            // Taken out before `done` runs, because `done` may ask for another resynthesis and
            // fill the slot again.
            auto waiting = std::exchange(waitingResynthesis, std::nullopt);
            if (ok)
            {
                if (auto* rendered = incrementalSynthesizer->getProject(); engine != nullptr && rendered != nullptr)
                {
                    const auto& wave = rendered->audioData.waveform;
                    // Only the rendered span changed: the engine copies that span, not the take.
                    const auto span = incrementalSynthesizer->getLastChangedSpan();
                    if (!span.isEmpty())
                        engine->updateWaveformRange(wave, static_cast<int>(span.getStart()),
                                                    static_cast<int>(span.getLength()));
                    else
                        engine->loadWaveform(wave, rendered->audioData.sampleRate, true);
                }
                if (done)
                    done(RenderOutcome::rendered);
            }
            else if (done)
            {
                // A waiting request comes first: its arrival cancelled this job, so the outcome is
                // superseded even if the project was also replaced.
                const bool cancelled = generation != projectGeneration || cancels != resynthesisCancels;
                done(waiting ? RenderOutcome::superseded : cancelled ? RenderOutcome::cancelled : RenderOutcome::failed);
            }
            // Served after a success as well as after a cancel, and posted so that this completion
            // has returned before the next job starts.
            if (waiting)
                post([this, request = std::move(*waiting)] { serveWaitingResynthesis(request); });
        });
    };
    incrementalSynthesizer->synthesizeRegion(
        [status](const juce::String& text) {
            if (status)
                status(text);
        },
        std::move(completion));
}

void EditorController::startVocoderLoad(const juce::File& file)
{
    if (vocoderLoading)
        return;
    vocoderLoading = true;
    vocoder->loadModelAsync(
        file,
        [this, work = posted.token()](bool ok) {
            work.run([&] {
                // Lowered before the call below, since resumeHeldResynthesis returns at once while
                // it is set.
                vocoderLoading = false;
                if (ok)
                    resumeHeldResynthesis();
                else
                    endWaitingResynthesis(RenderOutcome::failed);
            });
        },
        [this] { step("load.vocoder"); });
}

void EditorController::setResynthesisHold(std::function<bool()> isHeld)
{
    resynthesisHold = std::move(isHeld);
}

void EditorController::resumeHeldResynthesis()
{
    // Does nothing while a reason to wait is left, so a caller need not know the others: with a
    // job running, its completion serves the request instead.
    if (!waitingResynthesis || isResynthesisHeld() || vocoderLoading
        || (incrementalSynthesizer != nullptr && incrementalSynthesizer->isRunning()))
        return;
    // The slot is emptied first, because serving goes through resynthesizeIncrementalAsync, which
    // may put the request back.
    auto request = std::exchange(waitingResynthesis, std::nullopt);
    serveWaitingResynthesis(std::move(*request));
}

void EditorController::serveWaitingResynthesis(WaitingResynthesis request)
{
    // The project bound now: the one the ended job rendered, or the one that replaced it.
    Project* target = incrementalSynthesizer != nullptr ? incrementalSynthesizer->getProject() : nullptr;
    if (target == nullptr)
        target = project.get();
    if (target == nullptr)
    {
        if (request.done)
            request.done(RenderOutcome::failed);
        return;
    }
    // The checks run again, so the request may wait once more or fail. No status function is kept
    // with a waiting request, hence the empty one.
    resynthesizeIncrementalAsync(*target, {}, request.done, request.skipEngineReload);
}

// ---- offline render ----------------------------------------------------------------------------

void EditorController::renderProcessedAudioAsync(const Project& source, float semitones,
                                                 const std::function<void(bool)>& done)
{
    // The running render is told to stop and joined before the flag is lowered again; lowered
    // earlier, it would let that render go on. The caller blocks for that long, and the cancelled
    // render does not call its `done`.
    cancelRender = true;
    if (renderThread.joinable())
        renderThread.join();
    rendering = false;
    cancelRender = false;
    const auto& audio = source.audioData;
    // The thread gets its own copies of the curves and the mel, so `source` may be edited or freed
    // once this method returns.
    renderThread = std::thread([this, f0 = audio.f0, voiced = audio.voicedMask, mel = audio.melSpectrogram, semitones,
                                done]() mutable {
        try
        {
            renderWorker(std::move(f0), std::move(voiced), std::move(mel), semitones, done);
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("EditorController: render failed: ") + e.what());
            if (done)
                post([done] { done(false); });
        }
        rendering = false;
    });
}

// Shifts the pitch by `semitones` on its own copy, runs the vocoder and posts whether that gave
// audio. A cancel, checked between steps and for each frame, ends it without calling `done`; an
// empty input or a failed run gives false.
void EditorController::renderWorker(std::vector<float> f0, std::vector<bool> voiced,
                                    std::vector<std::vector<float>> mel, float semitones,
                                    std::function<void(bool)> done)
{
    rendering = true;
    if (cancelRender)
        return;
    step("render");
    if (f0.empty() || mel.empty())
    {
        if (done)
            post([done] { done(false); });
        return;
    }
    // Missing entries count as voiced: with 10 pitch values and 8 flags, the last 2 are added as
    // true, which also keeps voiced[i] within bounds.
    if (voiced.size() < f0.size())
        voiced.resize(f0.size(), true);
    // An octave is a factor of 2: 12 semitones give 2, -12 give 0.5 and 1 gives about 1.0595.
    const float factor = std::exp2(semitones * (1.0f / 12.0f));
    for (size_t i = 0; i < f0.size(); ++i)
    {
        if (cancelRender)
            return;
        if (voiced[i] && f0[i] > 0.0f)
            f0[i] *= factor;
    }
    if (cancelRender)
        return;
    Vocoder::Result result;
    if (vocoder != nullptr)
        result = vocoder->inferWithResult(mel, f0, [this] { return cancelRender.load(); });
    if (cancelRender)
        return;
    // The sine the vocoder gives after a failed run is not a render.
    const bool ok = !result.samples.empty() && !result.usedFallback;
    if (!ok && result.usedFallback)
        AppLogger::log("EditorController: render failed, the vocoder gave its fallback tone");
    if (done)
        post([done, ok] { done(ok); });
}

// ---- re-analysis and re-segmentation on a copy -------------------------------------------------

void EditorController::analyzeAudioAsync(const std::function<void(Project&)>& onProject,
                                         const std::function<void()>& onDone)
{
    runOnCopy(
        "re-analysis",
        [this](Project& copy, const Settings& settings) {
            // Takes modelLoadMutex while runOnCopy holds analysisMutex. Code that needs both at
            // once has to keep this order, or two threads could wait for each other; loadWorker
            // and hostAudioWorker have let go of modelLoadMutex before they take analysisMutex.
            ensureModelsLoaded(settings);
            analyzeLocked(copy, settings, [](double, const juce::String&) {}, {}, {});
        },
        [](Project& to, Project& from) {
            // The notes that the analysis made on the copy are left behind, so the notes in the
            // project, with the edits on them, stay; segmentIntoNotesAsync is the call that
            // replaces them.
            auto& a = to.audioData;
            auto& b = from.audioData;
            a.melSpectrogram = std::move(b.melSpectrogram);
            a.f0 = std::move(b.f0);
            a.voicedMask = std::move(b.voicedMask);
            a.vadMask = std::move(b.vadMask);
            a.originalWaveform = std::move(b.originalWaveform);
            a.basePitch = std::move(b.basePitch);
            a.deltaPitch = std::move(b.deltaPitch);
        },
        onProject, onDone);
}

void EditorController::segmentIntoNotesAsync(const std::function<void(Project&)>& onProject,
                                             const std::function<void()>& onDone)
{
    runOnCopy(
        "re-segmentation", [this](Project& copy, const Settings& settings) { segmentLocked(copy, settings, {}, {}); },
        [](Project& to, Project& from) {
            to.notes = std::move(from.notes);
            to.assignMissingNoteIds();
        },
        onProject, onDone);
}

// `work` runs on the worker with the copy, under analysisMutex; `copyBack`, `onProject` and
// `onDone` run later through post, in that order. They are skipped when the project is gone, and
// an exception from `work` is logged without calling them.
void EditorController::runOnCopy(const char* what, std::function<void(Project&, const Settings&)> work,
                                 std::function<void(Project& to, Project& from)> copyBack,
                                 const std::function<void(Project&)>& onProject, const std::function<void()>& onDone)
{
    if (workerThread.joinable())
        workerThread.join();
    if (project == nullptr)
        return;
    // Copied here: the message thread edits the project, so the worker never reads it.
    auto copy = std::make_shared<Project>(*project);
    workerThread = std::thread([this, what, copy, work = std::move(work), copyBack = std::move(copyBack), onProject,
                                onDone, settings = snapshotSettings()] {
        try
        {
            {
                const std::lock_guard<std::mutex> guard(analysisMutex);
                work(*copy, settings);
            }
            post([this, copy, copyBack, onProject, onDone] {
                if (project == nullptr)
                    return;
                copyBack(*project, *copy);
                if (onProject)
                    onProject(*project);
                if (onDone)
                    onDone();
            });
        }
        catch (const std::exception& e)
        {
            AppLogger::log(juce::String("EditorController: ") + what + " failed: " + e.what());
        }
    });
}
