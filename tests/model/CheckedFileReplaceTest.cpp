// Replacing a file's content: the new bytes arrive whole, or the old file stays as it was and no
// temporary file is left beside it.
#include "model/CheckedFileReplace.h"

#include "support/ForkedChild.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace
{
juce::Array<juce::File> everythingIn(const juce::File& folder)
{
    return folder.findChildFiles(juce::File::findFilesAndDirectories, false, "*");
}

std::string bytesOf(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    return block.toString().toStdString();
}
} // namespace

TEST(CheckedFileReplace, WritesTextAndWriterOutputInFull)
{
    TemporaryFolder folder;
    const auto target = folder.write("config.json", "old content that is longer than the new one");

    ASSERT_TRUE(CheckedFileReplace::replaceWithText(target, juce::String::fromUTF8("{\n  \"a\": \"caf\xc3\xa9\"\n}"), "\r\n"));
    EXPECT_EQ(bytesOf(target), "{\r\n  \"a\": \"caf\xc3\xa9\"\r\n}");

    const auto fresh = folder / "new.vqlm";
    ASSERT_TRUE(CheckedFileReplace::replaceWithText(fresh, "line\nbreak"));
    EXPECT_EQ(bytesOf(fresh), "line\nbreak");

    // Larger than the stream's buffer, written in pieces.
    const std::string big(200000, 'x');
    ASSERT_TRUE(CheckedFileReplace::replaceWith(target, [&](juce::OutputStream& out) {
        for (size_t i = 0; i < big.size(); i += 1000)
            if (!out.write(big.data() + i, 1000))
                return false;
        return true;
    }));
    EXPECT_EQ(bytesOf(target), big);

    // A writer that goes back to fill in a header once it knows the length, as audio files do.
    ASSERT_TRUE(CheckedFileReplace::replaceWith(target, [](juce::OutputStream& out) {
        return out.writeText("len=?;", false, false, nullptr) && out.writeText("payload", false, false, nullptr)
               && out.setPosition(4) && out.writeByte('7') && out.setPosition(out.getPosition() + 8);
    }));
    EXPECT_EQ(bytesOf(target), "len=7;payload");
    EXPECT_EQ(everythingIn(folder.path()).size(), 2);
}

TEST(CheckedFileReplace, AFailedReplaceKeepsTheOldFileAndLeavesNoTemporaryFile)
{
    TemporaryFolder folder;
    const auto target = folder.write("take.vqlm", "old bytes");
    const auto directory = folder.makeFolder("a folder");

    EXPECT_FALSE(CheckedFileReplace::replaceWith(target, [](juce::OutputStream& out) {
        out.writeText("half of it", false, false, nullptr);
        return false; // the writer gave up
    }));
    EXPECT_FALSE(CheckedFileReplace::replaceWithText(directory, "text"));
    EXPECT_FALSE(CheckedFileReplace::replaceWithText(folder / "missing/take.vqlm", "text"));
    EXPECT_FALSE(CheckedFileReplace::replaceWithText(juce::File(), "text"));

    EXPECT_EQ(bytesOf(target), "old bytes");
    EXPECT_TRUE(directory.isDirectory());
    EXPECT_EQ(everythingIn(folder.path()).size(), 2);
}

// A write that the system cuts short (a full disk, here a file-size limit) is found out although
// the stream accepted every byte into its buffer.
TEST(CheckedFileReplace, AWriteCutShortByTheFileSizeLimitKeepsTheOldFile)
{
    FORKED_CHILD_REQUIRED();
    TemporaryFolder folder;
    const auto target = folder.write("take.vqlm", "old bytes");
    const auto text = juce::String::repeatedString("0123456789", 3000);

    const struct
    {
        const char* what;
        std::function<bool()> replace;
    } forms[] = {
        { "text", [&] { return CheckedFileReplace::replaceWithText(target, text); } },
        // A writer that does not look at the stream's results.
        { "writer", [&] {
             return CheckedFileReplace::replaceWith(target, [&](juce::OutputStream& out) {
                 out << text;
                 return true;
             });
         } },
    };
    for (const auto& form : forms)
    {
        SCOPED_TRACE(form.what);
        const auto outcome = forked_child::run([&] {
            return forked_child::limitFileSize(10000) ? std::int64_t(form.replace() ? 1 : 0) : std::int64_t(-1);
        });
        ASSERT_TRUE(outcome.exited);
        EXPECT_EQ(outcome.value, 0) << "a cut-short write was reported as done";
        EXPECT_EQ(bytesOf(target), "old bytes");
        EXPECT_EQ(everythingIn(folder.path()).size(), 1);
    }
}

