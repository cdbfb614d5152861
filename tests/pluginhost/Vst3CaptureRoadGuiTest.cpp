// The built VST3 plug-in recorded into and edited as a user does it in a host: the host plays a few
// sung-like notes into it from 10 s with the editor open, the record button is clicked on screen,
// the take is analysed, one note is nudged up with the keyboard, and the host hears the edit; the
// state then moves into a fresh instance that plays the same. The plug-in's components live across
// the binary boundary, so everything is read from its output and from captures of the screen
// (kept in <build>/gallery/).

#include "pluginhost/PluginHostSupport.h"
#include "standalone/ProgramDriver.h"
#include "support/MessageLoop.h"
#include "support/PitchTracker.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

namespace
{
constexpr double kRate = 44100.0;
constexpr int kBlock = 512;
constexpr juce::int64 kTakeStart = 441000; // 10 s

// Three notes of 0.9 s with 0.15 s of silence after each; the middle one is the one edited.
constexpr std::array<double, 3> kNoteHz { 110.0, 146.8324, 123.4708 }; // A2, D3, B2: in the roll's first view
constexpr double kNoteSeconds = 1.05;

using program_test::run;

std::vector<float> readMono(const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader(wav.createReaderFor(file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer(1, static_cast<int>(reader->lengthInSamples));
    reader->read(&buffer, 0, buffer.getNumSamples(), 0, true, false);
    return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
}

double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// The plug-in in the host: its instance, the play head it reads and a window around its editor.
struct HostedPlugin
{
    bool load(juce::String& error)
    {
        instance = plugin_host::loadVst3(kRate, kBlock, error);
        if (instance == nullptr)
            return false;
        instance->setPlayHead(&playHead);
        instance->prepareToPlay(kRate, kBlock);
        return true;
    }

    ~HostedPlugin()
    {
        closeEditor();
        if (instance != nullptr)
            instance->releaseResources();
        instance.reset();
        message_loop::drain();
    }

    bool openEditor()
    {
        editor.reset(instance->createEditorIfNeeded());
        if (editor == nullptr)
            return false;
        window = std::make_unique<juce::DocumentWindow>("Vocalith VST3", juce::Colours::black, 0, true);
        window->setUsingNativeTitleBar(false);
        window->setContentNonOwned(editor.get(), true);
        window->setTopLeftPosition(0, 0);
        window->setVisible(true);
        return message_loop::pumpUntil([&] { return window->isOnDesktop() && editor->isShowing(); }, 20000);
    }

    void closeEditor()
    {
        if (window != nullptr)
        {
            window->clearContentComponent();
            window->setVisible(false);
        }
        if (editor != nullptr && instance != nullptr)
            instance->editorBeingDeleted(editor.get());
        editor.reset();
        window.reset();
        message_loop::drain();
    }

    // Plays `input` (silence past its end) from `from` for `count` samples and returns channel 0 of
    // the output; the message loop runs between blocks as a host's would beside its audio thread.
    std::vector<float> play(const std::vector<float>& input, juce::int64 from, juce::int64 count,
                            const std::function<void(juce::int64)>& everyBlock = {})
    {
        const int channels = std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        juce::AudioBuffer<float> block(channels, kBlock);
        juce::MidiBuffer midi;
        std::vector<float> output;
        output.reserve(static_cast<size_t>(count));
        playHead.setPlaying(true);
        for (juce::int64 done = 0; done < count; done += kBlock)
        {
            playHead.moveTo(from + done);
            for (int i = 0; i < kBlock; ++i)
            {
                const auto at = static_cast<size_t>(done + i);
                const float v = at < input.size() ? input[at] : 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    block.setSample(ch, i, v);
            }
            instance->processBlock(block, midi);
            output.insert(output.end(), block.getReadPointer(0), block.getReadPointer(0) + kBlock);
            juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
            if (everyBlock)
                everyBlock(done);
        }
        return output;
    }

    void stop(juce::int64 at)
    {
        playHead.setPlaying(false);
        playHead.moveTo(at);
        const int channels = std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels());
        juce::AudioBuffer<float> block(channels, kBlock);
        block.clear();
        juce::MidiBuffer midi;
        for (int i = 0; i < 4; ++i)
            instance->processBlock(block, midi);
        message_loop::drain();
    }

    plugin_host::ScriptedPlayHead playHead { kRate };
    std::unique_ptr<juce::AudioPluginInstance> instance;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
    std::unique_ptr<juce::DocumentWindow> window;
};

// The median pitch over the middle half of each note of the take, in `audio` played from 10 s.
std::array<double, 3> notePitches(const std::vector<float>& audio)
{
    PitchTracker tracker;
    std::array<double, 3> pitches {};
    for (size_t n = 0; n < kNoteHz.size(); ++n)
    {
        std::vector<double> found;
        const auto first = static_cast<size_t>((n * kNoteSeconds + 0.25) * kRate);
        const auto last = static_cast<size_t>((n * kNoteSeconds + 0.65) * kRate);
        for (auto centre = first; centre < last; centre += 441)
        {
            const double hz = tracker.estimate(audio, centre);
            if (hz > 0.0 && tracker.aperiodicity() < 0.3)
                found.push_back(hz);
        }
        if (found.size() < 10)
            continue;
        std::nth_element(found.begin(), found.begin() + static_cast<long>(found.size() / 2), found.end());
        pitches[n] = found[found.size() / 2];
    }
    return pitches;
}

double rms(const std::vector<float>& audio, size_t from, size_t to)
{
    double sum = 0.0;
    to = std::min(to, audio.size());
    for (auto i = from; i < to; ++i)
        sum += static_cast<double>(audio[i]) * audio[i];
    return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

juce::Image shoot(const juce::File& file)
{
    file.deleteFile();
    bool ok = false;
    run({ "import", "-window", "root", file.getFullPathName() }, &ok);
    return ok ? juce::ImageFileFormat::loadFrom(file) : juce::Image();
}

// Pixels that differ between two captures inside `area`, on a grid of 2 pixels.
int differingPixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); y += 2)
        for (int x = area.getX(); x < area.getRight(); x += 2)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                ++count;
    return count;
}

