// Region renders on the fake host with the processor's own render path and a sine vocoder: a
// render that finishes after the host selected another region files its result under the region
// it was asked for, never reaches the view that now shows another region, and a newer request
// renders its own snapshot; a render of the region the view still shows hands it its clips.

#include "FakeAraHost.h"
#include "engine/VocoderTestSupport.h"
#include "plugin/PluginTestSupport.h"
#include "services/PlatformPaths.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>

using namespace ara_test;
using message_loop::pumpUntil;

namespace
{
constexpr int kHop = 512;
constexpr int kRate = 44100;
constexpr int kFrames = 300;
constexpr int kNoteStart = 100;
constexpr int kNoteEnd = 150;
constexpr int kRenderTimeoutMs = 120000;

double hzOf(float midi)
{
    return 440.0 * std::exp2((midi - 69.0) / 12.0);
}

// A region project padded from time 0: a sung sine at `midi` in two voiced notes with silence
// around them, analysed as far as a render needs (mel, curves, masks).
Project voiceProject(const juce::String& sha, float midi, double regionStart)
{
    Project p;
    p.audioSha256 = sha;
    auto& a = p.audioData;
    a.sampleRate = kRate;
    a.originalWaveform.setSize(1, kFrames * kHop);
    a.originalWaveform.clear();
    a.voicedMask.assign(kFrames, false);
    const double hz = hzOf(midi);
    for (const auto& [s, e] : { std::pair { kNoteStart, kNoteEnd }, std::pair { 200, 250 } })
    {
        for (int i = s * kHop; i < e * kHop; ++i)
            a.originalWaveform.setSample(0, i, 0.1f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / kRate)));
        std::fill(a.voicedMask.begin() + s, a.voicedMask.begin() + e, true);
        p.addNote(Note(s, e, midi));
    }
    a.waveform = a.originalWaveform;
    a.melSpectrogram = vocoder_test::flatMel(kFrames);
    a.f0.assign(kFrames, static_cast<float>(hz));
    a.basePitch.assign(kFrames, midi);
    a.deltaPitch.assign(kFrames, 0.0f);
    p.assignMissingNoteIds();
    AraRegionProjects::placeOnSpan(p, regionStart, regionStart + 2.0);
    return p;
}

// What a finished drag does to the first note.
void raiseFirstNote(Project& p, float semitones)
{
    auto& n = p.notes[0];
    n.midiNote += semitones;
    for (int f = n.startFrame; f < n.endFrame; ++f)
        p.audioData.basePitch[static_cast<size_t>(f)] += semitones;
    n.synthWaveform.clear();
    n.synthPreroll = 0;
    n.dirty = true;
}

std::vector<float> samplesOf(const juce::AudioBuffer<float>& audio)
{
    return { audio.getReadPointer(0), audio.getReadPointer(0) + audio.getNumSamples() };
}

// Median pitch over the middle of a span of samples, 0 when it holds no pitch.
double medianHz(const juce::AudioBuffer<float>& audio, juce::int64 from, juce::int64 to)
{
    const auto x = samplesOf(audio);
    PitchTracker tracker;
    std::vector<double> found;
    const auto margin = (to - from) / 4;
    for (auto c = from + margin; c < to - margin; c += 256)
        if (const double hz = tracker.estimate(x, static_cast<size_t>(c)); hz > 0.0 && tracker.aperiodicity() < 0.2)
            found.push_back(hz);
    if (found.empty())
        return 0.0;
    std::nth_element(found.begin(), found.begin() + static_cast<long>(found.size() / 2), found.end());
    return found[found.size() / 2];
}

double cents(double hz, double reference)
{
    return hz > 0.0 ? 1200.0 * std::log2(hz / reference) : 1e9;
}

// Holds every merge of a region render until the test lets that one through. Shared with the
// merge threads, which may still be leaving it when the test ends.
class MergeTurnstile : public std::enable_shared_from_this<MergeTurnstile>
{
public:
    std::function<void()> gate()
    {
        return [self = shared_from_this()] {
            std::unique_lock<std::mutex> lock(self->mutex);
            const int ticket = ++self->arrived;
            self->condition.notify_all();
            self->condition.wait(lock, [&] { return self->released >= ticket; });
        };
    }
    bool awaitArrivals(int count)
    {
        return pumpUntil(
            [&] {
                const std::lock_guard<std::mutex> lock(mutex);
                return arrived >= count;
            },
            kRenderTimeoutMs);
    }
    void releaseOne()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++released;
        condition.notify_all();
    }
    void releaseAll()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = 1 << 20;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    int arrived = 0;
    int released = 0;
};

