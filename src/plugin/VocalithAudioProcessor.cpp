#include "plugin/VocalithAudioProcessor.h"

#include "engine/EditorController.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "plugin/FiniteFloatParameter.h"
#include "services/AppLogger.h"
#include "services/OnnxRuntimeLoader.h"
#include "ui/IMainView.h"

#if VOCALITH_PLUGIN_EDITOR
#include "plugin/VocalithAudioProcessorEditor.h"
#endif
#if VOCALITH_ARA
#include "ara/VocalithDocumentController.h"
#endif

#include <cmath>
#include <new>

// Delivers the view reports that the audio thread raised (parameter and transport hand-offs).
// A timer rather than posts from the audio thread, which must not allocate.
class VocalithAudioProcessor::ViewReportTimer : public juce::Timer
{
public:
    explicit ViewReportTimer(VocalithAudioProcessor& p) : processor(p), work(p.postedWork.token()) {}
    void timerCallback() override
    {
        work.run([this] { processor.deliverViewReports(); });
    }

private:
    VocalithAudioProcessor& processor;
    const PostedWork::Token work;
};

namespace
{
constexpr int viewReportIntervalMs = 16;
// Work buffers hold at least this many samples, so a host that sends a block longer than it
// announced still gets processed without allocating.
constexpr int minimumWorkBufferSamples = 8192;
constexpr int maximumWorkBufferSamples = 65536;
} // namespace

//==============================================================================
VocalithAudioProcessor::VocalithAudioProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      parameters(*this, nullptr, "VocalithParameters", createParameterLayout())
{
    bypassValue = parameters.getRawParameterValue("bypass");
    outputGainValue = parameters.getRawParameterValue("outputGain");
    dryWetValue = parameters.getRawParameterValue("dryWet");
    pitchOffsetValue = parameters.getRawParameterValue("pitchOffset");
    formantShiftValue = parameters.getRawParameterValue("formantShift");
    // A state destroyed on a host thread goes while the message thread is held.
    parameters.holdThrough(postedWork.token());

    // The bundle's own runtime, loaded before the headless controller builds its vocoder; a missing
    // copy is logged by the loader and leaves the models unloaded.
    OnnxRuntimeLoader::ensureLoaded();
    headlessController = std::make_unique<EditorController>(false);
    undoManager = std::make_unique<PitchUndoManager>();
    viewReportTimer = std::make_unique<ViewReportTimer>(*this);
    // Host parameter changes apply with or without a view: the reports run for the instance's life.
    runOnMessageThread([this] { viewReportTimer->startTimer(viewReportIntervalMs); });
}

VocalithAudioProcessor::~VocalithAudioProcessor()
{
    // A host may destroy the instance on its own thread (LV2's cleanup) while the message thread
    // runs work that reaches it: posts, timer callbacks, analysis and render completions all run
    // through postedWork, so this waits for the one that runs, and none starts after it.
    postedWork.close();
    PostedWork::releaseTimer(std::move(viewReportTimer));
    PostedWork::releaseTimer(std::move(captureTimer));
#if VOCALITH_ARA
    releaseAraBinding();
#endif
    viewAttached.store(false);
    // The realtime player's worker reads the bound project: unbind before the projects go.
    realtimeProcessor.bind(nullptr, nullptr);
}

juce::AudioProcessorValueTreeState::ParameterLayout VocalithAudioProcessor::createParameterLayout()
{
    using Range = juce::NormalisableRange<float>;
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    layout.add(std::make_unique<juce::AudioParameterBool>(juce::ParameterID { "bypass", 1 }, "Bypass", false));
    layout.add(std::make_unique<FiniteFloatParameter>(juce::ParameterID { "outputGain", 1 }, "Output Gain",
                                                      Range(-24.0f, 12.0f, 0.1f), 0.0f));
    layout.add(std::make_unique<FiniteFloatParameter>(juce::ParameterID { "dryWet", 1 }, "Dry/Wet",
                                                      Range(0.0f, 100.0f, 0.1f), 100.0f));
    layout.add(std::make_unique<FiniteFloatParameter>(juce::ParameterID { "pitchOffset", 1 }, "Pitch Offset",
                                                      Range(-24.0f, 24.0f, 0.01f), 0.0f));
    layout.add(std::make_unique<FiniteFloatParameter>(juce::ParameterID { "formantShift", 1 }, "Formant Shift",
                                                      Range(-12.0f, 12.0f, 0.01f), 0.0f));
    return layout;
}

