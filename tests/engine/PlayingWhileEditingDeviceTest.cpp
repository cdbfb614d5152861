// The edits of the playing-while-editing test with the controller's engine on a real audio device:
// a JACK server on its dummy driver at 48 kHz with two outputs, recorded from outside by a JACK
// client. The device feeds only the ports it takes for connected, and a JACK port its client
// stops feeding repeats its last block: what leaves the ports must be finite, within the takes'
// peak, the same on both, never a sounding block repeated whole, and silent once playback stops.

#include "engine/AudioEngine.h"
#include "engine/JackTestSupport.h"
#include "engine/PlayingWhileEditingSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

using message_loop::pumpUntil;
using namespace editing_test;

namespace
{
constexpr double kDeviceRate = 48000.0;
constexpr int kDeviceBlock = 256;
} // namespace

TEST(PlayingWhileEditingOnJack, BothOutputsCarryOnlyTheTakeAndFallSilentWhenPlaybackStops)
{
    constexpr int kRuns = 30;
    const juce::ScopedJuceInitialiser_GUI juceInit;
    const vocoder_test::ScopedVocoderLog log;
    jack_test::DummyServer server(static_cast<int>(kDeviceRate), kDeviceBlock);
    ASSERT_TRUE(server.isReady()) << server.log();

    EditedTake edited;
    ASSERT_TRUE(edited.modelLoaded);
    AudioEngine& engine = edited.engine();
    engine.initializeAudio();
    engine.getDeviceManager().setCurrentAudioDeviceType("JACK", true);
    auto* device = engine.getDeviceManager().getCurrentAudioDevice();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->getTypeName(), "JACK");
    ASSERT_EQ(device->getCurrentSampleRate(), kDeviceRate);

    jack_test::Recorder recorder(120.0, kDeviceRate);
    ASSERT_TRUE(recorder.isOpen());
    ASSERT_TRUE(recorder.connectTo("Vocalith"));
    ASSERT_TRUE(pumpUntil([device] { return device->getActiveOutputChannels().countNumberOfSetBits() == 2; }));
    const auto recordFor = [&](std::size_t samples) {
        const auto target = recorder.size() + samples;
        return pumpUntil([&] { return recorder.size() >= target; });
    };

    engine.loadWaveform(edited.project().audioData.waveform, kTakeRate, false);
    engine.setLoopRange(0.0, engine.getDuration());
    recorder.start();
    engine.play();
    const int edits = edited.edit(kRuns);
    // Home while playing, then Space twice.
    engine.seek(0.0);
    ASSERT_TRUE(recordFor(4800));
    engine.pause();
    engine.play();
    ASSERT_TRUE(recordFor(4800));
    EXPECT_TRUE(engine.isPlaying());
    const auto stoppedAt = recorder.size();
    engine.stop();
    ASSERT_TRUE(recordFor(24000));
    recorder.stopRecording();

    EXPECT_GE(edited.takes.snapshot().size(), 2u) << "no render reached the engine";
    const auto left = recorder.take(0);
    EXPECT_EQ(jack_test::firstFault(left, recorder.take(1), 1.5f * edited.takes.getPeak(), stoppedAt, kDeviceBlock), "")
        << "over " << left.size() << " samples and " << edits << " edits while playing; " << device->getXRunCount()
        << " xruns";
    RecordProperty("edits", edits);
}
