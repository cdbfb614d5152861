// Realtime playback in the host: conversion to the host rate, placing the take at the host's
// position (jitter, seeks, no position), pass-through outside the take, channel mapping, the
// refresh request, the background render, and an audio thread that neither allocates nor waits
// for long while a 10-minute take is rebuilt.

#include "engine/PluginTransportController.h"
#include "engine/RealtimePitchProcessor.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/TransportTestSupport.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace transport_test;
using PositionInfo = juce::AudioPlayHead::PositionInfo;

namespace
{
// Neither a ramp value, which is at least 0, nor silence, so a sample that still holds it is input
// that was passed through.
constexpr float inputMarker = -7.0f;

// A take whose sample k holds the value k, so a block's first sample tells where it was read.
Project rampProject(int length, int channels = 1, int rate = 48000)
{
    Project project;
    project.audioData.sampleRate = rate;
    project.audioData.waveform.setSize(channels, length);
    // Channel 1 starts at 100000, so a value names both its channel and its position: 100015 is
    // sample 15 of channel 1. This holds for takes of up to 100000 samples, and floats hold whole
    // numbers of this size exactly.
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            project.audioData.waveform.setSample(ch, i, static_cast<float>(i + ch * 100000));
    return project;
}

juce::AudioBuffer<float> inputBlock(int channels, int size)
{
    juce::AudioBuffer<float> block(channels, size);
    for (int ch = 0; ch < channels; ++ch)
        juce::FloatVectorOperations::fill(block.getWritePointer(ch), inputMarker, size);
    return block;
}
} // namespace

//==============================================================================
TEST(RealtimePlaybackRate, ConvertsLinearlyToTheHostRate)
{
    juce::AudioBuffer<float> tiny(1, 3);
    tiny.setSample(0, 0, 0.0f);
    tiny.setSample(0, 1, 1.0f);
    tiny.setSample(0, 2, 2.0f);
    // Ratio 2/3: four samples at 0, 2/3, 4/3 and 2 (the last one taken as is).
    const auto up = RealtimePitchProcessor::convertToHostRate(tiny, 2, 3.0);
    // Three samples at rate 2 would be 4.5 samples at rate 3; the expected length is the whole 4.
    ASSERT_EQ(up.getNumSamples(), 4);
    const float expected[] = { 0.0f, 2.0f / 3.0f, 4.0f / 3.0f, 2.0f };
    for (int j = 0; j < 4; ++j)
        EXPECT_NEAR(up.getSample(0, j), expected[j], 1e-6f) << j;

    const auto take = rampProject(44100, 2, 44100);
    const auto converted = RealtimePitchProcessor::convertToHostRate(take.audioData.waveform.toBuffer(), 44100, 48000.0);
    ASSERT_EQ(converted.getNumSamples(), 48000);
    ASSERT_EQ(converted.getNumChannels(), 2);
    // Output 1234 lies at 1234 * 0.91875 = 1133.7375 in the take. The last index, 47999, is left
    // out because it lies at 44099.08, beyond the take's last sample, where there is no right
    // neighbour to interpolate with. The tolerance leaves room for float steps of about 0.008 near
    // 100000.
    for (int j : { 0, 1, 1234, 47998 })
        EXPECT_NEAR(converted.getSample(1, j), 100000.0 + j * 44100.0 / 48000.0, 0.02) << j;

    // Rates less than 1 Hz apart count as equal. Had this been interpolated, output 44099 would
    // lie near position 44098.1, so the exact 44099 shows that the samples were taken unchanged.
    const auto same = RealtimePitchProcessor::convertToHostRate(take.audioData.waveform.toBuffer(), 44100, 44100.9);
    ASSERT_EQ(same.getNumSamples(), 44100);
    EXPECT_EQ(same.getSample(0, 44099), 44099.0f);
}

