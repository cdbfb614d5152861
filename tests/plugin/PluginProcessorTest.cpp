// The processor's identity and audio path, driven like a host: createPluginFilter(), a scripted
// play head, prepareToPlay and processBlock.

#include "plugin/PluginTestSupport.h"

#include "engine/ScriptedPlayHead.h"
#include "support/AllocationCounter.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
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
        waitForThePlayer();
        playAt(0);
    }
    // The player converts a bound take on its worker: until the swap the input passes.
    void waitForThePlayer()
    {
        EXPECT_TRUE(message_loop::pumpUntil([this] { return ! processor->getRealtimeProcessor().isRebuildPending(); }));
        message_loop::drain();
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
    EXPECT_EQ(processor->getBypassParameter(), processor->getParameters().getParameter("bypass"));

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

TEST(PluginProcessor, TransportStartAndBypassFadeInsteadOfSwitching)
{
    // A take at 0.25 under an input of 0.5. A transport start after stopped blocks fades the take
    // in from silence, and the bypass (our parameter, or the host's own through
    // processBlockBypassed as in LV2) fades between the take and the input: no step between two
    // samples is a click, and once the fade is over the new signal plays as it is.
    enum class Bypass
    {
        parameter,
        host
    };
    for (const auto via : { Bypass::parameter, Bypass::host })
    {
        SCOPED_TRACE(via == Bypass::parameter ? "parameter" : "host");
        PlayingProcessor p;
        std::vector<float> played;
        juce::int64 at = 0;
        const auto block = [&](bool playing, bool bypassed) {
            p.playAt(at, playing);
            auto buffer = constantBuffer(2, 256, 0.5f);
            juce::MidiBuffer midi;
            if (via == Bypass::parameter)
            {
                p.processor->getParameters().getParameter("bypass")->setValueNotifyingHost(bypassed ? 1.0f : 0.0f);
                p.processor->processBlock(buffer, midi);
            }
            else if (bypassed)
                p.processor->processBlockBypassed(buffer, midi);
            else
                p.processor->processBlock(buffer, midi);
            for (int i = 0; i < 256; ++i)
                played.push_back(buffer.getSample(1, i));
            at += playing ? 256 : 0;
            return buffer;
        };

        block(false, false);
        const auto start = block(true, false);
        EXPECT_LT(start.getSample(0, 0), 0.01f) << "the first sample after the start";
        for (int b = 0; b < 3; ++b)
            block(true, false);
        expectAll(block(true, false), 0.25f);
        for (int b = 0; b < 3; ++b)
            block(true, true);
        expectAll(block(true, true), 0.5f);
        for (int b = 0; b < 3; ++b)
            block(true, false);
        expectAll(block(true, false), 0.25f);

        float largestStep = 0.0f;
        for (size_t i = 1; i < played.size(); ++i)
            largestStep = std::max(largestStep, std::abs(played[i] - played[i - 1]));
        EXPECT_LT(largestStep, 0.01f);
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

TEST(PluginProcessor, ANonFiniteValueFromTheHostIsNeitherPlayedNorSaved)
{
    // JUCE's range clamp lets NaN through: automation or an LV2 patch:Set (setValueNotifyingHost),
    // and a VST3 normalised value (setValue, then the listeners) that is not a finite number leave
    // the parameter as it was, in the audio and in the saved state.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::pair<const char*, float> settings[] = { { "outputGain", -6.0f }, { "dryWet", 50.0f },
                                                       { "pitchOffset", 2.0f }, { "formantShift", 1.0f } };
    for (const bool throughListeners : { true, false })
    {
        for (const auto& [id, setting] : settings)
        {
            for (const float bad : { nan, inf, -inf })
            {
                SCOPED_TRACE(testing::Message() << id << " " << bad << (throughListeners ? " notifying" : " set"));
                PlayingProcessor p;
                FakeMainView view;
                p.processor->setMainComponent(&view);
                for (const auto& [other, value] : settings)
                    setParameter(*p.processor, other, value);
                juce::AudioProcessorParameter* parameter = p.processor->getParameters().getParameter(id);
                if (throughListeners)
                {
                    parameter->setValueNotifyingHost(bad);
                }
                else
                {
                    parameter->setValue(bad);
                    parameter->sendValueChangedMessageToListeners(bad);
                }
                EXPECT_NEAR(rawParameter(*p.processor, id), setting, 1.0e-4f);
                EXPECT_TRUE(std::isfinite(parameter->getValue()));

                const auto out = p.process(constantBuffer(2, 512, 0.5f));
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        ASSERT_TRUE(std::isfinite(out.getSample(ch, i))) << "channel " << ch << " sample " << i;
                p.processor->deliverViewReports();
                EXPECT_NEAR(view.getProject()->globalPitchOffset, 2.0f, 1.0e-4f);
                EXPECT_NEAR(view.getProject()->formantShift, 1.0f, 1.0e-4f);
                // The editor's view files its project once the parameters changed it; a save holds
                // the voice parameters of the project it stores.
                p.processor->updateProjectStateFromEditor(*view.getProject());

                juce::MemoryBlock saved;
                p.processor->getStateInformation(saved);
                auto restored = createProcessor();
                restored->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
                for (const auto& [other, value] : settings)
                    EXPECT_NEAR(rawParameter(*restored, other), value, 1.0e-4f) << "restored " << other;
                p.processor->setMainComponent(nullptr);
                message_loop::drain();
            }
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

// Either voice parameter is rendered into the whole take: its change marks every frame of the
// view's project for the render it asks for.
TEST(PluginProcessor, AVoiceParameterChangeMarksTheWholeTakeForTheViewsRender)
{
    for (const char* id : { "pitchOffset", "formantShift" })
    {
        SCOPED_TRACE(id);
        PlayingProcessor p;
        FakeMainView view;
        p.processor->setMainComponent(&view);
        ASSERT_NE(view.getProject(), nullptr);
        const auto frames = static_cast<int>(view.getProject()->audioData.f0.size());
        ASSERT_GT(frames, 0);
        ASSERT_FALSE(view.getProject()->hasF0DirtyRange());

        setParameter(*p.processor, id, 3.0f);
        p.process(constantBuffer(2, 512, 0.0f));
        p.processor->deliverViewReports();
        EXPECT_EQ(view.resyntheses, 1);
        EXPECT_EQ(view.getProject()->getF0DirtyRange(), std::make_pair(0, frames));
        p.processor->setMainComponent(nullptr);
    }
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
    p.waitForThePlayer();
    expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.25f);
}

// A restore, a closed editor's rebinding and a rate change convert the take to the host's rate on
// the player's worker: held there, each has returned and the input passes; once released, the
// newest binding plays at the newest rate.
TEST(PluginProcessor, ARestoreOrARateChangeReturnsBeforeTheConversionAndTheNewestBindingPlays)
{
    enum class Step
    {
        restore,
        secondRestoreWhileTheFirstIsConverted,
        rateChange
    };
    for (const auto step : { Step::restore, Step::secondRestoreWhileTheFirstIsConverted, Step::rateChange })
    {
        SCOPED_TRACE(static_cast<int>(step));
        PlayingProcessor p(44100.0, makeAnalysedProject(2.0, 44100, 0.25f));
        auto& player = p.processor->getRealtimeProcessor();
        auto hold = std::make_shared<Gate>();
        auto reached = std::make_shared<std::atomic<int>>(0);
        player.setRebuildHookForTesting([hold, reached] {
            ++*reached;
            hold->wait();
        });

        const auto restore = [&p](float level, double seconds) {
            const auto archive = archiveOf(makeAnalysedProject(seconds, 44100, level));
            EXPECT_TRUE(p.processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
        };
        float expected = 0.25f;
        juce::int64 at = 0;
        if (step == Step::rateChange)
        {
            // At 48 kHz the two seconds last 96000 host samples: past 88200 only the converted take plays.
            p.processor->prepareToPlay(48000.0, 512);
            at = 90000;
        }
        else
        {
            restore(0.4f, 3.0);
            expected = 0.4f;
        }
        ASSERT_TRUE(message_loop::pumpUntil([&] { return reached->load() >= 1; })) << "the conversion ran in the call";
        p.playAt(at);
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.5f);
        if (step == Step::secondRestoreWhileTheFirstIsConverted)
        {
            restore(0.6f, 4.0);
            expected = 0.6f;
            p.playAt(at);
            expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.5f);
        }

        hold->open();
        p.waitForThePlayer();
        p.playAt(at);
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), expected);
        player.setRebuildHookForTesting({});
    }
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

TEST(PluginProcessor, EveryBlockUpToThePreparedSizePlaysTheEdit)
{
    // Hosts send shorter blocks at loop wraps and around automation points (one block of 128 or
    // 37 frames between blocks of 512, as jalv and Ardour do); each must play the edit, and so
    // must every full block after them.
    PlayingProcessor p;
    juce::int64 at = 0;
    for (const int size : { 512, 128, 512, 37, 512, 512 })
    {
        SCOPED_TRACE(testing::Message() << "block of " << size << " at " << at);
        p.playAt(at);
        expectAll(p.process(constantBuffer(2, size, 0.5f)), 0.25f);
        at += size;
    }
}

namespace
{
// One block of a host's transport: its size, where it lies on the timeline, whether the host
// plays, and whether it sent its position with the block (LV2 hosts send a time position only when
// something changes, and JUCE's LV2 wrapper gives none for the other blocks).
struct HostBlock
{
    int size;
    juce::int64 timeline;
    bool playing;
    bool carriesPosition;
};

// Ardour playing a loop as its LV2 plug-ins see it: a start block of 16 frames at `start`, blocks
// of `size` up to the loop's end (the one that reaches it is cut there), a wrap to the loop's start,
// `blocksAfterWrap` blocks more, then a stop and two stopped blocks. At 64 frames a position comes
// only with the start block, two blocks that repeat the running position, the wrap and the stop;
// at 256 frames with every block but the one after the start block and the one after the wrap.
std::vector<HostBlock> ardourLoop(int size, juce::int64 start, juce::int64 loopStart, juce::int64 loopEnd,
                                  int blocksAfterWrap)
{
    std::vector<HostBlock> blocks;
    juce::int64 at = start;
    blocks.push_back({ 16, at, true, true });
    at += 16;
    while (at < loopEnd)
    {
        const int n = static_cast<int>(juce::jmin<juce::int64>(size, loopEnd - at));
        blocks.push_back({ n, at, true, false });
        at += n;
    }
    const auto wrap = blocks.size();
    at = loopStart;
    for (int b = 0; b <= blocksAfterWrap; ++b, at += size)
        blocks.push_back({ size, at, true, b == 0 });
    const auto stop = blocks.size();
    for (int b = 0; b < 3; ++b)
        blocks.push_back({ size, at, false, b == 0 });

    for (std::size_t b = 0; b < blocks.size(); ++b)
    {
        const bool change = b == 0 || b == wrap || b == stop;
        if (size <= 64)
            blocks[b].carriesPosition = change || b == 200 || b == 400;
        else
            blocks[b].carriesPosition = b != 1 && b != wrap + 1;
    }
    return blocks;
}

// Plays one host block of a steady input, with the host's position when the block carries one.
juce::AudioBuffer<float> playHostBlock(VocalithAudioProcessor& processor, ScriptedPlayHead& playHead, const HostBlock& block)
{
    if (block.carriesPosition)
        playHead.setScript({ ScriptedPlayHead::at(block.timeline, {}, block.playing) });
    else
        playHead.setScript({ juce::Optional<juce::AudioPlayHead::PositionInfo>() });
    auto buffer = constantBuffer(2, block.size, 0.5f);
    juce::MidiBuffer midi;
    processor.processBlock(buffer, midi);
    return buffer;
}

float rampAt(juce::int64 sample) { return static_cast<float>(sample) * 1.0e-5f; }
} // namespace

TEST(PluginProcessor, BlocksWithoutAHostPositionContinueTheTransport)
{
    // Every sample of a playing block plays the take at its place on the timeline, whichever
    // blocks carry the host's position (but for the few milliseconds the loop's wrap crossfades
    // from the loop's end); a stopped host stays stopped.
    const int fade = juce::roundToInt(44100.0 * RealtimePitchProcessor::locateFadeSeconds);
    for (const int size : { 64, 256, 1024 })
    {
        SCOPED_TRACE(testing::Message() << "blocks of " << size);
        auto project = makeAnalysedProject(2.0);
        for (int i = 0; i < project.audioData.waveform.getNumSamples(); ++i)
            project.audioData.waveform.setSample(0, i, rampAt(i));
        PlayingProcessor p(44100.0, std::move(project));

        const auto blocks = ardourLoop(size, 30000, 22050, 66150, 40000 / size);
        juce::int64 fadedUntil = 0;
        for (std::size_t b = 0; b < blocks.size(); ++b)
        {
            const auto& block = blocks[b];
            if (b > 0 && block.timeline != blocks[b - 1].timeline + blocks[b - 1].size)
                fadedUntil = block.timeline + fade;
            const auto out = playHostBlock(*p.processor, p.playHead, block);
            for (int ch = 0; ch < 2; ++ch)
                for (int i = block.playing ? static_cast<int>(juce::jlimit<juce::int64>(0, block.size, fadedUntil - block.timeline)) : 0;
                     i < block.size; ++i)
                    ASSERT_NEAR(out.getSample(ch, i), block.playing ? rampAt(block.timeline + i) : 0.0f, 1.0e-6f)
                        << "block " << b << " of " << blocks.size() << " (" << block.size << " at " << block.timeline
                        << (block.carriesPosition ? ", with a position" : ", no position") << ") channel " << ch
                        << " sample " << i;
        }
    }
}

TEST(PluginProcessor, ATakeArmedBeforePlayRecordsBlocksWithoutAHostPosition)
{
    // Armed before play, with no project yet: the take runs through every block the host plays,
    // with a position or not.
    auto processor = createProcessor();
    ScriptedPlayHead playHead;
    processor->setPlayHead(&playHead);
    processor->prepareToPlay(44100.0, 512);
    processor->getCaptureController().arm();
    for (const auto& block : ardourLoop(64, 30000, 22050, 66150, 100))
        playHostBlock(*processor, playHead, block);
    // The loop's wrap is a jump: it ends the take there.
    NonAraCaptureController::FinalizeResult take;
    ASSERT_TRUE(processor->getCaptureController().getWaitingTake(take));
    EXPECT_EQ(take.samples, 66150 - 30000);
    EXPECT_DOUBLE_EQ(take.startSeconds, 30000.0 / 44100.0);
}

// Edits the view reports: the played audio is rebuilt off the message thread and swapped in there.
// Until then every block plays the audio played before; when edits come faster than rebuilds, the
// last edit's audio is what stays, whatever order the older results arrive in.
namespace
{
struct EditingView
{
    explicit EditingView(PlayingProcessor& p) : player(p)
    {
        player.processor->setMainComponent(&view);
        message_loop::drain();
    }
    ~EditingView() { player.processor->setMainComponent(nullptr); }

    // The edit a render leaves behind: the voice at `level` and a note's pitch moved.
    void edit(float level)
    {
        auto& project = *view.getProject();
        for (int ch = 0; ch < project.audioData.waveform.getNumChannels(); ++ch)
            project.audioData.waveform.fillRange(ch, 0, project.audioData.waveform.getNumSamples(), level);
        if (project.notes.empty())
            project.addNote(Note(0, 40, 60.0f));
        project.notes.front().setPitchOffset(level);
        player.processor->updateProjectStateFromEditor(project);
    }

    RealtimePitchProcessor& realtime() { return player.processor->getRealtimeProcessor(); }

    // Waits (without running the message loop) until the rebuild worker has handed on `count`
    // results in all.
    bool waitUntilHandedOn(int count)
    {
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        while (realtime().getRebuildsHandedOnForTesting() < count && juce::Time::getMillisecondCounter() < until)
            std::this_thread::yield();
        return realtime().getRebuildsHandedOnForTesting() >= count;
    }

    PlayingProcessor& player;
    FakeMainView view;
};
} // namespace

TEST(PluginProcessor, ReportedEditsPlayOnceRebuiltAndTheNewestStays)
{
    enum class Order
    {
        oneEdit,
        secondWhileTheFirstIsRebuilt,
        secondAfterTheFirstWasHandedOn
    };
    for (const auto order : { Order::oneEdit, Order::secondWhileTheFirstIsRebuilt, Order::secondAfterTheFirstWasHandedOn })
    {
        SCOPED_TRACE(static_cast<int>(order));
        // At 48 kHz the 44.1 kHz take is converted: the rebuild is real work.
        PlayingProcessor p(48000.0);
        EditingView e(p);
        const int handedOn = e.realtime().getRebuildsHandedOnForTesting();
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.25f);

        e.edit(0.4f);
        // The report returned before the rebuild was swapped in: the previous audio plays on.
        p.playAt(0);
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.25f);
        float last = 0.4f;
        if (order != Order::oneEdit)
        {
            if (order == Order::secondAfterTheFirstWasHandedOn)
            {
                ASSERT_TRUE(e.waitUntilHandedOn(handedOn + 1));
            }
            e.edit(0.6f);
            last = 0.6f;
            p.playAt(0);
            expectAll(p.process(constantBuffer(2, 512, 0.5f)), 0.25f);
        }

        ASSERT_TRUE(message_loop::pumpUntil([&] { return ! e.realtime().isRebuildPending(); }));
        message_loop::drain();
        p.playAt(0);
        expectAll(p.process(constantBuffer(2, 512, 0.5f)), last);
    }
}

