#include "model/SHA256Utils.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
struct DigestCase
{
    const char* label;
    std::string bytes;
    const char* hex; // computed with Python's hashlib when this table was written
};

std::vector<DigestCase> digestCases()
{
    return {
        { "empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
        { "abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { "two-block message", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
          "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
        // Lengths around the padding boundary (length field must fit after 0x80 in the same block).
        { "55 bytes", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318" },
        { "56 bytes", std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a" },
        { "63 bytes", std::string(63, 'a'), "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34" },
        { "64 bytes", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb" },
        { "65 bytes", std::string(65, 'a'), "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0" },
        // Read-block boundaries of the file reader.
        { "8192 bytes", std::string(8192, 'a'), "dd4e6730520932767ec0a9e33fe19c4ce24399d6eba4ff62f13013c9ed30ef87" },
        { "8193 bytes", std::string(8193, 'a'), "9c10c48d1f1d6618db88fde2c25409181c9201ed34ec6815d62bcf57c10d177b" },
    };
}

std::string patternBytes(std::size_t count)
{
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<char>((i * 31 + 7) % 251);
    return bytes;
}

// Hashing runs on a detached thread so that a reader stuck on a pipe or an endless device
// fails the test instead of hanging the whole run.
std::optional<juce::String> hashWithin(const juce::File& file, std::chrono::seconds limit)
{
    auto promise = std::make_shared<std::promise<juce::String>>();
    auto result = promise->get_future();
    std::thread([promise, file] { promise->set_value(SHA256Utils::fileSHA256(file)); }).detach();
    if (result.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return result.get();
}

// Files of exact bytes, where TemporaryFolder writes text.
class TempDir : public TemporaryFolder
{
public:
    juce::File writeBytes(const juce::String& name, const std::string& bytes) const
    {
        auto file = *this / name;
        juce::FileOutputStream out(file);
        out.setPosition(0);
        out.truncate();
        out.write(bytes.data(), bytes.size());
        return file;
    }
};
} // namespace

TEST(SHA256Utils, MemoryAndFileDigestsMatchKnownValues)
{
    TempDir temp;
    for (const auto& c : digestCases())
    {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(SHA256Utils::dataSHA256(c.bytes.data(), c.bytes.size()), juce::String(c.hex));
        const auto file = temp.writeBytes("case.bin", c.bytes);
        ASSERT_EQ(file.getSize(), static_cast<juce::int64>(c.bytes.size()));
        EXPECT_EQ(SHA256Utils::fileSHA256(file), juce::String(c.hex));
    }
}

TEST(SHA256Utils, MultiBlockFileWithVariedBytes)
{
    TempDir temp;
    const auto file = temp.writeBytes("pattern.bin", patternBytes(100000));
    EXPECT_EQ(SHA256Utils::fileSHA256(file),
              juce::String("08d042cceab8034d08c870e707f331cac9f42321044406bcccd156c7258229ab"));
}

TEST(SHA256Utils, NothingToHashGivesEmptyString)
{
    TempDir temp;
    const struct
    {
        const char* label;
        juce::File file;
    } cases[] = {
        { "empty path", juce::File() },
        { "missing file", temp / "does-not-exist.wav" },
        { "directory", temp.path() },
        { "character device", juce::File("/dev/zero") }, // would never reach end of file
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        const auto digest = hashWithin(c.file, std::chrono::seconds(3));
        ASSERT_TRUE(digest.has_value()) << "hashing blocked the caller";
        EXPECT_TRUE(digest->isEmpty());
    }
}

TEST(SHA256Utils, FifoIsRefusedWithoutBlocking)
{
#if defined(_WIN32)
    GTEST_SKIP() << "Windows file systems have no FIFOs (its named pipes live outside them)";
#else
    TempDir temp;
    const auto fifo = temp / "pipe";
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);

    const auto digest = hashWithin(fifo, std::chrono::seconds(3));
    if (! digest.has_value())
    {
        // Release a reader stuck in open() so its thread ends before the FIFO is removed.
        const int fd = ::open(fifo.getFullPathName().toRawUTF8(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0)
            ::close(fd);
        FAIL() << "hashing a FIFO blocked the caller";
    }
    EXPECT_TRUE(digest->isEmpty());
#endif
}

// sysfs attributes are regular files that announce 4096 bytes and deliver a few: the reader sees
// fewer bytes than the size it opened, the same as a file truncated under it. A digest of that
// prefix would be taken for the file's, so the answer must be "".
TEST(SHA256Utils, ShortReadGivesEmptyStringNotAPrefixDigest)
{
    const juce::File attribute("/sys/devices/system/cpu/online");
    struct stat info {};
    if (::stat(attribute.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG(info.st_mode))
        GTEST_SKIP() << "no sysfs here";
    std::ifstream in(attribute.getFullPathName().toStdString(), std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty() || static_cast<off_t>(content.size()) >= info.st_size)
        GTEST_SKIP() << "attribute delivers its announced size";

    EXPECT_TRUE(SHA256Utils::fileSHA256(attribute).isEmpty());
}
