// The playback engine on a real audio device: a JACK server on its dummy driver at 48 kHz with
// 256-sample blocks, and a JACK client recording what leaves the engine's ports.

#include "engine/AudioEngine.h"
#include "engine/JackTestSupport.h"
#include "support/ChildProgram.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cmath>
#include <limits>
#include <tuple>

namespace
{
constexpr int bufferRate = 44100;
constexpr double deviceRate = 48000.0;
constexpr int deviceBlock = 256;
const std::string engineClient = "Vocalith";

using message_loop::pumpUntil;

juce::AudioBuffer<float> makeBuffer(int length, const std::function<float(int)>& sample)
{
    juce::AudioBuffer<float> b(1, length);
    for (int i = 0; i < length; ++i)
        b.setSample(0, i, sample(i));
    return b;
}

// Indices of the first and one past the last sample above the noise floor.
std::pair<std::size_t, std::size_t> soundingSpan(const std::vector<float>& x)
{
    std::size_t first = x.size(), last = 0;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (std::abs(x[i]) > 1e-4f)
        {
            first = std::min(first, i);
            last = i + 1;
        }
    return { first, last };
}

double zeroCrossingFrequency(const std::vector<float>& x, std::size_t begin, std::size_t end, double rate)
{
    std::vector<double> crossings;
    for (std::size_t i = begin + 1; i < end; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + -x[i - 1] / static_cast<double>(x[i] - x[i - 1]));
    if (crossings.size() < 2)
        return 0.0;
    return static_cast<double>(crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

class AudioEngineDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.isReady()) << server.log();
        engine = std::make_unique<AudioEngine>();
        engine->initializeAudio();
        // The program keeps the default devices; here JACK is pinned so a machine with a sound
        // card behaves the same.
        engine->getDeviceManager().setCurrentAudioDeviceType("JACK", true);
        auto* device = engine->getDeviceManager().getCurrentAudioDevice();
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(device->getTypeName(), "JACK");
        ASSERT_EQ(device->getCurrentSampleRate(), deviceRate);
        ASSERT_EQ(device->getCurrentBufferSizeSamples(), deviceBlock);

        engine->setFinishCallback([this] { ++finishes; });
        ASSERT_TRUE(recorder.isOpen());
        ASSERT_TRUE(recorder.connectTo(engineClient));
        // The device learns of its ports' connections on the message thread and only feeds
        // connected ports; a report it missed is made good by the engine's JACK watch.
        ASSERT_TRUE(pumpUntil([device] { return device->getActiveOutputChannels().countNumberOfSetBits() == 2; }));
    }

    void TearDown() override
    {
        recorder.stopRecording();
        engine.reset();
    }

    // Records until `samples` more have arrived.
    bool recordFor(std::size_t samples)
    {
        const auto target = recorder.size() + samples;
        return pumpUntil([&] { return recorder.size() >= target; });
    }

    const juce::ScopedJuceInitialiser_GUI juceInit;
    jack_test::DummyServer server { static_cast<int>(deviceRate), deviceBlock };
    std::unique_ptr<AudioEngine> engine;
    jack_test::Recorder recorder { 30.0, deviceRate };
    int finishes = 0;
};
} // namespace

TEST_F(AudioEngineDeviceTest, PlaysAToneAtTheDeviceRateAndStopsAtTheEnd)
{
    const auto tone = makeBuffer(bufferRate, [](int i) {
        return 0.5f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 441.0 * i / bufferRate));
    });
    engine->loadWaveform(tone, bufferRate, false);
    // The dummy server runs without real-time priority: on a loaded machine a cycle can be lost
    // without an xrun report, so a recording that misses is repeated; a fault of the engine
    // misses every time.
    std::vector<float> left, right;
    std::size_t first = 0, last = 0;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        finishes = 0;
        recorder.start();
        engine->play();
        ASSERT_TRUE(pumpUntil([&] { return finishes > 0; }));
        ASSERT_TRUE(recordFor(4800));
        recorder.stopRecording();
        juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        left = recorder.take(0);
        right = recorder.take(1);
        std::tie(first, last) = soundingSpan(left);
        if (left == right && first < last && std::abs(static_cast<double>(last - first) - 48000.0) <= 4.0
            && std::abs(zeroCrossingFrequency(left, first + 100, last - 100, deviceRate) - 441.0) <= 0.05)
            break;
    }

    EXPECT_EQ(finishes, 1);
    EXPECT_FALSE(engine->isPlaying());
    EXPECT_EQ(engine->getPosition(), 0.0);

    EXPECT_EQ(left, right);
    ASSERT_LT(first, last);
    // One second of buffer at ratio 0.91875: 48000 device samples, give or take the interpolator's latency.
    EXPECT_NEAR(static_cast<double>(last - first), 48000.0, 4.0);
    EXPECT_NEAR(zeroCrossingFrequency(left, first + 100, last - 100, deviceRate), 441.0, 0.05);
}

