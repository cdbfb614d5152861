// The road a user takes through the real program, on the test's display and a JACK dummy server
// of its own, with settings in temporary folders: open a take made with sox through the File menu
// and the chooser, wait for the analysis, nudge every note up a semitone, wait for the render,
// play, save, reopen, export audio and MIDI. The files are then checked from outside: the
// exported voice sings a semitone higher, the MIDI notes are the project's. A picture of every
// step goes to <build>/gallery/road-*.png and settings-*.png.

#include "engine/JackTestSupport.h"
#include "io/IoTestSupport.h"
#include "standalone/ProgramDriver.h"
#include "support/PitchTracker.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

using namespace program_test;

namespace
{
constexpr int kRate = 44100;
constexpr int kHop = 512;

//==============================================================================
// What the captured main window shows. Positions follow the view's layout: the analysis popup
// (399 x 98) and the settings page are centred, the transport sits in the middle of the toolbar,
// undo near its right end, the toolbar's progress line 71 pixels from the top.
float brightest(const juce::Image& image, juce::Rectangle<int> area)
{
    float most = 0.0f;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            most = std::max(most, image.getPixelAt(x, y).getBrightness());
    return most;
}

bool allNear(const juce::Image& image, juce::Rectangle<int> area, juce::uint32 rgb)
{
    const juce::Colour wanted(0xff000000 | rgb);
    for (int y = area.getY(); y < area.getBottom(); y += 4)
        for (int x = area.getX(); x < area.getRight(); x += 4)
        {
            const auto c = image.getPixelAt(x, y);
            if (std::abs(c.getRed() - wanted.getRed()) > 2 || std::abs(c.getGreen() - wanted.getGreen()) > 2
                || std::abs(c.getBlue() - wanted.getBlue()) > 2)
                return false;
        }
    return true;
}

bool analysisPopupShown(const juce::Image& image)
{
    const juce::Point<int> popup((image.getWidth() - 399) / 2, (image.getHeight() - 98) / 2);
    return allNear(image, juce::Rectangle<int>(6, 56, 16, 16) + popup, 0x333333);
}

bool transportEnabled(const juce::Image& image)
{
    return brightest(image, { image.getWidth() / 2 + 7, 43, 20, 20 }) > 0.42f;
}

bool undoEnabled(const juce::Image& image)
{
    return brightest(image, { image.getWidth() - 115, 40, 36, 26 }) > 0.48f;
}

bool renderProgressShown(const juce::Image& image)
{
    for (int y = 64; y < 80; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
        {
            const auto c = image.getPixelAt(x, y);
            if (c.getRed() > 200 && c.getGreen() > 40 && c.getGreen() < 140 && c.getBlue() < 80)
                return true;
        }
    return false;
}

bool settingsShown(const juce::Image& image)
{
    return allNear(image, { image.getWidth() / 2 - 70, image.getHeight() / 2 + 100, 40, 40 }, 0x151515);
}

// Pixels of `area` that differ between two captures.
int changedPixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int changed = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt(x, y), q = b.getPixelAt(x, y);
            changed += std::abs(p.getRed() - q.getRed()) + std::abs(p.getGreen() - q.getGreen())
                               + std::abs(p.getBlue() - q.getBlue())
                           > 30
                           ? 1
                           : 0;
        }
    return changed;
}

juce::Rectangle<int> rollArea(const juce::Image& image)
{
    return { 40, 110, image.getWidth() * 6 / 10 - 40, image.getHeight() - 140 };
}

// The playhead: the one column of the roll brighter than its neighbours from top to bottom;
// -1 when there is none.
int playheadColumn(const juce::Image& image)
{
    const auto area = rollArea(image);
    int best = -1, bestCount = 0, rows = 0;
    for (int y = area.getY(); y < area.getBottom(); y += 2)
        ++rows;
    for (int x = area.getX() + 3; x < area.getRight() - 3; ++x)
    {
        int count = 0;
        for (int y = area.getY(); y < area.getBottom(); y += 2)
        {
            const auto v = image.getPixelAt(x, y).getBrightness();
            count += v > image.getPixelAt(x - 3, y).getBrightness() + 0.15f
                             && v > image.getPixelAt(x + 3, y).getBrightness() + 0.15f
                         ? 1
                         : 0;
        }
        if (count > bestCount)
        {
            bestCount = count;
            best = x;
        }
    }
    return bestCount > rows * 6 / 10 ? best : -1;
}

