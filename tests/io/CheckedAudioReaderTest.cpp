// Reading files whose headers lie: lengths beyond the bytes present, compressed lengths beyond the
// data, rates that cannot be resampled. They must fail (or stop at the real data) without ever
// allocating what the header claims.

#include "io/CheckedAudioReader.h"

#include "IoTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ForkedChild.h"
#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>


namespace
{
constexpr std::size_t largeAllocation = 64 * 1024 * 1024;

void patch(const juce::File& file, juce::int64 offset, const std::vector<juce::uint8>& bytes)
{
    juce::MemoryBlock data;
    ASSERT_TRUE(file.loadFileAsData(data));
    ASSERT_LE(offset + juce::int64(bytes.size()), juce::int64(data.getSize()));
    std::copy(bytes.begin(), bytes.end(), static_cast<juce::uint8*>(data.getData()) + offset);
    ASSERT_TRUE(file.replaceWithData(data.getData(), data.getSize()));
}

juce::int64 offsetOf(const juce::File& file, const char* tag)
{
    juce::MemoryBlock data;
    file.loadFileAsData(data);
    for (size_t i = 0; i + 4 <= data.getSize(); ++i)
        if (std::memcmp(static_cast<const char*>(data.getData()) + i, tag, 4) == 0)
            return juce::int64(i);
    return -1;
}

// 44-byte header of 16-bit stereo PCM whose data chunk claims almost 4 GB, then 56 bytes of data.
juce::File hugeClaimWav(const TemporaryFolder& folder)
{
    juce::MemoryOutputStream out;
    out.write("RIFF", 4);
    out.writeInt(int(0xfffffff8u));
    out.write("WAVEfmt ", 8);
    out.writeInt(16);
    out.writeShort(1); // PCM
    out.writeShort(2);
    out.writeInt(44100);
    out.writeInt(44100 * 4);
    out.writeShort(4);
    out.writeShort(16);
    out.write("data", 4);
    out.writeInt(int(0xfffffff0u));
    for (int i = 0; i < 56; ++i)
        out.writeByte(char(i));
    const auto file = folder / "claims-4gb.wav";
    file.replaceWithData(out.getData(), out.getDataSize());
    return file;
}
} // namespace

TEST(CheckedAudioReaderTest, TinyWavClaimingGigabytesFailsWithoutAllocatingTheClaim)
{
    TemporaryFolder folder;
    const auto file = hugeClaimWav(folder);
    ASSERT_EQ(file.getSize(), 100);

    alloc_counter::ScopedAllocationFailure noLargeAllocations(largeAllocation);
    CheckedAudioReader reader(file);
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.getError(), "Audio file is shorter than its header claims");
    EXPECT_FALSE(reader.readMono().succeeded());
    EXPECT_EQ(noLargeAllocations.refused(), 0u);
}

TEST(CheckedAudioReaderTest, RatesBelowOneOrBeyondAnyIntAreRefused)
{
    TemporaryFolder folder;
    // AIFF: the 80-bit extended rate of the COMM chunk, 8 bytes after the chunk's size field.
    const std::vector<std::pair<const char*, std::vector<juce::uint8>>> aiffRates {
        { "half", { 0x3f, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0 } },
        { "zero", { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
    };
    for (const auto& [name, bytes] : aiffRates)
    {
        SCOPED_TRACE(name);
        const auto file = folder / (juce::String(name) + ".aiff");
        ASSERT_TRUE(io_test::makeWithSox(io_test::sines(1, 4410, 44100), 44100, file));
        const auto comm = offsetOf(file, "COMM");
        ASSERT_GT(comm, 0);
        patch(file, comm + 16, bytes);

        alloc_counter::ScopedAllocationFailure noLargeAllocations(largeAllocation);
        CheckedAudioReader reader(file);
        EXPECT_FALSE(reader.isOpen());
        EXPECT_FALSE(reader.readMono().succeeded());
        EXPECT_EQ(noLargeAllocations.refused(), 0u);
    }

    // WAV: a rate field of 0xffffffff.
    const auto wav = folder / "fast.wav";
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(1, 4410, 44100), 44100, wav));
    patch(wav, offsetOf(wav, "fmt ") + 12, { 0xff, 0xff, 0xff, 0xff });
    CheckedAudioReader reader(wav);
    EXPECT_FALSE(reader.isOpen());
}

