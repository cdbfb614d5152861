// The editor controller's analysis work outside model inference, per step, on 1- and 5-minute
// takes: decode with mixdown and resampling, the mel spectrogram, pitch mapping with voicing and
// VAD, smoothing and interpolation, segmentation from given events with boundary refinement, and
// the curve rebuild. "rtf" is seconds of work per second of audio (budget for the sum: 0.02).
// The segmentation's fixed 100 ms pause is not in these figures.

#include "BenchSupport.h"

#include "analysis/MelSpectrogram.h"
#include "analysis/PitchFrameMapping.h"
#include "curves/F0Smoother.h"
#include "curves/PitchCurveProcessor.h"
#include "engine/NoteSegmentation.h"
#include "io/CheckedAudioReader.h"
#include "model/Project.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <map>

namespace
{
// Measures the analysis steps one by one on synthetic takes whose audio, raw pitch and note events
// follow the same half-second grid, so no model has to run. makeTake supplies the sound, rawPitch
// and eventsOf stand for what the detectors would deliver, and mapAndSmooth fills the project's
// pitch and masks from them. The segmentation benchmark starts from a project that has already
// been through mapAndSmooth. Inputs are built before the timed loops.
constexpr int kRate = 44100;

// A voice-like take: notes of 0.4 s with vibrato and 0.1 s pauses.
juce::AudioBuffer<float> makeTake(int seconds, int rate, int channels)
{
    juce::AudioBuffer<float> take(channels, seconds * rate);
    double phase = 0.0;
    for (int i = 0; i < take.getNumSamples(); ++i)
    {
        const double t = static_cast<double>(i) / rate;
        const int note = static_cast<int>(t / 0.5);
        const bool voiced = std::fmod(t, 0.5) < 0.4;
        // Notes step up a semitone at a time and start over after seven, from 220 Hz to about 311
        // Hz, with a vibrato of 1 percent either way.
        const double hz = 220.0 * std::exp2((note % 7) / 12.0) * (1.0 + 0.01 * std::sin(2.0 * M_PI * 5.5 * t));
        // The phase is counted in cycles, not radians, and runs on through the pauses; the factor
        // 2 * pi comes in at the sine.
        phase += hz / rate;
        const float v = voiced ? static_cast<float>(0.3 * std::sin(2.0 * M_PI * phase)) : 0.0f;
        for (int ch = 0; ch < channels; ++ch)
            take.setSample(ch, i, v);
    }
    return take;
}

const juce::File& stereoWav(int seconds)
{
    static std::map<int, juce::File> files;
    // The map keeps one file per length for the life of the process. A reference into a std::map
    // stays valid when other lengths are added, so returning it is sound.
    auto& file = files[seconds];
    if (file == juce::File())
    {
        file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                   .getChildFile("vocalith-bench-" + juce::String(seconds) + "s-48k.wav");
        const auto take = makeTake(seconds, 48000, 2);
        // A JUCE file stream opens an existing file at its end, so a file left by an earlier run
        // has to go first.
        file.deleteFile();
        std::unique_ptr<juce::OutputStream> stream(file.createOutputStream().release());
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), 48000, 2, 16, {}, 0));
        // The writer now owns the stream and deletes it; keeping it here as well would delete it
        // twice. The writer's own destruction at the end of this block completes the WAV header
        // before the file is handed out.
        stream.release();
        writer->writeFromAudioSampleBuffer(take, 0, take.getNumSamples());
    }
    return file;
}

// What the pitch detector hands over for a take: 100 values per second.
std::vector<float> rawPitch(int seconds)
{
    std::vector<float> raw(static_cast<size_t>(seconds) * 100 + 1);
    // Value i stands for the time i * 0.01 s, and 50 values make one note. For i = 120, 1.2 s lies
    // 0.2 s into note 2, so it is voiced at 220 * 2^(2/12), about 247 Hz. The vibrato of makeTake
    // is left out.
    for (size_t i = 0; i < raw.size(); ++i)
        raw[i] = std::fmod(static_cast<double>(i) * 0.01, 0.5) < 0.4 ? 220.0f * std::exp2(static_cast<float>((i / 50) % 7) / 12.0f) : 0.0f;
    return raw;
}

