/*
 * Stores one project per region key and remembers which region is active and where it lies on the
 * timeline. Stored projects are immutable and shared by pointer, so a change puts a new project
 * under the key and earlier holders keep the one they have. Moving the active region updates the
 * project in the view if it has one, otherwise the stored copy. Removing a region renames the
 * stored keys and the active key by the same rule, so both keep pointing to the same region.
 */
#include "ara/AraRegionProjects.h"

#include "ara/AraRegionKey.h"
#include "ara/VocalithAudioModification.h"
#include "ara/VocalithDocumentController.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectSerializer.h"
#include "ui/IMainView.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace
{
constexpr double coverTolerance = 0.001;

bool isAcceptableRegionProject(const Project& project)
{
    const auto& audio = project.audioData;
    if (audio.waveform.getNumSamples() < 1 || audio.originalWaveform.getNumSamples() < 1 || audio.f0.empty())
        return false;
    // A note's end may equal the number of F0 frames but not pass it; otherwise the note would
    // refer to frames the curve does not have.
    const auto frames = static_cast<juce::int64>(audio.f0.size());
    return std::all_of(project.notes.begin(), project.notes.end(),
                       [frames](const Note& n) { return n.startFrame >= 0 && n.endFrame <= frames; });
}
} // namespace

// Starts with an empty string rather than a null pointer, because getActiveKey() dereferences it
// unchecked.
AraRegionProjects::AraRegionProjects() : activeKey(std::make_shared<const juce::String>()) {}

bool AraRegionProjects::projectAppearsToCoverRegion(const Project& project, double startSeconds, double endSeconds)
{
    const auto& audio = project.audioData;
    if (audio.waveform.getNumSamples() < 1 || audio.f0.empty())
        return false;
    // A start within 1 ms is enough here and the end is not compared; the ranges below have to
    // match at both ends.
    if (std::abs(audio.timelineOffsetSeconds - startSeconds) <= coverTolerance)
        return true;
    return std::any_of(audio.playbackRegionRanges.begin(), audio.playbackRegionRanges.end(), [&](const auto& range) {
        return std::abs(range.first - startSeconds) <= coverTolerance && std::abs(range.second - endSeconds) <= coverTolerance;
    });
}

bool AraRegionProjects::appearsToCover(const juce::String& key, double startSeconds, double endSeconds) const
{
    const auto* project = find(key);
    return project != nullptr && projectAppearsToCoverRegion(*project, startSeconds, endSeconds);
}

bool AraRegionProjects::hasProject(const juce::String& key) const
{
    return find(key) != nullptr;
}

const Project* AraRegionProjects::find(const juce::String& key) const
{
    const auto it = projects.find(key);
    return it != projects.end() ? it->second.get() : nullptr;
}

std::shared_ptr<const Project> AraRegionProjects::share(const juce::String& key) const
{
    const auto it = projects.find(key);
    return it != projects.end() ? it->second : nullptr;
}

void AraRegionProjects::put(const juce::String& key, const Project& project)
{
    projects[key] = std::make_shared<const Project>(project);
}

// Tries the binary archive first and JSON second. On failure, whatever is already stored under the
// key stays.
bool AraRegionProjects::restore(const juce::String& key, const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return false;

    auto project = std::make_unique<Project>();
    bool accepted = ProjectSerializer::fromBinaryArchive(*project, data, size) && isAcceptableRegionProject(*project);
    if (!accepted)
    {
        // The failed attempt may have filled in part of the project, so JSON starts from a new
        // one.
        project = std::make_unique<Project>();
        juce::var parsed;
        accepted = ProjectJsonParser::parse(static_cast<const char*>(data), size, parsed) && parsed.isObject()
                   && ProjectSerializer::fromJson(*project, parsed) && isAcceptableRegionProject(*project);
    }
    if (!accepted)
        return false;

    // Has to happen before storing, as the map holds the project as const.
    project->recomposeFromSynthIfPresent();
    projects[key] = std::move(project);
    return true;
}

bool AraRegionProjects::serialize(const juce::String& key, juce::MemoryBlock& block) const
{
    block.reset();
    const auto* project = find(key);
    return project != nullptr && ProjectSerializer::toBinaryArchive(*project, block) && !block.isEmpty();
}

juce::String AraRegionProjects::getActiveKey() const
{
    return *std::atomic_load(&activeKey);
}

