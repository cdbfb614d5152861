/*
 * Shows the app's settings and applies each change as it is made: language, inference device, GPU,
 * pitch detector and debug switches on one page, the audio output on another. Box changes arrive
 * in comboBoxChanged, which updates the member copies, saves them through the settings manager and
 * then calls the owner's callback. Audio choices go through applyAudioSettings to the device
 * manager, and the boxes are then refilled from what was really opened. The manager's change
 * messages and a timer lead back to the same refresh or sync. Both managers may be null; without a
 * device manager there is no audio page.
 */
#include "ui/SettingsComponent.h"

#include "services/Localization.h"
#include "services/SettingsManager.h"
#include "style/AppFont.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

// Replaces the device description when canChangeDevice refuses a switch; it stays until
// showDescriptionFor writes another text.
const char* const SettingsComponent::refusalText = "Inference in progress. Stop it to switch device.";

namespace
{
// Looks the key up in the language that is current at the moment of the call, so a text already
// put into a label does not follow a later switch by itself.
juce::String tr(const char* key)
{
    return Localization::getInstance().get(key);
}

// Row order is shared with debugFlags, debugToggles and the field and callback tables in
// onDebugToggleClicked. A new or moved row has to change in all of them together, or a switch will
// drive another one's setting.
const char* const debugTexts[] = { "Show GAME chunks (debug)", "Show GAME values (debug)",
                                   "Show UV interpolation (debug)", "Show actual F0 (debug)" };

// The default output of the manager's current driver type; empty when there is none.
juce::String resolveDefaultOutputDeviceName(juce::AudioDeviceManager& manager)
{
    // getAvailableDeviceTypes also makes JUCE scan for devices if it has not yet done so, which
    // getDeviceNames relies on.
    const auto& types = manager.getAvailableDeviceTypes();
    juce::AudioIODeviceType* type = nullptr;
    for (auto* t : types)
        if (t->getTypeName() == manager.getCurrentAudioDeviceType())
            type = t;
    // A current type name that matches nothing, for example before a type has been chosen, falls
    // back to the first type. getCurrentDeviceType makes the same choice, so the default found
    // here belongs to the list shown in the output box.
    if (type == nullptr && !types.isEmpty())
        type = types.getFirst();
    if (type == nullptr)
        return {};
    const auto names = type->getDeviceNames(false);
    // False asks for outputs, not inputs. The index can be -1 or past the names, so it is checked
    // before use and the first name stands in for it.
    const int index = type->getDefaultDeviceIndex(false);
    if (juce::isPositiveAndBelow(index, names.size()))
        return names[index];
    return names.isEmpty() ? juce::String() : names[0];
}

// Gives an empty string when no device is open, which callers compare with real device names
// without a separate null test.
juce::String openDeviceName(juce::AudioDeviceManager& manager)
{
    if (auto* device = manager.getCurrentAudioDevice())
        return device->getName();
    return {};
}
} // namespace

//==============================================================================
SettingsComponent::Columns SettingsComponent::computeColumns(int width)
{
    // Labels start at x 32 and controls end 32 before the right edge. Width 820 gives a = 756, a
    // control width of min(252, 300) = 252 and a label width of 320, so controls start at 788 -
    // 252 = 536. Width 550 gives a = 486 and controls of 190; the 296 left over make labels of 272
    // and a gap of 24.
    const int c = width - 32;
    const int a = c <= 32 ? 0 : width - 64;
    int l = c < 602 ? 190 : std::min(a / 3, 300);
    int m = a - l < 204 ? 180 : (a - l < 344 ? a - l - 24 : 320);
    // On narrow widths the label keeps its room and the control shrinks. Width 400 gives a = 336
    // and a label of 180, so the control drops from 190 to 156 and starts at 212, just where the
    // label ends. At width 64 or less both widths are 0.
    m = std::min(a, m);
    l = std::max(0, std::min(a - m, l));
    return { 32, m, std::max(c, 32) - l, l };
}

SettingsComponent::Sources SettingsComponent::systemSources()
{
#if JUCE_WINDOWS
    constexpr bool windows = true;
#else
    constexpr bool windows = false;
#endif
    // The provider function is handed over uncalled, so getAvailableDevices queries the runtime at
    // the time it needs the list. The adapter source is fetched here once and kept.
    return { InferenceDeviceList::getRuntimeProviders, InferenceDeviceList::getSystemAdapterSource(), windows };
}

SettingsComponent::SettingsComponent(SettingsManager* settings, juce::AudioDeviceManager* manager)
    : SettingsComponent(settings, manager, systemSources())
{
}

