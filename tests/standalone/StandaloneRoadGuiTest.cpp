// The road a user takes through the real program, on the test's display and a JACK dummy server
// of its own, with settings in temporary folders: open a take made with sox through the File menu
// and the chooser, wait for the analysis, nudge every note up a semitone, wait for the render,
// play, save, reopen, export audio and MIDI. The files are then checked from outside: the
// exported voice sings a semitone higher, the MIDI notes are the project's. A picture of every
// step goes to <build>/gallery/road-*.png and settings-*.png.

#include "engine/JackTestSupport.h"
#include "standalone/ProgramOnJack.h"
#include "standalone/RoadSteps.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace road_test;

namespace
{
//==============================================================================
// The road at 44.1 kHz (see ProgramOnJack).
class StandaloneRoad : public ProgramOnJack
{
protected:
    StandaloneRoad() : ProgramOnJack(kRate, 512) {}

    void startProgram()
    {
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.waitForMainWindow()) << program.logText();
    }

    // The whole road on the take; pictures are named road-<round>-<step>.
    void road(const juce::String& round, const juce::String& detector);
    void playAndSeeThePlayheadMove();

    void shot(const juce::String& step, bool still = true) const { steps.shot(step, still); }

    Take take = makeTake(work);
    RoadSteps steps { program, take };
};

void StandaloneRoad::playAndSeeThePlayheadMove()
{
    jack_test::Recorder recorder(30.0, kRate);
    ASSERT_TRUE(recorder.isOpen());
    ASSERT_TRUE(recorder.connectTo("Vocalith")) << "the program has no JACK output ports";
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

void StandaloneRoad::road(const juce::String& round, const juce::String& detector)
{
    steps.shotPrefix = "road-" + round + "-";
    const auto out = work.makeFolder("out-" + round);
    const auto projectFile = out.getChildFile("take.vqlm");
    const auto wavFile = out.getChildFile("export.wav");
    const auto midFile = out.getChildFile("export.mid");

    ASSERT_NO_FATAL_FAILURE(steps.openTake(detector));
    ASSERT_NO_FATAL_FAILURE(steps.editAllNotesUpASemitone());
    shot("2-edited");
    ASSERT_NO_FATAL_FAILURE(playAndSeeThePlayheadMove());
    ASSERT_NO_FATAL_FAILURE(steps.saveNewProject(projectFile));
    ASSERT_NO_FATAL_FAILURE(steps.reopenProject(projectFile));
    ASSERT_NO_FATAL_FAILURE(steps.exportAudio(wavFile));
    ASSERT_NO_FATAL_FAILURE(steps.exportMidi(midFile));
    steps.checkFiles(projectFile, wavFile, midFile);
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
        const bool opened = program.press("ctrl+o", [&] { return program.findWindow("Select an audio file...").isNotEmpty(); });
        if (!opened)
            program.picture("shortcut-failed-" + std::to_string(time + 1), false);
        ASSERT_TRUE(opened) << "Ctrl+O opened no chooser (see shortcut-failed-" << time + 1 << ".png); focus on "
                            << run({ "xdotool", "getwindowfocus" }) << ", main window " << program.main()
                            << "; windows: " << program.otherWindows().joinIntoString(", ");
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
    steps.shotPrefix = "settings-";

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
