#pragma once

// Where load and analysis workers report their progress for the view's timer to show. The view
// and every worker callback hold it by shared pointer, so a callback that runs after the view is
// gone still writes into live memory; the view reads it only on the message thread.

#include <juce_core/juce_core.h>

#include <atomic>

class AnalysisProgressChannel
{
public:
    struct Snapshot
    {
        bool busy = false;
        double progress = 0.0;
        juce::String text;
    };

    // Called by a starter before its work begins: busy, 0 %, the initial text.
    void start(const juce::String& initialText);

    // Called from any thread; the value is clamped to 0..1 (negative or undefined gives 0).
    void report(double value, const juce::String& text);

    // Called by the completion handler.
    void finish();

    bool isBusy() const noexcept { return busy.load(); }
    double getProgress() const noexcept { return progress.load(); }
    juce::String getText() const;
    Snapshot read() const;

private:
    std::atomic<bool> busy{false};
    std::atomic<double> progress{0.0};
    juce::CriticalSection textLock;
    juce::String text;
};
