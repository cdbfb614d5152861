// The saved state of VocalithAudioProcessor ("VLST": parameters and the persistent project) and
// the older JSON forms it still reads; the persistent project kept current from the view.
//
// Hosts call the state operations on threads of their own while the view edits its project on the
// message thread. Each change the message thread files is written as an archive on a thread of
// its own, which a save copies; restoring parses on the calling thread and installs the project
// on the message thread.

#include "plugin/VocalithAudioProcessor.h"

#include "ara/VocalithDocumentController.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "model/PitchUndoManager.h"
#include "model/PlainXmlParser.h"
#include "model/Project.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"
#include "model/ProjectSerializer.h"
#include "ui/IMainView.h"
#if VOCALITH_ARA
#include "ara/VocalithDocumentController.h"
#endif

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace
{
constexpr juce::uint64 maxBlockLength = static_cast<juce::uint64>(std::numeric_limits<int>::max());

// JUCE's var counts arrays as objects too; a state needs a real object.
bool isJsonObject(const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// Text from a saved state; empty unless the bytes are valid UTF-8 without NUL: JUCE's parsers read
// past the end of a truncated multi-byte sequence, and its XML parser loops forever on a NUL.
// Terminating NULs (some hosts stored C strings whole) are not part of the text.
juce::String utf8Text(const void* data, size_t size)
{
    const auto* chars = static_cast<const char*>(data);
    while (size > 0 && chars[size - 1] == 0)
        --size;
    if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int>::max())
        || std::memchr(chars, 0, size) != nullptr
        || ! juce::CharPointer_UTF8::isValidString(chars, static_cast<int>(size)))
        return {};
    return juce::String::fromUTF8(chars, static_cast<int>(size));
}

// A project worth saving from the headless controller: it always holds one, empty at first.
bool holdsProject(const Project* project)
{
    return project != nullptr && (project->audioData.waveform.getNumSamples() > 0 || ! project->notes.empty());
}

// The same storage, or the same values where the storage differs; whole-take sample storage
// counts as the same only when it is shared, so the check costs no pass over the take.
bool sameSamples(const SampleBlocks& a, const SampleBlocks& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    if (a.getNumSamples() == 0)
        return true;
    if (a.startOffset() != b.startOffset())
        return false;
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (a.blocksOf(c) != b.blocksOf(c))
            return false;
    return true;
}

template <typename T>
bool sameValues(const SharedVector<T>& a, const SharedVector<T>& b)
{
    return a.sharesStorageWith(b) || a == b;
}

bool sameSegmentDebugChunks(const AudioData& a, const AudioData& b)
{
    const auto& x = a.segmentDebugChunks;
    const auto& y = b.segmentDebugChunks;
    if (x.size() != y.size())
        return false;
    for (size_t c = 0; c < x.size(); ++c)
    {
        if (x[c].chunkIndex != y[c].chunkIndex || x[c].startFrame != y[c].startFrame || x[c].endFrame != y[c].endFrame
            || x[c].shortRestThreshold != y[c].shortRestThreshold || x[c].events.size() != y[c].events.size())
            return false;
        for (size_t e = 0; e < x[c].events.size(); ++e)
        {
            const auto& p = x[c].events[e];
            const auto& q = y[c].events[e];
            if (p.startFrame != q.startFrame || p.endFrame != q.endFrame || p.attachedStartFrame != q.attachedStartFrame
                || p.midiNote != q.midiNote || p.isRest != q.isRest || p.durationSeconds != q.durationSeconds
                || p.durationFrames != q.durationFrames)
                return false;
        }
    }
    return true;
}

