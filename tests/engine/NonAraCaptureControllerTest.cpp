// Live capture without ARA: the state machine as a table of events, the 0.4 s / 2 s / 300 s rules,
// a take ended by a host jump or loop but not by jitter, live chunks that add up to exactly the
// take, stale hand-offs and chunks of an older arm that do nothing, an audio thread that never
// allocates, the audio thread appending while the message thread copies chunks, and a claimed take
// handed over with its buffer rather than copied.

#include "engine/NonAraCaptureController.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

using PositionInfo = juce::AudioPlayHead::PositionInfo;
using State = NonAraCaptureController::State;

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;

PositionInfo playingAt(juce::int64 sample, bool withSamples = true)
{
    PositionInfo info;
    if (withSamples)
        info.setTimeInSamples(sample);
    info.setIsPlaying(true);
    return info;
}

// Feeds host blocks whose sample k (on the host timeline) holds the value k / 1e6, so a captured
// sample tells which host sample it came from.
class Host
{
public:
    explicit Host(NonAraCaptureController& c, int channels = 2) : capture(c), block(channels, kBlock) {}

    // Plays `samples` samples from the current position in blocks of `blockSize`.
    void play(int samples, int blockSize = kBlock)
    {
        while (samples > 0)
        {
            const int n = std::min(samples, blockSize);
            playBlock(n);
            samples -= n;
        }
    }

    void playBlock(int n)
    {
        block.setSize(block.getNumChannels(), n, false, false, true);
        for (int ch = 0; ch < block.getNumChannels(); ++ch)
            for (int i = 0; i < n; ++i)
                block.setSample(ch, i, valueAt(position + i) + static_cast<float>(ch));
        record(capture.processPlayingBlock(block, playingAt(position, hasPosition), kRate));
        position += n;
    }

    void stop() { record(capture.processStoppedBlock(kRate)); }

    static float valueAt(juce::int64 hostSample) { return static_cast<float>(hostSample) * 1.0e-6f; }

    void record(const NonAraCaptureController::BlockOutcome& o)
    {
        takesEnded += o.takeEnded ? 1 : 0;
        startedTakes += o.recordingStarted ? 1 : 0;
        if (o.takeReady)
            handOffs.push_back(o.take);
    }

    NonAraCaptureController& capture;
    juce::AudioBuffer<float> block;
    juce::int64 position = 0;
    bool hasPosition = true;
    int takesEnded = 0;
    int startedTakes = 0;
    std::vector<NonAraCaptureController::FinalizeResult> handOffs;
};

// Checks that `take` holds the host samples [from, from + length) on both channels.
void expectHostAudio(const juce::AudioBuffer<float>& take, juce::int64 from, int length)
{
    ASSERT_EQ(take.getNumSamples(), length);
    for (int ch = 0; ch < take.getNumChannels(); ++ch)
        for (int i = 0; i < length; ++i)
            ASSERT_EQ(take.getSample(ch, i), Host::valueAt(from + i) + static_cast<float>(ch)) << ch << ":" << i;
}
} // namespace