// The note boxes in a capture, left to right: column spans of the notes' blue (the waveform and
// the grid are grey); a box is one semitone high.
struct Box
{
    int left, right, top, bottom;
};
std::vector<Box> noteBoxes(const juce::Image& image, juce::Rectangle<int> area)
{
    const auto isNote = [&](int x, int y) {
        const auto c = image.getPixelAt(x, y);
        return c.getBlue() > 150 && c.getBlue() > c.getRed() + 80;
    };
    std::vector<Box> boxes;
    int start = -1, top = 0, bottom = 0;
    for (int x = area.getX(); x <= area.getRight(); ++x)
    {
        int lo = INT_MAX, hi = -1;
        if (x < area.getRight())
            for (int y = area.getY(); y < area.getBottom(); ++y)
                if (isNote(x, y))
                {
                    lo = std::min(lo, y);
                    hi = std::max(hi, y);
                }
        if (hi >= 0 && start < 0)
        {
            start = x;
            top = lo;
            bottom = hi;
        }
        else if (hi >= 0)
        {
            top = std::min(top, lo);
            bottom = std::max(bottom, hi);
        }
        else if (start >= 0)
        {
            if (x - start >= 16)
                boxes.push_back({ start, x, top, bottom + 1 });
            start = -1;
        }
    }
    return boxes;
}

// The roll zoomed out with its zoom slider's thumb (at the bottom right) dragged to the left end,
// so that 10 s and on are in view.
void zoomOut(juce::Rectangle<int> editor)
{
    const juce::Point<int> thumb { editor.getRight() - 137, editor.getBottom() - 26 };
    run({ "xdotool", "mousemove", juce::String(thumb.x), juce::String(thumb.y), "mousedown", "1", "mousemove",
          juce::String(thumb.x - 40), juce::String(thumb.y), "mousemove", juce::String(thumb.x - 80),
          juce::String(thumb.y), "mouseup", "1" });
    message_loop::pumpUntil([] { return false; }, 500);
}

struct StandaloneLike
{
    // As the other editor tests do, so JUCE installs its X error handlers.
    StandaloneLike()
    {
        juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    }
};
} // namespace

