// The editor's host play-head poll: what reaches the view over a scripted run of host positions.

#include "plugin/HostPlayHeadPoll.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using Info = juce::AudioPlayHead::PositionInfo;

// A time or sample position that is not given stays unset in the info, which is how the steps
// describe a host that reports only part of its position.
juce::Optional<Info> at(juce::Optional<double> seconds, bool playing, juce::Optional<juce::int64> samples = {})
{
    Info info;
    info.setTimeInSeconds(seconds);
    info.setTimeInSamples(samples);
    info.setIsPlaying(playing);
    return info;
}
} // namespace

TEST(HostPlayHeadPoll, PushesOnlyWhatChanged)
{
    struct Step
    {
        const char* name;
        juce::Optional<Info> position;
        bool pushesPosition;
        double seconds;
        bool pushesPlayState;
        bool playing;
    };
    // The gap between 1.0 and the next larger double, so 1.0 + tiny is a different value that must
    // still count as unmoved.
    const double tiny = 1.0 * std::numeric_limits<double>::epsilon();
    // The steps share one poll object and each builds on the state left by those before it, so
    // their order matters. With samples only, 96000 at 48 kHz gives 2.0 s.
    const Step steps[] = {
        { "first poll pushes both", at(1.0, false), true, 1.0, true, false },
        { "same position and state: nothing", at(1.0, false), false, 0, false, false },
        { "within the double epsilon: nothing", at(1.0 + tiny, false), false, 0, false, false },
        { "moved", at(1.5, false), true, 1.5, false, false },
        { "started", at(1.5, true), false, 0, true, true },
        { "samples only, at 48 kHz", at({}, true, 96000), true, 2.0, false, false },
        { "no time at all: 0", at({}, true), true, 0.0, false, false },
        { "position lost while playing: stopped once", {}, false, 0, true, false },
        { "still lost: nothing", {}, false, 0, false, false },
        { "NaN differs from a number", at(std::numeric_limits<double>::quiet_NaN(), false), true, -1, false, false },
    };
    HostPlayHeadPoll poll;
    for (const auto& s : steps)
    {
        SCOPED_TRACE(s.name);
        const auto push = poll.poll(s.position, 48000.0);
        EXPECT_EQ(push.position, s.pushesPosition);
        // The NaN step carries -1 as its seconds to skip this comparison, because NaN equals
        // nothing, itself included.
        if (s.pushesPosition && s.seconds >= 0)
        {
            EXPECT_DOUBLE_EQ(push.seconds, s.seconds);
        }
        EXPECT_EQ(push.playState, s.pushesPlayState);
        if (s.pushesPlayState)
        {
            EXPECT_EQ(push.playing, s.playing);
        }
    }
}