// Whether `next` saves as `previous` does: the saved state's text part compared as written, its
// binary part value by value (audio by shared storage). Whatever a save would hold differently
// counts as a change.
bool savesAsBefore(const Project* previous, const Project& next)
{
    if (previous == nullptr)
        return ! holdsProject(&next);
    const auto& a = previous->audioData;
    const auto& b = next.audioData;
    if (! sameSamples(a.waveform, b.waveform) || ! sameSamples(a.originalWaveform, b.originalWaveform)
        || a.f0 != b.f0 || a.baseF0 != b.baseF0 || a.basePitch != b.basePitch || a.deltaPitch != b.deltaPitch
        || a.voicedMask != b.voicedMask || a.vadMask != b.vadMask || ! sameValues(a.melSpectrogram, b.melSpectrogram)
        || ! sameSegmentDebugChunks(a, b) || previous->notes.size() != next.notes.size())
        return false;
    for (size_t n = 0; n < next.notes.size(); ++n)
    {
        const auto& p = previous->notes[n];
        const auto& q = next.notes[n];
        if (p.originalDeltaPitch != q.originalDeltaPitch || p.deltaPitch != q.deltaPitch || p.f0Values != q.f0Values
            || ! sameValues(p.clipWaveform, q.clipWaveform) || ! sameValues(p.srcClipWaveform, q.srcClipWaveform)
            || p.synthPreroll != q.synthPreroll || ! sameValues(p.synthWaveform, q.synthWaveform)
            || ! sameValues(p.clipMel, q.clipMel))
            return false;
    }
    std::string before, after;
    ProjectJsonWriter::write(before, ProjectSerializer::toJson(*previous, false, false), ProjectJsonWriter::Spacing::multiLine);
    ProjectJsonWriter::write(after, ProjectSerializer::toJson(next, false, false), ProjectJsonWriter::Spacing::multiLine);
    return before == after;
}
} // namespace

// What a saved state holds, read on the calling thread.
struct VocalithAudioProcessor::ParsedState
{
    enum class Form
    {
        binary,
        legacyWrapper,
        bareProject
    };

    Form form = Form::binary;
    juce::ValueTree parameterState;
    std::unique_ptr<Project> project;
    juce::String projectJson; // the JSON text the project was read from (JSON forms)
    juce::String projectJsonOfArchive;
    bool projectFromArchive = false;
};

//==============================================================================
void VocalithAudioProcessor::getStateInformation(juce::MemoryBlock& destination)
{
    // Ardour and JUCE's plug-in host save on the message thread, whose capture timer hands an
    // ended take over only between two messages: a take that ended before this save returns, even
    // while it waited for the bytes being written, is handed over here and is in them.
    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        preparedState.waitWhileTheNewestIsWritten();
        deliverCaptureReports();
    }
    // Written on their own thread after the last change (or here, when no write of it has started).
    // The parameters are read once the bytes are had: a restore that came while this save waited
    // for them replaced both.
    auto prepared = preparedState.take();
    // The voice parameters as the archived project holds them: a change the host made since is
    // not in that project yet, and a state whose parameters and project disagree is a mix of two.
    const auto head = stateHead(prepared->voice);
    const auto archiveStart = prepared->archiveStart;
    const auto archiveSize = prepared->bytes.getSize() - archiveStart;
    if (prepared.use_count() == 1 && archiveStart == head.getSize())
    {
        // Handed over as they are, with the parameters as they are now: a long take's state is
        // hundreds of megabytes, which took the host's window for a second to copy.
        prepared->bytes.copyFrom(head.getData(), 0, head.getSize());
        destination.swapWith(prepared->bytes);
    }
    else
    {
        destination.reset();
        destination.setSize(head.getSize() + archiveSize, false);
        destination.copyFrom(head.getData(), 0, head.getSize());
        destination.copyFrom(prepared->bytes.begin() + archiveStart, static_cast<int>(head.getSize()), archiveSize);
    }
    const auto length = juce::ByteOrder::swapIfBigEndian(static_cast<juce::uint64>(archiveSize));
    std::memcpy(destination.begin() + head.getSize() - sizeof(length), &length, sizeof(length));
}