TEST_F(AudioEngineDeviceTest, LoopWrapsUntilStopped)
{
    // A ramp: every played sample tells which source position it came from.
    const auto ramp = makeBuffer(bufferRate, [](int i) { return static_cast<float>(i) / bufferRate; });
    engine->loadWaveform(ramp, bufferRate, false);
    engine->setLoopRange(0.2, 0.3);
    // Wraps, and positions outside the loop, in one recording.
    auto analyse = [](const std::vector<float>& out, int& wraps, juce::String& stray) {
        auto [first, last] = soundingSpan(out);
        first += 8; // the start after the seek, like a wrap
        wraps = 0;
        stray.clear();
        std::size_t settled = 0;
        for (std::size_t i = first + 1; i < last && stray.isEmpty(); ++i)
        {
            if (out[i] < out[i - 1] - 0.05f)
            {
                ++wraps;
                // Each wrap restarts the interpolator, whose first samples blend in its empty history.
                settled = i + 8;
            }
            else if (i >= settled && ! (out[i] >= 0.2f - 0.001f && out[i] < 0.3f))
            {
                stray << "sample " << static_cast<int>(i) << " plays position " << out[i];
            }
        }
    };

    // A recording that lost cycles while the shared server ran late is repeated.
    int wraps = 0;
    juce::String stray;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        engine->seek(0.25);
        recorder.start();
        engine->play();
        ASSERT_TRUE(recordFor(static_cast<std::size_t>(deviceRate / 2)));
        recorder.stopRecording();
        EXPECT_EQ(recorder.take(0), recorder.take(1));
        analyse(recorder.take(0), wraps, stray);
        if (stray.isEmpty())
            break;
    }
    EXPECT_TRUE(engine->isPlaying());
    engine->stop();

    EXPECT_TRUE(stray.isEmpty()) << stray;
    // Half a second of a 0.1 s loop (4800 device samples per pass).
    EXPECT_GE(wraps, 4);
    EXPECT_EQ(finishes, 0);
}

TEST_F(AudioEngineDeviceTest, ReloadsWhilePlayingCauseNoSilentBlocks)
{
    const int length = 4 * bufferRate;
    const auto steady = makeBuffer(length, [](int) { return 0.5f; });
    engine->loadWaveform(steady, bufferRate, false);

    // A silent block while the (unprivileged, shared) server reported late cycles may be the
    // server's; such a recording is repeated. Without late cycles every silent block is the engine's.
    const int reloads = 60;
    int silentBlocks = 0;
    std::size_t recorded = 0;
    for (int attempt = 0; attempt < 4; ++attempt)
    {
        engine->seek(0.0);
        recorder.start();
        engine->play();
        for (int i = 0; i < reloads; ++i)
        {
            if (i % 2 == 0)
                engine->loadWaveform(steady, bufferRate, true);
            else
                engine->updateWaveformRange(steady, (i * 1009) % length, 20000);
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        }
        ASSERT_TRUE(engine->isPlaying()) << "the test must reload while playing";
        recorder.stopRecording();

        const auto out = recorder.take(0);
        const auto [first, last] = soundingSpan(out);
        ASSERT_LT(first, last);
        recorded = last - first;
        silentBlocks = 0;
        int run = 0;
        for (std::size_t i = first; i < last; ++i)
        {
            run = out[i] == 0.0f ? run + 1 : 0;
            if (run == 32)
                ++silentBlocks;
        }
        if (silentBlocks == 0)
            break;
    }
    EXPECT_EQ(silentBlocks, 0) << "over " << recorded << " samples and " << reloads << " reloads";
}

// JACK may report a connection before its graph shows it, and JUCE's device reads the graph only
// when a report comes: a port connected at such a moment would stay unfed. With the recorder as
// the only listener, connections made and broken again and again must each end with both outputs fed.
TEST_F(AudioEngineDeviceTest, EveryConnectionIsFed)
{
    auto* device = engine->getDeviceManager().getCurrentAudioDevice();
    const auto fed = [device] { return device->getActiveOutputChannels().countNumberOfSetBits(); };
    recorder.isolate(engineClient);
    for (int i = 0; i < 40; ++i)
    {
        ASSERT_TRUE(recorder.disconnectFrom(engineClient));
        ASSERT_TRUE(pumpUntil([this] { return recorder.connectedPorts() == 0; }));
        ASSERT_TRUE(recorder.connectTo(engineClient));
        ASSERT_TRUE(pumpUntil([&] { return recorder.connectedPorts() == 2 && fed() == 2; }))
            << "connection " << i << ": JACK's graph shows " << recorder.connectedPorts()
            << " of 2 connected, the device feeds " << fed();
    }
}

