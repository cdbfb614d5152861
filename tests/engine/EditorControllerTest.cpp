// EditorController over the real detectors, analyser and vocoder: the build's default models on
// the main road, fixture models for exact cases, crafted files for the readers' limits, and the
// controller's seams (step hook, reporter) where a step must block or fail.

#include "engine/EditorController.h"

#include "analysis/FCPEPitchDetector.h"
#include "analysis/RMVPEPitchDetector.h"
#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "io/IoTestSupport.h"
#include "model/Project.h"
#include "services/AppLogger.h"
#include "support/ForkedChild.h"
#include "support/Gate.h"
#include "support/HostTools.h"
#include "support/LowVoice.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/SanitizerBuild.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

using message_loop::pumpUntil;

// Found by argument-dependent lookup: the outcome's name in a failure message.
void PrintTo(EditorController::RenderOutcome outcome, std::ostream* out)
{
    const char* const names[] = { "rendered", "failed", "cancelled", "superseded" };
    *out << names[static_cast<int>(outcome)];
}

namespace
{
struct Report
{
    juce::String title, message;
};

class EditorControllerTest : public ::testing::Test
{
protected:
    EditorControllerTest()
    {
        // Installed neural models must never change a result: the machine-wide folder is empty.
        env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    }

    std::unique_ptr<EditorController> makeController(bool withEngine = false)
    {
        auto controller = std::make_unique<EditorController>(withEngine);
        controller->setReporter([this](const juce::String& title, const juce::String& message) {
            reports.push_back({ title, message });
        });
        return controller;
    }

    juce::String log() const { return AppLogger::getLogFile().loadFileAsString(); }

    // A melody of sawtooth tones with short gaps, made by sox at the given rate and channels.
    juce::File makeMelody(const juce::String& name, int rate, int channels, const std::vector<float>& midi)
    {
        juce::StringArray concat { "sox" };
        for (size_t i = 0; i < midi.size(); ++i)
        {
            const auto tone = folder / ("tone" + juce::String(static_cast<int>(i)) + ".wav");
            const double hz = 440.0 * std::exp2((midi[i] - 69.0) / 12.0);
            io_test::runTool({ "sox", "-n", "-r", juce::String(rate), "-c", "1", tone.getFullPathName(), "synth",
                               "0.45", "sawtooth", juce::String(hz, 3), "lowpass", "3000", "vol", "0.3", "fade", "0.01",
                               "0.45", "0.02", "pad", "0", "0.08" });
            concat.add(tone.getFullPathName());
        }
        const auto out = folder / name;
        concat.addArray({ "-c", juce::String(channels), out.getFullPathName() });
        EXPECT_EQ(io_test::runTool(concat).exitCode, 0);
        return out;
    }

    struct Load
    {
        bool done = false, cancelled = false;
        std::vector<double> fractions;
        std::mutex mutex;
        int samples = -1;
    };

    void load(EditorController& controller, const juce::File& file, Load& result, int timeoutMs = 120000)
    {
        controller.loadAudioFileAsync(
            file,
            [&result](double fraction, const juce::String&) {
                const std::lock_guard<std::mutex> guard(result.mutex);
                if (result.fractions.empty() || result.fractions.back() != fraction)
                    result.fractions.push_back(fraction);
            },
            [&result](const SampleBlocks& buffer) {
                result.samples = buffer.getNumSamples();
                result.done = true;
            },
            [&result](const juce::String&) { result.cancelled = true; });
        ASSERT_TRUE(pumpUntil([&result] { return result.done || result.cancelled; }, timeoutMs));
    }

    const juce::ScopedJuceInitialiser_GUI juceInit;
    TemporaryFolder folder;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    ScopedWindowsProfile profile { folder / "state", folder / "share" };
#endif
    std::vector<Report> reports;
};

// Median pitch in cents over the inner frames of a note.
double medianCents(PitchTracker& tracker, const juce::AudioBuffer<float>& audio, const Note& note)
{
    const std::vector<float> x(audio.getReadPointer(0), audio.getReadPointer(0) + audio.getNumSamples());
    std::vector<double> cents;
    for (int f = note.startFrame + 4; f < note.endFrame - 4; ++f)
    {
        const double hz = tracker.estimate(x, static_cast<size_t>(f) * 512 + 256);
        if (hz > 0.0)
            cents.push_back(1200.0 * std::log2(hz / 440.0));
    }
    if (cents.empty())
        return 0.0;
    std::nth_element(cents.begin(), cents.begin() + static_cast<long>(cents.size() / 2), cents.end());
    return cents[cents.size() / 2];
}
} // namespace

TEST_F(EditorControllerTest, DeviceNamesGiveProvidersAndUnknownNamesFallBackToTheCpuWithALogLine)
{
    auto controller = makeController();
    const struct
    {
        const char* name;
        GPUProvider provider;
        bool logged;
    } cases[] = { { "CUDA", GPUProvider::CUDA, false },  { "DirectML", GPUProvider::DirectML, false },
                  { "CoreML", GPUProvider::CoreML, false }, { "CPU", GPUProvider::CPU, false },
                  { "", GPUProvider::CPU, false },         { "cuda", GPUProvider::CPU, true } };
    for (const auto& c : cases)
    {
        EXPECT_EQ(controller->getProviderFromDevice(c.name), c.provider) << c.name;
        const auto line = "Unsupported pitch detector device: " + juce::String(c.name) + ", using CPU";
        EXPECT_EQ(log().contains(line), c.logged) << c.name;
    }
}

TEST_F(EditorControllerTest, AMissingModelIsLoggedAndTheOthersStillLoad)
{
    auto controller = makeController();
    controller->rmvpeModelPath = (folder / "models/rmvpe.onnx").getFullPathName();
    const auto notAFolder = folder.write("models/GAME-is-a-file");
    controller->gameModelDir = notAFolder.getFullPathName();
    controller->gpuDeviceId = -3;
    controller->reloadInferenceModels(false);

    const auto text = log();
    EXPECT_TRUE(text.contains("RMVPE model not found at: " + controller->rmvpeModelPath));
    EXPECT_TRUE(text.contains("GAME model directory not found: " + notAFolder.getFullPathName() + " isDirectory=false"));
    EXPECT_TRUE(text.contains("EditorController: loading FCPE model (device CPU, id 0)..."));
    EXPECT_TRUE(text.contains("FCPE pitch detector loaded successfully"));

    controller->pitchDetectorType = PitchDetectorType::FCPE;
    EXPECT_TRUE(controller->isSelectedPitchDetectorLoaded());
    controller->pitchDetectorType = PitchDetectorType::RMVPE;
    EXPECT_FALSE(controller->isSelectedPitchDetectorLoaded());
    controller->pitchDetectorType = static_cast<PitchDetectorType>(7);
    EXPECT_FALSE(controller->isSelectedPitchDetectorLoaded());
}

