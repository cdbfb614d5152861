/*
 * Checks the log writer by reading back the bytes it leaves on disk: line format, file naming, a
 * folder that cannot be made, and appends racing from threads and from a forked process. The
 * fixture points the home and state folders into a temporary folder before each test, so the
 * logger's static calls write there. Format tests pin the clock and build the expected text next
 * to each call; the racing tests run on the real clock and check line shape and counts instead.
 */
#include "services/AppLogger.h"
#include "services/PlatformPaths.h"

#include "ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>
#if ! defined(_WIN32)
 #include <sys/wait.h>
 #include <unistd.h>
#endif

namespace
{
// Takes the month as 1 to 12 and shifts it, because juce::Time counts months from 0: 3 is passed
// on as 2, which is March. The final true asks for local time, so the hour given here is the hour
// expected in the log line.
juce::Time localTime (int year, int month1, int day, int hour, int minute, int second)
{
    return juce::Time (year, month1 - 1, day, hour, minute, second, 0, true);
}

class AppLoggerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        env.set ("HOME", (temp / "home").getFullPathName().toStdString());
        env.set ("XDG_STATE_HOME", (temp / "state").getFullPathName().toStdString());
#if JUCE_WINDOWS
        // The Windows log folder is below the profile's application-data folder: the same layout.
        profile = std::make_unique<ScopedWindowsProfile> (temp / "state");
#endif
    }

    // The clock override is static and would outlive the fixture, so it is cleared here; otherwise
    // a pinned time would leak into the next test of the same process.
    void TearDown() override { AppLogger::setClockForTesting ({}); }

    // Loads raw bytes rather than text, so that line ends and a byte-order mark take part in the
    // comparison. A missing file gives an empty block, which then fails against the expected text.
    juce::MemoryBlock readLog() const
    {
        juce::MemoryBlock bytes;
        AppLogger::getLogFile().loadFileAsData (bytes);
        return bytes;
    }

    static std::string asString (const juce::MemoryBlock& bytes)
    {
        return std::string (static_cast<const char*> (bytes.getData()), bytes.getSize());
    }

    // Declared first so that it is destroyed last, after the members that point into it.
    TemporaryFolder temp;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    std::unique_ptr<ScopedWindowsProfile> profile;
#endif
};

struct LineCase
{
    juce::Time time;
    const char* message;
    const char* expected;
};