namespace
{
juce::Array<juce::File> hiddenFilesIn(const juce::File& folder)
{
    juce::Array<juce::File> hidden;
    for (const auto& file : everythingIn(folder))
        if (file.getFileName().startsWithChar('.'))
            hidden.add(file);
    return hidden;
}
} // namespace

// A writer killed part-way leaves its temporary file beside the target. A later write to the same
// folder removes it once it has gone untouched for a while and no writer holds it, and never
// touches a temporary that a live writer is still filling, however old, nor files of other names.
TEST(CheckedFileReplace, TemporaryFilesOfKilledWritersAreRemovedByALaterWrite)
{
    FORKED_CHILD_REQUIRED();
    TemporaryFolder folder;
    const auto target = folder.write("take.vqlm", "old bytes");
    const auto foreign = folder.write(".take_temp1f2e3d4c.vqlm", "someone else's");
    const std::string payload(100000, 'x');

    const auto killed = forked_child::run([&] {
        CheckedFileReplace::replaceWith(target, [&](juce::OutputStream& out) {
            out.write(payload.data(), payload.size());
            out.flush();
#if ! defined(_WIN32)
            ::kill(::getpid(), SIGKILL);
#endif
            return true;
        });
        return std::int64_t(0);
    });
    ASSERT_FALSE(killed.exited);
    EXPECT_EQ(bytesOf(target), "old bytes");
    auto leftOver = hiddenFilesIn(folder.path());
    leftOver.removeFirstMatchingValue(foreign);
    ASSERT_EQ(leftOver.size(), 1);
    const auto stale = leftOver.getFirst();
    EXPECT_EQ(stale.getSize(), juce::int64(payload.size()));

    // Just written: it may belong to a writer that has only now created it.
    ASSERT_TRUE(CheckedFileReplace::replaceWithText(folder / "other.txt", "one"));
    EXPECT_TRUE(stale.existsAsFile());

    // A live writer in this process whose temporary file is as old as the stale one.
    juce::WaitableEvent written, release;
    std::atomic<bool> liveResult { false };
    std::thread liveWriter([&] {
        liveResult = CheckedFileReplace::replaceWith(folder / "live.vqlm", [&](juce::OutputStream& out) {
            out.write(payload.data(), 10);
            out.flush();
            written.signal();
            release.wait(-1);
            return out.write(payload.data(), 10);
        });
    });
    ASSERT_TRUE(written.wait(60000));
    auto live = hiddenFilesIn(folder.path());
    live.removeFirstMatchingValue(foreign);
    live.removeFirstMatchingValue(stale);
    ASSERT_EQ(live.size(), 1);

    const auto longAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours(1);
    for (const auto& file : { stale, live.getFirst(), foreign })
        ASSERT_TRUE(file.setLastModificationTime(longAgo));

    ASSERT_TRUE(CheckedFileReplace::replaceWithText(folder / "other.txt", "two"));
    EXPECT_FALSE(stale.exists());
    EXPECT_TRUE(live.getFirst().existsAsFile());
    EXPECT_EQ(bytesOf(foreign), "someone else's");
    EXPECT_EQ(bytesOf(target), "old bytes");

    release.signal();
    liveWriter.join();
    EXPECT_TRUE(liveResult);
    EXPECT_EQ(bytesOf(folder / "live.vqlm"), std::string(20, 'x'));
    EXPECT_EQ(hiddenFilesIn(folder.path()), juce::Array<juce::File> { foreign });
}
