// The processor's identity and audio path, driven like a host: createPluginFilter(), a scripted
// play head, prepareToPlay and processBlock.

#include "plugin/PluginTestSupport.h"

#include "engine/ScriptedPlayHead.h"
#include "support/AllocationCounter.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

using namespace plugin_test;

namespace
{
std::unique_ptr<VocalithAudioProcessor> createProcessor()
{
    juce::MessageManager::getInstance(); // this thread is the message thread
    std::unique_ptr<juce::AudioProcessor> created(createPluginFilter());
    auto* processor = dynamic_cast<VocalithAudioProcessor*>(created.get());
    EXPECT_NE(processor, nullptr);
    created.release();
    return std::unique_ptr<VocalithAudioProcessor>(processor);
}

// A processor playing its own analysed project (no view), prepared at `rate` with 512-sample blocks.
struct PlayingProcessor
{
    explicit PlayingProcessor(double rate = 44100.0, Project project = makeAnalysedProject())
    {
        processor = createProcessor();
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(rate, 512);
        const auto archive = archiveOf(project);
        EXPECT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
        playAt(0);
    }
    void playAt(juce::int64 sample, bool playing = true)
    {
        playHead.setScript({ ScriptedPlayHead::at(sample, {}, playing) });
    }
    juce::AudioBuffer<float> process(juce::AudioBuffer<float> buffer)
    {
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        return buffer;
    }

    ScriptedPlayHead playHead;
    std::unique_ptr<VocalithAudioProcessor> processor;
};

void expectAll(const juce::AudioBuffer<float>& buffer, float expected, int from = 0, int to = -1)
{
    if (to < 0)
        to = buffer.getNumSamples();
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        for (int i = from; i < to; ++i)
            ASSERT_NEAR(buffer.getSample(ch, i), expected, 1.0e-5f) << "channel " << ch << " sample " << i;
}
} // namespace

