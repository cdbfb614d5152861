// The host closes the plug-in's editor (the editor detaches its view and destroys it) while work
// the view started is still on its way: a render of an edit held mid-way, a take recorded,
// handed over or analysed. What the view asked for lands in the instance's project and its saved
// state, and nothing reaches the destroyed view.

#include "plugin/CaptureHost.h"

#include "engine/IncrementalSynthesizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

using namespace plugin_test;

namespace
{
// The editor goes as the host closes it: the view is detached, then destroyed.
void closeEditor(CaptureHost& host, std::unique_ptr<RecordingView>& view)
{
    host.processor->setMainComponent(nullptr);
    view.reset();
}
} // namespace

// The user edits a note and closes the editor while the edit is rendered. The render lands in the
// instance's project and saved state; a host that saves before it lands and quits gets an
// instance that renders the edit again after the restore; an editor opened again before it lands
// shows it. In each case the edited note plays moved from the take as recorded.
TEST_F(PluginCaptureAnalysisTest, AnEditorClosedWhileItsRenderIsHeldLeavesTheRenderInTheInstance)
{
    enum class Then
    {
        renderLands,
        savedBeforeItLands,
        reopenedBeforeItLands
    };
    struct Case
    {
        const char* name;
        Then then;
    };
    const std::vector<Case> cases {
        { "the render lands with the editor closed", Then::renderLands },
        { "the host saves before it lands and the session is loaded again", Then::savedBeforeItLands },
        { "the editor is opened again before it lands", Then::reopenedBeforeItLands },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureHost host;
        host.record(1.0, 2.0);
        ASSERT_TRUE(analysed(host));
        const auto recorded = host.processor->getRestoredProject()->audioData.waveform.channelSamples(0);

        auto view = std::make_unique<RecordingView>();
        host.processor->setMainComponent(view.get());
        auto* controller = host.processor->getHeadlessController();
        HeldRender render(*controller);
        auto& note = view->getProject()->notes.front();
        const auto editedId = note.id;
        const int editedStart = note.startFrame, editedEnd = note.endFrame;
        note.dirty = true;
        note.setPitchOffset(3.0f);
        host.processor->updateProjectStateFromEditor(*view->getProject());
        host.processor->requestPluginProjectRender(*view->getProject());
        ASSERT_TRUE(render.started()) << "no render started";

        closeEditor(host, view);
        juce::MemoryBlock state;
        std::unique_ptr<RecordingView> reopened;
        if (c.then == Then::savedBeforeItLands)
            host.processor->getStateInformation(state);
        if (c.then == Then::reopenedBeforeItLands)
        {
            reopened = std::make_unique<RecordingView>();
            host.processor->setMainComponent(reopened.get());
        }
        render.open();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return ! controller->getIncrementalSynthesizer()->isRunning(); }, 180000));
        message_loop::drain();

        // How far `p` plays the edited note moved from the take as recorded (-1 when the edit is lost).
        const auto movedUnderTheNote = [&](const Project* p) -> float {
            if (p == nullptr)
                return -1.0f;
            const auto* edited = p->findNoteById(editedId);
            if (edited == nullptr || std::abs(edited->pitchOffset - 3.0f) > 0.001f)
                return -1.0f;
            const auto played = p->audioData.waveform.channelSamples(0);
            float largest = 0.0f;
            const auto end = std::min({ static_cast<size_t>(editedEnd) * 512, recorded.size(), played.size() });
            for (auto i = static_cast<size_t>(editedStart) * 512; i < end; ++i)
                largest = std::max(largest, std::abs(played[i] - recorded[i]));
            return largest;
        };

        if (c.then == Then::savedBeforeItLands)
        {
            CaptureHost restored;
            restored.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
            ASSERT_TRUE(message_loop::pumpUntil(
                [&] {
                    const auto* p = restored.processor->getRestoredProject();
                    return p != nullptr && ! p->hasF0DirtyRange() && ! restored.processor->getHeadlessController()
                                                                            ->getIncrementalSynthesizer()
                                                                            ->isRunning();
                },
                180000));
            message_loop::drain();
            EXPECT_GT(movedUnderTheNote(restored.processor->getRestoredProject()), 0.05f)
                << "the restored instance plays the take as recorded under the edited note";
            continue;
        }

        const auto saved = savedProject(*host.processor);
        std::vector<std::pair<const char*, const Project*>> holders { { "the project", host.processor->getRestoredProject() },
                                                                       { "the saved state", &saved } };
        if (reopened != nullptr)
            holders.emplace_back("the reopened view", reopened->getProject());
        for (const auto& [holder, p] : holders)
        {
            SCOPED_TRACE(holder);
            EXPECT_GT(movedUnderTheNote(p), 0.05f) << "the edit is not rendered";
            if (p != nullptr)
            {
                EXPECT_FALSE(std::any_of(p->notes.begin(), p->notes.end(), [](const Note& n) { return n.dirty; }))
                    << "a rendered note is still marked for a render";
            }
        }
        if (reopened != nullptr)
        {
            EXPECT_EQ(reopened->renders.size(), 0u) << "the render's end reached a view it was not asked by";
        }
        host.processor->setMainComponent(nullptr);
    }
}

