// The plug-in transport front: play, stop and seek requests against a scripted host, the shown
// position while a stop or seek overrides the host's, what reaches the editor, and reports still
// queued when the controller is deleted.

#include "engine/PluginTransportController.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/TransportTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

using namespace transport_test;
using Call = ScriptedPlayHead::Call;

namespace
{
// Records what the controller tells an editor: states and positions are appended in the order they
// arrive, so a test can compare a whole sequence or look at the last value alone.
struct Editor
{
    std::vector<bool> playStates;
    std::vector<double> positions;

    // The callbacks hold a pointer to this object, so it must stay where it is once attached and
    // be alive whenever the message loop runs one of them.
    void attach(PluginTransportController& controller)
    {
        controller.setPlayStateCallback([this](bool playing) { playStates.push_back(playing); });
        controller.setPositionCallback([this](double seconds) { positions.push_back(seconds); });
    }
};

// One audio block, then one delivery turn of the message thread.
void runBlock(PluginTransportController& controller, ScriptedPlayHead& head)
{
    controller.processBlock(&head, hostRate);
    // Reports take two hops: this forwards what the audio block raised, and the forwarding only
    // posts the editor's calls. Without the drain that follows, the editor's lists would not yet
    // hold them.
    controller.getHostSync().deliverPendingReports();
    drainMessageQueue();
}
} // namespace

TEST(PluginTransportRequests, ReachTheHostAndSetTheShownPosition)
{
    struct Case
    {
        const char* name;
        bool canControl;
        bool hostPlaying;
        std::function<void(PluginTransportController&)> request;
        std::vector<Call> expectedCalls;
        double expectedShownSeconds;
        // Empty where the case makes no claim about the editor's position.
        std::optional<double> expectedEditorPosition;
    };
    // The host reports 3.0 seconds in each block whatever is asked of it, so a shown 0.0 or 10.0
    // can only be the controller's override. For a seek followed by play, the controller is back
    // at the host's 3.0 while the last position the editor heard is still the seek's 10.0.
    const Case cases[] = {
        { "seek before the start rewinds", true, false, [](auto& c) { c.requestSeek(-3.0); }, { Call::rewind }, 0.0, 0.0 },
        { "seek elsewhere only moves the shown position", true, false, [](auto& c) { c.requestSeek(10.0); }, {}, 10.0, 10.0 },
        { "stop stops and rewinds", true, false, [](auto& c) { c.requestStop(); }, { Call::playOff, Call::rewind }, 0.0, {} },
        { "toggle while playing stops without rewind", true, true, [](auto& c) { c.togglePlayPause(); }, { Call::playOff }, 3.0, {} },
        { "toggle while stopped plays", true, false, [](auto& c) { c.togglePlayPause(); }, { Call::playOn }, 3.0, {} },
        { "play ends a seek override", true, false, [](auto& c) { c.requestSeek(10.0); c.requestPlay(true); }, { Call::playOn }, 3.0, 10.0 },
        { "refused control: requests vanish, the shown position still follows", false, false,
          [](auto& c) { c.requestStop(); c.requestPlay(false); }, {}, 0.0, {} },
    };
    // Reports travel through the message loop, so this comes before any controller; declared
    // first, it is also destroyed last.
    const juce::ScopedJuceInitialiser_GUI juce;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedPlayHead head;
        head.setCanControlTransport(c.canControl);
        head.setScript({ c.hostPlaying ? ScriptedPlayHead::playingAtSeconds(3.0) : ScriptedPlayHead::stoppedAtSeconds(3.0) });
        PluginTransportController controller;
        Editor editor;
        editor.attach(controller);
        runBlock(controller, head); // the host's state is known before the request
        // Drops the 3.0 reported by the first block, so that a position found below was sent after
        // the request.
        editor.positions.clear();

        c.request(controller);
        runBlock(controller, head);
        // A second block shows that a request is carried out once and that an override outlasts a
        // further report of the host's unchanged position.
        runBlock(controller, head);

        // The whole list is compared, so a repeated call or a rewind ahead of playOff fails too.
        EXPECT_EQ(head.calls(), c.expectedCalls);
        EXPECT_DOUBLE_EQ(controller.getPositionSeconds(), c.expectedShownSeconds);
        if (c.expectedEditorPosition)
        {
            ASSERT_FALSE(editor.positions.empty());
            EXPECT_DOUBLE_EQ(editor.positions.back(), *c.expectedEditorPosition);
        }
        if (! c.canControl)
        {
            // Control is granted only now. A request that had been kept back during the refusal
            // would reach the host in this block, so an empty list shows that it was dropped and
            // not postponed.
            head.setCanControlTransport(true);
            runBlock(controller, head);
            EXPECT_TRUE(head.calls().empty()) << "requests were consumed while the host refused";
        }
    }
}