//==============================================================================
TEST(RealtimePlaybackPlacement, PlaysTheTakeAtTheHostPosition)
{
    constexpr int block = 64;
    constexpr int length = 10000;
    const auto playingAt = [](juce::int64 s) { return std::optional<PositionInfo>(ScriptedPlayHead::at(s, {}, true)); };
    const auto stoppedAt = [](juce::int64 s) { return std::optional<PositionInfo>(ScriptedPlayHead::at(s, {}, false)); };
    const auto playingNoTime = std::optional<PositionInfo>(ScriptedPlayHead::at({}, {}, true));
    // Becomes a null position pointer in the call below, unlike playingNoTime, which is a position
    // that carries no time.
    const std::optional<PositionInfo> none;
    struct Case
    {
        const char* name;
        std::vector<std::optional<PositionInfo>> blocks;
        std::vector<int> expectedStarts; // -1: the input passed through; -2: fading in after a jump
    };
    // A jump fades in over 240 samples (5 ms): the fourth block after it starts in place.
    const auto after = [&](juce::int64 s) {
        return std::vector<std::optional<PositionInfo>> { playingAt(s), playingAt(s + 64), playingAt(s + 128),
                                                          playingAt(s + 192), playingAt(s + 256) };
    };
    const auto join = [](std::vector<std::optional<PositionInfo>> a, const std::vector<std::optional<PositionInfo>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // In the first case the take should go on at 64 and the host says 128: 64 off is tolerated. In
    // the second it says 129, 65 off, so the take jumps there, and four blocks later it starts at
    // 129 + 256 = 385. In the third the host is 48 behind twice, at 16 and then at 80; the first
    // is played through at 64, the second is followed, giving 80 + 256 = 336.
    const Case cases[] = {
        { "jitter up to the block size is ignored, a seek followed", join({ playingAt(0), playingAt(64 + 64) }, after(1000)), { 0, 64, -2, -2, -2, -2, 1256 } },
        { "jitter of 65 is a jump", join({ playingAt(0) }, after(64 + 65)), { 0, -2, -2, -2, -2, 385 } },
        // The host moved 48 samples back and plays on from there: after one block of doubt the
        // take follows the host again, not 48 samples ahead of it for the rest of the play.
        { "a small move the host keeps is followed", join({ playingAt(0), playingAt(64 - 48) }, after(128 - 48)),
          { 0, 64, -2, -2, -2, -2, 336 } },
        { "playing without a time: from 0 on, block after block", { playingNoTime, playingNoTime, playingNoTime }, { 0, 64, 128 } },
        { "stopped host position is played as is", { playingAt(500), stoppedAt(20) }, { 500, 20 } },
        { "no position at all continues after a playing block", { playingAt(500), none }, { 500, 564 } },
        { "seconds only, rounded", { std::optional<PositionInfo>(ScriptedPlayHead::at({}, 10.5 / 48000.0, true)) }, { 11 } },
        { "before the start and after the end pass through", { playingAt(-100), playingAt(length), playingAt(length + 5) }, { -1, -1, -1 } },
    };
    Project take = rampProject(length);
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh processor for each case, so that no position or fade carries over from the case
        // before.
        RealtimePitchProcessor processor;
        processor.prepareToPlay(hostRate, block);
        processor.setProject(&take);
        // Ready as soon as setProject returns: this way of binding does its conversion within the
        // call.
        ASSERT_TRUE(processor.isReady());
        for (std::size_t b = 0; b < c.blocks.size(); ++b)
        {
            auto buffer = inputBlock(1, block);
            const auto& position = c.blocks[b];
            const bool rendered = processor.processBlock(buffer, buffer, position ? &*position : nullptr);
            EXPECT_EQ(rendered, c.expectedStarts[b] != -1) << "block " << b;
            // During a fade the first sample is a blend of two places, so only the return value is
            // checked there.
            if (c.expectedStarts[b] != -2)
            {
                EXPECT_EQ(buffer.getSample(0, 0), c.expectedStarts[b] >= 0 ? static_cast<float>(c.expectedStarts[b]) : inputMarker)
                    << "block " << b;
            }
        }
    }
}

TEST(RealtimePlaybackPlacement, ALocateWhilePlayingCrossfadesFromThePlaceItLeft)
{
    // The host moves from 64 to 5000 while playing, in blocks of 64 and of 512: no step between
    // two samples comes near the jump of 4936 (a click), and once the fade is over the new place
    // plays exactly.
    for (const int block : { 64, 512 })
    {
        SCOPED_TRACE(block);
        Project take = rampProject(20000);
        RealtimePitchProcessor processor;
        processor.prepareToPlay(hostRate, block);
        processor.setProject(&take);
        std::vector<float> played;
        juce::int64 at = 0;
        for (int b = 0; b < 8; ++b)
        {
            if (b == 1)
                at = 5000;
            // Input and output are the same buffer here, so the markers are overwritten only where
            // the take was rendered.
            auto buffer = inputBlock(1, block);
            const auto position = ScriptedPlayHead::at(at, {}, true);
            ASSERT_TRUE(processor.processBlock(buffer, buffer, &position));
            for (int i = 0; i < block; ++i)
                played.push_back(buffer.getSample(0, i));
            at += block;
        }
        float largestStep = 0.0f;
        for (size_t i = 1; i < played.size(); ++i)
            largestStep = std::max(largestStep, std::abs(played[i] - played[i - 1]));
        // Spread evenly over 240 samples, a jump of 4936 adds about 21 per sample to the ramp's
        // own step of 1. The limit of 100 leaves room for a steeper fade curve and still catches a
        // hard cut.
        EXPECT_LT(largestStep, 100.0f);
        EXPECT_EQ(played.back(), static_cast<float>(at - 1));
        // The fade covers samples 0 to 239 after the jump, so this is the first one past it. With
        // blocks of 64 it falls in the fourth block after the jump, with blocks of 512 in the
        // middle of the first, so the fade must not depend on block borders.
        EXPECT_EQ(played[static_cast<size_t>(block + 240)], static_cast<float>(5000 + 240));
    }
}

