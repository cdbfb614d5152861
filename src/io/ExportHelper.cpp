/*
 * Collects the export choices in a dialog and supplies the steps that prepare audio for a writer.
 * The dialog's content builds a settings value from its boxes whenever one is needed, and a button
 * press hands the outcome to the callback before the window closes. The other functions keep no
 * state: they name formats, list bit depths, convert channels or rate into a returned buffer, and
 * match a bitrate or an extension against what the caller passes in. A format value outside the
 * table is treated as WAV.
 */
#include "io/ExportHelper.h"

#include "style/Theme.h"

#include <climits>
#include <cmath>
#include <cstdlib>

namespace
{
// FLAC, AIFF and OGG rows: the three names, then the three extensions; WAV is the fallback.
const char* const formatTable[] = { "FLAC", "AIFF", "OGG", "flac", "aiff", "ogg" };

// The table starts at FLAC, so WAV (0) and any value outside the enum fail this test and take the
// caller's WAV fallback.
bool isTableFormat(int format) { return format >= 1 && format <= 3; }

// Returns the ID of one of the four fixed rates. Each threshold lies a little below its rate, so a
// slightly lower project rate still selects it: 44100 passes 43000 and gives 3, 96000 gives 4, and
// anything under 30000 gives 1 (22050).
int rateItemFor(int projectSampleRate)
{
    if (projectSampleRate >= 47000)
        return 4;
    if (projectSampleRate >= 43000)
        return 3;
    if (projectSampleRate >= 30000)
        return 2;
    return 1;
}

// Item IDs follow the order of the list from 1, and currentSettings() and updateBitDepthRow() rely
// on that numbering.
void addRow(juce::Component& owner, juce::Label& label, juce::ComboBox& box, const juce::String& text,
            const juce::StringArray& items, int selectedId, const juce::String& id)
{
    owner.addAndMakeVisible(label);
    owner.addAndMakeVisible(box);
    label.setText(text, juce::dontSendNotification);
    label.setColour(juce::Label::textColourId, APP_COLOR_TEXT_MUTED);
    box.addItemList(items, 1);
    box.setSelectedId(selectedId, juce::dontSendNotification);
    box.setComponentID(id);
}
} // namespace

ExportHelper::ExportSettingsContent::ExportSettingsContent(ResultCallback callback, int projectSampleRate)
    : resultCallback(std::move(callback))
{
    addAndMakeVisible(titleLabel);
    titleLabel.setText("Export Settings", juce::dontSendNotification);
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    titleLabel.setColour(juce::Label::textColourId, APP_COLOR_TEXT_PRIMARY);
    titleLabel.setFont(juce::Font(16.0f, juce::Font::bold));
    titleLabel.setComponentID("titleLabel");

    addRow(*this, formatLabel, formatBox, "Format", { "WAV", "FLAC", "AIFF", "OGG" }, 1, "formatBox");
    addRow(*this, sampleRateLabel, sampleRateBox, "Sample Rate", { "22050", "32000", "44100", "48000" },
           rateItemFor(projectSampleRate), "sampleRateBox");
    addRow(*this, bitDepthLabel, bitDepthBox, "Bit Depth", { "16", "24", "32" }, 1, "bitDepthBox");
    addRow(*this, bitrateLabel, bitrateBox, "Bitrate (kbps)", { "64", "96", "128", "160", "192", "256", "320" }, 5,
           "bitrateBox");
    addRow(*this, channelsLabel, channelsBox, "Channels", { "Mono", "Stereo" }, 1, "channelsBox");

    // Only depths the chosen format's writer accepts stay selectable.
    formatBox.onChange = [this] { updateBitDepthRow(); };
    // The rows were filled without notifications, so the handler has not run yet and the initial
    // format needs this call.
    updateBitDepthRow();

    addAndMakeVisible(cancelButton);
    addAndMakeVisible(exportButton);
    cancelButton.setButtonText("Cancel");
    exportButton.setButtonText("Export");
    cancelButton.setComponentID("cancelButton");
    exportButton.setComponentID("exportButton");
    cancelButton.addListener(this);
    exportButton.addListener(this);

    // Setting the size triggers resized(), so it comes after the children are set up. The height
    // fits exactly: 24 for margins, 34 for the title, five rows of 34, a gap of 12 and 30 for the
    // buttons make 270.
    setSize(420, 270);
}

ExportHelper::ExportSettingsContent::~ExportSettingsContent()
{
    cancelButton.removeListener(this);
    exportButton.removeListener(this);
}

void ExportHelper::ExportSettingsContent::paint(juce::Graphics& g) { g.fillAll(APP_COLOR_SURFACE); }

