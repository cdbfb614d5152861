// The ARA playback and editor renderers on the fake host, driven through the real processor's
// audio path: processed audio or source audio per region to the sample, partial coverage, a busy
// lock, the host's play state and loop mirrored to the view, and note-region previews built at
// request time and played by one claiming renderer.

#include "FakeAraHost.h"
#include "ara/VocalithEditorRenderer.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "plugin/PluginTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace ara_test;

namespace
{
using plugin_test::FixedPlayHead;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;
constexpr float sourceScale = 1.0f / 65536.0f; // source sample i holds i * sourceScale

// A view whose component is the view itself, counting what the renderers post to it.
class CountingView : public juce::Component, public plugin_test::FakeMainView
{
public:
    juce::Component* getComponent() override { return this; }
    void updateHostPlaybackState(bool playing) override { playStates.push_back(playing); }
    void updateHostLoopRange(double start, double end, bool looping, bool hasRange) override
    {
        loops.push_back({ start, end, looping, hasRange });
    }
    void notifyHostStopped() override { ++stopNotifications; }

    struct Loop
    {
        double start, end;
        bool looping, hasRange;
    };
    std::vector<bool> playStates;
    std::vector<Loop> loops;
};

// A host with one source of 3 s (48 kHz unless given), one region at 1 s playing the source from 0
// for 1 s, and the real processor bound with both renderers and prepared at the host rate.
struct Rig
{
    // First, so JUCE is up before the processor starts its timers and drains its first message.
    juce::ScopedJuceInitialiser_GUI gui;

    Rig(double regionStart = 1.0, double regionDuration = 1.0, double sourceRate = rate)
    {
        source = host.addSource("s", sourceRate, ramp(1, static_cast<int>(3 * sourceRate), sourceScale));
        modification = host.addModification(source, "m");
        sequence = host.addSequence();
        region = host.addRegion(modification, sequence, regionStart, regionDuration);
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host.lib(), true, true, true);
        playback()->addPlaybackRegion(region);
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(rate, blockSize);
        message_loop::drain();
    }
    ~Rig()
    {
        processor->releaseResources();
        processor->setPlayHead(nullptr);
    }

    VocalithPlaybackRenderer* playback() { return processor->getPlaybackRenderer<VocalithPlaybackRenderer>(); }
    VocalithEditorRenderer* editorRenderer() { return processor->getEditorRenderer<VocalithEditorRenderer>(); }

    juce::AudioBuffer<float> run(juce::Optional<juce::int64> startSample, bool playing = true, int length = blockSize)
    {
        playHead.info.setIsPlaying(playing);
        playHead.info.setTimeInSamples(startSample);
        juce::AudioBuffer<float> block(2, length);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                block.setSample(c, i, 9.0f); // whatever the host passed in
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        return block;
    }

    // Allocations the audio thread makes while the processor renders `blocks` consecutive blocks
    // from `startSample` (the host's buffers are made beforehand, as a host's are).
    std::uint64_t allocationsRendering(juce::int64 startSample, int blocks, bool playing = true)
    {
        playHead.info.setIsPlaying(playing);
        juce::AudioBuffer<float> block(2, blockSize);
        juce::MidiBuffer midi;
        const alloc_counter::ScopedAllocationCount count;
        for (int b = 0; b < blocks; ++b)
        {
            playHead.info.setTimeInSamples(startSample + b * blockSize);
            processor->processBlock(block, midi);
        }
        return count.count();
    }

    // What the audio thread left for the view, delivered now rather than at the renderer's next
    // timer tick (after the messages posted so far).
    void deliverHostUiState()
    {
        message_loop::drain();
        playback()->deliverHostUiState();
    }

    void setProcessed(int samples, float value, juce::int64 startSample = 0)
    {
        modification->setProcessedAudioForRegion(vocalithRegionKey(region), plugin_test::constantBuffer(1, samples, value),
                                                 rate, startSample);
    }

    FakeAraHost host;
    FixedPlayHead playHead;
    ara::ARAAudioSource* source = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARARegionSequence* sequence = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
};

float sourceAt(juce::int64 sourceSample)
{
    return static_cast<float>(sourceSample) * sourceScale;
}
} // namespace