TEST_F(EditorControllerTest, AnAsyncReloadRequestedWhileOneRunsIsDropped)
{
    auto controller = makeController();
    Gate gate;
    std::atomic<int> fcpeLoads { 0 };
    controller->setStepHook([&](const juce::String& step) {
        if (step == "load.fcpe" && fcpeLoads++ == 0)
            gate.wait();
    });
    controller->reloadInferenceModels(true);
    ASSERT_TRUE(gate.waitUntilReached());
    controller->reloadInferenceModels(true);
    EXPECT_TRUE(controller->isInferenceBusy());
    gate.open();
    ASSERT_TRUE(pumpUntil([&] { return !controller->isInferenceBusy(); }));
    EXPECT_EQ(fcpeLoads.load(), 1);
    EXPECT_TRUE(controller->getFcpeDetector()->isLoaded());
}

// A plug-in view, or a change of the inference device, loads the models on a worker; an open
// started meanwhile must wait for that load instead of finding the detector not loaded yet.
TEST_F(EditorControllerTest, AnOpenStartedWhileTheModelsLoadWaitsForThatLoad)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f });
    auto controller = makeController();
    Gate modelLoad;
    std::atomic<bool> loadHeld { true }, analysedDuringTheLoad { false };
    controller->setStepHook([&](const juce::String& step) {
        if (step == "load.fcpe")
            modelLoad.wait();
        // From here the open waits for the load, which may go on.
        if (step == "models" && loadHeld.exchange(false))
            modelLoad.open();
        if (step == "analysis" && loadHeld.exchange(false))
        {
            analysedDuringTheLoad = true;
            modelLoad.open();
        }
    });
    controller->reloadInferenceModels(true);
    ASSERT_TRUE(modelLoad.waitUntilReached());

    Load result;
    load(*controller, file, result);
    EXPECT_FALSE(analysedDuringTheLoad.load()) << "the take was analysed while the model load still ran";
    EXPECT_TRUE(result.done);
    EXPECT_TRUE(reports.empty()) << reports.front().title << ": " << reports.front().message;
    EXPECT_FALSE(controller->getProject()->notes.empty());
    ASSERT_TRUE(pumpUntil([&] { return !controller->isInferenceBusy(); }));
    controller->setStepHook({});
}

// The whole road with the default models: a 48 kHz stereo melody is loaded (mixed down and
// resampled), one note is nudged by two semitones, and the incremental render moves that note only.
TEST_F(EditorControllerTest, ALoadedMelodyWithOneNoteNudgedPlaysThatNoteTwoSemitonesHigher)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const std::vector<float> melody { 57.0f, 60.0f, 64.0f, 62.0f, 59.0f };
    const auto file = makeMelody("melody.wav", 48000, 2, melody);
    auto controller = makeController(true);
    controller->reloadInferenceModels(false);

    Load result;
    load(*controller, file, result);
    ASSERT_TRUE(result.done);
    ASSERT_TRUE(reports.empty()) << reports.front().title << ": " << reports.front().message;

    // The load's own progress around the analysis's.
    const std::vector<double> head { 0.04, 0.08, 0.14, 0.15, 0.17, 0.175 };
    ASSERT_GE(result.fractions.size(), head.size());
    EXPECT_EQ(std::vector<double>(result.fractions.begin(), result.fractions.begin() + 6), head);
    EXPECT_EQ(result.fractions.back(), 0.95);

    auto& project = *controller->getProject();
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    ASSERT_NE(reader, nullptr);
    const double ratio = 48000 * (1.0 / 44100.0);
    EXPECT_EQ(project.audioData.waveform.getNumSamples(), static_cast<int>(static_cast<double>(reader->lengthInSamples) / ratio));
    EXPECT_EQ(result.samples, project.audioData.waveform.getNumSamples());
    EXPECT_EQ(project.audioData.sampleRate, 44100);
    const int frames = project.audioData.waveform.getNumSamples() / 512 + 1;
    EXPECT_EQ(project.audioData.melSpectrogram.size(), static_cast<size_t>(frames));
    EXPECT_EQ(project.audioData.f0.size(), static_cast<size_t>(frames));
    EXPECT_EQ(project.audioData.vadMask.size(), static_cast<size_t>(frames));
    ASSERT_EQ(project.notes.size(), melody.size());
    for (size_t i = 0; i < melody.size(); ++i)
        EXPECT_NEAR(project.notes[i].midiNote, melody[i], 0.5) << "note " << i;

    // What the roll's nudge does to a note.
    auto& moved = project.notes[2];
    moved.midiNote += 2.0f;
    moved.dirty = true;
    moved.synthWaveform.clear();
    moved.synthPreroll = 0;
    PitchCurveProcessor::rebuildBaseFromNotes(project);
    project.setF0DirtyRange(std::max(moved.startFrame - 60, 0),
                            std::min(moved.endFrame + 60, static_cast<int>(project.audioData.f0.size())));

    std::optional<EditorController::RenderOutcome> outcome;
    controller->resynthesizeIncrementalAsync(
        project, {}, [&](EditorController::RenderOutcome ended) { outcome = ended; }, false);
    ASSERT_TRUE(pumpUntil([&] { return outcome.has_value(); }, 120000));
    ASSERT_EQ(outcome, EditorController::RenderOutcome::rendered);

    PitchTracker tracker;
    const auto played = project.audioData.waveform.toBuffer();
    const auto recorded = project.audioData.originalWaveform.toBuffer();
    for (size_t i = 0; i < project.notes.size(); ++i)
    {
        const double shift = medianCents(tracker, played, project.notes[i]) - medianCents(tracker, recorded, project.notes[i]);
        if (i == 2)
            EXPECT_NEAR(shift, 200.0, 20.0) << "the nudged note";
        else
            EXPECT_LT(std::abs(shift), 20.0) << "note " << i;
    }
    // The others play the recording, as they will once the project is opened again.
    for (size_t i = 0; i < project.notes.size(); ++i)
    {
        const int from = project.notes[i].startFrame * 512;
        const int to = std::min(project.notes[i].endFrame * 512, played.getNumSamples());
        EXPECT_EQ(i != 2, std::equal(played.getReadPointer(0, from), played.getReadPointer(0, to), recorded.getReadPointer(0, from)))
            << "note " << i;
    }

    const auto span = controller->getIncrementalSynthesizer()->getLastChangedSpan();
    ASSERT_FALSE(span.isEmpty());
    for (int s = 0; s < played.getNumSamples(); ++s)
        if (!span.contains(s) && played.getSample(0, s) != recorded.getSample(0, s))
        {
            ADD_FAILURE() << "sample " << s << " outside the rendered span differs from the recording";
            break;
        }
}