void ExportHelper::ExportSettingsContent::resized()
{
    auto area = getLocalBounds().reduced(12);
    titleLabel.setBounds(area.removeFromTop(28));
    area.removeFromTop(6);

    const std::pair<juce::Label*, juce::ComboBox*> rows[] = { { &formatLabel, &formatBox },
                                                              { &sampleRateLabel, &sampleRateBox },
                                                              { &bitDepthLabel, &bitDepthBox },
                                                              { &bitrateLabel, &bitrateBox },
                                                              { &channelsLabel, &channelsBox } };
    for (const auto& [label, box] : rows)
    {
        auto row = area.removeFromTop(28);
        label->setBounds(row.removeFromLeft(120));
        box->setBounds(row);
        area.removeFromTop(6);
    }

    area.removeFromTop(12);
    // The width of 190 is two buttons of 90 and the gap of 10 between them.
    auto buttons = area.removeFromTop(30).removeFromRight(190);
    cancelButton.setBounds(buttons.removeFromLeft(90));
    buttons.removeFromLeft(10);
    exportButton.setBounds(buttons.removeFromLeft(90));
}

void ExportHelper::ExportSettingsContent::updateBitDepthRow()
{
    const auto depths = getWritableBitDepths(currentSettings().format);
    // When the depth does not matter the box is disabled but keeps its selection, so
    // currentSettings() still reports a depth.
    bitDepthBox.setEnabled(!depths.isEmpty());
    if (depths.isEmpty())
        return;

    int deepestEnabled = 0;
    for (int id = 1; id <= bitDepthBox.getNumItems(); ++id)
    {
        // IDs count from 1 but item positions from 0, hence the subtraction.
        const bool writable = depths.contains(bitDepthBox.getItemText(id - 1).getIntValue());
        bitDepthBox.setItemEnabled(id, writable);
        if (writable)
            deepestEnabled = id;
    }
    // Going from WAV at 32 bits to FLAC disables item 3, so the selection drops to item 2, 24
    // bits. Returning to WAV enables 32 again but leaves 24 selected.
    if (!bitDepthBox.isItemEnabled(bitDepthBox.getSelectedId()))
        bitDepthBox.setSelectedId(deepestEnabled, juce::dontSendNotification);
}

ExportHelper::ExportSettings ExportHelper::ExportSettingsContent::currentSettings() const
{
    ExportSettings settings;
    const int formatId = formatBox.getSelectedId();
    // Box IDs are one above the enum values: 2 becomes FLAC (1) and 4 becomes OGG (3). ID 1, or 0
    // when nothing is selected, gives WAV.
    settings.format = (formatId >= 2 && formatId <= 4) ? ExportFormat(formatId - 1) : WAV;
    // The numbers are parsed from the item texts, so each text must begin with its number.
    settings.sampleRate = sampleRateBox.getText().getIntValue();
    settings.bitDepth = bitDepthBox.getText().getIntValue();
    settings.bitrateKbps = bitrateBox.getText().getIntValue();
    settings.numChannels = channelsBox.getSelectedId() == 2 ? 2 : 1;
    return settings;
}

void ExportHelper::ExportSettingsContent::buttonClicked(juce::Button* button)
{
    if (button != &exportButton && button != &cancelButton)
        return;

    // Closing deletes this content; keep what is needed on the stack.
    auto callback = resultCallback;
    // An empty optional tells the callback that the user cancelled.
    const std::optional<ExportSettings> result =
        button == &exportButton ? std::optional<ExportSettings>(currentSettings()) : std::nullopt;
    auto* window = findParentComponentOfClass<juce::DialogWindow>();

    if (callback)
        callback(result);
    if (window != nullptr)
        window->exitModalState(0);
}

void ExportHelper::showExportSettingsDialogAsync(juce::Component* parent, int projectSampleRate,
                                                 ResultCallback callback)
{
    juce::DialogWindow::LaunchOptions options;
    // The options own the content and pass it on to the launched window, so nothing here deletes
    // it.
    options.content.setOwned(new ExportSettingsContent(std::move(callback), projectSampleRate));
    options.dialogTitle = "Export Settings";
    options.dialogBackgroundColour = APP_COLOR_SURFACE;
    options.componentToCentreAround = parent;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = false;
    options.resizable = false;
    options.useBottomRightCornerResizer = false;
    options.launchAsync();
}

juce::String ExportHelper::getFormatDisplayName(ExportFormat format)
{
    return isTableFormat(format) ? formatTable[format - 1] : "WAV";
}

juce::String ExportHelper::getFormatExtension(ExportFormat format)
{
    // Extensions sit three entries after the names: FLAC (1) reads entry 0 for its name and entry
    // 3 here.
    return isTableFormat(format) ? formatTable[format + 2] : "wav";
}

juce::String ExportHelper::getFormatWildcard(ExportFormat format) { return "*." + getFormatExtension(format); }

juce::Array<int> ExportHelper::getWritableBitDepths(ExportFormat format)
{
    // JUCE 7's FLAC and AIFF writers refuse 32 bits; its Ogg Vorbis writer ignores the depth.
    switch (int(format))
    {
        case FLAC:
        case AIFF:
            return { 16, 24 };
        case OGG:
            return {};
        // Covers WAV and any value outside the enum, in line with the fallback for names and
        // extensions.
        default:
            return { 16, 24, 32 };
    }
}

