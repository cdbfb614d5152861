// The export dialog's content without a window (layout, preselection, results, the bit-depth row
// following the format), the format utilities, and every format and depth the dialog allows
// written and read back by soxi and sox.

#include "io/ExportHelper.h"

#include "IoTestSupport.h"

#include <gtest/gtest.h>

namespace
{
using Content = ExportHelper::ExportSettingsContent;
using Result = std::optional<ExportHelper::ExportSettings>;

// Holds the dialog content without a window and gathers what its callback delivers, so a test sets
// boxes and clicks buttons by component ID, then reads results. The callback captures this, so the
// object has to stay where it was built.
struct Dialog
{
    explicit Dialog(int rate = 44100)
        : content([this](Result r) { results.push_back(r); }, rate)
    {
    }

    // The id must name a direct child of content that is a ComboBox; findChildWithID does not look
    // into grandchildren. The same holds for button() and its type.
    juce::ComboBox& box(const char* id) { return *dynamic_cast<juce::ComboBox*>(content.findChildWithID(id)); }
    juce::Button& button(const char* id) { return *dynamic_cast<juce::Button*>(content.findChildWithID(id)); }
    juce::Rectangle<int> bounds(const char* id) { return content.findChildWithID(id)->getBounds(); }

    // Declared before content so that it is built first and destroyed last: the callback can push
    // into it for as long as content lives. An empty optional records a cancel.
    std::vector<Result> results;
    Content content;
};

// Reads the depths back as numbers from the item texts. An empty list means the whole box is
// disabled, which the round-trip test takes as a format that ignores the depth. Items are read by
// index, but isItemEnabled wants an ID, hence getItemId.
std::vector<int> enabledDepths(juce::ComboBox& box)
{
    std::vector<int> depths;
    if (!box.isEnabled())
        return depths;
    for (int i = 0; i < box.getNumItems(); ++i)
        if (box.isItemEnabled(box.getItemId(i)))
            depths.push_back(box.getItemText(i).getIntValue());
    return depths;
}

// The main view's writer steps: format by extension, depth, quality option for compressed ones.
bool writeLikeTheMainView(const juce::AudioBuffer<float>& buffer, const ExportHelper::ExportSettings& settings,
                          const juce::File& file)
{
    // The manager owns the formats it registers, so the format pointer below is good only while
    // this local lives.
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    auto* format = ExportHelper::findFormatForExtension(manager, ExportHelper::getFormatExtension(settings.format));
    if (format == nullptr)
        return false;
    // The writer takes an index into the format's quality options, not a bitrate, so the kbps
    // setting has to be mapped first. Uncompressed formats get 0.
    const int quality = format->isCompressed()
                            ? ExportHelper::chooseQualityIndex(format->getQualityOptions(), settings.bitrateKbps)
                            : 0;
    // FileOutputStream appends to a file that already exists, so the caller must pass a path not
    // yet written.
    auto stream = std::make_unique<juce::FileOutputStream>(file);
    // A null writer means the format refused the rate, channel count or depth. The stream then
    // still belongs to the unique_ptr, which is why release() waits for the null check; releasing
    // earlier would leak it, and not releasing after success would delete it twice.
    std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
        stream.get(), settings.sampleRate, (unsigned int) buffer.getNumChannels(), settings.bitDepth, {}, quality));
    if (writer != nullptr)
        stream.release(); // the writer owns it
    // The writer is destroyed on return, which finishes the file and closes the stream, so the
    // caller can read the file straight away.
    return writer != nullptr && writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
}

using ExportHelperTest = io_test::MessageLoopTest;
} // namespace

TEST_F(ExportHelperTest, ContentLaysOutTheStatedRectangles)
{
    Dialog dialog;
    EXPECT_EQ(dialog.content.getWidth(), 420);
    EXPECT_EQ(dialog.content.getHeight(), 270);
    EXPECT_EQ(dialog.bounds("titleLabel"), juce::Rectangle<int>(12, 12, 396, 28));
    const char* boxes[] = { "formatBox", "sampleRateBox", "bitDepthBox", "bitrateBox", "channelsBox" };
    // Rows are 28 high with a gap of 6, giving the step of 34: the last row starts at 46 + 34 * 4
    // = 182 and ends at 210, above the buttons at 228. Boxes and the export button share the right
    // edge 408, which leaves the margin of 12 in a width of 420.
    for (int row = 0; row < 5; ++row)
        EXPECT_EQ(dialog.bounds(boxes[row]), juce::Rectangle<int>(132, 46 + 34 * row, 276, 28)) << boxes[row];
    EXPECT_EQ(dialog.bounds("cancelButton"), juce::Rectangle<int>(218, 228, 90, 30));
    EXPECT_EQ(dialog.bounds("exportButton"), juce::Rectangle<int>(318, 228, 90, 30));
}