bool VocalithAudioProcessor::isBusesLayoutSupported(const BusesLayout& layout) const
{
    const auto out = layout.getMainOutputChannelSet();
    return out == layout.getMainInputChannelSet()
           && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
}

juce::AudioProcessorEditor* VocalithAudioProcessor::createEditor()
{
#if VOCALITH_PLUGIN_EDITOR
    return new VocalithAudioProcessorEditor(*this);
#else
    return nullptr;
#endif
}

//==============================================================================
void VocalithAudioProcessor::prepareToPlay(double newSampleRate, int samplesPerBlock)
{
    if (! std::isfinite(newSampleRate) || ! (newSampleRate > 0.0))
    {
        // Nothing sensible plays at such a rate: the instance stays prepared as it was.
        AppLogger::log("Plug-in: sample rate " + juce::String(newSampleRate) + " refused");
        return;
    }

    const double previousRate = sampleRate.exchange(newSampleRate);
    realtimeProcessor.prepareToPlay(newSampleRate, samplesPerBlock);
    continuedPosition.reset();
    setLatencySamples(0);

    // Everything the audio path copies into is allocated here, never on the audio thread, and
    // capped: longer blocks play in pieces of this size.
    const int channels = juce::jmax(2, getTotalNumInputChannels(), getTotalNumOutputChannels());
    const int samples = juce::jlimit(minimumWorkBufferSamples, maximumWorkBufferSamples, samplesPerBlock);
    if (channels != workChannels || samples != workSamples)
    {
        workChannels = 0;
        workSamples = 0;
        try
        {
            wetBuffer.setSize(channels, samples);
            dryBuffer.setSize(channels, samples);
            silentInput.setSize(channels, samples);
            bypassInput.setSize(channels, samples);
            workChannels = channels;
            workSamples = samples;
        }
        catch (const std::bad_alloc&)
        {
            // No work buffers: blocks pass through.
            AppLogger::log("Plug-in: no memory for the work buffers");
        }
    }

    // The live-capture buffer holds 300 s of the main input: reserved here, never on the audio
    // thread. An instance bound to an ARA document gets its audio from the document and reserves none.
#if VOCALITH_ARA
    const bool records = ! isBoundToARA();
#else
    const bool records = true;
#endif
    captureController->prepare(records ? juce::jmax(getMainBusNumInputChannels(), 1) : 0, newSampleRate);

#if VOCALITH_ARA
    prepareAraRenderers(newSampleRate, samplesPerBlock);
#endif

    // The realtime player converted the project's audio for the old rate: rebuild it (on its
    // worker; the input passes until the swap), or the voice plays at the wrong speed and pitch
    // until the next edit.
    if (previousRate != newSampleRate)
        runOnMessageThread([this] { realtimeProcessor.invalidateInBackground(); });
}

void VocalithAudioProcessor::releaseResources()
{
    // Work buffers and the realtime player keep their memory for the next prepareToPlay.
#if VOCALITH_ARA
    releaseAraRenderers();
#endif
}

//==============================================================================
void VocalithAudioProcessor::ProjectInstalls::posted()
{
    postedCount.fetch_add(1);
}

void VocalithAudioProcessor::ProjectInstalls::done()
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        doneCount.fetch_add(1);
    }
    installed.notify_all();
}

void VocalithAudioProcessor::ProjectInstalls::waitOffline(int timeoutMs)
{
    const auto target = postedCount.load();
    if (doneCount.load() >= target || waitedFor == target || juce::MessageManager::existsAndIsCurrentThread())
        return;
    waitedFor = target;
    std::unique_lock<std::mutex> lock(mutex);
    if (! installed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [this, target] { return doneCount.load() >= target; }))
        AppLogger::log("Plug-in: offline render went on before the restored project was installed");
}

//==============================================================================
void VocalithAudioProcessor::checkParameterChanges()
{
    const float p = pitchOffsetValue != nullptr ? pitchOffsetValue->load() : 0.0f;
    const float f = formantShiftValue != nullptr ? formantShiftValue->load() : 0.0f;
    if (std::abs(p - lastPitchOffset.load()) <= 0.001f && std::abs(f - lastFormantShift.load()) <= 0.001f)
        return;

    lastPitchOffset.store(p);
    lastFormantShift.store(f);
    paramSyncState->dirty.store(true);
    // The report is raised once; the delivery reads the latest values when it runs.
    paramSyncState->pending.exchange(true);
}

