// Audio file import and export of a 10-minute take, and MIDI export of 2,000 notes. "rtf" is seconds
// of work per second of audio; the loader's budget is 0.02.

#include "BenchSupport.h"

#include "io/CheckedAudioReader.h"
#include "io/ExportHelper.h"
#include "io/ExportStream.h"
#include "io/MidiExporter.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace
{
// Measures file import and export with generated tones and notes, writing to a folder under the
// system's temporary directory. takeFile supplies the stereo WAV that the load benchmark decodes,
// mixes down and resamples. The export benchmark goes the other way, from a mono buffer through
// channel conversion and resampling to an encoder. Source material is made before the timed loops.
constexpr int takeSeconds = 600;

juce::AudioBuffer<float> tone(int channels, int rate, int seconds)
{
    juce::AudioBuffer<float> buffer(channels, rate * seconds);
    for (int ch = 0; ch < channels; ++ch)
    {
        float* out = buffer.getWritePointer(ch);
        // Wrapping i at the rate keeps the float argument small enough to stay precise over 28.8
        // million samples. The wrap is seamless because 220 * (ch + 1) Hz completes whole cycles
        // in a second.
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            out[i] = 0.3f * std::sin(float(i % rate) * 2.0f * 3.14159265f * 220.0f * float(ch + 1) / float(rate));
    }
    return buffer;
}

juce::File scratch(const juce::String& name)
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("vocalith-bench-io").getChildFile(name);
}

// A 10-minute 48 kHz stereo WAV, written once per run.
const juce::File& takeFile()
{
    static const juce::File file = [] {
        const auto f = scratch("take-48k-stereo.wav");
        f.getParentDirectory().createDirectory();
        const auto buffer = tone(2, 48000, takeSeconds);
        juce::WavAudioFormat wav;
        // The writer owns the stream. Both go when the lambda returns, which completes the header
        // and closes the file before a reader opens it.
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(f), 48000, 2, 16, {}, 0));
        writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        return f;
    }();
    return file;
}

void BM_LoadTake(benchmark::State& state)
{
    const auto& file = takeFile();
    for (auto _ : state)
    {
        CheckedAudioReader reader(file);
        auto read = reader.readMono();
        auto resampled = CheckedAudioReader::resampleLinear(read.samples, 48000.0 / 44100.0, 44100.0);
        if (!resampled.succeeded())
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(resampled.samples.getReadPointer(0));
    }
    bench::setRealtimeFactor(state, takeSeconds);
}
BENCHMARK(BM_LoadTake)->Unit(benchmark::kMillisecond)->Iterations(1);

// Stereo at 48 kHz from the mono 44.1 kHz project take, as the main view's export does it.
void BM_ExportTake(benchmark::State& state)
{
    // Static, so the four format runs share one buffer instead of generating it again.
    static const auto take = tone(1, 44100, takeSeconds);
    const auto format = ExportHelper::ExportFormat(state.range(0));
    state.SetLabel(ExportHelper::getFormatDisplayName(format).toStdString());
    const auto file = scratch("export." + ExportHelper::getFormatExtension(format));
    juce::AudioFormatManager manager;
    manager.registerBasicFormats();
    // The manager owns the format object, so it has to stay alive as long as this pointer is used.
    auto* audioFormat = ExportHelper::findFormatForExtension(manager, ExportHelper::getFormatExtension(format));
    for (auto _ : state)
    {
        // Conversion to two channels comes first, so the resampler works on both. The two steps
        // lie inside the loop and count towards the export time.
        const auto converted = ExportHelper::convertChannels(take, 2);
        const auto resampled = ExportHelper::resampleAudio(converted, 44100, 48000);
        // Only a compressed format gets a quality index chosen from its own list; the others use
        // 0.
        const int quality = audioFormat->isCompressed()
                                ? ExportHelper::chooseQualityIndex(audioFormat->getQualityOptions(), 192)
                                : 0;
        const bool ok = ExportStream::replace(file, [&](juce::OutputStream& out) {
            // A JUCE writer deletes the stream it is given, but out belongs to the caller. The
            // heap-allocated Borrowed wrapper is what the writer deletes instead. The writer is
            // destroyed as the lambda returns, so its closing writes reach out while it is still
            // valid.
            std::unique_ptr<juce::AudioFormatWriter> writer(
                audioFormat->createWriterFor(new ExportStream::Borrowed(out), 48000, 2, 16, {}, quality));
            return writer != nullptr && writer->writeFromAudioSampleBuffer(resampled, 0, resampled.getNumSamples());
        });
        if (!ok)
            state.SkipWithError("export failed");
    }
    bench::setRealtimeFactor(state, takeSeconds);
    file.deleteFile();
}
BENCHMARK(BM_ExportTake)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MidiExport2000Notes(benchmark::State& state)
{
    std::vector<Note> notes;
    // Notes are 15 frames long with gaps of 5, so they never overlap: note 1 covers 20 to 35, note
    // 2 starts at 40. Pitches cycle through 48 to 71.
    for (int i = 0; i < 2000; ++i)
        notes.emplace_back(i * 20, i * 20 + 15, 48.0f + float(i % 24));
    const auto file = scratch("notes.mid");
    for (auto _ : state)
        if (!MidiExporter::exportToFile(notes, file, {}))
            state.SkipWithError("export failed");
    file.deleteFile();
}
BENCHMARK(BM_MidiExport2000Notes)->Unit(benchmark::kMillisecond);
} // namespace