TEST(AraPlaybackRenderer, PlaysProcessedOrSourceAudioPerRegionToTheSample)
{
    // Each case renders one block and checks every sample: before the region silence, inside it
    // processed audio (0.5) where it is filed and reaches, source audio elsewhere.
    struct Case
    {
        const char* name;
        juce::int64 blockStart;
        int processedSamples; // 0: none filed
        bool lockHeld;
    };
    const juce::int64 regionFirst = 48000, regionLast = 96000; // [first, last) in host samples
    const Case cases[] = {
        { "no processed audio, block enters the region", regionFirst - 100, 0, false },
        { "no processed audio, block leaves the region", regionLast - 100, 0, false },
        { "processed audio, block enters the region", regionFirst - 100, 48000, false },
        { "processed audio, block leaves the region", regionLast - 100, 48000, false },
        { "lock held by the message thread", regionFirst - 100, 48000, true },
        { "processed audio ends inside the block", regionFirst + 24000 - 100, 24000, false },
        { "processed audio ended before the block", regionFirst + 30000, 24000, false },
        { "block before the region", 0, 48000, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.processedSamples > 0)
            rig.setProcessed(c.processedSamples, 0.5f);
        std::unique_ptr<juce::SpinLock::ScopedLockType> held;
        if (c.lockHeld)
            held = std::make_unique<juce::SpinLock::ScopedLockType>(rig.modification->getLock());
        const auto out = rig.run(c.blockStart);
        for (int i = 0; i < blockSize; ++i)
        {
            const juce::int64 t = c.blockStart + i;
            float expected = 0.0f;
            if (t >= regionFirst && t < regionLast)
                expected = (!c.lockHeld && t - regionFirst < c.processedSamples) ? 0.5f : sourceAt(t - regionFirst);
            ASSERT_FLOAT_EQ(out.getSample(0, i), expected) << "sample " << i;
        }
    }
}

TEST(AraPlaybackRenderer, ABlockWhileTheRegionIsFiledAgainPlaysTheProcessedAudio)
{
    // A render filed again, of the same length or another: a block rendered while the new audio is
    // copied plays the audio filed before, never the region's source; the next plays the new.
    const juce::int64 regionFirst = 48000;
    for (const int newSamples : { 48000, 24000 })
    {
        SCOPED_TRACE(newSamples);
        Rig rig;
        rig.setProcessed(48000, 0.5f);
        juce::AudioBuffer<float> during;
        rig.modification->setFilingGateForTesting([&] { during = rig.run(regionFirst); });
        rig.setProcessed(newSamples, 0.7f);
        rig.modification->setFilingGateForTesting({});
        ASSERT_EQ(during.getNumSamples(), blockSize);
        for (int i = 0; i < blockSize; ++i)
            ASSERT_FLOAT_EQ(during.getSample(0, i), 0.5f) << "sample " << i;
        const auto after = rig.run(regionFirst);
        for (int i = 0; i < blockSize; ++i)
            ASSERT_FLOAT_EQ(after.getSample(0, i), 0.7f) << "sample " << i;
    }
}

