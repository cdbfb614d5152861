#pragma once

// The processor's store of ARA region projects: one project per region key, and the region whose
// project the view shows (the active region) with its place on the host's timeline. Message
// thread only, except the active key, which is swapped atomically for the audio thread's readers.

#include "model/Project.h"
#include "platform/AraLayer.h"

#include <juce_core/juce_core.h>

#include <map>
#include <memory>

class IMainView;
class RealtimePitchProcessor;
class VocalithAudioModification;
class VocalithDocumentController;

class AraRegionProjects
{
public:
    AraRegionProjects();

    // A project covers (start, end) when it has audio and an F0 curve and either its timeline
    // offset is within 1 ms of start or one of its ranges matches both ends within 1 ms.
    static bool projectAppearsToCoverRegion(const Project& project, double startSeconds, double endSeconds);
    bool appearsToCover(const juce::String& key, double startSeconds, double endSeconds) const;

    bool hasProject(const juce::String& key) const;
    const Project* find(const juce::String& key) const;
    // The key's project as filed (null without one): a filing never changes a project in place,
    // so it can be read on another thread while this store moves on.
    std::shared_ptr<const Project> share(const juce::String& key) const;
    void put(const juce::String& key, const Project& project);
    size_t size() const noexcept { return projects.size(); }

    // Reads a binary archive, else project JSON; keeps it under the key when it has audio, an F0
    // curve and notes inside that curve. Anything else leaves the store as it was.
    bool restore(const juce::String& key, const void* data, size_t size);
    // The key's project as a binary archive; false (and an empty block) without one.
    bool serialize(const juce::String& key, juce::MemoryBlock& block) const;

    // The active region.
    juce::String getActiveKey() const;
    void setActiveKey(const juce::String& key);
    VocalithAudioModification* activeModification = nullptr;
    juce::int64 activeStartSamples = 0;
    double activeStartSeconds = 0.0;
    double activeEndSeconds = 0.0;
    bool activeHasProject = false;

    // Where a region plays: its modification, its first sample in it, and its span on the
    // timeline (from 0 on).
    struct Placement
    {
        VocalithAudioModification* modification = nullptr;
        juce::int64 startSamples = 0;
        double startSeconds = 0.0;
        double endSeconds = 0.0;
    };
    static Placement placementOf(const ara::ARAPlaybackRegion& region);
    Placement activePlacement() const;

    // Takes the modification, start and end of the region as the active region's.
    void takeActiveRegionPlacement(const ara::ARAPlaybackRegion& region);
    void clearActiveRegion();

    // The host changed a region's properties: when it is the active region, its placement is
    // retaken and the shown project (or the stored one) is moved onto the new span.
    // `rebindTo`, when set, is handed to the view after the move.
    void updateActiveRegionProperties(const ara::ARAPlaybackRegion& region, IMainView* view,
                                      VocalithDocumentController* controller, RealtimePitchProcessor* rebindTo);

    // The region at `removedIndex` of the modification `persistentId` left its list: its project
    // goes, later regions' projects (and the active key) move down one index.
    void forgetRegionAndShiftLaterKeys(const juce::String& persistentId, int removedIndex);

    // Sets a project onto the span: timeline offset = start and, when start < end, the single range.
    static void placeOnSpan(Project& project, double startSeconds, double endSeconds);

private:
    std::map<juce::String, std::shared_ptr<const Project>> projects;
    std::shared_ptr<const juce::String> activeKey;
};
