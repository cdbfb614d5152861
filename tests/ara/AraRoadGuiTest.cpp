// The road of one region edit driven by the fake ARA host, with the real processor and editor on a
// display: a source holding a melody made here, a region of it at 5 s that the host selects, the
// editor showing the region's analysed project there, one note raised a semitone with the roll's
// key, the render heard through the playback renderer (the raised note inside the edited range,
// the source elsewhere), and the document archive restored into a fresh document controller and
// processor that plays the same. Each step leaves a picture in <build>/gallery/ara-road-*.png.

#include "FakeAraHost.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "io/IoTestSupport.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/VocalithAudioProcessor.h"
#include "plugin/VocalithAudioProcessorEditor.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"
#include "support/Gallery.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace ara_test;
using message_loop::pumpUntil;

namespace
{
using plugin_test::FixedPlayHead;
using plugin_test::StandaloneLike;

constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr double kRegionStart = 5.0;
constexpr int kAnalysisTimeoutMs = 180000;
const std::vector<float> kMelody { 57.0f, 60.0f, 64.0f, 62.0f, 59.0f };
constexpr size_t kRaised = 2; // the note the road raises

// The editor as it is painted, into <build>/gallery/<name>.png.
void picture(juce::Component& editor, const juce::String& name)
{
    message_loop::drain();
    gallery::save(editor, name + ".png");
}

// Sawtooth tones with gaps long enough that a render of one note stops inside them.
juce::File makeMelody(const TemporaryFolder& folder)
{
    juce::StringArray concat { "sox" };
    for (size_t i = 0; i < kMelody.size(); ++i)
    {
        const auto tone = folder / ("tone" + juce::String(static_cast<int>(i)) + ".wav");
        const double hz = 440.0 * std::exp2((kMelody[i] - 69.0) / 12.0);
        EXPECT_EQ(io_test::runTool({ "sox", "-n", "-r", "44100", "-c", "1", "-b", "16", tone.getFullPathName(), "synth",
                                     "0.45", "sawtooth", juce::String(hz, 3), "lowpass", "3000", "vol", "0.3", "fade",
                                     "0.01", "0.45", "0.02", "pad", "0.2", "0.35" })
                      .exitCode,
                  0);
        concat.add(tone.getFullPathName());
    }
    const auto out = folder / "voice.wav";
    concat.add(out.getFullPathName());
    EXPECT_EQ(io_test::runTool(concat).exitCode, 0);
    return out;
}

juce::AudioBuffer<float> readWav(const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    const std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    juce::AudioBuffer<float> audio;
    if (reader == nullptr)
        return audio;
    audio.setSize(static_cast<int>(reader->numChannels), static_cast<int>(reader->lengthInSamples));
    reader->read(&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

double noteSeconds(int frame)
{
    return frame * 512.0 / kRate;
}

// Median pitch in cents (re 440 Hz) over the middle half of [from, to) samples of a signal; NaN
// where nothing periodic is found.
double medianCents(const std::vector<float>& x, juce::int64 from, juce::int64 to)
{
    PitchTracker tracker;
    std::vector<double> found;
    const auto quarter = (to - from) / 4;
    for (auto c = from + quarter; c < to - quarter; c += 256)
        if (const double hz = tracker.estimate(x, static_cast<size_t>(c)); hz > 0.0 && tracker.aperiodicity() < 0.3)
            found.push_back(1200.0 * std::log2(hz / 440.0));
    if (found.empty())
        return std::nan("");
    std::nth_element(found.begin(), found.begin() + static_cast<long>(found.size() / 2), found.end());
    return found[found.size() / 2];
}

// One document of the fake host: a source holding the melody, its modification and a region of
// all of it at 5 s, and the real processor bound to it, playing the region at the source's rate.
struct Document
{
    explicit Document(const juce::AudioBuffer<float>& voice)
    {
        source = host.addSource("voice", kRate, voice);
        modification = host.addModification(source, "voice-m");
        sequence = host.addSequence("vocals");
        region = host.addRegion(modification, sequence, kRegionStart, voice.getNumSamples() / kRate);
    }

    void bindProcessor()
    {
        processor = host.playingProcessor(region, playHead, kRate, kBlock);
    }

    MainComponent& openEditor()
    {
        editor.reset(dynamic_cast<VocalithAudioProcessorEditor*>(processor->createEditor()));
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        message_loop::drain();
        return *dynamic_cast<MainComponent*>(editor->getMainView());
    }

    // The host selects the region in its arrangement.
    void selectRegion()
    {
        processor->getEditorView()->notifySelection(ara::ARAViewSelection({ region }, {}));
        message_loop::drain();
    }

    // What the processor plays, channel 0, from `from` to `to` seconds of host time.
    std::vector<float> play(double from, double to)
    {
        std::vector<float> out;
        juce::MidiBuffer midi;
        const auto first = static_cast<juce::int64>(from * kRate);
        const auto last = static_cast<juce::int64>(to * kRate);
        for (auto at = first; at < last; at += kBlock)
        {
            playHead.info.setIsPlaying(true);
            playHead.info.setTimeInSamples(at);
            playHead.info.setTimeInSeconds(static_cast<double>(at) / kRate);
            juce::AudioBuffer<float> block(2, kBlock);
            block.clear();
            processor->processBlock(block, midi);
            out.insert(out.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
        }
        // The host stops, so the view shows a stopped transport again.
        playHead.info.setIsPlaying(false);
        juce::AudioBuffer<float> stopped(2, kBlock);
        processor->processBlock(stopped, midi);
        message_loop::drain();
        return out;
    }

    ~Document()
    {
        editor.reset();
        message_loop::drain();
        if (processor != nullptr)
        {
            processor->releaseResources();
            processor->setPlayHead(nullptr);
        }
        processor.reset();
    }

    FakeAraHost host;
    FixedPlayHead playHead;
    ara::ARAAudioSource* source = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARARegionSequence* sequence = nullptr;
    ara::ARAPlaybackRegion* region = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    std::unique_ptr<VocalithAudioProcessorEditor> editor;
};

struct AraRoad : testing::Test
{
    AraRoad()
    {
        // Only the build's models: nothing installed on the machine, settings of the test's own.
        env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
        env.set("XDG_CONFIG_HOME", folder.makeFolder("config").getFullPathName().toStdString());
        juce::MessageManager::getInstance();
    }

    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI gui;
    TemporaryFolder folder;
    ScopedEnvironment env;
};
} // namespace

TEST_F(AraRoad, SelectEditRenderPlayStoreAndRestore)
{
    HOST_TOOLS_REQUIRED(); // the melody is made by sox
    const auto wav = makeMelody(folder);
    const auto voice = readWav(wav);
    ASSERT_GT(voice.getNumSamples(), 0);
    const double regionEnd = kRegionStart + voice.getNumSamples() / kRate;
    const auto sourceAt = [&](double hostSeconds) {
        const auto i = static_cast<int>(std::llround((hostSeconds - kRegionStart) * kRate));
        return i >= 0 && i < voice.getNumSamples() ? voice.getSample(0, i) : 0.0f;
    };

    Document document(voice);
    document.bindProcessor();
    auto& view = document.openEditor();
    const auto key = vocalithRegionKey(document.region);

    // 1. The host selects the region: it is analysed, and the editor shows the analysed project
    // at 5 s.
    document.selectRegion();
    auto& regions = document.processor->getAraRegions();
    ASSERT_EQ(regions.getActiveKey(), key);
    ASSERT_TRUE(pumpUntil([&] { return regions.activeHasProject && regions.hasProject(key); }, kAnalysisTimeoutMs));
    message_loop::drain();
    ASSERT_NE(view.getProject(), nullptr);
    auto& shown = *view.getProject();
    ASSERT_EQ(shown.notes.size(), kMelody.size());
    EXPECT_DOUBLE_EQ(shown.audioData.timelineOffsetSeconds, kRegionStart);
    for (size_t i = 0; i < kMelody.size(); ++i)
    {
        EXPECT_NEAR(shown.notes[i].midiNote, kMelody[i], 0.5) << "note " << i;
        EXPECT_GT(noteSeconds(shown.notes[i].startFrame), kRegionStart) << "note " << i;
    }
    auto& roll = view.getPianoRoll();
    const double firstShown = roll.xToTime(static_cast<float>(roll.getScrollX()));
    EXPECT_LE(firstShown, kRegionStart);
    EXPECT_GT(firstShown + roll.xToTime(static_cast<float>(roll.getVisibleContentWidth())), kRegionStart + 1.0);
    picture(*document.editor, "ara-road-1-region-selected");

    // Before the edit the region plays its source.
    const auto before = document.play(kRegionStart - 0.5, regionEnd + 0.5);
    for (size_t i = 0; i < before.size(); i += 97)
        ASSERT_FLOAT_EQ(before[i], sourceAt(kRegionStart - 0.5 + static_cast<double>(i) / kRate)) << "sample " << i;

    // 2. The raised note: selected, then the roll's up key.
    shown.deselectAllNotes();
    shown.notes[kRaised].selected = true;
    const auto raised = shown.notes[kRaised];
    ASSERT_TRUE(roll.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    EXPECT_FLOAT_EQ(shown.notes[kRaised].midiNote, raised.midiNote + 1.0f);
    picture(*document.editor, "ara-road-2-note-raised");

    // 3. The render: filed as the region's processed audio, and the view's notes take its clips.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return document.modification->hasProcessedAudioForRegion(key) && !shown.hasDirtyNotes()
                   && !shown.notes[kRaised].synthWaveform.empty();
        },
        kAnalysisTimeoutMs));
    picture(*document.editor, "ara-road-3-rendered");

    // The playback renderer plays the raised note a semitone up and the others as recorded; away
    // from the edited range the samples are the source's own.
    const auto after = document.play(kRegionStart - 0.5, regionEnd + 0.5);
    ASSERT_EQ(after.size(), before.size());
    const auto sampleOf = [](double hostSeconds) { return static_cast<juce::int64>((hostSeconds - kRegionStart + 0.5) * kRate); };
    for (size_t i = 0; i < kMelody.size(); ++i)
    {
        const auto from = sampleOf(noteSeconds(shown.notes[i].startFrame));
        const auto to = sampleOf(noteSeconds(shown.notes[i].endFrame));
        const double shift = medianCents(after, from, to) - medianCents(before, from, to);
        if (i == kRaised)
            EXPECT_NEAR(shift, 100.0, 20.0) << "the raised note";
        else
            EXPECT_NEAR(shift, 0.0, 20.0) << "note " << i;
    }
    for (const size_t far : { size_t { 0 }, kMelody.size() - 1 })
    {
        const auto from = sampleOf(noteSeconds(shown.notes[far].startFrame));
        const auto to = sampleOf(noteSeconds(shown.notes[far].endFrame));
        for (auto s = from; s < to; ++s)
            ASSERT_NEAR(after[static_cast<size_t>(s)], before[static_cast<size_t>(s)], 1e-6) << "note " << far << ", sample " << s;
    }
    for (juce::int64 s = 0; s < sampleOf(kRegionStart); ++s)
        ASSERT_EQ(after[static_cast<size_t>(s)], 0.0f) << "before the region, sample " << s;

    // 4. The host stores the document and restores it into a fresh document controller and
    // processor: the same region plays the same samples, and its editor shows the raised note.
    const auto archive = document.host.store({ document.modification });
    Document restored(voice);
    ASSERT_TRUE(restored.host.restore(archive));
    restored.bindProcessor();
    ASSERT_TRUE(restored.modification->hasProcessedAudioForRegion(key));
    const auto replayed = restored.play(kRegionStart - 0.5, regionEnd + 0.5);
    ASSERT_EQ(replayed.size(), after.size());
    for (size_t i = 0; i < after.size(); ++i)
        ASSERT_EQ(replayed[i], after[i]) << "sample " << i;

    auto& restoredView = restored.openEditor();
    restored.selectRegion();
    ASSERT_NE(restoredView.getProject(), nullptr);
    ASSERT_EQ(restoredView.getProject()->notes.size(), kMelody.size());
    EXPECT_FLOAT_EQ(restoredView.getProject()->notes[kRaised].midiNote, raised.midiNote + 1.0f);
    EXPECT_FALSE(restoredView.getProject()->hasDirtyNotes());
    picture(*restored.editor, "ara-road-4-restored");
}
