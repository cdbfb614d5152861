#pragma once

// The real program driven from outside as a user drives it: started as a child process on the
// test's display, its windows found by their titles and worked with xdotool's keys and clicks,
// its screen captured with ImageMagick. What the program shows is read from those captures and
// from the files it writes (log, settings, projects, exports).

#include "support/ChildProgram.h"
#include "support/Gallery.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>
#include <juce_graphics/juce_graphics.h>

#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace program_test
{
inline juce::File programFile()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("Vocalith");
}

// Runs a helper tool to the end; its output, or an empty text when it failed.
inline juce::String run(const juce::StringArray& command, bool* succeeded = nullptr)
{
    ChildProgram process;
    const bool started = process.start(command, juce::ChildProcess::wantStdOut);
    const auto output = started ? process.readAllOutput() : juce::String();
    const bool ok = started && process.waitForEnd(30000) && process.endedCleanly();
    if (succeeded != nullptr)
        *succeeded = ok;
    return output.trim();
}

inline bool waitFor(const std::function<bool()>& condition, int timeoutMs)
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

// How the program is started, where it keeps its log and settings, and how its windows and
// choosers are told apart: the Linux program, or the Windows program under Wine.
struct ProgramSetup
{
    juce::StringArray command;
    juce::File logFolder;
    juce::File settingsFile;
    // Under Wine: the program's X windows carry this class, paths are given as Wine's Z: paths,
    // and the choosers are the Windows dialogs.
    juce::String windowsClass;
    juce::File gallery = ::gallery::folder();

    // The Linux program with its settings, state and data folders below `home` (the caller points
    // the XDG variables there before starting it).
    static ProgramSetup linuxProgram(const TemporaryFolder& home)
    {
        return { { programFile().getFullPathName() }, home / "state/Vocalith/Logs", home / "config/Vocalith/config.json", {} };
    }

    // The Windows program started by Wine, whose per-user application-data folder is `appData`.
    static ProgramSetup windowsProgram(const juce::File& exe, const juce::File& appData)
    {
        return { { "wine", exe.getFullPathName() }, appData.getChildFile("Vocalith/Logs"),
                 appData.getChildFile("Vocalith/config.json"), exe.getFileName().toLowerCase(),
                 exe.getParentDirectory().getParentDirectory().getChildFile("gallery") };
    }
};

// The Windows name Wine gives a Linux path.
inline juce::String windowsPath(const juce::File& file)
{
    return "Z:" + file.getFullPathName().replaceCharacter('/', '\\');
}

class ProgramDriver
{
public:
    explicit ProgramDriver(const TemporaryFolder& homeFolder)
        : ProgramDriver(homeFolder, ProgramSetup::linuxProgram(homeFolder))
    {
    }

    ProgramDriver(const TemporaryFolder& homeFolder, ProgramSetup programSetup)
        : home(homeFolder), setup(std::move(programSetup))
    {
    }

    ~ProgramDriver()
    {
        if (program.isRunning())
            program.kill();
    }

    bool start() { return program.start(setup.command, 0); }
    bool underWine() const { return setup.windowsClass.isNotEmpty(); }
    bool isRunning() { return program.isRunning(); }
    // Whether the program, once gone, ended on its own with exit code 0; if not, how it ended
    // (a crash on quit names its signal).
    ::testing::AssertionResult endedCleanly() { return program.endedCleanly(); }

    juce::String logText() const
    {
        juce::String text;
        for (const auto& file : setup.logFolder.findChildFiles(juce::File::findFiles, false, "debug_*.log"))
            text << file.loadFileAsString();
        return text;
    }

    int countInLog(const juce::String& line) const
    {
        const auto text = logText();
        int count = 0;
        for (int at = text.indexOf(line); at >= 0; at = text.indexOf(at + line.length(), line))
            ++count;
        return count;
    }

    juce::File settingsFile() const { return setup.settingsFile; }
    juce::var settings() const { return juce::JSON::parse(settingsFile().loadFileAsString()); }

