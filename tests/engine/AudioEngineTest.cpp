// The playback engine's block rules, driven by calling prepareToPlay and getNextAudioBlock
// directly: ends and wraps inside a block, the busy lock, gain and setter clamps, reloads with and
// without the kept position, range updates, and the reports the message thread delivers.

#include "engine/AudioEngine.h"
#include "engine/AudioEngineTestAccess.h"
#include "engine/PlaybackController.h"
#include "support/AllocationCounter.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using Access = AudioEngineTestAccess;

namespace
{
// Rate of every source buffer here. Tests that also prepare the engine with it get a speed ratio
// of 1, so their output can be compared exactly.
constexpr int rate = 44100;

using message_loop::pumpUntil;

// Sample i holds i + 1, so every played sample names the source sample it came from.
juce::AudioBuffer<float> countingBuffer(int length, int channels = 1)
{
    // Counting from 1 keeps 0 free to mean silence. A float holds whole numbers of this size
    // exactly, so tests may compare with ==.
    juce::AudioBuffer<float> b(channels, length);
    for (int ch = 0; ch < channels; ++ch)
        for (int i = 0; i < length; ++i)
            b.setSample(ch, i, static_cast<float>(i + 1));
    return b;
}

// Values lie in [-1, 1) and depend only on the seed. Tests give each new piece of content its own
// seed, so samples left over from an older load show up as a mismatch.
juce::AudioBuffer<float> noiseBuffer(int length, int seed)
{
    juce::Random random(seed);
    juce::AudioBuffer<float> b(1, length);
    for (int i = 0; i < length; ++i)
        b.setSample(0, i, random.nextFloat() * 2.0f - 1.0f);
    return b;
}

// A whole buffer played from its start at its own rate (see run below).
std::vector<float> played(const juce::AudioBuffer<float>& b)
{
    // The two leading zeros are the interpolator's latency, so the buffer's last two samples drop
    // out and the result is as long as the buffer. The buffer must hold at least two samples.
    std::vector<float> v { 0.0f, 0.0f };
    v.insert(v.end(), b.getReadPointer(0), b.getReadPointer(0) + b.getNumSamples() - 2);
    return v;
}

// Renders blocks into a two-channel buffer, checks the channels agree, returns channel 0.
std::vector<float> render(AudioEngine& engine, int numSamples, int blockSize = 256)
{
    std::vector<float> result;
    juce::AudioBuffer<float> out(2, blockSize);
    for (int done = 0; done < numSamples; done += blockSize)
    {
        // The last block may be shorter: 300 samples in blocks of 256 render as 256 and 44.
        const int n = std::min(blockSize, numSamples - done);
        out.clear();
        out.setSample(0, 0, 99.0f); // stale content must not survive
        engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, 0, n));
        for (int i = 0; i < n; ++i)
        {
            // An ASSERT would not compile here, as it returns without a value; a mismatch is
            // recorded and rendering goes on.
            EXPECT_EQ(out.getSample(0, i), out.getSample(1, i)) << "channels differ at " << done + i;
            result.push_back(out.getSample(0, i));
        }
    }
    return result;
}

// Seconds that truncate to sample i.
double at(int i)
{
    // The half sample keeps rounding from landing one sample too low: i / rate times rate may come
    // out just under i and truncate to i - 1. An index at or past the buffer's length ends up
    // clamped to the end by seek and setLoopRange.
    return (i + 0.5) / rate;
}

// Covers source samples from (included) to to (excluded), by value: range(298, 398) holds 299 up
// to 398.
std::vector<float> range(int from, int to)
{
    std::vector<float> v;
    for (int i = from; i < to; ++i)
        v.push_back(static_cast<float>(i + 1));
    return v;
}

// What a run from source sample `from` towards `to` plays: the interpolator starts from an empty
// history, so its two samples of latency come out as silence and the last two before `to` are
// never reached. Cut to `count` samples when given.
std::vector<float> run(int from, int to, int count = -1)
{
    // run(250, 300) is 0, 0, 251 up to 298: 50 values, one for each source sample passed. Because
    // the length equals the distance, runs can be joined to describe wraps. The span must be at
    // least two samples long.
    std::vector<float> v { 0.0f, 0.0f };
    const auto rest = range(from, to - 2);
    v.insert(v.end(), rest.begin(), rest.end());
    // resize would pad with zeros if count were larger than the run, which would read as expected
    // silence, so count should stay within to - from.
    if (count >= 0)
        v.resize(static_cast<std::size_t>(count));
    return v;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts)
{
    std::vector<float> v;
    for (const auto& p : parts)
        v.insert(v.end(), p.begin(), p.end());
    return v;
}

