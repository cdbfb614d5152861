// The played output while edits render: a thread of the test plays the take through the real
// controller's engine block after block, as a device would, while the message thread nudges notes
// and asks for renders the way the piano roll's Up and Down keys do. Every block must be a stretch
// of the composed take as it stood at some moment: sample for sample where the device runs at the
// take's rate; at another rate finite, and nearTake the take's samples around each output's source
// position (so a block from the wrong place, a stale block or noise shows). Every output channel,
// more of them than a stereo device has, carries the same samples in every block.

#include "engine/AudioEngine.h"
#include "engine/AudioEngineTestAccess.h"
#include "engine/PlayingWhileEditingSupport.h"
#include "engine/Vocoder.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <tuple>
#include <vector>

using message_loop::pumpUntil;

namespace
{
using namespace editing_test;

constexpr int kBlock = 256; // divides the take, so the loop wraps between blocks
constexpr int kOutputs = 3;

struct Block
{
    std::int64_t start = 0;
    std::vector<float> out;
    std::size_t previous = 0; // the take the block before it played
};

// Whether the block, played from source sample `start` at the take's rate, is `take` behind the
// interpolator's two samples of latency; its first two samples come from the history, which may
// hold the take the previous block played.
bool plays(const Block& b, const std::vector<float>& take, const std::vector<float>& previous)
{
    const auto n = static_cast<std::int64_t>(take.size());
    const std::int64_t start = b.start >= n ? 0 : b.start; // at the loop's end the block wraps first
    for (std::size_t i = 0; i < b.out.size(); ++i)
    {
        const std::int64_t at = start + static_cast<std::int64_t>(i) - 2;
        const auto sample = [at](const std::vector<float>& x) {
            return at >= 0 && at < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(at)] : 0.0f;
        };
        if (b.out[i] != sample(take) && ! (i < 2 && b.out[i] == sample(previous)))
            return false;
    }
    return true;
}

// Whether each sample of the block, played from source sample `start` at `ratio` source samples
// per output sample, lies within the take's samples around its source position, with room for the
// interpolator's overshoot. Its first samples may blend in the previous take from the history; at
// the loop's end the position goes back to 0 at a point known only to a sample or two.
bool staysNear(const Block& b, const std::vector<float>& take, const std::vector<float>& previous, double ratio)
{
    const auto n = static_cast<std::int64_t>(take.size());
    const auto range = [](const std::vector<float>& x, double position, float& lo, float& hi) {
        const auto centre = static_cast<std::int64_t>(std::floor(position));
        for (std::int64_t j = centre - 6; j <= centre + 3; ++j)
        {
            const float v = j >= 0 && j < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(j)] : 0.0f;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    const auto within = [](float v, float lo, float hi) {
        const float room = 0.25f * (hi - lo) + 1e-6f;
        return v >= lo - room && v <= hi + room;
    };
    const double start = b.start >= n ? 0.0 : static_cast<double>(b.start);
    for (std::size_t i = 0; i < b.out.size(); ++i)
    {
        const double position = start + static_cast<double>(i) * ratio;
        bool nearTake = false;
        for (const double p : { position, position - static_cast<double>(n) })
        {
            if (p < -8.0 || (p != position && position < static_cast<double>(n) - 8.0))
                continue;
            float lo = 0.0f, hi = 0.0f;
            range(take, p, lo, hi);
            if (i < 6)
                range(previous, p, lo, hi);
            nearTake = nearTake || within(b.out[i], lo, hi);
        }
        if (! nearTake)
            return false;
    }
    return true;
}

// The index of the first take from `from` on that the block plays, or -1: exactly at the take's
// rate (ratio 1), nearTake its samples at another.
int findTake(const Block& b, const std::vector<Take>& takes, double ratio)
{
    for (std::size_t k = b.previous; k < takes.size(); ++k)
        if (ratio == 1.0 ? plays(b, *takes[k], *takes[b.previous]) : staysNear(b, *takes[k], *takes[b.previous], ratio))
            return static_cast<int>(k);
    return -1;
}

juce::String describe(const Block& b, const std::vector<Take>& takes)
{
    const auto& newest = *takes.back();
    juce::String s;
    s << "block from sample " << static_cast<int>(b.start) << ":";
    for (std::size_t i = 0; i < std::min<std::size_t>(b.out.size(), 6); ++i)
    {
        const auto at = (b.start >= static_cast<std::int64_t>(newest.size()) ? 0 : b.start) + static_cast<std::int64_t>(i) - 2;
        s << " " << b.out[i] << " (newest take " << (at >= 0 ? newest[static_cast<std::size_t>(at)] : 0.0f) << ")";
    }
    return s;
}

// The device's rate, and the take's length in frames: within one sample block, or over several
// slices of one allocation as an open holds a take.
class PlayingWhileEditing : public ::testing::TestWithParam<std::tuple<double, int>>
{
protected:
    const juce::ScopedJuceInitialiser_GUI juceInit;
    vocoder_test::ScopedVocoderLog log;
};
} // namespace

