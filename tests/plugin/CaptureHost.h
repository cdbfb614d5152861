#pragma once

// The processor under a scripted host for the capture and overlap tests: blocks of a voice-like
// tone at their host position, a view that records what the capture tells it, a render held at a
// gate, and the saved state read back as a project. The fixture keeps installed models out.

#include "plugin/PluginTestSupport.h"

#include "engine/EditorController.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/Vocoder.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

namespace plugin_test
{
inline constexpr double kRate = 44100.0;
inline constexpr int kBlock = 512;

// A view that records what the capture tells it.
class RecordingView : public FakeMainView
{
public:
    void updateRecordArmState(bool armed) override { (armed ? arms : disarms) += 1; }
    void beginLiveRecording(double rate, double start) override
    {
        ++liveBegins;
        liveRate = rate;
        liveStart = start;
        live.setSize(2, 0);
    }
    void appendLiveRecordingAudio(const juce::AudioBuffer<float>& chunk) override
    {
        const int at = live.getNumSamples();
        live.setSize(chunk.getNumChannels(), at + chunk.getNumSamples(), true);
        for (int ch = 0; ch < chunk.getNumChannels(); ++ch)
            live.copyFrom(ch, at, chunk, ch, 0, chunk.getNumSamples());
    }

    void finishBackendRender(bool success) override { renders.push_back(success); }
    void showNotice(const juce::String&, const juce::String& message) override { notices.add(message); }

    int arms = 0, disarms = 0, liveBegins = 0;
    std::vector<bool> renders;
    juce::StringArray notices;
    double liveRate = 0.0, liveStart = -1.0;
    juce::AudioBuffer<float> live { 2, 0 };
};

// A voice-like tone: 220 Hz with a slow vibrato, so the analysis finds pitch and notes.
inline float voiceAt(juce::int64 hostSample, double rate = kRate)
{
    const double t = static_cast<double>(hostSample) / rate;
    const double phase = 2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t));
    return static_cast<float>(0.3 * std::sin(phase));
}

