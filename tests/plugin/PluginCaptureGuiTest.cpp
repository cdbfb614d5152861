// Live capture with the real editor on a display: the record button arms the processor's capture,
// the take is drawn live and un-arms the button when it ends, and a take whose analysis ends while
// the editor is closed shows at its host position when the editor opens again.

#include "plugin/PluginTestSupport.h"

#include "engine/ScriptedPlayHead.h"
#include "plugin/VocalithAudioProcessorEditor.h"
#include "support/FindComponent.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace plugin_test;
using State = NonAraCaptureController::State;

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;

// Holds the processor under a scripted play head, while each test owns its editor as a local. That
// editor is therefore destroyed when the test body ends, before TearDown releases the processor.
struct CaptureEditorFixture : testing::Test
{
    void SetUp() override
    {
        // The data and state folders point at fresh temporary ones before the processor is
        // created, so nothing installed on the machine can influence the analysis.
        env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
        juce::MessageManager::getInstance();
        processor.reset(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        ASSERT_NE(processor, nullptr);
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(kRate, kBlock);
    }
    void TearDown() override
    {
        message_loop::drain();
        processor.reset();
    }

    std::unique_ptr<juce::AudioProcessorEditor> openEditor()
    {
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        message_loop::drain();
        return editor;
    }

    // Looks the button up anew on each call, because it belongs to the given editor: a reference
    // kept from an editor that has been closed dangles.
    juce::Button& recordButton(juce::AudioProcessorEditor& editor)
    {
        auto* button = dynamic_cast<juce::Button*>(findById(editor, "record"));
        EXPECT_NE(button, nullptr);
        return *button;
    }

    // Plays a 220 Hz tone with a slow vibrato from `fromSeconds` for `seconds`, then one stopped block.
    void playTake(double fromSeconds, double seconds)
    {
        auto at = static_cast<juce::int64>(fromSeconds * kRate);
        const auto end = at + static_cast<juce::int64>(seconds * kRate);
        juce::MidiBuffer midi;
        // The bound is inclusive so that a stopped block follows even when the length is a whole
        // number of blocks. Two seconds from 10 s run from sample 441000 to 529200: 172 blocks
        // play, and the one at 529064 would pass the end, so it reports stopped.
        for (; at <= end; at += kBlock)
        {
            const bool playing = at + kBlock <= end;
            playHead.setScript({ ScriptedPlayHead::at(at, {}, playing) });
            juce::AudioBuffer<float> block(2, kBlock);
            for (int i = 0; i < kBlock; ++i)
            {
                // Time comes from the host sample, not from the block, so the tone runs on without
                // a jump at block borders. Its frequency swings between 216 and 224 Hz.
                const double t = static_cast<double>(at + i) / kRate;
                const auto v = static_cast<float>(
                    0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * (220.0 * t + 2.0 * std::sin(2.0 * t))));
                block.setSample(0, i, v);
                block.setSample(1, i, v);
            }
            processor->processBlock(block, midi);
        }
    }

    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI gui;
    TemporaryFolder folder;
    ScopedEnvironment env;
    ScriptedPlayHead playHead;
    std::unique_ptr<VocalithAudioProcessor> processor;
};
} // namespace

TEST_F(CaptureEditorFixture, RecordButtonArmsTheCaptureAndTheTakeShowsAtItsHostStartAfterReopening)
{
    auto editor = openEditor();
    auto& button = recordButton(*editor);
    ASSERT_TRUE(button.isVisible());
    EXPECT_FALSE(button.getToggleState());

    button.triggerClick();
    // A triggered click is delivered through the message loop, so the state is awaited, not read
    // at once. Three clicks arm, disarm and arm again, which leaves the capture armed for the
    // take.
    ASSERT_TRUE(message_loop::pumpUntil([&] { return processor->getCaptureController().getState() == State::Armed; }));
    button.triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return processor->getCaptureController().getState() == State::Idle; }));
    button.triggerClick();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return processor->getCaptureController().getState() == State::Armed; }));

    // An editor opened while armed shows the button armed.
    editor.reset();
    editor = openEditor();
    EXPECT_TRUE(recordButton(*editor).getToggleState());

    playTake(10.0, 2.0);
    auto* view = dynamic_cast<MainComponent*>(processor->getMainComponent());
    ASSERT_NE(view, nullptr);
    // The take ends: the button un-arms and the analysis starts; the editor closes during it.
    ASSERT_TRUE(message_loop::pumpUntil([&] { return processor->isAnalysisRunning(); }));
    EXPECT_FALSE(recordButton(*editor).getToggleState());
    // With the view gone, the result of the running analysis can only be kept by the processor.
    editor.reset();

    ASSERT_TRUE(message_loop::pumpUntil(
        [&] { return ! processor->isAnalysisRunning() && processor->hasAnalyzedRestoredProjectFlag(); }, 180000));
    const auto* filed = processor->getRestoredProject();
    ASSERT_NE(filed, nullptr);
    EXPECT_DOUBLE_EQ(filed->audioData.timelineOffsetSeconds, 10.0);
    // The filed waveform starts at host time 0, so a take from 10 s has 441000 silent samples in
    // front of it. The tone's amplitude of 0.3 is well above the 0.1 asked of its first second.
    const int lead = static_cast<int>(10.0 * kRate);
    EXPECT_EQ(filed->audioData.waveform.toBuffer().getMagnitude(0, lead - 1), 0.0f);
    EXPECT_GT(filed->audioData.waveform.toBuffer().getMagnitude(lead, static_cast<int>(kRate)), 0.1f);
    const int length = filed->audioData.waveform.getNumSamples();

    // The new editor must take over the project filed while none was open, with the same offset
    // and length.
    editor = openEditor();
    auto* reopened = processor->getMainComponent();
    ASSERT_NE(reopened, nullptr);
    ASSERT_NE(reopened->getProject(), nullptr);
    EXPECT_TRUE(reopened->hasAnalyzedProject());
    EXPECT_DOUBLE_EQ(reopened->getProject()->audioData.timelineOffsetSeconds, 10.0);
    EXPECT_EQ(reopened->getProject()->audioData.waveform.getNumSamples(), length);
    // Fatal when there are no notes, since the next check reads the first one.
    ASSERT_FALSE(reopened->getProject()->notes.empty());
    // Notes count in frames of 512 samples, so 10 s is frame 861 (441000 / 512 = 861.3), and no
    // note may start in the silence before it.
    EXPECT_GE(reopened->getProject()->notes.front().startFrame, std::lround(10.0 * kRate / 512.0));
    EXPECT_FALSE(recordButton(*editor).getToggleState());
}
