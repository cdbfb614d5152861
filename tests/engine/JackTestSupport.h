#pragma once

// A real audio device without a sound card: a JACK server on its dummy driver, started per test
// under a unique name and stopped by its process id, and a JACK client that records the ports of
// another client, with a check of what it recorded.

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

extern char** environ;

namespace jack_test
{
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// jackd -n <unique> --no-realtime --sync -d dummy; JACK clients of this process (JUCE's included)
// find it through JACK_DEFAULT_SERVER and never start a server of their own. Synchronous, because
// an asynchronous server starts the next period while a late client still writes its ports, and
// the clients after it then read a half-written block: on a loaded machine the recording would
// show faults the client never made. `clientTimeout` is how long (ms) a cycle waits for a client.
//
// A server that has to be killed skips its clean-up: its entries stay in JACK's folder, and so
// does its place in JACK's table of servers, which holds eight; once it is full no server starts
// on the machine ("Too many servers already active"). Stopping it therefore checks both that it
// ended on its own and that its entries have gone.
class DummyServer
{
public:
    DummyServer(int sampleRate, int blockSize, int clientTimeout = 10000)
        : clientTimeoutMs(clientTimeout), name("vocalith-" + std::to_string(::getpid()) + "-" + juce::Uuid().toString().substring(0, 8).toStdString())
    {
        environment.set("JACK_DEFAULT_SERVER", name);
        environment.set("JACK_NO_START_SERVER", std::string("1"));

        const auto log = (logFolder / "jackd.log").getFullPathName().toStdString();
        const std::string rate = std::to_string(sampleRate), period = std::to_string(blockSize);
        std::vector<std::string> args { "jackd", "-n", name, "--no-realtime", "--sync", "-t", std::to_string(clientTimeoutMs), "-d", "dummy", "-r", rate, "-p", period };
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid, "jackd", &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);

        // A server that ended while starting (its log says why) is not ready.
        ready = pid > 0 && waitFor([this] { return probe(); }, 20000) && pid > 0;
    }

    ~DummyServer()
    {
        if (! stopped)
        {
            EXPECT_TRUE(stop());
        }
    }

    // Ends the server as its user would (SIGTERM); whether it ended on its own and left no entry
    // of its own behind.
    ::testing::AssertionResult stop()
    {
        stopped = true;
        juce::String problems;
        if (pid > 0)
        {
            // A client that died while active holds the server up for ten client timeouts or
            // more (twice that with its ports connected) before the server lets it go, and a
            // server told to end meanwhile ends only then. The program has two clients.
            const int allowedMs = 30 * clientTimeoutMs;
            ::kill(pid, SIGTERM);
            int status = 0;
            if (! waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, allowedMs))
            {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                problems << "still running " << allowedMs / 1000 << " s after SIGTERM, killed; ";
            }
            pid = -1;
        }
        const auto left = entries();
        if (! left.isEmpty())
            problems << "left behind " << left.joinIntoString(", ");
        if (problems.isEmpty())
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "JACK server " << name << ": " << problems << "\n"
                                             << log().getLastCharacters(2000);
    }

    // The server's own entries in JACK's folder: its clients' semaphores and its socket, which
    // carry its name.
    juce::StringArray entries() const
    {
        juce::StringArray found;
        for (const auto& entry : juce::File(jackFolder).findChildFiles(juce::File::findFilesAndDirectories, false, "*" + juce::String(name) + "*"))
            found.add(entry.getFileName());
        found.sort(false);
        return found;
    }

    bool isReady() const { return ready; }
    const std::string& getName() const { return name; }
    juce::String log() const { return (logFolder / "jackd.log").loadFileAsString(); }

private:
    bool probe()
    {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
        {
            pid = -1; // exited early: nothing to wait for
            return true;
        }
        // Refused connections while the server starts are expected: keep them out of the output.
        jack_set_error_function([](const char*) {});
        jack_set_info_function([](const char*) {});
        jack_status_t jackStatus {};
        auto* client = jack_client_open("vocalith-probe", static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                        &jackStatus, name.c_str());
        if (client == nullptr)
            return false;
        jack_client_close(client);
        return true;
    }

    static constexpr const char* jackFolder = "/dev/shm";

    int clientTimeoutMs;
    std::string name;
    ScopedEnvironment environment;
    TemporaryFolder logFolder;
    pid_t pid = -1;
    bool ready = false;
    bool stopped = false;
};