TEST(RealtimePlaybackPlacement, TheBlockThatReachesTheEndIsFilledWithSilence)
{
    Project take = rampProject(1000);
    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, 64);
    processor.setProject(&take);
    auto buffer = inputBlock(1, 64);
    const auto position = ScriptedPlayHead::at(990, {}, true);
    ASSERT_TRUE(processor.processBlock(buffer, buffer, &position));
    // Samples 990 to 999 fill the first ten places. The other 54 must be 0 and not the marker: a
    // block that begins inside the take is rendered as a whole, with no input mixed in behind the
    // end.
    EXPECT_EQ(buffer.getSample(0, 9), 999.0f);
    EXPECT_EQ(buffer.findMinMax(0, 10, 54), juce::Range<float>(0.0f, 0.0f));
}

TEST(RealtimePlaybackPlacement, AMonoTakeReachesEveryOutputChannel)
{
    struct Case
    {
        int takeChannels;
        int outputChannels;
        std::vector<int> expectedSource; // per output channel, -1 silence
    };
    // A mono take is copied to each output, whereas a stereo take keeps its channels apart: a
    // third output stays silent, and a single output gets channel 0 alone with no mixing down.
    const Case cases[] = {
        { 1, 1, { 0 } }, { 1, 2, { 0, 0 } }, { 1, 3, { 0, 0, 0 } }, { 2, 2, { 0, 1 } }, { 2, 3, { 0, 1, -1 } }, { 2, 1, { 0 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.takeChannels << " take channels, " << c.outputChannels << " outputs");
        Project take = rampProject(1000, c.takeChannels);
        RealtimePitchProcessor processor;
        processor.prepareToPlay(hostRate, 32);
        processor.setProject(&take);
        // Input and output are separate buffers here, so what the output holds was written by the
        // processor. Silence in the spare channel also shows that the input does not leak into it.
        const auto input = inputBlock(c.outputChannels, 32);
        juce::AudioBuffer<float> output(c.outputChannels, 32);
        const auto position = ScriptedPlayHead::at(10, {}, true);
        ASSERT_TRUE(processor.processBlock(input, output, &position));
        for (int ch = 0; ch < c.outputChannels; ++ch)
        {
            const auto source = c.expectedSource[static_cast<std::size_t>(ch)];
            // Position 10 plus offset 5 is take sample 15, so channel 0 gives 15 and channel 1
            // gives 100015.
            EXPECT_EQ(output.getSample(ch, 5), source < 0 ? 0.0f : 15.0f + static_cast<float>(source) * 100000.0f) << "channel " << ch;
        }
    }
}

//==============================================================================
TEST(RealtimePlaybackBinding, WithoutPlayableAudioTheInputPassesThrough)
{
    const auto position = ScriptedPlayHead::at(0, {}, true);
    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, 16);
    auto buffer = inputBlock(2, 16);
    EXPECT_FALSE(processor.processBlock(buffer, buffer, &position)) << "unbound";

    Project empty;
    processor.setProject(&empty);
    EXPECT_FALSE(processor.isReady());
    // Starts with no channels at all: passing the input through has to give the output the input's
    // shape before copying it.
    juce::AudioBuffer<float> output;
    EXPECT_FALSE(processor.processBlock(buffer, output, &position));
    EXPECT_EQ(output.getNumChannels(), 2);
    EXPECT_EQ(output.getSample(1, 15), inputMarker);
}

