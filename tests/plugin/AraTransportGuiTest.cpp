// The plug-in editor's transport in ARA mode, on a display, through the real view's toolbar: play,
// pause, stop, jumps and the loop go to the ARA host's transport (or, for a host without one, to
// the host's play head at the next block), and the host's playing and stopping reach the view.

#include "ara/FakeAraHost.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/VocalithAudioProcessorEditor.h"
#include "support/MessageLoop.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

using namespace ara_test;
using Request = ara::ARAHostPlaybackController::Request;

namespace
{
using plugin_test::StandaloneLike;

// A play head that lets the plug-in control the transport, follows it and records what it asks for.
class ControllablePlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override { return info; }
    bool canControlTransport() override { return true; }
    void transportPlay(bool play) override
    {
        calls.push_back(play ? "play" : "pause");
        info.setIsPlaying(play);
    }
    void transportRewind() override { calls.push_back("rewind"); }

    PositionInfo info;
    std::vector<std::string> calls;
};

// One 48 kHz region at 1 s, the real processor bound with every role and holding a 4 s project,
// and its editor open in ARA mode. The parameter: the host offers ARA playback control.
class AraTransport : public testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        host = std::make_unique<FakeAraHost>(GetParam());
        auto* modification = host->addModification(host->addSource("s", 48000.0, ramp(1, 48000 * 5)), "m");
        host->addRegion(modification, host->addSequence(), 1.0, 2.0);
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host->lib(), true, true, true);
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(48000.0, 512);
        const auto bytes = plugin_test::archiveOf(plugin_test::makeAnalysedProject(4.0));
        ASSERT_TRUE(processor->restorePersistentProjectState(bytes.getData(), bytes.getSize()));
        message_loop::drain();

        editor.reset(dynamic_cast<VocalithAudioProcessorEditor*>(processor->createEditor()));
        ASSERT_NE(editor, nullptr);
        ASSERT_TRUE(editor->isInAraMode());
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        message_loop::drain();
        view = dynamic_cast<MainComponent*>(editor->getMainView());
        ASSERT_NE(view, nullptr);
    }

    void TearDown() override
    {
        editor.reset();
        message_loop::drain();
        processor->setPlayHead(nullptr);
        processor.reset();
        host.reset();
    }

    void click(const juce::String& id)
    {
        for (auto* child : view->getToolbar().getChildren())
            if (child->getComponentID() == id)
                if (auto* button = dynamic_cast<juce::Button*>(child))
                {
                    button->triggerClick();
                    message_loop::drain();
                    return;
                }
        ADD_FAILURE() << "no toolbar button " << id;
    }

    // One block at the play head's state.
    void renderBlock()
    {
        playHead.info.setTimeInSamples(48000);
        juce::AudioBuffer<float> block(2, 512);
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        // What the block saw of the host reaches the view now, not at the renderer's next timer
        // tick, which on a loaded machine can fall after the next click.
        if (auto* renderer = processor->getPlaybackRenderer<VocalithPlaybackRenderer>())
            renderer->deliverHostUiState();
    }

    std::vector<Request> takeHostRequests()
    {
        auto* controller = host->lib().getHostPlaybackController();
        if (controller == nullptr)
            return {};
        std::vector<Request> fresh(controller->getRequests().begin() + static_cast<std::ptrdiff_t>(seenRequests),
                                   controller->getRequests().end());
        seenRequests = controller->getRequests().size();
        return fresh;
    }

    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<FakeAraHost> host;
    ControllablePlayHead playHead;
    std::unique_ptr<VocalithAudioProcessor> processor;
    std::unique_ptr<VocalithAudioProcessorEditor> editor;
    MainComponent* view = nullptr;
    size_t seenRequests = 0;
};

std::string describe(const std::vector<Request>& requests)
{
    std::string out;
    for (const auto& r : requests)
    {
        switch (r.kind)
        {
            case Request::Kind::startPlayback: out += "start "; break;
            case Request::Kind::stopPlayback: out += "stop "; break;
            case Request::Kind::setPlaybackPosition: out += "position:" + juce::String(r.time, 2).toStdString() + " "; break;
            case Request::Kind::setCycleRange:
                out += "cycle:" + juce::String(r.time, 2).toStdString() + "+" + juce::String(r.duration, 2).toStdString() + " ";
                break;
            case Request::Kind::enableCycle: out += std::string("enableCycle:") + (r.enable ? "1 " : "0 "); break;
        }
    }
    return out;
}
} // namespace

TEST_P(AraTransport, ToolbarRequestsGoToTheHostsTransport)
{
    ASSERT_NE(view->getProject(), nullptr);
    const bool araHost = GetParam();
    // Each step clicks one toolbar button; an ARA host gets the requests at once, a host without
    // ARA playback control sees the play head asked at the next block.
    struct Step
    {
        const char* button;
        std::function<void(Project&)> before;
        const char* araRequests;
        std::vector<std::string> playHeadCalls;
    };
    const Step steps[] = {
        { "play", {}, "start ", { "play" } },
        { "play", {}, "stop ", { "pause" } }, // the view plays: the button pauses
        // The stop request rewinds, and the view then seeks to 0 as well.
        { "stop", {}, "stop position:0.00 position:0.00 ", { "pause", "rewind", "rewind" } },
        { "forward", {}, "position:2.00 ", {} },
        { "loop", {}, "enableCycle:0 ", {} }, // on, but without a range only the switch, off
        { "loop",
          [](Project& p) {
              p.loopRangeStart = 1.0;
              p.loopRangeEnd = 2.5;
          },
          "cycle:1.00+1.50 enableCycle:0 ", {} }, // off again
        { "loop", {}, "cycle:1.00+1.50 enableCycle:1 ", {} },
    };
    for (const auto& step : steps)
    {
        SCOPED_TRACE(std::string(step.button) + " then " + step.araRequests);
        if (step.before)
            step.before(*view->getProject());
        playHead.calls.clear();
        click(step.button);
        const auto requests = takeHostRequests();
        EXPECT_EQ(describe(requests), araHost ? step.araRequests : "");
        // The host does as asked; its state then reaches the view before the next click.
        for (const auto& r : requests)
            if (r.kind == Request::Kind::startPlayback || r.kind == Request::Kind::stopPlayback)
                playHead.info.setIsPlaying(r.kind == Request::Kind::startPlayback);
        renderBlock();
        EXPECT_EQ(playHead.calls, araHost ? std::vector<std::string>() : step.playHeadCalls);
        ASSERT_TRUE(message_loop::pumpUntil([&] { return view->isPlayingNow() == playHead.info.getIsPlaying(); }));
    }
}

TEST_P(AraTransport, TheHostsPlayingAndStoppingReachTheView)
{
    for (int round = 0; round < 2; ++round)
    {
        playHead.info.setIsPlaying(true);
        renderBlock();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return view->isPlayingNow() && view->getToolbar().isPlaying(); }));
        playHead.info.setIsPlaying(false);
        renderBlock();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return !view->isPlayingNow() && !view->getToolbar().isPlaying(); }));
    }
    EXPECT_TRUE(takeHostRequests().empty()); // mirroring asks the host for nothing
}

INSTANTIATE_TEST_SUITE_P(Hosts, AraTransport, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithAraPlaybackControl") : std::string("WithoutAraPlaybackControl");
                         });