TEST_F(ExportHelperTest, SampleRateIsPreselectedFromTheProjectRate)
{
    // The choice goes by thresholds, not by the nearest rate: 46999 is closer to 48000 but still
    // shows 44100, and 47000 is where 48000 begins. Zero and negative rates end up at 22050.
    const std::pair<int, const char*> cases[] = { { 44100, "44100" }, { 46999, "44100" }, { 47000, "48000" },
                                                  { 42999, "32000" }, { 29999, "22050" }, { 0, "22050" },
                                                  { -5, "22050" } };
    for (const auto& [rate, shown] : cases)
        EXPECT_EQ(Dialog(rate).box("sampleRateBox").getText(), shown) << rate;
}

TEST_F(ExportHelperTest, ButtonsReportTheSettingsOrNothing)
{
    Dialog untouched;
    // triggerClick only posts the click, so the result arrives once the message loop has been
    // pumped.
    untouched.button("exportButton").triggerClick();
    ASSERT_TRUE(io_test::pumpUntil([&] { return untouched.results.size() == 1; }));
    ASSERT_TRUE(untouched.results[0].has_value());
    const auto& s = *untouched.results[0];
    EXPECT_EQ(s.format, ExportHelper::WAV);
    EXPECT_EQ(s.sampleRate, 44100);
    EXPECT_EQ(s.numChannels, 1);
    EXPECT_EQ(s.bitDepth, 16);
    EXPECT_EQ(s.bitrateKbps, 192);

    Dialog flacStereo;
    flacStereo.box("formatBox").setSelectedId(2, juce::sendNotificationSync);
    flacStereo.box("channelsBox").setSelectedId(2, juce::sendNotificationSync);
    flacStereo.button("exportButton").triggerClick();
    ASSERT_TRUE(io_test::pumpUntil([&] { return flacStereo.results.size() == 1; }));
    EXPECT_EQ(flacStereo.results[0]->format, ExportHelper::FLAC);
    EXPECT_EQ(flacStereo.results[0]->numChannels, 2);

    // Cancel does make a call, with an empty optional, so the wait is for one result and not for
    // silence.
    Dialog cancelled;
    cancelled.button("cancelButton").triggerClick();
    ASSERT_TRUE(io_test::pumpUntil([&] { return cancelled.results.size() == 1; }));
    EXPECT_FALSE(cancelled.results[0].has_value());
}

TEST_F(ExportHelperTest, BitDepthRowOffersOnlyWhatTheFormatsWriterAccepts)
{
    Dialog dialog;
    auto& format = dialog.box("formatBox");
    auto& depth = dialog.box("bitDepthBox");
    EXPECT_EQ(enabledDepths(depth), (std::vector<int> { 16, 24, 32 }));

    // Starts from the deepest entry, 32, so that the switch to FLAC has to move the selection. The
    // synchronous notification lets the depth row update before setSelectedId returns, so the
    // checks need no pumping.
    depth.setSelectedId(3);
    format.setSelectedId(2, juce::sendNotificationSync); // FLAC: 32 is not writable, the deepest left is chosen
    EXPECT_EQ(enabledDepths(depth), (std::vector<int> { 16, 24 }));
    EXPECT_EQ(depth.getText(), "24");
    format.setSelectedId(3, juce::sendNotificationSync); // AIFF
    EXPECT_EQ(enabledDepths(depth), (std::vector<int> { 16, 24 }));
    format.setSelectedId(4, juce::sendNotificationSync); // OGG ignores the depth
    EXPECT_FALSE(depth.isEnabled());
    format.setSelectedId(1, juce::sendNotificationSync);
    EXPECT_EQ(enabledDepths(depth), (std::vector<int> { 16, 24, 32 }));
    // Going back to WAV enables 32 again but does not restore it; the 24 chosen for FLAC stays.
    EXPECT_EQ(depth.getText(), "24");
}