    // A path as the program writes it (a Windows path under Wine) names this file.
    bool sameFile(const juce::String& written, const juce::File& file) const
    {
        return written == (underWine() ? windowsPath(file) : file.getFullPathName());
    }

    // The main window exists once the shell logs it and it is mapped; the window has no title.
    // Other untitled windows can be mapped beside it: the splash, whose X window can outlive the
    // log line that follows its removal, the display's root window, and under Wine windows of its
    // own and the program's menu shadows. The main window is the program's largest untitled one
    // (the splash is 420 x 230).
    bool waitForMainWindow()
    {
        return waitFor(
            [this] {
                if (!logText().contains("MainWindow created and visible"))
                    return false;
                const auto found = underWine()
                                       ? run({ "xdotool", "search", "--onlyvisible", "--classname", "^" + setup.windowsClass + "$" })
                                       : run({ "xdotool", "search", "--onlyvisible", "--name", "^$" });
                int largest = 0;
                for (const auto& line : juce::StringArray::fromLines(found))
                {
                    const auto id = line.trim();
                    if (id.isEmpty() || run({ "xdotool", "getwindowname", id }).isNotEmpty())
                        continue;
                    // The display's root window is untitled too, and no program's.
                    bool hasOwner = false;
                    run({ "xdotool", "getwindowpid", id }, &hasOwner);
                    if (!hasOwner && !underWine())
                        continue;
                    const auto size = geometry(id);
                    if (size.getWidth() * size.getHeight() > largest)
                    {
                        largest = size.getWidth() * size.getHeight();
                        mainWindow = id;
                    }
                }
                if (largest <= 500 * 300)
                    return false;
                findClientArea();
                return true;
            },
            60000);
    }

    const juce::String& main() const { return mainWindow; }

    // A visible window with exactly this title, or an empty text. xdotool takes a regular
    // expression: the title's own marks ("Save changes?") are matched as they stand.
    juce::String findWindow(const juce::String& title) const
    {
        std::string pattern = "^";
        for (const char c : title.toStdString())
        {
            if (c != '\0' && std::strchr("\\^$.|?*+()[]{}", c) != nullptr)
                pattern += '\\';
            pattern += c;
        }
        pattern += '$';
        return run({ "xdotool", "search", "--onlyvisible", "--name", juce::String::fromUTF8(pattern.c_str()) })
            .fromLastOccurrenceOf("\n", false, false);
    }

    juce::String waitForWindow(const juce::String& title, int timeoutMs = 30000) const
    {
        juce::String found;
        waitFor([&] { return (found = findWindow(title)).isNotEmpty(); }, timeoutMs);
        return found;
    }

    bool waitForWindowGone(const juce::String& title, int timeoutMs = 30000) const
    {
        return waitFor([&] { return findWindow(title).isEmpty(); }, timeoutMs);
    }

    // Titles of the visible windows other than the main one, for failure messages and checks.
    juce::StringArray otherWindows() const
    {
        juce::StringArray titles;
        for (const auto& id : juce::StringArray::fromLines(run({ "xdotool", "search", "--onlyvisible", "--name", "" })))
        {
            const auto title = run({ "xdotool", "getwindowname", id });
            if (id.trim().isNotEmpty() && id.trim() != mainWindow && title.isNotEmpty())
                titles.add(title);
        }
        return titles;
    }

    juce::Rectangle<int> geometry(const juce::String& window) const
    {
        juce::StringPairArray values;
        for (const auto& line : juce::StringArray::fromLines(run({ "xdotool", "getwindowgeometry", "--shell", window })))
            values.set(line.upToFirstOccurrenceOf("=", false, false), line.fromFirstOccurrenceOf("=", false, false));
        return { values["X"].getIntValue(), values["Y"].getIntValue(), values["WIDTH"].getIntValue(),
                 values["HEIGHT"].getIntValue() };
    }

    // Without a window manager nothing hands the keyboard back when a dialog closes: do what one
    // would, before keys meant for the main window.
    void focus(const juce::String& window) const { run({ "xdotool", "windowfocus", "--sync", window }); }
    void focusMain() const { focus(mainWindow); }