TEST(PluginProcessor, ASaveRightAfterAnEditHoldsTheEdit)
{
    // Hosts save on the message thread or on one of their own, often right after an edit and
    // before the played audio was rebuilt.
    for (const bool fromHostThread : { false, true })
    {
        SCOPED_TRACE(fromHostThread);
        PlayingProcessor p(48000.0);
        EditingView e(p);
        e.edit(0.6f);
        ASSERT_TRUE(e.realtime().isRebuildPending());

        juce::MemoryBlock saved;
        if (fromHostThread)
            std::thread([&] { p.processor->getStateInformation(saved); }).join();
        else
            p.processor->getStateInformation(saved);

        auto restored = createProcessor();
        restored->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));
        message_loop::drain();
        const auto* project = restored->getRestoredProject();
        ASSERT_NE(project, nullptr);
        ASSERT_FALSE(project->notes.empty());
        EXPECT_FLOAT_EQ(project->notes.front().pitchOffset, 0.6f);
        EXPECT_FLOAT_EQ(project->audioData.waveform.getSample(0, project->audioData.waveform.getNumSamples() / 2), 0.6f);
        message_loop::drain();
    }
}

TEST(PluginProcessor, ExtremePrepareValuesNeitherThrowNorStopTheEdit)
{
    // A host that announces a maximum block of 2^31 - 1 frames, or a rate that is not a number: the
    // instance keeps its previous rate, and a block far beyond any work buffer still plays the
    // edit from end to end.
    PlayingProcessor p(44100.0, makeAnalysedProject(4.0));
    for (const double rate : { std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                               -44100.0, 0.0 })
    {
        EXPECT_NO_THROW(p.processor->prepareToPlay(rate, 512)) << rate;
        message_loop::drain();
        EXPECT_EQ(p.processor->getHostSampleRate(), 44100.0) << rate;
    }
    EXPECT_NO_THROW(p.processor->prepareToPlay(44100.0, std::numeric_limits<int>::max()));
    message_loop::drain();
    for (const int size : { 100000, 512 })
    {
        SCOPED_TRACE(testing::Message() << "block of " << size);
        p.playAt(0);
        expectAll(p.process(constantBuffer(2, size, 0.5f)), 0.25f);
    }
}