void VocalithAudioProcessor::deliverViewReports()
{
    auto* view = mainView;

    if (paramSyncState->pending.exchange(false) && paramSyncState->dirty.exchange(false))
    {
        if (view != nullptr)
        {
            // The view files the change and has it rendered.
            if (auto* project = view->getComponent() != nullptr ? view->getProject() : nullptr)
                if (applyHostParameters(*project))
                    view->triggerResynthesis();
#if VOCALITH_ARA
            // The regions it does not show play on with the change too.
            if (isBoundToARA())
                applyHostParametersToAraRegions();
#endif
        }
        else
        {
            applyHostParametersWithoutView();
        }
    }

    if (hostUiSyncState->positionPending.exchange(false) && view != nullptr)
        view->updatePlaybackPosition(hostUiSyncState->positionSeconds.load());

    if (hostUiSyncState->stopPending.exchange(false) && view != nullptr)
        view->notifyHostStopped();
}

bool VocalithAudioProcessor::applyHostParameters(Project& project) const
{
    const float p = pitchOffsetValue != nullptr ? pitchOffsetValue->load() : 0.0f;
    const float f = formantShiftValue != nullptr ? formantShiftValue->load() : 0.0f;
    const bool pitchChanged = std::abs(project.globalPitchOffset - p) > 0.001f;
    const bool formantChanged = std::abs(project.formantShift - f) > 0.001f;
    project.globalPitchOffset = p;
    project.formantShift = f;
    // Both are rendered into the voice: the whole take is rendered again.
    if ((pitchChanged || formantChanged) && ! project.audioData.f0.empty())
        project.setF0DirtyRange(0, static_cast<int>(project.audioData.f0.size()));
    return pitchChanged || formantChanged;
}

void VocalithAudioProcessor::applyHostParametersWithoutView()
{
#if VOCALITH_ARA
    if (isBoundToARA())
        return applyHostParametersToAraRegions();
#endif
    // A restored project on its way replaces this one and brings its own values (the next block
    // reports any that differ from the parameters).
    if (restoredProject == nullptr || projectInstalls.pending())
        return;
    auto changed = std::make_shared<Project>(*restoredProject);
    if (! applyHostParameters(*changed))
        return;
    // Filed as an edit would be; a take under analysis joins this project when it ends, and the
    // render waits for that (the analysis replaces the controller's project).
    replaceRestoredProject(changed);
    restoredProjectJson.clear();
    filePersistentCopy(changed);
    markStateChanged();
    if (! analysisRunning && isAnalysed(*changed))
        requestPluginProjectRender(*changed);
}

void VocalithAudioProcessor::markStateChanged()
{
    updateHostDisplay(ChangeDetails().withNonParameterStateChanged(true));
}

//==============================================================================
void VocalithAudioProcessor::bindRestoredProject()
{
    // The take's conversion to the host rate runs on the player's worker: a restore or a closed
    // editor does not hold the host's message thread for the length of the take. An offline
    // render waits for the restored take (see ProjectInstalls), so there it is converted here.
    auto* vocoder = headlessController != nullptr ? headlessController->getVocoder() : nullptr;
    if (isNonRealtime())
        realtimeProcessor.bind(restoredProject.get(), vocoder);
    else
        realtimeProcessor.bindInBackground(restoredProject.get(), vocoder);
}

void VocalithAudioProcessor::replaceRestoredProject(std::shared_ptr<Project> project)
{
    // Without a view the realtime player may play the old project: bind the new one (the binding
    // takes the player's lock) before the old one is freed.
    std::swap(restoredProject, project);
    restoredProjectExists.store(restoredProject != nullptr);
    if (mainView == nullptr)
    {
        if (restoredProject != nullptr)
            bindRestoredProject();
        else
            realtimeProcessor.setProject(nullptr);
    }
    // `project` now holds the previous project and is freed here, no longer referenced.
}

void VocalithAudioProcessor::refreshViewProjectFlag()
{
    if (mainView != nullptr)
        viewHasAnalysedProject.store(mainView->hasAnalyzedProject());
}