// Filled by the engine's callbacks while a test pumps the message loop on its own thread, so the
// fields need no lock.
struct Recorded
{
    std::vector<double> positions;
    int finishes = 0;
};

// The callbacks keep a reference to r, so r must live for as long as the message loop can still
// deliver reports from this engine.
void listen(AudioEngine& engine, Recorded& r)
{
    engine.setPositionCallback([&r](double s) { r.positions.push_back(s); });
    engine.setFinishCallback([&r] { ++r.finishes; });
}

// JUCE's message manager must exist before an engine posts reports and until the last engine is
// gone. As a fixture member it outlives the engines, which are locals of the test bodies.
class AudioEngineTest : public ::testing::Test
{
protected:
    const juce::ScopedJuceInitialiser_GUI juceInit;
};
} // namespace

// Block rules at the device rate of the buffer, where the interpolator copies samples unchanged.
TEST_F(AudioEngineTest, BlockRulesForEndsAndLoopsAtTheBufferRate)
{
    struct Case
    {
        const char* name;
        double seekTo;
        double loopStart, loopEnd; // loop off when equal
        int samples;
        std::vector<float> expected;
        bool playingAfter;
        std::int64_t positionAfter;
    };
        // Positions count source samples consumed, not heard, so the two samples of latency do not
        // show in them. In the wrap case 300 outputs are 50 up to the loop end, one full pass of
        // 200, and 50 more, leaving position 100 + 50 = 150. Starting before the loop, 260 samples
        // lead from 40 to 300 and 40 follow the wrap, giving 140. The loop end of 2.0 s is cut to
        // sample 1000: 100 outputs, then 156 from 800, giving 956.
        const std::vector<Case> cases {
        { "end inside a block: the rest is silent, stopped at 0", 0.0, 0, 0, 1024,
          concat({ run(0, 1000), std::vector<float>(24, 0.0f) }), false, 0 },
        { "at the end when the block starts: silent block, stopped at 0", at(1000), 0, 0, 256,
          std::vector<float>(256, 0.0f), false, 0 },
        { "wrap inside a block", at(250), at(100), at(300), 300,
          concat({ run(250, 300), run(100, 300), run(100, 300, 50) }), true, 150 },
        { "at or after the loop end: jumps to the loop start", at(600), at(100), at(300), 256,
          concat({ run(100, 300), run(100, 300, 56) }), true, 156 },
        { "before the loop start: plays on into the loop", at(40), at(100), at(300), 300,
          concat({ run(40, 300), run(100, 300, 40) }), true, 140 },
        { "loop to the buffer end", at(900), at(800), 2.0, 256,
          concat({ run(900, 1000), run(800, 1000, 156) }), true, 956 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new engine for each case, so that neither a loop nor interpolator history carries
        // over.
        AudioEngine engine;
        engine.prepareToPlay(256, rate);
        engine.loadWaveform(countingBuffer(1000), rate, false);
        if (c.loopEnd > c.loopStart)
            engine.setLoopRange(c.loopStart, c.loopEnd);
        engine.seek(c.seekTo);
        engine.play();
        // The case is rendered as one single block, so the end or the wraps fall inside it. Some
        // blocks are larger than the 256 samples announced to prepareToPlay, and the rules must
        // hold for them too.
        const auto out = render(engine, c.samples, c.samples);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(engine.isPlaying(), c.playingAfter);
        EXPECT_EQ(Access::positionSamples(engine), c.positionAfter);
    }
}

TEST_F(AudioEngineTest, BusyLockPlaysSilenceAndChangesNothing)
{
    AudioEngine engine;
    engine.prepareToPlay(256, rate);
    engine.loadWaveform(countingBuffer(1000), rate, false);
    engine.seek(at(100));
    engine.play();
    {
        // The lock is held by the very thread that renders, and a SpinLock is not re-entrant: a
        // block that waited for it would hang here. It has to try the lock, fail, and output
        // silence.
        const juce::SpinLock::ScopedLockType held(Access::lock(engine));
        EXPECT_EQ(render(engine, 64, 64), std::vector<float>(64, 0.0f));
    }
    EXPECT_EQ(Access::positionSamples(engine), 100);
    EXPECT_TRUE(engine.isPlaying());
    // The run begins with two silent samples and then source sample 100, so the busy block neither
    // skipped source samples nor fed the interpolator.
    EXPECT_EQ(render(engine, 64, 64), run(100, 164));
}

TEST_F(AudioEngineTest, GainScalesEveryChannel)
{
    AudioEngine engine;
    engine.prepareToPlay(64, rate);
    engine.loadWaveform(countingBuffer(1000), rate, false);
    engine.setVolumeDb(-6.0f);
    engine.play();
    // render already compares both channels, so checking channel 0 against the gain covers the
    // second one. The gain of 10^(-6/20), about 0.501, must apply in full from the first audible
    // sample, without a fade from the former volume.
    const auto out = render(engine, 64, 64);
    const auto unscaled = run(0, 66);
    const float g = std::pow(10.0f, -6.0f / 20.0f);
    for (std::size_t i = 0; i < 64; ++i)
        EXPECT_FLOAT_EQ(out[i], unscaled[i] * g);
}

TEST_F(AudioEngineTest, SettersClampTheirInput)
{
    AudioEngine engine;
    engine.loadWaveform(countingBuffer(44100), rate, false); // 1 s

    // The order matters for NaN: it follows a seek to the end, so the expected 0 shows that NaN
    // moves the position to the start instead of leaving it alone.
    struct SeekCase { double seconds, expected; };
    for (const auto& c : { SeekCase { -3.0, 0.0 }, SeekCase { 0.5, 0.5 }, SeekCase { 7.0, 1.0 },
                           SeekCase { std::numeric_limits<double>::quiet_NaN(), 0.0 },
                           SeekCase { std::numeric_limits<double>::infinity(), 1.0 } })
    {
        engine.seek(c.seconds);
        EXPECT_DOUBLE_EQ(engine.getPosition(), c.expected) << "seek " << c.seconds;
    }

    // Both limits are 12 dB away from 0. The in-range 3 dB comes last because the NaN check below
    // expects to find it still set.
    struct VolumeCase { float set, reported; };
    for (const auto& c : { VolumeCase { 20.0f, 12.0f }, VolumeCase { -40.0f, -12.0f }, VolumeCase { 3.0f, 3.0f } })
    {
        engine.setVolumeDb(c.set);
        EXPECT_NEAR(engine.getVolumeDb(), c.reported, 1e-4) << "volume " << c.set;
    }
    engine.setVolumeDb(std::numeric_limits<float>::quiet_NaN());
    EXPECT_NEAR(engine.getVolumeDb(), 3.0f, 1e-4) << "NaN leaves the volume";

    // Loop ends are stored in samples: 0.25 s × 44100 = 11025. Ends given backwards are swapped,
    // and ends outside the buffer are cut to 0 and 44100. A range of zero length is stored at 0.4
    // × 44100 = 17640 but leaves the loop off.
    struct LoopCase { const char* name; double a, b; std::int64_t begin, end; bool enabled; };
    for (const auto& c : { LoopCase { "in order", 0.25, 0.5, 11025, 22050, true },
                           LoopCase { "backwards", 0.5, 0.25, 11025, 22050, true },
                           LoopCase { "zero length", 0.4, 0.4, 17640, 17640, false },
                           LoopCase { "beyond the buffer", -1.0, 9.0, 0, 44100, true } })
    {
        engine.setLoopRange(c.a, c.b);
        EXPECT_EQ(Access::loopBegin(engine), c.begin) << c.name;
        EXPECT_EQ(Access::loopEnd(engine), c.end) << c.name;
        EXPECT_EQ(Access::loopEnabled(engine), c.enabled) << c.name;
    }

    // The last case left a loop over the whole buffer, so this also shows that clearing empties
    // the stored range and does not merely switch the loop off.
    engine.clearLoopRange();
    engine.setLoopEnabled(true);
    EXPECT_FALSE(Access::loopEnabled(engine)) << "an empty stored range keeps the loop off";
}

TEST_F(AudioEngineTest, PlayNeedsSamples)
{
    AudioEngine engine;
    engine.play();
    EXPECT_FALSE(engine.isPlaying());
    EXPECT_EQ(engine.getDuration(), 0.0);
    // A loaded buffer without samples counts as nothing to play, just like no load at all.
    engine.loadWaveform(juce::AudioBuffer<float>(1, 0), rate, false);
    engine.play();
    EXPECT_FALSE(engine.isPlaying());
}

TEST_F(AudioEngineTest, ReloadKeepsOrDropsThePosition)
{
    for (const bool keep : { true, false })
    {
        SCOPED_TRACE(keep ? "keepPosition" : "no keepPosition");
        AudioEngine engine;
        engine.prepareToPlay(256, rate);
        engine.loadWaveform(countingBuffer(1000), rate, false);
        // The loop reaches beyond the 500 samples of the second buffer, so the reload has to
        // shorten it to 500 while keeping it on.
        engine.setLoopRange(0.0, at(900));
        engine.play();
        render(engine, 300);
        // Position 300 lies inside the new buffer, so it can be kept as it is. Without
        // keepPosition the reload also stops playback.
        engine.loadWaveform(countingBuffer(500), rate, keep);
        EXPECT_EQ(engine.isPlaying(), keep);
        EXPECT_EQ(Access::positionSamples(engine), keep ? 300 : 0);
        EXPECT_EQ(Access::loopEnd(engine), 500) << "the loop is cut to the new buffer";
        EXPECT_TRUE(Access::loopEnabled(engine));
        // With position 300 and two samples of latency, the next output is source sample 298. Both
        // buffers hold the same values there, so history from the old one and samples from the new
        // one join into one unbroken count.
        if (keep)
        {
            // The interpolator keeps its history: no gap of two silent samples at the reload.
            EXPECT_EQ(render(engine, 100, 100), range(298, 398)) << "plays on from the same sample";
        }
    }
}

// Only possible below the buffer's rate: after a wrap the loop yields no sample at all.
TEST_F(AudioEngineTest, LoopShorterThanTheSpeedRatioLeavesTheRestSilent)
{
    AudioEngine engine;
    engine.prepareToPlay(256, rate / 4.0); // speed ratio 4
    engine.loadWaveform(countingBuffer(1000), rate, false);
    // The loop holds 2 source samples while one output sample advances by 4, so no position inside
    // the loop can produce output. The block must give up after the wrap rather than keep wrapping
    // without progress.
    engine.setLoopRange(at(100), at(102));
    engine.seek(at(20));
    engine.play();
    const auto out = render(engine, 256, 256);
    // From sample 20 to the loop end at 102 there are 82 source samples, about 20 outputs at ratio
    // 4. Output 10 therefore still sounds, and everything from 30 on must be silent. The engine
    // stays in the playing state, parked at the loop start.
    EXPECT_NE(out[10], 0.0f);
    EXPECT_EQ(std::vector<float>(out.begin() + 30, out.end()), std::vector<float>(226, 0.0f));
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_EQ(Access::positionSamples(engine), 100);
}

TEST_F(AudioEngineTest, ResamplesToTheDeviceRate)
{
    AudioEngine engine;
    engine.prepareToPlay(512, 48000.0);
    engine.loadWaveform(countingBuffer(44100), rate, false);
    engine.play();
    // One block more than a second is rendered, so the end falls inside the recording. The ramp is
    // checked by differences between outputs 80 apart, where the constant latency cancels: 80 ×
    // 0.91875 = 73.5. Near 44100 neighbouring floats are about 0.004 apart, which the tolerance of
    // 0.02 has to absorb.
    const auto out = render(engine, 48000 + 512, 512);
    EXPECT_FALSE(engine.isPlaying()) << "one second of buffer lasts 48000 device samples";
    // Past the interpolator's start-up a ramp comes back exact: sample k holds source k × 0.91875 (+ latency).
    for (int k = 100; k < 47000; k += 997)
        EXPECT_NEAR(out[static_cast<std::size_t>(k)] - out[static_cast<std::size_t>(k - 80)], 80 * 0.91875, 2e-2);
    EXPECT_EQ(out[48010], 0.0f);
}

TEST_F(AudioEngineTest, RangeUpdatesMatchAFullReloadBitForBit)
{
    const int length = 20000;
    auto current = noiseBuffer(length, 1);
    // Both engines start from the same content; from then on one gets only range updates and the
    // other full reloads, and their output must stay identical.
    AudioEngine updated, reloaded;
    for (auto* e : { &updated, &reloaded })
    {
        e->prepareToPlay(512, rate);
        e->loadWaveform(current, rate, false);
    }

    struct Span { int start, count; };
    // Overlapping and separate spans, so the spare buffer's catch-up is exercised; then spans
    // cut to the buffer.
    const std::vector<Span> spans { { 1000, 3000 }, { 2500, 4000 }, { 15000, 10 }, { 0, 1 },
                                    { 19000, 5000 }, { -50, 100 }, { 8000, 0 } };
    // Seed 1 made the starting content, so each span brings noise not used before.
    int seed = 2;
    for (const auto& span : spans)
    {
        const auto fresh = noiseBuffer(length, seed++);
        // The take itself is changed only inside the buffer: { 19000, 5000 } becomes 19000 to
        // 20000 and { -50, 100 } becomes 0 to 50. The engine gets the uncut span and has to limit
        // it by itself.
        const int from = std::max(0, span.start), to = std::min(length, span.start + span.count);
        for (int i = from; i < to; ++i)
            current.setSample(0, i, fresh.getSample(0, i));

        updated.updateWaveformRange(current, span.start, span.count);
        reloaded.loadWaveform(current, rate, true);

        for (auto* e : { &updated, &reloaded })
        {
            // The previous pass left both engines at the end of the buffer. The seek must also
            // empty the interpolator's history, or the output would not open with the two zeros
            // that played expects.
            e->seek(0.0);
            e->play();
        }
        const auto a = render(updated, length);
        const auto b = render(reloaded, length);
        ASSERT_EQ(a, b) << "after span " << span.start << "+" << span.count;
        // Agreement between the engines would not reveal a mistake they share, so the output is
        // also compared with the take.
        ASSERT_EQ(a, played(current));
    }

    // Another length falls back to a full load.
    const auto shorter = noiseBuffer(5000, 99);
    // The call names only 10 samples, but all 5000 are new noise, so the comparison below holds
    // only if the whole buffer was loaded.
    updated.updateWaveformRange(shorter, 0, 10);
    EXPECT_DOUBLE_EQ(updated.getDuration(), 5000.0 / rate);
    updated.seek(0.0);
    updated.play();
    EXPECT_EQ(render(updated, 5000), played(shorter));
}

// A render or a take may hold a NaN or an infinity; the device must never get one (it would
// stay in the interpolator's history, and some outputs turn it into full-scale noise).
TEST_F(AudioEngineTest, NonFiniteSamplesPlayAsSilence)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        bool byRange;
        float value;
    };
    for (const auto& c : { Case { "load, NaN", false, nan }, Case { "load, +inf", false, inf },
                           Case { "range, NaN", true, nan }, Case { "range, -inf", true, -inf } })
    {
        SCOPED_TRACE(c.name);
        // Loaded with finite values first, because a range update needs a loaded buffer of the
        // same length to work on. The later range of 390 to 420 encloses the ten bad samples at
        // 400 to 409.
        auto take = countingBuffer(1000);
        AudioEngine engine;
        engine.prepareToPlay(256, rate);
        engine.loadWaveform(take, rate, false);
        for (int i = 400; i < 410; ++i)
            take.setSample(0, i, c.value);
        if (c.byRange)
            engine.updateWaveformRange(take, 390, 30);
        else
            engine.loadWaveform(take, rate, false);
        engine.play();

        // Latency moves source samples 400 to 409 to outputs 402 to 411. Just those ten turn
        // silent; the samples on either side must come through unchanged.
        auto expected = run(0, 1000);
        for (int i = 402; i < 412; ++i)
            expected[static_cast<std::size_t>(i)] = 0.0f;
        EXPECT_EQ(render(engine, 998), std::vector<float>(expected.begin(), expected.begin() + 998));
    }
}