namespace
{
// Holds a lock on a thread of its own until the block under test has returned (or a deadline far
// beyond any block's time has passed) and tells whether the block returned while it was held.
class LockHolder
{
public:
    template <typename Hold>
    explicit LockHolder(Hold hold)
        : thread([this, hold] {
              hold([this] {
                  held.store(true);
                  const auto until = juce::Time::getMillisecondCounter() + 10000;
                  while (! returned.load() && juce::Time::getMillisecondCounter() < until)
                      std::this_thread::yield();
                  returnedWhileHeld.store(returned.load());
              });
          })
    {
        while (! held.load())
            std::this_thread::yield();
    }
    bool blockReturned()
    {
        returned.store(true);
        thread.join();
        return returnedWhileHeld.load();
    }

private:
    std::atomic<bool> held { false }, returned { false }, returnedWhileHeld { false };
    std::thread thread;
};

#if defined(__GLIBCXX__)
// Every mutex of libstdc++'s pool behind the atomic operations on shared_ptr: one address per
// bucket of its hash.
void holdSharedPtrLockPool(const std::function<void()>& whileHeld)
{
    static char probe[4096];
    std::vector<std::unique_ptr<std::_Sp_locker>> locks;
    bool taken[16] = {};
    for (auto& byte : probe)
    {
        const void* address = &byte;
        const auto bucket = std::_Hash_impl::hash(&address, sizeof(address)) & 0xf;
        if (! taken[bucket])
        {
            taken[bucket] = true;
            locks.push_back(std::make_unique<std::_Sp_locker>(address));
        }
    }
    whileHeld();
}
#endif
} // namespace