    void keys(const juce::StringArray& names) const
    {
        juce::StringArray command { "xdotool", "key", "--delay", "20" };
        command.addArray(names);
        run(command);
    }

    // A shortcut such as "ctrl+o", its modifiers held until `done` holds: JUCE reads the
    // modifiers' live state when it gets to a key late, and xdotool would have let go by then.
    bool press(const juce::String& shortcut, const std::function<bool()>& done, int timeoutMs = 30000) const
    {
        auto parts = juce::StringArray::fromTokens(shortcut, "+", "");
        const auto key = parts[parts.size() - 1];
        parts.remove(parts.size() - 1);
        for (const auto& modifier : parts)
            run({ "xdotool", "keydown", modifier });
        run({ "xdotool", "key", key });
        const bool happened = waitFor(done, timeoutMs);
        for (const auto& modifier : parts)
            run({ "xdotool", "keyup", modifier });
        return happened;
    }

    void type(const juce::String& text) const { run({ "xdotool", "type", "--delay", "10", text }); }

    // Points in the main window are given in its client area (see findClientArea).
    void click(const juce::String& window, int x, int y) const
    {
        if (window == mainWindow)
        {
            focusMain();
            x += clientArea.getX();
            y += clientArea.getY();
        }
        run({ "xdotool", "mousemove", "--window", window, juce::String(x), juce::String(y), "click", "1" });
    }

    // The main window's pixels (dialogs above it included: the display has no compositor).
    juce::Image capture() const
    {
        const auto file = home / "capture.png";
        file.deleteFile();
        bool ok = false;
        run({ "import", "-window", mainWindow, file.getFullPathName() }, &ok);
        const auto image = ok ? juce::ImageFileFormat::loadFrom(file) : juce::Image();
        return image.isValid() && !clientArea.isEmpty() ? image.getClippedImage(clientArea) : image;
    }

    // Waits until `shows` holds on two captures in a row, so that a capture taken before the
    // program repainted does not count.
    bool waitForScreen(const std::function<bool(const juce::Image&)>& shows, int timeoutMs = 60000) const
    {
        int inRow = 0;
        return waitFor(
            [&] {
                const auto image = capture();
                inRow = image.isValid() && shows(image) ? inRow + 1 : 0;
                return inRow >= 2;
            },
            timeoutMs);
    }

    // The whole display into <build>/gallery/<name>.png (the Windows build's for its program); a
    // still picture waits for the program to repaint what a closed window uncovered (two captures
    // alike, for a few seconds at most).
    void picture(const juce::String& name, bool still = true) const
    {
        if (still)
        {
            auto last = capture();
            waitFor(
                [&] {
                    const auto now = capture();
                    const bool alike = now.isValid() && last.isValid() && sameImage(now, last);
                    last = now;
                    return alike;
                },
                5000);
        }
        setup.gallery.createDirectory();
        run({ "import", "-window", "root", setup.gallery.getChildFile(name + ".png").getFullPathName() });
    }

    // A dialog takes input once it is painted where it stands; until then clicks and keys can
    // miss it.
    bool waitUntilReady(const juce::String& window) const
    {
        const auto file = home / "dialog.png";
        auto last = geometry(window);
        return waitFor(
            [&] {
                const auto now = geometry(window);
                const bool still = now == last;
                last = now;
                bool ok = false;
                file.deleteFile();
                run({ "import", "-window", window, file.getFullPathName() }, &ok);
                const auto image = ok ? juce::ImageFileFormat::loadFrom(file) : juce::Image();
                int lit = 0;
                for (int y = 0; y < image.getHeight(); y += 8)
                    for (int x = 0; x < image.getWidth(); x += 8)
                        lit += image.getPixelAt(x, y).getBrightness() > 0.1f ? 1 : 0;
                return still && lit > 20;
            },
            30000);
    }

