#include "io/CheckedAudioReader.h"

#include "model/ProjectSerializer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace
{
constexpr int blockSamples = 1 << 16;
constexpr double maxRate = double(std::numeric_limits<int>::max());
constexpr double projectRate = 44100.0;

// Whole rates without a fraction, others with theirs ("1 Hz", "0.5 Hz").
juce::String rateText(double rate)
{
    return (rate == std::floor(rate) ? juce::String(juce::int64(rate)) : juce::String(rate)) + " Hz";
}

// Samples up to the last one that is not zero in any channel.
int lengthWithoutTrailingZeros(const juce::AudioBuffer<float>& buffer, int count)
{
    for (int i = count; --i >= 0;)
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            if (buffer.getSample(ch, i) != 0.0f)
                return i + 1;
    return 0;
}

// Writes `count` samples of `block` to `out`: one channel as it is, two as their mean.
void mixInto(float* out, const juce::AudioBuffer<float>& block, int count)
{
    if (count <= 0)
        return;
    const float* left = block.getReadPointer(0);
    if (block.getNumChannels() == 1)
    {
        std::copy(left, left + count, out);
        return;
    }
    const float* right = block.getReadPointer(1);
    for (int i = 0; i < count; ++i)
        out[i] = (left[i] + right[i]) * 0.5f;
}

void mixInto(juce::AudioBuffer<float>& mono, int at, const juce::AudioBuffer<float>& block, int count)
{
    if (count > 0)
        mixInto(mono.getWritePointer(0, at), block, count);
}

// JUCE's AIFF reader loops over the count a comment or marker chunk declares, reading on past the
// chunk and the file when the count lies: 65,535 entries of nothing keep an open busy for tens of
// seconds. Each entry takes at least 8 bytes (a comment's time stamp, marker and text length; a
// marker's id, position and padded name), so a count must fit its chunk.
bool aiffCountsFitTheirChunks(const juce::File& file)
{
    juce::FileInputStream in(file);
    char id[4] {};
    if (!in.openedOk() || in.read(id, 4) != 4 || std::memcmp(id, "FORM", 4) != 0)
        return true; // not an AIFF container: the reader decides
    in.readIntBigEndian();
    in.read(id, 4);
    for (;;)
    {
        char type[4] {};
        if (in.read(type, 4) != 4)
            return true;
        const auto size = juce::int64(juce::uint32(in.readIntBigEndian()));
        const auto start = in.getPosition();
        if (std::memcmp(type, "COMT", 4) == 0 || std::memcmp(type, "MARK", 4) == 0)
        {
            const auto count = juce::int64(juce::uint16(in.readShortBigEndian()));
            if (count * 8 > size - 2)
                return false;
        }
        const auto next = start + size + (size & 1);
        if (next >= in.getTotalLength() || !in.setPosition(next))
            return true;
    }
}

CheckedAudioReader::Result failure(const juce::String& reason)
{
    CheckedAudioReader::Result result;
    result.error = reason;
    return result;
}
} // namespace

// The file's bytes as the decoder sees them, noting when the decoder has asked for more than there
// is: a read at the end or an end-of-input query that says yes. Decoders fill the rest of a read
// with zeros from then on, so every sample after that moment is padding, not audio.
class CheckedAudioReader::DecoderInput final : public juce::InputStream
{
public:
    explicit DecoderInput(std::unique_ptr<juce::InputStream> source) : in(std::move(source)) {}

    bool hasRunOut() const noexcept { return ranOut; }
    void forgetRunningOut() noexcept { ranOut = false; }

    juce::int64 getTotalLength() override { return in->getTotalLength(); }
    juce::int64 getPosition() override { return in->getPosition(); }
    bool setPosition(juce::int64 position) override { return in->setPosition(position); }

    bool isExhausted() override
    {
        const bool exhausted = in->isExhausted();
        ranOut = ranOut || exhausted;
        return exhausted;
    }

    int read(void* destination, int maxBytes) override
    {
        const int got = in->read(destination, maxBytes);
        ranOut = ranOut || (maxBytes > 0 && got <= 0);
        return got;
    }

private:
    std::unique_ptr<juce::InputStream> in;
    bool ranOut = false;
};

const double CheckedAudioReader::minSampleRate = 8000.0;
const juce::int64 CheckedAudioReader::maxSamples = juce::int64(ProjectSerializer::maxNoteEndFrame) * 512 - 1;

