// The project's Formant Shift rendered: a spoken vowel (espeak-ng, slowed by sox) is rendered
// again by the incremental synthesizer with the default vocoder model, with the whole take marked
// as a change of the shift marks it. The formants of the render must move by the shift's factor
// against a render of the same take without it, and the pitch must stay.

#include "analysis/MelSpectrogram.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/FormantMeter.h"
#include "support/HostTools.h"
#include "support/PitchTracker.h"
#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

using namespace vocoder_test;

namespace
{
// An open vowel, held by slowing it down without changing its pitch or formants.
std::vector<float> spokenVowel(const char* voice, const char* vowel)
{
    TemporaryFolder temp;
    const auto wav = temp / "vowel.wav";
    const auto raw = temp / "vowel.f32";
    for (const juce::StringArray& args :
         { juce::StringArray { "espeak-ng", "-v", voice, "-s", "80", "-w", wav.getFullPathName(), juce::String("[[") + vowel + "]]" },
           juce::StringArray { "sox", wav.getFullPathName(), "-r", "44100", "-c", "1", "-e", "floating-point", "-b",
                               "32", "-t", "raw", raw.getFullPathName(), "tempo", "-s", "0.5" } })
        if (host_tools::run(args).exitCode != 0)
            return {};
    return host_tools::readRawFloats(raw);
}

// The take as the analysis would leave it: its mel, the pitch of each periodic frame (the base
// curve follows it, so the render keeps it) and one unedited note over the voiced frames.
Project takeOf(const std::vector<float>& samples)
{
    Project p;
    p.audioSha256 = "vowel";
    auto& a = p.audioData;
    a.originalWaveform.setSize(1, static_cast<int>(samples.size()));
    a.originalWaveform.writeRange(0, 0, samples.data(), static_cast<int64_t>(samples.size()));
    a.waveform = a.originalWaveform;
    a.melSpectrogram = MelSpectrogram(44100, 2048, hop, 128, 40.0f, 16000.0f)
                           .compute(samples.data(), static_cast<int>(samples.size()));
    const auto frames = a.melSpectrogram.size();
    PitchTracker tracker;
    std::vector<float> midi;
    a.f0.assign(frames, 0.0f);
    a.voicedMask.assign(frames, false);
    for (std::size_t t = 0; t < frames; ++t)
    {
        const double hz = tracker.estimate(samples, t * hop);
        if (hz <= 0.0 || tracker.aperiodicity() >= 0.15)
            continue;
        a.f0[t] = static_cast<float>(hz);
        a.voicedMask[t] = true;
        midi.push_back(static_cast<float>(69.0 + 12.0 * std::log2(hz / 440.0)));
    }
    if (midi.empty())
        return p;
    std::nth_element(midi.begin(), midi.begin() + static_cast<long>(midi.size() / 2), midi.end());
    const float noteMidi = midi[midi.size() / 2];
    a.basePitch.assign(frames, noteMidi);
    a.deltaPitch.assign(frames, 0.0f);
    for (std::size_t t = 0; t < frames; ++t)
        if (a.voicedMask[t])
            a.basePitch[t] = static_cast<float>(69.0 + 12.0 * std::log2(a.f0[t] / 440.0));
    const auto first = std::find(a.voicedMask.begin(), a.voicedMask.end(), true) - a.voicedMask.begin();
    const auto last = a.voicedMask.rend() - std::find(a.voicedMask.rbegin(), a.voicedMask.rend(), true);
    p.addNote(Note(static_cast<int>(first), static_cast<int>(last), noteMidi));
    return p;
}

// Sample positions of the frames inside the vowel: voiced with four voiced frames on each side.
std::vector<std::size_t> vowelCentres(const Project& p)
{
    const auto& voiced = p.audioData.voicedMask;
    std::vector<std::size_t> centres;
    for (std::size_t t = 4; t + 4 < voiced.size(); ++t)
        if (std::all_of(voiced.begin() + static_cast<long>(t - 4), voiced.begin() + static_cast<long>(t + 5),
                        [](bool v) { return v; }))
            centres.push_back(t * hop);
    return centres;
}

double medianPitchMoveCents(const std::vector<float>& from, const std::vector<float>& to,
                            const std::vector<std::size_t>& centres)
{
    PitchTracker tracker;
    std::vector<double> moves;
    for (const auto c : centres)
    {
        const double a = tracker.estimate(from, c);
        const double b = tracker.estimate(to, c);
        if (a > 0.0 && b > 0.0)
            moves.push_back(1200.0 * std::log2(b / a));
    }
    if (moves.size() * 10 < centres.size() * 9)
        return 1.0e9;
    std::nth_element(moves.begin(), moves.begin() + static_cast<long>(moves.size() / 2), moves.end());
    return moves[moves.size() / 2];
}

void report(const std::string& name, double value)
{
    ::testing::Test::RecordProperty(name, juce::String(value, 3).toStdString());
    std::printf("[ figure   ] %s = %.4f\n", name.c_str(), value);
}
} // namespace

