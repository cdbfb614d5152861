// Canvas analysis of ARA regions on the fake host: what the document controller hands over (the
// region's span after a short lead-in, wherever it lies), the analysed project the real processor
// files and shows for the active region, results that went stale while the analysis ran, and the
// two failures (no sample access, no models).

#include "FakeAraHost.h"
#include "ara/AraRegionRead.h"
#include "engine/EditorController.h"
#include "model/PitchUndoManager.h"
#include "model/UndoableAction.h"
#include "plugin/PluginTestSupport.h"
#include "services/PlatformPaths.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

using namespace ara_test;

namespace
{
constexpr double kRate = 44100.0;
constexpr int kAnalysisTimeoutMs = 180000;

// A voice-like tone: 220 Hz with a slow vibrato, so the analysis finds pitch.
juce::AudioBuffer<float> voice(double seconds)
{
    const int samples = static_cast<int>(seconds * kRate);
    juce::AudioBuffer<float> b(1, samples);
    for (int i = 0; i < samples; ++i)
    {
        const double t = i / kRate;
        b.setSample(0, i, static_cast<float>(0.3 * std::sin(2.0 * juce::MathConstants<double>::pi
                                                             * (220.0 * t + 2.0 * std::sin(2.0 * t)))));
    }
    return b;
}

// The most this process has held resident since the last reset, in bytes (Linux's VmHWM, reset
// through clear_refs); -1 where it cannot be told or reset.
bool resetResidentPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    return clear.good();
}

std::int64_t residentBytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0)
            return std::stoll(line.substr(prefix.size())) * 1024;
    return -1;
}

// A view that records what the analysis shows of itself.
class CanvasView : public plugin_test::FakeMainView
{
public:
    bool restoreProjectSnapshot(const Project& snapshot) override
    {
        ++snapshots;
        return FakeMainView::restoreProjectSnapshot(snapshot);
    }
    void setStatusMessage(const juce::String& message) override { status = message; }
    void showAnalysisProgress(double) override { progressShown = true; }
    void hideAnalysisProgress() override { progressShown = false; }
    void updateHostAudioTimelineOffset(double seconds) override { timelineOffset = seconds; }

    int snapshots = 0;
    bool progressShown = false;
    double timelineOffset = -1.0;
    juce::String status;
};

class NoOpAction : public UndoableAction
{
public:
    void undo() override {}
    void redo() override {}
    juce::String getName() const override { return "edit"; }
};

// The real processor on the fake host with a view attached; selecting a region is what the
// editor's selection handler does.
struct CanvasRig
{
    CanvasRig()
    {
        sequence = host.addSequence();
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host.lib(), true, true, true);
        message_loop::drain();
        processor->setMainComponent(&view);
        message_loop::drain();
    }
    ~CanvasRig()
    {
        if (processor != nullptr)
            processor->setMainComponent(nullptr);
        processor.reset(); // before the host, as a plug-in goes before its document
    }

    ara::ARAPlaybackRegion* region(const std::string& sourceId, double start, double duration, bool access = true)
    {
        auto* source = host.addSource(sourceId, kRate, voice(2.0), access);
        return host.addRegion(host.addModification(source, sourceId + "-m"), sequence, start, duration);
    }
    VocalithAudioModification* modificationOf(ara::ARAPlaybackRegion* r)
    {
        return dynamic_cast<VocalithAudioModification*>(r->getAudioModification());
    }
    void select(ara::ARAPlaybackRegion* r) { processor->switchActiveAraRegion(*r); }
    bool analysisEnds()
    {
        return message_loop::pumpUntil([this] { return !processor->isAraCanvasAnalysisRunning(); }, kAnalysisTimeoutMs);
    }
    AraRegionProjects& regions() { return processor->getAraRegions(); }

    juce::ScopedJuceInitialiser_GUI gui; // a message loop that delivers from the first post
    FakeAraHost host;
    ara::ARARegionSequence* sequence = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    CanvasView view;
};

bool hasArchive(VocalithAudioModification* modification, const juce::String& key)
{
    juce::MemoryBlock bytes;
    return modification->copyProjectArchiveForRegion(key, bytes);
}

// Median F0 (Hz) of the voiced frames in [from, to) seconds, 0 when none is voiced.
float medianVoicedF0(const Project& project, double from, double to)
{
    const double framesPerSecond = project.audioData.sampleRate / 512.0;
    const auto& f0 = project.audioData.f0;
    std::vector<float> voiced;
    for (size_t i = static_cast<size_t>(std::max(0.0, from * framesPerSecond));
         i < f0.size() && static_cast<double>(i) < to * framesPerSecond; ++i)
        if (f0[i] > 0.0f)
            voiced.push_back(f0[i]);
    if (voiced.empty())
        return 0.0f;
    std::nth_element(voiced.begin(), voiced.begin() + static_cast<long>(voiced.size() / 2), voiced.end());
    return voiced[voiced.size() / 2];
}