TEST(RealtimePlaybackBinding, ARefreshRequestedAnywhereIsCarriedOutOnTheMessageThread)
{
    Project take = rampProject(1000);
    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, 16);
    processor.setProject(&take);
    // Changed after the binding, so the processor has to go back to the take to pick it up.
    take.audioData.waveform.setSample(0, 0, 42.0f);

    EXPECT_FALSE(processor.refreshIfRequested());
    // Joined at once, so the request is certainly in place before it is looked for.
    std::thread([&] { processor.requestRefresh(); }).join();
    EXPECT_TRUE(processor.refreshIfRequested());
    // The refresh used up the request; a second call finds nothing to do.
    EXPECT_FALSE(processor.refreshIfRequested());

    auto buffer = inputBlock(1, 16);
    const auto position = ScriptedPlayHead::at(0, {}, false);
    // Played without any waiting or pumping: the rebuild was finished when refreshIfRequested
    // returned. The host is stopped at 0, so sample 0 is read directly.
    ASSERT_TRUE(processor.processBlock(buffer, buffer, &position));
    EXPECT_EQ(buffer.getSample(0, 0), 42.0f);
}

//==============================================================================
TEST(RealtimePlaybackComputation, RendersTheProjectWithTheVocoderOrKeepsWhatItHad)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    vocoder_test::ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(vocoder_test::fixture("vocoder_sine.onnx")));

    constexpr int frames = 40;
    Project project;
    project.audioData.waveform.setSize(2, frames * 512);
    // The take itself is silent, so any level measured later must come from the vocoder's render.
    project.audioData.waveform.clear();
    project.audioData.melSpectrogram = vocoder_test::flatMel(frames);
    project.audioData.basePitch.assign(frames, 57.0f);
    project.audioData.deltaPitch.assign(frames, 0.0f);

    RealtimePitchProcessor processor;
    processor.prepareToPlay(44100.0, 512);
    processor.bind(&project, &vocoder);
    processor.startComputation();
    // The computation runs in the background and the message loop has to turn while it finishes,
    // so this pumps instead of blocking.
    ASSERT_TRUE(pumpUntil([&] { return ! processor.isComputing(); }));
    ASSERT_TRUE(processor.isReady());

    // Gives the peak of one block, or -1 where the input passed through, a value no magnitude can
    // have. The position is a stopped one, so probes far apart are played as they are, without the
    // fade of a jump.
    const auto peakAt = [&](juce::int64 start, int channel)
    {
        auto buffer = inputBlock(2, 512);
        const auto position = ScriptedPlayHead::at(start, {}, false);
        return processor.processBlock(buffer, buffer, &position) ? buffer.getMagnitude(channel, 0, 512) : -1.0f;
    };
    const float loud = peakAt(10 * 512, 1);
    EXPECT_GT(loud, 0.05f);
    // Sample 40 * 512 = 20480 is the first past the render, so the input passes there.
    EXPECT_LT(peakAt(frames * 512, 0), 0.0f) << "the render is frames x 512 samples long";

    project.volume = -6.0f;
    processor.startComputation();
    ASSERT_TRUE(pumpUntil([&] { return ! processor.isComputing(); }));
    // The volume is in decibels and takes effect with a new render: -6 dB is a factor of about
    // 0.501. Comparing with the first peak keeps the check independent of the model's own level.
    EXPECT_NEAR(peakAt(10 * 512, 1) / loud, std::pow(10.0f, -6.0f / 20.0f), 1e-3f);

    // A failure inside the render only ends the computation; the previous audio stays.
    const auto before = peakAt(10 * 512, 0);
    {
        // The scope lasts until the computation has ended, so the failure can strike anywhere in
        // the render and is lifted before the checks below.
        const alloc_counter::ScopedAllocationFailure failure(2000);
        processor.startComputation();
        ASSERT_TRUE(pumpUntil([&] { return ! processor.isComputing(); }));
    }
    EXPECT_TRUE(processor.isReady());
    EXPECT_FLOAT_EQ(peakAt(10 * 512, 0), before);
}

