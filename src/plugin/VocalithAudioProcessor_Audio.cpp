// The audio thread's work of VocalithAudioProcessor: transport mirror (carried on through blocks
// the host gives no position for), parameter hand-off, the edited voice mixed with the dry input,
// note-region previews, silence while stopped, and the short fades at a transport start and at a
// change of the bypass.

#include "plugin/VocalithAudioProcessor.h"

#include <cmath>

namespace
{
constexpr int offlineInstallWaitMs = 10000;

juce::int64 roundHalfAway(double value)
{
    return static_cast<juce::int64>(std::round(value));
}

// The first `samples` samples of `channels` channels of a work buffer, as a buffer of that size
// that shares its memory: nothing is allocated for the few channels a plug-in bus has.
juce::AudioBuffer<float> workView(juce::AudioBuffer<float>& work, int channels, int samples)
{
    return juce::AudioBuffer<float>(work.getArrayOfWritePointers(), channels, samples);
}

// Samples [offset, offset + samples) of every channel of a host block, sharing its memory.
juce::AudioBuffer<float> bufferPiece(juce::AudioBuffer<float>& block, int offset, int samples)
{
    return juce::AudioBuffer<float>(block.getArrayOfWritePointers(), block.getNumChannels(), offset, samples);
}

// The host position `samples` later in the same block.
juce::AudioPlayHead::PositionInfo advancedBy(const juce::AudioPlayHead::PositionInfo& position, int samples,
                                            double rate)
{
    auto advanced = position;
    if (const auto at = position.getTimeInSamples())
        advanced.setTimeInSamples(*at + samples);
    if (const auto seconds = position.getTimeInSeconds())
        advanced.setTimeInSeconds(*seconds + samples / rate);
    return advanced;
}
} // namespace

//==============================================================================
void VocalithAudioProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;

    const float bypass = bypassValue != nullptr ? bypassValue->load() : 0.0f;
    auto* playHead = getPlayHead();
    transportController.processBlock(playHead, sampleRate.load());
    playBypassable(buffer, blockPosition(playHead, buffer.getNumSamples()), bypass >= 0.5f);
}

void VocalithAudioProcessor::processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    auto* playHead = getPlayHead();
    transportController.processBlock(playHead, sampleRate.load());
    playBypassable(buffer, blockPosition(playHead, buffer.getNumSamples()), true);
}

void VocalithAudioProcessor::playBypassable(juce::AudioBuffer<float>& buffer,
                                            const juce::AudioPlayHead::PositionInfo& position, bool bypassed)
{
    const float target = bypassed ? 1.0f : 0.0f;
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    // The first block starts as it is; so does a change in a block longer than the work buffers.
    if (bypassMix < 0.0f || numChannels > workChannels || numSamples > workSamples)
        bypassMix = target;
    if (bypassMix == target)
    {
        if (! bypassed)
            playActive(buffer, position);
        return;
    }

    // A change of the bypass fades between what plays and the input.
    auto input = workView(bypassInput, numChannels, numSamples);
    for (int ch = 0; ch < numChannels; ++ch)
        input.copyFrom(ch, 0, buffer, ch, 0, numSamples);
    playActive(buffer, position);
    const float step = (bypassed ? 1.0f : -1.0f) / static_cast<float>(RealtimePitchProcessor::fadeSamplesAt(sampleRate.load()));
    for (int ch = 0; ch < numChannels; ++ch)
    {
        float* out = buffer.getWritePointer(ch);
        const float* in = input.getReadPointer(ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const float mix = juce::jlimit(0.0f, 1.0f, bypassMix + step * static_cast<float>(i + 1));
            out[i] = out[i] * (1.0f - mix) + in[i] * mix;
        }
    }
    bypassMix = juce::jlimit(0.0f, 1.0f, bypassMix + step * static_cast<float>(numSamples));
}

void VocalithAudioProcessor::playActive(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position)
{
    checkParameterChanges();

    const bool realtime = ! isNonRealtime();
    // Offline rendering may wait; a render that starts right after a session load plays the
    // restored take, not the dry input.
    if (! realtime)
        projectInstalls.waitOffline(offlineInstallWaitMs);

#if VOCALITH_ARA
    if (isBoundToARA())
    {
        processBlockForARA(buffer, realtime ? juce::AudioProcessor::Realtime::yes : juce::AudioProcessor::Realtime::no,
                           position);
        applyOutputGain(buffer);
        return;
    }
#endif

    processNonARAMode(buffer, position, realtime);
}