// The analysed span begins on a whole frame of the analysis (512 samples at 44.1 kHz), a lead-in
// before the region (less only where the timeline starts), and never before 0.
void expectSpanStartOnAFrameBefore(double spanStart, double regionStart)
{
    const double frames = spanStart * 44100.0 / 512.0;
    EXPECT_NEAR(frames, std::round(frames), 1e-6);
    EXPECT_GE(spanStart, 0.0);
    const double leadIn = std::min(AraCanvasAnalysis::leadInSeconds, std::max(regionStart, 0.0));
    EXPECT_LE(spanStart, std::max(regionStart, 0.0) - leadIn);
    EXPECT_GT(spanStart, std::max(regionStart, 0.0) - leadIn - 512.0 / 44100.0);
}

bool onTheMessageThread()
{
    return juce::MessageManager::getInstance()->isThisTheMessageThread();
}

// Opens a gate a worker is held at unless the test says, within a generous deadline, that the
// calls it made meanwhile returned: a call that waits for the held worker then ends, and the test
// can tell it waited.
class OpensIfNotReturned
{
public:
    explicit OpensIfNotReturned(Gate& gateToOpen)
        : gate(gateToOpen), watch([this] {
              std::unique_lock<std::mutex> lock(mutex);
              if (!condition.wait_for(lock, std::chrono::seconds(60), [this] { return hasReturned; }))
              {
                  openedByDeadline = true;
                  gate.open();
              }
          })
    {
    }
    ~OpensIfNotReturned()
    {
        returned();
        watch.join();
    }
    // Says the calls returned; true when they did before the deadline opened the gate.
    bool returned()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        hasReturned = true;
        condition.notify_all();
        return !openedByDeadline;
    }

private:
    Gate& gate;
    std::mutex mutex;
    std::condition_variable condition;
    bool hasReturned = false;
    bool openedByDeadline = false;
    std::thread watch;
};

} // namespace

// What the document controller hands to the processor, per region and document state.
TEST(AraCanvasAnalysis, TheControllerHandsOverTheRegionAfterALeadInFromWhereItsSpanBegins)
{
    constexpr double rate = 1000.0;
    struct Case
    {
        const char* name;
        double start, duration, startInModification;
        bool sampleAccess;
        std::function<void(FakeAraProcessor&, VocalithAudioModification&)> arrange;
        bool handedOver;
        int firstSourceSample; // the source sample at the region's first sample
    };
    const std::vector<Case> cases {
        { "at 0", 0.0, 1.0, 0.0, true, {}, true, 0 },
        { "later, from inside its source", 2.5, 1.0, 0.5, true, {}, true, 500 },
        { "starting before 0: its audio begins the buffer", -0.25, 1.0, 0.0, true, {}, true, 0 },
        { "inside the first lead-in", 0.4, 1.0, 0.0, true, {}, true, 0 },
        { "no sample access", 2.5, 1.0, 0.0, false, {}, false, 0 },
        { "zero duration", 2.5, 0.0, 0.0, true, {}, false, 0 },
        { "a project is held for it", 2.5, 1.0, 0.0, true,
          [](FakeAraProcessor& p, VocalithAudioModification&) { p.store.put("m:0", regionProject(8, 60.0f)); }, false, 0 },
        { "its modification keeps an archive for it", 2.5, 1.0, 0.0, true,
          [](FakeAraProcessor&, VocalithAudioModification& m) {
              const auto bytes = archiveOf(regionProject(8, 62.0f));
              m.setProjectArchiveForRegion("m:0", bytes.getData(), bytes.getSize());
          },
          false, 0 },
        { "the processor's own project covers it", 2.5, 1.0, 0.0, true,
          [](FakeAraProcessor& p, VocalithAudioModification&) { p.restoredProjectCovers = true; }, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        FakeAraHost host;
        FakeAraProcessor processor;
        host.bind(processor);
        const auto sourceAudio = ramp(2, 60000);
        auto* source = host.addSource("s", rate, sourceAudio, c.sampleAccess);
        auto* modification = host.addModification(source, "m");
        if (c.arrange)
            c.arrange(processor, *modification);
        auto* region = host.addRegion(modification, host.addSequence(), c.start, c.duration, c.startInModification);

        host.controller().requestRegionCanvasAnalysis(region);
        ASSERT_EQ(processor.canvasAnalyses.size(), c.handedOver ? 1u : 0u);
        if (!c.handedOver)
        {
            // A held or archived project serves the region instead.
            EXPECT_EQ(processor.store.hasProject("m:0"), static_cast<bool>(c.arrange) && !processor.restoredProjectCovers);
            continue;
        }
        const auto& call = processor.canvasAnalyses[0];
        EXPECT_EQ(call.key, "m:0");
        EXPECT_EQ(call.modification, modification);
        EXPECT_DOUBLE_EQ(call.timelineStartSeconds, c.start);
        EXPECT_DOUBLE_EQ(call.sampleRate, rate);
        expectSpanStartOnAFrameBefore(call.bufferStartSeconds, c.start);
        const int leadIn = static_cast<int>(std::lround(rate * std::max(c.start, 0.0)) - std::lround(rate * call.bufferStartSeconds));
        ASSERT_EQ(call.audio.getNumChannels(), 1);
        ASSERT_EQ(call.audio.getNumSamples(), leadIn + 1000);
        for (int i = 0; i < leadIn; ++i)
            ASSERT_EQ(call.audio.getSample(0, i), 0.0f) << i;
        for (int i = 0; i < 1000; ++i)
            ASSERT_EQ(call.audio.getSample(0, leadIn + i), sourceAudio.getSample(0, c.firstSourceSample + i)) << i;
    }
}

// A short region late on the timeline: only its span and a short lead-in are read and handed
// over, not the silence from time 0 (half an hour of it here).
TEST(AraCanvasAnalysis, ARegionLateOnTheTimelineIsHandedOverAsItsSpanOnly)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    const auto sourceAudio = ramp(1, static_cast<int>(10 * kRate));
    auto* modification = host.addModification(host.addSource("s", kRate, sourceAudio), "m");
    auto* region = host.addRegion(modification, host.addSequence(), 1800.0, 10.0);

    host.controller().requestRegionCanvasAnalysis(region);
    ASSERT_EQ(processor.canvasAnalyses.size(), 1u);
    const auto& call = processor.canvasAnalyses[0];
    EXPECT_DOUBLE_EQ(call.timelineStartSeconds, 1800.0);
    EXPECT_LE(call.audio.getNumSamples(), static_cast<int>(12 * kRate));
    expectSpanStartOnAFrameBefore(call.bufferStartSeconds, 1800.0);
    const int leadIn = static_cast<int>(std::lround(1800.0 * kRate) - std::lround(call.bufferStartSeconds * kRate));
    ASSERT_EQ(call.audio.getNumSamples(), leadIn + sourceAudio.getNumSamples());
    EXPECT_EQ(call.audio.getMagnitude(0, 0, leadIn), 0.0f);
    for (int i : { 0, 1, 220500, sourceAudio.getNumSamples() - 1 })
        EXPECT_EQ(call.audio.getSample(0, leadIn + i), sourceAudio.getSample(0, i)) << i;
}