// A null device manager means settings only: the audio rows are not set up, no timer runs and the
// component takes the smaller size. The sources are passed in so that the device lists can be
// supplied without asking the real system.
SettingsComponent::SettingsComponent(SettingsManager* settings, juce::AudioDeviceManager* manager, Sources s)
    : deviceManager(manager), settingsManager(settings), settingsOnly(manager == nullptr), sources(std::move(s))
{
    titleLabel.setText(tr("settings.title"), juce::dontSendNotification);
    titleLabel.setFont(AppFont::getBoldFont(20.0f));
    titleLabel.setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);
    addAndMakeVisible(titleLabel);

    for (auto [button, text, tab] : { std::tuple { &generalTabButton, "settings.general", SettingsTab::General },
                                      std::tuple { &audioTabButton, "settings.audio", SettingsTab::Audio } })
    {
        button->setButtonText(tr(text));
        button->setMouseCursor(juce::MouseCursor::PointingHandCursor);
        button->setLookAndFeel(&lookAndFeel);
        // The init-capture copies the tab into the lambda; a structured binding cannot be captured
        // plainly before C++20, and a reference would dangle after the loop.
        button->onClick = [this, tab = tab] { setActiveTab(tab); };
        addAndMakeVisible(*button);
    }

    auto setUpLabel = [this](juce::Label& label, const juce::String& text) {
        label.setText(text, juce::dontSendNotification);
        label.setFont(AppFont::getFont(15.0f));
        label.setJustificationType(juce::Justification::centredLeft);
        label.setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);
        addAndMakeVisible(label);
    };
    // The listener is attached before the items are added, so filling and preselecting must use
    // dontSendNotification, or setup would run comboBoxChanged as if the user had chosen.
    auto setUpBox = [this](StyledComboBox& box) {
        box.applyStyle();
        box.addListener(this);
        addAndMakeVisible(box);
    };

    setUpLabel(languageLabel, tr("settings.language"));
    setUpLabel(deviceLabel, tr("settings.device"));
    setUpLabel(gpuLabel, tr("settings.gpu_device"));
    setUpLabel(pitchLabel, tr("settings.pitch_detector"));
    for (auto* box : { &languageBox, &deviceBox, &gpuBox, &pitchBox })
        setUpBox(*box);
    gpuLabel.setVisible(false);
    gpuBox.setVisible(false);

    // Id 1 is automatic and language i has id i + 2, because JUCE keeps id 0 for "nothing
    // selected". loadSettings, selectedLanguageCode and comboBoxChanged all rely on this mapping.
    languageBox.addItem(tr("lang.auto"), 1);
    const auto languages = Localization::getInstance().getAvailableLanguages();
    for (size_t i = 0; i < languages.size(); ++i)
        languageBox.addItem(languages[i].name, (int) i + 2);

    pitchBox.addItem("RMVPE", 1);
    pitchBox.addItem("FCPE", 2);
    pitchBox.setSelectedId(2, juce::dontSendNotification);

    for (int row = 0; row < 4; ++row)
    {
        setUpLabel(debugLabels[(size_t) row], debugTexts[row]);
        auto& toggle = debugToggles[(size_t) row];
        toggle.setButtonText({});
        // The row is captured by value, since the loop variable is gone by the time of a click.
        toggle.onClick = [this, row] { onDebugToggleClicked(row); };
        addAndMakeVisible(toggle);
    }

    descriptionLabel.setColour(juce::Label::textColourId, APP_COLOR_TEXT_MUTED);
    descriptionLabel.setFont(AppFont::getFont(15.0f));
    descriptionLabel.setJustificationType(juce::Justification::topLeft);
    addAndMakeVisible(descriptionLabel);

    if (deviceManager != nullptr)
    {
        // Change messages report device changes made through the manager; the timer is for a
        // changed system default, which may come without one. The destructor undoes both.
        deviceManager->addChangeListener(this);
        startTimer(deviceTimerMs);
        setUpLabel(driverLabel, tr("settings.audio_driver"));
        setUpLabel(outputLabel, tr("settings.audio_output"));
        setUpLabel(sampleRateLabel, tr("settings.sample_rate"));
        setUpLabel(bufferSizeLabel, tr("settings.buffer_size"));
        setUpLabel(channelsLabel, tr("settings.output_channels"));
        for (auto* box : { &driverBox, &outputBox, &sampleRateBox, &bufferSizeBox, &channelsBox })
            setUpBox(*box);
        channelsBox.addItem(tr("settings.mono"), 1);
        channelsBox.addItem(tr("settings.stereo"), 2);
        channelsBox.setSelectedId(2, juce::dontSendNotification);
        // This fills the output box with the follow and preferred values held so far. loadSettings
        // refills it once the stored values are known.
        updateAudioDeviceTypes();
        activeTab = SettingsTab::Audio;
    }

    // The order matters. loadSettings gives currentDevice and a language selection;
    // updateDeviceList then looks for that device and runs the device handler, which saves.
    // Reversed, the defaults would be saved over the stored settings before they were read.
    loadSettings();
    updateDeviceList();
    updateTabButtonStyles();
    updateTabVisibility();
    // Setting the size triggers resized, which asks whether the GPU box is visible, so visibility
    // has to be settled first.
    setSize(settingsOnly ? 720 : 820, settingsOnly ? 420 : 620);
    setOpaque(false);
}

SettingsComponent::~SettingsComponent()
{
    // Stops both sources of callbacks before the members they use are destroyed.
    stopTimer();
    if (deviceManager != nullptr)
        deviceManager->removeChangeListener(this);
    // JUCE components must not keep pointing to a look-and-feel that is destroyed before them, so
    // the links are cut here, whatever order the members are destroyed in.
    generalTabButton.setLookAndFeel(nullptr);
    audioTabButton.setLookAndFeel(nullptr);
    for (auto* box : { &languageBox, &deviceBox, &gpuBox, &pitchBox, &driverBox, &outputBox, &sampleRateBox,
                       &bufferSizeBox, &channelsBox })
        box->setLookAndFeel(nullptr);
    for (auto& toggle : debugToggles)
        toggle.setLookAndFeel(nullptr);
}