juce::MemoryBlock VocalithAudioProcessor::stateHead(const std::optional<std::pair<float, float>>& voice)
{
    auto state = parameters.copyState();
    if (voice.has_value())
        for (auto child : state)
        {
            const auto id = child.getProperty("id").toString();
            if (id == "pitchOffset")
                child.setProperty("value", voice->first, nullptr);
            else if (id == "formantShift")
                child.setProperty("value", voice->second, nullptr);
        }
    juce::String xmlText;
    if (const auto xml = state.createXml())
        xmlText = xml->toString();

    juce::MemoryOutputStream head;
    const auto xmlBytes = xmlText.toUTF8();
    const auto xmlLength = static_cast<juce::int64>(xmlBytes.sizeInBytes() - 1);
    head.writeInt(static_cast<int>(stateMagic));
    head.writeInt(stateVersion);
    if (head.writeInt64(xmlLength))
        head.write(xmlBytes.getAddress(), static_cast<size_t>(xmlLength));
    head.writeInt64(0); // the archive's length, set by the save
    return head.getMemoryBlock();
}

bool VocalithAudioProcessor::serializePersistentProjectState(juce::MemoryBlock& out) const
{
    const auto prepared = preparedState.current();
    out.replaceAll(prepared->bytes.begin() + prepared->archiveStart, prepared->bytes.getSize() - prepared->archiveStart);
    return prepared->written;
}

void VocalithAudioProcessor::filePreparedState(std::shared_ptr<const Project> project, std::vector<QueuedTake> takes,
                                               juce::String pendingJson, bool renderInFlight)
{
    // Runs on the writer's thread, which ends before the parameters go (it is a later member).
    preparedState.changed([this, project = std::move(project), takes = std::move(takes), json = std::move(pendingJson),
                           renderInFlight](PreparedStateArchive::Archive& archive) {
        if (project != nullptr)
            archive.voice = std::make_pair(project->globalPitchOffset, project->formantShift);
        archive.bytes = stateHead(archive.voice);
        archive.archiveStart = archive.bytes.getSize();
        return appendPersistentArchive(project, takes, json, renderInFlight, archive.bytes);
    });
}

bool VocalithAudioProcessor::appendPersistentArchive(std::shared_ptr<const Project> project,
                                                     const std::vector<QueuedTake>& takes,
                                                     const juce::String& pendingJson, bool renderInFlight,
                                                     juce::MemoryBlock& out)
{
    // A save while takes are analysed keeps them: the host may quit before the analysis ends.
    project = withPendingTakes(std::move(project), takes);
    // The render took the marks of the edits it renders: without one, the take restored from this
    // save would play those edits as recorded. Marked whole, as a restore renders an unknown clip.
    if (project != nullptr && renderInFlight && ! project->hasF0DirtyRange() && ! project->audioData.f0.empty())
    {
        auto marked = std::make_shared<Project>(*project);
        marked->setF0DirtyRange(0, static_cast<int>(marked->audioData.f0.size()));
        project = std::move(marked);
    }
    if (project != nullptr)
        return ProjectSerializer::appendBinaryArchive(*project, out);
    if (pendingJson.isEmpty())
        return false;

    Project parsed;
    if (ProjectSerializer::fromJson(parsed, ProjectJsonParser::parse(pendingJson)))
        return ProjectSerializer::appendBinaryArchive(parsed, out);
    out.append(pendingJson.toRawUTF8(), pendingJson.getNumBytesAsUTF8());
    return true;
}

void VocalithAudioProcessor::refreshPersistentCopy()
{
    std::shared_ptr<const Project> copy;
    if (mainView != nullptr && mainView->getProject() != nullptr)
        copy = std::make_shared<const Project>(*mainView->getProject());
    else if (restoredProject != nullptr)
        copy = restoredProject; // never changed in place
    else if (headlessController != nullptr && holdsProject(headlessController->getProject()))
        copy = std::make_shared<const Project>(*headlessController->getProject());
    filePersistentCopy(std::move(copy));
}

