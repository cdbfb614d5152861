// libFuzzer target for the audio loader: arbitrary bytes as an audio file, opened and checked by
// the loader's reader, read as one channel and resampled to the project rate as a file open does.
// The file's extension follows its first bytes (JUCE picks the decoder by extension), so WAV, AIFF,
// FLAC, Ogg Vorbis and MP3 bodies all reach their decoders. A read that succeeds must give one
// channel within the take limit, and a resampled take must have the length the loader expects.
#include "io/CheckedAudioReader.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

namespace
{
constexpr int projectRate = 44100;
// Takes longer than this are read like any other, only slower: the search skips them.
constexpr juce::int64 maxSamplesPerInput = 1 << 20;

const char* extensionFor(const uint8_t* data, size_t size)
{
    const auto starts = [&](const char* magic) { return size >= 4 && std::memcmp(data, magic, 4) == 0; };
    if (starts("RIFF") || starts("RIFX") || starts("RF64"))
        return ".wav";
    if (starts("FORM"))
        return ".aiff";
    if (starts("fLaC"))
        return ".flac";
    if (starts("OggS"))
        return ".ogg";
    return ".mp3";
}

const juce::File& scratchFile(const char* extension)
{
    static std::map<juce::String, juce::File> files;
    static const juce::String stem = "vocalith-fuzz-audio-" + juce::String(juce::Random::getSystemRandom().nextInt64());
    static const bool cleanUp = [] { return std::atexit([] { for (auto& entry : files) entry.second.deleteFile(); }) == 0; }();
    juce::ignoreUnused(cleanUp);
    auto& file = files[extension];
    if (file == juce::File())
        file = juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile(stem + extension);
    return file;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& file = scratchFile(extensionFor(data, size));
    if (!file.replaceWithData(data, size))
        return 0;

    CheckedAudioReader reader(file);
    if (!reader.isOpen())
        return 0;

    // The ratio as the file-open loader takes it: the whole part of the rate over the project rate.
    const double ratio = double(int(reader.getSampleRate())) / projectRate;
    if (reader.getLengthInSamples() > maxSamplesPerInput
        || CheckedAudioReader::resampledLength(reader.getLengthInSamples(), ratio) > maxSamplesPerInput)
        return 0;

    auto read = reader.readMono();
    if (!read.succeeded())
        return 0;
    if (read.samples.getNumChannels() != 1 || read.samples.getNumSamples() > CheckedAudioReader::maxSamples)
        std::abort();

    if (int(reader.getSampleRate()) != projectRate)
    {
        const auto resampled = CheckedAudioReader::resampleLinear(read.samples, ratio, projectRate);
        if (resampled.succeeded()
            && (resampled.samples.getNumChannels() != 1
                || resampled.samples.getNumSamples() != CheckedAudioReader::resampledLength(read.samples.getNumSamples(), ratio)))
            std::abort();
    }
    return 0;
}