//==============================================================================
void SettingsComponent::loadSettings()
{
    // Without a settings manager the members keep their initial values and the controls still
    // work, but nothing is stored.
    if (settingsManager == nullptr)
        return;

    auto& s = *settingsManager;
    s.loadConfig();
    currentDevice = s.device;
    gpuDeviceId = s.gpuDeviceId;
    pitchDetector = (int) s.pitchDetector;
    followSystemOutput = s.followSystemAudioOutput;
    preferredOutputDevice = s.preferredAudioOutputDevice;
    // Same order as the rows in debugTexts.
    debugFlags = { s.showSegmentsDebug, s.showGameValuesDebug, s.showUvInterpolationDebug, s.showActualF0Debug };

    auto& localization = Localization::getInstance();
    if (s.language != "auto")
    {
        localization.setLanguage(s.language);
        // A stored code that matches no available language leaves the box's selection as it was.
        // If that is empty, saveSettings writes nothing.
        const auto languages = localization.getAvailableLanguages();
        for (size_t i = 0; i < languages.size(); ++i)
            if (languages[i].code == s.language)
                languageBox.setSelectedId((int) i + 2, juce::dontSendNotification);
    }
    else
    {
        Localization::detectSystemLanguage();
        languageBox.setSelectedId(1, juce::dontSendNotification);
    }

    // During construction the box is still empty and this finds nothing; updateDeviceList makes
    // the selection then. It matters when the settings are loaded again later.
    for (int i = 0; i < deviceBox.getNumItems(); ++i)
        if (deviceBox.getItemText(i) == currentDevice)
            deviceBox.setSelectedItemIndex(i, juce::dontSendNotification);

    const bool showGpu = shouldShowGpuDeviceList(currentDevice);
    if (showGpu)
        updateGPUDeviceList(currentDevice);
    gpuLabel.setVisible(showGpu);
    gpuBox.setVisible(showGpu);
    // Item ids are one above the GPU index: GPU 0 is id 1.
    gpuBox.setSelectedId(gpuDeviceId + 1, juce::dontSendNotification);

    pitchBox.setSelectedId(pitchDetector == 0 ? 1 : 2, juce::dontSendNotification);
    for (size_t i = 0; i < debugToggles.size(); ++i)
        debugToggles[i].setToggleState(debugFlags[i], juce::dontSendNotification);

    // These are the values that the boxes return to when a change is refused.
    previousDevice = currentDevice;
    previousGpuDeviceId = gpuDeviceId;

    if (deviceManager != nullptr)
        updateAudioOutputDevices();
}

juce::String SettingsComponent::selectedLanguageCode() const
{
    // Id 3 gives index 1, the second language. Id 0, nothing selected, gives -2, which wraps to a
    // huge unsigned index, fails the size test and yields "auto".
    const int id = languageBox.getSelectedId();
    if (id == 1)
        return "auto";
    const auto languages = Localization::getInstance().getAvailableLanguages();
    const auto index = (size_t) (id - 2);
    return index < languages.size() ? languages[index].code : juce::String("auto");
}

void SettingsComponent::saveSettings()
{
    // With no language selected the whole save is skipped, not just the language, so a half-filled
    // panel cannot overwrite the stored configuration.
    if (languageBox.getSelectedId() == 0 || settingsManager == nullptr)
        return;

    // Writes every setting held here, whichever one changed. A handler must therefore update its
    // member before it calls this, or the old value is stored again.
    auto& s = *settingsManager;
    s.device = currentDevice;
    s.pitchDetector = pitchDetector == 0 ? PitchDetectorType::RMVPE : PitchDetectorType::FCPE;
    s.gpuDeviceId = gpuDeviceId;
    s.language = selectedLanguageCode();
    s.showSegmentsDebug = debugFlags[0];
    s.showGameValuesDebug = debugFlags[1];
    s.showUvInterpolationDebug = debugFlags[2];
    s.showActualF0Debug = debugFlags[3];
    s.followSystemAudioOutput = followSystemOutput;
    s.preferredAudioOutputDevice = preferredOutputDevice;
    s.saveConfig();
}

juce::StringArray SettingsComponent::getAvailableDevices() const
{
    // An unset provider function counts as an empty provider list; devicesForProviders still
    // decides what is offered.
    const auto providers = sources.providers ? sources.providers() : juce::StringArray();
    return InferenceDeviceList::devicesForProviders(providers, sources.windowsDeviceRules);
}

void SettingsComponent::updateDeviceList()
{
    deviceBox.clear(juce::dontSendNotification);
    const auto devices = getAvailableDevices();
    for (int i = 0; i < devices.size(); ++i)
        deviceBox.addItem(devices[i], i + 1);
    // A device that is not on offer gives -1, which becomes the first entry. With "CUDA" stored
    // and "CPU" first in the list, CPU is selected, and the handler below makes it current and
    // saves it.
    const int index = devices.indexOf(currentDevice);
    deviceBox.setSelectedItemIndex(std::max(0, index), juce::dontSendNotification);
    // The selection above was silent, so the handler is called by hand to bring visibility,
    // layout, description and stored settings in line. With an empty list it stops at the test for
    // id 0.
    comboBoxChanged(&deviceBox);
}