// The active region's analysis: filed under its key and in its modification's archives, shown
// in the view at the region's place, played by the realtime player, with the undo history of
// the project it replaced gone.
TEST(AraCanvasAnalysis, TheAnalysedProjectAppearsForTheActiveRegionAtItsPlace)
{
    struct Case
    {
        const char* name;
        double start;
        double expectedOffset;
        double expectedEnd;
    };
    const Case cases[] = {
        { "at 5 s", 5.0, 5.0, 6.5 },
        { "at 0 s", 0.0, 0.0, 1.5 },
        { "starting before 0", -0.5, 0.0, 1.5 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CanvasRig rig;
        auto* region = rig.region("a", c.start, 1.5);
        const auto key = vocalithRegionKey(region);
        auto* undo = rig.processor->getUndoManager();
        undo->addAction(std::make_unique<NoOpAction>());
        const int bindingsBefore = rig.view.realtimeBindings;

        rig.select(region);
        EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());
        EXPECT_TRUE(rig.view.progressShown);
        EXPECT_FALSE(rig.regions().activeHasProject);
        undo->addAction(std::make_unique<NoOpAction>()); // made on the view's previous project
        ASSERT_TRUE(rig.analysisEnds());

        ASSERT_TRUE(rig.regions().hasProject(key));
        EXPECT_TRUE(rig.regions().activeHasProject);
        EXPECT_TRUE(hasArchive(rig.modificationOf(region), key));
        EXPECT_FALSE(rig.view.progressShown);
        EXPECT_EQ(rig.view.snapshots, 1);
        EXPECT_EQ(rig.view.realtimeBindings, bindingsBefore + 1);
        EXPECT_DOUBLE_EQ(rig.view.timelineOffset, c.expectedOffset);
        EXPECT_FALSE(undo->canUndo());

        const auto& shown = *rig.view.getProject();
        EXPECT_DOUBLE_EQ(shown.audioData.timelineOffsetSeconds, c.expectedOffset);
        ASSERT_EQ(shown.audioData.playbackRegionRanges.size(), 1u);
        EXPECT_DOUBLE_EQ(shown.audioData.playbackRegionRanges[0].first, c.expectedOffset);
        EXPECT_NEAR(shown.audioData.playbackRegionRanges[0].second, c.expectedEnd, 1e-5);
        // Padded from time 0: the audio ends where the region does; the voice is inside the
        // region and the padding before it is silent.
        EXPECT_NEAR(shown.audioData.waveform.getNumSamples() / static_cast<double>(shown.audioData.sampleRate),
                    c.expectedEnd, 1e-3);
        const auto audio = shown.audioData.waveform.toBuffer();
        const int regionStart = static_cast<int>(std::lround(c.expectedOffset * shown.audioData.sampleRate));
        EXPECT_EQ(audio.getMagnitude(0, 0, regionStart), 0.0f);
        EXPECT_GT(audio.getRMSLevel(0, regionStart, audio.getNumSamples() - regionStart), 0.15f);
        EXPECT_NEAR(medianVoicedF0(shown, c.expectedOffset + 0.2, c.expectedEnd - 0.2), 220.0f, 15.0f);
    }
}

