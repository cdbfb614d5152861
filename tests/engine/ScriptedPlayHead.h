#pragma once

// A host play head driven by a script: each getPosition() call returns the next scripted position
// (the last one repeats once the script is used up; an empty entry means the host gives nothing).
// It records the transport calls a plug-in makes, without allocating, so it can run on a thread
// whose allocations are counted.

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <vector>

class ScriptedPlayHead : public juce::AudioPlayHead
{
public:
    enum class Call
    {
        playOn,
        playOff,
        rewind
    };

    // Set before the audio thread starts.
    void setScript(std::vector<juce::Optional<PositionInfo>> positions)
    {
        script = std::move(positions);
        next.store(0);
    }
    void setCanControlTransport(bool canControl) { control.store(canControl); }

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (script.empty())
            return {};
        const auto index = next.fetch_add(1);
        return script[std::min(index, script.size() - 1)];
    }

    bool canControlTransport() override { return control.load(); }
    void transportPlay(bool shouldStart) override { record(shouldStart ? Call::playOn : Call::playOff); }
    void transportRewind() override { record(Call::rewind); }

    std::vector<Call> calls() const
    {
        const auto n = std::min(callCount.load(std::memory_order_acquire), recorded.size());
        return { recorded.begin(), recorded.begin() + static_cast<long>(n) };
    }
    std::size_t positionsRead() const { return next.load(); }

    // Position builders.
    static PositionInfo at(juce::Optional<juce::int64> samples, juce::Optional<double> seconds, bool playing)
    {
        PositionInfo info;
        info.setTimeInSamples(samples);
        info.setTimeInSeconds(seconds);
        info.setIsPlaying(playing);
        return info;
    }
    static PositionInfo playingAtSeconds(double seconds) { return at({}, seconds, true); }
    static PositionInfo stoppedAtSeconds(double seconds) { return at({}, seconds, false); }

private:
    // From one thread at a time (the audio thread). A call is counted only once it is written,
    // so calls() on another thread never copies a slot still being filled.
    void record(Call call)
    {
        const auto index = callCount.load(std::memory_order_relaxed);
        if (index < recorded.size())
            recorded[index] = call;
        callCount.store(index + 1, std::memory_order_release);
    }

    std::vector<juce::Optional<PositionInfo>> script;
    mutable std::atomic<std::size_t> next { 0 };
    std::atomic<bool> control { true };
    std::array<Call, 256> recorded {};
    std::atomic<std::size_t> callCount { 0 };
};