// The user records with the editor open and closes it while the take is on its way: while the
// host still records it, after the host stopped but before the take is handed over, or while it
// is analysed with the next take waiting. Every take lands in the instance's project and saved
// state, and in the editor opened afterwards.
TEST_F(PluginCaptureAnalysisTest, AnEditorClosedWhileATakeIsOnItsWayLeavesTheTakeInTheInstance)
{
    enum class ClosedWhile
    {
        recording,
        notHandedOver,
        analysedWithAnotherWaiting
    };
    struct Case
    {
        const char* name;
        ClosedWhile closedWhile;
    };
    const std::vector<Case> cases {
        { "while the host records the take", ClosedWhile::recording },
        { "after the host stopped, before the take is handed over", ClosedWhile::notHandedOver },
        { "while the take is analysed and the next one waits", ClosedWhile::analysedWithAnotherWaiting },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        CaptureHost host;
        auto view = std::make_unique<RecordingView>();
        host.processor->setMainComponent(view.get());
        std::vector<std::pair<double, double>> takes { { 5.0, 2.0 } };
        Gate gate;
        switch (c.closedWhile)
        {
            case ClosedWhile::recording:
                host.capture().arm();
                host.play(5.0, 1.0);
                host.processor->deliverCaptureReports(); // a live chunk reaches the view
                ASSERT_GT(view->live.getNumSamples(), 0);
                closeEditor(host, view);
                host.play(6.0, 1.0);
                host.stop();
                break;
            case ClosedWhile::notHandedOver:
                host.record(5.0, 2.0);
                closeEditor(host, view);
                break;
            case ClosedWhile::analysedWithAnotherWaiting:
                ASSERT_TRUE(host.recordWithItsAnalysisHeld(gate, 5.0, 2.0));
                host.record(9.0, 2.0);
                host.processor->deliverCaptureReports(); // waits for the first
                takes.emplace_back(9.0, 2.0);
                closeEditor(host, view);
                break;
        }
        gate.open();
        ASSERT_TRUE(analysedThrough(host, takes.back().first + takes.back().second - 0.1));
        message_loop::drain();

        const auto saved = savedProject(*host.processor);
        auto reopened = std::make_unique<RecordingView>();
        host.processor->setMainComponent(reopened.get());
        const std::vector<std::pair<const char*, const Project*>> holders {
            { "the project", host.processor->getRestoredProject() },
            { "the saved state", &saved },
            { "the editor opened afterwards", reopened->getProject() },
        };
        for (const auto& [holder, p] : holders)
            for (const auto& [from, seconds] : takes)
            {
                SCOPED_TRACE(holder);
                EXPECT_GT(peakOfTake(p, from, seconds), 0.1f) << "the take at " << from << " s is not in";
            }
        host.processor->setMainComponent(nullptr);
        host.processor->getHeadlessController()->setStepHook({});
    }
}
