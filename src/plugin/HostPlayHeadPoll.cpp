/*
 * Turns repeated play-head readings into changes: poll compares each reading with the last one
 * pushed and fills in just the parts that differ.
 */
#include "plugin/HostPlayHeadPoll.h"

#include <algorithm>
#include <cmath>
#include <limits>

bool HostPlayHeadPoll::samePosition(double a, double b) noexcept
{
    // Infinities of the same sign match, but NaN never equals itself and so counts as a change
    // every time.
    if (!std::isfinite(a) || !std::isfinite(b))
        return a == b;
    const double diff = std::abs(a - b);
    return diff <= std::numeric_limits<double>::min()
           || diff <= std::max(std::abs(a), std::abs(b)) * std::numeric_limits<double>::epsilon();
}

HostPlayHeadPoll::Push HostPlayHeadPoll::poll(const juce::Optional<juce::AudioPlayHead::PositionInfo>& position,
                                              double sampleRate)
{
    Push push;
    if (!position.hasValue())
    {
        // Reported once, since the flag is cleared here; the last position is kept for when
        // readings resume.
        if (lastPlaying)
        {
            lastPlaying = false;
            push.playState = true;
            push.playing = false;
        }
        return push;
    }

    double seconds = 0.0;
    // Seconds win over samples; 96000 samples at 48000 Hz give 2.0, and an unknown rate gives 0.
    if (const auto time = position->getTimeInSeconds())
        seconds = *time;
    else if (const auto samples = position->getTimeInSamples())
        seconds = sampleRate > 0.0 ? static_cast<double>(*samples) / sampleRate : 0.0;
    const bool playing = position->getIsPlaying();

    if (!hasPolled || !samePosition(seconds, lastPositionSeconds))
    {
        lastPositionSeconds = seconds;
        push.position = true;
        push.seconds = seconds;
    }
    if (!hasPolled || playing != lastPlaying)
    {
        lastPlaying = playing;
        push.playState = true;
        push.playing = playing;
    }
    hasPolled = true;
    return push;
}