TEST_F(EditorControllerTest, FilesWhoseHeadersLieEndOnTheCancelPathWithoutBigAllocations)
{
    FORKED_CHILD_REQUIRED();
    // A WAV whose data chunk claims 4 GB but holds 56 bytes.
    juce::MemoryOutputStream wav;
    wav.write("RIFF", 4);
    wav.writeInt(92);
    wav.write("WAVEfmt ", 8);
    wav.writeInt(16);
    wav.writeShort(1);
    wav.writeShort(1);
    wav.writeInt(44100);
    wav.writeInt(88200);
    wav.writeShort(2);
    wav.writeShort(16);
    wav.write("data", 4);
    wav.writeInt(static_cast<int>(0xFFFFFFF0u));
    for (int i = 0; i < 28; ++i)
        wav.writeShort(static_cast<short>(i * 100));
    const auto lying = folder / "lying.wav";
    lying.replaceWithData(wav.getData(), wav.getDataSize());

    // An AIFF whose rate (an 80-bit float) is 0.5 Hz.
    juce::AudioBuffer<float> tone(1, 4410);
    tone.clear();
    const auto aiff = folder / "slow.aiff";
    ASSERT_TRUE(io_test::makeWithSox(tone, 44100, aiff));
    juce::MemoryBlock bytes;
    aiff.loadFileAsData(bytes);
    auto* data = static_cast<unsigned char*>(bytes.getData());
    const char chunkId[] = "COMM";
    const auto found = std::search(data, data + bytes.getSize(), chunkId, chunkId + 4);
    ASSERT_NE(found, data + bytes.getSize());
    const unsigned char halfHz[10] = { 0x3F, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0 }; // 0.5 as an 80-bit float
    std::copy(halfHz, halfHz + 10, found + 16);
    aiff.replaceWithData(bytes.getData(), bytes.getSize());

    for (const auto& file : { lying, aiff })
    {
        SCOPED_TRACE(file.getFileName().toStdString());
        const auto outcome = forked_child::run([&] {
            auto controller = makeController();
            Load result;
            const auto before = forked_child::peakResidentBytes();
            load(*controller, file, result);
            if (!result.cancelled || result.done)
                return std::int64_t(-1);
            return std::int64_t(forked_child::peakResidentBytes() - before);
        });
        ASSERT_TRUE(outcome.exited);
        ASSERT_GE(outcome.value, 0) << "the load was not cancelled";
        EXPECT_LT(outcome.value, 64 * 1024 * 1024) << "peak memory grew by " << outcome.value << " bytes";
    }
}

TEST_F(EditorControllerTest, TheHostAudioJobLoadsModelsWithTheSettingsOfItsRequest)
{
    auto controller = makeController();
    controller->pitchDetectorType = PitchDetectorType::RMVPE;
    controller->device = "CUDA";
    controller->gpuDeviceId = 1;
    Gate gate;
    controller->setStepHook([&](const juce::String& step) {
        if (step == "hostaudio")
            gate.wait();
    });
    juce::AudioBuffer<float> take(1, 44100);
    take.clear();
    bool done = false;
    controller->setHostAudioAsync(take, 44100.0, {}, [&](const SampleBlocks&) { done = true; });
    ASSERT_TRUE(gate.waitUntilReached());
    controller->device = "DirectML";
    controller->gpuDeviceId = 2;
    gate.open();
    ASSERT_TRUE(pumpUntil([&] { return done; }, 120000));

    const auto text = log();
    EXPECT_TRUE(text.contains("EditorController: loading RMVPE model (device CUDA, id 1)..."));
    EXPECT_FALSE(text.contains("(device DirectML"));
}

TEST_F(EditorControllerTest, OnlyTheNewestOfThreeHostAudioRequestsIsInstalled)
{
    auto controller = makeController();
    controller->reloadInferenceModels(false);
    std::vector<int> delivered;
    for (int length : { 22050, 33075, 44100 })
    {
        juce::AudioBuffer<float> take(2, length);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < length; ++i)
                take.setSample(ch, i, 0.3f * std::sin(static_cast<float>(i) * 0.0627f));
        controller->setHostAudioAsync(take, 48000.0, {},
                                      [&delivered](const SampleBlocks& b) { delivered.push_back(b.getNumSamples()); });
    }
    ASSERT_TRUE(pumpUntil([&] { return !delivered.empty(); }, 120000));
    controller.reset(); // joins every worker
    message_loop::drain();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0], 40517); // round(44100 × 44100 / 48000) = round(40516.875)
}

TEST_F(EditorControllerTest, AFailureOnAWorkerEndsItsJobAsAFailure)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f });
    auto controller = makeController();
    controller->reloadInferenceModels(false);
    controller->getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx"));
    controller->setStepHook([](const juce::String& step) {
        if (step == "analysis" || step == "hostaudio" || step == "render")
            throw std::bad_alloc();
    });

    Load result;
    load(*controller, file, result);
    EXPECT_TRUE(result.cancelled);
    EXPECT_FALSE(controller->isLoading());

    bool hostDone = false;
    juce::AudioBuffer<float> take(1, 4410);
    take.clear();
    controller->setHostAudioAsync(take, 44100.0, {}, [&](const SampleBlocks&) { hostDone = true; });
    ASSERT_TRUE(pumpUntil([&] { return !controller->isLoading(); }));

    Project source;
    source.audioData.f0.assign(100, 220.0f);
    source.audioData.melSpectrogram.edit().assign(100, std::vector<float>(128, -5.0f));
    int rendered = -1;
    controller->renderProcessedAudioAsync(source, 0.0f, [&](bool ok) { rendered = ok ? 1 : 0; });
    ASSERT_TRUE(pumpUntil([&] { return rendered >= 0; }));
    EXPECT_EQ(rendered, 0);
    message_loop::drain();
    EXPECT_FALSE(hostDone);
    EXPECT_EQ(controller->getProject()->audioData.waveform.getNumSamples(), 0);
    EXPECT_TRUE(log().contains("std::bad_alloc"));
}