// Starting a region's analysis runs on the host's thread: the region is neither read nor copied
// there, only on the worker (a copy doubles the host's stall and the memory peak on a long
// region). Measured as the process's resident peak across the start, with the worker held as it
// begins.
TEST(AraCanvasAnalysis, StartingAnAnalysisHandsTheReadRegionToTheWorkerWithoutACopy)
{
    CanvasRig rig;
    rig.select(rig.region("warm", 0.0, 0.5)); // makes the region controller, its models loaded
    ASSERT_TRUE(rig.analysisEnds());
    auto* controller = rig.processor->getAraRegionController();
    ASSERT_NE(controller, nullptr);
    Gate worker;
    controller->setStepHook([&worker](const juce::String& step) {
        if (step == "hostaudio")
            worker.wait();
    });
    const juce::ScopeGuard release { [&] {
        worker.open();
        rig.analysisEnds();
        controller->setStepHook({});
    } };

    constexpr double seconds = 120.0;
    auto* source = rig.host.addSource("long", kRate, voice(seconds));
    auto* region = rig.host.addRegion(rig.host.addModification(source, "long-m"), rig.sequence, 0.0, seconds);
    const double regionBytes = seconds * kRate * sizeof(float);
    if (!resetResidentPeak())
        GTEST_SKIP() << "the resident peak cannot be reset here (Linux's /proc only)";
    const auto before = residentBytes("VmRSS");
    rig.select(region);
    const auto peak = residentBytes("VmHWM");
    ASSERT_TRUE(worker.waitUntilReached());
    ASSERT_GT(before, 0);
    EXPECT_LT(static_cast<double>(peak - before), 1.5 * regionBytes)
        << "resident peak rose " << (peak - before) << " bytes for a region of " << regionBytes;
}

// Reading a region lasts as long as the host's reader takes (seconds on a long take): the call
// that starts its analysis, the editor's selection or the host's notification, returns before any
// of it is read. The read, held here in the host's reader, runs on the worker; the analysis then
// lands as before.
TEST(AraCanvasAnalysis, TheCallThatStartsAnAnalysisReturnsBeforeTheRegionIsRead)
{
    struct Case
    {
        const char* name;
        bool accessAtFirst;
        std::function<void(CanvasRig&, ara::ARAPlaybackRegion*)> start;
    };
    const std::vector<Case> cases {
        { "the editor selects the region", true, [](CanvasRig& rig, ara::ARAPlaybackRegion* r) { rig.select(r); } },
        { "the host enables the selected region's sample access", false,
          [](CanvasRig& rig, ara::ARAPlaybackRegion* r) {
              rig.select(r); // waits for access
              rig.host.lib().enableAudioSourceSamplesAccess(r->getAudioModification()->getAudioSource(), true);
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Gate reads;
        std::atomic<int> readsOnTheCallersThread { 0 };
        CanvasRig rig;
        // Not held where the host called: that call would never return.
        auto* source = rig.host.addSource("a", kRate, voice(2.0), c.accessAtFirst, [&] {
            if (onTheMessageThread())
                ++readsOnTheCallersThread;
            else
                reads.wait();
        });
        auto* region = rig.host.addRegion(rig.host.addModification(source, "a-m"), rig.sequence, 1.0, 1.5);
        const juce::ScopeGuard release { [&] {
            reads.open();
            rig.analysisEnds();
        } };

        c.start(rig, region);
        ASSERT_EQ(readsOnTheCallersThread.load(), 0) << "the region was read on the thread of the host's call";
        EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());
        EXPECT_TRUE(rig.view.progressShown);
        ASSERT_TRUE(reads.waitUntilReached()) << "the worker never read the region";
        EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());
        reads.open();
        ASSERT_TRUE(rig.analysisEnds());
        EXPECT_TRUE(rig.regions().hasProject(vocalithRegionKey(region)));
        EXPECT_TRUE(rig.regions().activeHasProject);
        EXPECT_FALSE(rig.view.progressShown);
        EXPECT_EQ(readsOnTheCallersThread.load(), 0);
    }
}