// A comment or marker chunk whose count cannot fit in it is refused before the decoder walks it:
// JUCE's reader otherwise loops over the whole count, past the chunk and the file (a fuzzed take
// with 65,518 comments in 32 KB kept an open busy for 43 s under the sanitizer).
TEST(CheckedAudioReaderTest, AiffCommentsOrMarkersBeyondTheirChunkAreRefused)
{
    TemporaryFolder folder;
    const struct
    {
        const char* name;
        std::function<void(const juce::File&)> damage;
        bool opens;
    } cases[] = {
        { "as made", [](const juce::File&) {}, true },
        { "comment count beyond the chunk",
          [](const juce::File& file) {
              const auto comt = offsetOf(file, "COMT");
              ASSERT_GT(comt, 0);
              patch(file, comt + 8, { 0xff, 0xee });
          },
          false },
        { "marker count beyond the chunk",
          [](const juce::File& file) {
              // A MARK chunk of 2 bytes that counts 65,535 markers, appended inside the FORM.
              juce::MemoryBlock data;
              ASSERT_TRUE(file.loadFileAsData(data));
              const juce::uint8 mark[] = { 'M', 'A', 'R', 'K', 0, 0, 0, 2, 0xff, 0xff };
              data.append(mark, sizeof(mark));
              const auto formSize = juce::uint32(data.getSize() - 8);
              ASSERT_TRUE(file.replaceWithData(data.getData(), data.getSize()));
              patch(file, 4, { juce::uint8(formSize >> 24), juce::uint8(formSize >> 16), juce::uint8(formSize >> 8),
                               juce::uint8(formSize) });
          },
          false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = folder / (juce::String(c.name).replaceCharacter(' ', '-') + ".aiff");
        ASSERT_TRUE(io_test::makeWithSox(io_test::sines(1, 4410, 44100), 44100, file));
        ASSERT_NO_FATAL_FAILURE(c.damage(file));
        CheckedAudioReader reader(file);
        EXPECT_EQ(reader.isOpen(), c.opens) << reader.getError();
        if (!c.opens)
        {
            EXPECT_EQ(reader.getError(), "Unsupported or damaged audio file");
        }
    }
}

TEST(CheckedAudioReaderTest, ResamplingBeyondTheFrameLimitFailsBeforeAllocating)
{
    // One hertz to 44100 Hz multiplies the length by 44100: 100000 samples would give 4.41e9.
    juce::AudioBuffer<float> oneHertz(1, 100000);
    oneHertz.clear();
    alloc_counter::ScopedAllocationFailure noLargeAllocations(largeAllocation);
    const auto result = CheckedAudioReader::resampleLinear(oneHertz, 1.0 / 44100.0, 44100.0);
    EXPECT_FALSE(result.succeeded());
    EXPECT_EQ(noLargeAllocations.refused(), 0u);

    EXPECT_EQ(CheckedAudioReader::resampledLength(48000, 48000.0 / 44100.0), 44099);
    EXPECT_EQ(CheckedAudioReader::resampledLength(CheckedAudioReader::maxSamples, 1.0), CheckedAudioReader::maxSamples);
    EXPECT_EQ(CheckedAudioReader::resampledLength(CheckedAudioReader::maxSamples, 0.999), -1);
    EXPECT_EQ(CheckedAudioReader::resampledLength(10, 0.0), -1);
    EXPECT_EQ(CheckedAudioReader::resampledLength(10, std::numeric_limits<double>::quiet_NaN()), -1);
}

TEST(CheckedAudioReaderTest, CompressedFileClaimingMoreThanItHoldsStopsAtItsData)
{
    // FLAC's STREAMINFO total-sample count (36 bits from file byte 21, low nibble) set to 2e9.
    TemporaryFolder folder;
    const auto file = folder / "claims-more.flac";
    constexpr int frames = 44100;
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(2, frames, 44100), 44100, file));
    patch(file, 21, { 0x00, 0x77, 0x35, 0x94, 0x00 });

    alloc_counter::ScopedAllocationFailure noLargeAllocations(largeAllocation);
    CheckedAudioReader reader(file);
    ASSERT_TRUE(reader.isOpen()) << reader.getError();
    EXPECT_EQ(reader.getLengthInSamples(), 2000000000);
    const auto result = reader.readMono();
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_GE(result.samples.getNumSamples(), frames);
    EXPECT_LE(result.samples.getNumSamples(), frames + 2 * 65536);
    EXPECT_EQ(noLargeAllocations.refused(), 0u);
}