// Records two input ports into preallocated memory from JACK's process thread.
class Recorder
{
public:
    explicit Recorder(double maxSeconds, double sampleRate)
        : capacity(static_cast<std::size_t>(maxSeconds * sampleRate))
    {
        channels[0].assign(capacity, 0.0f);
        channels[1].assign(capacity, 0.0f);
        jack_status_t status {};
        client = jack_client_open("vocalith-recorder", JackNoStartServer, &status);
        if (client == nullptr)
            return;
        ports[0] = jack_port_register(client, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ports[1] = jack_port_register(client, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(client, &Recorder::process, this);
        jack_activate(client);
    }

    ~Recorder()
    {
        if (client != nullptr)
        {
            jack_deactivate(client);
            jack_client_close(client);
        }
    }

    bool isOpen() const { return client != nullptr; }

    // Connects "<client>:out_1" and "out_2" to this recorder.
    bool connectTo(const std::string& source)
    {
        return client != nullptr && jack_connect(client, (source + ":out_1").c_str(), jack_port_name(ports[0])) == 0
               && jack_connect(client, (source + ":out_2").c_str(), jack_port_name(ports[1])) == 0;
    }

    // Undoes connectTo.
    bool disconnectFrom(const std::string& source)
    {
        return client != nullptr && jack_disconnect(client, (source + ":out_1").c_str(), jack_port_name(ports[0])) == 0
               && jack_disconnect(client, (source + ":out_2").c_str(), jack_port_name(ports[1])) == 0;
    }

    // How many of this recorder's two ports JACK's graph shows connected.
    int connectedPorts() const
    {
        if (client == nullptr)
            return 0;
        return (jack_port_connected(ports[0]) > 0 ? 1 : 0) + (jack_port_connected(ports[1]) > 0 ? 1 : 0);
    }

    // Breaks every connection of "<source>:out_1" and "out_2" but those to this recorder.
    void isolate(const std::string& source)
    {
        const std::string own = std::string(jack_get_client_name(client)) + ":";
        for (const char* output : { ":out_1", ":out_2" })
        {
            const auto name = source + output;
            const auto* port = jack_port_by_name(client, name.c_str());
            const char** others = port != nullptr ? jack_port_get_all_connections(client, port) : nullptr;
            if (others == nullptr)
                continue;
            for (int i = 0; others[i] != nullptr; ++i)
                if (std::string(others[i]).rfind(own, 0) != 0)
                    jack_disconnect(client, name.c_str(), others[i]);
            jack_free(others);
        }
    }

    // Starts a fresh recording.
    void start()
    {
        stopRecording();
        written.store(0);
        recording.store(true);
    }

    // Returns once the process thread has seen the stop.
    void stopRecording()
    {
        recording.store(false);
        const auto seen = cycles.load();
        waitFor([&] { return cycles.load() >= seen + 2; }, 5000);
    }

    std::size_t size() const { return written.load(); }
    // Channel c of what was recorded so far.
    std::vector<float> take(int c) const
    {
        const auto n = written.load();
        return std::vector<float>(channels[c].begin(), channels[c].begin() + static_cast<long>(n));
    }

private:
    static int process(jack_nframes_t frames, void* arg)
    {
        auto& self = *static_cast<Recorder*>(arg);
        self.cycles.fetch_add(1);
        if (! self.recording.load())
            return 0;
        const auto at = self.written.load();
        const auto n = std::min<std::size_t>(frames, self.capacity - at);
        for (int c = 0; c < 2; ++c)
        {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self.ports[c], frames));
            std::copy(in, in + n, self.channels[c].begin() + static_cast<long>(at));
        }
        self.written.store(at + n);
        return 0;
    }

    std::size_t capacity;
    std::vector<float> channels[2];
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] {};
    std::atomic<bool> recording { false };
    std::atomic<std::size_t> written { 0 };
    std::atomic<std::uint64_t> cycles { 0 };
};

// The first fault in a stereo recording of a client that plays blocks of `block` samples from the
// recording's start, or an empty string: outputs that differ, a sample that is not finite or
// beyond `limit`, a sounding block that repeats the one before it whole (what a JACK port carries
// once its client stops feeding it), or sound from two blocks after sample `stoppedAt` on.
inline juce::String firstFault(const std::vector<float>& left, const std::vector<float>& right, float limit,
                               std::size_t stoppedAt, int block)
{
    if (left.size() != right.size())
        return "the two outputs differ in length";
    for (std::size_t i = 0; i < left.size(); ++i)
        if (left[i] != right[i])
        {
            std::size_t last = i;
            for (std::size_t j = i; j < left.size(); ++j)
                if (left[j] != right[j])
                    last = j;
            return "the two outputs differ from sample " + juce::String(static_cast<juce::int64>(i)) + " ("
                   + juce::String(left[i]) + " and " + juce::String(right[i]) + ") to "
                   + juce::String(static_cast<juce::int64>(last));
        }
    for (std::size_t i = 0; i < left.size(); ++i)
        if (! std::isfinite(left[i]) || std::abs(left[i]) > limit)
            return "sample " + juce::String(static_cast<juce::int64>(i)) + " is " + juce::String(left[i]);
    const auto n = static_cast<std::size_t>(block);
    for (std::size_t b = n; b + n <= left.size(); b += n)
    {
        const auto from = left.begin() + static_cast<long>(b);
        const bool silent = std::all_of(from, from + block, [](float x) { return x == 0.0f; });
        if (! silent && std::equal(from, from + block, from - block))
            return "the block at sample " + juce::String(static_cast<juce::int64>(b)) + " repeats the one before it";
    }
    for (std::size_t i = stoppedAt + 2 * n; i < left.size(); ++i)
        if (left[i] != 0.0f)
            return "sample " + juce::String(static_cast<juce::int64>(i)) + " after the stop at "
                   + juce::String(static_cast<juce::int64>(stoppedAt)) + " is " + juce::String(left[i]);
    return {};
}
} // namespace jack_test