TEST(AraPlaybackRenderer, BlocksWhileARegionsArchiveIsTakenPlayTheProcessedAudio)
{
    // The host's store, a duplicated modification and a canvas request each take the region's
    // project archive: a block rendered meanwhile plays the processed audio, never the source.
    struct Case
    {
        const char* name;
        std::function<void(Rig&)> take;
    };
    const Case cases[] = {
        { "the host stores the document",
          [](Rig& rig) {
              rig.host.controller().setDocumentProjectSnapshot(regionProject(10, 50.0f), false);
              rig.host.store({ rig.modification });
          } },
        { "the host duplicates the modification",
          [](Rig& rig) { rig.host.addModification(rig.source, "m-copy", rig.modification); } },
        { "a canvas request", [](Rig& rig) { rig.host.controller().requestRegionCanvasAnalysis(rig.region); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.setProcessed(48000, 0.5f);
        const auto archive = archiveOf(regionProject(200, 60.0f, 96000));
        rig.modification->setProjectArchiveForRegion(vocalithRegionKey(rig.region), archive.getData(), archive.getSize());
        int blocks = 0, sourceSamples = 0;
        rig.modification->setArchiveGateForTesting([&] {
            const auto out = rig.run(48000);
            ++blocks;
            for (int i = 0; i < blockSize; ++i)
                sourceSamples += out.getSample(0, i) != 0.5f ? 1 : 0;
        });
        c.take(rig);
        rig.modification->setArchiveGateForTesting({});
        EXPECT_GT(blocks, 0);
        EXPECT_EQ(sourceSamples, 0);
    }
}

TEST(AraPlaybackRenderer, ExtremePrepareValuesAreCappedAndLongBlocksPlayWhole)
{
    // Whatever block size the host announces, a block of any length plays whole (processed audio
    // for the region's first half, source audio after it) without allocating; an announced
    // INT_MAX reserves no more than any other size, and host rates far from any real one render
    // too.
    struct Case
    {
        const char* name;
        double sourceRate;
        double hostRate;
        int announced;
        int length;
    };
    const Case cases[] = {
        { "INT_MAX announced", rate, rate, std::numeric_limits<int>::max(), 70000 },
        { "INT_MAX announced, 44.1 kHz source", 44100.0, rate, std::numeric_limits<int>::max(), 70000 },
        { "512 announced, a longer block", rate, rate, 512, 70000 },
        { "512 announced, a longer block, 44.1 kHz source", 44100.0, rate, 512, 70000 },
        { "a host rate of 1 Hz", rate, 1.0, 65536, 4 },
        { "a host rate of 1e300 Hz", rate, 1.0e300, 512, 4 },
    };
    const juce::int64 regionFirst = 48000, processedEnd = 72000, regionLast = 96000, blockStart = 40000;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig(1.0, 1.0, c.sourceRate);
        rig.setProcessed(24000, 0.5f);
        rig.processor->prepareToPlay(c.hostRate, c.announced);
        juce::AudioBuffer<float> block(2, c.length);
        block.clear();
        juce::MidiBuffer midi;
        rig.playHead.info.setIsPlaying(true);
        rig.playHead.info.setTimeInSamples(c.hostRate == rate ? blockStart : 0);
        std::uint64_t allocations = 0;
        {
            const alloc_counter::ScopedAllocationCount count;
            rig.processor->processBlock(block, midi);
            allocations = count.count();
        }
        EXPECT_EQ(allocations, 0u);
        const double tolerance = c.sourceRate != rate ? 1.0e-3 : 1.0e-6;
        int wrong = 0, firstWrong = -1;
        for (int i = 0; i < c.length; ++i)
        {
            const juce::int64 t = blockStart + i;
            const float value = block.getSample(0, i);
            bool right = std::isfinite(value);
            if (c.hostRate == rate)
            {
                double expected = 0.0;
                if (t >= regionFirst && t < processedEnd)
                    expected = 0.5;
                else if (t >= processedEnd && t < regionLast)
                    expected = static_cast<double>(t - regionFirst) * (c.sourceRate / rate) * sourceScale;
                right = right && std::abs(value - expected) <= tolerance;
            }
            if (!right && wrong++ == 0)
                firstWrong = i;
        }
        EXPECT_EQ(wrong, 0) << "first at sample " << firstWrong;
    }
}

TEST(AraPlaybackRenderer, HostWithoutTimeInSamplesPlaysFromSampleZero)
{
    Rig rig(0.0, 1.0);
    const auto out = rig.run({});
    for (int i = 0; i < blockSize; ++i)
        ASSERT_FLOAT_EQ(out.getSample(0, i), sourceAt(i));
}

TEST(AraPlaybackRenderer, ResampledProcessedAudioKeepsBlocksSeamless)
{
    // Processed audio at 44.1 kHz for a region played at 48 kHz: consecutive blocks join without a
    // step (a constant stays constant across block boundaries once the interpolator has settled).
    Rig rig;
    rig.modification->setProcessedAudioForRegion(vocalithRegionKey(rig.region), plugin_test::constantBuffer(1, 44100, 0.5f),
                                                 44100.0, 0);
    rig.run(48000);
    for (int b = 1; b < 8; ++b)
    {
        const auto out = rig.run(48000 + b * blockSize);
        for (int i = 0; i < blockSize; ++i)
            ASSERT_NEAR(out.getSample(0, i), 0.5f, 1e-5f) << "block " << b << " sample " << i;
    }
}

TEST(AraPlaybackRenderer, RenderingAllocatesNothing)
{
    // Blocks across the region with processed audio filed for its first half (so both processed
    // and source audio play), at equal rates and resampled, with the lock free and held.
    struct Case
    {
        const char* name;
        double sourceRate;
        bool lockHeld;
    };
    const Case cases[] = {
        { "equal rates", rate, false },
        { "44.1 kHz source, 48 kHz host", 44100.0, false },
        { "lock held by the message thread", rate, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Rig rig(1.0, 1.0, c.sourceRate);
        rig.modification->setProcessedAudioForRegion(vocalithRegionKey(rig.region),
                                                     plugin_test::constantBuffer(1, static_cast<int>(c.sourceRate / 2), 0.5f),
                                                     c.sourceRate, 0);
        std::unique_ptr<juce::SpinLock::ScopedLockType> held;
        if (c.lockHeld)
            held = std::make_unique<juce::SpinLock::ScopedLockType>(rig.modification->getLock());
        EXPECT_EQ(rig.allocationsRendering(48000 - 1000, 100), 0u);
    }

    // Stopped, an assigned editor renderer plays a preview.
    Rig rig;
    rig.editorRenderer()->addPlaybackRegion(rig.region);
    rig.host.controller().requestPreview(rig.region, 1.0, 1.5, rate, 2);
    EXPECT_EQ(rig.allocationsRendering(0, 20, false), 0u);
    EXPECT_EQ(rig.host.controller().previewOwner.load(), rig.editorRenderer());
}

TEST(AraPlaybackRenderer, FindsARegionsProcessedAudioAfterAnEarlierRegionOfItsModificationGoes)
{
    // Keys are list positions: removing the first region moves the second one's key down, and the
    // renderer must follow it to the second region's processed audio.
    Rig rig;
    auto* second = rig.host.addRegion(rig.modification, rig.sequence, 2.5, 0.5);
    rig.processor->releaseResources();
    rig.playback()->removePlaybackRegion(rig.region);
    rig.playback()->addPlaybackRegion(second);
    rig.modification->setProcessedAudioForRegion(vocalithRegionKey(second), plugin_test::constantBuffer(1, 24000, 0.5f),
                                                 rate, 0);
    rig.processor->prepareToPlay(rate, blockSize);
    EXPECT_FLOAT_EQ(rig.run(120000).getSample(0, 10), 0.5f);

    rig.host.removeRegion(rig.region);
    rig.region = nullptr;
    ASSERT_EQ(vocalithRegionIndex(second), 0);
    EXPECT_FLOAT_EQ(rig.run(120000).getSample(0, 10), 0.5f);
    EXPECT_EQ(rig.allocationsRendering(120000, 10), 0u);

    // A region added after it leaves its key alone; the new one has no processed audio.
    auto* third = rig.host.addRegion(rig.modification, rig.sequence, 0.0, 0.5);
    rig.processor->releaseResources();
    rig.playback()->addPlaybackRegion(third);
    rig.processor->prepareToPlay(rate, blockSize);
    const auto out = rig.run(120000);
    EXPECT_FLOAT_EQ(out.getSample(0, 10), 0.5f);
    EXPECT_FLOAT_EQ(rig.run(0).getSample(0, 10), sourceAt(10));
}

TEST(AraPlaybackRenderer, MirroringTheHostToAnOpenViewAllocatesNothing)
{
    // Stopped blocks (a stop notice each), the start of playback, a loop change, a stop again:
    // the audio thread only leaves flags for the message thread.
    Rig rig;
    CountingView view;
    rig.host.controller().attachedView = &view;
    for (int round = 0; round < 3; ++round)
    {
        EXPECT_EQ(rig.allocationsRendering(0, 2, false), 0u);
        rig.deliverHostUiState();
    }
    EXPECT_EQ(rig.allocationsRendering(48000, 4), 0u);
    rig.playHead.info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 4.0, 8.0 });
    rig.playHead.info.setBpm(120.0);
    rig.playHead.info.setIsLooping(true);
    EXPECT_EQ(rig.allocationsRendering(48000, 4), 0u);
    EXPECT_EQ(rig.allocationsRendering(0, 2, false), 0u);
    rig.deliverHostUiState();
    EXPECT_EQ(view.stopNotifications, 4);
    EXPECT_EQ(view.playStates, std::vector<bool>({ false }));
    ASSERT_EQ(view.loops.size(), 2u); // none at the first block, then the range
    EXPECT_FALSE(view.loops[0].hasRange);
    EXPECT_DOUBLE_EQ(view.loops[1].end, 4.0);
    rig.host.controller().attachedView = nullptr;
}