void VocalithAudioProcessor::filePersistentCopy(std::shared_ptr<const Project> copy)
{
    std::vector<QueuedTake> pending;
    if (analysedTake.numSamples() > 0)
        pending.push_back(analysedTake);
    pending.insert(pending.end(), queuedTakes.begin(), queuedTakes.end());
    // The takes are laid into the archive by its writer, not here: a long take written out on this
    // thread took the host's window for seconds.
    const bool renderInFlight = copy != nullptr && rendersNow(*copy);
    filePreparedState(std::move(copy), std::move(pending), pendingProjectJson, renderInFlight);
}

bool VocalithAudioProcessor::rendersNow(const Project& copy) const
{
    // The take is known by its recording, as the render knows the project it renders.
    auto* synthesizer = headlessController != nullptr ? headlessController->getIncrementalSynthesizer() : nullptr;
    const auto* rendered = synthesizer != nullptr && synthesizer->isRunning() ? synthesizer->getProject() : nullptr;
    return rendered != nullptr && rendered->audioSha256 == copy.audioSha256
           && rendered->audioData.originalWaveform.getNumSamples() == copy.audioData.originalWaveform.getNumSamples();
}

//==============================================================================
namespace
{
std::unique_ptr<Project> parseProjectBytes(const void* data, size_t size, juce::String& jsonText, bool& fromArchive)
{
    if (data == nullptr || size == 0)
        return nullptr;

    auto project = std::make_unique<Project>();
    if (ProjectSerializer::fromBinaryArchive(*project, data, size))
    {
        project->recomposeFromSynthIfPresent();
        fromArchive = true;
        return project;
    }

    // A failed archive read leaves the project unusable: start again from a fresh one.
    const auto text = utf8Text(data, size);
    if (text.isEmpty())
        return nullptr;
    const auto json = ProjectJsonParser::parse(text);
    if (! isJsonObject(json))
        return nullptr;
    project = std::make_unique<Project>();
    if (! ProjectSerializer::fromJson(*project, json))
        return nullptr;
    project->recomposeFromSynthIfPresent();
    jsonText = text;
    fromArchive = false;
    return project;
}

// JUCE's XML parser can loop forever on damaged text: only the plain shape we write is parsed.
juce::ValueTree parseParameterXml(const juce::String& text)
{
    if (const auto xml = PlainXmlParser::parse(text))
        return juce::ValueTree::fromXml(*xml);
    return {};
}
} // namespace

std::unique_ptr<VocalithAudioProcessor::ParsedState> VocalithAudioProcessor::parseState(const void* data, int size) const
{
    if (data == nullptr || size < 1)
        return nullptr;
    if (stateParseHook)
        stateParseHook();

    auto state = std::make_unique<ParsedState>();
    juce::MemoryInputStream stream(data, static_cast<size_t>(size), false);

    if (size >= 4 && static_cast<juce::uint32>(stream.readInt()) == stateMagic)
    {
        if (stream.getNumBytesRemaining() < 4 || stream.readInt() != stateVersion)
            return nullptr;
        state->form = ParsedState::Form::binary;

        juce::String xmlText;
        if (stream.getNumBytesRemaining() >= 8)
        {
            const auto xmlLength = static_cast<juce::uint64>(stream.readInt64());
            if (xmlLength <= maxBlockLength)
            {
                juce::MemoryBlock xmlBytes;
                const auto wanted = static_cast<size_t>(xmlLength);
                if (static_cast<juce::uint64>(stream.getNumBytesRemaining()) >= xmlLength)
                {
                    stream.readIntoMemoryBlock(xmlBytes, static_cast<ssize_t>(wanted));
                    xmlText = utf8Text(xmlBytes.getData(), xmlBytes.getSize());
                }
                else
                {
                    stream.setPosition(stream.getTotalLength()); // short: the XML counts as empty
                }
            }
        }
        state->parameterState = parseParameterXml(xmlText);

        juce::uint64 projectLength = 0;
        if (stream.getNumBytesRemaining() >= 8)
            projectLength = static_cast<juce::uint64>(stream.readInt64());
        if (projectLength >= 1 && projectLength <= maxBlockLength
            && static_cast<juce::uint64>(stream.getNumBytesRemaining()) >= projectLength)
        {
            const auto* bytes = static_cast<const char*>(data) + stream.getPosition();
            state->project = parseProjectBytes(bytes, static_cast<size_t>(projectLength), state->projectJson,
                                               state->projectFromArchive);
        }
        return state;
    }

    // Older states: the whole data is JSON text.
    const auto text = utf8Text(data, static_cast<size_t>(size));
    const auto json = ProjectJsonParser::parse(text);
    if (! isJsonObject(json))
        return nullptr;

    if (json.getDynamicObject()->hasProperty("pluginStateVersion"))
    {
        state->form = ParsedState::Form::legacyWrapper;
        state->parameterState = parseParameterXml(json.getProperty("parametersXml", {}).toString());
        const auto projectState = json.getProperty("projectState", {});
        if (isJsonObject(projectState))
        {
            const auto projectText = juce::JSON::toString(projectState);
            state->project = parseProjectBytes(projectText.toRawUTF8(), projectText.getNumBytesAsUTF8(),
                                               state->projectJson, state->projectFromArchive);
        }
    }
    else
    {
        state->form = ParsedState::Form::bareProject;
        state->project = parseProjectBytes(text.toRawUTF8(), text.getNumBytesAsUTF8(), state->projectJson,
                                           state->projectFromArchive);
    }
    return state;
}