TEST_F(ExportHelperTest, EveryFormatAndDepthTheDialogAllowsIsWrittenAndReadBack)
{
    // The source rate equals the dialog's rate below, so resampling keeps the 24000 frames and the
    // file can be compared with the source sample by sample.
    const auto source = io_test::sines(2, 24000, 48000);
    for (int formatId = 1; formatId <= 4; ++formatId)
    {
        Dialog dialog(48000);
        dialog.box("formatBox").setSelectedId(formatId, juce::sendNotificationSync);
        dialog.box("channelsBox").setSelectedId(2, juce::sendNotificationSync);
        auto depths = enabledDepths(dialog.box("bitDepthBox"));
        const bool depthIgnored = depths.empty();
        // With the depth row disabled there is still one pass, using the depth the box shows,
        // because the reported settings carry that value too.
        if (depthIgnored)
            depths.push_back(dialog.box("bitDepthBox").getText().getIntValue());

        for (const int depth : depths)
        {
            auto& depthBox = dialog.box("bitDepthBox");
            for (int i = 0; i < depthBox.getNumItems(); ++i)
                if (depthBox.getItemText(i).getIntValue() == depth)
                    depthBox.setSelectedId(depthBox.getItemId(i));
            // One dialog is clicked once per depth and its results pile up, so the wait is for
            // growth rather than for a fixed count.
            const auto before = dialog.results.size();
            dialog.button("exportButton").triggerClick();
            ASSERT_TRUE(io_test::pumpUntil([&] { return dialog.results.size() > before; }));
            const auto settings = *dialog.results.back();
            ASSERT_EQ(settings.bitDepth, depth);

            const auto name = ExportHelper::getFormatDisplayName(settings.format) + " " + juce::String(depth);
            SCOPED_TRACE(name);
            // Depth and extension together make each name unique, so no pass writes onto an
            // earlier file.
            const auto file = folder / ("out" + juce::String(depth) + "." + ExportHelper::getFormatExtension(settings.format));
            const auto converted = ExportHelper::convertChannels(source, settings.numChannels);
            const auto resampled = ExportHelper::resampleAudio(converted, 48000, settings.sampleRate);
            ASSERT_TRUE(writeLikeTheMainView(resampled, settings, file));

            // soxi's type names match the extensions except for Ogg, which it reports as vorbis.
            EXPECT_EQ(io_test::soxi(file, "-t"), ExportHelper::getFormatExtension(settings.format).replace("ogg", "vorbis"));
            EXPECT_EQ(io_test::soxi(file, "-r"), "48000");
            EXPECT_EQ(io_test::soxi(file, "-c"), "2");
            EXPECT_EQ(io_test::soxi(file, "-s"), "24000");
            if (!depthIgnored)
            {
                EXPECT_EQ(io_test::soxi(file, "-b"), juce::String(depth));
            }

            const auto back = io_test::readWithSox(file, 2);
            ASSERT_EQ(back.getNumSamples(), 24000);
            // One quantisation step plus a small margin: 16 bits give 1 / 32768, about 3.1e-5.
            // Depth is capped at 24 because the float samples compared here carry no more
            // precision, so 32 gets the same limit as 24. The lossy format gets a flat 0.05
            // against a peak of 0.4.
            const double tolerance = depthIgnored ? 0.05 : 1.0 / (1 << (juce::jmin(depth, 24) - 1)) + 1e-6;
            double worst = 0.0;
            // Leaves out 1000 frames at either end, so what a codec does at the edges does not
            // count.
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 1000; i < 23000; ++i)
                    worst = juce::jmax(worst, double(std::abs(back.getSample(ch, i) - source.getSample(ch, i))));
            EXPECT_LE(worst, tolerance);
        }
    }
}