// The script advances by one entry per block: the first makes the host's 3.0 known, the next two
// stay stopped there after the seek and leave 10.0 showing, and the fourth plays at 3.1, which
// ends the override.
TEST(PluginTransportRequests, TheShownPositionFollowsTheHostAgainOnceItPlays)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    head.setScript({ ScriptedPlayHead::stoppedAtSeconds(3.0), ScriptedPlayHead::stoppedAtSeconds(3.0),
                     ScriptedPlayHead::stoppedAtSeconds(3.0), ScriptedPlayHead::playingAtSeconds(3.1) });
    PluginTransportController controller;
    runBlock(controller, head);
    controller.requestSeek(10.0);
    runBlock(controller, head);
    runBlock(controller, head);
    EXPECT_DOUBLE_EQ(controller.getPositionSeconds(), 10.0);
    runBlock(controller, head);
    EXPECT_DOUBLE_EQ(controller.getPositionSeconds(), 3.1);
    EXPECT_TRUE(controller.isHostPlaying());
}

// The middle block also plays but sets the recording flag, so the transport report changes while
// the playing state does not; the editor must not hear a second true.
TEST(PluginTransportReports, TheEditorHearsEachPlayingStateOnce)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    auto recording = ScriptedPlayHead::playingAtSeconds(0.2);
    recording.setIsRecording(true);
    head.setScript({ ScriptedPlayHead::playingAtSeconds(0.1), recording, ScriptedPlayHead::stoppedAtSeconds(0.3) });
    PluginTransportController controller;
    Editor editor;
    editor.attach(controller);
    for (int i = 0; i < 3; ++i)
        runBlock(controller, head);
    EXPECT_EQ(editor.playStates, (std::vector<bool> { true, false }));
    EXPECT_FALSE(controller.isHostPlaying());
}

TEST(PluginTransportReports, AStartAndStopWithinOneTurnLeaveTheEditorStopped)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    head.setScript({ ScriptedPlayHead::playingAtSeconds(0.0), ScriptedPlayHead::stoppedAtSeconds(0.0) });
    PluginTransportController controller;
    Editor editor;
    editor.attach(controller);
    // Both blocks run before any delivery, so the start and the stop fall into the same turn of
    // the message thread.
    controller.processBlock(&head, hostRate);
    controller.processBlock(&head, hostRate);
    drainMessageQueue();
    // The pending flag clears when the transport report has been taken up, but the editor's call
    // may only be posted by then, hence another drain after the wait.
    pumpUntil([&] { return ! controller.getHostSync().getAtomicState().transportPending.load(); });
    drainMessageQueue();
    // Hearing nothing and hearing a start followed by a stop are both accepted; only a last state
    // of playing is wrong.
    const bool showsPlaying = ! editor.playStates.empty() && editor.playStates.back();
    EXPECT_FALSE(showsPlaying);
}

// An editor opened while the host plays: the report raised before it came is dropped with the
// stale ones, so the editor starts from the host's present state and then hears the stop.
TEST(PluginTransportReports, AnEditorAttachedWhileTheHostPlaysSeesPlayingAndThenTheStop)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    head.setScript({ ScriptedPlayHead::playingAtSeconds(1.0), ScriptedPlayHead::stoppedAtSeconds(2.0) });
    PluginTransportController controller;
    // Raises a playing report while no callback is set.
    controller.processBlock(&head, hostRate);
    Editor editor;
    editor.attach(controller);
    drainMessageQueue();
    runBlock(controller, head);
    EXPECT_EQ(editor.playStates, (std::vector<bool> { true, false }));
}