// Nudges two notes three times while playing, many times over, as in: click a note, Up, Up, click
// another, Down; each nudge asks for a render at once, so renders are cancelled, re-run and merged
// while the engine plays.
TEST_P(PlayingWhileEditing, EveryPlayedBlockIsTheComposedTakeOfSomeMoment)
{
    const auto [deviceRate, frames] = GetParam();
    const double ratio = kTakeRate / deviceRate;
    constexpr int kRuns = 30;

    EditedTake edited(frames);
    ASSERT_TRUE(edited.modelLoaded);
    AudioEngine& engine = edited.engine();
    Takes& takes = edited.takes;
    engine.prepareToPlay(kBlock, deviceRate);
    engine.loadWaveform(edited.project().audioData.waveform, kTakeRate, false);
    engine.setLoopRange(0.0, engine.getDuration());
    engine.play();

    // The device's thread: plays without pause, checks what it can at once and keeps the rest.
    std::atomic<bool> stop { false };
    std::atomic<std::int64_t> blocks { 0 };
    std::vector<Block> unmatched;
    juce::String outOfBounds;
    juce::String unwritten;
    std::thread device([&] {
        juce::AudioBuffer<float> out(kOutputs, kBlock);
        std::size_t previous = 0;
        while (! stop.load())
        {
            Block b;
            b.start = AudioEngineTestAccess::positionSamples(engine);
            b.previous = previous;
            // What a device's buffer may hold before the callback: anything.
            for (int c = 0; c < kOutputs; ++c)
                std::fill_n(out.getWritePointer(c), kBlock, std::numeric_limits<float>::quiet_NaN());
            engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, 0, kBlock));
            ++blocks;
            b.out.assign(out.getReadPointer(0), out.getReadPointer(0) + kBlock);
            for (int c = 1; c < kOutputs && unwritten.isEmpty(); ++c)
                if (! std::equal(b.out.begin(), b.out.end(), out.getReadPointer(c)))
                    unwritten << "output " << c << " of a block from " << static_cast<int>(b.start)
                              << " differs from output 0";

            const float limit = 1.5f * takes.getPeak();
            for (std::size_t i = 0; i < b.out.size() && outOfBounds.isEmpty(); ++i)
                if (! std::isfinite(b.out[i]) || std::abs(b.out[i]) > limit)
                    outOfBounds << "sample " << static_cast<int>(i) << " of a block from " << static_cast<int>(b.start)
                                << " is " << b.out[i] << " (the takes' peak is " << takes.getPeak() << ")";
            const bool idle = AudioEngineTestAccess::positionSamples(engine) == b.start
                              && std::all_of(b.out.begin(), b.out.end(), [](float x) { return x == 0.0f; });
            if (idle)
                continue; // the lock was busy: a silent block that plays nothing
            const int k = findTake(b, takes.snapshot(), ratio);
            if (k >= 0)
                previous = static_cast<std::size_t>(k);
            else if (unmatched.size() < 10000)
                unmatched.push_back(std::move(b)); // perhaps a take not yet listed: checked at the end
        }
    });

    const int edits = edited.edit(kRuns);
    const auto played = blocks.load();
    ASSERT_TRUE(pumpUntil([&] { return blocks.load() > played + 1000; }));
    stop.store(true);
    device.join();

    EXPECT_TRUE(engine.isPlaying());
    EXPECT_TRUE(outOfBounds.isEmpty()) << outOfBounds;
    EXPECT_TRUE(unwritten.isEmpty()) << unwritten;
    const auto all = takes.snapshot();
    EXPECT_GE(all.size(), 2u) << "no render reached the engine";
    // A long take's renders recomposed blocks past its first too.
    if (edited.project().audioData.waveform.getNumSamples() > SampleBlocks::kBlockSize)
    {
        EXPECT_FALSE(std::equal(all.front()->begin() + SampleBlocks::kBlockSize, all.front()->end(),
                                all.back()->begin() + SampleBlocks::kBlockSize))
            << "the renders changed only the first block";
    }
    int failures = 0;
    juce::String first;
    for (const auto& b : unmatched)
        if (findTake(b, all, ratio) < 0 && failures++ == 0)
            first = describe(b, all);
    EXPECT_EQ(failures, 0) << "of " << blocks.load() << " blocks over " << edits << " edits while playing; first "
                           << first;
    RecordProperty("edits", edits);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, PlayingWhileEditing,
                         ::testing::Combine(::testing::Values(44100.0, 48000.0), ::testing::Values(kFrames, 840)),
                         [](const auto& info) {
                             return "At" + std::to_string(static_cast<int>(std::get<0>(info.param))) + "Frames"
                                    + std::to_string(std::get<1>(info.param));
                         });
