#pragma once

// The user's preferences: inference device and pitch model, language, recent files, window size,
// overlays and audio output. Kept in "config.json" in the per-user settings folder; an older
// "settings.xml" is migrated once. Owned by the main view; readers use the fields, writers change
// a field and call saveConfig(). Message thread only.

#include "services/ExecutionDeviceTarget.h"
#include "services/PitchDetectorType.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class SettingsManager
{
public:
    SettingsManager();
    ~SettingsManager() = default;

    std::function<void()> onSettingsApplied;
    ExecutionDeviceTarget* vocoder = nullptr; // the editing engine's vocoder, borrowed

    juce::String device { "CPU" };
#if JUCE_WINDOWS
    bool deviceChosen = false; // a stored or chosen device exists; never written to the file
#endif
    int threads = 0;
    PitchDetectorType pitchDetector = PitchDetectorType::FCPE;
    int gpuDeviceId = 0;
    juce::String language { "en" };
    juce::File lastFile;
    juce::StringArray recentFiles;
    int windowWidth = 1000;
    int windowHeight = 628;
    bool showDeltaPitch = true;
    bool showBasePitch = false;
    bool showSegmentsDebug = false;
    bool showGameValuesDebug = false;
    bool showUvInterpolationDebug = false;
    bool showActualF0Debug = false;
    bool followSystemAudioOutput = true;
    juce::String preferredAudioOutputDevice;
    juce::String skippedUpdateVersion; // the one version the update check must not offer

    // One-time migration: reads "settings.xml" and writes "config.json" when only the former exists.
    void loadSettings();

    // Reads "config.json" over the current values; absent keys leave their fields alone.
    void loadConfig();

    void saveConfig();

    // Re-reads the file, hands the device settings to the bound vocoder (reloading a loaded model)
    // and calls onSettingsApplied.
    void applySettings();

    juce::File getConfigFile() const;
    juce::File getSettingsFile() const;

    // The readers of both files, shared with the program's start-up. A file that exists but holds
    // no settings (not a JSON object; XML of another shape, which JUCE's parser may never finish)
    // is renamed with ".damaged" appended and logged, so it is not read again and the defaults stay.
    // Missing and damaged files give a void var or null.
    static juce::var readConfigFile(const juce::File& file);
    static std::unique_ptr<juce::XmlElement> readLegacySettingsFile(const juce::File& file);

private:
    JUCE_DECLARE_NON_COPYABLE(SettingsManager)
};