namespace
{
// Exact zeros for `seconds`, then a 220 Hz tone, per stretch.
juce::AudioBuffer<float> toneAndSilence(std::initializer_list<std::pair<bool, double>> stretches, int rate)
{
    int total = 0;
    for (const auto& stretch : stretches)
        total += int(stretch.second * rate);
    juce::AudioBuffer<float> buffer(1, total);
    buffer.clear();
    int at = 0;
    for (const auto& [tone, seconds] : stretches)
    {
        const int count = int(seconds * rate);
        if (tone)
            for (int i = 0; i < count; ++i)
                buffer.setSample(0, at + i, 0.4f * float(std::sin(2.0 * juce::MathConstants<double>::pi * 220.0 * i / rate)));
        at += count;
    }
    return buffer;
}

float rms(const juce::AudioBuffer<float>& buffer, int start, int count)
{
    if (start < 0 || count <= 0 || start + count > buffer.getNumSamples())
        return -1.0f;
    return buffer.getRMSLevel(0, start, count);
}

// Ogg pages carry a CRC-32 (polynomial 0x04c11db7, unreflected, over the page with its CRC zeroed).
juce::uint32 oggCrc(const juce::uint8* data, size_t size)
{
    juce::uint32 crc = 0;
    for (size_t i = 0; i < size; ++i)
    {
        crc ^= juce::uint32(data[i]) << 24;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04c11db7u : crc << 1;
    }
    return crc;
}

// Sets the granule position (the sample count the file claims) of the last Ogg page.
bool claimOggLength(const juce::File& file, juce::int64 samples)
{
    juce::MemoryBlock block;
    if (!file.loadFileAsData(block) || block.getSize() < 28)
        return false;
    auto* data = static_cast<juce::uint8*>(block.getData());
    size_t last = block.getSize() - 4;
    while (last > 0 && std::memcmp(data + last, "OggS", 4) != 0)
        --last;
    for (int i = 0; i < 8; ++i)
        data[last + 6 + size_t(i)] = juce::uint8(juce::uint64(samples) >> (8 * i));
    std::memset(data + last + 22, 0, 4);
    const auto crc = oggCrc(data + last, block.getSize() - last);
    for (int i = 0; i < 4; ++i)
        data[last + 22 + size_t(i)] = juce::uint8(crc >> (8 * i));
    return file.replaceWithData(block.getData(), block.getSize());
}
} // namespace