TEST(AraPlaybackRenderer, MirrorsPlayStateAndLoopToTheView)
{
    Rig rig;
    CountingView view;
    rig.host.controller().attachedView = &view;

    // Stopped: silence, one stop call in flight at a time, play state false only on change.
    for (int i = 0; i < 3; ++i)
    {
        const auto out = rig.run(0, false);
        EXPECT_EQ(out.getMagnitude(0, blockSize), 0.0f);
    }
    rig.deliverHostUiState();
    EXPECT_EQ(view.stopNotifications, 1);
    EXPECT_TRUE(view.playStates.empty()); // the state starts as not playing
    rig.run(0, false);
    rig.deliverHostUiState();
    EXPECT_EQ(view.stopNotifications, 2);

    rig.run(0, true);
    rig.run(blockSize, true);
    rig.deliverHostUiState();
    EXPECT_EQ(view.playStates, std::vector<bool>({ true }));

    // Loop: published on a change of 1e-4 s or more, or of a flag; tempo 0 gives no range.
    struct Step
    {
        double ppqStart, ppqEnd, bpm;
        bool looping;
        bool published;
        double start, end;
        bool hasRange;
    };
    const Step steps[] = {
        { 4.0, 8.0, 120.0, true, true, 2.0, 4.0, true },
        { 4.0 + 1e-5, 8.0, 120.0, true, false, 0, 0, false }, // 5e-6 s: throttled
        { 4.0, 8.0, 120.0, false, true, 2.0, 4.0, true },    // the switch toggled
        { 4.0, 8.0, 0.0, false, true, 0.0, 0.0, false },     // tempo 0
        { 8.0, 4.0, 120.0, false, true, 4.0, 2.0, false },   // start after end
    };
    for (const auto& s : steps)
    {
        view.loops.clear();
        rig.playHead.info.setLoopPoints(juce::AudioPlayHead::LoopPoints { s.ppqStart, s.ppqEnd });
        rig.playHead.info.setBpm(s.bpm);
        rig.playHead.info.setIsLooping(s.looping);
        rig.run(0, true);
        rig.deliverHostUiState();
        ASSERT_EQ(view.loops.size(), s.published ? 1u : 0u);
        if (s.published)
        {
            EXPECT_DOUBLE_EQ(view.loops[0].start, s.start);
            EXPECT_DOUBLE_EQ(view.loops[0].end, s.end);
            EXPECT_EQ(view.loops[0].looping, s.looping);
            EXPECT_EQ(view.loops[0].hasRange, s.hasRange);
        }
    }

    // Offline rendering posts nothing.
    rig.processor->setNonRealtime(true);
    view.loops.clear();
    const int stops = view.stopNotifications;
    rig.playHead.info.setBpm(90.0);
    rig.run(0, false);
    rig.deliverHostUiState();
    EXPECT_TRUE(view.loops.empty());
    EXPECT_EQ(view.stopNotifications, stops);
    rig.processor->setNonRealtime(false);

    rig.host.controller().attachedView = nullptr;
}