void SettingsComponent::updateGPUDeviceList(const juce::String& device)
{
    // The old entries belong to another device, so the list is rebuilt. gpuSelectionId picks the
    // entry from the wanted GPU and the number of items; an empty list leaves nothing selected.
    gpuBox.clear(juce::dontSendNotification);
    const auto items = InferenceDeviceList::gpuItemsFor(device, sources.adapters);
    for (int i = 0; i < items.size(); ++i)
        gpuBox.addItem(items[i], i + 1);
    if (!items.isEmpty())
        gpuBox.setSelectedId(InferenceDeviceList::gpuSelectionId(gpuDeviceId, items.size()),
                             juce::dontSendNotification);
}

bool SettingsComponent::shouldShowGpuDeviceList(const juce::String& device)
{
    return device == "CUDA" || device == "DirectML";
}

void SettingsComponent::showDescriptionFor(const juce::String& device)
{
    // A device with no entry here gives null, and the text already shown stays.
    const char* key = device == "CPU"        ? "settings.cpu_desc"
                      : device == "CUDA"     ? "settings.cuda_desc"
                      : device == "DirectML" ? "settings.directml_desc"
                      : device == "CoreML"   ? "settings.coreml_desc"
                                             : nullptr;
    if (key != nullptr)
        descriptionLabel.setText(tr(key), juce::dontSendNotification);
}

//==============================================================================
void SettingsComponent::updateTabVisibility()
{
    // The audio page has no working controls without a device manager, so a request for it falls
    // back to the general page.
    if (activeTab == SettingsTab::Audio && deviceManager == nullptr)
        activeTab = SettingsTab::General;

    const bool general = activeTab == SettingsTab::General;
    for (juce::Component* c : { (juce::Component*) &languageLabel, (juce::Component*) &languageBox,
                                (juce::Component*) &deviceLabel, (juce::Component*) &deviceBox,
                                (juce::Component*) &pitchLabel, (juce::Component*) &pitchBox,
                                (juce::Component*) &descriptionLabel })
        c->setVisible(general);
    for (size_t i = 0; i < debugToggles.size(); ++i)
    {
        debugLabels[i].setVisible(general);
        debugToggles[i].setVisible(general);
    }
    // The GPU row needs both the right page and a device that has a GPU list. resized reads the
    // resulting visibility to decide whether to reserve a row.
    const bool gpu = general && shouldShowGpuDeviceList(currentDevice);
    gpuLabel.setVisible(gpu);
    gpuBox.setVisible(gpu);

    const bool audio = deviceManager != nullptr && activeTab == SettingsTab::Audio;
    for (juce::Component* c : { (juce::Component*) &driverLabel, (juce::Component*) &driverBox,
                                (juce::Component*) &outputLabel, (juce::Component*) &outputBox,
                                (juce::Component*) &sampleRateLabel, (juce::Component*) &sampleRateBox,
                                (juce::Component*) &bufferSizeLabel, (juce::Component*) &bufferSizeBox,
                                (juce::Component*) &channelsLabel, (juce::Component*) &channelsBox })
        c->setVisible(audio);

    generalTabButton.setVisible(false);
    audioTabButton.setVisible(false);
}

void SettingsComponent::setActiveTab(SettingsTab tab)
{
    // Changing the page leaves the size as it is, so JUCE would not call resized by itself. It is
    // called here after the visibility update, which it depends on.
    activeTab = tab;
    if (tab == SettingsTab::Audio && deviceManager != nullptr)
        updateAudioOutputDevices();
    updateTabButtonStyles();
    updateTabVisibility();
    resized();
    repaint();
}

void SettingsComponent::updateTabButtonStyles()
{
    for (auto [button, tab] : { std::pair { &generalTabButton, SettingsTab::General },
                                std::pair { &audioTabButton, SettingsTab::Audio } })
    {
        const bool active = tab == activeTab;
        // The casts select withAlpha's byte overload, where 0x38 is 56 of 255; the float overload
        // expects 0 to 1.
        button->setColour(juce::TextButton::buttonColourId,
                          active ? APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x38)
                                 : APP_COLOR_SURFACE_ALT.withAlpha((juce::uint8) 0xbf));
        button->setColour(juce::TextButton::textColourOffId, active ? APP_COLOR_TEXT_PRIMARY : APP_COLOR_TEXT_MUTED);
        // drawButtonBackground reads this property to choose the outline colour.
        button->getProperties().set("isActiveTab", active);
    }
}

//==============================================================================
juce::AudioIODeviceType* SettingsComponent::getCurrentDeviceType() const
{
    if (deviceManager == nullptr)
        return nullptr;
    // Same fallback to the first type as in resolveDefaultOutputDeviceName; null means that there
    // is no manager or no type.
    const auto& types = deviceManager->getAvailableDeviceTypes();
    for (auto* type : types)
        if (type->getTypeName() == deviceManager->getCurrentAudioDeviceType())
            return type;
    return types.isEmpty() ? nullptr : types.getFirst();
}