    // Acts on the dialog with this title until it has gone: an input that reached the dialog
    // before it could take it is given again. A popup menu ("menu") is first left up long enough
    // to take a click (see waitUntilMenuTakesClicks).
    bool dismiss(const juce::String& title, const std::function<void(const juce::String& window)>& act) const
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto seenAt = juce::Time::getMillisecondCounter();
            const auto window = findWindow(title);
            if (window.isEmpty())
                return true;
            waitUntilReady(window);
            if (title == "menu")
                waitUntilMenuTakesClicks(seenAt);
            act(window);
            if (waitForWindowGone(title, 15000))
                return true;
        }
        return false;
    }

    // JUCE's popup menu ignores a mouse-up that comes less than 250 ms after the menu window was
    // made, so that the click which opened it does not also choose an item; a click sent as soon
    // as the menu is painted (35 ms after it appeared, on a fast machine) is dropped. `seenAt` is
    // a time no earlier than the menu's creation: the click waits until twice that guard has gone
    // by since then.
    static void waitUntilMenuTakesClicks(juce::uint32 seenAt)
    {
        waitFor([seenAt] { return juce::Time::getMillisecondCounter() - seenAt >= kMenuTakesClicksMs; },
                (int) kMenuTakesClicksMs + 1000);
    }

    // Answers the file chooser: JUCE's own on Linux, the full path into its file box, then Return
    // twice (the first moves the browser to the file's folder, the second takes the file); under
    // Wine the Windows dialog, whose file name box takes keys once clicked, and one Return.
    void choose(const juce::String& chooserTitle, const juce::File& file) const
    {
        ASSERT_TRUE(waitForWindow(chooserTitle).isNotEmpty())
            << "no chooser \"" << chooserTitle << "\"; windows: " << otherWindows().joinIntoString(", ");
        if (underWine())
        {
            const bool chosen = dismiss(chooserTitle, [&](const juce::String& chooser) {
                // The file name box, under the list and left of the type filter.
                const auto size = geometry(chooser);
                focus(chooser);
                click(chooser, size.getWidth() / 2 + 45, size.getHeight() - 43);
                juce::StringArray erase { "End" };
                for (int i = 0; i < 48; ++i)
                    erase.add("BackSpace");
                keys(erase);
                type(windowsPath(file));
                keys({ "Return" });
            });
            ASSERT_TRUE(chosen) << "the chooser \"" << chooserTitle << "\" stays open";
            return;
        }
        const bool chosen = dismiss(chooserTitle, [&](const juce::String& chooser) {
            focus(chooser);
            const auto size = geometry(chooser);
            click(chooser, size.getWidth() / 2, size.getHeight() - 63);
            // Empties the file box without a modifier (see press()).
            juce::StringArray erase { "End" };
            for (int i = 0; i < 48; ++i)
                erase.add("BackSpace");
            keys(erase);
            type(file.getFullPathName());
            keys({ "Return" });
            keys({ "Return" });
        });
        ASSERT_TRUE(chosen) << "the chooser \"" << chooserTitle << "\" stays open";
    }

    // Picks an item of the main window's File menu by moving down `steps` items; a click on the
    // menu bar that opened no menu (one that only activated the window, under Wine, or came while
    // the program was still busy starting) is given again, and a menu that missed the keys is
    // closed and opened again. Under Wine keys reach only a window the program was clicked in, so
    // the item is clicked once the menu takes clicks. The item was taken once the menu has gone or
    // `opened` holds (under Wine the menu can stay on screen while the Windows dialog the item
    // opened runs). A click is given again only after a taken item would have shown (managed Wine
    // windows without a window manager block the program 2 s for each window hidden, and a menu
    // is five windows: ~10 s), on the same menu, which is never closed and opened again (a new
    // menu would start its guard anew).
    void fileMenu(int steps, const std::function<bool()>& opened = {}) const
    {
        const auto taken = [&] { return (opened && opened()) || findWindow("menu").isEmpty(); };
        juce::StringArray names;
        for (int i = 0; i < steps; ++i)
            names.add("Down");
        names.add("Return");
        juce::StringArray seen;
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            if (opened && opened())
                return;
            click(mainWindow, 24, 12);
            const auto menu = waitForWindow("menu", 10000);
            const auto seenAt = juce::Time::getMillisecondCounter();
            seen.add(menu.isEmpty() ? "no menu" : "a menu");
            if (menu.isEmpty())
                continue;
            waitUntilReady(menu);
            if (!underWine())
            {
                keys(names);
                if (waitFor(taken, 10000))
                    return;
                keys({ "Escape" });
                waitForWindowGone("menu");
                continue;
            }
            waitUntilMenuTakesClicks(seenAt);
            for (int itemClick = 0; itemClick < 3; ++itemClick)
            {
                if (findWindow("menu") != menu)
                    break;
                click(menu, geometry(menu).getWidth() / 2, fileMenuRow(steps));
                seen.add("item clicked");
                if (waitFor(taken, 15000))
                    return;
            }
            if (waitFor(taken, 30000))
                return;
        }
        picture("file-menu-failed", false);
        FAIL() << "the File menu does not take its item (" << seen.joinIntoString(", ") << "; see file-menu-failed.png)";
    }

    // Quits as a user does: Ctrl+Q, and "Don't Save" when the program asks about unsaved edits.
    // Whether the program then ended on its own with exit code 0.
    ::testing::AssertionResult quit(int timeoutMs = 30000)
    {
        const juce::String question = "Save changes?";
        focusMain();
        const auto failed = [&](const char* what) {
            picture("quit-failed", false);
            return ::testing::AssertionFailure() << what << " (see quit-failed.png); windows: "
                                                 << otherWindows().joinIntoString(", ");
        };
        if (!press("ctrl+q", [&] { return !isRunning() || findWindow(question).isNotEmpty(); }, timeoutMs))
            return failed("still running after Ctrl+Q");
        // JUCE's question box: its buttons stand in a centred row that ends at 95% of its height,
        // 40 pixels high; the middle one, "Don't Save", is the widest and holds the centre.
        const bool answered = !isRunning() || dismiss(question, [&](const juce::String& box) {
            const auto size = geometry(box);
            click(box, size.getWidth() / 2, size.getHeight() * 95 / 100 - 20);
        });
        if (!answered || !waitFor([&] { return !isRunning(); }, timeoutMs))
            return failed("still running after Ctrl+Q and \"Don't Save\"");
        return endedCleanly();
    }

    // Gives a dialog the keyboard: under Wine with a click on its top edge, where it has no control.
    void takeKeys(const juce::String& window) const
    {
        focus(window);
        if (underWine())
            click(window, geometry(window).getWidth() / 2, 3);
    }