TEST_F(EditorControllerTest, TheOfflineRenderReportsTheVocodersFallbackAsAFailure)
{
    auto controller = makeController();
    Project source;
    source.audioData.f0.assign(100, 220.0f);
    source.audioData.melSpectrogram.edit().assign(100, std::vector<float>(128, -5.0f));
    const struct
    {
        const char* model;
        float hz;
        int expected;
    } cases[] = { { "vocoder_sine.onnx", 220.0f, 1 }, { "vocoder_faulty.onnx", vocoder_test::runErrorMarker, 0 } };
    for (const auto& c : cases)
    {
        ASSERT_TRUE(controller->getVocoder()->loadModel(vocoder_test::fixture(c.model))) << c.model;
        source.audioData.f0.assign(100, c.hz);
        int rendered = -1;
        controller->renderProcessedAudioAsync(source, 0.0f, [&](bool ok) { rendered = ok ? 1 : 0; });
        ASSERT_TRUE(pumpUntil([&] { return rendered >= 0; }, 60000));
        EXPECT_EQ(rendered, c.expected) << c.model;
    }
}

TEST_F(EditorControllerTest, ACompletionQueuedWhenTheControllerIsDestroyedDoesNothing)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f, 64.0f });
    auto controller = makeController();
    controller->reloadInferenceModels(false);
    std::atomic<bool> finalizing { false };
    bool done = false;
    controller->loadAudioFileAsync(
        file, [&](double fraction, const juce::String&) { finalizing = finalizing || fraction == 0.95; },
        [&](const SampleBlocks&) { done = true; }, {});
    // Without running the loop: the worker reaches its end and posts the completion.
    const auto deadline = juce::Time::getMillisecondCounter() + 120000;
    while (!finalizing && juce::Time::getMillisecondCounter() < deadline)
        std::this_thread::yield();
    ASSERT_TRUE(finalizing);
    controller.reset();
    message_loop::drain();
    EXPECT_FALSE(done);
}

TEST_F(EditorControllerTest, MissingModelFilesAreReportedAndTheLoadStillCompletes)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f });
    struct Case
    {
        const char* name;
        std::function<void(EditorController&)> arrange;
        const char* title;
        const char* messageStart;
    };
    const std::vector<Case> cases {
        { "cent table", [this](EditorController& c) { c.centTablePath = (folder / "none/cent_table.bin").getFullPathName(); },
          "Missing model file", "cent_table.bin was not found at:\n" },
        { "RMVPE file", [this](EditorController& c) {
              c.pitchDetectorType = PitchDetectorType::RMVPE;
              c.rmvpeModelPath = (folder / "none/rmvpe.onnx").getFullPathName();
          },
          "Missing model file", "rmvpe.onnx was not found at:\n" },
        { "GAME", [](EditorController& c) { c.gameModelDir = {}; }, "GAME Error",
          "GAME models were not found.\n\nSearched path: \n" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        reports.clear();
        auto controller = makeController();
        c.arrange(*controller);
        // The RMVPE case loads nothing for the selected detector: its file is missing.
        controller->reloadInferenceModels(false);
        Load result;
        load(*controller, file, result);
        EXPECT_TRUE(result.done);
        message_loop::drain();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].title, c.title);
        EXPECT_TRUE(reports[0].message.startsWith(c.messageStart)) << reports[0].message;
        EXPECT_TRUE(controller->getProject()->notes.empty());
        EXPECT_FALSE(controller->getProject()->audioData.melSpectrogram.empty());
    }
    EXPECT_TRUE(reports[0].message.contains("encoder.onnx: MISSING\n"));
}

TEST_F(EditorControllerTest, ReAnalysisReplacesTheCurvesAndReSegmentationOnlyTheNotes)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto file = makeMelody("three.wav", 44100, 1, { 57.0f, 62.0f, 59.0f });
    auto controller = makeController();
    controller->reloadInferenceModels(false);
    Load result;
    load(*controller, file, result);
    ASSERT_TRUE(result.done);
    auto& project = *controller->getProject();
    ASSERT_EQ(project.notes.size(), 3u);
    const auto analysedF0 = project.audioData.f0;

    // Edits on the live project that each job must keep or replace.
    project.notes.pop_back();
    std::fill(project.audioData.f0.begin(), project.audioData.f0.end(), 0.0f);

    int calls = 0;
    controller->analyzeAudioAsync([&](Project& p) { EXPECT_EQ(&p, &project); ++calls; }, [&] { ++calls; });
    ASSERT_TRUE(pumpUntil([&] { return calls == 2; }, 120000));
    EXPECT_EQ(project.notes.size(), 2u);
    EXPECT_EQ(project.audioData.f0, analysedF0);

    std::fill(project.audioData.f0.begin(), project.audioData.f0.begin() + 10, 123.0f);
    controller->segmentIntoNotesAsync({}, [&] { ++calls; });
    ASSERT_TRUE(pumpUntil([&] { return calls == 3; }, 120000));
    EXPECT_EQ(project.notes.size(), 3u);
    EXPECT_EQ(project.audioData.f0[0], 123.0f);
}