// The player shares a take's blocks and keeps what it loaded before by block pointer. Whatever
// edits, undos, moves and reloads do to a take of several blocks (in one piece as an open leaves
// it, or block by block; one channel or two), every sample the audio thread reads must be the
// take's own, with a NaN or an infinity read as silence.
TEST_F(AudioEngineTest, ThePlayerReadsTheTakeAfterEveryEditUndoAndReload)
{
    constexpr std::int64_t B = SampleBlocks::kBlockSize;
    // Three and a half blocks, so the last one is only partly filled.
    const int length = static_cast<int>(3 * B + B / 2);

    // Stands in for an editor's undo history: every entry is a whole take, saved before an edit.
    // Old entries keep earlier blocks in use next to the current ones.
    struct History
    {
        SampleBlocks take;
        std::vector<SampleBlocks> undo, redo;
        int seed = 100;

        // Call this before changing the take. A new edit drops the redo entries, which no longer
        // follow from the current state.
        void remember()
        {
            undo.push_back(take);
            redo.clear();
        }
        void write(std::int64_t from, std::int64_t count)
        {
            remember();
            for (int ch = 0; ch < take.getNumChannels(); ++ch)
            {
                // Each channel of each write gets its own seed, so a block left over from an
                // earlier state cannot pass for the current one.
                const auto noise = noiseBuffer(static_cast<int>(count), seed++);
                take.writeRange(ch, from, noise.getReadPointer(0), count);
            }
        }
        // Serves undo and redo alike, with the two stacks swapped. from must not be empty.
        void back(std::vector<SampleBlocks>& from, std::vector<SampleBlocks>& to)
        {
            to.push_back(take);
            take = from.back();
            from.pop_back();
        }
    };
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The steps run in this order on one take and build on each other. The three writes leave
    // three undo entries, enough for the two undos, and the redo then takes one of the two entries
    // those pushed. Moving a step can leave back with an empty stack.
    const struct
    {
        const char* name;
        std::function<void(History&)> apply;
    } steps[] = {
        { "a span inside block 2", [](History& h) { h.write(2 * B + 100, 5000); } },
        { "block 1 overwritten whole", [](History& h) { h.write(B, B); } },
        { "a span across blocks 1 to 3", [](History& h) { h.write(B + B / 2, 2 * B); } },
        { "undo", [](History& h) { h.back(h.undo, h.redo); } },
        { "undo again", [](History& h) { h.back(h.undo, h.redo); } },
        { "redo", [](History& h) { h.back(h.redo, h.undo); } },
        { "blocks 1 and 2 cleared whole", [](History& h) {
              h.remember();
              h.take.clearRange(B, 2 * B);
          } },
        { "the clear undone", [](History& h) { h.back(h.undo, h.redo); } },
        { "a NaN and an infinity in block 3, searched on a worker", [nan, inf](History& h) {
              h.remember();
              h.take.setSample(0, static_cast<int>(3 * B + 5), nan);
              // The next step overwrites 8 samples from 3 * B, which removes the NaN at +5 but not
              // this infinity at +9. The block must therefore still be treated as holding a bad
              // sample.
              h.take.setSample(0, static_cast<int>(3 * B + 9), -inf);
              h.take.findFiniteBlocks();
          } },
        { "the NaN written over", [](History& h) { h.write(3 * B, 8); } },
        { "half a block of lead-in", [](History& h) {
              h.remember();
              h.take.addLeadIn(B / 2);
          } },
        { "the lead-in dropped and more", [](History& h) {
              h.remember();
              // Takes off the half block added before and the first 1000 samples of the take
              // itself, so the length differs from every earlier state.
              h.take.addLeadIn(-(B / 2 + 1000));
          } },
        { "the drop undone", [](History& h) { h.back(h.undo, h.redo); } },
        { "grown by a block and written at the end", [](History& h) {
              h.remember();
              h.take.setSize(h.take.getNumChannels(), h.take.getNumSamples() + static_cast<int>(B));
              // The 100 samples straddle the old end: 50 replace existing samples and 50 fall into
              // the new space. write remembers again, so this step leaves two undo entries.
              h.write(h.take.getNumSamples() - B - 50, 100);
          } },
        { "the history let go", [](History& h) {
              // Blocks that only the history held may now be freed, and the write below may get
              // memory at the same address. A block recognised by pointer alone would then be
              // mistaken for its predecessor.
              h.undo.clear();
              h.redo.clear();
              h.write(2 * B + 7, 300);
          } },
    };

    for (const bool inOnePiece : { true, false })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE(juce::String(inOnePiece ? "in one piece, " : "block by block, ") + juce::String(channels)
                         + " channel(s)");
            const auto source = noiseBuffer(length, 7);
            History h;
            if (inOnePiece) // channel 0 as a decoder leaves it; a second one beside it
            {
                // inOnePiece yields a single channel, so setSize adds the second one and the loop
                // below starts at channel 1. A take built block by block has all its channels
                // filled by that loop.
                h.take = SampleBlocks::inOnePiece(length, [&source](float* out) {
                    std::copy_n(source.getReadPointer(0), length, out);
                });
                h.take.setSize(channels, length);
            }
            else
                h.take = SampleBlocks(channels, length);
            for (int ch = inOnePiece ? 1 : 0; ch < channels; ++ch)
                h.take.writeRange(ch, 0, source.getReadPointer(0), length);
            h.take.findFiniteBlocks();

            AudioEngine engine;
            engine.prepareToPlay(512, rate);
            engine.loadWaveform(h.take, rate, false);
            engine.play();

            // Compares what the engine holds, read through the test access instead of rendered,
            // with channel 0 of the take after bad samples are replaced by 0. An ASSERT in here
            // leaves only this lambda, so later steps are still tried.
            const auto check = [&](const char* after) {
                auto expected = h.take.channelSamples(0);
                for (auto& x : expected)
                    if (! std::isfinite(x))
                        x = 0.0f;
                const auto read = Access::loadedSamples(engine);
                // Must come before the comparison: this form of std::mismatch takes no end for the
                // second sequence and would read past a shorter one.
                ASSERT_EQ(read.size(), expected.size()) << after;
                const auto differ = std::mismatch(read.begin(), read.end(), expected.begin());
                ASSERT_TRUE(differ.first == read.end())
                    << after << ": sample " << (differ.first - read.begin()) << " (block "
                    << (differ.first - read.begin() + h.take.startOffset()) / B << ") plays " << *differ.first
                    << ", the take holds " << *differ.second;
            };
            check("the load");
            for (const auto& step : steps)
            {
                step.apply(h);
                // The range always names the whole take, so it gives the engine no hint about
                // which blocks a step changed.
                engine.updateWaveformRange(h.take, 0, h.take.getNumSamples());
                check(step.name);
            }
            engine.loadWaveform(h.take, rate, false);
            check("a reload from the start");
        }
}