TEST(Vst3CaptureRoad, RecordsEditsRendersAndRestoresUnderAHost)
{
    StandaloneLike standaloneLike;
    const juce::ScopedJuceInitialiser_GUI gui;
    TemporaryFolder folder;
    ScopedEnvironment env;
    env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
    env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    env.set("XDG_CONFIG_HOME", folder.makeFolder("config").getFullPathName().toStdString());

    // The models installed where an installation puts them: the bundle in the build tree carries
    // none, and the build writes the default ones below this program's folder.
    const auto models = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                            .getSiblingFile("Resources")
                            .getChildFile("models");
    ASSERT_TRUE(models.getChildFile("fcpe.onnx").existsAsFile());
    const auto installed = (folder / "share").getChildFile("Kestrel Forge/Vocalith/models");
    ASSERT_TRUE(installed.getParentDirectory().createDirectory());
    ASSERT_TRUE(models.createSymbolicLink(installed, true));

    const auto gallery = juce::File(VOCALITH_GALLERY_DIR);
    gallery.createDirectory();
    const auto shotFile = [&](const char* name) { return gallery.getChildFile(juce::String("plugin-capture-") + name + ".png"); };

    // The notes, made by sox.
    const auto wav = folder.makeFolder("audio").getChildFile("notes.wav");
    juce::StringArray sox { "sox" };
    for (size_t n = 0; n < kNoteHz.size(); ++n)
    {
        const auto part = wav.getSiblingFile("note" + juce::String(n) + ".wav");
        bool made = false;
        run({ "sox", "-n", "-r", "44100", "-c", "1", "-b", "16", part.getFullPathName(), "synth", "0.9", "sawtooth",
              juce::String(kNoteHz[n]), "vol", "0.3", "fade", "0.02", "0.9", "0.02", "pad", "0", "0.15" },
            &made);
        ASSERT_TRUE(made) << "sox could not make " << part.getFullPathName();
        sox.add(part.getFullPathName());
    }
    sox.add(wav.getFullPathName());
    bool joined = false;
    run(sox, &joined);
    ASSERT_TRUE(joined);
    const auto input = readMono(wav);
    ASSERT_EQ(static_cast<double>(input.size()), std::round(kNoteHz.size() * kNoteSeconds * kRate));
    const auto takeLength = static_cast<juce::int64>(input.size()) + kRate / 2;
    const std::vector<float> silence;

    juce::String error;
    HostedPlugin host;
    ASSERT_TRUE(host.load(error)) << error;
    ASSERT_TRUE(host.openEditor());
    auto area = host.editor->getScreenBounds();
    const auto roll = area.withTrimmedTop(70);

    // The plug-in paints into its own window: shoot until the editor's area shows a picture.
    juce::Image blank;
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            blank = shoot(shotFile("0-open"));
            return blank.isValid() && differingPixels(blank, juce::Image(juce::Image::RGB, blank.getWidth(), blank.getHeight(), true), roll) > 1000;
        },
        30000));
    zoomOut(area);
    blank = shoot(shotFile("0-open"));

    // The record button is the first cell of the transport plate, centred in the toolbar.
    const int recordX = area.getX() + (area.getWidth() - 24) / 2 - 108 + 15 + 15;
    const int recordY = area.getY() + 30;
    const auto recordArea = juce::Rectangle<int>(recordX - 15, recordY - 15, 30, 30);
    run({ "xdotool", "mousemove", juce::String(recordX), juce::String(recordY), "click", "1" });
    // Moved off, so the hover does not count as the armed look.
    run({ "xdotool", "mousemove", juce::String(area.getX() + 5), juce::String(area.getBottom() - 5) });
    juce::Image armed;
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            armed = shoot(shotFile("1-armed"));
            return armed.isValid() && differingPixels(armed, blank, recordArea) > 20;
        },
        20000))
        << "the record button did not change on screen";

    // The take, with captures a third and nine tenths of the way through: the live waveform grows
    // (each capture waits for the view to draw what came in).
    const auto editorCentre = juce::Rectangle<int>(300, 100).withCentre(area.getCentre());
    juce::Image early, late;
    const auto shootWhenChanged = [&](const juce::Image& from, const char* name, juce::Image& into) {
        return message_loop::pumpUntil(
            [&] {
                into = shoot(shotFile(name));
                return into.isValid() && differingPixels(into, from, roll) > 100;
            },
            20000);
    };
    bool drawnEarly = false, grew = false;
    host.play(input, kTakeStart, takeLength, [&](juce::int64 done) {
        if (done == kBlock * 100)
            drawnEarly = shootWhenChanged(armed, "2-recording", early);
        if (done == kBlock * 290)
            grew = shootWhenChanged(early, "3-recording", late);
    });
    EXPECT_TRUE(drawnEarly) << "nothing drawn while recording";
    EXPECT_TRUE(grew) << "the live waveform did not grow";
    host.stop(kTakeStart + takeLength);

    // Closed while the take is analysed (its progress shows in the editor's middle), then the
    // output at 10 s is the take's, from silence in: the processor placed it.
    juce::Image analysing;
    EXPECT_TRUE(message_loop::pumpUntil(
        [&] {
            analysing = shoot(shotFile("4-analysing"));
            return analysing.isValid() && differingPixels(analysing, late, editorCentre) > 500;
        },
        20000))
        << "no analysis progress shown";
    host.closeEditor();
    std::vector<float> original;
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            original = host.play(silence, kTakeStart, static_cast<juce::int64>(input.size()));
            host.stop(kTakeStart);
            return rms(original, 0, original.size()) > 0.02;
        },
        300000))
        << "the analysed take never played at 10 s";
    const auto before = notePitches(original);
    for (size_t n = 0; n < kNoteHz.size(); ++n)
        EXPECT_NEAR(cents(before[n], kNoteHz[n]), 0.0, 30.0) << "note " << n << " at " << before[n] << " Hz";

    // Reopened: the three notes are there.
    ASSERT_TRUE(host.openEditor());
    area = host.editor->getScreenBounds();
    juce::Image shown;
    std::vector<Box> boxes;
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            shown = shoot(shotFile("5-reopened"));
            boxes = noteBoxes(shown, area.withTrimmedTop(70).withTrimmedLeft(60).withTrimmedRight(40));
            return boxes.size() == kNoteHz.size();
        },
        20000))
        << boxes.size() << " note boxes on screen";

    // The middle note dragged up by its own height: a semitone.
    const auto& middle = boxes[1];
    const int row = middle.bottom - middle.top;
    const juce::Point<int> grab { (middle.left + middle.right) / 2, (middle.top + middle.bottom) / 2 };
    juce::StringArray drag { "xdotool", "mousemove", juce::String(grab.x), juce::String(grab.y), "mousedown", "1" };
    for (int step = 1; step <= 10; ++step)
        drag.addArray({ "mousemove", juce::String(grab.x), juce::String(grab.y - step * row / 10), "sleep", "0.05" });
    drag.addArray({ "mouseup", "1" });
    run(drag);
    std::vector<float> edited;
    std::array<double, 3> after {};
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            edited = host.play(input, kTakeStart, static_cast<juce::int64>(input.size()));
            host.stop(kTakeStart);
            after = notePitches(edited);
            return after[1] > 0.0 && cents(after[1], kNoteHz[1]) > 60.0;
        },
        180000))
        << "the edited note plays at " << after[1] << " Hz";
    shoot(shotFile("7-edited"));
    EXPECT_NEAR(cents(after[1], kNoteHz[1]), 100.0, 30.0);
    EXPECT_NEAR(cents(after[0], kNoteHz[0]), 0.0, 30.0);
    EXPECT_NEAR(cents(after[2], kNoteHz[2]), 0.0, 30.0);

    // The state into a fresh instance, which plays the same.
    juce::MemoryBlock state;
    host.instance->getStateInformation(state);
    host.closeEditor();
    HostedPlugin fresh;
    ASSERT_TRUE(fresh.load(error)) << error;
    fresh.instance->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    std::vector<float> restored;
    std::array<double, 3> again {};
    ASSERT_TRUE(message_loop::pumpUntil(
        [&] {
            restored = fresh.play(input, kTakeStart, static_cast<juce::int64>(input.size()));
            fresh.stop(kTakeStart);
            again = notePitches(restored);
            return again[1] > 0.0 && cents(again[1], kNoteHz[1]) > 60.0;
        },
        180000))
        << "the restored instance plays the edited note at " << again[1] << " Hz";
    for (size_t n = 0; n < kNoteHz.size(); ++n)
    {
        EXPECT_NEAR(cents(again[n], after[n]), 0.0, 10.0) << "note " << n;
        const auto from = static_cast<size_t>(n * kNoteSeconds * kRate);
        const auto to = static_cast<size_t>((n * kNoteSeconds + 0.9) * kRate);
        EXPECT_NEAR(rms(restored, from, to), rms(edited, from, to), 0.1 * rms(edited, from, to)) << "note " << n;
    }
    ASSERT_TRUE(fresh.openEditor());
    message_loop::pumpUntil([] { return false; }, 1500);
    shoot(shotFile("8-restored"));
}
