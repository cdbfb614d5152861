// Audio export: the modal "Export Settings" dialog, the names, extensions and filters of the four
// export formats, the channel conversion and resampling applied before writing, the choice of a
// compressed format's quality option and the lookup of a registered format by extension.
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <optional>

class ExportHelper
{
public:
    ExportHelper() = delete;

    enum ExportFormat : int
    {
        WAV = 0,
        FLAC = 1,
        AIFF = 2,
        OGG = 3
    };

    struct ExportSettings
    {
        ExportFormat format = WAV;
        int sampleRate = 44100;
        int numChannels = 1;
        int bitDepth = 16;
        int bitrateKbps = 192;
    };

    using ResultCallback = std::function<void(std::optional<ExportSettings>)>;

    // The dialog's content. Children carry component IDs named like their members, for tests.
    class ExportSettingsContent : public juce::Component, private juce::Button::Listener
    {
    public:
        ExportSettingsContent(ResultCallback callback, int projectSampleRate);
        ~ExportSettingsContent() override;

        void paint(juce::Graphics& g) override;
        void resized() override;

    private:
        void buttonClicked(juce::Button* button) override;
        void updateBitDepthRow();
        ExportSettings currentSettings() const;

        ResultCallback resultCallback;
        juce::Label titleLabel;
        juce::Label formatLabel, sampleRateLabel, bitDepthLabel, bitrateLabel, channelsLabel;
        juce::ComboBox formatBox, sampleRateBox, bitDepthBox, bitrateBox, channelsBox;
        juce::TextButton cancelButton, exportButton;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ExportSettingsContent)
    };

    // Launches the dialog and returns at once; `callback` runs later on the message thread, at most
    // once (never when Escape closes the window).
    static void showExportSettingsDialogAsync(juce::Component* parent, int projectSampleRate, ResultCallback callback);

    static juce::String getFormatDisplayName(ExportFormat format);
    static juce::String getFormatExtension(ExportFormat format);
    static juce::String getFormatWildcard(ExportFormat format);

    // The bit depths JUCE's writer of the format accepts among 16, 24 and 32; empty for a format
    // whose writer ignores the depth (Ogg Vorbis).
    static juce::Array<int> getWritableBitDepths(ExportFormat format);

    static juce::AudioBuffer<float> convertChannels(const juce::AudioBuffer<float>& buffer, int numChannels);
    static juce::AudioBuffer<float> resampleAudio(const juce::AudioBuffer<float>& buffer, int fromRate, int toRate);
    static int chooseQualityIndex(const juce::StringArray& qualityOptions, int bitrateKbps);
    static juce::AudioFormat* findFormatForExtension(juce::AudioFormatManager& manager, const juce::String& extension);
};
