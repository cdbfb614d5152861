#include "engine/JackConnectionWatch.h"

#include "services/AppLogger.h"

#if JUCE_LINUX && JUCE_JACK
 #include <dlfcn.h>
 #include <jack/jack.h>
#endif

namespace
{
constexpr int lookIntervalMs = 150;
constexpr int maxAttempts = 3;
} // namespace

#if JUCE_LINUX && JUCE_JACK

// libjack, loaded at run time as JUCE loads it, so that the program runs where JACK is missing;
// and the watch's client.
struct JackConnectionWatch::Jack
{
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    using Close = int (*)(jack_client_t*);
    using GetPorts = const char** (*)(jack_client_t*, const char*, const char*, unsigned long);
    using ByName = jack_port_t* (*)(jack_client_t*, const char*);
    using Connected = int (*)(const jack_port_t*);
    using AllConnections = const char** (*)(const jack_client_t*, const jack_port_t*);
    using Connect = int (*)(jack_client_t*, const char*, const char*);
    using Free = void (*)(void*);

    static std::unique_ptr<Jack> load()
    {
        auto jack = std::make_unique<Jack>();
        jack->library = dlopen("libjack.so.0", RTLD_LAZY);
        if (jack->library == nullptr)
            jack->library = dlopen("libjack.so", RTLD_LAZY);
        if (jack->library == nullptr || ! jack->bindAll())
            return nullptr;
        jack_status_t status {};
        const auto name = juce::String(JUCE_JACK_CLIENT_NAME) + "-watch";
        jack->client = jack->open(name.toRawUTF8(), JackNoStartServer, &status);
        return jack->client != nullptr ? std::move(jack) : nullptr;
    }

    Jack() = default;
    ~Jack()
    {
        if (client != nullptr)
            close(client);
        if (library != nullptr)
            dlclose(library);
    }

    template <typename Function>
    bool bind(Function& function, const char* name)
    {
        function = reinterpret_cast<Function>(dlsym(library, name));
        return function != nullptr;
    }

    bool bindAll()
    {
        return bind(open, "jack_client_open") && bind(close, "jack_client_close") && bind(getPorts, "jack_get_ports")
               && bind(byName, "jack_port_by_name") && bind(connected, "jack_port_connected")
               && bind(allConnections, "jack_port_get_all_connections") && bind(connect, "jack_connect")
               && bind(disconnect, "jack_disconnect") && bind(free, "jack_free");
    }

    // The name of JUCE's device's client: the one client named after the program (JACK renames a
    // client whose name is taken, and JACK cannot tell which process a client belongs to, so with
    // two instances of the program running none is taken as ours).
    juce::String deviceClientName() const
    {
        const auto pattern = "^" + juce::String(JUCE_JACK_CLIENT_NAME) + "(-[0-9]+)?:out_";
        juce::StringArray names;
        if (const char** ports = getPorts(client, pattern.toRawUTF8(), nullptr, JackPortIsOutput))
        {
            for (int i = 0; ports[i] != nullptr; ++i)
                names.addIfNotAlreadyThere(juce::String(ports[i]).upToFirstOccurrenceOf(":", false, false));
            free(ports);
        }
        return names.size() == 1 ? names[0] : juce::String();
    }

    // Breaks and makes again every connection of the port: JACK reports each to every client.
    void reconnect(const juce::String& portName, const jack_port_t* port)
    {
        if (const char** others = allConnections(client, port))
        {
            for (int i = 0; others[i] != nullptr; ++i)
            {
                disconnect(client, portName.toRawUTF8(), others[i]);
                connect(client, portName.toRawUTF8(), others[i]);
            }
            free(others);
        }
    }

    void* library = nullptr;
    jack_client_t* client = nullptr;
    Open open = nullptr;
    Close close = nullptr;
    GetPorts getPorts = nullptr;
    ByName byName = nullptr;
    Connected connected = nullptr;
    AllConnections allConnections = nullptr;
    Connect connect = nullptr;
    Connect disconnect = nullptr;
    Free free = nullptr;
};

void JackConnectionWatch::timerCallback()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr || device->getTypeName() != "JACK" || ! device->isOpen())
    {
        jack.reset();
        missedBefore.clear();
        return;
    }
    if (jack == nullptr && (jack = Jack::load()) == nullptr)
        return;

    const auto clientName = jack->deviceClientName();
    if (clientName.isEmpty())
        return;
    // The device's output i is its port out_<i + 1>.
    const auto active = device->getActiveOutputChannels();
    juce::BigInteger missed;
    for (int i = 0;; ++i)
    {
        const auto portName = clientName + ":out_" + juce::String(i + 1);
        const auto* port = jack->byName(jack->client, portName.toRawUTF8());
        if (port == nullptr)
            break;
        if (attempts.size() <= static_cast<std::size_t>(i))
            attempts.resize(static_cast<std::size_t>(i) + 1, 0);
        auto& tries = attempts[static_cast<std::size_t>(i)];
        if (active[i] || jack->connected(port) <= 0)
        {
            tries = 0;
            continue;
        }
        // Missed once, the device's report may still be on its way; missed twice, it is lost.
        // A port the device still misses after a few new reports is left alone.
        missed.setBit(i);
        if (! missedBefore[i] || tries >= maxAttempts)
            continue;
        AppLogger::log("JACK: " + portName + " is connected but the audio device did not see it; connected again");
        jack->reconnect(portName, port);
        ++tries;
        missed.clearBit(i);
    }
    missedBefore = missed;
}

#else

struct JackConnectionWatch::Jack
{
};

void JackConnectionWatch::timerCallback()
{
    stopTimer();
}

#endif

JackConnectionWatch::JackConnectionWatch(juce::AudioDeviceManager& manager) : deviceManager(manager)
{
    startTimer(lookIntervalMs);
}

JackConnectionWatch::~JackConnectionWatch()
{
    stopTimer();
}
