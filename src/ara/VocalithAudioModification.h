#pragma once

// The plug-in's ARA audio modification: per region key, the region's edited project (a "VLAR"
// binary project archive) and the audio rendered for that region. The renderers only try the spin
// lock and play source audio when it is busy, so it is held only to look up or swap entries: an
// archive or a processed record is never changed once filed (a new filing builds a new one
// outside the lock), and readers off the audio thread keep a shared reference to it rather than
// the lock. A region's project is filed as it is and its archive written on a thread of the
// modification's own, so an edit costs its caller no pass over the take. What the writer's jobs
// use is shared with them, so destroying or cloning the modification never waits for a write.

#include "engine/SerialJobQueue.h"
#include "platform/AraLayer.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class Project;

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

    using Archive = std::shared_ptr<const juce::MemoryBlock>;

    // Clones the present processed records and every project archive of another of ours, and
    // shares the processed audio still on the other's writer (made by whichever comes to it first).
    VocalithAudioModification(ara::ARAAudioSource* audioSource, ara::ARAAudioModificationHostRef hostRef,
                              const ara::ARAAudioModification* modificationToClone);

    // The region's archive, shared (null when none is filed); read it without the lock. A project
    // filed whose archive is not written yet is written by this call.
    Archive findProjectArchive(const juce::String& key) const;
    // The same copied into `out` (left alone when there is none).
    bool copyProjectArchiveForRegion(const juce::String& key, juce::MemoryBlock& out) const;
    void setProjectArchiveForRegion(const juce::String& key, const void* data, size_t size) const;
    // Files `archive` as it is, without a copy, and returns it shared (null when refused: empty
    // archive or key).
    Archive setProjectArchiveForRegion(const juce::String& key, juce::MemoryBlock&& archive) const;
    // Files `project` as the region's (kept as it is, so it must not change): its archive is
    // written on the modification's writer thread, or by the first caller that asks for it before.
    // An archive written from an older filing never replaces a newer one.
    void fileProjectForRegion(const juce::String& key, std::shared_ptr<const Project> project) const;
    // Returns once the archives of the projects filed so far are written, and the processed audio
    // handed to the writer is filed (or each left as superseded).
    void waitForArchiveWrites() const { writer.waitUntilIdle(); }
    bool hasProcessedAudioForRegion(const juce::String& key) const;
    // Files `audio` (moved in when the caller passes a buffer that owns its samples and is done
    // with it; copied otherwise) as the region's processed audio.
    void setProcessedAudioForRegion(const juce::String& key, juce::AudioBuffer<float> audio, double sampleRate,
                                    juce::int64 startSample) const;
    // Makes the region's processed audio on the writer thread, from the record filed before (null
    // when none), so the caller pays no pass over the region; null from `build` files nothing. A
    // filing made meanwhile is newer and stays. A caller that asks for the region's audio before
    // the writer comes to it makes it itself. Once filed, the host hears on the message thread
    // that the samples changed.
    using ProcessedAudioBuild =
        std::function<std::shared_ptr<const ProcessedRegionData>(std::shared_ptr<const ProcessedRegionData> earlier)>;
    void fileProcessedAudioForRegion(const juce::String& key, ProcessedAudioBuild build);
    // Tells the host, and each region of this modification, that the samples changed.
    void notifyProcessedAudioChanged();

    // The region at `removedIndex` left the list: its entries go, and the entries of the later
    // regions (keys "<persistentId>:<i>", i > removedIndex) move down one index.
    void forgetRegionAndShiftLaterKeys(const juce::String& persistentId, int removedIndex) const;

    // Keeps each listed region's key for the renderers, so the audio thread finds a region's
    // processed audio without building its key. Call on the message thread after a region joined
    // the list, and before one leaves it (`leaving`: that region, which the keys then skip).
    void refreshRegionKeys(const ara::ARAPlaybackRegion* leaving = nullptr) const;

    // The lock and the processed records, for the renderers: hold the lock (tryEnter on the audio
    // thread) while using a record.
    juce::SpinLock& getLock() const noexcept { return filed->lock; }
    const ProcessedRegionData* findProcessedAudioLocked(const juce::String& key) const;
    // Off the audio thread: the record filed for `key` (null when none), kept alive by the caller
    // without the lock. A filing of `key` still on the writer is made by this call, or waited for
    // while the writer makes it.
    std::shared_ptr<const ProcessedRegionData> findProcessedAudio(const juce::String& key) const;
    // By region, through the kept keys; allocates nothing.
    const ProcessedRegionData* findProcessedAudioForRegionLocked(const ara::ARAPlaybackRegion* region) const noexcept;

    // Test and archive helpers: the keys held, in key order.
    juce::StringArray getProjectArchiveKeys() const;
    juce::StringArray getProcessedAudioKeys() const;
    // Test seam: called by every filing of processed audio while it copies the new audio.
    void setFilingGateForTesting(std::function<void()> gate) { filed->filingGate = std::move(gate); }
    // Test seam: called while a caller takes a region's project archive (a clone takes them all).
    void setArchiveGateForTesting(std::function<void()> gate) { filed->archiveGate = std::move(gate); }
    // Test seam: called, on whichever thread writes it, before a filed project's archive is written.
    void setArchiveWritingGateForTesting(std::function<void()> gate) { filed->writingGate = std::move(gate); }

