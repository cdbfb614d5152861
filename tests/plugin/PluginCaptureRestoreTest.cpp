// A host restores a saved state (a preset or snapshot recalled, a session reloaded in place) while
// the plug-in captures a take or analyses one, on the message thread or on a thread of its own.
// The restore wins: the project, the view and the next save hold the restored state, and audio
// captured before the restore never joins it. A capture still armed goes on recording, and only
// what it records after the restore counts, as a take of the restored project.

#include "plugin/CaptureHost.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

using namespace plugin_test;

TEST_F(PluginCaptureAnalysisTest, ARestoreWhileATakeIsCapturedOrAnalysedWinsOverIt)
{
    // The restored state holds a take recorded from 1 s.
    juce::MemoryBlock restoredState;
    {
        CaptureHost source;
        source.record(1.0, 1.0);
        ASSERT_TRUE(analysed(source));
        source.processor->getStateInformation(restoredState);
    }

    enum class During
    {
        recording,
        handOver, // the take ended; the host restores before the capture hands it over
        analysis
    };
    struct Case
    {
        const char* name;
        During during;
        bool onAHostThread;
    };
    const std::vector<Case> cases {
        { "while recording, restored on the message thread", During::recording, false },
        { "while recording, restored on a host thread", During::recording, true },
        { "before the ended take is handed over, restored on the message thread", During::handOver, false },
        { "while the take is analysed, restored on a host thread", During::analysis, true },
    };
    for (const bool editorOpen : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(editorOpen ? "editor open" : "editor closed");
            RecordingView view;
            CaptureHost host;
            if (editorOpen)
                host.processor->setMainComponent(&view);
            Gate gate;
            if (c.during == During::recording)
            {
                host.capture().arm();
                host.play(5.0, 1.0);
                host.processor->deliverCaptureReports();
            }
            else if (c.during == During::handOver)
                host.record(5.0, 1.0);
            else
                ASSERT_TRUE(host.recordWithItsAnalysisHeld(gate, 5.0, 1.0));

            if (c.onAHostThread)
            {
                std::thread restore(
                    [&] { host.processor->setStateInformation(restoredState.getData(), static_cast<int>(restoredState.getSize())); });
                restore.join();
                ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->getRestoredProject() != nullptr; }, 60000))
                    << "the restore was never installed";
            }
            else
                host.processor->setStateInformation(restoredState.getData(), static_cast<int>(restoredState.getSize()));

            std::vector<double> recordedAfter;
            if (c.during == During::recording)
            {
                // The host plays on: what the capture records from here is a take of the restored project.
                host.play(6.0, 1.5);
                host.stop();
                recordedAfter.push_back(6.0);
            }
            gate.open();
            auto* controller = host.processor->getHeadlessController();
            ASSERT_TRUE(message_loop::pumpUntil(
                [&] {
                    host.processor->deliverCaptureReports();
                    return ! host.processor->isAnalysisRunning() && ! controller->isLoading()
                           && host.capture().getState() != NonAraCaptureController::State::Finalized;
                },
                180000));
            message_loop::drain();

            const auto saved = savedProject(*host.processor);
            std::vector<std::pair<const char*, const Project*>> holders { { "the project", host.processor->getRestoredProject() },
                                                                           { "the saved state", &saved } };
            if (editorOpen)
                holders.emplace_back("the view", view.getProject());
            for (const auto& [holder, p] : holders)
            {
                SCOPED_TRACE(holder);
                ASSERT_NE(p, nullptr);
                EXPECT_GT(peakOfTake(p, 1.0, 1.0), 0.1f) << "the restored take is not in";
                EXPECT_EQ(peakOfTake(p, 5.0, 1.0), 0.0f) << "audio captured before the restore joined it";
                for (const double from : recordedAfter)
                    EXPECT_GT(peakOfTake(p, from, 1.5), 0.1f) << "what was recorded after the restore is not in";
            }
            host.processor->setMainComponent(nullptr);
            controller->setStepHook({});
        }
}