void SettingsComponent::updateAudioDeviceTypes()
{
    if (deviceManager == nullptr)
        return;
    // While this is set, comboBoxChanged ignores the audio boxes. The setter restores the previous
    // value, so the nested guard in updateAudioOutputDevices leaves it true until this method
    // ends.
    const juce::ScopedValueSetter<bool> guard(updating, true);

    driverBox.clear(juce::dontSendNotification);
    shownDeviceTypes.clear();
    // ASIO moves to the front and the others keep their order: [Windows Audio, DirectSound, ASIO]
    // becomes [ASIO, Windows Audio, DirectSound].
    juce::AudioIODeviceType* asio = nullptr;
    for (auto* type : deviceManager->getAvailableDeviceTypes())
    {
        if (type->getTypeName() == "ASIO")
            asio = type;
        else
            shownDeviceTypes.add(type);
    }
    if (asio != nullptr)
        shownDeviceTypes.insert(0, asio);

    // Ids are positions in shownDeviceTypes plus one, not positions in the manager's list, so the
    // driver handler must look them up there. The pointers belong to the manager.
    for (int i = 0; i < shownDeviceTypes.size(); ++i)
    {
        driverBox.addItem(shownDeviceTypes[i]->getTypeName(), i + 1);
        if (shownDeviceTypes[i]->getTypeName() == deviceManager->getCurrentAudioDeviceType())
            driverBox.setSelectedId(i + 1, juce::dontSendNotification);
    }
    updateAudioOutputDevices();
}

void SettingsComponent::updateAudioOutputDevices()
{
    if (deviceManager == nullptr)
        return;
    const juce::ScopedValueSetter<bool> guard(updating, true);

    // The refresh reads the manager's state and never opens a device, so it may run after any
    // change, whether that change succeeded or failed.
    auto* type = getCurrentDeviceType();
    const auto names = type != nullptr ? type->getDeviceNames(false) : juce::StringArray();
    const auto openName = openDeviceName(*deviceManager);

    outputBox.clear(juce::dontSendNotification);
    outputBox.addItem("System Default", 1);
    for (int i = 0; i < names.size(); ++i)
        outputBox.addItem(names[i], i + 2);

    // Id 1 is the system default and names[i] has id i + 2. With no outputs at all, following the
    // system is the one choice left.
    int selected = 1;
    if (names.isEmpty())
        followSystemOutput = true;
    else if (!followSystemOutput)
    {
        // An explicit choice is resolved in order: the preferred device, the one now open, the
        // first in the list. If the preferred one is gone and the open one is at index 1, id 3 is
        // selected and the open device becomes the preferred one.
        if (names.contains(preferredOutputDevice))
            selected = names.indexOf(preferredOutputDevice) + 2;
        else if (names.contains(openName))
        {
            selected = names.indexOf(openName) + 2;
            preferredOutputDevice = openName;
        }
        else
        {
            selected = 2;
            preferredOutputDevice = names[0];
        }
    }
    outputBox.setSelectedId(selected, juce::dontSendNotification);

    // When following the system, the device is opened with its own defaults, so these three boxes
    // just show values.
    for (auto* box : { &sampleRateBox, &bufferSizeBox, &channelsBox })
        box->setEnabled(!followSystemOutput);

    const auto setup = deviceManager->getAudioDeviceSetup();
    int channels = 2;
    // With the default-channels flag set, the channel mask in the setup need not describe what is
    // open, so the active channels of the device are counted. With no device open, stereo is
    // assumed.
    if (setup.useDefaultOutputChannels)
    {
        if (auto* device = deviceManager->getCurrentAudioDevice())
            channels = device->getActiveOutputChannels().countNumberOfSetBits();
    }
    else
        channels = setup.outputChannels.countNumberOfSetBits();
    channelsBox.setSelectedId(channels < 2 ? 1 : 2, juce::dontSendNotification);

    updateSampleRates();
    updateBufferSizes();
}

void SettingsComponent::updateSampleRates()
{
    sampleRateBox.clear(juce::dontSendNotification);
    if (deviceManager == nullptr)
        return;
    if (auto* device = deviceManager->getCurrentAudioDevice())
    {
        // Rates are doubles, so a difference below 1 Hz counts as equal: 44099.9 selects 44100.
        // The first match wins.
        const auto current = device->getCurrentSampleRate();
        const auto rates = device->getAvailableSampleRates();
        bool chosen = false;
        for (int i = 0; i < rates.size(); ++i)
        {
            // Id i + 1 stands for rates[i]; applyAudioSettings uses it to index the device's list,
            // so the order must stay the same.
            sampleRateBox.addItem(juce::String(juce::roundToInt(rates[i])) + " Hz", i + 1);
            if (!chosen && std::abs(rates[i] - current) < 1.0)
            {
                sampleRateBox.setSelectedId(i + 1, juce::dontSendNotification);
                chosen = true;
            }
        }
    }
    else if (const auto rate = deviceManager->getAudioDeviceSetup().sampleRate; rate > 0)
    {
        // With no device open, the rate in the setup is the single entry, and a rate of 0 leaves
        // the box empty.
        sampleRateBox.addItem(juce::String(juce::roundToInt(rate)) + " Hz", 1);
        sampleRateBox.setSelectedId(1, juce::dontSendNotification);
    }
}

void SettingsComponent::updateBufferSizes()
{
    bufferSizeBox.clear(juce::dontSendNotification);
    if (deviceManager == nullptr)
        return;
    if (auto* device = deviceManager->getCurrentAudioDevice())
    {
        // If the current size is not in the list, nothing is selected, and applyAudioSettings then
        // leaves the buffer size alone.
        const auto current = device->getCurrentBufferSizeSamples();
        const auto sizes = device->getAvailableBufferSizes();
        for (int i = 0; i < sizes.size(); ++i)
        {
            bufferSizeBox.addItem(juce::String(sizes[i]) + " samples", i + 1);
            if (sizes[i] == current)
                bufferSizeBox.setSelectedId(i + 1, juce::dontSendNotification);
        }
    }
}

