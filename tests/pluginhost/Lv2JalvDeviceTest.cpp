// The built LV2 plug-in in a real LV2 host: jalv loads the bundle against a JACK dummy server,
// with a control set on its command line, plays a tone fed in by a JACK client of the test for a
// few seconds with the transport rolling, reports its controls and exits cleanly when its input ends.

#include "engine/JackTestSupport.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const char* const hostName = "vocalith-jalv";

// Plays a tone on two outputs and measures what comes back on two inputs, in JACK's process thread.
class ToneLoop
{
public:
    ToneLoop()
    {
        jack_status_t status {};
        client = jack_client_open("vocalith-tone", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        for (int c = 0; c < 2; ++c)
        {
            outputs[c] = jack_port_register(client, ("out_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
            inputs[c] = jack_port_register(client, ("in_" + std::to_string(c + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        }
        rate = double(jack_get_sample_rate(client));
        blockSize = int(jack_get_buffer_size(client));
        jack_set_process_callback(client, &ToneLoop::process, this);
        jack_activate(client);
    }

    ~ToneLoop()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    bool isOpen() const { return client != nullptr; }

    // Connects this client's outputs to the host's audio inputs and the host's audio outputs back.
    bool connectThrough(const std::string& host)
    {
        const auto hostPorts = [&](unsigned long flags) {
            std::vector<std::string> names;
            if (const char** found = jack_get_ports(client, ("^" + host + ":").c_str(), JACK_DEFAULT_AUDIO_TYPE, flags))
            {
                for (const char** p = found; *p != nullptr; ++p)
                    names.emplace_back(*p);
                jack_free(found);
            }
            return names;
        };
        const auto hostInputs = hostPorts(JackPortIsInput);
        const auto hostOutputs = hostPorts(JackPortIsOutput);
        if (hostInputs.size() < 2 || hostOutputs.size() < 2)
            return false;
        for (int c = 0; c < 2; ++c)
            if (jack_connect(client, jack_port_name(outputs[c]), hostInputs[size_t(c)].c_str()) != 0
                || jack_connect(client, hostOutputs[size_t(c)].c_str(), jack_port_name(inputs[c])) != 0)
                return false;
        // The plug-in plays only while the host's transport rolls (stopped, it is silent).
        jack_transport_start(client);
        return true;
    }

    double secondsRun() const { return double(cycles.load()) * double(blockSize) / rate; }
    int blocksWithSound() const { return loudBlocks.load(); }

private:
    static int process(jack_nframes_t count, void* arg)
    {
        auto& self = *static_cast<ToneLoop*>(arg);
        auto* left = static_cast<float*>(jack_port_get_buffer(self.outputs[0], count));
        auto* right = static_cast<float*>(jack_port_get_buffer(self.outputs[1], count));
        for (jack_nframes_t i = 0; i < count; ++i)
        {
            left[i] = right[i] = float(0.5 * std::sin(self.phase));
            self.phase = std::fmod(self.phase + 2.0 * juce::MathConstants<double>::pi * 440.0 / self.rate,
                                   2.0 * juce::MathConstants<double>::pi);
        }
        double sum = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self.inputs[c], count));
            for (jack_nframes_t i = 0; i < count; ++i)
                sum += double(in[i]) * double(in[i]);
        }
        self.cycles.fetch_add(1);
        if (sum > 0.0)
            self.loudBlocks.fetch_add(1);
        return 0;
    }

    jack_client_t* client = nullptr;
    jack_port_t* outputs[2] {};
    jack_port_t* inputs[2] {};
    double rate = 48000.0;
    int blockSize = 512;
    double phase = 0.0;
    std::atomic<std::uint64_t> cycles { 0 };
    std::atomic<int> loudBlocks { 0 };
};

// jalv with a pipe as its standard input (its command prompt: end of input makes it quit).
class Jalv
{
public:
    Jalv(const std::vector<std::string>& arguments, const juce::File& log)
    {
        int channel[2];
        if (::pipe(channel) != 0)
            return;
        std::vector<std::string> args { "jalv" };
        args.insert(args.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        const auto logPath = log.getFullPathName().toStdString();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, channel[0], 0);
        posix_spawn_file_actions_addclose(&actions, channel[1]);
        posix_spawn_file_actions_addopen(&actions, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid, "jalv", &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(channel[0]);
        input = channel[1];
    }

    ~Jalv()
    {
        closeInput();
        if (pid > 0 && ! exited)
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    bool isRunning()
    {
        if (pid <= 0 || exited)
            return false;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            exited = true;
        return ! exited;
    }

    void send(const std::string& command)
    {
        if (input >= 0)
            (void) ::write(input, command.data(), command.size());
    }

    void closeInput()
    {
        if (input >= 0)
            ::close(input);
        input = -1;
    }

    // Waits for the exit; true when it ended with status 0.
    bool exitedCleanly(int timeoutMs)
    {
        if (pid <= 0)
            return false;
        if (! exited && ! jack_test::waitFor([&] { return ! isRunning(); }, timeoutMs))
            return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid = -1;
    int input = -1;
    int status = 0;
    bool exited = false;
};
} // namespace

TEST(Lv2InJalv, PlaysAudioWithAControlSetAndExitsCleanly)
{
    jack_test::DummyServer server { 48000, 512 };
    ASSERT_TRUE(server.isReady()) << server.log();

    const auto bundle = juce::File(VOCALITH_PLUGIN_LV2);
    ASSERT_TRUE(bundle.getChildFile(VOCALITH_ORT_RUNTIME_NAME).existsAsFile());
    ScopedEnvironment environment;
    environment.set("LV2_PATH", bundle.getParentDirectory().getFullPathName().toStdString());

    TemporaryFolder folder;
    const auto log = folder / "jalv.log";
    // The wrapper's parameters are LV2 properties, named after the plug-in and the parameter.
    Jalv jalv({ "-x", "-n", hostName, "-c", "vocalith_dryWet=50", VOCALITH_PLUGIN_LV2_URI }, log);
    ToneLoop tone;
    ASSERT_TRUE(tone.isOpen());
    ASSERT_TRUE(jack_test::waitFor([&] { return ! jalv.isRunning() || tone.connectThrough(hostName); }, 30000))
        << log.loadFileAsString();
    ASSERT_TRUE(jalv.isRunning()) << log.loadFileAsString();

    // A few seconds of JACK cycles with the plug-in in the graph. JUCE's LV2 wrapper knows the
    // transport only in blocks where jalv sends a position (when it changes): the block that
    // starts the transport passes the tone through (no project yet), the blocks after it read as
    // stopped and are silent.
    ASSERT_TRUE(jack_test::waitFor([&] { return tone.secondsRun() >= 3.0 || ! jalv.isRunning(); }, 60000))
        << log.loadFileAsString();
    ASSERT_TRUE(jalv.isRunning()) << log.loadFileAsString();
    EXPECT_GE(tone.blocksWithSound(), 1);

    jalv.send("controls\n");
    jalv.closeInput();
    EXPECT_TRUE(jalv.exitedCleanly(20000)) << log.loadFileAsString();
    const auto output = log.loadFileAsString();
    EXPECT_TRUE(output.contains("vocalith_dryWet = 50.0")) << output;
}