TEST(PluginProcessor, AudioThreadNeverWaitsForALockHeldElsewhere)
{
    enum class Held
    {
        sharedPtrLockPool,
        playedBufferSwap,
        captureState,
        rebuildRequests
    };
    for (const auto held : { Held::sharedPtrLockPool, Held::playedBufferSwap, Held::captureState, Held::rebuildRequests })
    {
        SCOPED_TRACE(static_cast<int>(held));
#if ! defined(__GLIBCXX__)
        if (held == Held::sharedPtrLockPool)
            continue;
#endif
        PlayingProcessor p;
        FakeMainView view;
        p.processor->setMainComponent(&view);
        if (held == Held::captureState)
        {
            p.processor->getCaptureController().arm();
            p.process(constantBuffer(2, 512, 0.5f));
            ASSERT_EQ(p.processor->getCaptureController().getState(), NonAraCaptureController::State::Recording);
            p.playAt(512);
        }
        if (held == Held::rebuildRequests)
        {
            // An edit whose rebuild waits for the lock held below.
            view.getProject()->globalPitchOffset = 2.0f;
            p.processor->updateProjectStateFromEditor(*view.getProject());
        }

        std::unique_ptr<LockHolder> holder;
        switch (held)
        {
            case Held::sharedPtrLockPool:
#if defined(__GLIBCXX__)
                holder = std::make_unique<LockHolder>(holdSharedPtrLockPool);
#endif
                break;
            case Held::playedBufferSwap:
                holder = std::make_unique<LockHolder>([&p](const std::function<void()>& whileHeld) {
                    const juce::SpinLock::ScopedLockType lock(p.processor->getRealtimeProcessor().getSwapLockForTesting());
                    whileHeld();
                });
                break;
            case Held::captureState:
                holder = std::make_unique<LockHolder>([&p](const std::function<void()>& whileHeld) {
                    const juce::SpinLock::ScopedLockType lock(p.processor->getCaptureController().getBlockLockForTesting());
                    whileHeld();
                });
                break;
            case Held::rebuildRequests:
                holder = std::make_unique<LockHolder>([&p](const std::function<void()>& whileHeld) {
                    const std::lock_guard<std::mutex> lock(p.processor->getRealtimeProcessor().getRebuildLockForTesting());
                    whileHeld();
                });
                break;
        }
        p.process(constantBuffer(2, 512, 0.5f));
        EXPECT_TRUE(holder->blockReturned());
        p.processor->setMainComponent(nullptr);
    }
}
