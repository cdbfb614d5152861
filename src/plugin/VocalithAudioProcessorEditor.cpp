#include "plugin/VocalithAudioProcessorEditor.h"

#include "engine/RealtimePitchProcessor.h"
#include "model/Project.h"
#include "plugin/VocalithAudioProcessor.h"
#include "style/UiResources.h"
#include "ui/IMainView.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"

VocalithAudioProcessorEditor::VocalithAudioProcessorEditor(VocalithAudioProcessor& p)
    : juce::AudioProcessorEditor(p), processor(p)
{
    mainView = createMainView(false);
    initializeUiResources();

    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);
    auto* component = mainView->getComponent();
    addAndMakeVisible(component);
    component->setWantsKeyboardFocus(true);
    component->setMouseClickGrabsKeyboardFocus(true);

    processor.setMainComponent(mainView.get());
    addMouseListener(this, true);

    // ARA mode comes with the ARA layer; these wrappers never bind ARA.
    setupNonARAMode();
    setupCallbacks();

    const auto size = getDefaultMainViewSize(this);
    setSize(size.x, size.y);
    setResizable(true, true);

    requestMainViewKeyboardFocusAsync();
}

VocalithAudioProcessorEditor::~VocalithAudioProcessorEditor()
{
    stopTimer();
    removeMouseListener(this);
    processor.getTransportController().clearCallbacks();
    processor.setMainComponent(nullptr);
    shutdownUiResources();
    mainView.reset();
}

//==============================================================================
void VocalithAudioProcessorEditor::resized()
{
    if (mainView != nullptr)
        mainView->getComponent()->setBounds(0, 0, getWidth(), getHeight());
    requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::visibilityChanged()
{
    if (isVisible())
        requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::mouseDown(const juce::MouseEvent&)
{
    requestMainViewKeyboardFocusAsync();
}

void VocalithAudioProcessorEditor::timerCallback()
{
    // The host play-head poll serves only AAX hosts with ARA, which these wrappers are not.
}

//==============================================================================
void VocalithAudioProcessorEditor::setupNonARAMode()
{
    auto& view = *mainView;
    view.setRecordControlVisible(true);
    // Live capture arms here once it is built in; until then the control stays un-armed.
    view.updateRecordArmState(false);
    view.setOnRecordArmChanged([](bool) {});

    view.setOnRequestBackendRender([](const Project&) {
        // Renders of the processor's own project come with the plug-in render requests.
    });

    view.setOnRequestBackendPreview([&p = processor](const Project& project, int startFrame, int endFrame) {
        const double rate = project.audioData.sampleRate >= 1 ? static_cast<double>(project.audioData.sampleRate) : 44100.0;
        p.setPreviewRange(startFrame * 512.0 / rate, endFrame * 512.0 / rate);
    });
    view.setOnStopBackendPreview([&p = processor] { p.stopPreview(); });

    auto& transport = processor.getTransportController();
    view.setOnRequestHostPlayState([&transport](bool play) { transport.requestPlay(play); });
    view.setOnRequestHostStop([&transport] { transport.requestStop(); });
    view.setOnRequestHostSeek([&transport](double seconds) { transport.requestSeek(juce::jmax(seconds, 0.0)); });
    view.setOnRequestHostLoopRange([](double, double, bool, bool) {});

    setupHostTransportUiSync();
}

void VocalithAudioProcessorEditor::setupHostTransportUiSync()
{
    auto& transport = processor.getTransportController();
    const juce::WeakReference<juce::Component> weakView(mainView->getComponent());
    const auto viewOf = [](const juce::WeakReference<juce::Component>& weak) {
        return dynamic_cast<IMainView*>(weak.get());
    };

    transport.setPlayStateCallback([weakView, viewOf](bool playing) {
        if (auto* view = viewOf(weakView))
            view->updateHostPlaybackState(playing);
    });
    transport.setPositionCallback([weakView, viewOf](double seconds) {
        if (auto* view = viewOf(weakView))
            view->updatePlaybackPosition(seconds);
    });
    transport.setLoopCallback([weakView, viewOf](const HostSyncService::LoopInfo& loop) {
        if (auto* view = viewOf(weakView))
            view->updateHostLoopRange(loop.startSeconds, loop.endSeconds, loop.hostLooping, loop.hasLoopPoints);
    });
    transport.setTempoCallback([weakView, viewOf](const HostSyncService::TempoInfo& tempo) {
        if (auto* view = viewOf(weakView))
            if (tempo.hasTempo && tempo.hasTimeSignature)
                view->updateHostTimelineState(tempo.bpm, tempo.timeSigNumerator, tempo.timeSigDenominator);
    });

    const auto state = transport.getCurrentState();
    if (state.tempo.hasTempo && state.tempo.hasTimeSignature)
        mainView->updateHostTimelineState(state.tempo.bpm, state.tempo.timeSigNumerator, state.tempo.timeSigDenominator);

    if (auto* playHead = processor.getPlayHead())
    {
        if (const auto position = playHead->getPosition())
        {
            double start = 0.0, end = 0.0;
            bool valid = false;
            const auto loop = position->getLoopPoints();
            const auto bpm = position->getBpm();
            if (loop.hasValue() && bpm.hasValue() && *bpm > 0.0)
            {
                start = loop->ppqStart * 60.0 / *bpm;
                end = loop->ppqEnd * 60.0 / *bpm;
                valid = end > start;
            }
            mainView->updateHostLoopRange(start, end, position->getIsLooping(), valid);
        }
    }
}

void VocalithAudioProcessorEditor::setupCallbacks()
{
    mainView->setOnProjectDataChanged([this] {
        if (auto* project = mainView->getProject())
            processor.updateProjectStateFromEditor(*project);
        mainView->bindRealtimeProcessor(processor.getRealtimeProcessor());
        processor.getRealtimeProcessor().invalidate();
    });
}

void VocalithAudioProcessorEditor::requestMainViewKeyboardFocusAsync()
{
    juce::MessageManager::callAsync([weak = juce::WeakReference<VocalithAudioProcessorEditor>(this)] {
        auto* editor = weak.get();
        if (editor == nullptr || editor->mainView == nullptr)
            return;
        auto* view = editor->mainView->getComponent();
        if (view == nullptr || ! (view->isShowing() || view->isOnDesktop()))
            return;
        if (auto* focused = juce::Component::getCurrentlyFocusedComponent())
            if (focused == editor || editor->isParentOf(focused) || view->isParentOf(focused))
                return;
        if (auto* peer = editor->getTopLevelComponent()->getPeer())
            peer->grabFocus();
        editor->grabKeyboardFocus();
        view->grabKeyboardFocus();
    });
}