TEST(PluginTransportLifetime, ReportsQueuedWhenTheControllerIsDeletedDoNoHarm)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    head.setScript({ ScriptedPlayHead::stoppedAtSeconds(1.0), ScriptedPlayHead::playingAtSeconds(2.0),
                     ScriptedPlayHead::stoppedAtSeconds(3.0) });
    // Declared outside the controller's scope, so that a call arriving after the deletion would be
    // recorded here and fail the test.
    Editor editor;
    {
        PluginTransportController controller;
        editor.attach(controller);
        controller.processBlock(&head, hostRate);
        controller.processBlock(&head, hostRate);
        // The forwarding posts the editor's calls: queued in the message loop.
        controller.getHostSync().deliverPendingReports();
        // And a transport and a position report raised but not yet delivered.
        controller.requestSeek(7.0);
        // This block's reports are left undelivered when the scope ends, so the deletion meets
        // both kinds at once: calls already posted and reports still waiting to be forwarded.
        controller.processBlock(&head, hostRate);
    }
    // Nothing was drained while the controller lived, so this is the first chance for the queued
    // calls to run; empty lists mean that they were cancelled.
    drainMessageQueue();
    EXPECT_TRUE(editor.playStates.empty());
    EXPECT_TRUE(editor.positions.empty());
}

TEST(PluginTransportThreads, MessageThreadReadsFollowARunningAudioThreadWithoutAllocating)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    ScriptedPlayHead head;
    constexpr int blockSize = 480; // 10 ms
    std::vector<juce::Optional<juce::AudioPlayHead::PositionInfo>> script;
    // Five seconds of playing: the steps below must see the host playing before it stops, also on a
    // slow sanitizer build sharing two cores.
    constexpr int playingBlocks = 500;
    for (int i = 0; i < playingBlocks; ++i)
    {
        auto info = ScriptedPlayHead::playingAtSeconds(i * blockSize / hostRate);
        // The tempo changes at block 20, which is 20 * 480 / 48000 = 0.2 seconds in, and gives the
        // message thread a value to wait for while the host plays.
        info.setBpm(i < 20 ? 100.0 : 150.0);
        script.push_back(info);
    }
    // The stopped entry comes at 500 * 480 / 48000 = 5.0 seconds. The audio thread goes on after
    // it, so this is the state the last waits settle on.
    script.push_back(ScriptedPlayHead::stoppedAtSeconds(playingBlocks * blockSize / hostRate));
    head.setScript(script);

    PluginTransportController controller;
    Editor editor;
    std::atomic<bool> stopAudio { false };
    AudioThread audio(blockSize, static_cast<int>(script.size()), [&](int) { controller.processBlock(&head, hostRate); },
                      [&] { return ! stopAudio.load(); });
    editor.attach(controller); // while the audio thread runs

    EXPECT_TRUE(pumpUntil([&] { return controller.isHostPlaying(); }));
    EXPECT_TRUE(pumpUntil([&] { return controller.getTempoBpm() == 150.0; }));
    controller.requestSeek(0.0); // rewinds; the host is playing, so the host's position shows again
    EXPECT_TRUE(pumpUntil([&] { return head.calls() == std::vector<Call> { Call::rewind }; }));
    // The controller and the editor are both waited for, because the editor hears of the stop
    // through the message loop and may lag behind the controller's own state.
    EXPECT_TRUE(pumpUntil([&] { return ! controller.isHostPlaying() && ! editor.playStates.empty() && ! editor.playStates.back(); }));
    stopAudio.store(true);
    audio.join();
    drainMessageQueue();

    EXPECT_EQ(audio.allocations(), 0u);
    // The host's 5.0 seconds and not the 0.0 of the seek: the override ended because the host was
    // playing.
    EXPECT_DOUBLE_EQ(controller.getPositionSeconds(), playingBlocks * blockSize / hostRate);
    EXPECT_FALSE(controller.getCurrentState().transport.isPlaying);
    EXPECT_FALSE(editor.positions.empty());
}