TEST_F (AppLoggerTest, WritesOneLinePerCallInTheFixedFormat)
{
    // Day and hour carry no leading zero, minutes and seconds do: "5 Mar", "9:03:07". A bare \n
    // becomes \r\n, an existing \r\n is not doubled, and a lone \r stays as it is.
    const LineCase cases[] = {
        { localTime (2024, 3, 5, 9, 3, 7), "hello", "[5 Mar 2024 9:03:07] hello\r\n" },
        { localTime (2024, 1, 1, 0, 0, 0), "midnight", "[1 Jan 2024 0:00:00] midnight\r\n" },
        { localTime (1999, 12, 31, 23, 59, 59), "last", "[31 Dec 1999 23:59:59] last\r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "", "[5 Mar 2024 9:03:07] \r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "two\nlines", "[5 Mar 2024 9:03:07] two\r\nlines\r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "already\r\ncrlf", "[5 Mar 2024 9:03:07] already\r\ncrlf\r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "\n", "[5 Mar 2024 9:03:07] \r\n\r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "lone\rcr", "[5 Mar 2024 9:03:07] lone\rcr\r\n" },
        { localTime (2024, 3, 5, 9, 3, 7), "caf\xc3\xa9 \xe6\x97\xa5", "[5 Mar 2024 9:03:07] caf\xc3\xa9 \xe6\x97\xa5\r\n" },
    };

    std::string expectedFile;
    for (const auto& c : cases)
    {
        AppLogger::setClockForTesting ([t = c.time] { return t; });
        // Decoded explicitly as UTF-8, since juce::String's plain char constructor is meant for
        // ASCII and the accented case goes beyond it.
        AppLogger::log (juce::String::fromUTF8 (c.message));
        expectedFile += c.expected;
    }
    // Every call appends to the same file; no byte-order mark.
    EXPECT_EQ (asString (readLog()), expectedFile);
}

TEST_F (AppLoggerTest, MonthNamesAreEnglishAbbreviations)
{
    const char* const names[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    std::string expected;
    for (int month = 1; month <= 12; ++month)
    {
        AppLogger::setClockForTesting ([month] { return localTime (2023, month, 15, 12, 30, 45); });
        AppLogger::log ("m");
        expected += std::string ("[15 ") + names[month - 1] + " 2023 12:30:45] m\r\n";
    }
    EXPECT_EQ (asString (readLog()), expected);
}

TEST_F (AppLoggerTest, SessionIdNamesTheFileInTheLogFolderAndNeverChanges)
{
    const auto id = AppLogger::getSessionId();
    EXPECT_TRUE (std::regex_match (id.toStdString(), std::regex ("[0-9]{8}_[0-9]{6}"))) << id;
    EXPECT_EQ (AppLogger::getSessionId(), id);

    const auto folder = temp / "state/Vocalith/Logs";
    // Must come before getLogFile(): asking for the session id alone makes no folder, while asking
    // for the file does.
    EXPECT_FALSE (folder.exists());
    EXPECT_EQ (AppLogger::getLogFile(), folder.getChildFile ("debug_" + id + ".log"));
    EXPECT_TRUE (folder.isDirectory());
}

TEST_F (AppLoggerTest, ALogFolderThatCannotBeCreatedDropsTheLineQuietly)
{
#if JUCE_WINDOWS
    // A plain file where the program's folder should be: no log folder can be made below it.
    const auto blocker = temp.write ("profile/Vocalith");
    // Ends the old override before the new one starts. Plain assignment would construct the new
    // object first and destroy the old one after it.
    profile.reset();
    profile = std::make_unique<ScopedWindowsProfile> (temp / "profile");
#else
    // A plain file where the state folder should be: no folder can be made below it.
    const auto blocker = temp.write ("blocked");
    // Replaces the value from SetUp, so the logger has to look the folder up again even if an
    // earlier test in this process has already logged elsewhere.
    env.set ("XDG_STATE_HOME", blocker.getFullPathName().toStdString());
#endif

    AppLogger::log ("nowhere to go");

    EXPECT_FALSE (blocker.getChildFile ("Vocalith").exists());
    EXPECT_EQ (blocker.loadFileAsString(), "x");
}

TEST_F (AppLoggerTest, ConcurrentCallersLoseAndInterleaveNothing)
{
    constexpr int threadCount = 8;
    constexpr int linesPerThread = 1000;

    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([t]
        {
            for (int i = 0; i < linesPerThread; ++i)
                AppLogger::log ("thread " + juce::String (t) + " line " + juce::String (i));
        });
    for (auto& thread : threads)
        thread.join();

    const auto text = asString (readLog());
    // The thread number is matched as one digit, so threadCount can be at most 10.
    const std::regex linePattern (R"(\[\d{1,2} [A-Z][a-z]{2} \d{4} \d{1,2}:\d{2}:\d{2}\] thread (\d) line (\d+))");
    std::set<std::pair<int, int>> seen;
    size_t start = 0;
    int lines = 0;
    while (start < text.size())
    {
        const auto end = text.find ("\r\n", start);
        // Has to stop the test here: without a line end, the arithmetic on end below would be
        // meaningless.
        ASSERT_NE (end, std::string::npos) << "unterminated tail";
        const auto line = text.substr (start, end - start);
        std::smatch match;
        ASSERT_TRUE (std::regex_match (line, match, linePattern)) << line;
        // insert() reports false for a pair already seen, which catches a line written twice. With
        // 8000 lines counted and 8000 distinct pairs, none is lost either.
        EXPECT_TRUE (seen.insert ({ std::stoi (match[1]), std::stoi (match[2]) }).second) << line;
        ++lines;
        start = end + 2;
    }
    EXPECT_EQ (lines, threadCount * linesPerThread);
    EXPECT_EQ (seen.size(), size_t (threadCount * linesPerThread));
}

TEST_F (AppLoggerTest, TwoProcessesAppendingToTheSameFileKeepEveryLine)
{
#if defined(_WIN32)
    GTEST_SKIP() << "the second writer is a forked copy of this process: POSIX only";
#else
    constexpr int linesEach = 500;
    AppLogger::getLogFile(); // fix the session id before the child copies the process

    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // Runs while the parent's loop below does, so both processes append at once. The child
        // leaves through _exit, which skips the exit handlers and test reporting it inherited from
        // the parent.
        for (int i = 0; i < linesEach; ++i)
            AppLogger::log ("child " + juce::String (i));
        ::_exit (0);
    }
    for (int i = 0; i < linesEach; ++i)
        AppLogger::log ("parent " + juce::String (i));
    int status = 0;
    // The file is read only after the child has ended, so both sets of lines are complete.
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    ASSERT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);

    juce::StringArray lines;
    // Splits at each \r and each \n, so every \r\n leaves an empty token that the next line
    // removes.
    lines.addTokens (AppLogger::getLogFile().loadFileAsString(), "\r\n", {});
    lines.removeEmptyStrings();
    int parent = 0, fromChild = 0;
    for (const auto& line : lines)
    {
        parent += line.contains ("] parent ") ? 1 : 0;
        fromChild += line.contains ("] child ") ? 1 : 0;
    }
    EXPECT_EQ (parent, linesEach);
    EXPECT_EQ (fromChild, linesEach);
    // Catches fragments that match neither writer: 500 + 500 whole lines must be all there is.
    EXPECT_EQ (lines.size(), 2 * linesEach);
#endif
}
} // namespace