void VocalithAudioProcessor::replaceNonFiniteParameterValues(juce::ValueTree& tree) const
{
    // The range clamp lets NaN through, and a NaN gain makes every output sample NaN and is
    // saved again: a value that is not a finite number takes the parameter's default.
    for (auto child : tree)
    {
        auto* parameter = parameters.getParameter(child.getProperty("id").toString());
        if (parameter == nullptr || ! child.hasProperty("value"))
            continue;
        if (! std::isfinite(static_cast<double>(child.getProperty("value"))))
            child.setProperty("value", parameter->convertFrom0to1(parameter->getDefaultValue()), nullptr);
    }
}

void VocalithAudioProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    // Of restores that overlap (a host thread's and the message thread's), the last to start wins
    // whole: an older one that ends its parsing after it changes nothing, and one whose install
    // still waits for the message thread installs nothing. A state that does not parse takes part
    // in none of this.
    const auto restore = ++restoresStarted;
    auto state = parseState(data, sizeInBytes);
    if (state == nullptr)
        return;

    std::shared_ptr<const Project> saved;
    if (state->project != nullptr)
    {
        if (state->projectFromArchive)
            state->projectJsonOfArchive = projectJsonText(*state->project);
        saved = std::make_shared<const Project>(*state->project);
    }
    std::shared_ptr<ParsedState> shared(std::move(state));
    const bool holdsProject = shared->project != nullptr;
    const bool replaced = replaceAsRestore(restore, [&] {
        // Parameters are the host's to set from its own thread; the tree takes its own lock.
        if (shared->parameterState.isValid())
        {
            replaceNonFiniteParameterValues(shared->parameterState);
            parameters.replaceState(shared->parameterState);
        }
        // A save that follows at once on this thread already sees the restored project.
        if (saved != nullptr)
            filePreparedState(std::move(saved), {}, {});
        if (holdsProject)
            projectInstalls.posted();
    });
    if (! replaced)
        return;
    runOnMessageThread([this, shared, holdsProject, restore]
                       {
                           if (installsAsRestore(restore))
                               installParsedState(*shared);
                           if (holdsProject)
                               projectInstalls.done();
                       });
}