void VocalithAudioProcessor::setMainComponent(IMainView* view)
{
    if (mainView != nullptr && view != mainView)
    {
        if (auto* project = mainView->getProject())
            fileViewProject(*project, false);
        savedViewportState = mainView->getViewportState();
        mainView->bindUndoManager(nullptr);
        mainView->bindBackendController(nullptr);
    }

    if (view != mainView)
    {
        araRegions.activeHasProject = false;
        // The audio thread loses sight of the old view before it goes.
        viewAttached.store(false);
    }

    mainView = view;

    if (view == nullptr)
    {
        if (restoredProject != nullptr)
            bindRestoredProject();
        else
        {
            realtimeProcessor.setProject(nullptr);
            realtimeProcessor.setVocoder(nullptr);
        }
        refreshPersistentCopy();
        return;
    }

    if (headlessController == nullptr)
        headlessController = std::make_unique<EditorController>(false);
    view->bindBackendController(headlessController.get());
    view->bindUndoManager(undoManager.get());
    view->bindRealtimeProcessor(realtimeProcessor);

    bool restored = false;
    if (pendingProjectJson.isNotEmpty() && view->restoreProjectJson(pendingProjectJson))
    {
        pendingProjectJson.clear();
        restored = true;
    }
    else if (restoredProject != nullptr)
        restored = view->restoreProjectSnapshot(*restoredProject);
    else if (restoredProjectJson.isNotEmpty())
        restored = view->restoreProjectJson(restoredProjectJson);

    if (auto* project = view->getProject())
    {
        const float p = pitchOffsetValue != nullptr ? pitchOffsetValue->load() : 0.0f;
        const float f = formantShiftValue != nullptr ? formantShiftValue->load() : 0.0f;
        if (std::abs(p) > 0.001f)
            project->globalPitchOffset = p;
        if (std::abs(f) > 0.001f)
            project->formantShift = f;

        if (restored)
        {
            setParameterNotifyingHost("pitchOffset", project->globalPitchOffset);
            setParameterNotifyingHost("formantShift", project->formantShift);
            replaceRestoredProject(std::make_unique<Project>(*project));
            restoredProjectJson.clear(); // read only while no project is filed
            hasAnalyzedRestoredProject.store(isAnalysed(*project));
#if VOCALITH_ARA
            if (auto* controller = araDocumentController.load())
                controller->setDocumentProjectSnapshot(*project, true);
#endif
        }
    }

    view->restoreViewportState(savedViewportState);

    viewHasAnalysedProject.store(view->hasAnalyzedProject());
    viewAttached.store(true);
    startCaptureTimer();
    refreshPersistentCopy();
}

//==============================================================================
void VocalithAudioProcessor::setPreviewRange(double startSeconds, double endSeconds)
{
    previewStartSeconds.store(juce::jmax(startSeconds, 0.0));
    previewEndSeconds.store(juce::jmax(endSeconds, 0.0));
    previewRestart.store(true);
    previewActive.store(true);
}

void VocalithAudioProcessor::setParameterNotifyingHost(const juce::String& id, float value)
{
    if (auto* parameter = parameters.getParameter(id))
        parameter->setValueNotifyingHost(parameter->convertTo0to1(value));
}

void VocalithAudioProcessor::clearUndoHistory()
{
    if (undoManager != nullptr)
        undoManager->clear();
}

void VocalithAudioProcessor::runOnMessageThread(std::function<void()> function)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
    {
        function();
        return;
    }
    postedWork.post(std::move(function));
}

bool VocalithAudioProcessor::isAnalysed(const Project& project)
{
    return project.audioData.waveform.getNumSamples() > 0 && ! project.audioData.f0.empty();
}

juce::String VocalithAudioProcessor::projectJsonText(const Project& project)
{
    return juce::JSON::toString(ProjectSerializer::toJson(project, false, true));
}

//==============================================================================
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new VocalithAudioProcessor();
}

#if VOCALITH_ARA && VOCALITH_ARA_SDK
// The entry JUCE's plug-in wrappers hand to ARA hosts. JUCE builds the factory from this target's
// JucePlugin_ARA* settings (cmake/Plugin.cmake), which declare VocalithAraFactory's identity.
const ARA::ARAFactory* JUCE_CALLTYPE createARAFactory()
{
    return juce::ARADocumentControllerSpecialisation::createARAFactory<VocalithDocumentController>();
}
#endif