// The stand-in view, recording where the processor places its project and its render ends.
class RecordingView : public plugin_test::FakeMainView
{
public:
    void updateHostAudioTimelineOffset(double seconds) override { offsets.push_back(seconds); }
    void finishBackendRender(bool success) override { finished.push_back(success); }
    std::vector<double> offsets;
    std::vector<bool> finished;
};

struct RaceRig
{
    RaceRig()
    {
        // The region renders find the sine fixture as the vocoder, and nothing installed.
        environment.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        environment.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
        const auto models = folder.makeFolder("bin/Resources/models");
        EXPECT_TRUE(vocoder_test::fixture("vocoder_sine.onnx").copyFileTo(models.getChildFile("pc_nsf_hifigan.onnx")));
        PlatformPaths::setExecutableDirectoryForTesting(folder / "bin");

        juce::MessageManager::getInstance(); // before the processor starts its timers
        sequence = host.addSequence();
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host.lib(), true, true, true);
        message_loop::drain();
        processor->setMainComponent(&view);
        message_loop::drain();
        processor->setAraRegionRenderGate(turnstile.gate());

        a = addRegion("a", 0.0);
        b = addRegion("b", 1.0);
        processor->getAraRegions().put(vocalithRegionKey(a), voiceProject("voice a", 57.0f, 0.0));
        processor->getAraRegions().put(vocalithRegionKey(b), voiceProject("voice b", 64.0f, 1.0));
    }
    ~RaceRig()
    {
        turnstile.releaseAll();
        processor->setMainComponent(nullptr);
        processor.reset();
        message_loop::drain();
        PlatformPaths::setExecutableDirectoryForTesting({});
    }

    ara::ARAPlaybackRegion* addRegion(const std::string& id, double start)
    {
        auto* source = host.addSource(id, kRate, ramp(1, kFrames * kHop));
        return host.addRegion(host.addModification(source, id + "-m"), sequence, start, 2.0);
    }

    // Raises the shown project's first note and asks for its render, as the editor does.
    void editAndRequest(float semitones)
    {
        auto& shown = *view.getProject();
        raiseFirstNote(shown, semitones);
        processor->requestPluginProjectRender(shown);
    }

    static VocalithAudioModification& modificationOf(ara::ARAPlaybackRegion* region)
    {
        return *dynamic_cast<VocalithAudioModification*>(region->getAudioModification());
    }

    // The pitch the region's filed processed audio has over the first note, once the filings
    // handed to the modification's writer are in.
    double filedHz(ara::ARAPlaybackRegion* region, double regionStart)
    {
        auto& modification = modificationOf(region);
        modification.waitForArchiveWrites();
        juce::AudioBuffer<float> audio;
        {
            const juce::SpinLock::ScopedLockType lock(modification.getLock());
            const auto* record = modification.findProcessedAudioLocked(vocalithRegionKey(region));
            if (record == nullptr || !record->isPresent())
                return 0.0;
            audio.makeCopyOf(record->audio);
        }
        const auto first = static_cast<juce::int64>(std::llround(regionStart * kRate));
        return medianHz(audio, kNoteStart * kHop - first, kNoteEnd * kHop - first);
    }

    TemporaryFolder folder;
    ScopedEnvironment environment;
    std::shared_ptr<MergeTurnstile> turnstileOwner = std::make_shared<MergeTurnstile>();
    MergeTurnstile& turnstile = *turnstileOwner;
    FakeAraHost host;
    ara::ARARegionSequence* sequence = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    RecordingView view;
    ara::ARAPlaybackRegion* a = nullptr;
    ara::ARAPlaybackRegion* b = nullptr;
};

bool rendered(const Project& p)
{
    return !p.notes[0].dirty && !p.notes[0].synthWaveform.empty();
}
} // namespace

TEST(AraRegionRenderRace, ARenderOfTheShownRegionReachesTheViewAndItsNextChangeFilesRenderedAudio)
{
    RaceRig rig;
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.turnstile.releaseAll();
    rig.editAndRequest(1.0f);
    ASSERT_TRUE(pumpUntil([&] { return !rig.view.finished.empty(); }, kRenderTimeoutMs));
    ASSERT_EQ(rig.view.finished, std::vector<bool> { true });

    // The view's notes took their clips and are no longer waiting; its waveform plays the edit.
    const auto& shown = *rig.view.getProject();
    EXPECT_TRUE(rendered(shown));
    EXPECT_FALSE(shown.hasF0DirtyRange());
    EXPECT_NEAR(cents(medianHz(shown.audioData.waveform.toBuffer(), kNoteStart * kHop, kNoteEnd * kHop), hzOf(58.0f)), 0.0, 15.0);
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(58.0f)), 0.0, 15.0);
    EXPECT_EQ(rig.view.offsets.back(), 0.0);

    // The next reported change is filed from that rendered project: the region keeps the edit.
    rig.processor->updateProjectStateFromEditor(shown);
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(58.0f)), 0.0, 15.0);
}