void VocalithAudioProcessor::installParsedState(ParsedState& state)
{
    clearUndoHistory();
    if (state.project == nullptr)
        return;

    const float pitchOffset = state.project->globalPitchOffset;
    const float formantShift = state.project->formantShift;
    if (! installProject(std::move(state.project), state.projectFromArchive ? state.projectJsonOfArchive : state.projectJson,
                         state.projectFromArchive))
        return;

    if (state.form == ParsedState::Form::binary)
        return;

    // A restored JSON project: the found project's values (the view's after it took the project).
    float p = pitchOffset;
    float f = formantShift;
    const Project* found = mainView != nullptr ? mainView->getProject()
                                               : (headlessController != nullptr ? headlessController->getProject() : nullptr);
    if (found != nullptr)
    {
        p = found->globalPitchOffset;
        f = found->formantShift;
    }
    if (state.form == ParsedState::Form::bareProject)
    {
        setParameterNotifyingHost("pitchOffset", p);
        setParameterNotifyingHost("formantShift", f);
    }
    lastPitchOffset.store(p);
    lastFormantShift.store(f);
}

bool VocalithAudioProcessor::replaceAsRestore(std::uint64_t restore, const std::function<void()>& replace)
{
    const std::lock_guard<std::mutex> restoring(restoreMutex);
    if (restore < newestRestore.load())
        return false;
    newestRestore.store(restore);
    replace();
    return true;
}

bool VocalithAudioProcessor::restorePersistentProjectState(const void* data, size_t size)
{
    // An ARA document archive's project, possibly restored on a host thread: a host state or
    // another archive restored meanwhile may have started later, and then wins.
    const auto restore = ++restoresStarted;
    juce::String jsonText;
    bool fromArchive = false;
    auto project = parseProjectBytes(data, size, jsonText, fromArchive);
    if (project == nullptr)
        return false;

    if (fromArchive)
        jsonText = projectJsonText(*project);
    std::shared_ptr<Project> shared(std::move(project));
    if (! replaceAsRestore(restore, [this] { projectInstalls.posted(); }))
        return true; // read, but a later restore replaced it
    runOnMessageThread([this, shared, jsonText, fromArchive, restore]
                       {
                           if (installsAsRestore(restore))
                               installProject(std::make_unique<Project>(*shared), jsonText, fromArchive);
                           projectInstalls.done();
                       });
    return true;
}

bool VocalithAudioProcessor::installProject(std::unique_ptr<Project> project, const juce::String& jsonText,
                                            bool fromArchive)
{
    if (project == nullptr)
        return false;

    analysisTimelineStartSeconds = project->audioData.timelineOffsetSeconds;
    analysisRanges = project->audioData.playbackRegionRanges;
    restoredProjectJson = jsonText;
    // The restored project replaces the one a running analysis and the takes waiting for it were
    // recorded into.
    analysisRunning = false;
    ++analysisGeneration;
    releaseTakeLater(std::exchange(analysedTake, {}).audio);
    for (auto& queued : std::exchange(queuedTakes, {}))
        releaseTakeLater(std::move(queued.audio));
    dropCapturedBeforeRestore();
    hasAnalyzedRestoredProject.store(isAnalysed(*project));
    if (fromArchive)
    {
        pendingProjectJson.clear();
        lastPitchOffset.store(project->globalPitchOffset);
        lastFormantShift.store(project->formantShift);
    }

    if (headlessController == nullptr)
        headlessController = std::make_unique<EditorController>(false);

    if (mainView != nullptr)
    {
        // The view edits the headless controller's project object: restore into it in place, so
        // every pointer the view and the undo history hold stays valid.
        if (fromArchive)
        {
            mainView->restoreProjectSnapshot(*project);
        }
        else
        {
            pendingProjectJson = jsonText;
            if (mainView->restoreProjectJson(jsonText))
            {
                pendingProjectJson.clear();
                if (auto* viewProject = mainView->getProject())
                {
                    lastPitchOffset.store(viewProject->globalPitchOffset);
                    lastFormantShift.store(viewProject->formantShift);
                    *project = *viewProject;
                    restoredProjectJson.clear(); // read only while no project is filed
                }
            }
        }
        replaceRestoredProject(std::move(project));
        mainView->bindRealtimeProcessor(realtimeProcessor);
        refreshViewProjectFlag();
    }
    else
    {
        headlessController->setProject(std::make_unique<Project>(*project));
        if (! fromArchive)
            pendingProjectJson = jsonText;
        replaceRestoredProject(std::move(project));
    }

#if VOCALITH_ARA
    // The document's base project: what a host store writes when no processor is bound.
    if (auto* controller = araDocumentController.load())
        controller->setDocumentProjectSnapshot(*restoredProject, true);
#endif
    refreshPersistentCopy();
    resumeUnanalysedAudio();
    renderRestoredMarks();
    return true;
}