TEST_F(AudioEngineTest, ReportsCoalescePositionsAndCountEveryEnd)
{
    AudioEngine engine;
    Recorded r;
    listen(engine, r);
    engine.prepareToPlay(256, rate);
    engine.loadWaveform(countingBuffer(1000), rate, false);

    // Several blocks before the message thread runs: one report, with the newest position.
    engine.play();
    render(engine, 768);
    ASSERT_TRUE(pumpUntil([&] { return ! r.positions.empty(); }));
    EXPECT_EQ(r.positions, std::vector<double> { 768.0 / rate });

    // Two ends reached before the message thread runs: two finish calls; the block in which the
    // end fell reported position 0.
    r.positions.clear();
    // Playback stood at 768 of 1000 samples, so this block crosses the end. The next play starts
    // over from 0, and its 1024 samples cross the end a second time.
    render(engine, 256);
    engine.play();
    render(engine, 1024);
    ASSERT_TRUE(pumpUntil([&] { return r.finishes == 2; }));
    EXPECT_EQ(r.positions, std::vector<double> { 0.0 });
    EXPECT_FALSE(engine.isPlaying());

    // A block that starts at the end reports no position.
    r.positions.clear();
    engine.seek(1.0);
    engine.play();
    render(engine, 256);
    ASSERT_TRUE(pumpUntil([&] { return r.finishes == 3; }));
    // Keeps dispatching after the third finish, so that a late position report or a surplus finish
    // call would still arrive and be seen.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    EXPECT_TRUE(r.positions.empty());
    EXPECT_EQ(r.finishes, 3);
}

