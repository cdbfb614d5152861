// The host's Pitch Offset and Formant Shift on an instance bound to an ARA document: with the
// editor closed or open they reach what every region of the instance plays (rendered on the region
// controller's workers) and the document archive the host stores; a restored archive whose region
// clips may not carry their project's formant shift has them rendered again.

#include "FakeAraHost.h"
#include "plugin/PluginTestSupport.h"
#include "support/FormantMeter.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/VowelSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <optional>
#include <thread>
#include <vector>

using namespace ara_test;

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr int kTimeoutMs = 180000;

juce::AudioBuffer<float> vowel(double seconds)
{
    juce::AudioBuffer<float> b(1, static_cast<int>(seconds * kRate));
    for (int i = 0; i < b.getNumSamples(); ++i)
        b.setSample(0, i, vowelAt(i, kRate));
    return b;
}

// The real processor on the fake host, playing one region of a sung vowel (1.5 s of the source
// from 0.5 s on, at 1 s on the timeline), with a view attached until the test closes it.
struct Rig
{
    explicit Rig(bool withView = true)
    {
        source = host.addSource("vowel", kRate, vowel(2.5));
        modification = host.addModification(source, "vowel-m");
        modifications.push_back(modification);
        region = host.addRegion(modification, host.addSequence(), 1.0, 1.5, 0.5);
        processor = host.playingProcessor(region, playHead, kRate, kBlock);
        if (withView)
            processor->setMainComponent(&view);
        message_loop::drain();
    }
    ~Rig()
    {
        processor->setMainComponent(nullptr);
        processor->releaseResources();
        processor->setPlayHead(nullptr);
        processor.reset(); // before the host, as a plug-in goes before its document
    }

    // A second region the instance plays, of a source of its own: the same vowel, at
    // `timelineSeconds`.
    ara::ARAPlaybackRegion* addRegionOfItsOwnSource(double timelineSeconds)
    {
        auto* modification2 = host.addModification(host.addSource("vowel-2", kRate, vowel(2.5)), "vowel-2-m");
        auto* added = host.addRegion(modification2, host.addSequence("track 2"), timelineSeconds, 1.5, 0.5);
        processor->getPlaybackRenderer<VocalithPlaybackRenderer>()->addPlaybackRegion(added);
        modifications.push_back(modification2);
        return added;
    }

    juce::AudioBuffer<float> playBlock(juce::int64 at, bool playing = true)
    {
        playHead.info.setIsPlaying(playing);
        playHead.info.setTimeInSamples(at);
        juce::AudioBuffer<float> block(2, kBlock);
        block.clear();
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        return block;
    }

    // What the instance plays of the 0.37 s around `seconds` on the timeline, once the region's
    // processed audio handed to the modification's writer is filed.
    std::vector<float> playedAround(double seconds)
    {
        for (auto* m : modifications)
            m->waitForArchiveWrites();
        std::vector<float> played;
        const auto from = static_cast<juce::int64>(seconds * kRate) - 16 * kBlock;
        for (int i = 0; i < 32; ++i)
        {
            const auto block = playBlock(from + i * kBlock);
            played.insert(played.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
        }
        playBlock(0, false);
        return played;
    }

    const Project* regionProject() const { return regionProject(*region); }
    const Project* regionProject(const ara::ARAPlaybackRegion& r) const
    {
        return processor->getAraRegions().find(vocalithRegionKey(&r));
    }

    // Analyses a region for the view, as selecting it in the editor does; the view then shows it.
    bool analyse(ara::ARAPlaybackRegion& r)
    {
        processor->switchActiveAraRegion(r);
        const bool ended = message_loop::pumpUntil([this] { return !processor->isAraCanvasAnalysisRunning(); }, kTimeoutMs);
        return ended && regionProject(r) != nullptr && !regionProject(r)->notes.empty();
    }

    // Analyses the region for the view and closes the editor.
    bool analyseAndClose()
    {
        const bool analysed = analyse(*region);
        processor->setMainComponent(nullptr);
        return analysed;
    }

    // Sets both parameters as the host does and waits until the project of `r` (the rig's region
    // when null) holds them rendered.
    bool applyParameters(float pitchOffset, float formantShift, const ara::ARAPlaybackRegion* r = nullptr)
    {
        plugin_test::setParameter(*processor, "pitchOffset", pitchOffset);
        plugin_test::setParameter(*processor, "formantShift", formantShift);
        playBlock(0, false);
        const auto& target = r != nullptr ? *r : *region;
        return message_loop::pumpUntil(
            [this, &target, pitchOffset, formantShift] {
                const auto* p = regionProject(target);
                return p != nullptr && p->globalPitchOffset == pitchOffset && p->formantShift == formantShift
                       && !p->hasF0DirtyRange() && !p->hasDirtyNotes();
            },
            kTimeoutMs);
    }

    // The region project of `r` in what the host stores of its modification, read back by another
    // document; the base project it holds goes into `base` when given.
    std::optional<Project> storedProject(const ara::ARAPlaybackRegion& r, Project* base = nullptr)
    {
        auto* m = dynamic_cast<VocalithAudioModification*>(r.getAudioModification());
        const auto archive = host.store({ m });
        FakeAraHost other;
        FakeAraProcessor reader;
        other.bind(reader);
        if (!other.restore(archive))
            return std::nullopt;
        const auto* stored = reader.store.find(vocalithRegionKey(&r));
        if (stored == nullptr)
            return std::nullopt;
        if (base != nullptr)
        {
            if (reader.restoredStates.empty())
                return std::nullopt;
            const auto& bytes = reader.restoredStates.back();
            if (!ProjectSerializer::fromBinaryArchive(*base, bytes.getData(), bytes.getSize()))
                return std::nullopt;
        }
        return *stored;
    }

    juce::ScopedJuceInitialiser_GUI gui; // a message loop that delivers from the first post
    FakeAraHost host;
    plugin_test::FixedPlayHead playHead;
    ara::ARAAudioSource* source = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    plugin_test::FakeMainView view;
    std::vector<VocalithAudioModification*> modifications; // every one the rig's regions belong to
};

// Pitch ratio and formant move of each step of voiceParameterSteps, heard around `seconds` (where
// `before` is the pitch the region played unchanged): a call per step, in order.
struct StepsHeard
{
    explicit StepsHeard(double pitchBefore) : before(pitchBefore) {}