TEST(ExportHelperUtilities, FormatNamesExtensionsAndWildcards)
{
    using EH = ExportHelper;
    // Values outside the enum, above or below, fall back to WAV.
    const auto seven = EH::ExportFormat(7), minusOne = EH::ExportFormat(-1);
    EXPECT_EQ(EH::getFormatDisplayName(seven), "WAV");
    EXPECT_EQ(EH::getFormatExtension(minusOne), "wav");
    EXPECT_EQ(EH::getFormatDisplayName(EH::FLAC), "FLAC");
    EXPECT_EQ(EH::getFormatExtension(EH::AIFF), "aiff");
    EXPECT_EQ(EH::getFormatWildcard(EH::OGG), "*.ogg");
    EXPECT_EQ(EH::getFormatWildcard(EH::WAV), "*.wav");

    // The lookup accepts an extension with or without the dot and in either case, and gives null
    // when no registered format matches, so callers must check.
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    EXPECT_EQ(EH::findFormatForExtension(manager, "flac")->getFormatName(), "FLAC file");
    EXPECT_EQ(EH::findFormatForExtension(manager, ".FLAC")->getFormatName(), "FLAC file");
    EXPECT_EQ(EH::findFormatForExtension(manager, "mid"), nullptr);
    juce::AudioFormatManager empty;
    EXPECT_EQ(EH::findFormatForExtension(empty, "wav"), nullptr);

    // 160 is 32 away from both 128 and 192, and the tie goes to the earlier option, index 1. An
    // empty list or options without numbers give 0.
    EXPECT_EQ(EH::chooseQualityIndex({ "64 kbps", "128 kbps", "192 kbps" }, 160), 1);
    EXPECT_EQ(EH::chooseQualityIndex({}, 160), 0);
    EXPECT_EQ(EH::chooseQualityIndex({ "fast", "best" }, 160), 0);
    juce::OggVorbisAudioFormat ogg;
    for (const int kbps : { 64, 96, 128, 160, 192, 256, 320 })
        EXPECT_EQ(ogg.getQualityOptions()[EH::chooseQualityIndex(ogg.getQualityOptions(), kbps)], juce::String(kbps) + " kbps");
    // FLAC's options are small compression levels rather than bitrates, so 64 lies nearest the
    // last and highest one.
    juce::FlacAudioFormat flac;
    EXPECT_EQ(EH::chooseQualityIndex(flac.getQualityOptions(), 64), flac.getQualityOptions().size() - 1);
}

TEST(ExportHelperUtilities, ChannelConversionAndResampling)
{
    // Samples are (ch + 1) * (i + 1), so frame 1 holds 2, 4 and 6, whose mean is 4.
    juce::AudioBuffer<float> three(3, 2);
    for (int ch = 0; ch < 3; ++ch)
        for (int i = 0; i < 2; ++i)
            three.setSample(ch, i, float(ch + 1) * (i + 1));
    const auto mean = ExportHelper::convertChannels(three, 1);
    ASSERT_EQ(mean.getNumChannels(), 1);
    EXPECT_FLOAT_EQ(mean.getSample(0, 1), 4.0f);

    const auto stereoMix = ExportHelper::convertChannels(io_test::sines(2, 10, 100), 1);
    const auto stereo = io_test::sines(2, 10, 100);
    EXPECT_FLOAT_EQ(stereoMix.getSample(0, 3), (stereo.getSample(0, 3) + stereo.getSample(1, 3)) * 0.5f);

    const auto dual = ExportHelper::convertChannels(io_test::sines(1, 10, 100), 2);
    EXPECT_EQ(dual.getNumChannels(), 2);
    EXPECT_EQ(dual.getSample(1, 4), dual.getSample(0, 4));
    // Going from four channels to two keeps the first two as they are and drops the rest; nothing
    // is mixed.
    const auto four = io_test::sines(4, 10, 100);
    const auto firstTwo = ExportHelper::convertChannels(four, 2);
    EXPECT_EQ(firstTwo.getSample(1, 4), four.getSample(1, 4));
    EXPECT_EQ(ExportHelper::convertChannels(juce::AudioBuffer<float>(2, 0), 1).getNumSamples(), 0);

    EXPECT_EQ(ExportHelper::resampleAudio(io_test::sines(1, 44100, 44100), 44100, 48000).getNumSamples(), 48000);
    // One frame scales to 1 * 22050 / 48000, about 0.46, yet one frame must remain. A target rate
    // of 0 leaves the length at 100.
    EXPECT_EQ(ExportHelper::resampleAudio(io_test::sines(1, 1, 48000), 48000, 22050).getNumSamples(), 1);
    EXPECT_EQ(ExportHelper::resampleAudio(io_test::sines(2, 100, 48000), 48000, 0).getNumSamples(), 100);
    // A tone keeps its level through the interpolator.
    const auto resampled = ExportHelper::resampleAudio(io_test::sines(1, 48000, 48000), 48000, 44100);
    // Skips the first 100 frames, where the interpolator is starting up, and runs to the end: 100
    // + 44000 = 44100. The RMS check, about 0.283 for a sine of peak 0.4, catches a loss of level
    // that a single high peak would hide.
    EXPECT_NEAR(resampled.getMagnitude(0, 100, 44000), 0.4f, 2e-3f);
    EXPECT_NEAR(resampled.getRMSLevel(0, 100, 44000), 0.4f / std::sqrt(2.0f), 2e-3f);
}