//==============================================================================
TEST(RealtimePlaybackThreads, TheAudioThreadNeverAllocatesWhileATenMinuteTakeIsRebuilt)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int block = 512;
    // 26,460,000 samples, which keeps each rebuild busy long enough for audio blocks to run beside
    // it.
    constexpr int takeLength = 10 * 60 * 44100;
    Project take;
    take.audioData.waveform.setSize(1, takeLength);
    take.audioData.waveform.fillRange(0, 0, takeLength, 0.25f);

    RealtimePitchProcessor processor;
    processor.prepareToPlay(hostRate, block);
    processor.setProject(&take);

    // Playing, with a report in many blocks: tempo, loop and stop changes.
    ScriptedPlayHead head;
    std::vector<juce::Optional<PositionInfo>> script;
    for (int i = 0; i < 400; ++i)
    {
        // Every 50th block is a stopped one, starting with block 49. Tempo and loop end change
        // from block to block, so the transport has something new to report nearly all the time.
        auto info = ScriptedPlayHead::at(static_cast<juce::int64>(i) * block, {}, i % 50 != 49);
        info.setBpm(100.0 + i % 7);
        info.setLoopPoints(juce::AudioPlayHead::LoopPoints { 0.0, 4.0 + i % 3 });
        script.push_back(info);
    }
    head.setScript(script);

    PluginTransportController transport;
    // Allocated before the thread starts, because an allocation inside the callback would be
    // counted against it.
    juce::AudioBuffer<float> buffer(2, block);
    std::atomic<int> rendered { 0 };
    std::atomic<bool> messageWorkDone { false };
    AudioThread audio(block, 40,
                      [&](int)
                      {
                          transport.processBlock(&head, hostRate);
                          const auto position = head.getPosition();
                          buffer.clear();
                          if (processor.processBlock(buffer, buffer, position ? &*position : nullptr))
                              ++rendered;
                      },
                      [&] { return ! messageWorkDone.load(); });

    // Set while the audio thread is already running, so that exchanging callbacks is covered by
    // the allocation count as well.
    transport.setPlayStateCallback([](bool) {});
    transport.setPositionCallback([](double) {});
    transport.getHostSync().setTempoCallback([](const auto&) {});
    transport.getHostSync().setLoopCallback([](const auto&) {});
    for (int i = 0; i < 2; ++i)
    {
        processor.invalidate();
        // The condition is never true, so this pumps for its full time limit and lets reports be
        // delivered between the rebuilds.
        pumpUntil([&] { return false; }, 30);
    }
    // Raised only after both rebuilds, so the audio thread has been running beside all of them.
    messageWorkDone.store(true);
    audio.join();
    drainMessageQueue();

    EXPECT_EQ(audio.allocations(), 0u);
    // Without this, a thread that merely passed its input through would also meet the count of
    // zero allocations.
    EXPECT_GT(rendered.load(), 0);
    EXPECT_TRUE(processor.isReady());
}

// A rebuild after an edit converts the whole take again; until the new audio is there, the audio
// of the same length, rate and offset keeps playing instead of the unedited input.
TEST(RealtimePlaybackThreads, ARebuildOfTheSameShapeKeepsThePreviousAudioPlaying)
{
    constexpr int takeLength = 2 * 60 * 44100;
    Project take;
    take.audioData.sampleRate = 44100;
    // Two minutes at 44100 Hz played at 48000 Hz: the rates differ, so each rebuild has to convert
    // 5,292,000 samples and leaves time for blocks to fall into it.
    take.audioData.waveform.setSize(1, takeLength);
    take.audioData.waveform.fillRange(0, 0, takeLength, 0.25f);

    RealtimePitchProcessor processor;
    processor.prepareToPlay(48000.0, 512);
    processor.setProject(&take);
    ASSERT_TRUE(processor.isReady());

    std::atomic<bool> stop { false }, rebuilding { false };
    std::atomic<int> duringRebuild { 0 }, passedThrough { 0 };
    std::thread audio([&] {
        auto input = inputBlock(1, 512);
        juce::AudioBuffer<float> output(1, 512);
        const auto position = ScriptedPlayHead::at(48000, {}, true);
        while (! stop.load())
        {
            const bool wasRebuilding = rebuilding.load();
            const bool played = processor.processBlock(input, output, &position);
            // The flag is read before and after the block, so one that began before a rebuild or
            // ended after it is not counted. Only these blocks can tell whether the earlier audio
            // stays in place.
            if (wasRebuilding && rebuilding.load())
            {
                ++duringRebuild;
                if (! played)
                    ++passedThrough;
            }
        }
    });
    // How many blocks meet a rebuild depends on the scheduler, so edits are repeated until 20 have
    // been counted, 50 times at most.
    for (int i = 0; i < 50 && duringRebuild.load() < 20; ++i)
    {
        take.audioData.waveform.setSample(0, 0, 0.1f * static_cast<float>(i)); // an edit
        rebuilding.store(true);
        // The flag encloses exactly this call, during which the new audio is made. The edit
        // changes one sample and leaves length, rate and offset alone, which is what allows the
        // old audio to go on.
        processor.invalidate();
        rebuilding.store(false);
    }
    stop.store(true);
    audio.join();
    // If no block had met a rebuild, the zero expected below would prove nothing.
    EXPECT_GT(duringRebuild.load(), 0);
    EXPECT_EQ(passedThrough.load(), 0) << "of " << duringRebuild.load() << " blocks during rebuilds";
}