//==============================================================================
// Three notes of a harmonic tone, A3, C4 and E4, 0.7 s each after 0.3 s of silence.
struct Take
{
    juce::File file;
    std::vector<int> midi { 57, 60, 64 };
};

Take makeTake(const TemporaryFolder& folder)
{
    Take take;
    take.file = folder / "take.wav";
    juce::StringArray concat { "sox" };
    const auto part = [&](const juce::String& name, const juce::StringArray& effects) {
        const auto file = folder / ("part-" + name + ".wav");
        juce::StringArray command { "sox", "-n", "-r", juce::String(kRate), "-c", "1", "-b", "16", file.getFullPathName() };
        command.addArray(effects);
        EXPECT_EQ(io_test::runTool(command).exitCode, 0) << command.joinIntoString(" ");
        concat.add(file.getFullPathName());
    };
    part("lead", { "trim", "0", "0.3" });
    for (const int midi : take.midi)
    {
        const double hz = 440.0 * std::exp2((midi - 69) / 12.0);
        part(juce::String(midi), { "synth", "0.7", "sawtooth", juce::String(hz, 3), "vol", "0.3", "lowpass", "3000",
                                   "fade", "0.01", "0.7", "0.01" });
        part(juce::String(midi) + "-gap", { "trim", "0", "0.3" });
    }
    concat.add(take.file.getFullPathName());
    EXPECT_EQ(io_test::runTool(concat).exitCode, 0);
    return take;
}

struct SungNote
{
    int startFrame = 0, endFrame = 0;
    float midi = 0.0f, originalMidi = 0.0f;
};

std::vector<SungNote> projectNotes(const juce::var& project)
{
    std::vector<SungNote> notes;
    const auto list = project.getProperty("notes", {});
    if (list.isArray())
        for (const auto& note : *list.getArray())
            if (!(bool) note.getProperty("rest", false))
                notes.push_back({ (int) note.getProperty("startFrame", 0), (int) note.getProperty("endFrame", 0),
                                  (float) note.getProperty("midiNote", 0.0) + (float) note.getProperty("pitchOffset", 0.0),
                                  (float) note.getProperty("originalMidiNote", 0.0) });
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    return notes;
}

// The median pitch over the middle half of a note.
double pitchOf(const std::vector<float>& samples, const SungNote& note)
{
    PitchTracker tracker;
    std::vector<double> estimates;
    const auto start = (std::size_t) note.startFrame * kHop, end = (std::size_t) note.endFrame * kHop;
    for (std::size_t at = start + (end - start) / 4; at < end - (end - start) / 4; at += 1024)
        if (const auto hz = tracker.estimate(samples, at); hz > 0.0)
            estimates.push_back(hz);
    if (estimates.empty())
        return 0.0;
    std::nth_element(estimates.begin(), estimates.begin() + (long) estimates.size() / 2, estimates.end());
    return estimates[estimates.size() / 2];
}

std::vector<float> monoSamples(const juce::File& file)
{
    const auto buffer = io_test::readWithSox(file, 1);
    return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
}

struct MidiNote
{
    int key = 0, on = 0, off = 0;
};

// The notes of a MIDI file as python3-mido reads them, with absolute ticks.
std::vector<MidiNote> readMidi(const juce::File& file, int& ticksPerBeat)
{
    const auto script = R"(
import mido, sys
song = mido.MidiFile(sys.argv[1])
print(song.ticks_per_beat)
for track in song.tracks:
    now, held = 0, {}
    for message in track:
        now += message.time
        if message.type == 'note_on' and message.velocity > 0:
            held[message.note] = now
        elif message.type in ('note_on', 'note_off') and message.note in held:
            print(message.note, held.pop(message.note), now)
)";
    const auto output = io_test::runTool({ VOCALITH_PYTHON3, "-c", script, file.getFullPathName() }, juce::ChildProcess::wantStdOut);
    auto lines = juce::StringArray::fromLines(output.text.trim());
    ticksPerBeat = lines.isEmpty() ? 0 : lines[0].getIntValue();
    std::vector<MidiNote> notes;
    for (int i = 1; i < lines.size(); ++i)
    {
        const auto fields = juce::StringArray::fromTokens(lines[i], " ", "");
        if (fields.size() == 3)
            notes.push_back({ fields[0].getIntValue(), fields[1].getIntValue(), fields[2].getIntValue() });
    }
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) { return a.on < b.on; });
    return notes;
}