TEST(AraRegionRenderRace, ALandingRenderLeavesItsAudioToTheWriterAndANewerFilingWins)
{
    // The region's processed audio is a slice of the whole rendered take: the landing on the
    // message thread hands it to the modification's writer. While the writer is held there, a
    // newer filing of the region comes in; the held one must not replace it when it ends.
    Gate writer;
    RaceRig rig;
    auto& modification = rig.modificationOf(rig.a);
    const auto key = vocalithRegionKey(rig.a);
    std::atomic<int> filingsOnMessageThread { 0 };
    modification.setFilingGateForTesting([&] {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++filingsOnMessageThread;
        else
            writer.wait();
    });
    const juce::ScopeGuard release { [&] { writer.open(); } }; // before the rig joins the writer
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.turnstile.releaseAll();
    rig.editAndRequest(1.0f);
    ASSERT_TRUE(pumpUntil([&] { return !rig.view.finished.empty(); }, kRenderTimeoutMs));
    ASSERT_EQ(rig.view.finished, std::vector<bool> { true });
    EXPECT_EQ(filingsOnMessageThread.load(), 0) << "the landing sliced and filed the region's audio itself";
    ASSERT_TRUE(writer.waitUntilReached());

    modification.setProcessedAudioForRegion(key, plugin_test::constantBuffer(1, 2 * kRate, 0.25f), kRate, 0);
    writer.open();
    modification.waitForArchiveWrites();
    const juce::SpinLock::ScopedLockType lock(modification.getLock());
    const auto* record = modification.findProcessedAudioLocked(key);
    ASSERT_NE(record, nullptr);
    EXPECT_FLOAT_EQ(record->audio.getSample(0, kRate), 0.25f);
}

TEST(AraRegionRenderRace, ARenderFinishingAfterASwitchIsFiledUnderItsOwnRegionAndOnlyTheNewestReachesTheView)
{
    RaceRig rig;
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.editAndRequest(1.0f); // A: 57 -> 58
    ASSERT_TRUE(rig.turnstile.awaitArrivals(1));

    // The host selects B while A renders; B is edited and asks for its own render.
    rig.processor->switchActiveAraRegion(*rig.b);
    ASSERT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 64.0f);
    rig.editAndRequest(2.0f); // B: 64 -> 66
    const auto offsetsAtSwitch = rig.view.offsets;

    // A ends first: filed under A with A's voice; the view, showing B, is left alone.
    rig.turnstile.releaseOne();
    ASSERT_TRUE(pumpUntil([&] { return rig.filedHz(rig.a, 0.0) > 0.0; }, kRenderTimeoutMs));
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(58.0f)), 0.0, 15.0);
    EXPECT_FLOAT_EQ(rig.processor->getAraRegions().find(vocalithRegionKey(rig.a))->notes[0].midiNote, 58.0f);
    EXPECT_FALSE(rig.modificationOf(rig.b).hasProcessedAudioForRegion(vocalithRegionKey(rig.b)));
    EXPECT_TRUE(rig.view.finished.empty());
    EXPECT_EQ(rig.view.offsets, offsetsAtSwitch);
    EXPECT_TRUE(rig.view.getProject()->notes[0].dirty);

    // B's render carries B's snapshot; its result is B's and reaches the view.
    ASSERT_TRUE(rig.turnstile.awaitArrivals(2));
    rig.turnstile.releaseOne();
    ASSERT_TRUE(pumpUntil([&] { return !rig.view.finished.empty(); }, kRenderTimeoutMs));
    EXPECT_EQ(rig.view.finished, std::vector<bool> { true });
    EXPECT_NEAR(cents(rig.filedHz(rig.b, 1.0), hzOf(66.0f)), 0.0, 15.0);
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(58.0f)), 0.0, 15.0);
    const auto& shown = *rig.view.getProject();
    EXPECT_TRUE(rendered(shown));
    EXPECT_FLOAT_EQ(shown.notes[0].midiNote, 66.0f);
    EXPECT_NEAR(cents(medianHz(shown.audioData.waveform.toBuffer(), kNoteStart * kHop, kNoteEnd * kHop), hzOf(66.0f)), 0.0, 15.0);
    EXPECT_EQ(rig.view.offsets.back(), 1.0);
    EXPECT_FLOAT_EQ(rig.processor->getAraRegions().find(vocalithRegionKey(rig.b))->notes[0].midiNote, 66.0f);
}

