/*
 * Plays a requested region preview into the output while the host is stopped, and leaves the block
 * untouched while it plays. Each stopped block reads the requested region and the owning renderer
 * from the document controller, then continues the held buffer from previewPosition or switches to
 * a newly published one. resetPreview drops the buffer together with its position and flags, so
 * whatever plays next starts at sample 0 with a new fade.
 */
#include "ara/VocalithEditorRenderer.h"

#include "ara/VocalithDocumentController.h"

#include <algorithm>

VocalithDocumentController* VocalithEditorRenderer::getVocalithController() const noexcept
{
    auto* controller = getDocumentController();
    return controller != nullptr
               ? ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(controller)
               : nullptr;
}

void VocalithEditorRenderer::prepareToPlay(double newSampleRate, int maximumSamplesPerBlock, int newNumChannels,
                                           juce::AudioProcessor::ProcessingPrecision precision,
                                           AlwaysNonRealtime alwaysNonRealtime)
{
    ara::ARAEditorRenderer::prepareToPlay(newSampleRate, maximumSamplesPerBlock, newNumChannels, precision, alwaysNonRealtime);
    sampleRate = newSampleRate;
    numChannels = newNumChannels;
    resetPreview();
}

void VocalithEditorRenderer::releaseResources()
{
    ara::ARAEditorRenderer::releaseResources();
    resetPreview();
}

void VocalithEditorRenderer::resetPreview() noexcept
{
    preview = nullptr;
    previewPosition = 0;
    playedOut = false;
    fadeInDone = false;
}

bool VocalithEditorRenderer::isAssigned(const ara::ARAPlaybackRegion* region) const noexcept
{
    const auto& regions = getPlaybackRegions(); // no copy: this runs on the audio thread
    // A renderer with no assigned regions accepts a request for any region; otherwise the region
    // must be in its list.
    return regions.empty() || std::find(regions.begin(), regions.end(), region) != regions.end();
}

bool VocalithEditorRenderer::processBlock(juce::AudioBuffer<float>& output, juce::AudioProcessor::Realtime,
                                          const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    auto* controller = getVocalithController();
    if (controller == nullptr)
        return true;

    if (position.getIsPlaying())
    {
        // The host's own audio passes; a preview starts afresh after the host stops.
        resetPreview();
        return true;
    }

    const auto* region = controller->previewRegion.load();
    if (region == nullptr || !isAssigned(region))
    {
        output.clear();
        resetPreview();
        return true;
    }

    auto* owner = controller->previewOwner.load();
    if (owner != this)
    {
        VocalithEditorRenderer* expected = nullptr;
        // The exchange succeeds only while the owner is still null. If two renderers both load
        // null, one claims the request and the other stays silent, so the preview isn't heard
        // twice.
        if (owner != nullptr || !controller->previewOwner.compare_exchange_strong(expected, this))
        {
            output.clear();
            return true;
        }
    }

    // The published preview of this request; one of another region is not ready yet. While the
    // message thread swaps it, the preview held plays on.
    std::shared_ptr<const AraPreviewAudio> published;
    if (!controller->tryGetPublishedPreview(published))
        published = preview;
    if (published == nullptr || published->region != region)
    {
        output.clear();
        return true;
    }
    // Compared by pointer: a rebuilt preview of the same region also restarts from its first
    // sample.
    if (published != preview)
    {
        preview = std::move(published);
        previewPosition = 0;
        playedOut = false;
        fadeInDone = false;
    }

    // Channels the preview lacks and samples past its end are not written below, so they must
    // already be zero.
    if (!output.hasBeenCleared())
        output.clear();
    const auto& audio = preview->audio;
    const juce::int64 length = audio.getNumSamples();
    if (playedOut || length == 0)
        return true;

    // With 1000 preview samples, position 900 and a block of 512, count is 100 and the other 412
    // samples stay silent.
    const int count = static_cast<int>(std::min<juce::int64>(output.getNumSamples(), length - previewPosition));
    const int channels = std::min(output.getNumChannels(), audio.getNumChannels());
    if (!audio.hasBeenCleared())
        for (int c = 0; c < channels; ++c)
            output.copyFrom(c, 0, audio, c, static_cast<int>(previewPosition), count);
    previewPosition += count;
    if (previewPosition >= length)
        playedOut = true;

    const bool wasFadeDone = fadeInDone;
    fadeInDone = true;
    if (!wasFadeDone && output.getNumChannels() > 0 && output.getNumSamples() > 0 && !output.hasBeenCleared())
    {
        // A block of 512 ramps over 50 samples with gains 0, 0.02 up to 0.98; a block of 20 ramps
        // over its own 20 samples in steps of 0.05.
        const int fade = std::min(output.getNumSamples(), fadeInSamples);
        for (int c = 0; c < output.getNumChannels(); ++c)
        {
            auto* samples = output.getWritePointer(c);
            for (int k = 0; k < fade; ++k)
                samples[k] *= static_cast<float>(k) / static_cast<float>(fade);
        }
    }
    return true;
}
