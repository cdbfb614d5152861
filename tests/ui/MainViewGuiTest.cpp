// The main view in a real window in both modes: empty as a plug-in editor shows it, and as the
// standalone program with a take analysed by its own controller and the default models. Saves
// pictures for people to look at (written to <build>/gallery).

#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "model/Project.h"
#include "support/Gallery.h"
#include "support/MessageLoop.h"
#include "support/ScopedUserFolders.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <memory>

namespace
{
using message_loop::pumpUntil;

class GuiEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // As the standalone program does, so JUCE installs its X error handlers.
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
        initialiser = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
#if JUCE_WINDOWS
        // JUCE lists the displays through DXGI when the process's first window appears, and
        // dereferences the factory without checking it. Wine's DXGI reads the machine's registry,
        // which ScopedWindowsProfile maps away for a test, so the factory fails there: the first
        // window appears here, before any test maps the registry, and the list lasts the process.
        juce::Component first;
        first.setBounds(0, 0, 8, 8);
        first.addToDesktop(0);
        first.removeFromDesktop();
#endif
    }
    void TearDown() override { initialiser.reset(); }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> initialiser;
};
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

void saveShot(juce::Component& view, const juce::String& name) { gallery::save(view, name); }

// A short sung-like line: five sine tones with vibrato and small gaps, at 44.1 kHz.
void writeMelody(const juce::File& file)
{
    constexpr int rate = 44100;
    const float notes[] = { 57.0f, 60.0f, 62.0f, 64.0f, 60.0f };
    juce::AudioBuffer<float> audio(1, rate * 3);
    audio.clear();
    double phase = 0.0;
    for (int n = 0; n < 5; ++n)
    {
        const int start = n * rate * 3 / 5, length = rate * 3 / 5 - 2000;
        for (int i = 0; i < length; ++i)
        {
            const double t = (double) i / rate;
            const double midi = notes[n] + 0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * 5.5 * t);
            phase += 440.0 * std::exp2((midi - 69.0) / 12.0) / rate;
            const float envelope = (float) std::min({ 1.0, t / 0.02, (double) (length - i) / (0.02 * rate) });
            audio.setSample(0, start + i,
                            0.3f * envelope * (float) (std::sin(2.0 * juce::MathConstants<double>::pi * phase)
                                                       + 0.3 * std::sin(4.0 * juce::MathConstants<double>::pi * phase)));
        }
    }
    juce::WavAudioFormat format;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        format.createWriterFor(new juce::FileOutputStream(file), rate, 1, 16, {}, 0));
    ASSERT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

struct Windowed
{
    explicit Windowed(std::unique_ptr<MainComponent> v) : view(std::move(v))
    {
        view->setBounds(0, 0, 1000, 628);
        view->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        view->setVisible(true);
        pumpUntil([this] { return view->getPeer() != nullptr && view->isShowing(); });
    }
    ~Windowed() { view->removeFromDesktop(); }

    std::unique_ptr<MainComponent> view;
};

class MainViewGui : public ::testing::Test
{
protected:
    ScopedUserFolders folder;
};
} // namespace

TEST_F(MainViewGui, EmptyPluginViewInAWindow)
{
    Windowed w(std::make_unique<MainComponent>(false));
    EXPECT_EQ(w.view->getProject(), nullptr);
    EXPECT_EQ(w.view->getToolbar().getHeight(), 60);
    saveShot(*w.view, "main-view-plugin-empty.png");
    EXPECT_TRUE(gallery::folder().getChildFile("main-view-plugin-empty.png").existsAsFile());
}

TEST_F(MainViewGui, StandaloneViewWithATakeAnalysedByItsController)
{
    const auto wav = folder / "melody.wav";
    writeMelody(wav);

    Windowed w(std::make_unique<MainComponent>(true));
    auto& view = *w.view;
    auto* controller = view.getEditorController();
    ASSERT_NE(controller, nullptr);

    auto channel = view.getProgressChannel();
    channel->start("Loading");
    bool done = false, cancelled = false;
    bool popupSeen = false;
    controller->loadAudioFileAsync(
        wav, [channel](double value, const juce::String& text) { channel->report(value, text); },
        [&done, &view](const SampleBlocks&) {
            // The controller has just replaced its project: bind the new one everywhere at once,
            // as the load completion of the file actions will.
            auto* loaded = view.getProject();
            view.getPianoRoll().setProject(loaded);
            view.getPianoRollWorkspaceView().setProject(loaded);
            view.getParameterPanel().setProject(loaded);
            done = true;
        },
        [&cancelled](const juce::String&) { cancelled = true; });
    ASSERT_TRUE(pumpUntil(
        [&] {
            popupSeen = popupSeen || view.getAnalysisProgressPopup().isVisible();
            if (popupSeen && channel->getProgress() > 0.3 && !gallery::folder().getChildFile("main-view-analysing.png").exists())
                saveShot(view, "main-view-analysing.png");
            return done || cancelled;
        },
        120000));
    ASSERT_TRUE(done);
    channel->finish();
    EXPECT_TRUE(popupSeen);
    ASSERT_TRUE(pumpUntil([&] { return !view.getAnalysisProgressPopup().isVisible(); }));

    auto* project = view.getProject();
    ASSERT_NE(project, nullptr);
    EXPECT_FALSE(project->notes.empty());
    controller->getAudioEngine()->loadWaveform(project->audioData.waveform, project->audioData.sampleRate, false);
    view.getToolbar().setTransportEnabled(true);
    view.getToolbar().setTotalTime((double) project->audioData.waveform.getNumSamples() / project->audioData.sampleRate);
    view.fitAnalyzedPitchRangeToView(*project);
    view.seek(1.0);
    message_loop::drain();
    saveShot(view, "main-view-standalone.png");

    view.getToolbar().onParametersToggled(true);
    ASSERT_TRUE(pumpUntil([&] { return !view.getWorkspace().isAnimating() && view.getWorkspace().isPanelVisible("parameters"); }));
    EXPECT_TRUE(view.getToolbar().areParametersVisible());
    saveShot(view, "main-view-standalone-parameters.png");
    EXPECT_TRUE(gallery::folder().getChildFile("main-view-standalone-parameters.png").existsAsFile());
}