CheckedAudioReader::CheckedAudioReader(const juce::File& file)
{
    try
    {
        formats.registerBasicFormats();
        // Like AudioFormatManager::createReaderFor, but keeping the format: whether it is
        // compressed decides how far its header can be trusted.
        for (int i = 0; i < formats.getNumKnownFormats() && reader == nullptr; ++i)
        {
            auto* format = formats.getKnownFormat(i);
            if (!format->canHandleFile(file))
                continue;
            if (dynamic_cast<juce::AiffAudioFormat*>(format) != nullptr && !aiffCountsFitTheirChunks(file))
                break;
            if (auto in = file.createInputStream())
            {
                auto wrapped = std::make_unique<DecoderInput>(std::move(in));
                auto* decoderInput = wrapped.get();
                reader.reset(format->createReaderFor(wrapped.release(), true));
                compressed = format->isCompressed();
                if (reader != nullptr)
                    input = decoderInput;
            }
        }

        if (reader == nullptr)
        {
            openError = file.existsAsFile() ? "Unsupported or damaged audio file" : "File not found";
            return;
        }

        const auto rate = reader->sampleRate;
        const auto length = reader->lengthInSamples;
        const auto channels = juce::int64(reader->numChannels);
        const auto bytesPerFrame = channels * juce::int64(reader->bitsPerSample / 8);

        if (!std::isfinite(rate) || rate <= 0.0 || rate > maxRate)
            openError = "Unusable sample rate";
        else if (rate < minSampleRate)
            openError = "The sample rate of " + rateText(rate) + " is too low: a take needs at least "
                        + rateText(minSampleRate);
        else if (channels < 1)
            openError = "No audio channels";
        // Both loaders resample to 44100 Hz from the whole hertz of the source: the length that
        // counts is the resampled one, and it is known before a sample is decoded.
        else if (length < 0 || length > maxSamples || resampledLength(length, std::floor(rate) / projectRate) < 0)
            openError = "Audio file is too long";
        else if (!compressed && (bytesPerFrame < 1 || length > file.getSize() / bytesPerFrame))
            openError = "Audio file is shorter than its header claims";

        if (openError.isNotEmpty())
        {
            reader.reset();
            input = nullptr;
        }
        else
        {
            input->forgetRunningOut(); // opening may look at the end of the file (Ogg does)
        }
    }
    catch (...)
    {
        reader.reset();
        input = nullptr;
        openError = "Audio file could not be opened";
    }
}

CheckedAudioReader::~CheckedAudioReader() = default;

double CheckedAudioReader::getSampleRate() const noexcept { return reader != nullptr ? reader->sampleRate : 0.0; }
juce::int64 CheckedAudioReader::getLengthInSamples() const noexcept { return reader != nullptr ? reader->lengthInSamples : 0; }
int CheckedAudioReader::getNumChannels() const noexcept { return reader != nullptr ? int(reader->numChannels) : 0; }

CheckedAudioReader::Result CheckedAudioReader::readMono(const std::function<bool()>& shouldStop)
{
    if (reader == nullptr)
        return failure(openError.isNotEmpty() ? openError : "Audio file could not be opened");

    try
    {
        // A PCM file's length was checked against its bytes, so it may size the buffer; a
        // compressed file's claim may not, so its buffer grows with what the decoder delivers.
        auto result = compressed ? readInBlocks(shouldStop) : readUncompressed(shouldStop);
        if (!result.succeeded())
            return result;
        result.sampleRate = reader->sampleRate;
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return failure("Not enough memory to read the audio file");
    }
    catch (...)
    {
        return failure("Audio file could not be read");
    }
}

CheckedAudioReader::BlocksResult CheckedAudioReader::readMonoBlocks(const std::function<bool()>& shouldStop)
{
    BlocksResult result;
    const auto fail = [&result](const juce::String& reason) {
        result.samples = {};
        result.error = reason;
        return std::move(result);
    };
    if (reader == nullptr)
        return fail(openError.isNotEmpty() ? openError : "Audio file could not be opened");

    try
    {
        juce::String error;
        if (!compressed)
        {
            const int length = int(reader->lengthInSamples);
            result.samples = SampleBlocks::inOnePiece(length, [&](float* out) {
                readUncompressedInto(out, length, shouldStop, error);
            });
        }
        else
        {
            // A compressed file's length is known only once decoded: its buffer is copied once.
            auto read = readInBlocks(shouldStop);
            error = read.error;
            if (error.isEmpty())
                result.samples = SampleBlocks::inOnePiece(read.samples.getNumSamples(), [&read](float* out) {
                    std::copy(read.samples.getReadPointer(0), read.samples.getReadPointer(0) + read.samples.getNumSamples(), out);
                });
        }
        if (error.isNotEmpty())
            return fail(error);
        result.sampleRate = reader->sampleRate;
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return fail("Not enough memory to read the audio file");
    }
    catch (...)
    {
        return fail("Audio file could not be read");
    }
}

