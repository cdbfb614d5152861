#pragma once

// The road a user takes through the real program, shared by the road tests of the Linux program
// and of the Windows program under Wine: the take made with sox, what the captured main window
// shows, the steps through menus, choosers and dialogs, and the checks of the saved project and
// the exported files from outside (the voice a semitone higher, the MIDI notes the project's).

#include "io/IoTestSupport.h"
#include "standalone/ProgramDriver.h"
#include "support/PitchTracker.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <vector>

namespace road_test
{
using namespace program_test;

constexpr int kRate = 44100;
constexpr int kHop = 512;

//==============================================================================
// What the captured main window shows. Positions follow the view's layout: the analysis popup
// (399 x 98) and the settings page are centred, the transport sits in the middle of the toolbar,
// undo near its right end, the toolbar's progress line 71 pixels from the top.
inline float brightest(const juce::Image& image, juce::Rectangle<int> area)
{
    float most = 0.0f;
    area = area.getIntersection(image.getBounds());
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            most = std::max(most, image.getPixelAt(x, y).getBrightness());
    return most;
}

inline bool allNear(const juce::Image& image, juce::Rectangle<int> area, juce::uint32 rgb)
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

inline bool analysisPopupShown(const juce::Image& image)
{
    const juce::Point<int> popup((image.getWidth() - 399) / 2, (image.getHeight() - 98) / 2);
    return allNear(image, juce::Rectangle<int>(6, 56, 16, 16) + popup, 0x333333);
}

inline bool transportEnabled(const juce::Image& image)
{
    return brightest(image, { image.getWidth() / 2 + 7, 43, 20, 20 }) > 0.42f;
}

inline bool undoEnabled(const juce::Image& image)
{
    return brightest(image, { image.getWidth() - 115, 40, 36, 26 }) > 0.48f;
}

inline bool renderProgressShown(const juce::Image& image)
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

inline bool settingsShown(const juce::Image& image)
{
    return allNear(image, { image.getWidth() / 2 - 70, image.getHeight() / 2 + 100, 40, 40 }, 0x151515);
}

// Pixels of `area` that differ between two captures.
inline int changedPixels(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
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

inline juce::Rectangle<int> rollArea(const juce::Image& image)
{
    return { 40, 110, image.getWidth() * 6 / 10 - 40, image.getHeight() - 140 };
}

// The playhead: the one column of the roll brighter than its neighbours from top to bottom;
// -1 when there is none.
inline int playheadColumn(const juce::Image& image)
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

inline Take makeTake(const TemporaryFolder& folder)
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

inline std::vector<SungNote> projectNotes(const juce::var& project)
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
inline double pitchOf(const std::vector<float>& samples, const SungNote& note)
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

inline std::vector<float> monoSamples(const juce::File& file)
{
    const auto buffer = io_test::readWithSox(file, 1);
    return { buffer.getReadPointer(0), buffer.getReadPointer(0) + buffer.getNumSamples() };
}

struct MidiNote
{
    int key = 0, on = 0, off = 0;
};

// The notes of a MIDI file as python3-mido reads them, with absolute ticks.
inline std::vector<MidiNote> readMidi(const juce::File& file, int& ticksPerBeat)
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
// The steps of the road on one running program; pictures go to <build>/gallery/<prefix><step>.png.
class RoadSteps
{
public:
    RoadSteps(ProgramDriver& driver, const Take& sung) : program(driver), take(sung) {}

    juce::String shotPrefix;
    void shot(const juce::String& step, bool still = true) const { program.picture(shotPrefix + step, still); }

    // File > Open, the take chosen, the analysis with this pitch detector waited for.
    void openTake(const juce::String& detector);
    void waitForAnalysis(int analysesBefore);
    void editAllNotesUpASemitone();
    // Ctrl+S on a new project asks where; Ctrl+O then opens the saved project again.
    void saveNewProject(const juce::File& projectFile);
    void reopenProject(const juce::File& projectFile);
    void exportAudio(const juce::File& target);
    void exportMidi(const juce::File& target);
    void closeExportNotice(const juce::String& step);
    void checkFiles(const juce::File& project, const juce::File& wav, const juce::File& mid);

private:
    ProgramDriver& program;
    const Take& take;
};

inline void RoadSteps::openTake(const juce::String& detector)
{
    const int analyses = program.countInLog("GAME detection complete");
    const int chosen = program.countInLog("Selected detector: " + detector);
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(1, [&] { return program.findWindow("Select an audio file...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Select an audio file...", take.file));
    ASSERT_NO_FATAL_FAILURE(waitForAnalysis(analyses));
    EXPECT_GT(program.countInLog("Selected detector: " + detector), chosen);
    shot("1-analysed");
}

inline void RoadSteps::saveNewProject(const juce::File& projectFile)
{
    program.focusMain();
    ASSERT_TRUE(program.press("ctrl+s", [&] { return program.findWindow("Save project...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Save project...", projectFile));
    ASSERT_TRUE(waitFor([&] { return projectNotes(juce::JSON::parse(projectFile)).size() == take.midi.size(); }, 30000))
        << projectFile.loadFileAsString().substring(0, 2000);
    shot("4-saved");
}

// The audio beside the project is unchanged, so no question is asked. The reload clears the
// history, so undo goes grey once the saved edits are applied again.
inline void RoadSteps::reopenProject(const juce::File& projectFile)
{
    program.focusMain();
    ASSERT_TRUE(program.press("ctrl+o", [&] { return program.findWindow("Select an audio file...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Select an audio file...", projectFile));
    ASSERT_TRUE(waitFor(
        [&] {
            const auto recent = program.settings().getProperty("recentFiles", {});
            return recent.size() > 0 && program.sameFile(recent[0].toString(), projectFile);
        },
        30000))
        << program.settingsFile().loadFileAsString();
    ASSERT_TRUE(program.waitForScreen([](const juce::Image& image) {
        return !analysisPopupShown(image) && !renderProgressShown(image) && !undoEnabled(image) && transportEnabled(image);
    }, 120000)) << "the project does not finish opening; windows: "
                << program.otherWindows().joinIntoString(", ");
    EXPECT_TRUE(program.otherWindows().isEmpty()) << program.otherWindows().joinIntoString(", ");
    shot("5-reopened");
}

inline void RoadSteps::waitForAnalysis(int analysesBefore)
{
    ASSERT_TRUE(waitFor([&] { return program.countInLog("GAME detection complete") > analysesBefore; }, 120000))
        << program.logText();
    // The popup goes once the view has the analysed project; the transport is enabled with it.
    ASSERT_TRUE(program.waitForScreen([](const juce::Image& image) {
        return !analysisPopupShown(image) && transportEnabled(image);
    })) << "the analysis popup stays up; windows: "
        << program.otherWindows().joinIntoString(", ");
}

inline void RoadSteps::editAllNotesUpASemitone()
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

inline void RoadSteps::exportAudio(const juce::File& target)
{
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(3, [&] { return program.findWindow("Export Settings").isNotEmpty(); }));
    if (program.waitForWindow("Export Settings").isEmpty())
    {
        program.picture(shotPrefix + "6-export-settings-missing", false);
        FAIL() << "no Export Settings (see " << shotPrefix << "6-export-settings-missing.png); other windows: "
               << program.otherWindows().joinIntoString(", ");
    }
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

inline void RoadSteps::closeExportNotice(const juce::String& step)
{
    ASSERT_TRUE(program.waitForWindow("Export Complete", 60000).isNotEmpty()) << program.otherWindows().joinIntoString(", ");
    shot(step);
    ASSERT_TRUE(program.dismiss("Export Complete", [&](const juce::String& notice) {
        program.takeKeys(notice);
        program.keys({ "Escape" });
    }));
}

inline void RoadSteps::exportMidi(const juce::File& target)
{
    ASSERT_NO_FATAL_FAILURE(program.fileMenu(4, [&] { return program.findWindow("Export MIDI...").isNotEmpty(); }));
    ASSERT_NO_FATAL_FAILURE(program.choose("Export MIDI...", target));
    ASSERT_NO_FATAL_FAILURE(closeExportNotice("8-exported-midi"));
}

inline void RoadSteps::checkFiles(const juce::File& projectFile, const juce::File& wavFile, const juce::File& midFile)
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

} // namespace road_test