void SettingsComponent::applyAudioSettings()
{
    if (deviceManager == nullptr)
        return;

    // The untouched copy is what tells later whether anything changed.
    auto setup = deviceManager->getAudioDeviceSetup();
    const auto original = setup;
    auto* device = deviceManager->getCurrentAudioDevice();

    followSystemOutput = outputBox.getSelectedId() == 1;
    juce::String target;
    if (followSystemOutput)
    {
        // The system default is looked up afresh; if the driver names none, the open device is
        // kept.
        target = resolveDefaultOutputDeviceName(*deviceManager);
        if (target.isEmpty())
            target = openDeviceName(*deviceManager);
    }
    else
    {
        // With nothing selected in the box, the last preferred device is used instead of an empty
        // text.
        target = outputBox.getSelectedId() > 0 ? outputBox.getText() : preferredOutputDevice;
        preferredOutputDevice = target;
    }

    if (target.isEmpty())
    {
        // No device name could be found, so JUCE picks one itself, with no inputs and up to two
        // outputs. An empty string means success.
        if (deviceManager->initialiseWithDefaultDevices(0, 2).isEmpty())
        {
            followSystemOutput = true;
            updateAudioOutputDevices();
        }
        return;
    }

    bool usesDefaults = false;
    // A rate or buffer size chosen for one device may not exist on another. On a change of device,
    // or when following the system, zeros and the default-channels flag let JUCE choose fitting
    // values.
    if (target != setup.outputDeviceName || followSystemOutput)
    {
        setup.outputDeviceName = target;
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        setup.useDefaultOutputChannels = true;
        usesDefaults = true;
    }
    else if (device != nullptr)
    {
        // Same device as before, so the box ids still match its lists. Index -1, nothing selected,
        // fails the range test and the value in the setup stays.
        const auto rates = device->getAvailableSampleRates();
        const auto sizes = device->getAvailableBufferSizes();
        const int rateIndex = sampleRateBox.getSelectedId() - 1;
        const int sizeIndex = bufferSizeBox.getSelectedId() - 1;
        if (juce::isPositiveAndBelow(rateIndex, rates.size()))
            setup.sampleRate = rates[rateIndex];
        if (juce::isPositiveAndBelow(sizeIndex, sizes.size()))
            setup.bufferSize = sizes[sizeIndex];
        setup.useDefaultOutputChannels = false;
        setup.outputChannels.clear();
        // Mono sets bit 0, stereo bits 0 and 1, so output starts at the device's first channel.
        setup.outputChannels.setRange(0, channelsBox.getSelectedId() == 1 ? 1 : 2, true);
    }

    // If nothing changed, neither the device nor the stored settings are touched.
    if (setup == original)
        return;

    // The second argument marks this as the user's own choice of device. If chosen values are
    // rejected, one more try is made on the same device with its defaults; a setup that already
    // used defaults is not repeated.
    auto error = deviceManager->setAudioDeviceSetup(setup, true);
    if (error.isNotEmpty() && !usesDefaults)
    {
        setup.sampleRate = 0;
        setup.bufferSize = 0;
        setup.useDefaultOutputChannels = true;
        error = deviceManager->setAudioDeviceSetup(setup, true);
    }
    // The output choice is stored only once a device has opened with it, so a failed one does not
    // come back at the next start.
    if (error.isEmpty() && settingsManager != nullptr)
    {
        settingsManager->followSystemAudioOutput = followSystemOutput;
        settingsManager->preferredAudioOutputDevice = preferredOutputDevice;
        settingsManager->saveConfig();
    }
    // Also runs after a failure, so the boxes show the device, rate and size really in use.
    updateAudioOutputDevices();
}

void SettingsComponent::syncToSystemOutputIfNeeded()
{
    if (!followSystemOutput || deviceManager == nullptr)
        return;
    const auto systemDefault = resolveDefaultOutputDeviceName(*deviceManager);
    // Ends the cycle: opening a device sends a change message that leads back here, and by then
    // the names match. It also keeps the timer from reopening the device on each tick.
    if (systemDefault.isEmpty() || systemDefault == openDeviceName(*deviceManager))
        return;
    auto setup = deviceManager->getAudioDeviceSetup();
    setup.outputDeviceName = systemDefault;
    setup.sampleRate = 0;
    setup.bufferSize = 0;
    setup.useDefaultOutputChannels = true;
    // If the new default cannot be opened with these values, JUCE falls back to a default device
    // of its own choice, again without inputs.
    if (deviceManager->setAudioDeviceSetup(setup, true).isNotEmpty())
        deviceManager->initialiseWithDefaultDevices(0, 2);
}