//==============================================================================
// One program on a JACK dummy server of its own, with every folder it writes to below a
// temporary home.
class StandaloneRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();
        ASSERT_TRUE(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty());
        ASSERT_TRUE(jack.isReady()) << jack.log();
        for (const auto* name : { "config", "state", "data" })
            environment.set("XDG_" + juce::String(name).toUpperCase().toStdString() + "_HOME",
                            (home / name).getFullPathName().toStdString());
        // No machine-wide models or settings of this computer take part.
        environment.set("XDG_DATA_DIRS", (home / "share").getFullPathName().toStdString());
        environment.set("XDG_CONFIG_DIRS", (home / "etc").getFullPathName().toStdString());
    }

    void startProgram()
    {
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.waitForMainWindow()) << program.logText();
    }

    void quitProgram()
    {
        program.focusMain();
        ASSERT_TRUE(program.press("ctrl+q", [&] { return !program.isRunning(); })) << "still running after Ctrl+Q";
        EXPECT_EQ(program.exitCode(), 0u);
    }

    // The whole road on the take; pictures are named road-<round>-<step>.
    void road(const juce::String& round, const juce::String& detector);
    void waitForAnalysis(int analysesBefore);
    void editAllNotesUpASemitone();
    void playAndSeeThePlayheadMove();
    void exportAudio(const juce::File& target);
    void exportMidi(const juce::File& target);
    void closeExportNotice(const juce::String& step);
    void checkFiles(const juce::File& project, const juce::File& wav, const juce::File& mid);

    juce::String shotPrefix;
    void shot(const juce::String& step, bool still = true) const { program.picture(shotPrefix + step, still); }

    jack_test::DummyServer jack { kRate, 512 };
    TemporaryFolder home;
    TemporaryFolder work;
    ScopedEnvironment environment;
    ProgramDriver program { home };
    Take take = makeTake(work);
};

void StandaloneRoad::waitForAnalysis(int analysesBefore)
{
    ASSERT_TRUE(waitFor([&] { return program.countInLog("GAME detection complete") > analysesBefore; }, 120000))
        << program.logText();
    // The popup goes once the view has the analysed project; the transport is enabled with it.
    ASSERT_TRUE(program.waitForScreen([](const juce::Image& image) {
        return !analysisPopupShown(image) && transportEnabled(image);
    })) << "the analysis popup stays up; windows: "
        << program.otherWindows().joinIntoString(", ");
}

void StandaloneRoad::editAllNotesUpASemitone()
{
    // A click on an empty part of the roll, right of the take, gives the roll the keyboard.
    const auto image = program.capture();
    ASSERT_TRUE(image.isValid());
    program.click(program.main(), image.getWidth() * 55 / 100, image.getHeight() * 3 / 4);
    const auto before = program.capture();
    ASSERT_TRUE(program.press("ctrl+a", [&] {
        const auto now = program.capture();
        return now.isValid() && changedPixels(before, now, rollArea(now)) > 50;
    })) << "Ctrl+A selected nothing";
    program.keys({ "Up" });
    // The history step and the render's progress line come with the key; the render is done
    // when the line has gone again.
    ASSERT_TRUE(program.waitForScreen([](const juce::Image& now) {
        return undoEnabled(now) && !renderProgressShown(now);
    }, 120000)) << "the nudge was not taken or its render does not end";
}