// What the user does while a take plays (Space twice, Home, Stop and play, an edit), a JACK client
// connecting to an output and leaving (a connection report, on which the device reads again which
// ports it feeds), and the device restarted: the outputs carry the tone or silence, never a block
// repeated whole from a port the device stopped feeding, and fall silent once playback stops.
// Each round is recorded on its own: a restart breaks the recorder's connections, which it makes
// again one port after the other, between two recordings.
TEST_F(AudioEngineDeviceTest, TransportStepsReportsAndRestartsWhilePlayingLeaveNoStaleOutput)
{
    const auto tone = makeBuffer(20 * bufferRate, [](int i) {
        return 0.5f * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * 331.7 * i / bufferRate));
    });
    engine->loadWaveform(tone, bufferRate, false);
    auto& manager = engine->getDeviceManager();
    const auto fed = [&manager] { return manager.getCurrentAudioDevice()->getActiveOutputChannels().countNumberOfSetBits(); };

    jack_status_t status {};
    auto* listener = jack_client_open("vocalith-listener", JackNoStartServer, &status);
    ASSERT_NE(listener, nullptr);
    auto* listenerPort = jack_port_register(listener, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_activate(listener);
    const auto out1 = engineClient + ":out_1";

    const std::function<void()> steps[] = {
        [&] { engine->pause(); engine->play(); },
        [&] { engine->seek(0.0); },
        [&] { engine->stop(); engine->play(); },
        [&] { engine->loadWaveform(tone, bufferRate, true); },
        [&] { jack_connect(listener, out1.c_str(), jack_port_name(listenerPort)); },
        [&] { jack_disconnect(listener, out1.c_str(), jack_port_name(listenerPort)); },
    };
    engine->play();
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE("round " + std::to_string(round));
        recorder.start();
        for (const auto& step : steps)
        {
            step();
            ASSERT_TRUE(recordFor(4800));
        }
        const bool last = round == 2;
        auto stoppedAt = std::numeric_limits<std::size_t>::max() / 2;
        if (last)
        {
            EXPECT_TRUE(engine->isPlaying());
            stoppedAt = recorder.size();
            engine->stop();
            ASSERT_TRUE(recordFor(24000));
        }
        recorder.stopRecording();
        EXPECT_EQ(jack_test::firstFault(recorder.take(0), recorder.take(1), 0.55f, stoppedAt, deviceBlock), "");
        if (! last)
        {
            // Restarted while playing, the device plays on from there; the recorder's connections
            // broke and are made again.
            manager.closeAudioDevice();
            manager.restartLastAudioDevice();
            ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
            ASSERT_TRUE(recorder.connectTo(engineClient));
            ASSERT_TRUE(pumpUntil([&] { return fed() == 2; }));
        }
    }
    jack_deactivate(listener);
    jack_client_close(listener);
}

// A server that ends as it starts (JACK refuses one when the machine runs too many) is not
// ready: the tests on it would run on no server at all and fail far from the cause.
TEST(JackDummyServer, AServerThatEndsAsItStartsIsNotReady)
{
    TemporaryFolder bin;
    const auto jackd = bin.write("jackd", "#!/bin/sh\necho 'Too many servers already active'\nexit 255\n");
    ASSERT_TRUE(jackd.setExecutePermission(true));
    ScopedEnvironment environment;
    environment.set("PATH", bin.path().getFullPathName().toStdString());
    const jack_test::DummyServer server(48000, 256);
    EXPECT_FALSE(server.isReady()) << server.log();
}

// A client that dies while active (a program that crashes) holds the server up for ten client
// timeouts or more before the server lets it go; a server stopped meanwhile ends only after that.
// It must still end on its own and take its entries with it: a server killed instead keeps its
// place in JACK's table of servers for good (see DummyServer).
TEST(JackDummyServer, EndsOnItsOwnAfterAClientDiedWhileActive)
{
    // A short client timeout keeps the server's wait short.
    jack_test::DummyServer server(48000, 256, 2000);
    ASSERT_TRUE(server.isReady()) << server.log();
    ChildProgram metro;
    ASSERT_TRUE(metro.start({ "jack_metro", "-n", "vocalith-metro", "-b", "120" }, 0));

    // JACK connects only the ports of an active client.
    jack_status_t status {};
    auto* client = jack_client_open("vocalith-watcher", JackNoStartServer, &status);
    ASSERT_NE(client, nullptr);
    const bool active = jack_test::waitFor(
        [&] { return jack_connect(client, "vocalith-metro:120_bpm", "system:playback_1") == 0 || ! metro.isRunning(); },
        20000);
    jack_client_close(client);
    ASSERT_TRUE(active && metro.isRunning()) << server.log();

    ASSERT_TRUE(metro.kill());
    EXPECT_TRUE(server.stop());
}