//==============================================================================
void SettingsComponent::comboBoxChanged(juce::ComboBox* box)
{
    // The guard covers the audio boxes alone, since those are the ones refilled while `updating`
    // is set. The other boxes are filled silently.
    const bool audioBox = box == &driverBox || box == &outputBox || box == &sampleRateBox || box == &bufferSizeBox
                          || box == &channelsBox;
    if (audioBox && updating)
        return;

    if (box == &languageBox)
    {
        const int id = languageBox.getSelectedId();
        const auto languages = Localization::getInstance().getAvailableLanguages();
        if (id == 1)
            Localization::detectSystemLanguage();
        else if (id >= 2 && (size_t) (id - 2) < languages.size())
            Localization::getInstance().setLanguage(languages[(size_t) (id - 2)].code);
        else
            return;
        // Saved before the callback, so an owner that reads the settings in it finds the new
        // language.
        saveSettings();
        if (onLanguageChanged)
            onLanguageChanged();
    }
    else if (box == &deviceBox)
    {
        // An unset canChangeDevice allows the change. On refusal the box already shows the new
        // device, so it is put back to the last accepted one along with its GPU list; nothing is
        // saved and no callback fires.
        if (canChangeDevice && !canChangeDevice())
        {
            for (int i = 0; i < deviceBox.getNumItems(); ++i)
                if (deviceBox.getItemText(i) == previousDevice)
                    deviceBox.setSelectedItemIndex(i, juce::dontSendNotification);
            updateGPUDeviceList(currentDevice);
            gpuBox.setSelectedId(gpuDeviceId + 1, juce::dontSendNotification);
            descriptionLabel.setText(refusalText, juce::dontSendNotification);
            updateTabVisibility();
            resized();
            return;
        }
        if (deviceBox.getSelectedId() == 0)
            return;
        // currentDevice must be set first: the visibility update and the save below both read it.
        // Layout follows visibility, because the GPU row may have come or gone.
        currentDevice = deviceBox.getText();
        if (shouldShowGpuDeviceList(currentDevice))
            updateGPUDeviceList(currentDevice);
        updateTabVisibility();
        resized();
        saveSettings();
        showDescriptionFor(currentDevice);
        if (onDeviceSettingsChanged)
            onDeviceSettingsChanged();
        // Updated after the switch is accepted, so a later refusal returns to this device.
        previousDevice = currentDevice;
        previousGpuDeviceId = gpuDeviceId;
    }
    else if (box == &gpuBox)
    {
        if (gpuBox.getSelectedId() == 0)
            return;
        if (!canChangeDevice || canChangeDevice())
        {
            // The item id is one above the GPU index, so id 1 stores 0.
            gpuDeviceId = gpuBox.getSelectedId() - 1;
            saveSettings();
            if (onDeviceSettingsChanged)
                onDeviceSettingsChanged();
        }
        else
        {
            gpuBox.setSelectedId(previousGpuDeviceId + 1, juce::dontSendNotification);
            descriptionLabel.setText(refusalText, juce::dontSendNotification);
        }
    }
    else if (box == &pitchBox)
    {
        const int id = pitchBox.getSelectedId();
        if (id != 1 && id != 2)
            return;
        // Id 1 is stored as 0 for RMVPE and id 2 as 1 for FCPE.
        pitchDetector = id == 1 ? 0 : 1;
        saveSettings();
        if (onPitchDetectorChanged)
            onPitchDetectorChanged(pitchDetector == 0 ? PitchDetectorType::RMVPE : PitchDetectorType::FCPE);
    }
    else if (box == &driverBox)
    {
        const int index = driverBox.getSelectedId() - 1;
        if (deviceManager == nullptr || !juce::isPositiveAndBelow(index, shownDeviceTypes.size()))
            return;
        // Setting the type makes the manager change drivers, so this is skipped when the type is
        // already current. The output list is refilled either way, since names differ between
        // drivers.
        const auto name = shownDeviceTypes[index]->getTypeName();
        if (name != deviceManager->getCurrentAudioDeviceType())
            deviceManager->setCurrentAudioDeviceType(name, true);
        updateAudioOutputDevices();
    }
    else if (box == &outputBox)
    {
        const int id = outputBox.getSelectedId();
        if (id == 0)
            return;
        // applyAudioSettings reads the output box again, so it reaches the same result.
        followSystemOutput = id == 1;
        if (id >= 2)
            preferredOutputDevice = outputBox.getText();
        applyAudioSettings();
    }
    else if (box == &sampleRateBox || box == &bufferSizeBox || box == &channelsBox)
    {
        // One path serves all three boxes, because a setup is applied as a whole: rate, size and
        // channels are read together.
        applyAudioSettings();
    }
}

void SettingsComponent::onDebugToggleClicked(int row)
{
    // JUCE flips the toggle before it calls onClick, so this is already the new state.
    const bool state = debugToggles[(size_t) row].getToggleState();
    debugFlags[(size_t) row] = state;
    if (settingsManager != nullptr)
    {
        // Both tables follow the row order of debugTexts. This writes its one field directly and
        // saves even when no language is selected, unlike saveSettings.
        bool* fields[] = { &settingsManager->showSegmentsDebug, &settingsManager->showGameValuesDebug,
                           &settingsManager->showUvInterpolationDebug, &settingsManager->showActualF0Debug };
        *fields[row] = state;
        settingsManager->saveConfig();
    }
    // Pointers avoid copying the callbacks. An unset one is skipped, and the callback fires even
    // without a settings manager.
    const std::function<void(bool)>* callbacks[] = { &onShowGameChunksChanged, &onShowGameValuesChanged,
                                                     &onShowUvInterpolationChanged, &onShowActualF0Changed };
    if (*callbacks[row])
        (*callbacks[row])(state);
}

void SettingsComponent::changeListenerCallback(juce::ChangeBroadcaster* source)
{
    // Sync comes first, so the refresh below lists the device chosen by it.
    if (deviceManager == nullptr || source != deviceManager)
        return;
    syncToSystemOutputIfNeeded();
    updateAudioOutputDevices();
}

void SettingsComponent::timerCallback()
{
    // Polling catches a change of the system default that no message announced. An explicitly
    // chosen device is left alone.
    if (followSystemOutput)
        syncToSystemOutputIfNeeded();
}