// The processor under a scripted host: blocks carry the voice at their host position.
struct CaptureHost
{
    explicit CaptureHost(double rateToUse = kRate) : rate(rateToUse)
    {
        juce::MessageManager::getInstance();
        processor.reset(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(rate, kBlock);
    }

    // Returns what the processor played.
    juce::AudioBuffer<float> playBlock(juce::int64 at, bool playing = true, int size = kBlock)
    {
        playHead.setScript({ ScriptedPlayHead::at(at, {}, playing) });
        juce::AudioBuffer<float> block(2, size);
        for (int i = 0; i < size; ++i)
            for (int ch = 0; ch < 2; ++ch)
                block.setSample(ch, i, signal(at + i, rate));
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        return block;
    }
    // Plays `seconds` from `fromSeconds` on; returns the host sample after the last block.
    juce::int64 play(double fromSeconds, double seconds)
    {
        auto at = static_cast<juce::int64>(fromSeconds * rate);
        const auto end = at + static_cast<juce::int64>(seconds * rate);
        for (; at < end; at += kBlock)
            playBlock(at);
        return at;
    }
    void stop() { playBlock(0, false); }
    // What the processor plays of the 0.37 s around `seconds` on the host's timeline, once the
    // player holds the filed project (bound on its worker; the previous binding plays until then).
    std::vector<float> playedAround(double seconds)
    {
        EXPECT_TRUE(message_loop::pumpUntil([this] {
            const auto& player = processor->getRealtimeProcessor();
            return player.isReady() && ! player.isRebuildPending();
        }));
        std::vector<float> played;
        const auto from = static_cast<juce::int64>(seconds * rate) - 16 * kBlock;
        for (int i = 0; i < 32; ++i)
        {
            const auto block = playBlock(from + i * kBlock);
            played.insert(played.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
        }
        stop();
        return played;
    }
    // The user arms, the host plays `seconds` from `fromSeconds` on and stops.
    void record(double fromSeconds, double seconds)
    {
        capture().arm();
        play(fromSeconds, seconds);
        stop();
    }

    // Records a take whose analysis (the first one from now on) waits at `gate` before it reads
    // the take; true once it waits there.
    bool recordWithItsAnalysisHeld(Gate& gate, double fromSeconds, double seconds)
    {
        auto first = std::make_shared<std::atomic<bool>>(true);
        processor->getHeadlessController()->setStepHook([&gate, first](const juce::String& step) {
            if (step == "hostaudio" && first->exchange(false))
                gate.wait();
        });
        record(fromSeconds, seconds);
        processor->deliverCaptureReports();
        return gate.waitUntilReached();
    }
    NonAraCaptureController& capture() { return processor->getCaptureController(); }

    double rate;
    // What the host's input carries at a host sample.
    std::function<float(juce::int64, double)> signal = [](juce::int64 at, double r) { return voiceAt(at, r); };
    ScriptedPlayHead playHead;
    std::unique_ptr<VocalithAudioProcessor> processor;
};

// The processor's project as the saved state holds it.
inline Project savedProject(VocalithAudioProcessor& processor)
{
    juce::MemoryBlock archive;
    Project project;
    EXPECT_TRUE(processor.serializePersistentProjectState(archive));
    EXPECT_TRUE(ProjectSerializer::fromBinaryArchive(project, archive.getData(), archive.getSize()));
    return project;
}

// The peak `p` plays of a take recorded from `fromSeconds` for `seconds`, inside its edges (0 where
// the project ends before, or when there is none).
inline float peakOfTake(const Project* p, double fromSeconds, double seconds)
{
    if (p == nullptr)
        return 0.0f;
    const auto& audio = p->audioData.waveform;
    const int from = static_cast<int>((fromSeconds + 0.2) * kRate);
    const int length = juce::jmin(static_cast<int>((seconds - 0.4) * kRate), audio.getNumSamples() - from);
    return length > 0 ? audio.toBuffer().getMagnitude(0, from, length) : 0.0f;
}

// Holds the next chunk a controller's vocoder renders at a gate, opened at the latest when this
// goes; the chunks after it pass.
struct HeldRender
{
    explicit HeldRender(EditorController& controller)
    {
        controller.getVocoder()->setChunkHook([gate = held.gate, reached = reached](std::size_t) {
            if (! reached->exchange(true))
                gate->wait();
        });
    }
    // Runs the message loop until the render is held (a first render loads the vocoder before).
    bool started() const
    {
        return message_loop::pumpUntil([this] { return reached->load(); }, 180000);
    }
    void open() { held.gate->open(); }

    std::shared_ptr<std::atomic<bool>> reached = std::make_shared<std::atomic<bool>>(false);
    GateOpenedOnExit held;
};

// The saved state of an instance that holds `project`.
inline juce::MemoryBlock stateHolding(const Project& project)
{
    CaptureHost source;
    const auto archive = archiveOf(project);
    EXPECT_TRUE(source.processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    message_loop::drain();
    juce::MemoryBlock state;
    source.processor->getStateInformation(state);
    return state;
}

// Installed models must not change results: the machine-wide model folder is empty.
class PluginCaptureAnalysisTest : public ::testing::Test
{
protected:
    PluginCaptureAnalysisTest()
    {
        env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    }

    static bool analysed(CaptureHost& host)
    {
        return message_loop::pumpUntil(
            [&host] {
                host.processor->deliverCaptureReports();
                return ! host.processor->isAnalysisRunning() && host.processor->getRestoredProject() != nullptr
                       && host.processor->hasAnalyzedRestoredProjectFlag();
            },
            180000);
    }
    // The same, once the project's analysis reaches `seconds` (a take analysed after a restore).
    static bool analysedThrough(CaptureHost& host, double seconds)
    {
        return message_loop::pumpUntil(
            [&host, seconds] {
                host.processor->deliverCaptureReports();
                const auto* p = host.processor->getRestoredProject();
                return ! host.processor->isAnalysisRunning() && p != nullptr
                       && p->audioData.f0.size() * 512 >= static_cast<size_t>(seconds * kRate);
            },
            180000);
    }

    TemporaryFolder folder;
    ScopedEnvironment env;
};
} // namespace plugin_test