TEST(AraRegionRenderRace, ARenderEndingAfterASwitchWithoutANewerRequestLeavesTheViewWhereItIs)
{
    // Nothing waits, but the view shows B now: A's result must not place B's project at A's start.
    RaceRig rig;
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.editAndRequest(1.0f);
    ASSERT_TRUE(rig.turnstile.awaitArrivals(1));
    rig.processor->switchActiveAraRegion(*rig.b);
    const auto offsetsAtSwitch = rig.view.offsets;
    ASSERT_FALSE(offsetsAtSwitch.empty());
    ASSERT_EQ(offsetsAtSwitch.back(), 1.0);

    rig.turnstile.releaseOne();
    ASSERT_TRUE(pumpUntil([&] { return rig.filedHz(rig.a, 0.0) > 0.0; }, kRenderTimeoutMs));
    message_loop::drain();
    EXPECT_EQ(rig.view.offsets, offsetsAtSwitch);
    EXPECT_FALSE(rendered(*rig.view.getProject()));
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 64.0f);
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(58.0f)), 0.0, 15.0);
}

TEST(AraRegionRenderRace, AWaitingRequestOfTheRegionLeftBehindIsNotLostToTheNextRegionsRequest)
{
    // A renders, A is edited again (its request waits), then B is selected and edited: both of
    // A's edits end up in A's project and processed audio, B's in B's.
    RaceRig rig;
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.editAndRequest(1.0f); // 57 -> 58
    ASSERT_TRUE(rig.turnstile.awaitArrivals(1));
    rig.editAndRequest(1.0f); // 58 -> 59, waits
    rig.processor->switchActiveAraRegion(*rig.b);
    rig.editAndRequest(2.0f); // B: 64 -> 66
    rig.turnstile.releaseAll();

    // B asked last, so its render ends last.
    ASSERT_TRUE(pumpUntil([&] { return !rig.view.finished.empty(); }, kRenderTimeoutMs));
    EXPECT_NEAR(cents(rig.filedHz(rig.a, 0.0), hzOf(59.0f)), 0.0, 15.0);
    const auto* storedA = rig.processor->getAraRegions().find(vocalithRegionKey(rig.a));
    EXPECT_FLOAT_EQ(storedA->notes[0].midiNote, 59.0f);
    EXPECT_TRUE(rendered(*storedA));
    EXPECT_NEAR(cents(rig.filedHz(rig.b, 1.0), hzOf(66.0f)), 0.0, 15.0);
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 66.0f);

    // Back to A: the view shows both of A's edits.
    rig.processor->switchActiveAraRegion(*rig.a);
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 59.0f);
}

TEST(AraRegionRenderRace, ARenderOfTheRegionShownAgainReachesTheViewWhileAnotherRegionsRequestWaits)
{
    // A renders, B is selected and asks for its render, then A is selected again: A's result is
    // the newest for the region the view shows, so the view takes it; B's, later, stays with B.
    RaceRig rig;
    rig.processor->switchActiveAraRegion(*rig.a);
    rig.editAndRequest(1.0f); // A: 57 -> 58
    ASSERT_TRUE(rig.turnstile.awaitArrivals(1));
    rig.processor->switchActiveAraRegion(*rig.b);
    rig.editAndRequest(2.0f); // B: 64 -> 66, waits
    rig.processor->switchActiveAraRegion(*rig.a);
    ASSERT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 58.0f);

    rig.turnstile.releaseOne();
    ASSERT_TRUE(pumpUntil([&] { return !rig.view.finished.empty(); }, kRenderTimeoutMs));
    const auto& shown = *rig.view.getProject();
    EXPECT_TRUE(rendered(shown));
    EXPECT_NEAR(cents(medianHz(shown.audioData.waveform.toBuffer(), kNoteStart * kHop, kNoteEnd * kHop), hzOf(58.0f)), 0.0, 15.0);

    ASSERT_TRUE(rig.turnstile.awaitArrivals(2));
    rig.turnstile.releaseOne();
    ASSERT_TRUE(pumpUntil([&] { return rig.filedHz(rig.b, 1.0) > 0.0; }, kRenderTimeoutMs));
    message_loop::drain();
    EXPECT_NEAR(cents(rig.filedHz(rig.b, 1.0), hzOf(66.0f)), 0.0, 15.0);
    EXPECT_FLOAT_EQ(rig.view.getProject()->notes[0].midiNote, 58.0f);
    EXPECT_NEAR(cents(medianHz(shown.audioData.waveform.toBuffer(), kNoteStart * kHop, kNoteEnd * kHop), hzOf(58.0f)), 0.0, 15.0);
    EXPECT_EQ(rig.view.offsets.back(), 0.0);
}
