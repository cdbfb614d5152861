// The host's Pitch Offset and Formant Shift on an instance bound to an ARA document: with the
// editor closed they reach what the instance's regions play (rendered on the region controller's
// workers) and the document archive the host stores; a restored archive whose region clips may
// not carry their project's formant shift has them rendered again.

#include "FakeAraHost.h"
#include "plugin/PluginTestSupport.h"
#include "support/FormantMeter.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/VowelSignal.h"

#include <gtest/gtest.h>

#include <cmath>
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
        modification->waitForArchiveWrites();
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

    const Project* regionProject() const { return processor->getAraRegions().find(vocalithRegionKey(region)); }

    // Analyses the region for the view, as selecting it in the editor does, and closes the editor.
    bool analyseAndClose()
    {
        processor->switchActiveAraRegion(*region);
        const bool ended = message_loop::pumpUntil([this] { return !processor->isAraCanvasAnalysisRunning(); }, kTimeoutMs);
        processor->setMainComponent(nullptr);
        return ended && regionProject() != nullptr && !regionProject()->notes.empty();
    }

    // Sets both parameters as the host does and waits until the region's project holds them rendered.
    bool applyParameters(float pitchOffset, float formantShift)
    {
        plugin_test::setParameter(*processor, "pitchOffset", pitchOffset);
        plugin_test::setParameter(*processor, "formantShift", formantShift);
        playBlock(0, false);
        return message_loop::pumpUntil(
            [this, pitchOffset, formantShift] {
                const auto* p = regionProject();
                return p != nullptr && p->globalPitchOffset == pitchOffset && p->formantShift == formantShift
                       && !p->hasF0DirtyRange() && !p->hasDirtyNotes();
            },
            kTimeoutMs);
    }

    juce::ScopedJuceInitialiser_GUI gui; // a message loop that delivers from the first post
    FakeAraHost host;
    plugin_test::FixedPlayHead playHead;
    ara::ARAAudioSource* source = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    plugin_test::FakeMainView view;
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

    std::vector<float> previous;
    for (const auto& step : voiceParameterSteps)
    {
        SCOPED_TRACE(testing::Message() << "pitch offset " << step.pitchOffset << ", formant shift " << step.formantShift);
        ASSERT_TRUE(rig.applyParameters(step.pitchOffset, step.formantShift));

        const auto played = rig.playedAround(1.6);
        EXPECT_NEAR(PitchTracker().estimate(played, played.size() / 2) / before, std::exp2(step.pitchOffset / 12.0), 0.01);
        if (!previous.empty())
        {
            // The formants heard move by the change (3 semitones), within half of it.
            const double moved = FormantMeter::semitonesMoved(previous, played);
            EXPECT_NEAR(moved, 3.0, 1.5);
        }
        previous = played;

        // What the host stores, read back by another document.
        const auto archive = rig.host.store({ rig.modification });
        FakeAraHost other;
        FakeAraProcessor reader;
        other.bind(reader);
        ASSERT_TRUE(other.restore(archive));
        const auto* stored = reader.store.find(vocalithRegionKey(rig.region));
        ASSERT_NE(stored, nullptr);
        EXPECT_FLOAT_EQ(stored->globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(stored->formantShift, step.formantShift);
        ASSERT_FALSE(reader.restoredStates.empty());
        Project base;
        const auto& bytes = reader.restoredStates.back();
        ASSERT_TRUE(ProjectSerializer::fromBinaryArchive(base, bytes.getData(), bytes.getSize()));
        EXPECT_FLOAT_EQ(base.globalPitchOffset, step.pitchOffset);
        EXPECT_FLOAT_EQ(base.formantShift, step.formantShift);
    }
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