private:
    static constexpr juce::uint32 kMenuTakesClicksMs = 500;

    // Wine without a window manager, its windows unmanaged, draws the main window's native title
    // bar and frame into the window itself: the program's own area is the size it logs, centred
    // across and at the bottom of the frame. Elsewhere the window is that area.
    void findClientArea()
    {
        clientArea = {};
        if (!underWine())
            return;
        const auto logged = logText().fromLastOccurrenceOf("MainWindow: initial size ", false, false)
                                .upToFirstOccurrenceOf("\n", false, false);
        const int width = logged.upToFirstOccurrenceOf("x", false, false).getIntValue();
        const int height = logged.fromFirstOccurrenceOf("x", false, false).getIntValue();
        const auto whole = geometry(mainWindow);
        if (width <= 0 || height <= 0 || width > whole.getWidth() || height > whole.getHeight())
            return;
        const int border = (whole.getWidth() - width) / 2;
        clientArea = { border, whole.getHeight() - height - border, width, height };
    }

    // The middle of the File menu's item `n` (1 = Open): Open, Recent Files | Export Audio, Export
    // MIDI | Settings | Quit, 18 pixels an item and 10 a separator.
    static int fileMenuRow(int n)
    {
        static const int rows[] = { 10, 28, 56, 74, 102, 130 };
        return rows[juce::jlimit(1, 6, n) - 1];
    }

    static bool sameImage(const juce::Image& a, const juce::Image& b)
    {
        if (a.getBounds() != b.getBounds())
            return false;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                    return false;
        return true;
    }

    const TemporaryFolder& home;
    ProgramSetup setup;
    ChildProgram program;
    juce::String mainWindow;
    juce::Rectangle<int> clientArea;
};
} // namespace program_test