TEST(NonAraCaptureControllerTest, StateMachineFollowsItsEvents)
{
    // Events: p prepare, a arm, d disarm, P play 1 s, s play 0.1 s, S stop, H hand-off of the last
    // kept take, J a jump of the host position.
    struct Case
    {
        std::string events;
        State state;
        int analyses; // kept takes handed off successfully
        int ended;    // takes that un-armed the record control
    };
    const std::vector<Case> cases {
        { "", State::Idle, 0, 0 },
        { "P", State::Idle, 0, 0 },              // never armed: nothing recorded
        { "a", State::Armed, 0, 0 },
        { "aS", State::Armed, 0, 0 },            // stopped before any block: still armed
        { "aP", State::Recording, 0, 0 },
        { "aPS", State::Finalized, 0, 1 },
        { "aPSH", State::Idle, 1, 1 },
        { "aPSP", State::Finalized, 0, 1 },      // a waiting take blocks recording
        { "aPSS", State::Finalized, 0, 1 },
        { "asS", State::Idle, 0, 1 },            // too short: discarded, un-armed
        { "aPd", State::Idle, 0, 0 },
        { "aPa", State::Armed, 0, 0 },
        { "aPp", State::Idle, 0, 0 },
        { "aPSa", State::Armed, 0, 1 },          // re-arm drops the waiting take
        { "aPSaH", State::Armed, 0, 1 },         // ... and its stale hand-off does nothing
        { "aPSpH", State::Idle, 0, 1 },
        { "aPSdH", State::Idle, 0, 1 },
        { "aPSHaPSH", State::Idle, 2, 2 },
        { "aPJ", State::Finalized, 0, 1 },       // a jump ends the take as a stop does
        { "aPJP", State::Finalized, 0, 1 },
        { "aPJH", State::Idle, 1, 1 },
        { "asJ", State::Idle, 0, 1 },
    };
    NonAraCaptureController capture; // one buffer for all cases: prepare() starts each afresh
    for (const auto& c : cases)
    {
        SCOPED_TRACE("events \"" + c.events + "\"");
        capture.prepare(2, kRate);
        Host host(capture);
        int analyses = 0;
        for (char e : c.events)
        {
            switch (e)
            {
                case 'p': capture.prepare(2, kRate); break;
                case 'a': capture.arm(); break;
                case 'd': capture.disarm(); break;
                case 'P': host.play(static_cast<int>(kRate)); break;
                case 's': host.play(static_cast<int>(kRate * 0.1)); break;
                case 'S': host.stop(); break;
                case 'J': host.position += 10 * static_cast<int>(kRate); host.playBlock(kBlock); break;
                case 'H':
                {
                    ASSERT_FALSE(host.handOffs.empty());
                    juce::AudioBuffer<float> take;
                    analyses += capture.claimTake(host.handOffs.back(), take) ? 1 : 0;
                    break;
                }
                default: FAIL() << e;
            }
        }
        EXPECT_EQ(capture.getState(), c.state);
        EXPECT_EQ(analyses, c.analyses);
        EXPECT_EQ(host.takesEnded, c.ended);
    }
}

TEST(NonAraCaptureControllerTest, TakeLengthRules)
{
    struct Case
    {
        const char* name;
        double seconds;
        bool kept;
        int length;
    };
    const std::vector<Case> cases {
        { "0.4 s is discarded (17640 < 22050 samples)", 0.4, false, 0 },
        { "one sample short of 0.5 s", 22049.0 / kRate, false, 0 },
        { "exactly 0.5 s", 0.5, true, 22050 },
        { "2 s", 2.0, true, 88200 },
        { "300 s ends by itself while the host plays", 310.0, true, 300 * 44100 },
    };
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    EXPECT_EQ(capture.getCapacitySamples(), 300 * 44100);
    EXPECT_EQ(capture.getBufferBytes(), size_t(2) * 300 * 44100 * sizeof(float));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        Host host(capture);
        host.position = static_cast<juce::int64>(10 * kRate);
        capture.arm();
        host.play(static_cast<int>(std::lround(c.seconds * kRate)));
        const int endedWhilePlaying = host.takesEnded;
        host.stop();
        EXPECT_EQ(host.takesEnded, 1);
        if (! c.kept)
        {
            EXPECT_TRUE(host.handOffs.empty());
            EXPECT_EQ(capture.getState(), State::Idle);
            continue;
        }
        // A full buffer ends the take before the stop; the later stop changes nothing.
        EXPECT_EQ(endedWhilePlaying, c.seconds > 300.0 ? 1 : 0);
        ASSERT_EQ(host.handOffs.size(), 1u);
        const auto result = host.handOffs.front();
        EXPECT_EQ(result.samples, c.length);
        EXPECT_EQ(result.channels, 2);
        EXPECT_DOUBLE_EQ(result.startSeconds, 10.0);
        EXPECT_DOUBLE_EQ(result.sampleRate, kRate);
        juce::AudioBuffer<float> take;
        ASSERT_TRUE(capture.claimTake(result, take));
        expectHostAudio(take, static_cast<juce::int64>(10 * kRate), c.length);
        EXPECT_EQ(capture.getState(), State::Idle);
        EXPECT_FALSE(capture.claimTake(result, take)) << "a take is handed off once";
    }
}