TEST_F(AudioEngineTest, AudioThreadNeverAllocates)
{
    AudioEngine engine;
    Recorded r;
    listen(engine, r);
    engine.prepareToPlay(512, 48000.0);
    engine.loadWaveform(noiseBuffer(44100, 5), rate, false);
    engine.setVolumeDb(-3.0f);
    engine.play();

    std::atomic<bool> done { false };
    std::uint64_t allocations = 0;
    std::thread audio([&] {
        // Allocated before the count starts, so the buffer's own memory is not part of it.
        juce::AudioBuffer<float> out(2, 512);
        const alloc_counter::ScopedAllocationCount count;
        // Plays through ends (restarted below) and loops while the message thread reloads.
        while (! done.load())
            engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, 0, 512));
        // A plain variable is enough: the test reads it only after join, when the thread has
        // finished writing.
        allocations = count.count();
    });
    // The loop is set in rounds 5, 15 and so on and cleared in rounds 10, 20 and so on, so reloads
    // meet the audio thread both with and without a loop. The play in each round restarts an
    // engine that has reached the end.
    for (int i = 0; i < 50; ++i)
    {
        engine.loadWaveform(noiseBuffer(44100, i), rate, true);
        if (i % 10 == 5)
            engine.setLoopRange(0.2, 0.3);
        if (i % 10 == 0)
            engine.clearLoopRange();
        engine.play();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(2);
    }
    // Must precede join: the audio thread leaves its loop only on this flag.
    done.store(true);
    audio.join();
    EXPECT_EQ(allocations, 0u);
}