// The host removes the region's source, or ends its sample access, while the worker's read is
// held in the host's reader: the host's call does not wait for the read, the read stops there,
// nothing of the analysis lands, and the next region is analysed.
TEST(AraCanvasAnalysis, ASourceGoingWhileItsRegionIsReadCancelsTheAnalysis)
{
    struct Case
    {
        const char* name;
        std::function<void(CanvasRig&, ara::ARAAudioSource*)> hostAction;
    };
    const std::vector<Case> cases {
        { "the host removes the source",
          [](CanvasRig& rig, ara::ARAAudioSource* source) { rig.host.lib().destroyAudioSource(source); } },
        { "the host ends its sample access",
          [](CanvasRig& rig, ara::ARAAudioSource* source) { rig.host.lib().enableAudioSourceSamplesAccess(source, false); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Gate reads;
        std::atomic<int> readsAfterIt { 0 };
        std::atomic<bool> done { false };
        CanvasRig rig;
        auto* source = rig.host.addSource("a", kRate, voice(2.0), true, [&] {
            if (onTheMessageThread())
                return;
            if (done)
                ++readsAfterIt;
            reads.wait();
        });
        auto* region = rig.host.addRegion(rig.host.addModification(source, "a-m"), rig.sequence, 1.0, 1.5);
        const auto key = vocalithRegionKey(region);
        const juce::ScopeGuard release { [&] {
            reads.open();
            rig.analysisEnds();
        } };
        rig.select(region);
        ASSERT_TRUE(reads.waitUntilReached()) << "the worker never read the region";

        c.hostAction(rig, source);
        done = true;
        reads.open();
        ASSERT_TRUE(rig.analysisEnds());
        message_loop::drain();
        EXPECT_EQ(readsAfterIt.load(), 0);
        EXPECT_FALSE(rig.regions().hasProject(key));
        EXPECT_FALSE(rig.regions().activeHasProject);
        EXPECT_FALSE(rig.view.progressShown);
        EXPECT_EQ(rig.view.snapshots, 0);

        auto* next = rig.region("b", 4.0, 1.0);
        rig.select(next);
        ASSERT_TRUE(rig.analysisEnds());
        EXPECT_TRUE(rig.regions().hasProject(vocalithRegionKey(next)));
        EXPECT_EQ(rig.view.snapshots, 1);
    }
}

// The host destroys the instance, then its document controller, while the worker's read is held in
// the host's reader (ARA's order: instances go before their document), the read of the region
// shown or of one the editor switched away from meanwhile. The instance waits for that one read of
// the host's at most: once it is gone nothing reads, and the reader goes with the document without
// touching either.
TEST(AraCanvasAnalysis, TheInstanceAndItsDocumentGoingWhileARegionIsReadEndTheRead)
{
    for (const bool switchedAway : { false, true })
    {
        SCOPED_TRACE(switchedAway ? "the editor switched to another region" : "the region is shown");
        Gate reads;
        Gate destruction;
        std::atomic<bool> gone { false };
        std::atomic<int> readsAfterIt { 0 };
        auto rig = std::make_unique<CanvasRig>();
        auto* source = rig->host.addSource("a", kRate, voice(2.0), true, [&] {
            if (onTheMessageThread())
                return;
            if (gone)
                ++readsAfterIt;
            reads.wait();
        });
        rig->select(rig->host.addRegion(rig->host.addModification(source, "a-m"), rig->sequence, 1.0, 1.5));
        ASSERT_TRUE(reads.waitUntilReached()) << "the worker never read the region";
        if (switchedAway)
            rig->select(rig->region("b", 3.0, 1.0));

        // The held read of the host's ends once the destruction has begun.
        std::thread host([&] {
            destruction.wait();
            reads.open();
        });
        destruction.open();
        rig->processor->setMainComponent(nullptr);
        rig->processor.reset();
        gone = true;
        rig.reset(); // the document, then the message loop with what was posted to it
        host.join();
        EXPECT_EQ(readsAfterIt.load(), 0);
    }
}

// The region read on the worker, a host's read at a time, is analysed as the same span read whole
// on the calling thread was (a region of several of the host's reads, starting inside its
// source): the same samples, F0 curve and notes, at the same place.
TEST(AraCanvasAnalysis, TheRegionReadOnTheWorkerIsAnalysedAsTheSpanReadWhole)
{
    constexpr double start = 2.25, duration = 2.0, fromSource = 0.5;
    CanvasRig rig;
    const auto sourceAudio = voice(3.0);
    auto* source = rig.host.addSource("a", kRate, sourceAudio);
    auto* region = rig.host.addRegion(rig.host.addModification(source, "a-m"), rig.sequence, start, duration, fromSource);
    ASSERT_GT(duration * kRate, 2.0 * AraRegionRead::samplesPerRead);

    // The span as it was read on the host's thread: a silent lead-in from a whole frame, then the
    // region's samples.
    const double bufferStart = std::floor((start - AraCanvasAnalysis::leadInSeconds) * 44100.0 / 512.0) * 512.0 / 44100.0;
    const int leadIn = static_cast<int>(std::lround(start * kRate) - std::lround(bufferStart * kRate));
    const int regionSamples = static_cast<int>(duration * kRate);
    juce::AudioBuffer<float> whole(1, leadIn + regionSamples);
    whole.clear();
    whole.copyFrom(0, leadIn, sourceAudio, 0, static_cast<int>(fromSource * kRate), regionSamples);
    EditorController reference(false);
    bool analysed = false;
    reference.setHostAudioAsync(whole, kRate, {}, [&analysed](const SampleBlocks&) { analysed = true; });
    ASSERT_TRUE(message_loop::pumpUntil([&analysed] { return analysed; }, kAnalysisTimeoutMs));
    Project expected = *reference.getProject();
    AraCanvasAnalysis::placeAtRegion(expected, start, bufferStart);

    rig.select(region);
    ASSERT_TRUE(rig.analysisEnds());
    const auto* filed = rig.regions().find(vocalithRegionKey(region));
    ASSERT_NE(filed, nullptr);
    EXPECT_DOUBLE_EQ(filed->audioData.timelineOffsetSeconds, expected.audioData.timelineOffsetSeconds);
    const auto audio = filed->audioData.waveform.toBuffer();
    const auto expectedAudio = expected.audioData.waveform.toBuffer();
    ASSERT_EQ(audio.getNumSamples(), expectedAudio.getNumSamples());
    for (int i = 0; i < audio.getNumSamples(); ++i)
        ASSERT_EQ(audio.getSample(0, i), expectedAudio.getSample(0, i)) << i;
    EXPECT_EQ(filed->audioData.f0, expected.audioData.f0);
    ASSERT_FALSE(expected.notes.empty());
    ASSERT_EQ(filed->notes.size(), expected.notes.size());
    for (size_t i = 0; i < expected.notes.size(); ++i)
    {
        EXPECT_EQ(filed->notes[i].startFrame, expected.notes[i].startFrame) << i;
        EXPECT_EQ(filed->notes[i].endFrame, expected.notes[i].endFrame) << i;
        EXPECT_EQ(filed->notes[i].midiNote, expected.notes[i].midiNote) << i;
    }
}

// A region whose project would reach past what a region project may hold (its audio is padded
// from time 0) is refused with a message in the editor: nothing is analysed or filed, and nothing
// throws into the host.
TEST(AraCanvasAnalysis, ARegionTooFarOnTheTimelineIsRefusedWithAMessage)
{
    CanvasRig rig;
    auto* region = rig.region("far", 50000.0, 1.5);
    rig.select(region);
    EXPECT_FALSE(rig.processor->isAraCanvasAnalysisRunning());
    ASSERT_TRUE(rig.analysisEnds());
    message_loop::drain();

    EXPECT_EQ(rig.view.alerts.size(), 1);
    EXPECT_FALSE(rig.regions().hasProject(vocalithRegionKey(region)));
    EXPECT_FALSE(rig.regions().activeHasProject);
    EXPECT_FALSE(rig.view.progressShown);
    EXPECT_EQ(rig.view.snapshots, 0);
}

// Two regions selected one after the other: only the second analysis completes.
TEST(AraCanvasAnalysis, TwoQuickAnalysesCompleteOnlyTheSecond)
{
    CanvasRig rig;
    auto* a = rig.region("a", 1.0, 1.0);
    auto* b = rig.region("b", 3.0, 1.0);
    rig.select(a);
    rig.select(b);
    ASSERT_TRUE(rig.analysisEnds());
    message_loop::drain();

    EXPECT_FALSE(rig.regions().hasProject(vocalithRegionKey(a)));
    EXPECT_FALSE(hasArchive(rig.modificationOf(a), vocalithRegionKey(a)));
    ASSERT_TRUE(rig.regions().hasProject(vocalithRegionKey(b)));
    EXPECT_EQ(rig.view.snapshots, 1);
    EXPECT_DOUBLE_EQ(rig.view.getProject()->audioData.timelineOffsetSeconds, 3.0);
    EXPECT_FALSE(rig.view.progressShown);
}

// The editor switches on from a region whose analysis is held on its worker (in the host's reader,
// or in the analysis itself) to two more regions before it ends: neither switch waits on the
// host's thread for the analysis it superseded, and of the three only the last region's analysis
// lands, also once the held one has ended.
TEST(AraCanvasAnalysis, SwitchesDoNotWaitForTheAnalysesTheySupersedeAndOnlyTheLastLands)
{
    struct Case
    {
        const char* name;
        bool holdInAnalysis;
    };
    for (const auto& c : { Case { "held in the host's reader", false }, Case { "held in its analysis", true } })
    {
        SCOPED_TRACE(c.name);
        Gate read;
        Gate analysis;
        std::atomic<bool> holdNextAnalysis { c.holdInAnalysis };
        std::atomic<int> workersEnded { 0 };
        CanvasRig rig;
        auto* source = rig.host.addSource("a", kRate, voice(2.0), true, [&] {
            if (!onTheMessageThread())
                read.wait();
        });
        auto* first = rig.host.addRegion(rig.host.addModification(source, "a-m"), rig.sequence, 1.0, 1.0);
        auto* second = rig.region("b", 3.0, 1.0);
        auto* last = rig.region("c", 5.0, 1.0);
        const juce::ScopeGuard release { [&] {
            read.open();
            analysis.open();
            rig.analysisEnds();
        } };

        rig.select(first);
        auto* controller = rig.processor->getAraRegionController();
        ASSERT_NE(controller, nullptr);
        // Set while the first read is held, so it sees every worker end.
        controller->setStepHook([&](const juce::String& step) {
            if (step == "analysis" && holdNextAnalysis.exchange(false))
                analysis.wait();
            else if (step == "hostaudio.ended")
                ++workersEnded;
        });
        ASSERT_TRUE(read.waitUntilReached()) << "the worker never read the region";
        Gate& held = c.holdInAnalysis ? analysis : read;
        if (c.holdInAnalysis)
        {
            read.open();
            ASSERT_TRUE(analysis.waitUntilReached()) << "the first analysis never began";
        }

        bool returnedWhileHeld = false;
        {
            // Should a switch wait for the held worker, the gate opens after a generous deadline so
            // the test ends and says so.
            OpensIfNotReturned deadline(held);
            rig.select(second);
            rig.select(last);
            returnedWhileHeld = deadline.returned();
        }
        EXPECT_TRUE(returnedWhileHeld) << "a switch waited on the host's thread for the analysis it superseded";
        EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());

        held.open();
        ASSERT_TRUE(rig.analysisEnds());
        ASSERT_TRUE(message_loop::pumpUntil([&] { return workersEnded.load() >= 3; }, kAnalysisTimeoutMs));
        message_loop::drain();
        controller->setStepHook({});

        EXPECT_FALSE(rig.regions().hasProject(vocalithRegionKey(first)));
        EXPECT_FALSE(hasArchive(rig.modificationOf(first), vocalithRegionKey(first)));
        EXPECT_FALSE(rig.regions().hasProject(vocalithRegionKey(second)));
        ASSERT_TRUE(rig.regions().hasProject(vocalithRegionKey(last)));
        EXPECT_EQ(rig.regions().getActiveKey(), vocalithRegionKey(last));
        EXPECT_EQ(rig.view.snapshots, 1);
        EXPECT_DOUBLE_EQ(rig.view.getProject()->audioData.timelineOffsetSeconds, 5.0);
        EXPECT_FALSE(rig.view.progressShown);
    }
}

// The host changes the document while a region is analysed; the result goes where the region
// is now, or nowhere when it left.
TEST(AraCanvasAnalysis, AResultFollowsItsRegionOrIsDroppedWhenTheRegionLeft)
{
    struct Case
    {
        const char* name;
        // Given the analysed region and another region of the same modification added before
        // (earlier) or after it (later); returns the key the result must be filed under (empty:
        // dropped).
        std::function<juce::String(CanvasRig&, ara::ARAPlaybackRegion* analysed, ara::ARAPlaybackRegion* earlier,
                                   ara::ARAPlaybackRegion* later)>
            hostAction;
        bool shown;
        double filedAt; // the filed project's timeline offset
    };
    const std::vector<Case> cases {
        { "nothing changes",
          [](CanvasRig&, ara::ARAPlaybackRegion* analysed, auto, auto) { return vocalithRegionKey(analysed); }, true, 2.0 },
        { "the region is removed: its key passes to the next region, which must not get its result",
          [](CanvasRig& rig, ara::ARAPlaybackRegion* analysed, auto, auto) {
              rig.host.removeRegion(analysed);
              return juce::String();
          },
          false, 0.0 },
        { "an earlier region of its modification is removed: its key moves down",
          [](CanvasRig& rig, ara::ARAPlaybackRegion* analysed, ara::ARAPlaybackRegion* earlier, auto) {
              rig.host.removeRegion(earlier);
              return vocalithRegionKey(analysed);
          },
          true, 2.0 },
        { "the region is moved: it is analysed again at its new place",
          [](CanvasRig& rig, ara::ARAPlaybackRegion* analysed, auto, auto) {
              rig.host.moveRegion(analysed, 2.5, 1.0, 0.5);
              return vocalithRegionKey(analysed);
          },
          true, 2.5 },
        { "its whole source is destroyed",
          [](CanvasRig& rig, ara::ARAPlaybackRegion* analysed, auto, auto) {
              rig.host.lib().destroyAudioSource(analysed->getAudioModification()->getAudioSource());
              return juce::String();
          },
          false, 0.0 },
        { "another region with a stored project is selected: filed, not shown",
          [](CanvasRig& rig, ara::ARAPlaybackRegion* analysed, auto, auto) {
              auto* other = rig.region("other", 8.0, 1.0);
              rig.regions().put(vocalithRegionKey(other), plugin_test::makeAnalysedProject(9.0, 44100));
              rig.select(other);
              return vocalithRegionKey(analysed);
          },
          false, 2.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CanvasRig rig;
        auto* source = rig.host.addSource("s", kRate, voice(2.0));
        auto* modification = rig.host.addModification(source, "m");
        auto* earlier = rig.host.addRegion(modification, rig.sequence, 0.0, 0.5);
        auto* analysed = rig.host.addRegion(modification, rig.sequence, 2.0, 1.0, 0.5);
        auto* later = rig.host.addRegion(modification, rig.sequence, 4.0, 0.5, 1.0);
        rig.select(analysed);
        ASSERT_TRUE(rig.processor->isAraCanvasAnalysisRunning());

        const auto filedKey = c.hostAction(rig, analysed, earlier, later);
        const int snapshotsBefore = rig.view.snapshots;
        ASSERT_TRUE(rig.analysisEnds());
        message_loop::drain();

        EXPECT_FALSE(rig.view.progressShown);
        if (filedKey.isEmpty())
        {
            // No region of the modification holds a project or an archive from it.
            for (const auto* key : { "m:0", "m:1", "m:2" })
                EXPECT_FALSE(rig.regions().hasProject(key)) << key;
            EXPECT_EQ(rig.view.snapshots, snapshotsBefore);
            EXPECT_FALSE(rig.regions().activeHasProject);
            continue;
        }
        ASSERT_TRUE(rig.regions().hasProject(filedKey));
        EXPECT_DOUBLE_EQ(rig.regions().find(filedKey)->audioData.timelineOffsetSeconds, c.filedAt);
        EXPECT_TRUE(hasArchive(rig.modificationOf(analysed), filedKey));
        EXPECT_EQ(rig.view.snapshots, snapshotsBefore + (c.shown ? 1 : 0));
        if (c.shown)
        {
            EXPECT_EQ(rig.regions().getActiveKey(), filedKey);
            EXPECT_TRUE(rig.regions().activeHasProject);
            EXPECT_DOUBLE_EQ(rig.view.getProject()->audioData.timelineOffsetSeconds, c.filedAt);
            // The audio is the region's at that place: silence up to it, the voice after.
            const auto audio = rig.view.getProject()->audioData.waveform.toBuffer();
            const int at = static_cast<int>(std::lround(c.filedAt * kRate));
            EXPECT_EQ(audio.getMagnitude(0, 0, at - 1), 0.0f);
            EXPECT_GT(audio.getMagnitude(0, at, 2000), 0.1f);
        }
    }
}

// Without sample access nothing is read, shown or reported; the analysis runs once the host
// enables access.
TEST(AraCanvasAnalysis, ARegionWithoutSampleAccessWaitsForIt)
{
    CanvasRig rig;
    auto* region = rig.region("a", 1.0, 1.0, false);
    rig.select(region);
    message_loop::drain();
    EXPECT_FALSE(rig.processor->isAraCanvasAnalysisRunning());
    EXPECT_FALSE(rig.view.progressShown);
    EXPECT_TRUE(rig.view.status.isEmpty());
    EXPECT_FALSE(rig.regions().activeHasProject);

    rig.host.lib().enableAudioSourceSamplesAccess(region->getAudioModification()->getAudioSource(), true);
    EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());
    ASSERT_TRUE(rig.analysisEnds());
    EXPECT_TRUE(rig.regions().hasProject(vocalithRegionKey(region)));
    EXPECT_TRUE(rig.regions().activeHasProject);
}

// Without models the region controller alerts; the curve-less result is not filed, so the
// region is analysed again when it is next selected.
TEST(AraCanvasAnalysis, MissingModelsAreReportedAndNothingIsFiled)
{
    TemporaryFolder folder;
    ScopedEnvironment env;
    env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
    PlatformPaths::setExecutableDirectoryForTesting(folder.makeFolder("bin"));
    const auto previousFolder = juce::File::getCurrentWorkingDirectory();
    folder.path().setAsCurrentWorkingDirectory();
    struct Restore
    {
        juce::File folder;
        ~Restore()
        {
            PlatformPaths::setExecutableDirectoryForTesting({});
            folder.setAsCurrentWorkingDirectory();
        }
    } restore { previousFolder };

    CanvasRig rig;
    auto* region = rig.region("a", 1.0, 1.0);
    auto* other = rig.region("b", 3.0, 1.0);
    const auto key = vocalithRegionKey(region);
    rig.select(region);
    auto* regionController = rig.processor->getAraRegionController();
    ASSERT_NE(regionController, nullptr);
    juce::StringArray alerts;
    regionController->setReporter([&alerts](const juce::String& title, const juce::String&) { alerts.add(title); });
    ASSERT_TRUE(rig.analysisEnds());
    ASSERT_TRUE(message_loop::pumpUntil([&alerts] { return !alerts.isEmpty(); }));
    message_loop::drain();

    EXPECT_EQ(alerts.joinIntoString("|"), "Missing model file");
    EXPECT_FALSE(rig.regions().hasProject(key));
    EXPECT_FALSE(hasArchive(rig.modificationOf(region), key));
    EXPECT_FALSE(rig.regions().activeHasProject);
    EXPECT_FALSE(rig.view.progressShown);
    EXPECT_EQ(rig.view.snapshots, 0);

    rig.select(other);
    ASSERT_TRUE(rig.analysisEnds());
    rig.select(region);
    EXPECT_TRUE(rig.processor->isAraCanvasAnalysisRunning());
    ASSERT_TRUE(rig.analysisEnds());
}
