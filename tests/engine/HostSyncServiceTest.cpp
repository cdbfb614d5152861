// Host transport sync: how the host's position becomes the sync state, which changes are reported
// and when, the newest-value delivery of coalesced reports, transport requests, and reports that
// really cross from an audio thread to the message loop without allocating there.

#include "engine/HostSyncService.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <vector>

using namespace transport_test;
using PositionInfo = juce::AudioPlayHead::PositionInfo;

namespace
{
// Takes the info by value and returns the changed copy, so a shared base such as the one in the
// threshold test stays as it was and calls can be nested. It sets the time signature along with
// the tempo: a call that names only a tempo also sets 4/4.
PositionInfo withTempo(PositionInfo info, double bpm, int numerator = 4, int denominator = 4)
{
    info.setBpm(bpm);
    info.setTimeSignature(juce::AudioPlayHead::TimeSignature { numerator, denominator });
    return info;
}

// Sets the loop points, in quarter notes, together with the looping flag, so a case that means to
// change only one of them has to repeat the other's value.
PositionInfo withLoop(PositionInfo info, double ppqStart, double ppqEnd, bool looping)
{
    info.setLoopPoints(juce::AudioPlayHead::LoopPoints { ppqStart, ppqEnd });
    info.setIsLooping(looping);
    return info;
}

// Counts what the service delivers.
struct Recorder
{
    // The callbacks capture this, so a Recorder has to stay at one address and be alive whenever
    // the service delivers. A copy would receive nothing, because the callbacks would still fill
    // the original.
    explicit Recorder(HostSyncService& service)
    {
        service.setTransportCallback([this](const HostSyncService::TransportState& t) { transports.push_back(t); });
        service.setTempoCallback([this](const HostSyncService::TempoInfo& t) { tempos.push_back(t); });
        service.setLoopCallback([this](const HostSyncService::LoopInfo& l) { loops.push_back(l); });
        service.setPositionCallback([this](double s) { positions.push_back(s); });
    }
    // Forgets what has been delivered but leaves the callbacks installed, so a test can discard
    // the reports of its starting state and count only what follows.
    void clear()
    {
        transports.clear();
        tempos.clear();
        loops.clear();
        positions.clear();
    }
    std::vector<HostSyncService::TransportState> transports;
    std::vector<HostSyncService::TempoInfo> tempos;
    std::vector<HostSyncService::LoopInfo> loops;
    std::vector<double> positions;
};
} // namespace

//==============================================================================
TEST(HostSyncTime, DerivesSecondsAndSamplesFromWhatTheHostGives)
{
    // A missing value is an empty Optional. At 48 kHz, 96000 samples give 2.0 s, while 1.23456 s
    // gives 59258.88 samples, which are cut to 59258. The negative row tells truncation from
    // flooring: -0.00001 s is -0.48 samples, which truncates to 0 where flooring would give -1.
    struct Case
    {
        const char* name;
        juce::Optional<juce::int64> samples;
        juce::Optional<double> seconds;
        double expectedSeconds;
        juce::int64 expectedSamples;
        bool expectedHasTime;
    };
    const Case cases[] = {
        { "samples only", juce::int64 { 96000 }, {}, 2.0, 96000, true },
        { "seconds only, truncated", {}, 1.23456, 1.23456, 59258, true },
        { "seconds win over samples", juce::int64 { 5 }, 1.0, 1.0, 48000, true },
        { "negative seconds truncate toward zero", {}, -0.00001, -0.00001, 0, true },
        { "nothing", {}, {}, 0.0, 0, false },
    };
    // Declared ahead of the services, so JUCE's message system is up before the first one is made
    // and goes down after the last.
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostSyncService service;
        service.updateFromPositionInfo(ScriptedPlayHead::at(c.samples, c.seconds, false), hostRate);
        const auto state = service.getCurrentState();
        EXPECT_DOUBLE_EQ(state.timeInSeconds, c.expectedSeconds);
        EXPECT_EQ(state.timeInSamples, c.expectedSamples);
        EXPECT_EQ(state.hasTimeInSeconds, c.expectedHasTime);
        EXPECT_EQ(state.hasTimeInSamples, c.expectedHasTime);
        EXPECT_DOUBLE_EQ(state.sampleRate, hostRate);
    }
}