//==============================================================================
void SettingsComponent::resized()
{
    const int W = getWidth();
    const int H = getHeight();
    const int c = W - 32;

    titleLabel.setBounds(16, 16, std::max(0, c), std::min(34, H - 32));
    generalTabButton.setBounds({});
    audioTabButton.setBounds({});
    tabStrip = {};
    secondPanel = {};

    // At 720 by 420 the title covers y 16 to 50, the panel starts at 56 and ends at 404, and rows
    // may use y 68 to 392.
    const int panelTop = titleLabel.getBottom() + 6;
    contentPanel = { 16, panelTop, std::max(0, c), std::max(0, H - 16 - panelTop) };

    const auto columns = computeColumns(W);
    int y = contentPanel.getY() + 12;
    const int rowsBottom = contentPanel.getBottom() - 12;

    auto placeRow = [&](juce::Component& label, juce::Component& control) {
        // A full row is 32 high with 8 below it, and the control is inset by 2 above and below.
        // Near the bottom, rows shrink to what is left, down to 0, instead of running out of the
        // panel.
        const int h = std::max(0, std::min(32, rowsBottom - y));
        label.setBounds(columns.labelX, y, columns.labelWidth, h);
        control.setBounds(columns.controlX, y + 2, columns.controlWidth, h < 5 ? 0 : h - 4);
        y += h + 8;
    };

    if (activeTab == SettingsTab::General)
    {
        placeRow(languageLabel, languageBox);
        placeRow(deviceLabel, deviceBox);
        // A hidden GPU row takes no space, so the rows below move up.
        if (gpuBox.isVisible())
            placeRow(gpuLabel, gpuBox);
        placeRow(pitchLabel, pitchBox);
        for (size_t i = 0; i < debugToggles.size(); ++i)
            placeRow(debugLabels[i], debugToggles[i]);
        const int a = c <= 32 ? 0 : W - 64;
        // The description spans both columns and gets what height is left, up to 56. At 720 by 420
        // with seven rows, y is 68 + 7 * 40 = 348, which leaves 44.
        descriptionLabel.setBounds(32, y, a, std::max(0, std::min(56, rowsBottom - y)));
    }
    else
    {
        placeRow(driverLabel, driverBox);
        placeRow(outputLabel, outputBox);
        placeRow(sampleRateLabel, sampleRateBox);
        placeRow(bufferSizeLabel, bufferSizeBox);
        placeRow(channelsLabel, channelsBox);
    }
}

void SettingsComponent::paint(juce::Graphics& g)
{
    // The component is not opaque: clipping to the rounded shape before filling lets what lies
    // behind show at the corners.
    juce::Path clip;
    clip.addRoundedRectangle(getLocalBounds().toFloat(), cornerRadius);
    g.reduceClipRegion(clip);
    g.fillAll(juce::Colour(0xff232323));

    for (const auto& panel : { contentPanel, tabStrip, secondPanel })
    {
        // resized leaves the strip and the second panel empty, so they are skipped here.
        if (panel.isEmpty())
            continue;
        g.setColour(juce::Colour(0xff151515));
        g.fillRoundedRectangle(panel.toFloat(), 8.0f);
        g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x8c));
        // The outline is drawn half a pixel inwards, which keeps its full width inside the panel.
        g.drawRoundedRectangle(panel.toFloat().reduced(0.5f), 8.0f, 0.75f);
    }
}

//==============================================================================
void SettingsComponent::SettingsLookAndFeel::drawButtonBackground(juce::Graphics& g, juce::Button& button,
                                                                  const juce::Colour& background, bool highlighted,
                                                                  bool down)
{
    // The half-pixel inset puts the one-pixel outline on whole pixels and keeps it from being cut
    // off at the edges.
    const auto bounds = juce::Rectangle<float>(0.5f, 0.5f, (float) button.getWidth() - 1.0f,
                                               (float) button.getHeight() - 1.0f);
    auto colour = background;
    // A pressed button is usually highlighted too, so the pressed state is tested first to get the
    // stronger tint.
    if (down)
        colour = colour.brighter(0.08f);
    else if (highlighted)
        colour = colour.brighter(0.04f);
    g.setColour(colour);
    g.fillRoundedRectangle(bounds, 8.0f);
    // A button without the property reads as false and gets the plain border.
    const bool active = (bool) button.getProperties()["isActiveTab"];
    g.setColour(active ? APP_COLOR_PRIMARY.withAlpha((juce::uint8) 0x9e) : APP_COLOR_BORDER.withAlpha((juce::uint8) 0xbf));
    g.drawRoundedRectangle(bounds, 8.0f, 1.0f);
}

// The height passed in is ignored, so the text has the same size as the setting labels on a button
// of any height.
juce::Font SettingsComponent::SettingsLookAndFeel::getTextButtonFont(juce::TextButton&, int)
{
    return AppFont::getFont(15.0f);
}

juce::Font SettingsComponent::SettingsLookAndFeel::getPopupMenuFont()
{
    return AppFont::getFont(15.0f);
}

juce::Font SettingsComponent::SettingsLookAndFeel::getComboBoxFont(juce::ComboBox&)
{
    return AppFont::getFont(15.0f);
}

juce::Font SettingsComponent::SettingsLookAndFeel::getLabelFont(juce::Label&)
{
    return AppFont::getFont(15.0f);
}