TEST(PluginProcessor, FreshInstanceHasItsIdentityBusesAndParameterDefaults)
{
    auto processor = createProcessor();
    EXPECT_EQ(processor->getName(), "Vocalith");
    EXPECT_EQ(processor->getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(processor->acceptsMidi());
    EXPECT_FALSE(processor->producesMidi());
    EXPECT_FALSE(processor->isMidiEffect());
    EXPECT_TRUE(processor->hasEditor());
    EXPECT_EQ(processor->getNumPrograms(), 1);
    EXPECT_EQ(processor->getCurrentProgram(), 0);
    EXPECT_EQ(processor->getProgramName(0), "");
    EXPECT_EQ(processor->getBypassParameter(), nullptr);

    ASSERT_EQ(processor->getBusCount(true), 1);
    ASSERT_EQ(processor->getBusCount(false), 1);
    EXPECT_EQ(processor->getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(processor->getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(processor->getTotalNumInputChannels(), 2);
    EXPECT_EQ(processor->getTotalNumOutputChannels(), 2);

    struct Expected
    {
        const char* id;
        const char* name;
        float min, max, step, value;
    };
    const Expected table[] = {
        { "bypass", "Bypass", 0.0f, 1.0f, 1.0f, 0.0f },
        { "outputGain", "Output Gain", -24.0f, 12.0f, 0.1f, 0.0f },
        { "dryWet", "Dry/Wet", 0.0f, 100.0f, 0.1f, 100.0f },
        { "pitchOffset", "Pitch Offset", -24.0f, 24.0f, 0.01f, 0.0f },
        { "formantShift", "Formant Shift", -12.0f, 12.0f, 0.01f, 0.0f },
    };
    const auto& all = processor->getParameters().processor.getParameters();
    ASSERT_EQ(all.size(), 5);
    for (size_t i = 0; i < std::size(table); ++i)
    {
        const auto& row = table[i];
        auto* parameter = dynamic_cast<juce::RangedAudioParameter*>(all[static_cast<int>(i)]);
        ASSERT_NE(parameter, nullptr) << row.id;
        EXPECT_EQ(parameter->getParameterID(), row.id);
        EXPECT_EQ(parameter->getName(100), row.name);
        EXPECT_EQ(parameter->getVersionHint(), 1);
        EXPECT_EQ(parameter->getNormalisableRange().start, row.min) << row.id;
        EXPECT_EQ(parameter->getNormalisableRange().end, row.max) << row.id;
        EXPECT_FLOAT_EQ(parameter->getNormalisableRange().interval, row.step) << row.id;
        EXPECT_FLOAT_EQ(rawParameter(*processor, row.id), row.value) << row.id;
    }
    EXPECT_EQ(processor->getParameters().state.getType().toString(), "VocalithParameters");
}

TEST(PluginProcessor, AcceptsMatchingMonoOrStereoLayoutsOnly)
{
    using Set = juce::AudioChannelSet;
    struct Row
    {
        Set in, out;
        bool accepted;
    };
    const Row table[] = {
        { Set::stereo(), Set::stereo(), true },  { Set::mono(), Set::mono(), true },
        { Set::mono(), Set::stereo(), false },   { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::disabled(), Set::disabled(), false },
    };
    auto processor = createProcessor();
    for (const auto& row : table)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(row.in);
        layout.outputBuses.add(row.out);
        EXPECT_EQ(processor->isBusesLayoutSupported(layout), row.accepted)
            << row.in.getDescription() << " -> " << row.out.getDescription();
    }
}

TEST(PluginProcessor, BypassFromHalfLeavesTheBufferUntouched)
{
    // Stopped host: a processed block is silence, a bypassed one keeps the input.
    struct Row
    {
        float normalised;
        bool untouched;
    };
    for (const auto row : { Row { 0.49f, false }, Row { 0.5f, true } })
    {
        PlayingProcessor p;
        p.playAt(0, false);
        p.processor->getParameters().getParameter("bypass")->setValueNotifyingHost(row.normalised);
        const auto out = p.process(constantBuffer(2, 512, 0.5f));
        expectAll(out, row.untouched ? 0.5f : 0.0f);
    }
}

TEST(PluginProcessor, MixesDryAndWetThenAppliesOutputGain)
{
    const float dry = 0.5f, wet = 0.25f;
    for (const float dryWet : { 100.0f, 99.9f, 50.0f, 0.0f })
    {
        for (const float gainDb : { 0.01f, -6.0f })
        {
            PlayingProcessor p;
            setParameter(*p.processor, "dryWet", dryWet);
            setParameter(*p.processor, "outputGain", gainDb);
            const float w = rawParameter(*p.processor, "dryWet") / 100.0f;
            const float g = rawParameter(*p.processor, "outputGain");
            const float mixed = w >= 0.999f ? wet : dry * (1.0f - w) + wet * w;
            const float expected = std::abs(g) > 0.01f ? mixed * std::pow(10.0f, g / 20.0f) : mixed;
            SCOPED_TRACE(testing::Message() << "dryWet " << dryWet << " gain " << gainDb);
            expectAll(p.process(constantBuffer(2, 512, dry)), expected);
        }
    }
}

TEST(PluginProcessor, PassesThroughWithoutGainWhenNothingIsReadyToPlay)
{
    // No project at all, and a project whose rendered audio ends before the host position.
    {
        auto processor = createProcessor();
        ScriptedPlayHead playHead;
        playHead.setScript({ ScriptedPlayHead::at(0, {}, true) });
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(44100.0, 512);
        setParameter(*processor, "outputGain", -6.0f);
        auto buffer = constantBuffer(2, 512, 0.5f);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
        expectAll(buffer, 0.5f);
    }
    {
        PlayingProcessor p;
        setParameter(*p.processor, "outputGain", -6.0f);
        p.playAt(10 * 44100);
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.5f);
    }
}

TEST(PluginProcessor, PreviewOfOneAndAHalfBlocksPlaysThenFallsSilent)
{
    PlayingProcessor p;
    p.playAt(0, false);
    p.processor->setPreviewRange(0.0, 768.0 / 44100.0);

    expectAll(p.process(constantBuffer(2, 512, 0.9f)), 0.25f);
    const auto second = p.process(constantBuffer(2, 512, 0.9f));
    expectAll(second, 0.25f, 0, 256);
    expectAll(second, 0.0f, 256, 512);
    expectAll(p.process(constantBuffer(2, 512, 0.9f)), 0.0f);

    // A new request starts again from the beginning.
    p.processor->setPreviewRange(0.0, 768.0 / 44100.0);
    expectAll(p.process(constantBuffer(2, 512, 0.9f)), 0.25f);
    p.processor->stopPreview();
    expectAll(p.process(constantBuffer(2, 512, 0.9f)), 0.0f);
}

TEST(PluginProcessor, NonRealtimeBlocksHandNothingToTheView)
{
    for (const bool offline : { false, true })
    {
        PlayingProcessor p;
        FakeMainView view;
        p.processor->setMainComponent(&view);
        p.processor->setNonRealtime(offline);
        p.process(constantBuffer(2, 512, 0.5f));
        p.playAt(512, false);
        p.process(constantBuffer(2, 512, 0.5f));
        p.processor->deliverViewReports();
        EXPECT_EQ(view.positionUpdates, offline ? 0 : 1) << "offline " << offline;
        EXPECT_EQ(view.stopNotifications, offline ? 0 : 1) << "offline " << offline;
        p.processor->setMainComponent(nullptr);
    }
}

TEST(PluginProcessor, ParameterChangesReachTheViewCoalescedAboveTheThreshold)
{
    PlayingProcessor p;
    FakeMainView view;
    p.processor->setMainComponent(&view);
    ASSERT_NE(view.getProject(), nullptr);

    setParameter(*p.processor, "pitchOffset", 0.001f); // within the threshold: nothing
    p.process(constantBuffer(2, 512, 0.0f));
    p.processor->deliverViewReports();
    EXPECT_EQ(view.resyntheses, 0);

    setParameter(*p.processor, "pitchOffset", 2.0f);
    p.process(constantBuffer(2, 512, 0.0f));
    setParameter(*p.processor, "pitchOffset", 3.0f); // while the first report waits
    p.process(constantBuffer(2, 512, 0.0f));
    p.processor->deliverViewReports();
    EXPECT_EQ(view.resyntheses, 1);
    EXPECT_FLOAT_EQ(view.getProject()->globalPitchOffset, 3.0f);
    p.processor->setMainComponent(nullptr);
}

TEST(PluginProcessor, AutomationWhileTheEditorIsClosedReachesTheNextView)
{
    PlayingProcessor p;
    setParameter(*p.processor, "pitchOffset", 3.0f);
    for (int i = 0; i < 4; ++i)
        p.process(constantBuffer(2, 512, 0.0f));

    FakeMainView view;
    p.processor->setMainComponent(&view);
    ASSERT_NE(view.getProject(), nullptr);
    EXPECT_FLOAT_EQ(view.getProject()->globalPitchOffset, 3.0f);
    EXPECT_GT(view.getProject()->audioData.waveform.getNumSamples(), 0); // the restored project
    p.processor->setMainComponent(nullptr);
}

TEST(PluginProcessor, ReopeningTheEditorKeepsProjectHistoryAndViewport)
{
    PlayingProcessor p;
    FakeMainView first;
    p.processor->setMainComponent(&first);
    first.getProject()->globalPitchOffset = 1.5f;
    first.viewport = { 10.0, 20.0, 150.0f, 14.0f, true };
    auto* history = first.undoManager;
    p.processor->setMainComponent(nullptr);

    FakeMainView second;
    p.processor->setMainComponent(&second);
    EXPECT_FLOAT_EQ(second.getProject()->globalPitchOffset, 1.5f);
    EXPECT_EQ(second.undoManager, history);
    EXPECT_EQ(second.viewport.scrollX, 10.0);
    EXPECT_EQ(second.viewport.pixelsPerSemitone, 14.0f);
    p.processor->setMainComponent(nullptr);
}

TEST(PluginProcessor, ARateChangeRebuildsThePlayedAudio)
{
    // Two seconds at 44.1 kHz: at 48 kHz the same take lasts 96000 host samples, so a position
    // past 88200 plays only once the audio was converted for the new rate.
    PlayingProcessor p(44100.0);
    p.playAt(90000);
    expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.5f);

    p.processor->prepareToPlay(48000.0, 512);
    message_loop::drain();
    expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.25f);
}

