#pragma once

// The plug-in's ARA audio modification: per region key, the region's edited project (a "VLAR"
// binary project archive) and the audio rendered for that region. The message thread writes and
// reads under the spin lock; the renderers only try it and play source audio when it is busy.

#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <map>
#include <memory>
#include <utility>
#include <vector>

class VocalithAudioModification : public ara::ARAAudioModification
{
public:
    struct ProcessedRegionData
    {
        juce::AudioBuffer<float> audio;
        double sampleRate = 0.0;
        juce::int64 startSample = 0; // in samples of the modification (the audio source's rate)

        // Rate ≤ 0 or no samples: the record counts as absent.
        bool isPresent() const noexcept { return sampleRate > 0.0 && audio.getNumSamples() > 0; }
    };

    // Clones the present processed records and every project archive of another of ours.
    VocalithAudioModification(ara::ARAAudioSource* audioSource, ara::ARAAudioModificationHostRef hostRef,
                              const ara::ARAAudioModification* modificationToClone);

    bool copyProjectArchiveForRegion(const juce::String& key, juce::MemoryBlock& out) const;
    void setProjectArchiveForRegion(const juce::String& key, const void* data, size_t size) const;
    bool hasProcessedAudioForRegion(const juce::String& key) const;
    void setProcessedAudioForRegion(const juce::String& key, const juce::AudioBuffer<float>& audio, double sampleRate,
                                    juce::int64 startSample) const;

    // The region at `removedIndex` left the list: its entries go, and the entries of the later
    // regions (keys "<persistentId>:<i>", i > removedIndex) move down one index.
    void forgetRegionAndShiftLaterKeys(const juce::String& persistentId, int removedIndex) const;

    // Keeps each listed region's key for the renderers, so the audio thread finds a region's
    // processed audio without building its key. Call on the message thread after a region joined
    // the list, and before one leaves it (`leaving`: that region, which the keys then skip).
    void refreshRegionKeys(const ara::ARAPlaybackRegion* leaving = nullptr) const;

    // The lock and the processed records, for the archive writer and the renderers: hold the lock
    // (enter on the message thread, tryEnter on the audio thread) while using a record.
    juce::SpinLock& getLock() const noexcept { return lock; }
    const ProcessedRegionData* findProcessedAudioLocked(const juce::String& key) const;
    // By region, through the kept keys; allocates nothing.
    const ProcessedRegionData* findProcessedAudioForRegionLocked(const ara::ARAPlaybackRegion* region) const noexcept;

    // Test and archive helpers: the keys held, in key order.
    juce::StringArray getProjectArchiveKeys() const;
    juce::StringArray getProcessedAudioKeys() const;

private:
    mutable juce::SpinLock lock;
    mutable std::map<juce::String, std::unique_ptr<ProcessedRegionData>> processedAudio;
    mutable std::map<juce::String, juce::MemoryBlock> projectArchives;
    mutable std::vector<std::pair<const ara::ARAPlaybackRegion*, juce::String>> regionKeys;
};
