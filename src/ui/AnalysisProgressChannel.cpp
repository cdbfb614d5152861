/*
 * Passes progress from worker threads to a reader: the flag and the fraction are atomics, while
 * the text, which cannot be one, is guarded by textLock. After finish, the last fraction and text
 * stay readable until the next start.
 */
#include "ui/AnalysisProgressChannel.h"

#include <algorithm>

namespace
{
double clampProgress(double value)
{
    return value > 0.0 ? std::min(value, 1.0) : 0.0; // NaN ends at 0
}
} // namespace

void AnalysisProgressChannel::start(const juce::String& initialText)
{
    busy.store(true);
    progress.store(0.0);
    const juce::ScopedLock lock(textLock);
    text = initialText;
}

void AnalysisProgressChannel::report(double value, const juce::String& newText)
{
    progress.store(clampProgress(value));
    const juce::ScopedLock lock(textLock);
    text = newText;
}

void AnalysisProgressChannel::finish()
{
    busy.store(false);
}

juce::String AnalysisProgressChannel::getText() const
{
    const juce::ScopedLock lock(textLock);
    return text;
}

AnalysisProgressChannel::Snapshot AnalysisProgressChannel::read() const
{
    // The fields are read one after another, so a snapshot may pair one report's fraction with the
    // next one's text.
    Snapshot snapshot;
    snapshot.busy = busy.load();
    snapshot.progress = progress.load();
    snapshot.text = getText();
    return snapshot;
}