// One service takes three updates in a row, so each step also shows that values derived from the
// previous one are replaced and not kept.
TEST(HostSyncTime, TempoSignatureAndLoopSecondsFollowWhatTheHostSupplied)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;

    service.updateFromPositionInfo(withLoop(ScriptedPlayHead::stoppedAtSeconds(0.0), 4.0, 8.0, true), hostRate);
    auto state = service.getCurrentState();
    // Without a tempo from the host the state still reads 120 BPM and 4/4. Only the has-flags tell
    // these defaults from real values, and the loop seconds below are not worked out from the
    // default.
    EXPECT_FALSE(state.tempo.hasTempo);
    EXPECT_FALSE(state.tempo.hasTimeSignature);
    EXPECT_DOUBLE_EQ(state.tempo.bpm, 120.0);
    EXPECT_EQ(state.tempo.timeSigNumerator, 4);
    EXPECT_TRUE(state.loop.hasLoopPoints);
    EXPECT_TRUE(state.loop.hostLooping);
    EXPECT_DOUBLE_EQ(state.loop.ppqEnd, 8.0);
    EXPECT_DOUBLE_EQ(state.loop.startSeconds, 0.0) << "no tempo given: no seconds";
    EXPECT_DOUBLE_EQ(state.loop.endSeconds, 0.0);

    // Loop points count quarter notes whatever the signature says: at 120 BPM one lasts 0.5 s, so
    // 4 and 8 become 2.0 s and 4.0 s even in 6/8.
    service.updateFromPositionInfo(withTempo(withLoop(ScriptedPlayHead::stoppedAtSeconds(0.0), 4.0, 8.0, true), 120.0, 6, 8), hostRate);
    state = service.getCurrentState();
    EXPECT_DOUBLE_EQ(state.loop.startSeconds, 2.0);
    EXPECT_DOUBLE_EQ(state.loop.endSeconds, 4.0);
    EXPECT_EQ(state.tempo.timeSigNumerator, 6);
    EXPECT_EQ(state.tempo.timeSigDenominator, 8);
    EXPECT_TRUE(state.tempo.hasTimeSignature);

    // The loop end was 4.0 s after the previous update, so reading 0 here shows that it was reset,
    // and that a tempo of 0 is not used as a divisor.
    service.updateFromPositionInfo(withTempo(withLoop(ScriptedPlayHead::stoppedAtSeconds(0.0), 4.0, 8.0, false), 0.0), hostRate);
    EXPECT_DOUBLE_EQ(service.getCurrentState().loop.endSeconds, 0.0) << "a tempo of 0 gives no seconds";
}

//==============================================================================
TEST(HostSyncReports, ReportOnlyChangesBeyondTheirThresholds)
{
    // The last three numbers are how many reports of each kind the step from before to after may
    // cause.
    struct Case
    {
        const char* name;
        PositionInfo before;
        PositionInfo after;
        int transports, tempos, loops;
    };
    // Each case changes one thing about this state, so a count above 0 can be traced to that
    // change.
    const auto base = withLoop(withTempo(ScriptedPlayHead::playingAtSeconds(1.0), 120.0), 4.0, 8.0, false);
    auto recording = base;
    recording.setIsRecording(true);
    auto stopped = base;
    stopped.setIsPlaying(false);
    auto noSignature = base;
    // An empty Optional removes the signature that withTempo had set, as when a host stops
    // supplying one.
    noSignature.setTimeSignature({});
    // The pairs of small steps bracket the thresholds: the tempo's lies between 0.0005 and 0.002
    // BPM, the loop points' between 0.00005 and 0.0002 quarter notes. Looping is part of both the
    // transport and the loop state, so switching it raises one report of each kind.
    const Case cases[] = {
        { "nothing changes", base, base, 0, 0, 0 },
        { "tempo +0.0005 BPM", base, withTempo(base, 120.0005), 0, 0, 0 },
        { "tempo +0.002 BPM", base, withTempo(base, 120.002), 0, 1, 0 },
        { "time signature only", base, withTempo(base, 120.0, 3, 4), 0, 1, 0 },
        { "time signature no longer given", base, noSignature, 0, 0, 0 },
        { "loop point +0.00005", base, withLoop(base, 4.00005, 8.0, false), 0, 0, 0 },
        { "loop point +0.0002", base, withLoop(base, 4.0002, 8.0, false), 0, 0, 1 },
        { "host starts looping", base, withLoop(base, 4.0, 8.0, true), 1, 0, 1 },
        { "host records", base, recording, 1, 0, 0 },
        { "host stops", base, stopped, 1, 0, 0 },
    };
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        HostSyncService service;
        Recorder recorder(service);
        // The first update differs from a new service's state and raises reports of its own. They
        // are delivered and cleared here, so that the counts below belong to the second update
        // alone.
        service.updateFromPositionInfo(c.before, hostRate);
        service.deliverPendingReports();
        recorder.clear();
        service.updateFromPositionInfo(c.after, hostRate);
        service.deliverPendingReports();
        EXPECT_EQ(static_cast<int>(recorder.transports.size()), c.transports);
        EXPECT_EQ(static_cast<int>(recorder.tempos.size()), c.tempos);
        EXPECT_EQ(static_cast<int>(recorder.loops.size()), c.loops);
    }
}