juce::AudioPlayHead::PositionInfo VocalithAudioProcessor::blockPosition(juce::AudioPlayHead* playHead, int numSamples)
{
    juce::Optional<juce::AudioPlayHead::PositionInfo> position;
    if (playHead != nullptr)
        position = playHead->getPosition();
    // LV2 hosts send a position only when the transport changes (JUCE's wrapper then gives none):
    // until the next one, the transport goes on as the last one left it.
    if (! position.hasValue())
        position = continuedPosition;
    if (! position.hasValue())
    {
        juce::AudioPlayHead::PositionInfo stopped;
        stopped.setTimeSignature(juce::AudioPlayHead::TimeSignature { 4, 4 });
        return stopped;
    }
    continuedPosition = position->getIsPlaying() ? advancedBy(*position, numSamples, sampleRate.load()) : *position;
    return *position;
}

//==============================================================================
void VocalithAudioProcessor::processNonARAMode(juce::AudioBuffer<float>& buffer,
                                               const juce::AudioPlayHead::PositionInfo& position, bool realtime)
{
    const bool withView = viewAttached.load();
    const bool hasProject = withView ? viewHasAnalysedProject.load()
                                     : hasAnalyzedRestoredProject.load() && restoredProjectExists.load();

    if (realtime && withView)
        handOffToView(position, hasProject);

    if (position.getIsPlaying())
    {
        const bool starting = stoppedBefore;
        stoppedBefore = false;
        // Live capture records here (armed, recording, or no project yet); the buffer passes through.
        if (captureController->isArmedOrRecording() || ! hasProject)
        {
            captureController->processPlayingBlock(buffer, position, sampleRate.load());
            return;
        }

        // The realtime player is bound to the project on the message thread whenever the project
        // changes; this thread only plays.
        if (! realtimeProcessor.isReady())
            return;

        // Blocks longer than the work buffers play in pieces of their size.
        const int numChannels = buffer.getNumChannels();
        const int numSamples = buffer.getNumSamples();
        if (numChannels > workChannels || workSamples < 1)
            return; // more channels than prepared: passes through rather than allocate here
        for (int offset = 0; offset < numSamples; offset += workSamples)
        {
            auto piece = bufferPiece(buffer, offset, juce::jmin(workSamples, numSamples - offset));
            playPiece(piece, offset == 0 ? position : advancedBy(position, offset, sampleRate.load()));
        }
        // The transport started: the take fades in rather than start at full level mid-note.
        if (starting)
            startFadeDone = 0;
        applyStartFade(buffer);
        return;
    }

    // Stopped host: a running take ends here.
    stoppedBefore = true;
    startFadeDone = -1;
    captureController->processStoppedBlock(sampleRate.load());

    if (previewActive.load() && realtimeProcessor.isReady())
    {
        playPreview(buffer);
        return;
    }

    if (! buffer.hasBeenCleared())
        buffer.clear();
}

void VocalithAudioProcessor::playPiece(juce::AudioBuffer<float>& buffer, const juce::AudioPlayHead::PositionInfo& position)
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    // Views of the work buffers: they keep the size prepare gave them whatever the block size.
    auto wet = workView(wetBuffer, numChannels, numSamples);
    auto dry = workView(dryBuffer, numChannels, numSamples);
    const float dryWet = dryWetValue != nullptr ? dryWetValue->load() : 100.0f;
    const bool hasDry = dryWet < 99.9f;
    if (hasDry)
        for (int ch = 0; ch < numChannels; ++ch)
            dry.copyFrom(ch, 0, buffer, ch, 0, numSamples);

    if (! realtimeProcessor.processBlock(buffer, wet, &position))
        return;

    for (int ch = 0; ch < numChannels; ++ch)
    {
        if (wet.hasBeenCleared())
            buffer.clear(ch, 0, numSamples);
        else
            buffer.copyFrom(ch, 0, wet, ch, 0, numSamples);
    }

    if (hasDry)
        applyDryWet(buffer, dry);
    applyOutputGain(buffer);
}

