// The real program under the test's display: it starts, shows its main window with the view, opens
// its settings with Ctrl+comma and from File > Settings, closes them with Escape, opens the
// parameter panel from the toolbar, quits cleanly through its own Ctrl+Q, and leaves a picture of
// each step in <build>/gallery.

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cmath>

namespace
{
juce::File programFile()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("Vocalith");
}

juce::File galleryFolder()
{
    return juce::File(VOCALITH_FIXTURES_DIR).getParentDirectory().getChildFile("gallery");
}

// Runs a helper tool to the end; its output, or an empty text when it failed.
juce::String run(const juce::StringArray& command, bool* succeeded = nullptr)
{
    juce::ChildProcess process;
    const bool started = process.start(command, juce::ChildProcess::wantStdOut);
    const auto output = started ? process.readAllProcessOutput() : juce::String();
    const bool ok = started && process.waitForProcessToFinish(30000) && process.getExitCode() == 0;
    if (succeeded != nullptr)
        *succeeded = ok;
    return output.trim();
}

// Mean brightness of an area of a picture.
double brightness(const juce::Image& image, juce::Rectangle<int> area)
{
    double sum = 0;
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); y += 4)
        for (int x = area.getX(); x < area.getRight(); x += 4)
        {
            sum += image.getPixelAt(x, y).getBrightness();
            ++count;
        }
    return count > 0 ? sum / count : 0.0;
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (!condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        juce::Thread::sleep(50);
    }
    return true;
}
} // namespace

TEST(StandaloneProgram, StartsOpensSettingsAndTheParameterPanelAndQuitsCleanlyOnCtrlQ)
{
    ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();
    ASSERT_TRUE(juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isNotEmpty());

    TemporaryFolder home;
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", (home / "config").getFullPathName().toStdString());
    environment.set("XDG_STATE_HOME", (home / "state").getFullPathName().toStdString());
    environment.set("XDG_DATA_HOME", (home / "data").getFullPathName().toStdString());

    juce::ChildProcess program;
    ASSERT_TRUE(program.start(programFile().getFullPathName(), 0));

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

    ASSERT_TRUE(galleryFolder().createDirectory());
    const auto picture = galleryFolder().getChildFile("standalone-main-window.png");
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

    // A click gives the window the display's keyboard focus; the view owns the shortcuts.
    run({ "xdotool", "mousemove", "--window", window, "500", "400", "click", "1" });

    // Pictures of the window alone, in the view's own coordinates (1000 x 628).
    juce::Image shot;
    const auto capture = [&](const juce::String& name) {
        const auto file = galleryFolder().getChildFile(name);
        file.deleteFile();
        bool ok = false;
        run({ "import", "-window", window, file.getFullPathName() }, &ok);
        shot = ok ? juce::ImageFileFormat::loadFrom(file) : juce::Image();
        return shot.isValid();
    };
    // Outside the settings page, which the overlay centres at (90, 40) with 820 x 548.
    const juce::Rectangle<int> dimmed { 8, 100, 72, 400 };
    ASSERT_TRUE(capture("standalone-road-start.png"));
    const double clear = brightness(shot, dimmed);
    const auto overlayShown = [&](const juce::String& name) {
        return waitFor([&] { return capture(name) && brightness(shot, dimmed) < clear * 0.75; }, 20000);
    };
    const auto overlayHidden = [&](const juce::String& name) {
        return waitFor([&] { return capture(name) && brightness(shot, dimmed) > clear * 0.9; }, 20000);
    };
    run({ "xdotool", "key", "ctrl+comma" });
    ASSERT_TRUE(overlayShown("standalone-settings-shortcut.png")) << "Ctrl+comma shows no settings";

    run({ "xdotool", "key", "Escape" });
    ASSERT_TRUE(overlayHidden("standalone-settings-closed.png")) << "Escape leaves the settings open";

    // File > Settings: the menu's last items are Settings, a separator and Quit.
    run({ "xdotool", "mousemove", "--window", window, "20", "12", "click", "1" });
    run({ "xdotool", "key", "Up", "Up", "Return" });
    ASSERT_TRUE(overlayShown("standalone-settings-file-menu.png")) << "File > Settings shows no settings";
    run({ "xdotool", "key", "Escape" });
    ASSERT_TRUE(overlayHidden("standalone-settings-closed.png"));

    // The toolbar's panel button at its right end shows the parameter panel beside the piano roll.
    const juce::Rectangle<int> panelArea { 700, 100, 290, 500 };
    const double withoutPanel = brightness(shot, panelArea);
    run({ "xdotool", "mousemove", "--window", window, "973", "54", "click", "1" });
    EXPECT_TRUE(waitFor(
        [&] {
            return capture("standalone-parameter-panel.png")
                   && std::abs(brightness(shot, panelArea) - withoutPanel) > 0.01;
        },
        20000))
        << "the panel area stays as it was";
    run({ "xdotool", "key", "ctrl+q" });
    ASSERT_TRUE(waitFor([&] { return !program.isRunning(); }, 30000)) << "still running after Ctrl+Q";
    EXPECT_EQ(program.getExitCode(), 0u);
}