TEST_F(EditorControllerTest, NotesOnAnOpenVowelAgreeWithThePitchCurveUnderThem)
{
    HOST_TOOLS_REQUIRED(); // the phrase is made by sox
    // A sung /a/ (sawtooth through formant equalisers): the first formant near 700 Hz lifts A3's
    // third harmonic and E4's second over the fundamental.
    const std::vector<float> phrase { 57.0f, 64.0f, 57.0f, 64.0f, 69.0f, 64.0f, 57.0f, 69.0f };
    for (const int rate : { 44100, 96000 })
    {
        SCOPED_TRACE(rate);
        juce::StringArray concat { "sox" };
        for (size_t i = 0; i < phrase.size(); ++i)
        {
            const auto tone = folder / ("vowel" + juce::String(rate) + "_" + juce::String(static_cast<int>(i)) + ".wav");
            const double hz = 440.0 * std::exp2((phrase[i] - 69.0) / 12.0);
            io_test::runTool({ "sox", "-n", "-r", juce::String(rate), "-c", "1", tone.getFullPathName(), "synth", "0.5",
                               "sawtooth", juce::String(hz, 3), "vol", "0.3", "fade", "0.01", "0.5", "0.02", "pad", "0",
                               i % 3 == 2 ? "0.15" : "0" });
            concat.add(tone.getFullPathName());
        }
        const auto file = folder / ("vowel" + juce::String(rate) + ".wav");
        concat.addArray({ file.getFullPathName(), "gain", "-24", "equalizer", "700", "1.5q", "20", "equalizer", "1200",
                          "2q", "12", "equalizer", "2600", "3q", "8" });
        ASSERT_EQ(io_test::runTool(concat).exitCode, 0);

        auto controller = makeController();
        controller->reloadInferenceModels(false);
        Load result;
        load(*controller, file, result);
        ASSERT_TRUE(result.done);
        const auto& project = *controller->getProject();
        const auto& audio = project.audioData;
        ASSERT_EQ(project.notes.size(), phrase.size());
        for (size_t i = 0; i < phrase.size(); ++i)
        {
            const auto& note = project.notes[i];
            std::vector<float> frames;
            for (int f = note.startFrame; f < note.endFrame; ++f)
                if (audio.voicedMask[static_cast<size_t>(f)] && audio.f0[static_cast<size_t>(f)] > 0.0f)
                    frames.push_back(69.0f + 12.0f * std::log2(audio.f0[static_cast<size_t>(f)] / 440.0f));
            ASSERT_FALSE(frames.empty()) << "note " << i;
            std::nth_element(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(frames.size() / 2), frames.end());
            EXPECT_NEAR(note.midiNote, frames[frames.size() / 2], 0.5) << "note " << i << " against the frames under it";
            EXPECT_NEAR(note.midiNote, phrase[i], 0.5) << "note " << i;
        }
    }
}

// The open's analysis checks the pitch model's frames against the take, as the analyser does: a
// low voice the model reads on its sixth harmonic for a held stretch opens at its own pitch.
TEST_F(EditorControllerTest, ALowVoiceReadOnItsSixthHarmonicOpensAtItsOwnPitch)
{
    const auto samples = low_voice::lowVoice(2.0, 0.8);
    const auto wav = folder / "low.wav";
    {
        juce::AudioBuffer<float> take(1, static_cast<int>(samples.size()));
        take.copyFrom(0, 0, samples.data(), take.getNumSamples());
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::FileOutputStream(wav), low_voice::kRate, 1, 24, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(take, 0, take.getNumSamples());
    }
    auto controller = makeController();
    controller->reloadInferenceModels(false);
    Load result;
    load(*controller, wav, result);
    ASSERT_TRUE(result.done);

    const auto& audio = controller->getProject()->audioData;
    float highest = 0.0f;
    for (size_t i = 0; i < audio.f0.size(); ++i)
        if (audio.voicedMask[i])
            highest = std::max(highest, audio.f0[i]);
    EXPECT_LT(1200.0f * std::log2(highest / 85.0f), 100.0f) << "the curve reaches " << highest << " Hz";
}

namespace
{
// A take the fixture vocoder can render: a 220 Hz sine with one voiced note marked as edited.
std::unique_ptr<Project> makeEditedTake(float noteMidi)
{
    constexpr int frames = 160;
    auto take = std::make_unique<Project>();
    take->audioSha256 = "take";
    vocoder_test::fillSineTake(take->audioData, frames, true);
    Note note(40, 100, noteMidi);
    note.originalMidiNote = 57.0f;
    note.dirty = true;
    take->addNote(note);
    PitchCurveProcessor::rebuildBaseFromNotes(*take);
    return take;
}

// Holds the synthesizer's merge thread until opened; opens when it goes, so no thread waits for ever.
struct MergeHold
{
    std::mutex mutex;
    std::condition_variable condition;
    std::atomic<bool> entered { false };
    bool isOpen = false;

    static std::function<void()> gate(const std::shared_ptr<MergeHold>& hold)
    {
        return [hold] {
            hold->entered = true;
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->condition.wait(lock, [&] { return hold->isOpen; });
        };
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            isOpen = true;
        }
        condition.notify_all();
    }
};
} // namespace