TEST(AraEditorRenderer, PlaysTheRequestedSpanOnceWithAFadeIn)
{
    // 0.25 s from 1.5 s at 48 kHz: 12000 samples of the region's source, from 0.5 s into it.
    Rig rig;
    auto& dc = rig.host.controller();
    dc.requestPreview(rig.region, 1.5, 1.75, rate, 2);
    juce::int64 played = 0;
    for (int b = 0; b < 30; ++b)
    {
        const auto out = rig.run(0, false);
        for (int i = 0; i < blockSize; ++i, ++played)
        {
            float expected = played < 12000 ? sourceAt(24000 + played) : 0.0f;
            if (b == 0 && i < VocalithEditorRenderer::fadeInSamples)
                expected *= static_cast<float>(i) / VocalithEditorRenderer::fadeInSamples;
            ASSERT_FLOAT_EQ(out.getSample(0, i), expected) << "played " << played;
        }
    }
    // The same request again plays nothing; after a stop it plays anew.
    dc.requestPreview(rig.region, 1.5, 1.75, rate, 2);
    EXPECT_EQ(rig.run(0, false).getMagnitude(0, blockSize), 0.0f);
    dc.stopPreview();
    rig.run(0, false);
    dc.requestPreview(rig.region, 1.5, 1.75, rate, 2);
    EXPECT_FLOAT_EQ(rig.run(0, false).getSample(0, 100), sourceAt(24100));
}