private:
    // A region's filing: the archive, or the project it is still to be written from.
    struct ArchiveEntry
    {
        Archive archive;
        std::shared_ptr<const Project> unwritten;
        juce::uint64 filing = 0;
    };

    // Processed audio handed to the writer: made once, by the writer or by the first caller that
    // needs it before. A clone shares it, and takes what it made once made.
    struct PendingProcessedAudio
    {
        juce::uint64 filing = 0;
        ProcessedAudioBuild build;
        std::mutex making;
        bool made = false; // under `making`
        std::shared_ptr<const ProcessedRegionData> record;
    };

    // Everything filed, and the lock that guards it: held by the modification and by each job on
    // its writer, so a job still running when the modification goes ends on what it shares.
    struct Filed
    {
        // Files `entry` under a new filing number, which it returns; what it replaced goes into
        // `replaced` when given.
        juce::uint64 fileEntry(const juce::String& key, ArchiveEntry entry, ArchiveEntry* replaced = nullptr);
        Archive writeArchive(juce::uint64 filing, const Project& project);
        // Makes `pending` unless it was made already (or, here, a newer filing came in) and files
        // what was made unless a newer filing came in; returns what was made (null when nothing).
        std::shared_ptr<const ProcessedRegionData> makePendingProcessedAudio(const juce::String& key,
                                                                             PendingProcessedAudio& pending);
        // Swaps `record` in for `key` unless a newer filing than `filing` is in.
        void installProcessedAudio(const juce::String& key, std::shared_ptr<const ProcessedRegionData> record,
                                   juce::uint64 filing);
        std::shared_ptr<const ProcessedRegionData> lookUpProcessedAudio(const juce::String& key) const;

        mutable juce::SpinLock lock;
        // The last reference to a record is never dropped on the audio thread: the renderers hold none.
        std::map<juce::String, std::shared_ptr<const ProcessedRegionData>> processedAudio;
        std::map<juce::String, ArchiveEntry> projectArchives;
        // Per key, the newest filing of processed audio, and the one still on a writer (if any).
        std::map<juce::String, juce::uint64> processedFilings;
        std::map<juce::String, std::shared_ptr<PendingProcessedAudio>> processedOnWriter;
        juce::uint64 lastFiling = 0; // under the lock
        std::vector<std::pair<const ara::ARAPlaybackRegion*, juce::String>> regionKeys;
        std::function<void()> filingGate;
        std::function<void()> archiveGate;
        std::function<void()> writingGate;
    };

    // Queues on the writer the making of `pending`, then the host's notice that the samples changed.
    void makeOnWriter(const juce::String& key, std::shared_ptr<PendingProcessedAudio> pending);

    const std::shared_ptr<Filed> filed = std::make_shared<Filed>();
    // Last, so it is gone (its jobs not started dropped, its running job left to end on its own)
    // before the rest.
    mutable SerialJobQueue writer;

    JUCE_DECLARE_WEAK_REFERENCEABLE(VocalithAudioModification)
};