// Drives the service with a hand-set clock, so the 16 ms limit is tested exactly and without
// waiting.
TEST(HostSyncReports, PositionGoesOutOnEveryMoveWhileStoppedAndAtMostEvery16MsWhilePlaying)
{
    struct Block
    {
        juce::Optional<PositionInfo> position; // none: the block had no time info
        juce::uint32 clockMs;
    };
    struct Case
    {
        const char* name;
        std::vector<Block> blocks;
        bool deliverEachBlock;
        std::vector<double> expected;
    };
    // Wraps the position in an Optional, because an empty one stands for a block in which the
    // service is not called at all. noTime is different: the service is called, with a position
    // that holds neither samples nor seconds.
    const auto stoppedAt = [](double s) { return juce::Optional<PositionInfo>(ScriptedPlayHead::stoppedAtSeconds(s)); };
    const auto noTime = juce::Optional<PositionInfo>(ScriptedPlayHead::at({}, {}, false));
    std::vector<Block> playing5ms, playingAcrossWrap;
    for (int i = 0; i < 12; ++i)
    {
        playing5ms.push_back({ ScriptedPlayHead::playingAtSeconds(i * 0.005), static_cast<juce::uint32>(1000 + 5 * i) });
        // The clock starts 16 ms before the 32-bit counter wraps: block 3 reads 0xFFFFFFFF and
        // block 4 reads 4. Unsigned subtraction still gives 20 ms between blocks 0 and 4, so the
        // reports must fall on the same blocks as without a wrap.
        playingAcrossWrap.push_back({ ScriptedPlayHead::playingAtSeconds(i * 0.005), static_cast<juce::uint32>(0xFFFFFFF0u + 5u * static_cast<juce::uint32>(i)) });
    }
    // With 5 ms blocks, the third after a report is only 15 ms on and the fourth is 20 ms on, so
    // blocks 0, 4 and 8 report; block 11, the last, is again 15 ms after a report. In the stopped
    // case 2.0 s goes out just 2 ms after 1.0 s, as the limit does not apply there, while the step
    // of 0.00005 s is too small to count as a move.
    const Case cases[] = {
        { "stopped: each move at once, unchanged not again",
          { { stoppedAt(1.0), 1000 }, { stoppedAt(1.0), 1001 }, { stoppedAt(2.0), 1002 }, { stoppedAt(2.00005), 1003 }, { stoppedAt(3.0), 1004 } },
          true, { 1.0, 2.0, 3.0 } },
        { "a block without time makes the next time new",
          { { stoppedAt(1.0), 1000 }, { noTime, 1001 }, { stoppedAt(1.0), 1002 } }, true, { 1.0, 1.0 } },
        { "a block without any position is no block without time",
          { { stoppedAt(1.0), 1000 }, { {}, 1001 }, { stoppedAt(1.0), 1002 } }, true, { 1.0 } },
        { "playing, 5 ms blocks: every fourth block", playing5ms, true, { 0.0, 0.02, 0.04 } },
        { "playing across the counter's wrap", playingAcrossWrap, true, { 0.0, 0.02, 0.04 } },
        { "never more than one queued, with the newest position", playing5ms, false, { 0.055 } },
    };
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Declared before the service that is given its function, so the clock is destroyed after
        // it.
        ManualClock clock;
        HostSyncService service(clock.function());
        Recorder recorder(service);
        for (const auto& block : c.blocks)
        {
            clock.set(block.clockMs);
            if (block.position.hasValue())
                service.updateFromPositionInfo(*block.position, hostRate);
            if (c.deliverEachBlock)
                service.deliverPendingReports();
        }
        // For the case that does not deliver after each block this is the only delivery: twelve
        // updates end in one report, at 11 * 0.005 = 0.055 s. In the other cases it must add
        // nothing.
        service.deliverPendingReports();
        ASSERT_EQ(recorder.positions.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_NEAR(recorder.positions[i], c.expected[i], 1e-12);
    }
}