void VocalithAudioProcessor::handOffToView(const juce::AudioPlayHead::PositionInfo& position, bool hasProject)
{
    if (! hasProject)
        return;

    if (position.getIsPlaying())
    {
        double seconds = 0.0;
        if (const auto samples = position.getTimeInSamples())
            seconds = static_cast<double>(*samples) / sampleRate.load();
        else if (const auto time = position.getTimeInSeconds())
            seconds = *time;
        hostUiSyncState->positionSeconds.store(seconds);
        hostUiSyncState->positionPending.store(true);
    }
    else
    {
        hostUiSyncState->stopPending.store(true);
    }
}

//==============================================================================
void VocalithAudioProcessor::playPreview(juce::AudioBuffer<float>& buffer)
{
    if (previewRestart.exchange(false))
        previewPositionSamples = 0;

    const double rate = sampleRate.load() > 0.0 ? sampleRate.load() : 44100.0;
    const juce::int64 first = roundHalfAway(rate * previewStartSeconds.load());
    const juce::int64 last = roundHalfAway(rate * previewEndSeconds.load());
    const juce::int64 length = last - first;

    buffer.clear();
    if (length < 1 || previewPositionSamples >= length)
        return;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    if (numChannels > workChannels || workSamples < 1)
        return;

    for (int offset = 0; offset < numSamples && previewPositionSamples < length; offset += workSamples)
    {
        auto piece = bufferPiece(buffer, offset, juce::jmin(workSamples, numSamples - offset));
        juce::AudioPlayHead::PositionInfo previewPosition;
        const juce::int64 at = first + previewPositionSamples;
        previewPosition.setTimeInSamples(at);
        previewPosition.setTimeInSeconds(static_cast<double>(at) / rate);

        auto silent = workView(silentInput, numChannels, piece.getNumSamples());
        silent.clear();
        auto wet = workView(wetBuffer, numChannels, piece.getNumSamples());
        wet.clear();
        if (! realtimeProcessor.processBlock(silent, wet, &previewPosition))
            return;

        const int n = static_cast<int>(juce::jmin<juce::int64>(length - previewPositionSamples, piece.getNumSamples()));
        for (int ch = 0; ch < numChannels; ++ch)
        {
            if (wet.hasBeenCleared())
                piece.clear(ch, 0, n);
            else
                piece.copyFrom(ch, 0, wet, ch, 0, n);
        }
        previewPositionSamples += n;
    }
}

void VocalithAudioProcessor::applyStartFade(juce::AudioBuffer<float>& buffer)
{
    if (startFadeDone < 0 || buffer.hasBeenCleared())
        return;
    const int length = RealtimePitchProcessor::fadeSamplesAt(sampleRate.load());
    const int n = juce::jmin(length - startFadeDone, buffer.getNumSamples());
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        float* out = buffer.getWritePointer(ch);
        for (int i = 0; i < n; ++i)
            out[i] *= static_cast<float>(startFadeDone + i + 1) / static_cast<float>(length + 1);
    }
    startFadeDone = startFadeDone + n >= length ? -1 : startFadeDone + n;
}

//==============================================================================
void VocalithAudioProcessor::applyOutputGain(juce::AudioBuffer<float>& buffer) const
{
    const float gainDb = outputGainValue != nullptr ? outputGainValue->load() : 0.0f;
    if (std::abs(gainDb) <= 0.01f || buffer.hasBeenCleared())
        return;
    const float factor = std::pow(10.0f, gainDb / 20.0f);
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::multiply(buffer.getWritePointer(ch), factor, buffer.getNumSamples());
}

void VocalithAudioProcessor::applyDryWet(juce::AudioBuffer<float>& buffer, const juce::AudioBuffer<float>& dryInput) const
{
    const float wet = (dryWetValue != nullptr ? dryWetValue->load() : 100.0f) / 100.0f;
    if (wet >= 1.0f)
        return;
    const int channels = juce::jmin(buffer.getNumChannels(), dryInput.getNumChannels());
    const int samples = juce::jmin(buffer.getNumSamples(), dryInput.getNumSamples());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* out = buffer.getWritePointer(ch);
        const float* dry = dryInput.getReadPointer(ch);
        for (int i = 0; i < samples; ++i)
            out[i] = dry[i] * (1.0f - wet) + out[i] * wet;
    }
}
