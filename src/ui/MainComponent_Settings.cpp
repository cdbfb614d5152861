// The main view's settings overlay: made on first use, wired to the view and the engine.

#include "ui/MainComponent.h"

#include "analysis/AudioAnalyzer.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "services/SettingsManager.h"
#include "ui/SettingsOverlay.h"

// The first call builds and wires the overlay; later calls reuse it and only refit, show and focus
// it.
void MainComponent::showSettings()
{
    if (settingsOverlay == nullptr)
    {
        // Stays null in a plug-in, where the host owns the audio device, and when there is no
        // controller or engine.
        juce::AudioDeviceManager* deviceManager = nullptr;
        if (isStandalone && editorController != nullptr)
            if (auto* engine = editorController->getAudioEngine())
                deviceManager = &engine->getDeviceManager();

        settingsOverlay = std::make_unique<SettingsOverlay>(settingsManager.get(), deviceManager);
        addChildComponent(*settingsOverlay);

        // Closing hides the overlay but keeps it, so its callbacks are set just once.
        settingsOverlay->onCloseRequested = [this] { settingsOverlay->setVisible(false); repaint(); };

        auto& page = settingsOverlay->getSettingsComponent();
        page.onDeviceSettingsChanged = [this] {
            settingsManager->applySettings();
            reloadInferenceModels(true);
        };
        page.canChangeDevice = [this] { return !isInferenceBusy(); };
        // Controller and analyzer each hold a detector type; both are set so that they agree.
        page.onPitchDetectorChanged = [this](PitchDetectorType type) {
            if (editorController == nullptr)
                return;
            editorController->pitchDetectorType = type;
            if (auto* analyzer = editorController->getAudioAnalyzer())
                analyzer->pitchDetectorType = type;
        };
        // Kept out of the table below because the workspace view and the overview have to follow
        // this switch too.
        page.onShowGameChunksChanged = [this](bool value) {
            settingsManager->showSegmentsDebug = value;
            settingsManager->saveConfig();
            pianoRoll.showSegmentsDebug = value;
            pianoRoll.repaint();
            pianoRollWorkspaceView.setShowSegmentsDebug(value);
            refreshOverview();
            pianoRoll.repaint();
        };
        // Row i pairs a saved setting with its piano roll flag and belongs to callbacks[i]: both
        // arrays need the same order, and the loop bound has to grow with them.
        const std::pair<bool SettingsManager::*, bool PianoRollComponent::*> switches[] = {
            { &SettingsManager::showGameValuesDebug, &PianoRollComponent::showGameValuesDebug },
            { &SettingsManager::showUvInterpolationDebug, &PianoRollComponent::showUvInterpolationDebug },
            { &SettingsManager::showActualF0Debug, &PianoRollComponent::showActualF0Debug },
        };
        std::function<void(bool)>* callbacks[] = { &page.onShowGameValuesChanged, &page.onShowUvInterpolationChanged,
                                                   &page.onShowActualF0Changed };
        // For i = 1, onShowUvInterpolationChanged writes showUvInterpolationDebug in both objects.
        // The member pointers are copied into the lambda since the arrays are gone when it runs.
        for (size_t i = 0; i < 3; ++i)
            *callbacks[i] = [this, field = switches[i].first, flag = switches[i].second](bool value) {
                // get() is needed because smart pointers have no ->* operator.
                settingsManager.get()->*field = value;
                settingsManager->saveConfig();
                pianoRoll.*flag = value;
                pianoRoll.repaint();
            };
    }

    settingsOverlay->setBounds(getLocalBounds());
    settingsOverlay->setVisible(true);
    settingsOverlay->toFront(true);
    // JUCE asserts if a component that is not showing grabs the focus.
    if (settingsOverlay->isShowing())
        settingsOverlay->grabKeyboardFocus();
    repaint();
}