// Switching off position reports silences only the callback; both the full state and the atomic
// one must go on following the host.
TEST(HostSyncReports, DisabledPositionReportsStillUpdateTheState)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;
    Recorder recorder(service);
    service.setPositionCallbackEnabled(false);
    service.updateFromPositionInfo(ScriptedPlayHead::stoppedAtSeconds(4.0), hostRate);
    service.deliverPendingReports();
    EXPECT_TRUE(recorder.positions.empty());
    EXPECT_DOUBLE_EQ(service.getCurrentState().timeInSeconds, 4.0);
    EXPECT_DOUBLE_EQ(service.getAtomicState().positionSeconds.load(), 4.0);
}

// Waiting reports carry the values current at delivery, not those that raised them, so two changes
// before one delivery arrive as one report.
TEST(HostSyncReports, ReportsStillWaitingDeliverTheNewestValues)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;
    Recorder recorder(service);

    // A start and a stop, and two tempo changes, within one turn of the message loop.
    service.updateFromPositionInfo(withTempo(ScriptedPlayHead::playingAtSeconds(0.0), 130.0), hostRate);
    service.updateFromPositionInfo(withTempo(ScriptedPlayHead::stoppedAtSeconds(0.0), 140.0, 3, 4), hostRate);
    service.deliverPendingReports();

    // Both outcomes are accepted: no transport report at all, since the start was undone, or
    // reports whose last one says stopped. What must not happen is that the listener is left
    // showing playback.
    const bool editorShowsPlaying = ! recorder.transports.empty() && recorder.transports.back().isPlaying;
    EXPECT_FALSE(editorShowsPlaying);
    ASSERT_EQ(recorder.tempos.size(), 1u);
    EXPECT_DOUBLE_EQ(recorder.tempos[0].bpm, 140.0);
    EXPECT_EQ(recorder.tempos[0].timeSigNumerator, 3);
}

// The update raises its reports while no callback is set. Installing the Recorder afterwards must
// not bring them back, so a callback set late hears only of later changes.
TEST(HostSyncReports, ReportsRaisedBeforeACallbackWasInstalledAreDropped)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;
    service.updateFromPositionInfo(withLoop(withTempo(ScriptedPlayHead::playingAtSeconds(1.0), 90.0), 1.0, 2.0, true), hostRate);
    Recorder recorder(service);
    service.deliverPendingReports();
    EXPECT_TRUE(recorder.transports.empty());
    EXPECT_TRUE(recorder.tempos.empty());
    EXPECT_TRUE(recorder.loops.empty());
    EXPECT_TRUE(recorder.positions.empty());
}

//==============================================================================
TEST(HostSyncRequests, AreCarriedOutOnlyWhenTheHostAllowsControl)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;
    ScriptedPlayHead head;
    head.setCanControlTransport(false);

    // Both requests are made while control is refused. The two passes that follow, one with the
    // refusing head and one with none, must neither call the host nor lose the requests.
    service.requestStop();
    service.requestPlay(true);
    service.processPendingRequests(&head);
    service.processPendingRequests(nullptr);
    EXPECT_TRUE(head.calls().empty());

    head.setCanControlTransport(true);
    // The first pass carries out what was kept, the stop before the rewind and start. The second
    // must find nothing left, or the expected list of three calls would be longer.
    service.processPendingRequests(&head);
    service.processPendingRequests(&head);
    using Call = ScriptedPlayHead::Call;
    EXPECT_EQ(head.calls(), (std::vector<Call> { Call::playOff, Call::rewind, Call::playOn }));
}