TEST(AraEditorRenderer, ShortBlocksFadeOverTheirLengthAndProcessedAudioIsPreferred)
{
    Rig rig;
    rig.setProcessed(48000, 0.5f);
    rig.host.controller().requestPreview(rig.region, 1.0, 1.1, rate, 2);
    const auto out = rig.run(0, false, 20);
    for (int k = 0; k < 20; ++k)
        ASSERT_FLOAT_EQ(out.getSample(0, k), 0.5f * static_cast<float>(k) / 20.0f);
    EXPECT_FLOAT_EQ(rig.run(0, false, 20).getSample(0, 0), 0.5f);
}

TEST(AraEditorRenderer, OneRendererClaimsAndHostPlaybackResets)
{
    Rig rig;
    auto& dc = rig.host.controller();
    auto second = rig.host.lib().createEditorRenderer();
    second->prepareToPlay(rate, blockSize, 2, juce::AudioProcessor::ProcessingPrecision::singlePrecision);
    second->addPlaybackRegion(rig.region);
    rig.editorRenderer()->addPlaybackRegion(rig.region);
    dc.requestPreview(rig.region, 1.0, 1.5, rate, 2);

    juce::AudioPlayHead::PositionInfo stopped;
    juce::AudioBuffer<float> other(2, blockSize);
    const auto first = rig.run(0, false);
    EXPECT_GT(first.getMagnitude(0, 100, 400), 0.0f);
    other.clear();
    other.setSample(0, 0, 1.0f);
    second->processBlock(other, juce::AudioProcessor::Realtime::yes, stopped);
    EXPECT_EQ(other.getMagnitude(0, blockSize), 0.0f); // the other renderer stays silent
    EXPECT_EQ(dc.previewOwner.load(), rig.editorRenderer());

    // Host playback: the playback renderer's audio passes untouched; the preview resets and
    // plays from its start once the host stops again.
    const auto playing = rig.run(48000, true);
    EXPECT_FLOAT_EQ(playing.getSample(0, 10), sourceAt(10));
    const auto again = rig.run(0, false);
    EXPECT_FLOAT_EQ(again.getSample(0, 100), first.getSample(0, 100));
}

TEST(AraEditorRenderer, PlaysOnWithoutWaitingWhileAPreviewIsBeingPublished)
{
    Rig rig;
    auto& dc = rig.host.controller();
    dc.requestPreview(rig.region, 1.0, 1.5, rate, 2);
    rig.run(0, false);
    {
        const juce::SpinLock::ScopedLockType publishing(dc.getPreviewLock());
        const auto out = rig.run(0, false);
        EXPECT_FLOAT_EQ(out.getSample(0, 10), sourceAt(blockSize + 10));
    }
    EXPECT_FLOAT_EQ(rig.run(0, false).getSample(0, 10), sourceAt(2 * blockSize + 10));
}

TEST(AraEditorRenderer, RegionDestroyedMidPreviewStopsIt)
{
    // The preview's audio was built at request time; the renderer never reads the region, so a
    // region the host destroys mid-preview only ends it (run under the sanitizers).
    Rig rig;
    auto& dc = rig.host.controller();
    dc.requestPreview(rig.region, 1.0, 2.0, rate, 2);
    EXPECT_GT(rig.run(0, false).getMagnitude(0, 100, 400), 0.0f);
    rig.playback()->removePlaybackRegion(rig.region);
    rig.host.removeRegion(rig.region);
    rig.region = nullptr;
    EXPECT_EQ(dc.previewRegion.load(), nullptr);
    for (int b = 0; b < 4; ++b)
        EXPECT_EQ(rig.run(0, false).getMagnitude(0, blockSize), 0.0f);
}

TEST(AraEditorRenderer, SpanOutsideTheRegionIsSilent)
{
    Rig rig;
    auto& dc = rig.host.controller();
    dc.requestPreview(rig.region, 1.0, 1.5, rate, 2);
    rig.run(0, false);
    dc.requestPreview(rig.region, 2.5, 3.0, rate, 2);
    for (int b = 0; b < 3; ++b)
        EXPECT_EQ(rig.run(0, false).getMagnitude(0, blockSize), 0.0f);
}