TEST(PluginProcessor, AudioCallbackAllocatesNothing)
{
    for (const bool withView : { false, true })
    {
        PlayingProcessor p;
        FakeMainView view;
        if (withView)
            p.processor->setMainComponent(&view);
        setParameter(*p.processor, "dryWet", 50.0f);
        setParameter(*p.processor, "outputGain", -6.0f);
        p.playAt(0);
        auto buffer = constantBuffer(2, 512, 0.5f);
        juce::MidiBuffer midi;

        std::uint64_t allocations = 0;
        std::thread audio([&] {
            alloc_counter::ScopedAllocationCount count;
            for (int i = 0; i < 200; ++i)
            {
                if (i == 100)
                    p.processor->setPreviewRange(0.0, 0.5);
                p.processor->processBlock(buffer, midi);
            }
            allocations = count.count();
        });
        audio.join();
        EXPECT_EQ(allocations, 0u) << "with view " << withView;
        p.processor->setMainComponent(nullptr);
    }
}

TEST(PluginProcessor, ProjectReplacedWhileBlocksRun)
{
    PlayingProcessor p;
    std::atomic<bool> stop { false };
    std::thread audio([&] {
        auto buffer = constantBuffer(2, 512, 0.5f);
        juce::MidiBuffer midi;
        while (! stop.load())
            p.processor->processBlock(buffer, midi);
    });
    for (int i = 0; i < 40; ++i)
    {
        const auto archive = archiveOf(makeAnalysedProject(0.5 + 0.05 * i, 44100, 0.1f * (i % 5)));
        EXPECT_TRUE(p.processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    }
    stop.store(true);
    audio.join();
    ASSERT_NE(p.processor->getRestoredProject(), nullptr);
    EXPECT_EQ(p.processor->getRestoredProject()->audioData.waveform.getNumSamples(), static_cast<int>((0.5 + 0.05 * 39) * 44100));
}

TEST(PluginProcessor, ViewAttachedAndDetachedWhileBlocksRun)
{
    PlayingProcessor p;
    std::atomic<bool> stop { false };
    std::thread audio([&] {
        auto buffer = constantBuffer(2, 512, 0.5f);
        juce::MidiBuffer midi;
        while (! stop.load())
            p.processor->processBlock(buffer, midi);
    });
    for (int i = 0; i < 50; ++i)
    {
        auto view = std::make_unique<FakeMainView>();
        p.processor->setMainComponent(view.get());
        p.processor->deliverViewReports();
        p.processor->setMainComponent(nullptr);
        view.reset();
    }
    stop.store(true);
    audio.join();
    EXPECT_NE(p.processor->getRestoredProject(), nullptr);
}
