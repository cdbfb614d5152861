// The road of the Linux road test, taken through the Windows program under Wine: open a take made
// with sox through the File menu and the Windows file dialog, analyse with the default models,
// nudge every note up a semitone, wait for the render, save, reopen, export audio and MIDI, and
// check the files from outside. The program runs in a copy of the Windows build's Wine prefix
// whose per-user application-data folder is a temporary one, without Wine's virtual desktop so
// that each of its windows is an X window of its own, unmanaged. Wine has no sound card here and opens no
// audio device: the program carries on without one, and the test says which device it got.
// Pictures go to <windows build>/gallery/windows-road-*.png.
//
// Runs when VOCALITH_WINDOWS_BUILD_DIR names a Windows build folder (scripts/build-windows.sh
// --test sets it); skipped otherwise.

#include "standalone/RoadSteps.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace road_test;

namespace
{
juce::File windowsBuild()
{
    const auto folder = juce::SystemStats::getEnvironmentVariable("VOCALITH_WINDOWS_BUILD_DIR", {});
    return folder.isEmpty() ? juce::File() : juce::File(folder);
}

// Points the per-user application-data folder of a Wine prefix that is not running at `appData`,
// turns its virtual desktop off and makes its windows unmanaged, in the prefix's own registry
// file. A managed window waits 2 s for a window manager each time it is hidden; with none on the
// display that froze the program ~10 s after each menu (five windows) and made the road five
// times slower. Unmanaged, Wine draws the main window's title bar itself (see ProgramDriver).
bool prepareUserRegistry(const juce::File& prefix, const juce::File& appData)
{
    const auto file = prefix.getChildFile("user.reg");
    auto lines = juce::StringArray::fromLines(file.loadFileAsString());
    juce::String section;
    int changed = 0;
    for (int i = 0; i < lines.size(); ++i)
    {
        if (lines[i].startsWithChar('['))
            section = lines[i].upToLastOccurrenceOf("]", true, false);
        if (section.endsWith("\\\\Explorer\\\\Shell Folders]") || section.endsWith("\\\\Explorer\\\\User Shell Folders]"))
        {
            if (lines[i].startsWith("\"AppData\"="))
            {
                lines.set(i, "\"AppData\"=\"" + windowsPath(appData).replace("\\", "\\\\") + "\"");
                ++changed;
            }
        }
        else if (section == "[Software\\\\Wine\\\\Explorer]" && lines[i].startsWith("\"Desktop\"="))
        {
            lines.remove(i--);
        }
    }
    lines.add("[Software\\\\Wine\\\\X11 Driver]");
    lines.add("\"Managed\"=\"N\"");
    return changed == 2 && file.replaceWithText(lines.joinIntoString("\n") + "\n");
}

//==============================================================================
class WindowsRoad : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (windowsBuild() == juce::File())
            GTEST_SKIP() << "no Windows build: set VOCALITH_WINDOWS_BUILD_DIR to a folder made by "
                            "scripts/build-windows.sh (its --test does) to drive Vocalith.exe under Wine";
        ASSERT_TRUE(exe.existsAsFile()) << exe.getFullPathName();
        ASSERT_TRUE(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty());
        const auto buildPrefix = windowsBuild().getChildFile("wineprefix");
        ASSERT_TRUE(buildPrefix.getChildFile("user.reg").existsAsFile()) << buildPrefix.getFullPathName();

        bool copied = false;
        run({ "cp", "-a", buildPrefix.getFullPathName(), prefix.getFullPathName() }, &copied);
        ASSERT_TRUE(copied) << "cannot copy " << buildPrefix.getFullPathName();
        ASSERT_TRUE(appData.createDirectory());
        ASSERT_TRUE(prepareUserRegistry(prefix, appData)) << prefix.getChildFile("user.reg").getFullPathName();
        environment.set("WINEPREFIX", prefix.getFullPathName().toStdString());
        environment.set("WINEDEBUG", std::string("-all"));
        prefixInUse = true;
    }

    void TearDown() override
    {
        if (!prefixInUse)
            return;
        // Only this prefix's server and the Windows processes it runs.
        run({ "wineserver", "-k" });
        run({ "wineserver", "-w" });
    }

    void startProgram()
    {
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.waitForMainWindow()) << program.logText();
    }

    TemporaryFolder home;
    TemporaryFolder work;
    ScopedEnvironment environment;
    const juce::File exe = windowsBuild().getChildFile("bin/Vocalith.exe");
    const juce::File prefix = home / "wineprefix";
    const juce::File appData = home / "AppData";
    bool prefixInUse = false;
    ProgramDriver program { home, ProgramSetup::windowsProgram(exe, appData) };
    Take take = makeTake(work);
    RoadSteps steps { program, take };
};
} // namespace

TEST_F(WindowsRoad, OpenAnalyseEditSaveReopenAndExportWithoutASoundCard)
{
    ASSERT_NO_FATAL_FAILURE(startProgram());
    const auto device = program.logText().fromFirstOccurrenceOf("MainComponent: audio device: ", false, false)
                            .upToFirstOccurrenceOf("\n", false, false)
                            .trim();
    ASSERT_TRUE(device.isNotEmpty()) << program.logText();
    std::cout << "Audio device of the Windows program under Wine: " << device << std::endl;

    steps.shotPrefix = "windows-road-";
    const auto out = work.makeFolder("out");
    const auto projectFile = out.getChildFile("take.vqlm");
    const auto wavFile = out.getChildFile("export.wav");
    const auto midFile = out.getChildFile("export.mid");

    ASSERT_NO_FATAL_FAILURE(steps.openTake("FCPE"));
    ASSERT_NO_FATAL_FAILURE(steps.editAllNotesUpASemitone());
    steps.shot("2-edited");
    // Play and stop with whatever device there is (none: nothing moves); the road goes on after.
    program.focusMain();
    program.keys({ "space" });
    steps.shot("3-play-pressed", false);
    program.keys({ "Escape" });
    ASSERT_NO_FATAL_FAILURE(steps.saveNewProject(projectFile));
    ASSERT_NO_FATAL_FAILURE(steps.reopenProject(projectFile));
    ASSERT_NO_FATAL_FAILURE(steps.exportAudio(wavFile));
    ASSERT_NO_FATAL_FAILURE(steps.exportMidi(midFile));
    steps.checkFiles(projectFile, wavFile, midFile);
    ASSERT_TRUE(program.quit(60000));
}
