/*
 * Declares the settings page as one component that listens to its combo boxes, to change
 * broadcasts and to a timer, which JUCE delivers on the message thread, so its state is plain
 * members with no locks. What the machine offers comes in through Sources, stored choices through
 * a SettingsManager and the audio side through a device manager, and these links are fixed at
 * construction. News leaves through std::function members that the owner fills in. The controls
 * are handed out by reference, so other code can read or drive them without knowing the layout.
 */
#pragma once

// The settings page: language, inference device and adapter, pitch detector and the debug
// overlays, plus the audio output when the standalone program hands in its device manager.
// Every change is written to the settings file at once and reported through the callbacks.
// Message thread only.

#include "services/PitchDetectorType.h"
#include "style/DarkLookAndFeel.h"
#include "style/StyledComboBox.h"
#include "ui/InferenceDeviceList.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

class SettingsManager;

// juce::Timer is a private base, so outside code cannot start or stop the page's timer. The
// listener bases are public, so code that holds the page can register it with a box or a
// broadcaster.
class SettingsComponent : public juce::Component,
                          public juce::ComboBox::Listener,
                          public juce::ChangeListener,
                          private juce::Timer
{
public:
    // Where the page learns what the machine offers; the defaults ask the runtime and the system.
    struct Sources
    {
        InferenceDeviceList::ProviderSource providers;
        InferenceDeviceList::AdapterSource adapters;
        // Stays false in a Sources built by hand until its builder sets it.
        bool windowsDeviceRules = false;
    };
    // Static, because SettingsOverlay's shorter constructor calls it while no page exists yet.
    static Sources systemSources();

    enum class SettingsTab
    {
        General = 0,
        Audio = 1
    };

    // Label and control columns of a page W wide (the rows' x positions and widths).
    struct Columns
    {
        int labelX = 32, labelWidth = 0, controlX = 0, controlWidth = 0;
    };
    // Needs nothing but the width, so the column arithmetic can be checked without building a
    // page.
    static Columns computeColumns(int width);

    // Both pointers are kept as given for the page's whole life, so the objects behind them have
    // to stay alive as long as the page does.
    SettingsComponent(SettingsManager* settings, juce::AudioDeviceManager* deviceManager);
    SettingsComponent(SettingsManager* settings, juce::AudioDeviceManager* deviceManager, Sources sources);
    ~SettingsComponent() override;

    // These callbacks are empty until the owner assigns them. Calling an empty std::function
    // throws std::bad_function_call, so test each one before the call.
    std::function<void()> onDeviceSettingsChanged;
    std::function<void()> onLanguageChanged;
    std::function<void(PitchDetectorType)> onPitchDetectorChanged;
    std::function<void(bool)> onShowGameChunksChanged;
    std::function<void(bool)> onShowGameValuesChanged;
    std::function<void(bool)> onShowUvInterpolationChanged;
    std::function<void(bool)> onShowActualF0Changed;
    // Unlike the callbacks above, this one returns an answer, so a caller also has to decide what
    // an unset function means.
    std::function<bool()> canChangeDevice;

    void loadSettings();
    void saveSettings();
    void updateDeviceList();
    juce::StringArray getAvailableDevices() const;
    void updateGPUDeviceList(const juce::String& device);
    static bool shouldShowGpuDeviceList(const juce::String& device);
    void updateTabVisibility();
    void setActiveTab(SettingsTab tab);
    void updateTabButtonStyles();
    void updateAudioDeviceTypes();
    void updateAudioOutputDevices();
    void updateSampleRates();
    void updateBufferSizes();
    void applyAudioSettings();
    void syncToSystemOutputIfNeeded();

    void paint(juce::Graphics& g) override;
    void resized() override;
    void comboBoxChanged(juce::ComboBox* box) override;
    void changeListenerCallback(juce::ChangeBroadcaster* source) override;

    // Read by tests and by the view.
    juce::ComboBox& getLanguageBox() noexcept { return languageBox; }
    juce::ComboBox& getDeviceBox() noexcept { return deviceBox; }
    juce::ComboBox& getGpuBox() noexcept { return gpuBox; }
    juce::ComboBox& getPitchBox() noexcept { return pitchBox; }
    juce::ComboBox& getDriverBox() noexcept { return driverBox; }
    juce::ComboBox& getOutputBox() noexcept { return outputBox; }
    juce::ComboBox& getSampleRateBox() noexcept { return sampleRateBox; }
    juce::ComboBox& getBufferSizeBox() noexcept { return bufferSizeBox; }
    juce::ComboBox& getChannelsBox() noexcept { return channelsBox; }
    // The row indexes a std::array of four without a bounds check, so it must be 0 to 3. A
    // negative row would turn into a huge index through the cast.
    juce::ToggleButton& getDebugToggle(int row) noexcept { return debugToggles[(size_t) row]; }
    juce::Label& getDescriptionLabel() noexcept { return descriptionLabel; }
    juce::Label& getTitleLabel() noexcept { return titleLabel; }
    // Returns a reference to the member, which changes when the page's device does; copy the
    // string to keep an earlier value.
    const juce::String& getCurrentDevice() const noexcept { return currentDevice; }
    bool isFollowingSystemOutput() const noexcept { return followSystemOutput; }
    const juce::String& getPreferredOutputDevice() const noexcept { return preferredOutputDevice; }
    SettingsTab getActiveTab() const noexcept { return activeTab; }

    static constexpr int deviceTimerMs = 1000;
    static const char* const refusalText;

    // Overrides only the button background and the fonts; other drawing falls through to
    // DarkLookAndFeel.
    class SettingsLookAndFeel : public DarkLookAndFeel
    {
    public:
        void drawButtonBackground(juce::Graphics&, juce::Button&, const juce::Colour& background, bool highlighted,
                                  bool down) override;
        juce::Font getTextButtonFont(juce::TextButton&, int buttonHeight) override;
        juce::Font getPopupMenuFont() override;
        juce::Font getComboBoxFont(juce::ComboBox&) override;
        juce::Font getLabelFont(juce::Label&) override;
    };

private:
    void timerCallback() override;
    void showDescriptionFor(const juce::String& device);
    void onDebugToggleClicked(int row);
    juce::AudioIODeviceType* getCurrentDeviceType() const;
    juce::String selectedLanguageCode() const;

    // Members are initialised in the order declared here, whatever order a constructor lists them
    // in, so an initialiser may read only the members above it.
    juce::AudioDeviceManager* const deviceManager;
    SettingsManager* const settingsManager;
    const bool settingsOnly;
    const Sources sources;

    // Must stay above the controls. Members are destroyed in reverse order, so the controls are
    // gone before the look-and-feel they may still point to.
    SettingsLookAndFeel lookAndFeel;

    juce::Label titleLabel;
    juce::Label languageLabel, deviceLabel, gpuLabel, pitchLabel;
    StyledComboBox languageBox, deviceBox, gpuBox, pitchBox;
    std::array<juce::Label, 4> debugLabels;
    // Toggles, labels and debugFlags are parallel arrays: one row number selects the matching
    // entry in each.
    std::array<juce::ToggleButton, 4> debugToggles;
    juce::Label descriptionLabel;
    juce::Label driverLabel, outputLabel, sampleRateLabel, bufferSizeLabel, channelsLabel;
    StyledComboBox driverBox, outputBox, sampleRateBox, bufferSizeBox, channelsBox;
    // Borrowed pointers: the device manager owns its device types, and juce::Array does not delete
    // what its pointers refer to.
    juce::Array<juce::AudioIODeviceType*> shownDeviceTypes;

    juce::String preferredOutputDevice;
    juce::String currentDevice { "CPU" };
    bool followSystemOutput = true;
    bool updating = false;
    int gpuDeviceId = 0;
    // This pair starts equal to currentDevice and gpuDeviceId, so a new page begins with no
    // difference between the current and the previous choice.
    juce::String previousDevice { "CPU" };
    int previousGpuDeviceId = 0;
    // Held as a plain int, while onPitchDetectorChanged passes a PitchDetectorType, so going from
    // one to the other takes a cast.
    int pitchDetector = 1;
    std::array<bool, 4> debugFlags {};
    SettingsTab activeTab = SettingsTab::General;

    juce::TextButton generalTabButton, audioTabButton;

    juce::Rectangle<int> contentPanel, tabStrip, secondPanel;
    static constexpr float cornerRadius = 10.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsComponent)
};