// Any numChannels above 1 means stereo and anything else mono. Input without channels gives
// silence of the same length.
juce::AudioBuffer<float> ExportHelper::convertChannels(const juce::AudioBuffer<float>& buffer, int numChannels)
{
    const int n = buffer.getNumSamples();
    const int inputChannels = buffer.getNumChannels();
    juce::AudioBuffer<float> result(numChannels > 1 ? 2 : 1, n);
    result.clear();
    if (n == 0 || inputChannels == 0)
        return result;

    if (numChannels > 1)
    {
        result.copyFrom(0, 0, buffer, 0, 0, n);
        // Mono input fills both sides. From input with more than two channels only the first two
        // are kept, whereas the mono mix below uses all of them.
        result.copyFrom(1, 0, buffer, inputChannels > 1 ? 1 : 0, 0, n);
        return result;
    }

    if (inputChannels == 1)
    {
        result.copyFrom(0, 0, buffer, 0, 0, n);
        return result;
    }
    // Averaging keeps the mix within the range of its inputs: 0.5 and 1.0 give 0.75, not 1.5.
    const float scale = 1.0f / float(juce::jmax(1, inputChannels));
    float* out = result.getWritePointer(0);
    for (int i = 0; i < n; ++i)
    {
        float sum = 0.0f;
        for (int ch = 0; ch < inputChannels; ++ch)
            sum += buffer.getSample(ch, i);
        out[i] = sum * scale;
    }
    return result;
}

juce::AudioBuffer<float> ExportHelper::resampleAudio(const juce::AudioBuffer<float>& buffer, int fromRate, int toRate)
{
    // A rate below 1 gives no usable ratio, so the audio comes back unchanged, as it does for
    // equal rates.
    if (fromRate == toRate || fromRate < 1 || toRate < 1)
        return buffer;

    const double ratio = double(fromRate) / double(toRate);
    const int inputLength = buffer.getNumSamples();
    // The ratio counts input samples per output sample: 1000 samples from 44100 to 22050 Hz give a
    // ratio of 2 and 500 samples. The minimum of 1 means that empty input yields one silent
    // sample.
    const int outputLength = juce::jmax(1, int(std::round(double(inputLength) / ratio)));
    const int channels = juce::jmax(1, buffer.getNumChannels());
    juce::AudioBuffer<float> result(channels, outputLength);
    result.clear();
    if (buffer.getNumChannels() == 0 || inputLength == 0)
        return result;

    // The interpolator reads ahead of its position: pad the input so it never reads past the end.
    const int needed = int(std::ceil(double(outputLength) * ratio)) + 8;
    // A steep reduction can need less than the input holds: 1000 samples from 44100 to 100 Hz make
    // 2 outputs and a need of 890, yet the copy below still writes 1000.
    juce::AudioBuffer<float> padded(1, juce::jmax(needed, inputLength));
    juce::LagrangeInterpolator interpolator;
    for (int ch = 0; ch < channels; ++ch)
    {
        padded.clear();
        padded.copyFrom(0, 0, buffer, ch, 0, inputLength);
        // The interpolator remembers the last samples it was fed; without the reset the end of one
        // channel would leak into the start of the next.
        interpolator.reset();
        interpolator.process(ratio, padded.getReadPointer(0), result.getWritePointer(ch), outputLength);
    }
    return result;
}

// Compares the first number in each option's text with the bitrate and returns the index of the
// nearest. Options without digits are skipped. The result is 0 when none has a number, even for an
// empty list, so the caller must check the list before indexing it.
int ExportHelper::chooseQualityIndex(const juce::StringArray& qualityOptions, int bitrateKbps)
{
    int result = 0;
    long long best = LLONG_MAX;
    for (int i = 0; i < qualityOptions.size(); ++i)
    {
        const auto& option = qualityOptions[i];
        int start = 0;
        while (start < option.length() && !juce::CharacterFunctions::isDigit(option[start]))
            ++start;
        if (start == option.length())
            continue;
        // Capping at INT_MAX after every digit keeps a long run of digits from overflowing.
        long long value = 0;
        for (int k = start; k < option.length() && juce::CharacterFunctions::isDigit(option[k]); ++k)
            value = juce::jmin(value * 10 + (option[k] - '0'), (long long) INT_MAX);
        const long long distance = std::llabs(value - bitrateKbps);
        // The strict comparison lets the earlier option win a tie: for 96, "64" and "128" are both
        // 32 away and "64" is chosen.
        if (distance < best)
        {
            best = distance;
            result = i;
        }
    }
    return result;
}

// Leading dots and letter case are ignored, so "wav" and ".WAV" find the same format, and the
// first registered match wins. The manager still owns the returned format; nullptr means that no
// format matches.
juce::AudioFormat* ExportHelper::findFormatForExtension(juce::AudioFormatManager& manager, const juce::String& extension)
{
    const auto wanted = extension.trimCharactersAtStart(".");
    for (int i = 0; i < manager.getNumKnownFormats(); ++i)
    {
        auto* format = manager.getKnownFormat(i);
        for (const auto& candidate : format->getFileExtensions())
            if (candidate.trimCharactersAtStart(".").equalsIgnoreCase(wanted))
                return format;
    }
    return nullptr;
}