void AraRegionProjects::setActiveKey(const juce::String& key)
{
    // Swaps in a new string instead of editing the old one, so a reader that has loaded the
    // pointer keeps a complete key.
    std::atomic_exchange(&activeKey, std::make_shared<const juce::String>(key));
}

AraRegionProjects::Placement AraRegionProjects::placementOf(const ara::ARAPlaybackRegion& region)
{
    Placement placement;
    placement.modification = dynamic_cast<VocalithAudioModification*>(region.getAudioModification());
    const double start = region.getStartInPlaybackTime();
    placement.startSeconds = std::max(start, 0.0);
    // The end is taken from the unclamped start: a region from -1 s lasting 3 s covers 0 to 2 s,
    // not 0 to 3 s.
    placement.endSeconds = std::max(placement.startSeconds, start + region.getDurationInPlaybackTime());
    placement.startSamples = region.getStartInAudioModificationSamples();
    return placement;
}

void AraRegionProjects::takeActiveRegionPlacement(const ara::ARAPlaybackRegion& region)
{
    const auto placement = placementOf(region);
    activeModification = placement.modification;
    activeStartSeconds = placement.startSeconds;
    activeEndSeconds = placement.endSeconds;
    activeStartSamples = placement.startSamples;
}

AraRegionProjects::Placement AraRegionProjects::activePlacement() const
{
    Placement active;
    active.modification = activeModification;
    active.startSamples = activeStartSamples;
    active.startSeconds = activeStartSeconds;
    active.endSeconds = activeEndSeconds;
    return active;
}

// Resets the key, the modification and the project flag; the times and start sample keep their
// last values.
void AraRegionProjects::clearActiveRegion()
{
    setActiveKey({});
    activeModification = nullptr;
    activeHasProject = false;
}

void AraRegionProjects::placeOnSpan(Project& project, double startSeconds, double endSeconds)
{
    project.audioData.timelineOffsetSeconds = startSeconds;
    // An empty span sets the offset but leaves the existing ranges in place.
    if (startSeconds < endSeconds)
        project.audioData.playbackRegionRanges = { { startSeconds, endSeconds } };
}

void AraRegionProjects::updateActiveRegionProperties(const ara::ARAPlaybackRegion& region, IMainView* view,
                                                     VocalithDocumentController* controller,
                                                     RealtimePitchProcessor* rebindTo)
{
    const auto key = vocalithRegionKey(&region);
    // Changes to a region other than the active one are ignored, so its stored project keeps its
    // old placement.
    if (key.isEmpty() || key != getActiveKey())
        return;

    takeActiveRegionPlacement(region);
    const double start = activeStartSeconds;
    const double end = activeEndSeconds;

    if (view != nullptr && activeHasProject)
    {
        view->updateHostAudioTimelineOffset(start);
        if (auto* shown = view->getProject())
        {
            // The shown project is placed first, because put() stores a copy of it as it is at
            // that moment.
            placeOnSpan(*shown, start, end);
            put(key, *shown);
            if (controller != nullptr)
                controller->setDocumentProjectSnapshot(*shown, true);
            if (rebindTo != nullptr)
                view->bindRealtimeProcessor(*rebindTo);
        }
        return;
    }

    if (const auto it = projects.find(key); it != projects.end() && it->second != nullptr)
    {
        // Works on a copy, since the stored project is const and may be held by others through
        // share().
        auto moved = std::make_shared<Project>(*it->second);
        placeOnSpan(*moved, start, end);
        it->second = std::move(moved);
    }
}

void AraRegionProjects::forgetRegionAndShiftLaterKeys(const juce::String& persistentId, int removedIndex)
{
    // Collected in a separate map: renaming in place could overwrite a neighbour that has not been
    // moved yet, such as index 2 landing on index 1. The removed region's project goes away with
    // the old map.
    decltype(projects) shifted;
    for (auto& [key, project] : projects)
    {
        const auto moved = vocalithRegionKeyAfterRemoval(key, persistentId, removedIndex);
        if (moved.isNotEmpty())
            shifted[moved] = std::move(project);
    }
    projects = std::move(shifted);

    const auto active = getActiveKey();
    if (active.isEmpty())
        return;
    // The active key follows its region to the new index. If the active region itself was removed
    // the key comes back empty, and no region stays active.
    const auto movedActive = vocalithRegionKeyAfterRemoval(active, persistentId, removedIndex);
    if (movedActive.isEmpty())
        clearActiveRegion();
    else if (movedActive != active)
        setActiveKey(movedActive);
}