// A view that opens on a take binds the player without waiting for the take's conversion to the
// host rate: the conversion runs on the rebuild worker, held here at a gate, while the user or the
// host starts something else. Whatever came last is what plays once the worker is done; the
// held result is dropped.
TEST(RealtimePlaybackThreads, ABindInTheBackgroundReturnsAtOnceAndTheNewestBindingPlays)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    constexpr int length = 48000;
    struct Case
    {
        const char* name;
        // Runs on the test's thread while the first conversion is held at the gate, and plays the
        // part of whatever overtakes it.
        std::function<void(RealtimePitchProcessor&, Project& first, Project& second)> meanwhile;
        float expected; // the first sample played at `at`; the input marker: the input passes through
        juce::int64 at = 0;
    };
    const auto withValue = [](Project& p, float value) { p.audioData.waveform.setSample(0, 0, value); };
    // The first sample tells which binding plays: 11 is the first take as bound, 33 the same take
    // after its edit, 22 the second take. In every case but the first, hearing 11 would mean that
    // the held result had replaced something newer.
    const Case cases[] = {
        { "nothing", [](RealtimePitchProcessor&, Project&, Project&) {}, 11.0f },
        { "another take bound in the background",
          [](RealtimePitchProcessor& rt, Project&, Project& second) { rt.bindInBackground(&second, nullptr); }, 22.0f },
        { "an edit rebuilt from a snapshot",
          [&](RealtimePitchProcessor& rt, Project& first, Project&) {
              withValue(first, 33.0f);
              rt.invalidateFrom(std::make_shared<const Project>(first));
          },
          33.0f },
        { "a state restore binds another take at once",
          [](RealtimePitchProcessor& rt, Project&, Project& second) { rt.setProject(&second); }, 22.0f },
        { "the view goes", [](RealtimePitchProcessor& rt, Project&, Project&) { rt.setProject(nullptr); }, inputMarker },
        // Host position 96000 at 96 kHz is the take's sample 44100; at 48 kHz it lies past the end.
        { "the host changes its rate", [](RealtimePitchProcessor& rt, Project&, Project&) { rt.prepareToPlay(96000.0, 16); },
          44100.0f, 96000 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Takes at 44100 Hz against a host at 48000 Hz, so binding really needs a conversion.
        // Output 0 lies exactly on take sample 0, so the marked values come through unchanged.
        Project first = rampProject(length, 1, 44100);
        Project second = rampProject(length, 1, 44100);
        withValue(first, 11.0f);
        withValue(second, 22.0f);

        RealtimePitchProcessor processor;
        processor.prepareToPlay(hostRate, 16);
        // Both are shared and captured by value, so they live as long as the hook does, whichever
        // thread runs it last.
        auto gate = std::make_shared<Gate>();
        auto held = std::make_shared<std::atomic<bool>>(true);
        processor.setRebuildHookForTesting([gate, held] {
            // Only the first rebuild finds true here and waits; one started later by the case
            // passes straight through.
            if (held->exchange(false))
                gate->wait();
        });
        processor.bindInBackground(&first, nullptr);
        ASSERT_TRUE(gate->waitUntilReached()) << "the conversion runs on the worker";

        // Until the swap the input passes: nothing of another shape plays.
        auto buffer = inputBlock(1, 16);
        const auto position = ScriptedPlayHead::at(0, {}, true);
        EXPECT_FALSE(processor.processBlock(buffer, buffer, &position));

        // The order matters: the newer action has to happen while the old conversion is still
        // held, and only then may the gate open and let the outdated result arrive.
        c.meanwhile(processor, first, second);
        gate->open();
        // Waits for the rebuilds to settle, and the drain after it runs what they may have posted,
        // so a late swap would already have happened when the block is played.
        ASSERT_TRUE(pumpUntil([&] { return ! processor.isRebuildPending(); }));
        drainMessageQueue();

        // Filled with markers again, so that a pass-through is recognised in the case where the
        // view is gone.
        buffer = inputBlock(1, 16);
        const auto at = ScriptedPlayHead::at(c.at, {}, true);
        processor.processBlock(buffer, buffer, &at);
        EXPECT_EQ(buffer.getSample(0, 0), c.expected);
    }
}