void StandaloneRoad::playAndSeeThePlayheadMove()
{
    jack_test::Recorder recorder(30.0, kRate);
    ASSERT_TRUE(recorder.isOpen());
    ASSERT_TRUE(recorder.connectTo("JUCEJack")) << "the program has no JACK output ports";
    recorder.start();

    // Space again only when the first one left no trace: on a busy machine a key can reach the
    // program before it takes keys again after the render.
    int first = -1, last = -1;
    bool moved = false;
    for (int attempt = 0; attempt < 3 && !moved; ++attempt)
    {
        program.focusMain();
        program.keys({ "space" });
        first = last = -1;
        moved = waitFor(
            [&] {
                const auto x = playheadColumn(program.capture());
                if (x < 0)
                    return false;
                if (first < 0)
                    first = x;
                last = x;
                return last > first + 20;
            },
            10000);
        if (!moved && first >= 0)
            break; // it played but did not move: no second try
    }
    EXPECT_TRUE(moved) << "the playhead does not move (first seen at " << first << ", last at " << last << ")";
    shot("3-playing", false);

    const auto peak = [&] {
        float most = 0.0f;
        for (const auto v : recorder.take(0))
            most = std::max(most, std::abs(v));
        return most;
    };
    EXPECT_TRUE(waitFor([&] { return peak() > 0.01f; }, 20000)) << "nothing was heard on the JACK ports";
    recorder.stopRecording();
    program.keys({ "Escape" });
}

void StandaloneRoad::exportAudio(const juce::File& target)
{
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(3));
    ASSERT_TRUE(program.waitForWindow("Export Settings").isNotEmpty()) << program.otherWindows().joinIntoString(", ");
    shot("6-export-settings");
    // The dialog's content (420 x 270) sits at the bottom of a thin frame under its title bar.
    ASSERT_TRUE(program.dismiss("Export Settings", [&](const juce::String& dialog) {
        const auto size = program.geometry(dialog);
        const int border = (size.getWidth() - 420) / 2;
        program.click(dialog, border + 363, size.getHeight() - 270 - border + 243);
    }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Save audio file...", target));
    ASSERT_NO_FATAL_FAILURE(closeExportNotice("7-exported-audio"));
}

void StandaloneRoad::closeExportNotice(const juce::String& step)
{
    ASSERT_TRUE(program.waitForWindow("Export Complete", 60000).isNotEmpty()) << program.otherWindows().joinIntoString(", ");
    shot(step);
    ASSERT_TRUE(program.dismiss("Export Complete", [&](const juce::String& notice) {
        program.focus(notice);
        program.keys({ "Escape" });
    }));
}

void StandaloneRoad::exportMidi(const juce::File& target)
{
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(4));
    ASSERT_NO_FATAL_FAILURE(program.choose("Export MIDI...", target));
    ASSERT_NO_FATAL_FAILURE(closeExportNotice("8-exported-midi"));
}

void StandaloneRoad::road(const juce::String& round, const juce::String& detector)
{
    shotPrefix = "road-" + round + "-";
    const auto out = work.makeFolder("out-" + round);
    const auto projectFile = out.getChildFile("take.vqlm");
    const auto wavFile = out.getChildFile("export.wav");
    const auto midFile = out.getChildFile("export.mid");

    // Open through the File menu and the chooser.
    const int analyses = program.countInLog("GAME detection complete");
    const int chosen = program.countInLog("Selected detector: " + detector);
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(1));
    ASSERT_NO_FATAL_FAILURE(program.choose("Select an audio file...", take.file));
    ASSERT_NO_FATAL_FAILURE(waitForAnalysis(analyses));
    EXPECT_GT(program.countInLog("Selected detector: " + detector), chosen);
    shot("1-analysed");

    ASSERT_NO_FATAL_FAILURE(editAllNotesUpASemitone());
    shot("2-edited");

    ASSERT_NO_FATAL_FAILURE(playAndSeeThePlayheadMove());

    // Save with Ctrl+S: a new project asks where.
    program.focusMain();
    ASSERT_TRUE(program.press("ctrl+s", [&] { return program.findWindow("Save project...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Save project...", projectFile));
    ASSERT_TRUE(waitFor([&] { return projectNotes(juce::JSON::parse(projectFile)).size() == take.midi.size(); }, 30000))
        << projectFile.loadFileAsString().substring(0, 2000);
    shot("4-saved");

    // Reopen with Ctrl+O: the audio beside it is unchanged, so no question is asked. The reload
    // clears the history, so undo goes grey once the saved edits are applied again.
    program.focusMain();
    ASSERT_TRUE(program.press("ctrl+o", [&] { return program.findWindow("Select an audio file...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Select an audio file...", projectFile));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto recent = program.settings().getProperty("recentFiles", {});
            return recent.size() > 0 && recent[0].toString() == projectFile.getFullPathName();
        },
        30000))
        << program.settingsFile().loadFileAsString();
    ASSERT_TRUE(program.waitForScreen([](const juce::Image& image) {
        return !analysisPopupShown(image) && !renderProgressShown(image) && !undoEnabled(image) && transportEnabled(image);
    }, 120000)) << "the project does not finish opening; windows: "
                << program.otherWindows().joinIntoString(", ");
    EXPECT_TRUE(program.otherWindows().isEmpty()) << program.otherWindows().joinIntoString(", ");
    shot("5-reopened");

    ASSERT_NO_FATAL_FAILURE(exportAudio(wavFile));
    ASSERT_NO_FATAL_FAILURE(exportMidi(midFile));
    checkFiles(projectFile, wavFile, midFile);
}

