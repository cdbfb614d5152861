// The real program under the test's display: it starts, shows its main window with the view,
// quits cleanly through its own Ctrl+Q, and leaves a picture in <build>/gallery.

#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#endif

namespace
{
juce::File programFile()
{
#if JUCE_WINDOWS
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("Vocalith.exe");
#else
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("Vocalith");
#endif
}

[[maybe_unused]] juce::File galleryFolder()
{
    return juce::File(VOCALITH_FIXTURES_DIR).getParentDirectory().getChildFile("gallery");
}

// Runs a helper tool to the end; its output, or an empty text when it failed.
[[maybe_unused]] juce::String run(const juce::StringArray& command, bool* succeeded = nullptr)
{
    juce::ChildProcess process;
    const bool started = process.start(command, juce::ChildProcess::wantStdOut);
    const auto output = started ? process.readAllProcessOutput() : juce::String();
    const bool ok = started && process.waitForProcessToFinish(30000) && process.getExitCode() == 0;
    if (succeeded != nullptr)
        *succeeded = ok;
    return output.trim();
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

#if JUCE_WINDOWS
// The visible top-level windows of processes started from `program`.
std::vector<HWND> windowsOf(const juce::File& program)
{
    struct Search
    {
        juce::String path;
        std::vector<HWND> found;
    } search { program.getFullPathName(), {} };
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto& s = *reinterpret_cast<Search*>(data);
            DWORD pid = 0;
            GetWindowThreadProcessId(window, &pid);
            if (!IsWindowVisible(window) || pid == 0)
                return TRUE;
            if (HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid))
            {
                WCHAR name[MAX_PATH * 2] = {};
                DWORD size = MAX_PATH * 2;
                if (QueryFullProcessImageNameW(process, 0, name, &size) && juce::String(name).equalsIgnoreCase(s.path))
                    s.found.push_back(window);
                CloseHandle(process);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The Windows program writes its log into the profile it runs in; this test cannot hand it one
// of its own, so it reads the lines written since its start. Windows' title bar and the close
// message stand in for the X tools the Linux form drives (a Windows process cannot start them).
TEST(StandaloneProgram, StartsShowsItsWindowAndQuitsCleanlyOnClose)
{
    ASSERT_TRUE(programFile().existsAsFile()) << programFile().getFullPathName();
    const auto logFolder = juce::File::getSpecialLocation(juce::File::userApplicationDataDirectory).getChildFile("Vocalith/Logs");
    const auto started = juce::Time::getCurrentTime() - juce::RelativeTime::seconds(2);

    juce::ChildProcess program;
    ASSERT_TRUE(program.start(programFile().getFullPathName(), 0));
    auto logText = [&] {
        juce::String text;
        for (const auto& file : logFolder.findChildFiles(juce::File::findFiles, false, "debug_*.log"))
            if (file.getCreationTime() >= started)
                text << file.loadFileAsString();
        return text;
    };

    std::vector<HWND> windows;
    const bool shown = waitFor(
        [&] {
            if (!logText().contains("MainWindow created and visible"))
                return false;
            windows = windowsOf(programFile());
            return !windows.empty();
        },
        60000);
    ASSERT_TRUE(shown) << logText();
    EXPECT_TRUE(logText().contains("MainComponent: constructor complete"));
    // The title bar's system call was made and its answer handled (Wine may take none of it).
    EXPECT_TRUE(logText().contains("MainWindow: dark title bar, ")) << logText();

    for (auto* window : windows)
        PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(waitFor([&] { return !program.isRunning(); }, 30000)) << "still running after the close message";
    EXPECT_EQ(program.getExitCode(), 0u);
}
#else
TEST(StandaloneProgram, StartsShowsItsWindowAndQuitsCleanlyOnCtrlQ)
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

    // A click gives the window the display's keyboard focus; the view owns the shortcut.
    run({ "xdotool", "mousemove", "--window", window, "500", "400", "click", "1" });
    run({ "xdotool", "key", "ctrl+q" });
    ASSERT_TRUE(waitFor([&] { return !program.isRunning(); }, 30000)) << "still running after Ctrl+Q";
    EXPECT_EQ(program.getExitCode(), 0u);
}
#endif