// Long digital silence inside a compressed take is audio like any other: the decoder, not a silent
// stretch, says where the take ends. Only a header that claims more than the decoder can produce
// is cut to what it produced.
TEST(CheckedAudioReaderTest, CompressedTakesWithDigitalSilenceLoadInFull)
{
    constexpr int rate = 44100;
    const struct
    {
        const char* name;
        std::initializer_list<std::pair<bool, double>> stretches;
    } contents[] = {
        { "2 s silence, 3 s tone", { { false, 2.0 }, { true, 3.0 } } },
        { "10 s tone, 3 s gap, 0.5 s tone", { { true, 10.0 }, { false, 3.0 }, { true, 0.5 } } },
        { "2 s tone, 8 s silence, 0.8 s tone", { { true, 2.0 }, { false, 8.0 }, { true, 0.8 } } },
    };
    TemporaryFolder folder;
    for (const auto& content : contents)
    {
        const auto audio = toneAndSilence(content.stretches, rate);
        const int frames = audio.getNumSamples();
        const int lastPhrase = int(content.stretches.end()[-1].second * rate);
        for (const juce::String extension : { "ogg", "flac", "wav" })
        {
            SCOPED_TRACE(juce::String(content.name) + " ." + extension);
            const auto file = folder / ("take." + extension);
            ASSERT_TRUE(io_test::makeWithSox(audio, rate, file, { "-D" }));

            CheckedAudioReader reader(file);
            ASSERT_TRUE(reader.isOpen()) << reader.getError();
            const auto result = reader.readMono();
            ASSERT_TRUE(result.succeeded()) << result.error;
            EXPECT_EQ(result.samples.getNumSamples(), frames);
            EXPECT_GT(rms(result.samples, frames - lastPhrase + 2000, lastPhrase - 4000), 0.2f);

            // Read into blocks held in one piece, the same samples.
            CheckedAudioReader again(file);
            const auto blocks = again.readMonoBlocks();
            ASSERT_TRUE(blocks.succeeded()) << blocks.error;
            EXPECT_EQ(blocks.sampleRate, result.sampleRate);
            const float* inPlace = blocks.samples.contiguousSamples(0);
            ASSERT_NE(inPlace, nullptr);
            ASSERT_EQ(blocks.samples.getNumSamples(), frames);
            EXPECT_TRUE(std::equal(inPlace, inPlace + frames, result.samples.getReadPointer(0)));
        }
    }

    // The same take whose last Ogg page claims 100 M samples: it ends where its data ends.
    const auto audio = toneAndSilence({ { true, 2.0 }, { false, 8.0 }, { true, 0.8 } }, rate);
    const int frames = audio.getNumSamples();
    const auto file = folder / "claims-more.ogg";
    ASSERT_TRUE(io_test::makeWithSox(audio, rate, file, { "-D" }));
    ASSERT_TRUE(claimOggLength(file, 100000000));
    CheckedAudioReader reader(file);
    ASSERT_TRUE(reader.isOpen()) << reader.getError();
    EXPECT_EQ(reader.getLengthInSamples(), 100000000);
    const auto result = reader.readMono();
    ASSERT_TRUE(result.succeeded()) << result.error;
    EXPECT_GE(result.samples.getNumSamples(), frames);
    EXPECT_LE(result.samples.getNumSamples(), frames + 4096);
    EXPECT_GT(rms(result.samples, frames - int(0.8 * rate) + 2000, int(0.8 * rate) - 4000), 0.2f);
}

namespace
{
bool makeWithSoxSynth(const juce::File& target, const juce::StringArray& outputOptions, const juce::StringArray& synth)
{
    juce::StringArray arguments { "sox", "-D", "-n" };
    arguments.addArray(outputOptions);
    arguments.add(target.getFullPathName());
    arguments.addArray(synth);
    return io_test::runTool(arguments).exitCode == 0;
}

// Opens, reads and resamples to 44100 Hz as the loaders do, in a child, and gives the rise of its
// peak resident memory; -1 when the file did not load as `expectedSamples` samples (a negative
// count accepts any outcome), -2 when the child failed. A child that runs away cannot take more
// than a few gigabytes from the machine.
std::int64_t peakRiseOfLoading(const juce::File& file, juce::int64 expectedSamples)
{
    const auto outcome = forked_child::run([&]() -> std::int64_t {
#if defined(__linux__) && !defined(VOCALITH_TESTS_UNDER_ASAN) // its shadow memory needs the address space
        const auto mappedPages = juce::File("/proc/self/statm").loadFileAsString().getLargeIntValue();
        const auto allowed = rlim_t(mappedPages) * rlim_t(::sysconf(_SC_PAGESIZE)) + (rlim_t(3) << 30);
        const rlimit limit { allowed, allowed };
        ::setrlimit(RLIMIT_AS, &limit);
#endif
        const auto before = forked_child::peakResidentBytes();
        CheckedAudioReader reader(file);
        auto result = reader.readMono();
        if (result.succeeded() && int(result.sampleRate) != 44100)
            result = CheckedAudioReader::resampleLinear(result.samples, int(result.sampleRate) / 44100.0, 44100.0);
        const auto rise = forked_child::peakResidentBytes() - before;
        const bool loaded = result.succeeded() && result.samples.getNumSamples() == expectedSamples;
        return loaded || expectedSamples < 0 ? rise : -1;
    });
    return outcome.exited ? outcome.value : -2;
}
} // namespace