void StandaloneRoad::checkFiles(const juce::File& projectFile, const juce::File& wavFile, const juce::File& midFile)
{
    const auto project = juce::JSON::parse(projectFile);
    const auto notes = projectNotes(project);
    ASSERT_EQ(notes.size(), take.midi.size()) << projectFile.loadFileAsString().substring(0, 2000);
    for (size_t i = 0; i < notes.size(); ++i)
    {
        SCOPED_TRACE("note " + std::to_string(i));
        EXPECT_EQ((int) std::lround(notes[i].midi), take.midi[i] + 1);
        EXPECT_NEAR(notes[i].midi - notes[i].originalMidi, 1.0f, 1.0e-3f);
    }

    // The exported voice sings every note a semitone above the take.
    ASSERT_EQ(io_test::soxi(wavFile, "-r"), juce::String(kRate));
    ASSERT_EQ(io_test::soxi(wavFile, "-c"), "1");
    const auto sung = monoSamples(take.file);
    const auto exported = monoSamples(wavFile);
    EXPECT_NEAR((double) exported.size(), (double) sung.size(), kHop);
    for (size_t i = 0; i < notes.size(); ++i)
    {
        SCOPED_TRACE("note " + std::to_string(i));
        const auto before = pitchOf(sung, notes[i]);
        const auto after = pitchOf(exported, notes[i]);
        ASSERT_GT(before, 0.0);
        ASSERT_GT(after, 0.0);
        const auto cents = 1200.0 * std::log2(after / before);
        EXPECT_NEAR(cents, 100.0, 25.0) << before << " Hz became " << after << " Hz";
        std::cout << "note " << i << ": " << before << " Hz in the take, " << after << " Hz exported (" << cents
                  << " cents)" << std::endl;
    }

    // The MIDI file holds the project's notes: keys rounded, times at the project's tempo.
    int ticksPerBeat = 0;
    const auto midi = readMidi(midFile, ticksPerBeat);
    ASSERT_EQ(ticksPerBeat, 480);
    ASSERT_EQ(midi.size(), notes.size());
    const double bpm = project.getProperty("timelineTempoBpm", 120.0);
    const auto ticks = [&](int frame) { return (double) frame * kHop / kRate * bpm / 60.0 * ticksPerBeat; };
    for (size_t i = 0; i < notes.size(); ++i)
    {
        SCOPED_TRACE("MIDI note " + std::to_string(i));
        EXPECT_EQ(midi[i].key, (int) std::lround(notes[i].midi));
        EXPECT_NEAR(midi[i].on, ticks(notes[i].startFrame), 1.0);
        EXPECT_NEAR(midi[i].off, ticks(notes[i].endFrame), 1.0);
    }
}
} // namespace

