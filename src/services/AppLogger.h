#pragma once

// The application log: one plain-text file per process start that every part of the program
// appends short English sentences to. Static functions only; no file is kept open between calls.

#include <juce_core/juce_core.h>

#include <functional>

class AppLogger
{
public:
    AppLogger() = delete;

    // Appends one line "[5 Mar 2024 9:03:07] message" + CRLF. Safe from any thread except the
    // audio thread; failures drop the line silently.
    static void log(const juce::String& message);

    // "debug_" + session id + ".log" in the log folder (the folder is created when missing).
    static juce::File getLogFile();

    // Local start time of the process as "%Y%m%d_%H%M%S", fixed on first use.
    static juce::String getSessionId();

    // Test seam: replaces the wall clock used for the line's time text (an empty function
    // restores the real clock). The session id is not affected.
    static void setClockForTesting(std::function<juce::Time()> clock);
};
