#pragma once

// Makes JUCE's JACK device feed every output port that JACK has connected.
//
// The device learns of connections only when JACK reports one, and reads the graph at that
// moment; JACK may report a connection before its graph shows it, and the device then takes the
// port for unconnected and feeds it nothing until the next report. On the message thread this
// compares, a few times a second, the device's connected outputs with JACK's graph; an output
// that JACK has connected and the device has missed in two looks in a row gets its connections
// made again, which brings a fresh report. It watches through a JACK client of its own without
// ports, and only while the device manager's device is JACK's.

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <vector>

class JackConnectionWatch : private juce::Timer
{
public:
    explicit JackConnectionWatch(juce::AudioDeviceManager& manager);
    ~JackConnectionWatch() override;

private:
    struct Jack;
    void timerCallback() override;

    juce::AudioDeviceManager& deviceManager;
    std::unique_ptr<Jack> jack;
    juce::BigInteger missedBefore;
    std::vector<int> attempts; // per output: connections made again since the device last agreed

    JUCE_DECLARE_NON_COPYABLE(JackConnectionWatch)
};