// Whenever the main window gets the keyboard, at start and back from a dialog, the program's
// shortcuts work without a click in the view first.
TEST_F(StandaloneRoad, ShortcutsWorkWithoutAClickAtStartAndOnceADialogHasClosed)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    for (int time = 0; time < 2; ++time)
    {
        SCOPED_TRACE("Ctrl+O number " + std::to_string(time + 1));
        program.focusMain();
        ASSERT_TRUE(program.press("ctrl+o", [&] { return program.findWindow("Select an audio file...").isNotEmpty(); }))
            << "Ctrl+O opened no chooser";
        // Cancel, the chooser's own button at its bottom right.
        ASSERT_TRUE(program.dismiss("Select an audio file...", [&](const juce::String& chooser) {
            const auto size = program.geometry(chooser);
            program.click(chooser, size.getWidth() - 145, size.getHeight() - 24);
        }));
    }
    ASSERT_NO_FATAL_FAILURE(quitProgram());
}

TEST_F(StandaloneRoad, OpenAnalyseEditPlaySaveReopenAndExport)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    ASSERT_NO_FATAL_FAILURE(road("1", "FCPE"));
    ASSERT_NO_FATAL_FAILURE(quitProgram());
}

// The settings page opens from File > Settings and with Ctrl+comma and closes with Escape; the
// output changes there, and the road passes afterwards with the parameter panel open. The
// program's page offers only the audio rows, so the pitch detector comes from the settings file
// of an earlier session.
TEST_F(StandaloneRoad, SettingsChangedThenTheWholeRoadAgain)
{
    ASSERT_TRUE(program.settingsFile().getParentDirectory().createDirectory());
    ASSERT_TRUE(program.settingsFile().replaceWithText(R"({ "pitchDetector": "RMVPE" })"));
    ASSERT_NO_FATAL_FAILURE(startProgram());
    shotPrefix = "settings-";

    ASSERT_NO_FATAL_FAILURE(program.fileMenu(5));
    ASSERT_TRUE(program.waitForScreen(settingsShown)) << "File > Settings shows no settings";
    shot("1-from-file-menu");
    program.focusMain();
    ASSERT_TRUE(program.press("Escape", [&] { return !settingsShown(program.capture()); }));

    program.focusMain();
    ASSERT_TRUE(program.press("ctrl+comma", [&] { return settingsShown(program.capture()); }))
        << "Ctrl+comma shows no settings";
    ASSERT_TRUE(program.waitForScreen(settingsShown));
    shot("2-from-ctrl-comma");

    // The output box is the second row of the centred page; its list holds "System Default" and
    // the JACK server's "system".
    const auto image = program.capture();
    program.click(program.main(), image.getWidth() / 2 + 250, image.getHeight() / 2 - 149);
    ASSERT_TRUE(program.waitForWindow("menu").isNotEmpty()) << "the output list does not open";
    shot("3-output-list");
    ASSERT_TRUE(program.dismiss("menu", [&](const juce::String& list) {
        const auto size = program.geometry(list);
        program.click(list, size.getWidth() / 2, size.getHeight() * 3 / 4);
    }));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto settings = program.settings();
            return settings.getProperty("preferredAudioOutputDevice", {}).toString() == "system"
                   && !(bool) settings.getProperty("followSystemAudioOutput", true);
        },
        30000))
        << program.settingsFile().loadFileAsString();
    shot("4-output-changed");

    program.focusMain();
    ASSERT_TRUE(program.press("Escape", [&] { return !settingsShown(program.capture()); }))
        << "Escape does not close the settings";
    shot("5-closed-with-escape");

    // The toolbar's right-most button shows the parameter panel beside the roll.
    const auto before = program.capture();
    const juce::Rectangle<int> panel(before.getWidth() - 240, 110, 220, before.getHeight() - 140);
    program.click(program.main(), before.getWidth() - 28, 53);
    ASSERT_TRUE(program.waitForScreen([&](const juce::Image& now) { return changedPixels(before, now, panel) > 2000; }))
        << "the parameter panel does not open";
    shot("6-parameter-panel");

    ASSERT_NO_FATAL_FAILURE(road("2", "RMVPE"));
    EXPECT_EQ(program.settings().getProperty("pitchDetector", {}).toString(), "RMVPE");
    EXPECT_EQ(program.settings().getProperty("preferredAudioOutputDevice", {}).toString(), "system");
    ASSERT_NO_FATAL_FAILURE(quitProgram());
}