TEST(FormantShiftRender, FormantsMoveByTheShiftAndThePitchStays)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    HOST_TOOLS_REQUIRED(); // the vowel is spoken by espeak-ng
    juce::ScopedJuceInitialiser_GUI gui;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx")));

    struct Voice
    {
        const char* name;
        const char* espeakVoice;
        const char* vowel;
    };
    // The vowel of "square": its first two formants lie well apart (about 700 and 1,750 Hz).
    for (const auto& voice : { Voice { "male", "en", "e@" }, Voice { "female", "en+f3", "e@" } })
    {
        SCOPED_TRACE(voice.name);
        const auto samples = spokenVowel(voice.espeakVoice, voice.vowel);
        ASSERT_GT(samples.size(), 44100u) << "espeak-ng and sox make the vowel";
        const Project take = takeOf(samples);
        const auto centres = vowelCentres(take);
        ASSERT_GT(centres.size(), 40u) << "the vowel is voiced";

        // What the synthesizer renders of the take without a shift: the vocoder on the take's mel.
        const auto unshifted = vocoder.infer(take.audioData.melSpectrogram, take.getAdjustedF0());
        const auto reference = FormantMeter::envelopeDb(unshifted, centres);
        const auto referencePeaks = FormantMeter::peaksHz(reference);
        ASSERT_GE(referencePeaks.size(), 2u);

        for (const float semitones : { -4.0f, -2.0f, 0.0f, 2.0f, 4.0f })
        {
            SCOPED_TRACE(testing::Message() << semitones << " semitones");
            Project project = take;
            project.formantShift = semitones;
            project.setF0DirtyRange(0, static_cast<int>(project.audioData.f0.size()));
            IncrementalSynthesizer synth;
            synth.vocoder = &vocoder;
            synth.setProject(&project);
            std::optional<bool> outcome;
            synth.synthesizeRegion(nullptr, [&outcome](bool ok) { outcome = ok; });
            ASSERT_TRUE(pumpUntil([&outcome] { return outcome.has_value(); }, 120000));
            ASSERT_TRUE(*outcome);
            const auto played = project.audioData.waveform.channelSamples(0);

            if (semitones == 0.0f)
            {
                // Back at no shift, the unedited take plays its recording again.
                EXPECT_TRUE(played == samples);
                continue;
            }

            const auto moved = FormantMeter::envelopeDb(played, centres);
            const double stretch = FormantMeter::stretchOf(reference, moved);
            const auto peaks = FormantMeter::peaksHz(moved);
            const double pitchMove = medianPitchMoveCents(unshifted, played, centres);
            const std::string row = std::string(voice.name) + " " + std::to_string(static_cast<int>(semitones)) + " st: ";
            report(row + "envelope moved by (semitones)", 12.0 * std::log2(stretch));
            for (std::size_t i = 0; i < 2 && i < peaks.size(); ++i)
                report(row + "F" + std::to_string(i + 1) + " move (semitones)", 12.0 * std::log2(peaks[i] / referencePeaks[i]));
            report(row + "pitch move (cents)", pitchMove);

            // The envelope as a whole moves by the factor, within half the shift: where the
            // harmonics lie far apart (the female voice's 200 Hz), they still sample it at the
            // places they had. Each of the first two formants moves the right way, by a third to
            // one and a half times the shift; the pitch stays within 5 cents.
            EXPECT_NEAR(12.0 * std::log2(stretch), semitones, std::abs(semitones) / 2.0);
            ASSERT_GE(peaks.size(), 2u);
            for (std::size_t i = 0; i < 2; ++i)
            {
                const double move = 12.0 * std::log2(peaks[i] / referencePeaks[i]) / semitones;
                EXPECT_GE(move, 1.0 / 3.0) << "F" << i + 1 << " at " << peaks[i] << " Hz, unshifted at " << referencePeaks[i] << " Hz";
                EXPECT_LE(move, 1.5) << "F" << i + 1 << " at " << peaks[i] << " Hz, unshifted at " << referencePeaks[i] << " Hz";
            }
            EXPECT_LT(std::abs(pitchMove), 5.0);
        }
    }
}