void VocalithAudioProcessor::renderRestoredMarks()
{
#if VOCALITH_ARA
    if (isBoundToARA())
        return; // the regions play what the document holds for them
#endif
    // Marked by the archive's reader: clips not known to carry the stored formant shift.
    if (restoredProject == nullptr || analysisRunning || ! isAnalysed(*restoredProject)
        || ! restoredProject->hasF0DirtyRange())
        return;
    if (mainView == nullptr)
        return requestPluginProjectRender(*restoredProject);
    if (auto* shown = mainView->getProject(); shown != nullptr && shown->hasF0DirtyRange())
        mainView->triggerResynthesis();
}

//==============================================================================
void VocalithAudioProcessor::updateProjectStateFromEditor(const Project& edited)
{
    fileViewProject(edited, true);
}

void VocalithAudioProcessor::fileViewProject(const Project& edited, bool reported)
{
#if VOCALITH_ARA
    // A region's project is kept on the region's span.
    const bool region = araRegions.activeHasProject && araRegions.getActiveKey().isNotEmpty();
    Project placed;
    if (region)
    {
        placed = edited;
        AraRegionProjects::placeOnSpan(placed, araRegions.activeStartSeconds, araRegions.activeEndSeconds);
        if (mainView != nullptr)
            if (auto* shown = mainView->getProject())
            {
                AraRegionProjects::placeOnSpan(*shown, araRegions.activeStartSeconds, araRegions.activeEndSeconds);
                mainView->getComponent()->repaint();
            }
    }
#endif
    // The one copy of the edit: the processor's own project, the saved state and the document's
    // base project share it, and the realtime player's rebuild reads it on its worker.
    std::shared_ptr<Project> snapshot;
#if VOCALITH_ARA
    snapshot = region ? std::make_shared<Project>(std::move(placed)) : std::make_shared<Project>(edited);
#else
    snapshot = std::make_shared<Project>(edited);
#endif
    // The filed project is the host's own (restored) or one the host was told of.
    const bool changed = reported || ! savesAsBefore(restoredProject.get(), *snapshot);
    replaceRestoredProject(snapshot);
    // Read only while no project is filed; the filed one now holds the edit.
    restoredProjectJson.clear();
#if VOCALITH_ARA
    if (auto* controller = araDocumentController.load())
        controller->setDocumentProjectSnapshot(snapshot, true);
#endif
    hasAnalyzedRestoredProject.store(isAnalysed(*snapshot));
    lastPitchOffset.store(snapshot->globalPitchOffset);
    lastFormantShift.store(snapshot->formantShift);
#if VOCALITH_ARA
    if (region)
        fileAraRegionProject(*snapshot);
    else
        fileAraProcessedAudioOutsideRegion(snapshot);
#endif
    refreshViewProjectFlag();
    filePersistentCopy(snapshot);
    if (changed)
        markStateChanged();

    if (mainView != nullptr)
    {
        // The player plays the view's project: rebuilt off this thread from the snapshot, unless
        // the view holds a project object the player does not know yet (bound and built at once).
        auto* shown = mainView->getProject();
        if (shown != nullptr && realtimeProcessor.isBoundTo(shown))
            realtimeProcessor.invalidateFrom(snapshot);
        else
            mainView->bindRealtimeProcessor(realtimeProcessor);
    }
}