//==============================================================================
TEST(HostSyncThreads, ReportsCrossFromAnAudioThreadToTheMessageLoopWithoutAllocating)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    HostSyncService service;
    ScriptedPlayHead head;

    constexpr int blockSize = 240; // 5 ms at 48 kHz
    constexpr int blocks = 120;
    std::vector<juce::Optional<PositionInfo>> script;
    for (int i = 0; i < blocks; ++i)
    {
        // Stopped at 0, playing from block 20, stopped where it got to from block 100.
        const double seconds = juce::jmin(i, 100) * blockSize / hostRate;
        // Block 20 starts at 0.1 s and the position stops growing at block 100, at 0.5 s. Blocks
        // from 100 on are built as playing too, and the flag is taken back further down.
        auto info = i < 20 ? ScriptedPlayHead::stoppedAtSeconds(0.0) : ScriptedPlayHead::playingAtSeconds(seconds);
        info = withTempo(info, i < 60 ? 120.0 : 96.0);
        if (i >= 40)
            info = withLoop(info, 8.0, 16.0, true);
        if (i >= 100)
            info.setIsPlaying(false);
        // Blocks 5, 22, 39, 56, 73, 90 and 107 have no position. None of them is a block where the
        // script changes something (20, 40, 60, 100) or the last one, so no change is delayed by a
        // gap.
        script.push_back(i % 17 == 5 ? juce::Optional<PositionInfo>() : juce::Optional<PositionInfo>(info));
    }
    head.setScript(script);

    bool allOnMessageThread = true;
    // Combining with &= keeps a single call on a wrong thread from being hidden by later correct
    // ones.
    const auto onMessageThread = [&] { allOnMessageThread &= juce::MessageManager::existsAndIsCurrentThread(); };
    std::vector<bool> transports;
    std::vector<double> tempos, positions;
    std::vector<HostSyncService::LoopInfo> loops;
    // These two are installed before the audio thread starts, because reports raised without a
    // callback are dropped and the exact count of loop changes below relies on none being missed.
    service.setTransportCallback([&](const auto& t) { onMessageThread(); transports.push_back(t.isPlaying); });
    service.setLoopCallback([&](const auto& l) { onMessageThread(); loops.push_back(l); });

    AudioThread audio(blockSize, blocks, [&](int) { service.updateFromPlayHead(&head, hostRate); });
    // Installed while the audio thread runs.
    service.setTempoCallback([&](const auto& t) { onMessageThread(); tempos.push_back(t.bpm); });
    // Early tempo and position reports may be missed this way, so the checks below look only at
    // the last tempo and at a range for the number of positions.
    service.setPositionCallback([&](double s) { onMessageThread(); positions.push_back(s); });

    // Pumping the message loop while waiting lets reports be delivered during the run; otherwise
    // they would merge into a few at its end.
    ASSERT_TRUE(pumpUntil([&] { return audio.finished(); }));
    audio.join();
    // The last reports may still be queued when the audio thread has ended, so this waits for the
    // final values: stopped, and 96 BPM. The drain after it lets anything left arrive before the
    // counts are checked.
    ASSERT_TRUE(pumpUntil([&] { return ! transports.empty() && ! transports.back() && ! tempos.empty() && tempos.back() == 96.0; }));
    drainMessageQueue();

    EXPECT_TRUE(allOnMessageThread);
    EXPECT_EQ(audio.allocations(), 0u);
    // The loop appears, then its seconds move with the tempo: every loop change arrives.
    ASSERT_EQ(loops.size(), 2u);
    // The loop starts at quarter note 8: 8 * 60 / 120 = 4.0 s, then 8 * 60 / 96 = 5.0 s once the
    // tempo drops at block 60.
    EXPECT_DOUBLE_EQ(loops[0].startSeconds, 4.0);
    EXPECT_DOUBLE_EQ(loops[1].startSeconds, 5.0);
    EXPECT_TRUE(loops[1].hostLooping);
    // 80 playing blocks of 5 ms: about one position report per 16 ms, never one per block; the
    // stopped blocks add one report each time the host moves to a new place.
    EXPECT_GE(positions.size(), 5u);
    // Integer division makes this 26 + 4 = 30, far below the 80 reports that one per playing block
    // would give.
    EXPECT_LE(positions.size(), static_cast<std::size_t>(80 / 3 + 4));
    EXPECT_FALSE(service.getCurrentState().transport.isPlaying);
}