// Both readers mix block by block, so a stereo file never needs more than its mono result.
CheckedAudioReader::Result CheckedAudioReader::readUncompressed(const std::function<bool()>& shouldStop)
{
    Result result;
    const int length = int(reader->lengthInSamples);
    result.samples.setSize(1, length);
    if (!readUncompressedInto(result.samples.getWritePointer(0), length, shouldStop, result.error))
        result.samples.setSize(1, 0);
    return result;
}

bool CheckedAudioReader::readUncompressedInto(float* out, int length, const std::function<bool()>& shouldStop,
                                              juce::String& error)
{
    const int channels = reader->numChannels == 1 ? 1 : 2;
    juce::AudioBuffer<float> block(channels, juce::jmin(blockSamples, length));

    for (int done = 0; done < length;)
    {
        if (shouldStop && shouldStop())
        {
            error = "Cancelled";
            return false;
        }
        const int count = juce::jmin(blockSamples, length - done);
        if (!reader->read(&block, 0, count, done, true, channels > 1))
        {
            error = "Audio file could not be read";
            return false;
        }
        mixInto(out + done, block, count);
        done += count;
    }
    if (shouldStop && shouldStop())
    {
        error = "Cancelled";
        return false;
    }
    return true;
}

CheckedAudioReader::Result CheckedAudioReader::readInBlocks(const std::function<bool()>& shouldStop)
{
    Result result;
    const int channels = reader->numChannels == 1 ? 1 : 2;
    const auto claimed = reader->lengthInSamples;
    juce::AudioBuffer<float> block(channels, blockSamples);
    auto& samples = result.samples;
    samples.setSize(1, 0);
    juce::int64 done = 0;

    while (done < claimed)
    {
        if (shouldStop && shouldStop())
            return failure("Cancelled");

        const int count = int(juce::jmin<juce::int64>(blockSamples, claimed - done));
        const bool read = reader->read(&block, 0, count, done, true, channels > 1);

        // The header is not trusted: once the decoder has run out of input, the rest of this
        // block is the zeros it pads with, and the claimed length beyond it is not in the file.
        const bool ranOut = input->hasRunOut();
        if (!read && !ranOut)
            return failure("Audio file could not be read");
        const bool shortOfClaim = ranOut && done + count < claimed;
        const int kept = shortOfClaim ? lengthWithoutTrailingZeros(block, count) : count;

        if (done + kept > samples.getNumSamples())
        {
            const auto grown = juce::jmin<juce::int64>(claimed, juce::jmax<juce::int64>(done + kept, 2 * done));
            samples.setSize(1, int(grown), true, false, false);
        }
        mixInto(samples, int(done), block, kept);
        done += kept;
        if (ranOut)
            break;
    }

    samples.setSize(1, int(done), true, false, true);
    return result;
}

juce::AudioBuffer<float> CheckedAudioReader::mixToMono(const juce::AudioBuffer<float>& buffer)
{
    const int n = buffer.getNumSamples();
    juce::AudioBuffer<float> mono(1, n);
    if (buffer.getNumChannels() == 1)
    {
        mono.copyFrom(0, 0, buffer, 0, 0, n);
        return mono;
    }
    const float* left = buffer.getReadPointer(0);
    const float* right = buffer.getReadPointer(1);
    float* out = mono.getWritePointer(0);
    for (int i = 0; i < n; ++i)
        out[i] = (left[i] + right[i]) * 0.5f;
    return mono;
}

juce::int64 CheckedAudioReader::resampledLength(juce::int64 numSamples, double ratio) noexcept
{
    if (!std::isfinite(ratio) || ratio <= 0.0 || numSamples < 0)
        return -1;
    const double length = std::floor(double(numSamples) / ratio);
    if (!(length <= double(maxSamples)))
        return -1;
    return juce::int64(length);
}

CheckedAudioReader::Result CheckedAudioReader::resampleLinear(const juce::AudioBuffer<float>& input, double ratio,
                                                              double targetRate)
{
    const int n = input.getNumSamples();
    const auto length = resampledLength(n, ratio);
    if (length < 0)
        return failure("Resampled audio would be too long");

    try
    {
        Result result;
        result.sampleRate = targetRate;
        result.samples.setSize(1, int(length));
        if (length == 0)
            return result;
        if (n == 0) // a positive length needs input samples
            return failure("No audio to resample");

        const float* in = input.getReadPointer(0);
        float* out = result.samples.getWritePointer(0);
        for (int i = 0; i < int(length); ++i)
        {
            const double position = ratio * i;
            const int index = int(position);
            if (index + 1 < n)
                out[i] = float(double(in[index]) + (double(in[index + 1]) - double(in[index])) * (position - index));
            else
                out[i] = in[juce::jmin(index, n - 1)];
        }
        return result;
    }
    catch (const std::bad_alloc&)
    {
        return failure("Not enough memory to resample the audio");
    }
}
