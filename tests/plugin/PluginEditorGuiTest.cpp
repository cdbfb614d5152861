// The plug-in editor on a display: it lends the processor's objects to the real main view, shows
// the processor's project, takes the project back when it closes and gives it to the next editor.

#include "plugin/PluginTestSupport.h"

#include "model/PitchUndoManager.h"
#include "plugin/VocalithAudioProcessorEditor.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

using namespace plugin_test;

namespace
{
// Each test gets its own processor, prepared at 44100 Hz with 512-sample blocks. A failed
// assertion in SetUp skips the test body but still runs TearDown, where resetting an empty pointer
// does nothing.
struct EditorFixture : testing::Test
{
    void SetUp() override
    {
        juce::MessageManager::getInstance();
        processor.reset(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        ASSERT_NE(processor, nullptr);
        processor->prepareToPlay(44100.0, 512);
    }
    void TearDown() override
    {
        // Messages still queued by the test are handled while the processor exists, so none of
        // them runs after it is gone.
        message_loop::drain();
        processor.reset();
    }

    // The caller owns the returned editor, and resetting it is how the tests close it. The drain
    // handles what creating and showing the window posted, so a test sees the settled state.
    std::unique_ptr<juce::AudioProcessorEditor> openEditor()
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        message_loop::drain();
        return editor;
    }

    // Members are destroyed in reverse order, so the processor goes before JUCE's GUI is shut
    // down, even without TearDown's reset.
    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<VocalithAudioProcessor> processor;
};
} // namespace

TEST_F(EditorFixture, ShowsTheProcessorsProjectAndKeepsItAcrossReopening)
{
    auto project = makeAnalysedProject(1.0);
    // Set before archiving, so the value has to travel through the archive to reach the host
    // parameter checked below.
    project.formantShift = 0.5f;
    const auto archive = archiveOf(project);
    ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));

    auto editor = openEditor();
    auto* view = processor->getMainComponent();
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view, dynamic_cast<VocalithAudioProcessorEditor&>(*editor).getMainView());
    EXPECT_GE(editor->getWidth(), 960);
    EXPECT_GE(editor->getHeight(), 600);
    // Local bounds start at 0,0, so equality means that the view fills the editor from its
    // top-left corner.
    EXPECT_EQ(view->getComponent()->getBounds(), editor->getLocalBounds());
    ASSERT_NE(view->getProject(), nullptr);
    EXPECT_EQ(view->getProject()->audioData.waveform.getNumSamples(), 44100);
    EXPECT_TRUE(view->hasAnalyzedProject());
    EXPECT_FLOAT_EQ(rawParameter(*processor, "formantShift"), 0.5f); // the restored project's value

    // Written straight into the view's project without touching the host parameter, so the value
    // found after closing has come back from the view.
    view->getProject()->globalPitchOffset = 2.5f;
    editor.reset();
    EXPECT_EQ(processor->getMainComponent(), nullptr);
    ASSERT_NE(processor->getRestoredProject(), nullptr);
    EXPECT_FLOAT_EQ(processor->getRestoredProject()->globalPitchOffset, 2.5f);

    editor = openEditor();
    // The pointer from the first editor is stale once that editor is closed, so it is fetched
    // again.
    view = processor->getMainComponent();
    ASSERT_NE(view, nullptr);
    EXPECT_FLOAT_EQ(view->getProject()->globalPitchOffset, 2.5f);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "pitchOffset"), 2.5f);
    editor.reset();
}

// Ardour makes and drops the editor three times while it loads a session saved with the editor
// open; none of that may leave the session changed.
TEST_F(EditorFixture, OpeningAndClosingTellsTheHostOfNoChange)
{
    const auto archive = archiveOf(makeAnalysedProject(1.0));
    ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    StateChangeCounter counter;
    // Added after the restore call, so notices sent during that call are not counted.
    processor->addListener(&counter);
    for (int i = 0; i < 3; ++i)
        openEditor().reset();
    message_loop::drain();
    EXPECT_EQ(counter.changes.load(), 0);
    // The counter is a local that ends before TearDown destroys the processor, so it must be
    // unregistered here.
    processor->removeListener(&counter);
}

TEST_F(EditorFixture, HostAutomationWhileClosedReachesTheOpenedView)
{
    const auto archive = archiveOf(makeAnalysedProject(0.5));
    ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    // No view exists yet and no audio block is processed, so opening the editor has to bring the
    // 3.0 into the view's project.
    setParameter(*processor, "pitchOffset", 3.0f);

    auto editor = openEditor();
    ASSERT_NE(processor->getMainComponent(), nullptr);
    EXPECT_FLOAT_EQ(processor->getMainComponent()->getProject()->globalPitchOffset, 3.0f);
    editor.reset();
}

TEST_F(EditorFixture, StateRestoredWhileTheEditorIsOpenReachesTheView)
{
    auto editor = openEditor();
    auto project = makeAnalysedProject(0.75);
    project.formantShift = -2.0f;
    juce::MemoryBlock state;
    {
        // A second instance writes the state and is destroyed at the end of this scope, so only
        // the saved bytes carry the project over.
        auto source = std::unique_ptr<VocalithAudioProcessor>(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        const auto archive = archiveOf(project);
        ASSERT_TRUE(source->restorePersistentProjectState(archive.getData(), archive.getSize()));
        source->getStateInformation(state);
    }
    processor->getUndoManager()->setProject(nullptr);
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    message_loop::drain();

    auto* view = processor->getMainComponent();
    ASSERT_NE(view, nullptr);
    // 0.75 s at 44100 Hz is 33075 samples.
    EXPECT_EQ(view->getProject()->audioData.waveform.getNumSamples(), static_cast<int>(0.75 * 44100));
    EXPECT_FLOAT_EQ(view->getProject()->formantShift, -2.0f);
    // The player rebuilds for the restored take on its own worker.
    EXPECT_TRUE(message_loop::pumpUntil([&] { return processor->getRealtimeProcessor().isReady(); }));
    editor.reset();
}