    void expect(Rig& rig, double seconds, const VoiceParameterStep& step)
    {
        const auto played = rig.playedAround(seconds);
        EXPECT_NEAR(PitchTracker().estimate(played, played.size() / 2) / before, std::exp2(step.pitchOffset / 12.0), 0.01);
        if (!previous.empty())
        {
            // The formants heard move by the change (3 semitones), within half of it.
            EXPECT_NEAR(FormantMeter::semitonesMoved(previous, played), 3.0, 1.5);
        }
        previous = played;
    }

    double before;
    std::vector<float> previous;
};
} // namespace

// Automation (or a parameter set) from the host while the editor is closed: the region plays the
// voice moved by Pitch Offset, its formants moved by Formant Shift, and the archive the host
// stores holds both values in the region's project and in the base project.
TEST(AraHostParameters, ApplyToTheRegionsAndTheArchiveWithTheEditorClosed)
{
    Rig rig;
    ASSERT_TRUE(rig.analyseAndClose());
    // The editor is closed; the region plays its source.
    const auto source = rig.playedAround(1.6);
    const double before = PitchTracker().estimate(source, source.size() / 2);
    ASSERT_GT(before, 200.0);

    StepsHeard heard(before);
    for (const auto& step : voiceParameterSteps)
    {
        SCOPED_TRACE(testing::Message() << "pitch offset " << step.pitchOffset << ", formant shift " << step.formantShift);
        ASSERT_TRUE(rig.applyParameters(step.pitchOffset, step.formantShift));
        heard.expect(rig, 1.6, step);

        // What the host stores, read back by another document.
        Project base;
        const auto stored = rig.storedProject(*rig.region, &base);
        ASSERT_TRUE(stored.has_value());
        EXPECT_FLOAT_EQ(stored->globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(stored->formantShift, step.formantShift);
        EXPECT_FLOAT_EQ(base.globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(base.formantShift, step.formantShift);
    }
}

// The editor open on one region while the instance plays another (a second track's): automation
// of Pitch Offset and Formant Shift reaches the region the view shows (filed when the view
// renders it) and the other one too, which plays and stores the values.
TEST(AraHostParameters, ApplyToEveryRegionPlayedWithTheEditorOpen)
{
    Rig rig;
    auto* other = rig.addRegionOfItsOwnSource(4.0);
    ASSERT_TRUE(rig.analyse(*other));
    ASSERT_TRUE(rig.analyse(*rig.region)); // the view shows the first region from here on
    ASSERT_TRUE(rig.processor->getAraRegions().activeHasProject);
    const auto source = rig.playedAround(4.6);
    const double before = PitchTracker().estimate(source, source.size() / 2);
    ASSERT_GT(before, 200.0);

    StepsHeard heard(before);
    int resyntheses = rig.view.resyntheses;
    for (const auto& step : voiceParameterSteps)
    {
        SCOPED_TRACE(testing::Message() << "pitch offset " << step.pitchOffset << ", formant shift " << step.formantShift);
        ASSERT_TRUE(rig.applyParameters(step.pitchOffset, step.formantShift, other));
        EXPECT_FLOAT_EQ(rig.view.getProject()->globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(rig.view.getProject()->formantShift, step.formantShift);
        EXPECT_EQ(rig.view.resyntheses, ++resyntheses) << "the view was not asked to render its region";
        heard.expect(rig, 4.6, step);

        const auto stored = rig.storedProject(*other);
        ASSERT_TRUE(stored.has_value());
        EXPECT_FLOAT_EQ(stored->globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(stored->formantShift, step.formantShift);
    }
}

// The host automates while the region's archive write is held on its modification's writer (a
// long take on a loaded machine): the change neither writes the archive on the message thread nor
// waits there for the writer; a store made meanwhile holds the newest values, the held write of
// the older ones does not replace them when it ends, and the region plays the newest.
TEST(AraHostParameters, AChangeWhileTheRegionsArchiveWriteIsHeldIsStoredAndPlayedAsTheNewest)
{
    Gate writer;
    std::atomic<int> writesOnMessageThread { 0 };
    juce::WaitableEvent finished;
    std::atomic<bool> heldTooLong { false };
    Rig rig;
    ASSERT_TRUE(rig.analyseAndClose());
    const auto source = rig.playedAround(1.6);
    const double before = PitchTracker().estimate(source, source.size() / 2);
    ASSERT_GT(before, 200.0);

    rig.modification->setArchiveWritingGateForTesting([&] {
        if (juce::MessageManager::getInstance()->isThisTheMessageThread())
            ++writesOnMessageThread;
        else
            writer.wait();
    });
    // A message thread that waited for the held writer would never get on: the gate opens
    // itself after a generous while, and the test fails.
    std::thread watchdog([&] {
        if (!finished.wait(kTimeoutMs))
        {
            heldTooLong = true;
            writer.open();
        }
    });
    const juce::ScopeGuard release { [&] {
        finished.signal();
        watchdog.join();
        writer.open(); // before the rig joins the writer
    } };

    const auto& older = voiceParameterSteps[0];
    const auto& newer = voiceParameterSteps[1];
    ASSERT_TRUE(rig.applyParameters(older.pitchOffset, older.formantShift));
    ASSERT_TRUE(writer.waitUntilReached());
    ASSERT_TRUE(rig.applyParameters(newer.pitchOffset, newer.formantShift));
    finished.signal();
    EXPECT_FALSE(heldTooLong.load()) << "the message thread waited for the held writer";
    EXPECT_EQ(writesOnMessageThread.load(), 0) << "the change wrote the region's archive on the message thread";

    for (const bool held : { true, false })
    {
        SCOPED_TRACE(held ? "stored while the write is held" : "stored after it");
        if (!held)
            writer.open();
        const auto stored = rig.storedProject(*rig.region);
        ASSERT_TRUE(stored.has_value());
        EXPECT_FLOAT_EQ(stored->globalPitchOffset, newer.pitchOffset);
        EXPECT_FLOAT_EQ(stored->formantShift, newer.formantShift);
    }
    const auto played = rig.playedAround(1.6);
    EXPECT_NEAR(PitchTracker().estimate(played, played.size() / 2) / before, std::exp2(newer.pitchOffset / 12.0), 0.01);
    // The formants heard moved by the newest shift from the source's.
    EXPECT_NEAR(FormantMeter::semitonesMoved(source, played), newer.formantShift, 2.0);
}

// An archive stored before the formant shift was rendered: the region's project says 4 semitones,
// its clips and processed audio were rendered without a shift. Restored into another document,
// the region is rendered again and plays its formants moved.
TEST(AraHostParameters, ARestoredRegionWhoseClipsMayNotCarryItsFormantShiftIsRenderedAgain)
{
    juce::MemoryBlock archive;
    std::vector<float> unshifted;
    {
        Rig old;
        ASSERT_TRUE(old.analyseAndClose());
        ASSERT_TRUE(old.applyParameters(2.0f, 0.0f));
        unshifted = old.playedAround(1.6);
        const auto key = vocalithRegionKey(old.region);
        const auto written = old.modification->findProjectArchive(key);
        ASSERT_NE(written, nullptr);
        old.modification->setProjectArchiveForRegion(key, plugin_test::withArchiveJson(*written, [](juce::DynamicObject& json) {
                                                          json.setProperty("formantShift", 4.0);
                                                          json.removeProperty("clipsFormantShift");
                                                      }));
        archive = old.host.store({ old.modification });
    }

    Rig rig(false);
    // The plug-in state gives the parameters the values the document holds.
    plugin_test::setParameter(*rig.processor, "pitchOffset", 2.0f);
    plugin_test::setParameter(*rig.processor, "formantShift", 4.0f);
    ASSERT_TRUE(rig.host.restore(archive));
    ASSERT_NE(rig.regionProject(), nullptr);
    rig.playBlock(0, false);
    ASSERT_TRUE(message_loop::pumpUntil(
        [&rig] {
            const auto* p = rig.regionProject();
            return p->formantShift == 4.0f && !p->hasF0DirtyRange() && !p->hasDirtyNotes();
        },
        kTimeoutMs));
    const auto played = rig.playedAround(1.6);
    EXPECT_NEAR(FormantMeter::semitonesMoved(unshifted, played), 4.0, 2.0);
}
