// The program opening a sung-like take of 3, 5, 15 and 30 minutes with the default models, from
// the file to its notes shown, each in a process of its own (vocalith_open_probe, headless):
//   "peak_MiB"     the process's peak resident size, the program's start included;
//   "MiB_per_min"  what the open added at its peak, per minute of audio;
//   "share"        the open's wall time over the take's duration (the time shown).
// The child inherits this process's CPU set, so for one core:
//   taskset -c 3 vocalith_benchmarks --benchmark_filter=ProgramOpens

#include "BenchSupport.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

extern char** environ;

namespace
{
constexpr int rate = 44100;

juce::File scratch(const juce::String& name)
{
    return juce::File::getSpecialLocation(juce::File::tempDirectory).getChildFile("vocalith-bench-program-open").getChildFile(name);
}

// A melody of 0.4 s notes with short gaps, a rest every seventh note, vibrato and a slow swell,
// written once per length and kept between runs.
juce::File takeOf(int minutes)
{
    const auto file = scratch("melody-" + juce::String(minutes) + "min.wav");
    const int64_t samples = int64_t(minutes) * 60 * rate;
    if (file.getSize() >= samples * 2)
        return file;
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(new juce::FileOutputStream(file), rate, 1, 16, {}, 0));
    const int scale[] = { 0, 2, 4, 7, 9, 12, 14, 16 };
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    juce::AudioBuffer<float> block(1, rate);
    double phase = 0.0;
    for (int64_t start = 0; start < samples; start += block.getNumSamples())
    {
        block.clear();
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const double t = double(start + i) / rate;
            const int note = int(t / 0.4);
            if (note % 7 == 6 || t - note * 0.4 > 0.36)
                continue;
            const double midi = 55.0 + scale[(note * 5 + note / 8) % 8] + 0.3 * std::sin(twoPi * 5.5 * t);
            phase = std::fmod(phase + twoPi * 440.0 * std::exp2((midi - 69.0) / 12.0) / rate, twoPi);
            const double level = 0.05 + 0.25 * (0.5 + 0.5 * std::sin(twoPi * t / 70.0));
            double v = 0.0;
            for (int h = 1; h <= 6; ++h)
                v += std::sin(h * phase) / h;
            block.setSample(0, i, float(level * v));
        }
        writer->writeFromAudioSampleBuffer(block, 0, block.getNumSamples());
    }
    return file;
}

void BM_ProgramOpensATake(benchmark::State& state)
{
    const int minutes = int(state.range(0));
    const auto probe = juce::File::getSpecialLocation(juce::File::currentExecutableFile).getSiblingFile("vocalith_open_probe");
    if (!probe.existsAsFile())
    {
        state.SkipWithError("vocalith_open_probe missing");
        return;
    }
    const auto take = takeOf(minutes);
    // The probe's settings, recent list and log stay out of the user's folders.
    for (const char* variable : { "XDG_CONFIG_HOME", "XDG_STATE_HOME" })
    {
        const auto folder = scratch(variable);
        folder.createDirectory();
        setenv(variable, folder.getFullPathName().toRawUTF8(), 1);
    }

    double peakMiB = 0.0, perMinute = 0.0, share = 0.0;
    for (auto _ : state)
    {
        const auto probePath = probe.getFullPathName().toStdString();
        const auto takePath = take.getFullPathName().toStdString();
        const auto output = scratch("probe-output.txt").getFullPathName().toStdString();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);  // the audio set-up looks for servers
        char* args[] = { const_cast<char*>(probePath.c_str()), const_cast<char*>(takePath.c_str()), nullptr };
        pid_t child = 0;
        const int spawned = posix_spawn(&child, probePath.c_str(), &actions, nullptr, args, environ);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        rusage usage {};
        if (spawned != 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        {
            state.SkipWithError("the probe did not open the take");
            return;
        }
        double seconds = 0.0;
        int notes = 0;
        long idleKb = 0;
        if (std::sscanf(juce::File(output).loadFileAsString().toRawUTF8(), "open_seconds %lf notes %d idle_kb %ld",
                        &seconds, &notes, &idleKb) != 3 || notes == 0)
        {
            state.SkipWithError("the probe showed no notes");
            return;
        }
        state.SetIterationTime(seconds);
        peakMiB = double(usage.ru_maxrss) / 1024.0;
        perMinute = double(usage.ru_maxrss - idleKb) / 1024.0 / minutes;
        share = seconds / (minutes * 60.0);
    }
    state.counters["peak_MiB"] = peakMiB;
    state.counters["MiB_per_min"] = perMinute;
    state.counters["share"] = share;
}
BENCHMARK(BM_ProgramOpensATake)->Arg(3)->Arg(5)->Arg(15)->Arg(30)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);
} // namespace