TEST(NonAraCaptureControllerTest, JumpsEndTheTakeButJitterDoesNot)
{
    struct Case
    {
        const char* name;
        juce::int64 shift; // added to the host position after 1 s of recording
        bool once;         // only one block is off (jitter), else the host moved (loop, jump)
        bool positions;
        bool ends;
    };
    const std::vector<Case> cases {
        { "continuous", 0, false, true, false },
        { "one block a block early", -kBlock, true, true, false },
        { "one block 64 samples late", 64, true, true, false },
        { "one block a block and a sample late", kBlock + 1, true, true, true },
        { "cycle back to the loop start", -static_cast<juce::int64>(kRate), false, true, true },
        { "jump forward", static_cast<juce::int64>(5 * kRate), false, true, true },
        { "host gives no position", static_cast<juce::int64>(5 * kRate), false, false, false },
    };
    NonAraCaptureController capture;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        capture.prepare(2, kRate);
        Host host(capture);
        host.hasPosition = c.positions;
        host.position = static_cast<juce::int64>(10 * kRate);
        capture.arm();
        host.play(86 * kBlock);
        host.position += c.shift;
        host.playBlock(kBlock);
        if (c.once)
            host.position -= c.shift;
        host.play(40 * kBlock);
        EXPECT_EQ(host.takesEnded, c.ends ? 1 : 0);
        if (c.ends)
        {
            // The take holds what came before the jump; the blocks from it on are not recorded.
            ASSERT_EQ(host.handOffs.size(), 1u);
            EXPECT_EQ(host.handOffs.front().samples, 86 * kBlock);
            EXPECT_EQ(capture.getState(), State::Finalized);
        }
        else
        {
            EXPECT_EQ(capture.getState(), State::Recording);
            host.stop();
            ASSERT_EQ(host.handOffs.size(), 1u);
            EXPECT_EQ(host.handOffs.front().samples, 127 * kBlock);
        }
    }
}

TEST(NonAraCaptureControllerTest, LiveChunksAddUpToTheTakeAndOlderArmsAreDropped)
{
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    Host host(capture);
    host.position = static_cast<juce::int64>(10 * kRate);

    // A chunk posted during an earlier arm comes in after the re-arm: it does nothing.
    capture.arm();
    host.play(4 * kBlock);
    uint32_t stale = 0;
    ASSERT_TRUE(capture.liveChunkDue(stale));
    capture.arm();
    NonAraCaptureController::LiveChunk chunk;
    EXPECT_FALSE(capture.takeLiveChunk(stale, chunk));

    juce::AudioBuffer<float> joined(2, 0);
    int firsts = 0;
    const auto takeDueChunk = [&] {
        uint32_t generation = 0;
        if (! capture.liveChunkDue(generation))
            return;
        uint32_t again = 0;
        EXPECT_FALSE(capture.liveChunkDue(again)) << "one chunk call on its way at most";
        NonAraCaptureController::LiveChunk c;
        if (! capture.takeLiveChunk(generation, c))
            return;
        firsts += c.first ? 1 : 0;
        if (c.first)
        {
            EXPECT_DOUBLE_EQ(c.startSeconds, 12.0);
            EXPECT_DOUBLE_EQ(c.sampleRate, kRate);
        }
        const int at = joined.getNumSamples();
        joined.setSize(2, at + c.audio.getNumSamples(), true);
        for (int ch = 0; ch < 2; ++ch)
            joined.copyFrom(ch, at, c.audio, ch, 0, c.audio.getNumSamples());
    };

    host.position = static_cast<juce::int64>(12 * kRate);
    for (int block = 0; block < 200; ++block)
    {
        host.playBlock(block % 3 == 0 ? 64 : kBlock);
        if (block % 7 == 0)
            takeDueChunk();
    }
    host.stop();
    takeDueChunk(); // the rest comes after the take ended

    ASSERT_EQ(host.handOffs.size(), 1u);
    juce::AudioBuffer<float> take;
    ASSERT_TRUE(capture.claimTake(host.handOffs.front(), take));
    EXPECT_EQ(firsts, 1);
    expectHostAudio(joined, static_cast<juce::int64>(12 * kRate), take.getNumSamples());
}

TEST(NonAraCaptureControllerTest, AudioThreadStepsDoNotAllocate)
{
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    Host host(capture);
    capture.arm();
    host.handOffs.reserve(1);
    juce::AudioBuffer<float> block(2, kBlock);
    block.clear();
    alloc_counter::ScopedAllocationCount count;
    for (int i = 0; i < 200; ++i)
    {
        host.record(capture.processPlayingBlock(block, playingAt(i * kBlock), kRate));
        uint32_t generation = 0;
        capture.liveChunkDue(generation);
    }
    host.record(capture.processStoppedBlock(kRate));
    EXPECT_EQ(count.count(), 0u);
    EXPECT_EQ(host.takesEnded, 1);
}