// The analysis steps after the pitch model: mapping onto frames, voicing, VAD, smoothing.
void mapAndSmooth(Project& project, const std::vector<float>& raw)
{
    auto& audio = project.audioData;
    const int n = audio.waveform.getNumSamples();
    // One frame per 512 samples plus one: 60 s are 2,646,000 samples, giving 5167 + 1 = 5168
    // frames. The pitch and the VAD mask are both requested at this length.
    const int frames = n / 512 + 1;
    audio.f0 = PitchFrameMapping::mapToFrames(raw, frames, kRate, PitchFrameMapping::Position::MultiplyByReciprocal);
    // Taken from the mapped pitch before the last step overwrites audio.f0. As f0 is assigned
    // afresh from raw on each call, repeated calls do not smooth their own output.
    audio.voicedMask = PitchFrameMapping::voicedMask(audio.f0);
    audio.vadMask = PitchFrameMapping::vadMask(audio.waveform.channelSamples(0).data(), n, frames);
    audio.f0 = PitchCurveProcessor::interpolateWithUvMask(F0Smoother::smoothF0(audio.f0, audio.voicedMask), audio.voicedMask);
}

Project analysedProject(int seconds)
{
    Project project;
    // The waveform has to be in place before mapAndSmooth, which takes the frame count from its
    // length.
    project.audioData.waveform = makeTake(seconds, kRate, 1);
    project.audioData.sampleRate = kRate;
    mapAndSmooth(project, rawPitch(seconds));
    return project;
}

std::vector<GAMEDetector::NoteEvent> eventsOf(int seconds)
{
    std::vector<GAMEDetector::NoteEvent> events;
    for (int k = 0; k < seconds * 2; ++k)
    {
        // Positions are in frames of 512 samples. For k = 0 the note covers 0 to 32 and the gap 32
        // to 43; the next note starts at 43 by the same formula, so the events join without holes.
        // MIDI 57 is 220 Hz, matching the pitch steps of makeTake. The note ends at 0.38 s,
        // slightly before the sound does at 0.4 s.
        const int start = static_cast<int>(k * 0.5 * kRate / 512);
        const int end = static_cast<int>((k * 0.5 + 0.38) * kRate / 512);
        events.push_back({ start, end, 57.0f + static_cast<float>(k % 7), false });
        events.push_back({ end, static_cast<int>((k + 1) * 0.5 * kRate / 512), 0.0f, true });
    }
    return events;
}
} // namespace

static void BM_ControllerDecodeMixResample(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto& file = stereoWav(seconds);
    for (auto _ : state)
    {
        CheckedAudioReader reader(file);
        auto mono = reader.readMono();
        // The ratio is source rate over target rate, about 1.088 input samples per output sample.
        auto resampled = CheckedAudioReader::resampleLinear(mono.samples, 48000 * (1.0 / 44100.0), kRate);
        benchmark::DoNotOptimize(resampled.samples.getReadPointer(0));
    }
    bench::setRealtimeFactor(state, seconds);
}

static void BM_ControllerMel(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto take = makeTake(seconds, kRate, 1);
    for (auto _ : state)
    {
        // Constructed within the loop, so the analyser's set-up counts towards the figure.
        auto mel = MelSpectrogram(kRate, 2048, 512, 128, 40.0f, 16000.0f).compute(take.getReadPointer(0), take.getNumSamples());
        benchmark::DoNotOptimize(mel.data());
    }
    bench::setRealtimeFactor(state, seconds);
}

static void BM_ControllerPitchMappingVadSmoothing(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    Project project;
    project.audioData.waveform = makeTake(seconds, kRate, 1);
    const auto raw = rawPitch(seconds);
    for (auto _ : state)
    {
        mapAndSmooth(project, raw);
        benchmark::DoNotOptimize(project.audioData.f0.data());
    }
    bench::setRealtimeFactor(state, seconds);
}

static void BM_ControllerSegmentationAndCurves(benchmark::State& state)
{
    const int seconds = static_cast<int>(state.range(0));
    const auto base = analysedProject(seconds);
    const auto events = eventsOf(seconds);
    const std::vector<GAMEDetector::ChunkRange> chunks { { 0, seconds * kRate } };
    for (auto _ : state)
    {
        // The steps below change the project, so each pass gets a new copy of the analysed one,
        // made with the clock stopped.
        state.PauseTiming();
        auto project = base;
        state.ResumeTiming();
        NoteSegmentation::buildNotesFromEvents(project, events, chunks);
        NoteSegmentation::refineBoundaries(project);
        PitchCurveProcessor::rebuildCurvesFromSource(project, project.audioData.f0);
        benchmark::DoNotOptimize(project.notes.data());
    }
    bench::setRealtimeFactor(state, seconds);
}

BENCHMARK(BM_ControllerDecodeMixResample)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerMel)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerPitchMappingVadSmoothing)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ControllerSegmentationAndCurves)->Arg(60)->Arg(300)->Unit(benchmark::kMillisecond);
