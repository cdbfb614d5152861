/*
 * Renders the part of a region that a preview asks for into one buffer at the requested rate. The
 * request is first cut to the region's bounds, then the region's processed audio is mixed in from
 * the start of the span, and the source fills what that did not cover. When there is no source, no
 * usable rate or no overlap, the preview comes back with its request fields set and an empty
 * buffer.
 */
#include "ara/AraPreviewAudio.h"

#include "ara/AraRegionAudio.h"
#include "ara/AraRegionKey.h"
#include "ara/VocalithAudioModification.h"

#include <algorithm>
#include <cmath>

std::shared_ptr<const AraPreviewAudio> AraPreviewAudio::build(const ara::ARAPlaybackRegion& region, double startSeconds,
                                                              double endSeconds, double sampleRate, int numChannels)
{
    auto preview = std::make_shared<AraPreviewAudio>();
    preview->sampleRate = sampleRate;
    preview->startSeconds = startSeconds;
    preview->endSeconds = endSeconds;
    preview->region = &region;
    preview->regionKey = vocalithRegionKey(&region);

    auto* modification = region.getAudioModification();
    auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    if (source == nullptr || !(sampleRate > 0.0))
        return preview;

    const double regionStart = region.getStartInPlaybackTime();
    const double regionEnd = std::max(regionStart, regionStart + region.getDurationInPlaybackTime());
    const double spanStart = std::max(regionStart, startSeconds);
    // The nested limits keep the end from falling before the start, even for a reversed request. A
    // region from 2 to 5 s asked for 4 to 7 s gives 4 to 5 s, which is 48000 samples at 48 kHz.
    const double spanEnd = std::max(spanStart, std::min(std::max(startSeconds, endSeconds), regionEnd));
    if (!(spanEnd > spanStart))
        return preview;

    const int n = static_cast<int>(std::max<juce::int64>(1, static_cast<juce::int64>(std::round((spanEnd - spanStart) * sampleRate))));
    const int channels = std::max(numChannels, 1);
    juce::AudioBuffer<float> work(channels, n);
    work.clear();
    const auto spanStartSample = static_cast<juce::int64>(std::round(spanStart * sampleRate));

    // Processed audio first; samples it does not reach play the source.
    int covered = 0;
    if (auto* ours = dynamic_cast<VocalithAudioModification*>(modification))
    {
        if (const auto record = ours->findProcessedAudio(preview->regionKey); record != nullptr && record->isPresent())
        {
            // Stays 0 when the mix returns false, and the source then plays for the whole span.
            int coveredEnd = 0;
            if (AraRegionAudio::mixProcessedRegionAudio(work, &region, record->audio, record->sampleRate,
                                                        record->startSample, source->getSampleRate(), sampleRate,
                                                        spanStartSample, nullptr, &coveredEnd))
                covered = coveredEnd;
        }
    }
    if (covered < n && source->getSampleRate() > 0.0 && source->getChannelCount() > 0)
    {
        ara::ARAAudioSourceReader reader(source);
        // The source is rendered for the whole span although just the part from `covered` on is
        // added, so both signals keep the same sample positions.
        juce::AudioBuffer<float> sourceAudio(channels, n);
        sourceAudio.clear();
        if (AraRegionAudio::readPlaybackRegionIntoBlock(&region, reader, sampleRate, spanStartSample, sourceAudio, nullptr))
            for (int c = 0; c < channels; ++c)
                work.addFrom(c, covered, sourceAudio, c, covered, n - covered);
    }
    preview->audio = std::move(work);
    return preview;
}