// No voice is recorded below 8000 Hz: a tiny file at such a rate would become hours of audio
// once resampled. It is refused, naming its rate, before anything of that size exists; so is a
// header whose length would pass the take limit only before resampling.
TEST(CheckedAudioReaderTest, LowRatesAndOverlongResamplingAreRefusedBeforeDecoding)
{
    FORKED_CHILD_REQUIRED();
    constexpr std::int64_t megabyte = 1 << 20;
    const struct
    {
        const char* name;
        int rate;
        int channels;
        int frames;
        juce::String error; // empty when the file loads
        juce::int64 loadedSamples;
    } cases[] = {
        { "one.wav", 1, 1, 44000, "1 Hz", -1 }, // 88 KB
        { "eight.flac", 8, 1, 66000, "8 Hz", -1 },
        { "just-under.wav", 7999, 2, 7999, "7999 Hz", -1 },
        { "lowest.wav", 8000, 2, 8000, {}, 44100 },
    };
    TemporaryFolder folder;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto file = folder / c.name;
        juce::AudioBuffer<float> audio(c.channels, c.frames);
        audio.clear();
        ASSERT_TRUE(io_test::makeWithSox(audio, c.rate, file, { "-D", "-b", "16" }));
        {
            CheckedAudioReader reader(file);
            EXPECT_EQ(reader.isOpen(), c.error.isEmpty()) << reader.getError();
            if (c.error.isNotEmpty())
            {
                EXPECT_TRUE(reader.getError().contains(" " + c.error)) << reader.getError();
            }
        }
        const auto rise = peakRiseOfLoading(file, c.loadedSamples);
        EXPECT_GE(rise, 0);
        EXPECT_LT(rise, 64 * megabyte);
    }

    // A FLAC at 8000 Hz claiming 1e9 samples: 5.5e9 after resampling, beyond any take.
    const auto claims = folder / "claims.flac";
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(1, 8000, 8000), 8000, claims, { "-b", "16" }));
    patch(claims, 22, { 0x3b, 0x9a, 0xca, 0x00 });
    CheckedAudioReader reader(claims);
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.getError(), "Audio file is too long");
}

// Ten minutes of stereo DC compress to about 100 KB of FLAC and are a real take: they load, and
// mixing to mono as the blocks arrive keeps the peak well under a stereo copy plus the mono take.
TEST(CheckedAudioReaderTest, ALongStereoTakeLoadsWithoutAStereoCopy)
{
    FORKED_CHILD_REQUIRED();
    TemporaryFolder folder;
    const auto file = folder / "ten-minutes.flac";
    ASSERT_TRUE(makeWithSoxSynth(file, { "-r", "44100", "-c", "2", "-b", "16" }, { "synth", "600", "square", "0", "vol", "0.5" }));
    ASSERT_LT(file.getSize(), 200000);

    constexpr juce::int64 samples = 600 * 44100;
    const auto rise = peakRiseOfLoading(file, samples);
    ASSERT_GT(rise, 0) << "the take did not load in full";
    // The address sanitizer keeps freed buffers in quarantine, so the figure means nothing there.
    if (!kUnderAddressSanitizer)
    {
        EXPECT_LT(rise, 2 * samples * juce::int64(sizeof(float)));
    }
}