// The audio thread appends a take while the message thread copies live chunks as fast as it can:
// every sample arrives once and in order, and the spin lock is never held long.
TEST(NonAraCaptureControllerTest, StressAudioThreadAppendsWhileChunksAreCopied)
{
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    capture.arm();
    constexpr int blocks = 4000;
    std::atomic<bool> done { false };
    std::atomic<uint32_t> postedGeneration { 0 };
    std::atomic<bool> posted { false };
    std::vector<NonAraCaptureController::FinalizeResult> handOffs;

    std::thread audio([&] {
        Host host(capture);
        host.handOffs.reserve(1);
        {
            const alloc_counter::AudioThreadMark mark;
            for (int b = 0; b < blocks; ++b)
            {
                host.playBlock(b % 5 == 0 ? 64 : 256);
                uint32_t generation = 0;
                if (capture.liveChunkDue(generation))
                {
                    postedGeneration.store(generation);
                    posted.store(true);
                }
            }
            host.stop();
        }
        handOffs = host.handOffs;
        done.store(true);
    });

    const auto allocationsBefore = alloc_counter::markedThreadAllocations();
    juce::AudioBuffer<float> joined(2, blocks * 256);
    int joinedLength = 0;
    const auto drain = [&] {
        if (! posted.exchange(false))
            return;
        NonAraCaptureController::LiveChunk chunk;
        if (capture.takeLiveChunk(postedGeneration.load(), chunk))
        {
            for (int ch = 0; ch < 2; ++ch)
                joined.copyFrom(ch, joinedLength, chunk.audio, ch, 0, chunk.audio.getNumSamples());
            joinedLength += chunk.audio.getNumSamples();
        }
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (! done.load() && std::chrono::steady_clock::now() < deadline)
        drain();
    audio.join();
    // The last samples of the take: one more post may be due.
    uint32_t generation = 0;
    if (capture.liveChunkDue(generation))
    {
        postedGeneration.store(generation);
        posted.store(true);
    }
    drain();

    EXPECT_EQ(alloc_counter::markedThreadAllocations(), allocationsBefore);
    ASSERT_EQ(handOffs.size(), 1u);
    juce::AudioBuffer<float> take;
    ASSERT_TRUE(capture.claimTake(handOffs.front(), take));
    ASSERT_EQ(joinedLength, take.getNumSamples());
    joined.setSize(2, joinedLength, true);
    expectHostAudio(joined, 0, joinedLength);
}

// The message thread re-arms now and then while the audio thread plays on and the chunks are
// copied: every chunk it gets belongs to one take and holds that take's samples in order, the
// first chunk of each take starting where the take started.
TEST(NonAraCaptureControllerTest, StressReArmingWhileChunksAreCopied)
{
    NonAraCaptureController capture;
    capture.prepare(1, kRate);
    capture.arm();
    constexpr int blocks = 6000;
    constexpr int blockSize = 128;
    std::atomic<bool> done { false };
    std::atomic<int> messageProgress { 0 };
    std::atomic<bool> messageLoopEnded { false };

    std::thread audio([&] {
        juce::AudioBuffer<float> block(1, blockSize);
        for (int b = 0; b < blocks; ++b)
        {
            const juce::int64 at = static_cast<juce::int64>(b) * blockSize;
            for (int i = 0; i < blockSize; ++i)
                block.setSample(0, i, static_cast<float>(at + i)); // exact below 2^24
            capture.processPlayingBlock(block, playingAt(at), kRate);
            // Every 20 blocks, wait for the message thread to make a pass, so both run
            // interleaved however the threads are scheduled.
            if (b % 20 == 19)
            {
                const int seen = messageProgress.load();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (messageProgress.load() == seen && ! messageLoopEnded.load()
                       && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
        }
        done.store(true);
    });

    int chunks = 0, takes = 0;
    float expectedNext = -1.0f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (! done.load() && std::chrono::steady_clock::now() < deadline)
    {
        if (chunks > 0 && chunks % 15 == 0 && expectedNext >= 0.0f)
        {
            capture.arm();
            expectedNext = -1.0f;
        }
        uint32_t generation = 0;
        const bool due = capture.liveChunkDue(generation);
        messageProgress.fetch_add(1);
        if (! due)
            continue;
        NonAraCaptureController::LiveChunk chunk;
        if (! capture.takeLiveChunk(generation, chunk))
            continue;
        ++chunks;
        const float* data = chunk.audio.getReadPointer(0);
        if (chunk.first)
        {
            ++takes;
            EXPECT_EQ(static_cast<juce::int64>(data[0]), std::llround(chunk.startSeconds * kRate));
        }
        else
        {
            EXPECT_EQ(data[0], expectedNext) << "a chunk that does not continue its take";
        }
        for (int i = 1; i < chunk.audio.getNumSamples() && ! HasFailure(); ++i)
            EXPECT_EQ(data[i], data[0] + static_cast<float>(i)) << "chunk " << chunks << " sample " << i;
        if (HasFailure())
            break;
        expectedNext = data[chunk.audio.getNumSamples() - 1] + 1.0f;
    }
    messageLoopEnded.store(true);
    audio.join();
    EXPECT_GT(takes, 1) << chunks << " chunks";
    EXPECT_GT(chunks, takes);
}

namespace
{
// The process's resident bytes; 0 where /proc is not there to tell (Windows).
size_t residentBytes()
{
#if defined(__linux__)
    long pages = 0, resident = 0;
    if (auto* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#else
    return 0;
#endif
}
} // namespace

// Every instance prepares the capture, and most never record: the 300 s buffer is reserved but
// its pages are not touched in prepare, and rates no host runs at turn the capture off.
TEST(NonAraCaptureControllerTest, PrepareReservesWithoutTouchingAndRefusesImplausibleRates)
{
    {
        NonAraCaptureController capture;
        const auto before = residentBytes();
        capture.prepare(2, 48000.0);
        const auto grown = residentBytes() - std::min(before, residentBytes());
        EXPECT_EQ(capture.getCapacitySamples(), 48000 * 300);
        EXPECT_LT(grown, capture.getBufferBytes() / 8) << "resident growth " << grown;

        // The reserved buffer still records a take.
        capture.arm();
        Host host(capture);
        host.play(static_cast<int>(kRate));
        capture.processStoppedBlock(48000.0);
        EXPECT_EQ(capture.getState(), State::Finalized);
    }
    struct Row
    {
        double rate;
        bool capturing;
    };
    for (const auto row : { Row { 7999.0, false }, Row { 8000.0, true }, Row { 768001.0, false }, Row { 1.0e7, false },
                            Row { std::numeric_limits<double>::quiet_NaN(), false } })
    {
        NonAraCaptureController capture;
        capture.prepare(2, row.rate);
        EXPECT_EQ(capture.getCapacitySamples() > 0, row.capturing) << row.rate;
        capture.arm();
        Host host(capture);
        host.play(kBlock);
        EXPECT_EQ(capture.getState() == State::Recording, row.capturing) << row.rate;
    }
}

// The message thread claims an ended take: a copy of a 5-minute take held the host's window for
// half a second. The claim hands over the recorded samples themselves (no new resident memory),
// and the next take records into a buffer of its own, leaving the claimed one as it was.
TEST(NonAraCaptureControllerTest, AClaimedTakeIsHandedOverNotCopied)
{
    NonAraCaptureController capture;
    capture.prepare(2, kRate);
    Host host(capture);
    const int length = static_cast<int>(30 * kRate);
    capture.arm();
    host.play(length);
    host.stop();
    ASSERT_EQ(host.handOffs.size(), 1u);

    juce::AudioBuffer<float> take;
    const auto before = residentBytes();
    ASSERT_TRUE(capture.claimTake(host.handOffs.front(), take));
    const auto grown = residentBytes() - std::min(before, residentBytes());
    const auto takeBytes = size_t(2) * static_cast<size_t>(length) * sizeof(float);
    EXPECT_LT(grown, takeBytes / 8) << "resident growth " << grown << " for a take of " << takeBytes;
    expectHostAudio(take, 0, length);
    EXPECT_EQ(capture.getCapacitySamples(), 300 * 44100);

    const auto next = host.position + static_cast<juce::int64>(kRate);
    host.position = next;
    capture.arm();
    host.play(length);
    host.stop();
    ASSERT_EQ(host.handOffs.size(), 2u);
    juce::AudioBuffer<float> second;
    ASSERT_TRUE(capture.claimTake(host.handOffs.back(), second));
    expectHostAudio(second, next, length);
    expectHostAudio(take, 0, length);
}