// The project is replaced while a resynthesis of the old one merges: the job must neither read nor
// write the old project (gone by then), and a re-run requested meanwhile renders the new one. Every
// request ends once: one that a newer request took over ends as not rendered, never silently (a
// view waiting on it would stay busy for good).
TEST_F(EditorControllerTest, AProjectReplacedDuringAResynthesisIsNeverTouchedAndTheReRunRendersTheNewOne)
{
    juce::AudioBuffer<float> hostTake(1, 22050);
    hostTake.clear();
    const auto wav = folder / "silence.wav";
    {
        juce::WavAudioFormat format;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            format.createWriterFor(new juce::FileOutputStream(wav), 44100.0, 1, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(hostTake, 0, hostTake.getNumSamples());
    }

    using Outcome = EditorController::RenderOutcome;
    enum class Replace { setProject, fileLoad, hostAudio };
    const struct
    {
        const char* label;
        Replace how;
        int reruns;                     // renders edits asked for while the job ran
        Outcome expected;               // the newest request's outcome
    } cases[] = {
        { "setProject", Replace::setProject, 0, Outcome::cancelled },
        { "setProject, re-run", Replace::setProject, 1, Outcome::rendered },
        { "setProject, two re-runs", Replace::setProject, 2, Outcome::rendered },
        { "file load", Replace::fileLoad, 0, Outcome::cancelled },
        { "file load, re-run", Replace::fileLoad, 1, Outcome::failed }, // the loaded take has no pitch to render
        { "host audio", Replace::hostAudio, 0, Outcome::cancelled },
        { "host audio, re-run", Replace::hostAudio, 1, Outcome::failed },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto controller = makeController();
        // No pitch model: a load or host take still installs its project, without notes or pitch.
        controller->fcpeModelPath = (folder / "none/fcpe.onnx").getFullPathName();
        controller->rmvpeModelPath = (folder / "none/rmvpe.onnx").getFullPathName();
        controller->gameModelDir = (folder / "none/GAME").getFullPathName();
        ASSERT_TRUE(controller->getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx")));
        controller->setProject(makeEditedTake(59.0f));

        auto merge = std::make_shared<MergeHold>();
        const std::unique_ptr<MergeHold, std::function<void(MergeHold*)>> opener(merge.get(), [](MergeHold* h) { h->open(); });
        controller->getIncrementalSynthesizer()->setMergeGate(MergeHold::gate(merge));
        // The outcomes each request reported, request by request.
        std::vector<std::vector<Outcome>> ends(static_cast<size_t>(1 + c.reruns));
        const auto request = [&](size_t index) {
            controller->resynthesizeIncrementalAsync(
                *controller->getProject(), {}, [&ends, index](Outcome outcome) { ends[index].push_back(outcome); },
                true);
        };
        request(0);
        ASSERT_TRUE(pumpUntil([&] { return merge->entered.load(); }, 60000));
        for (size_t i = 1; i < ends.size(); ++i)
            request(i);

        bool installed = false;
        const auto onInstalled = [&installed](const SampleBlocks&) { installed = true; };
        switch (c.how)
        {
        case Replace::setProject: controller->setProject(makeEditedTake(60.0f)); installed = true; break;
        case Replace::fileLoad: controller->loadAudioFileAsync(wav, {}, onInstalled, {}); break;
        case Replace::hostAudio: controller->setHostAudioAsync(hostTake, 44100.0, {}, onInstalled); break;
        }
        ASSERT_TRUE(pumpUntil([&] { return installed; }, 60000));
        merge->open();
        ASSERT_TRUE(pumpUntil([&] { return !ends.back().empty(); }, 60000));
        ASSERT_TRUE(pumpUntil([&] { return !controller->getIncrementalSynthesizer()->isRunning(); }, 60000));
        message_loop::drain();
        for (size_t i = 0; i + 1 < ends.size(); ++i)
            EXPECT_EQ(ends[i], std::vector<Outcome>{ Outcome::superseded }) << "request " << i;
        EXPECT_EQ(ends.back(), std::vector<Outcome>{ c.expected });

        const auto& now = *controller->getProject();
        if (c.how == Replace::setProject)
        {
            // Rendered by the re-run, or left marked for the next request.
            ASSERT_EQ(now.notes.size(), 1u);
            EXPECT_EQ(now.notes[0].synthWaveform.empty(), c.reruns == 0);
            EXPECT_EQ(now.notes[0].dirty, c.reruns == 0);

            // The synthesizer serves the new project from now on.
            controller->getProject()->notes[0].dirty = true;
            ends.assign(1, {});
            request(0);
            ASSERT_TRUE(pumpUntil([&] { return !ends[0].empty(); }, 60000));
            EXPECT_EQ(ends[0], std::vector<Outcome>{ Outcome::rendered });
        }
        else
        {
            EXPECT_TRUE(now.notes.empty());
            EXPECT_EQ(now.audioData.waveform.getNumSamples(), hostTake.getNumSamples());
        }
    }
}

// A quit cancels the resynthesis: the running job and the request waiting for it both end
// cancelled, nothing renders after the cancel, and the marks stay for a later render.
TEST_F(EditorControllerTest, ACancelledResynthesisEndsTheRunningAndTheWaitingRequestCancelled)
{
    using Outcome = EditorController::RenderOutcome;
    auto controller = makeController();
    ASSERT_TRUE(controller->getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx")));
    controller->setProject(makeEditedTake(59.0f));
    auto merge = std::make_shared<MergeHold>();
    const std::unique_ptr<MergeHold, std::function<void(MergeHold*)>> opener(merge.get(), [](MergeHold* h) { h->open(); });
    auto* synth = controller->getIncrementalSynthesizer();
    synth->setMergeGate(MergeHold::gate(merge));

    std::vector<std::vector<Outcome>> ends(2);
    for (size_t i = 0; i < ends.size(); ++i)
    {
        controller->resynthesizeIncrementalAsync(
            *controller->getProject(), {}, [&ends, i](Outcome outcome) { ends[i].push_back(outcome); }, true);
        ASSERT_TRUE(pumpUntil([&] { return merge->entered.load(); }, 60000));
    }
    controller->requestCancelRender();
    merge->open();
    ASSERT_TRUE(pumpUntil([&] { return !ends[0].empty() && !ends[1].empty() && !synth->isRunning(); }, 60000));
    message_loop::drain();
    EXPECT_EQ(ends[0], std::vector<Outcome>{ Outcome::cancelled });
    EXPECT_EQ(ends[1], std::vector<Outcome>{ Outcome::cancelled });
    const auto& note = controller->getProject()->notes.at(0);
    EXPECT_TRUE(note.synthWaveform.empty()) << "rendered after the cancel";
    EXPECT_TRUE(note.dirty);
}

// An edit's render waits on the worker with its composed take while the edit is undone or edited
// again: the newer request supersedes it, and the held take never lands, not even for a moment;
// the newer render's take is what the project holds and what the player plays from then on.
TEST_F(EditorControllerTest, AnEditUndoneOrEditedAgainWhileItsRenderWaitsLandsOnlyTheNewest)
{
    using Outcome = EditorController::RenderOutcome;
    const struct
    {
        const char* label;
        float then; // the note's pitch after the second edit (57: the undo)
        double cents; // what the note then sounds, from the recording
    } cases[] = { { "undone", 57.0f, 0.0 }, { "edited again", 59.0f, 200.0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        auto controller = makeController(true);
        ASSERT_TRUE(controller->getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx")));
        controller->setProject(makeEditedTake(57.0f));
        auto& project = *controller->getProject();
        project.clearAllDirty();
        const auto recording = project.audioData.originalWaveform.channelSamples(0);
        AudioEngine& engine = *controller->getAudioEngine();
        engine.prepareToPlay(512, 44100.0);
        engine.loadWaveform(project.audioData.waveform, 44100, false);

        // What a nudge and its undo leave in the note.
        const auto setPitch = [&project](float midi) {
            Note& n = project.notes[0];
            n.midiNote = midi;
            n.dirty = true;
            n.synthWaveform.clear();
            n.synthPreroll = 0;
            PitchCurveProcessor::rebuildBaseFromNotes(project);
            project.setF0DirtyRange(n.startFrame, n.endFrame);
        };
        std::vector<std::vector<Outcome>> ends(2);
        const auto request = [&](size_t index) {
            controller->resynthesizeIncrementalAsync(
                project, {}, [&ends, index](Outcome outcome) { ends[index].push_back(outcome); }, false);
        };
        auto* synth = controller->getIncrementalSynthesizer();
        const auto opens = [](MergeHold* h) { h->open(); };
        auto first = std::make_shared<MergeHold>(), second = std::make_shared<MergeHold>();
        const std::unique_ptr<MergeHold, decltype(opens)> openFirst(first.get(), opens), openSecond(second.get(), opens);

        synth->setMergedGate(MergeHold::gate(first));
        setPitch(58.0f);
        request(0);
        ASSERT_TRUE(pumpUntil([&] { return first->entered.load(); }, 60000)) << "the first render was not composed";
        synth->setMergedGate(MergeHold::gate(second));
        setPitch(c.then);
        request(1);
        first->open();
        ASSERT_TRUE(pumpUntil([&] { return second->entered.load(); }, 60000));
        EXPECT_EQ(ends[0], std::vector<Outcome>{ Outcome::superseded });
        EXPECT_TRUE(ends[1].empty());
        EXPECT_TRUE(project.notes[0].synthWaveform.empty());
        EXPECT_TRUE(project.audioData.waveform.channelSamples(0) == recording) << "the held take landed";

        second->open();
        ASSERT_TRUE(pumpUntil([&] { return !ends[1].empty(); }, 60000));
        EXPECT_EQ(ends[1], std::vector<Outcome>{ Outcome::rendered });
        const auto played = project.audioData.waveform.channelSamples(0);
        const Note& note = project.notes[0];
        const double hz = vocoder_test::measureFrequency(played, static_cast<size_t>(note.startFrame + 4) * 512,
                                                         static_cast<size_t>(note.endFrame - 4) * 512);
        EXPECT_NEAR(1200.0 * std::log2(hz / vocoder_test::measureFrequency(recording, 0, recording.size())), c.cents, 5.0);

        // The player plays the project's take, two samples behind through its interpolator.
        engine.play();
        juce::AudioBuffer<float> block(2, 512);
        std::vector<float> out;
        while (out.size() < played.size())
        {
            engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&block, 0, 512));
            out.insert(out.end(), block.getReadPointer(0), block.getReadPointer(0) + 512);
        }
        size_t differ = 0;
        for (size_t i = 2; i < played.size(); ++i)
            differ += out[i] != played[i - 2] ? 1 : 0;
        EXPECT_EQ(differ, 0u) << "samples the player plays apart from the project's take";
    }
}

namespace
{
using forked_child::residentBytes;

// A sung-like take of 200 s at the project rate: its buffer (35 MB) is above the size from which
// glibc maps every block afresh, so each whole-take copy shows in the resident size.
constexpr int kLongTakeSeconds = 200;
constexpr std::int64_t kLongTakeBytes = std::int64_t(kLongTakeSeconds) * 44100 * sizeof(float);

juce::File makeLongTake(const juce::File& target)
{
    io_test::runTool({ "sox", "-n", "-r", "44100", "-c", "1", "-b", "16", target.getFullPathName(), "synth",
                       juce::String(kLongTakeSeconds), "sawtooth", "196-392", "lowpass", "3000", "tremolo", "2.5", "90",
                       "vol", "0.3" });
    return target;
}
} // namespace

// Once the analysis has finished, the open keeps the unedited original beside the take and hands
// the take to its completion; any further whole-take copy on the way raises the open's peak.
TEST_F(EditorControllerTest, AnOpenCopiesTheTakeOnlyOnceAfterItsAnalysis)
{
    SKIP_RESIDENT_MEMORY_CHECK_UNDER_SANITIZER();
    FORKED_CHILD_REQUIRED();
    const auto take = makeLongTake(folder / "long.wav");
    ASSERT_GT(take.getSize(), kLongTakeBytes / 2);
    const auto grown = forked_child::run([&]() -> std::int64_t {
        auto controller = makeController();
        std::atomic<std::int64_t> afterAnalysis { -1 };
        std::int64_t atCompletion = -1;
        bool finished = false;
        controller->loadAudioFileAsync(
            take,
            [&afterAnalysis](double fraction, const juce::String&) {
                if (fraction == 0.95)
                    afterAnalysis = residentBytes();
            },
            [&](const SampleBlocks& buffer) {
                atCompletion = buffer.getNumSamples() == kLongTakeSeconds * 44100 ? residentBytes() : -1;
                finished = true;
            },
            [&finished](const juce::String&) { finished = true; });
        if (!pumpUntil([&finished] { return finished; }, 600000) || atCompletion < 0 || afterAnalysis < 0)
            return std::numeric_limits<std::int64_t>::min();
        return atCompletion - afterAnalysis;
    }, std::chrono::minutes(10));
    ASSERT_TRUE(grown.exited);
    ASSERT_NE(grown.value, std::numeric_limits<std::int64_t>::min()) << "the take did not open";
    EXPECT_LT(grown.value, kLongTakeBytes * 3 / 2)
        << (grown.value >> 20) << " MiB made after the analysis, for a take of " << (kLongTakeBytes >> 20) << " MiB";
}

// What an edited project's renders freed on their workers stays in those threads' allocator
// arenas, resident, until something hands it back; an open that decoded and analysed the next take
// on top of it peaked a third higher over an edited 30-minute take. The open hands it back before
// it reads the file. Here a worker that stays alive, as the program's workers do, frees every other
// one of 192 pieces of 1 MiB: holes between pieces still held, which the allocator keeps (its
// threshold for mapping pieces of their own set above them, as long use of the program raises it).
TEST_F(EditorControllerTest, AnOpenHandsBackWhatALiveWorkerFreedBeforeItReadsTheTake)
{
    SKIP_RESIDENT_MEMORY_CHECK_UNDER_SANITIZER();
    FORKED_CHILD_REQUIRED();
#if ! defined(__GLIBC__)
    GTEST_SKIP() << "the allocator's free lists are glibc's";
#else
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f });
    constexpr std::int64_t pieceBytes = std::int64_t(1) << 20;
    constexpr int pieces = 192;
    constexpr std::int64_t freedBytes = pieceBytes * pieces / 2;
    const auto returned = forked_child::run([&]() -> std::int64_t {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        auto controller = makeController();
        std::int64_t beforeFree = 0, held = 0;
        std::atomic<std::int64_t> atRead { -1 };
        Gate freed, loaded;
        std::thread worker([&] {
            std::vector<void*> taken;
            for (int i = 0; i < pieces; ++i)
                taken.push_back(std::memset(std::malloc(size_t(pieceBytes)), 1, size_t(pieceBytes)));
            beforeFree = residentBytes();
            for (int i = 0; i < pieces; i += 2)
                std::free(taken[size_t(i)]);
            held = residentBytes();
            freed.wait();
            loaded.wait();
            for (int i = 1; i < pieces; i += 2)
                std::free(taken[size_t(i)]);
        });
        freed.waitUntilReached();
        freed.open();
        const bool kept = held > beforeFree - freedBytes / 8;
        controller->setStepHook([&atRead](const juce::String& step) {
            if (step == "read")
                atRead = residentBytes();
        });
        Load result;
        if (kept)
            load(*controller, file, result);
        loaded.open();
        worker.join();
        if (! kept)
            return -2; // the allocator gave the pieces back by itself: nothing to show
        return result.done && atRead >= 0 ? held - atRead : -1;
    }, std::chrono::minutes(5));
    ASSERT_TRUE(returned.exited);
    ASSERT_NE(returned.value, -2) << "the freed pieces were not held by the allocator";
    ASSERT_NE(returned.value, -1) << "the take did not open";
    EXPECT_GT(returned.value, freedBytes * 3 / 4)
        << "only " << (returned.value >> 20) << " MiB of " << (freedBytes >> 20)
        << " MiB freed by a live worker went back before the open read its take";
#endif
}

// Opening the same take again and again leaves the program no larger than after the first open:
// what an open freed (the analysis' pieces, the models' working memory, the take it replaced) goes
// back to the system instead of piling up in the allocator's free lists, which took a tenth of the
// take per open and more, or in the inference runtime's memory arena, which kept what the largest
// analysis run took.
TEST_F(EditorControllerTest, ReopeningTheSameTakeLeavesTheResidentSizeAsItWas)
{
    SKIP_RESIDENT_MEMORY_CHECK_UNDER_SANITIZER();
    FORKED_CHILD_REQUIRED();
    const auto take = makeLongTake(folder / "long.wav");
    const auto grown = forked_child::run([&]() -> std::int64_t {
        auto controller = makeController();
        // What the allocator keeps mapped swings by about a third of the take from one open to the
        // next; the smallest of the last three opens is what stays for good.
        std::int64_t first = -1, settled = std::numeric_limits<std::int64_t>::max();
        for (int open = 1; open <= 6; ++open)
        {
            Load result;
            load(*controller, take, result, 600000);
            if (!result.done)
                return std::numeric_limits<std::int64_t>::min();
            controller->waitUntilMemoryReturned();
            const auto resident = residentBytes();
            if (open == 1)
                first = resident;
            if (open >= 4)
                settled = std::min(settled, resident);
            std::printf("[  figure  ] resident after open %d: %lld MiB\n", open, static_cast<long long>(resident >> 20));
            std::fflush(stdout);
        }
        return settled - first;
    }, std::chrono::minutes(20));
    ASSERT_TRUE(grown.exited);
    ASSERT_NE(grown.value, std::numeric_limits<std::int64_t>::min()) << "the take did not open";
    EXPECT_LT(grown.value, kLongTakeBytes / 10)
        << "each of the fourth to sixth opens left at least " << grown.value / 1024 << " KiB more resident than the first";
}

// Handing the free memory back after an open walks every arena: 4-10 ms after a long take, which
// the message thread that installs the open must not wait for. Both opens end that way.
TEST_F(EditorControllerTest, AnOpenHandsItsFreedMemoryBackOffTheMessageThread)
{
    const auto file = makeMelody("short.wav", 44100, 1, { 60.0f });
    juce::AudioBuffer<float> hostTake(1, 44100);
    for (int i = 0; i < hostTake.getNumSamples(); ++i)
        hostTake.setSample(0, i, 0.3f * std::sin(2.0f * juce::MathConstants<float>::pi * 220.0f * float(i) / 44100.0f));
    const struct
    {
        const char* name;
        std::function<void(EditorController&, bool& done)> open;
    } opens[] = {
        { "file", [&file](EditorController& c, bool& done) {
              c.loadAudioFileAsync(file, {}, [&done](const SampleBlocks&) { done = true; }, [](const juce::String&) {});
          } },
        { "host audio", [&hostTake](EditorController& c, bool& done) {
              c.setHostAudioAsync(hostTake, 44100.0, {}, [&done](const SampleBlocks&) { done = true; });
          } },
        // A project file's take, read and prepared by the view, then installed.
        { "project", [&hostTake](EditorController& c, bool& done) {
              auto project = std::make_unique<Project>();
              project->audioData.waveform = hostTake;
              project->audioData.sampleRate = 44100;
              c.setProject(std::move(project));
              done = true;
          } },
    };
    for (const auto& open : opens)
    {
        SCOPED_TRACE(open.name);
        auto controller = makeController();
        std::atomic<int> trims { 0 }, onMessageThread { 0 };
        controller->setStepHook([&](const juce::String& step) {
            if (step != "trim")
                return;
            if (juce::MessageManager::getInstance()->isThisTheMessageThread())
                ++onMessageThread;
            ++trims;
        });
        bool done = false;
        open.open(*controller, done);
        ASSERT_TRUE(pumpUntil([&] { return done && trims.load() > 0; }, 120000)) << "the open did not end, or handed nothing back";
        EXPECT_EQ(onMessageThread.load(), 0);
        controller->setStepHook({});
    }
}
