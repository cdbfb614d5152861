// The real program under the test's display: it starts, shows its main window with the view,
// quits cleanly through its own Ctrl+Q, and leaves a picture in <build>/gallery.

#include "standalone/ProgramDriver.h"
#include "support/ChildProgram.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <csignal>
#include <string>

using namespace program_test;

TEST(StandaloneProgram, StartsShowsItsWindowAndQuitsCleanlyOnCtrlQ)
{
    ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();
    ASSERT_TRUE(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty());

    TemporaryFolder home;
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", (home / "config").getFullPathName().toStdString());
    environment.set("XDG_STATE_HOME", (home / "state").getFullPathName().toStdString());
    environment.set("XDG_DATA_HOME", (home / "data").getFullPathName().toStdString());

    ChildProgram program;
    ASSERT_TRUE(program.start({ programFile().getFullPathName() }, 0));

    const auto logFolder = home / "state/Vocalith/Logs";
    auto logText = [&] {
        juce::String text;
        for (const auto& file : logFolder.findChildFiles(juce::File::findFiles, false, "debug_*.log"))
            text << file.loadFileAsString();
        return text;
    };

    // The window exists once the shell logs it and it is mapped on the display.
    juce::String window;
    const bool shown = waitFor(
        [&] {
            if (!logText().contains("MainWindow created and visible"))
                return false;
            window = run({ "xdotool", "search", "--onlyvisible", "--name", "^$" }).fromLastOccurrenceOf("\n", false, false);
            return window.isNotEmpty();
        },
        60000);
    ASSERT_TRUE(shown) << logText();
    EXPECT_TRUE(logText().contains("MainComponent: constructor complete"));
    EXPECT_TRUE(logText().contains("MainWindow: initial size 1000x628"));

    ASSERT_TRUE(gallery::folder().createDirectory());
    const auto picture = gallery::folder().getChildFile("standalone-main-window.png");
    picture.deleteFile();
    // Mapped is not yet painted: capture until the picture shows the window's content.
    const auto painted = [&picture] {
        const auto image = juce::ImageFileFormat::loadFrom(picture);
        if (!image.isValid())
            return false;
        int lit = 0;
        for (int y = 0; y < image.getHeight(); y += 8)
            for (int x = 0; x < image.getWidth(); x += 8)
                lit += image.getPixelAt(x, y).getBrightness() > 0.15f ? 1 : 0;
        return lit > 20;
    };
    bool captured = false;
    EXPECT_TRUE(waitFor(
        [&] {
            run({ "import", "-window", "root", picture.getFullPathName() }, &captured);
            return captured && painted();
        },
        30000))
        << "the captured screen stays dark";

    // A click gives the window the display's keyboard focus; the view owns the shortcut.
    run({ "xdotool", "mousemove", "--window", window, "500", "400", "click", "1" });
    // Ctrl stays down until the program has gone: JUCE reads the modifiers' live state when it
    // gets to a key late.
    run({ "xdotool", "keydown", "ctrl" });
    run({ "xdotool", "key", "q" });
    const bool quit = waitFor([&] { return !program.isRunning(); }, 30000);
    run({ "xdotool", "keyup", "ctrl" });
    ASSERT_TRUE(quit) << "still running after Ctrl+Q";
    EXPECT_TRUE(program.endedCleanly());
}

TEST(StandaloneProgram, StartsPastADamagedSettingsFileAndSetsItAside)
{
    ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();

    // The plug-in's looping state as the older settings file kept JUCE's XML parser spinning at
    // "Loading localization...", and brackets nested a million deep overflowed the stack at start.
    juce::MemoryBlock looping;
    ASSERT_TRUE(juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/looping-xml-state.vlst").loadFileAsData(looping));
    // The state's header: magic, version and the length of the XML that follows.
    const auto xmlLength = static_cast<size_t>(juce::ByteOrder::littleEndianInt64(static_cast<const char*>(looping.getData()) + 8));
    const juce::MemoryBlock loopingXml(static_cast<const char*>(looping.getData()) + 16, xmlLength);

    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
    };
    const std::string deep(1000000, '[');
    const Case cases[] = { { "settings.xml", loopingXml }, { "config.json", juce::MemoryBlock(deep.data(), deep.size()) } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryFolder home;
        ScopedEnvironment environment;
        environment.set("XDG_CONFIG_HOME", (home / "config").getFullPathName().toStdString());
        environment.set("XDG_STATE_HOME", (home / "state").getFullPathName().toStdString());
        environment.set("XDG_DATA_HOME", (home / "data").getFullPathName().toStdString());
        const auto damaged = home / (juce::String("config/Vocalith/") + c.name);
        damaged.getParentDirectory().createDirectory();
        ASSERT_TRUE(damaged.replaceWithData(c.bytes.getData(), c.bytes.getSize()));

        ChildProgram program;
        ASSERT_TRUE(program.start({ programFile().getFullPathName() }, 0));
        auto logText = [&] {
            juce::String text;
            for (const auto& file : (home / "state/Vocalith/Logs").findChildFiles(juce::File::findFiles, false, "debug_*.log"))
                text << file.loadFileAsString();
            return text;
        };
        const bool started = waitFor([&] { return logText().contains("MainWindow created and visible") || ! program.isRunning(); },
                                     60000);
        const auto log = logText();
        if (program.isRunning())
        {
            program.kill();
            waitFor([&] { return ! program.isRunning(); }, 30000);
        }
        ASSERT_TRUE(started && log.contains("MainWindow created and visible")) << log;
        EXPECT_TRUE(log.contains(juce::String(c.name) + " is damaged; set aside")) << log;
        EXPECT_FALSE(damaged.exists());
        EXPECT_EQ(damaged.getSiblingFile(juce::String(c.name) + ".damaged").getSize(), static_cast<juce::int64>(c.bytes.getSize()));
    }
}

// A crash on quit (a sanitizer's abort, a segmentation fault) must fail the road's exit check:
// the driver tells an exit code of 0 from a death by signal, and names the signal.
TEST(StandaloneProgram, DriverTellsACleanExitFromACrash)
{
    struct Case
    {
        const char* script;
        bool clean;
        std::string named;
    };
    const Case cases[] = {
        { "exit 0", true, "" },
        { "exit 3", false, "exited with 3" },
        { "kill -ABRT $$", false, "signal " + std::to_string(SIGABRT) },
        { "kill -SEGV $$", false, "signal " + std::to_string(SIGSEGV) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.script);
        TemporaryFolder home;
        ProgramSetup setup = ProgramSetup::linuxProgram(home);
        setup.command = { "/bin/sh", "-c", c.script };
        ProgramDriver program(home, setup);
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(waitFor([&] { return !program.isRunning(); }, 30000));
        const auto ending = program.endedCleanly();
        EXPECT_EQ(bool(ending), c.clean) << ending.message();
        EXPECT_NE(std::string(ending.message()).find(c.named), std::string::npos) << ending.message();
    }
}