TEST_F(AudioEngineTest, EngineGoneWithAReportPendingIsSafe)
{
    int calls = 0;
    {
        // The scope ends before the message loop has run, so the engine is destroyed while its
        // position report is still waiting.
        AudioEngine engine;
        engine.setPositionCallback([&calls](double) { ++calls; });
        engine.loadWaveform(countingBuffer(1000), rate, false);
        engine.prepareToPlay(256, rate);
        engine.play();
        render(engine, 256);
    }
    // Gives the waiting report time to be dispatched. It must not reach the callback any more.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(30);
    EXPECT_EQ(calls, 0);
}

TEST_F(AudioEngineTest, PlaybackControllerForwardsToItsEngine)
{
    PlaybackController controller;
    controller.play();
    controller.seek(1.0);
    EXPECT_FALSE(controller.isPlaying()) << "unbound: does nothing";
    EXPECT_EQ(controller.getCurrentTime(), 0.0);
    EXPECT_EQ(controller.getDuration(), 0.0);

    AudioEngine engine;
    engine.prepareToPlay(256, rate);
    controller.setAudioEngine(&engine);
    std::vector<double> positions;
    int finishes = 0;
    controller.setPositionCallback([&](double s) { positions.push_back(s); });
    controller.setFinishCallback([&] { ++finishes; });
    controller.setupCallbacks();

    controller.play();
    EXPECT_TRUE(controller.isPlaying()) << "the controller's flag is set even without samples";
    EXPECT_FALSE(engine.isPlaying());

    controller.loadWaveform(countingBuffer(1000), rate);
    EXPECT_TRUE(controller.isPlaying()) << "loading leaves the flag";
    EXPECT_DOUBLE_EQ(controller.getDuration(), 1000.0 / rate);
    // Needed although the flag is already set: the first play found no samples, so the engine
    // itself never started.
    controller.play();
    controller.seek(at(500));
    EXPECT_DOUBLE_EQ(controller.getCurrentTime(), 500.0 / rate);
    // From sample 500 the end is 500 samples away, so it falls in the second of the three blocks.
    render(engine, 768);
    ASSERT_TRUE(pumpUntil([&] { return finishes == 1; }));
    EXPECT_FALSE(controller.isPlaying()) << "the end clears the flag";
    EXPECT_TRUE(pumpUntil([&] { return ! positions.empty(); }));

    controller.play();
    controller.pause();
    EXPECT_FALSE(engine.isPlaying());
    controller.play();
    controller.stop();
    EXPECT_FALSE(controller.isPlaying());
    EXPECT_EQ(controller.getCurrentTime(), 0.0);
}

// Other JACK clients list and connect the program by this name, so it must be ours, not JUCE's
// default "JUCEJack". The device tests connect to it on a running server; this check needs none.
TEST(AudioEngineJackClient, IsNamedAfterTheProgram)
{
#ifdef JUCE_JACK_CLIENT_NAME
    EXPECT_STREQ(JUCE_JACK_CLIENT_NAME, "Vocalith");
#else
    // Without the macro the test still compiles and fails with this message, instead of breaking
    // the build.
    FAIL() << "JUCE_JACK_CLIENT_NAME is not set: JUCE's JACK client is named \"JUCEJack\"";
#endif
}
