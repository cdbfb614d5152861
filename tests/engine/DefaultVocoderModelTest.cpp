// The default vocoder model (built into Resources/models by the build) rendered through Vocoder:
// a synthetic sung take of 20 s (vowels with vibrato and note changes, fricative noise, pauses) is
// analysed by MelSpectrogram and rendered again from its mel and F0. The take spans four chunks,
// so the chunk crossfades are part of every render.

#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/RMVPEPitchDetector.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/HostTools.h"
#include "support/PitchTracker.h"
#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

using namespace vocoder_test;

namespace
{
constexpr std::size_t chunkStride = 496;
constexpr std::size_t overlapFrames = 16;

// Figures show up in the test output and in the XML report.
void report(const char* name, double value)
{
    ::testing::Test::RecordProperty(name, juce::String(value, 3).toStdString());
    std::printf("[ figure   ] %s = %.4f\n", name, value);
}

double midiToHz(double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); }

double cents(double hz, double referenceHz) { return 1200.0 * std::log2(hz / referenceHz); }

struct SungTake
{
    std::vector<float> audio;
    std::vector<float> f0; // per frame, 0 unvoiced
};

// Source-filter voice: a smooth glottal pulse through three formant resonators, notes with
// vibrato (MIDI 52 to 67, moved by `transpose` semitones), a short noise burst before every third
// note and a pause after every third.
SungTake makeSungTake(double seconds, int transpose = 0)
{
    const auto total = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<double> hz(total, 0.0), voicing(total, 0.0), hiss(total, 0.0);
    std::vector<std::array<double, 3>> formants(total, { 500.0, 1500.0, 2500.0 });

    static const int melody[] = { 55, 57, 59, 60, 62, 64, 62, 60, 59, 57, 55, 52, 55,
                                  59, 62, 67, 64, 60, 57, 55, 53, 55, 57, 60, 64 };
    static const std::array<double, 3> vowels[] = {
        { 730, 1090, 2440 }, { 270, 2290, 3010 }, { 530, 1840, 2480 }, { 570, 840, 2410 }, { 300, 870, 2240 }
    };

    double at = 0.15;
    for (int i = 0; at < seconds - 0.4; ++i)
    {
        const double length = 0.55 + 0.35 * ((i * 7) % 5) / 4.0;
        const double end = std::min(at + length, seconds - 0.2);
        const auto first = static_cast<std::size_t>(at * sampleRate);
        const auto last = static_cast<std::size_t>(end * sampleRate);
        const double noteHz = midiToHz(melody[i % 25] + transpose);
        for (std::size_t n = first; n < last; ++n)
        {
            const double t = static_cast<double>(n - first) / sampleRate;
            const double vibrato = 0.3 * std::sin(2.0 * juce::MathConstants<double>::pi * 5.5 * t) * std::min(t / 0.3, 1.0);
            hz[n] = noteHz * std::pow(2.0, vibrato / 12.0);
            voicing[n] = std::min(1.0, std::min(t / 0.03, (end - at - t) / 0.03));
            formants[n] = vowels[i % 5];
        }
        if (i % 3 == 1)
        {
            const auto burst = static_cast<std::size_t>(0.09 * sampleRate);
            for (std::size_t k = 0; k < burst && k < first; ++k)
            {
                const double t = static_cast<double>(k) / sampleRate;
                hiss[first - burst + k] = std::min(1.0, std::min(t / 0.01, (0.09 - t) / 0.01));
            }
        }
        at = end + (i % 3 == 0 ? 0.09 : 0.0);
    }

    std::vector<double> voice(total);
    double phase = 0.0;
    for (std::size_t n = 0; n < total; ++n)
    {
        phase += (hz[n] > 0.0 ? hz[n] : 100.0) / sampleRate;
        phase -= std::floor(phase);
        const double s = phase < 0.6 ? std::sin(juce::MathConstants<double>::pi * phase / 0.6) : 0.0;
        voice[n] = (s * s - 0.3) * voicing[n];
    }
    const double bandwidths[] = { 80.0, 100.0, 120.0 };
    for (int f = 0; f < 3; ++f)
    {
        const double r = std::exp(-juce::MathConstants<double>::pi * bandwidths[f] / sampleRate);
        double y1 = 0.0, y2 = 0.0, a1 = 0.0;
        for (std::size_t n = 0; n < total; ++n)
        {
            if (n % 256 == 0)
                a1 = 2.0 * r * std::cos(2.0 * juce::MathConstants<double>::pi * formants[n][static_cast<std::size_t>(f)] / sampleRate);
            const double y = (1.0 - r) * voice[n] + a1 * y1 - r * r * y2;
            y2 = y1;
            y1 = y;
            voice[n] = y;
        }
    }
    double voicePeak = 0.0;
    for (const auto v : voice)
        voicePeak = std::max(voicePeak, std::abs(v));

    SungTake take;
    take.audio.resize(total);
    juce::Random random(7);
    double previousNoise = 0.0;
    for (std::size_t n = 0; n < total; ++n)
    {
        const double noise = (random.nextDouble() * 2.0 - 1.0) * std::sqrt(3.0);
        take.audio[n] = static_cast<float>(0.6 * voice[n] / voicePeak + 0.08 * (noise - previousNoise) * hiss[n]);
        previousNoise = noise;
    }
    take.f0.resize(total / hop + 1);
    for (std::size_t t = 0; t < take.f0.size(); ++t)
    {
        const auto n = std::min(t * hop, total - 1);
        take.f0[t] = voicing[n] > 0.5 ? static_cast<float>(hz[n]) : 0.0f;
    }
    return take;
}

Mel melOf(const std::vector<float>& audio)
{
    MelSpectrogram mel(44100, 2048, hop, 128, 40.0f, 16000.0f);
    return mel.compute(audio.data(), static_cast<int>(audio.size()));
}

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

double rms(const std::vector<float>& x, std::size_t begin, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = begin; i < begin + count; ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

template <typename T>
std::vector<T> framesOf(const std::vector<T>& v, std::size_t begin, std::size_t end)
{
    return std::vector<T>(v.begin() + static_cast<long>(begin), v.begin() + static_cast<long>(end));
}

// Every other frame that is voiced with two voiced frames on either side (half of them keep the
// pitch measurements short).
std::vector<std::size_t> innerVoicedFrames(const std::vector<float>& f0)
{
    std::vector<std::size_t> frames;
    for (std::size_t t = 2; t + 2 < f0.size(); t += 2)
        if (std::all_of(f0.begin() + static_cast<long>(t - 2), f0.begin() + static_cast<long>(t + 3),
                        [](float v) { return v > 0.0f; }))
            frames.push_back(t);
    return frames;
}

std::vector<double> pitchAt(const std::vector<float>& render, const std::vector<std::size_t>& frames)
{
    PitchTracker tracker;
    std::vector<double> hz;
    for (const auto t : frames)
        hz.push_back(tracker.estimate(render, t * hop));
    return hz;
}

struct PitchFigures
{
    double shareWithin50Cents = 0.0;
    double medianErrorCents = 0.0;
};

PitchFigures comparePitch(const std::vector<double>& measured, const std::vector<float>& f0,
                          const std::vector<std::size_t>& frames)
{
    std::vector<double> errors;
    std::size_t within = 0;
    for (std::size_t i = 0; i < frames.size(); ++i)
    {
        const double error = measured[i] > 0.0 ? std::abs(cents(measured[i], f0[frames[i]])) : 1.0e9;
        errors.push_back(error);
        within += error <= 50.0 ? 1 : 0;
    }
    return { static_cast<double>(within) / static_cast<double>(std::max<std::size_t>(1, errors.size())), median(errors) };
}

std::vector<float> raisedBy(const std::vector<float>& f0, float semitones)
{
    const float ratio = std::pow(2.0f, semitones / 12.0f);
    auto raised = f0;
    for (auto& v : raised)
        v = v > 0.0f ? v * ratio : 0.0f;
    return raised;
}

// Median pitch change in cents between two renders over the same frames; 0 when fewer than 90%
// of the frames have an estimate in both.
double medianMoveCents(const std::vector<double>& before, const std::vector<double>& after)
{
    std::vector<double> moves;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] > 0.0 && after[i] > 0.0)
            moves.push_back(cents(after[i], before[i]));
    return moves.size() * 10 >= before.size() * 9 ? median(moves) : 0.0;
}

// One take, its analysis and its plain render, shared by the tests of this file.
struct Rendered
{
    ScopedVocoderLog log;
    Vocoder vocoder;
    SungTake take;
    Mel mel;
    std::vector<float> render;
    std::vector<std::size_t> voicedFrames; // innerVoicedFrames of the take
    std::vector<double> renderedPitch;     // of the render, per entry of voicedFrames
    bool loaded = false;
};

class DefaultVocoderModelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        shared = std::make_unique<Rendered>();
        auto& s = *shared;
        s.loaded = s.vocoder.loadModel(juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx"));
        if (! s.loaded)
            return;
        s.take = makeSungTake(20.0);
        s.mel = melOf(s.take.audio);
        s.render = s.vocoder.infer(s.mel, s.take.f0);
        s.voicedFrames = innerVoicedFrames(s.take.f0);
        s.renderedPitch = pitchAt(s.render, s.voicedFrames);
    }

    static void TearDownTestSuite() { shared.reset(); }

    void SetUp() override { ASSERT_TRUE(shared->loaded) << "default vocoder model missing: build vocalith_models"; }

    static std::unique_ptr<Rendered> shared;
};

std::unique_ptr<Rendered> DefaultVocoderModelTest::shared;

TEST_F(DefaultVocoderModelTest, RenderedPitchFollowsTheF0)
{
    const auto& s = *shared;
    ASSERT_EQ(s.render.size(), std::min(s.mel.size(), s.take.f0.size()) * hop);
    ASSERT_GT(s.take.f0.size(), 3 * chunkStride + overlapFrames) << "the take must span four chunks";
    ASSERT_GT(s.voicedFrames.size(), 600u);

    const auto figures = comparePitch(s.renderedPitch, s.take.f0, s.voicedFrames);
    report("voiced frames measured", static_cast<double>(s.voicedFrames.size()));
    report("share within 50 cents", figures.shareWithin50Cents);
    report("median pitch error (cents)", figures.medianErrorCents);
    EXPECT_GE(figures.shareWithin50Cents, 0.95);
    EXPECT_LT(figures.medianErrorCents, 10.0);
}

TEST_F(DefaultVocoderModelTest, TwoSemitoneF0EditMovesThePitchBy200Cents)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    auto& s = *shared;
    const auto shifted = s.vocoder.infer(s.mel, raisedBy(s.take.f0, 2.0f));
    ASSERT_EQ(shifted.size(), s.render.size());
    const double move = medianMoveCents(s.renderedPitch, pitchAt(shifted, s.voicedFrames));
    report("median move of a +2 semitone edit (cents)", move);
    EXPECT_NEAR(move, 200.0, 10.0);
}

// Each chunk starts its own phase; crossfading two renders that disagree there would cancel
// partly. Across every join, the level is compared with one run that has the join in its middle,
// and the two neighbouring chunks must render their shared frames alike.
TEST_F(DefaultVocoderModelTest, ChunkJoinsKeepTheLevel)
{
    auto& s = *shared;
    constexpr std::size_t windowSamples = 1024;
    double worstDb = 0.0;
    for (std::size_t join = chunkStride; join + chunkStride / 2 < s.take.f0.size(); join += chunkStride)
    {
        SCOPED_TRACE("join at frame " + std::to_string(join));
        for (std::size_t t = join; t < join + overlapFrames; ++t)
            ASSERT_GT(s.take.f0[t], 0.0f) << "the take must be voiced across the join";

        const auto reference = s.vocoder.infer(framesOf(s.mel, join - 256, join + 256), framesOf(s.take.f0, join - 256, join + 256));
        ASSERT_EQ(reference.size(), 512u * hop);
        for (std::size_t offset = 0; offset + windowSamples <= overlapFrames * hop; offset += 256)
        {
            const double chunked = rms(s.render, join * hop + offset, windowSamples);
            const double single = rms(reference, 256 * hop + offset, windowSamples);
            worstDb = std::min(worstDb, 20.0 * std::log10(chunked / single));
        }

        const auto before = s.vocoder.infer(framesOf(s.mel, join - chunkStride, join + overlapFrames),
                                            framesOf(s.take.f0, join - chunkStride, join + overlapFrames));
        const auto after = s.vocoder.infer(framesOf(s.mel, join, join + 512), framesOf(s.take.f0, join, join + 512));
        double dot = 0.0, energyBefore = 0.0, energyAfter = 0.0;
        for (std::size_t j = 0; j < overlapFrames * hop; ++j)
        {
            const double a = before[chunkStride * hop + j], b = after[j];
            dot += a * b;
            energyBefore += a * a;
            energyAfter += b * b;
        }
        EXPECT_GT(dot / std::sqrt(energyBefore * energyAfter), 0.999);
    }
    report("worst level across joins (dB)", worstDb);
    EXPECT_GT(worstDb, -3.0);
}

// A chunk that starts inside an unvoiced gap sees nothing of the voice before it, so how the gap
// is bridged must not depend on that voice: otherwise the two chunks render the voice after the
// gap out of phase and the crossfade cancels it. Gaps of a few frames start on every frame around
// the join, with a different pitch on either side.
TEST_F(DefaultVocoderModelTest, ChunkJoinsKeepTheLevelWhenAGapStartsAtTheJoin)
{
    auto& s = *shared;
    constexpr std::size_t join = chunkStride;
    constexpr std::size_t frames = join + 512;
    constexpr std::size_t gapFrames = 6;
    constexpr std::size_t windowSamples = 1024;
    const auto mel = flatMel(frames, -3.0f);
    double worstCorrelation = 1.0, worstDb = 0.0;
    for (int shift = -8; shift <= 8; ++shift)
    {
        const auto gapStart = static_cast<std::size_t>(static_cast<long>(join) + shift);
        SCOPED_TRACE("gap from frame " + std::to_string(gapStart));
        std::vector<float> f0(frames);
        for (std::size_t t = 0; t < frames; ++t)
            f0[t] = t < gapStart ? 200.0f : t < gapStart + gapFrames ? 0.0f : 247.0f;

        const auto before = s.vocoder.infer(framesOf(mel, 0, join + overlapFrames), framesOf(f0, 0, join + overlapFrames));
        const auto after = s.vocoder.infer(framesOf(mel, join, join + 512), framesOf(f0, join, join + 512));
        // Only the earlier chunk sees the voice fading out before a gap at the join; the analysis
        // window carries that tail into the first shared frames, where the crossfade still takes
        // mostly the earlier chunk. Past one window the chunks must render the same.
        const auto correlationFrom = [&](std::size_t firstFrame) {
            double dot = 0.0, energyBefore = 0.0, energyAfter = 0.0;
            for (std::size_t j = firstFrame * hop; j < overlapFrames * hop; ++j)
            {
                const double a = before[chunkStride * hop + j], b = after[j];
                dot += a * b;
                energyBefore += a * a;
                energyAfter += b * b;
            }
            return dot / std::sqrt(energyBefore * energyAfter);
        };
        const double correlation = correlationFrom(0);
        EXPECT_GT(correlation, 0.99);
        EXPECT_GT(correlationFrom(4), 0.999);
        worstCorrelation = std::min(worstCorrelation, correlation);

        // Crossfading two chunks that agree keeps the level the chunks have on their own.
        const auto chunked = s.vocoder.infer(mel, f0);
        ASSERT_EQ(chunked.size(), frames * hop);
        for (std::size_t offset = 0; offset + windowSamples <= overlapFrames * hop; offset += 256)
        {
            double blended = 0.0;
            for (std::size_t j = offset; j < offset + windowSamples; ++j)
            {
                const double w = static_cast<double>(j) / static_cast<double>(overlapFrames * hop);
                const double a = before[chunkStride * hop + j], b = after[j];
                blended += (1.0 - w) * a * a + w * b * b;
            }
            const double db = 20.0 * std::log10(rms(chunked, join * hop + offset, windowSamples)
                                                / std::sqrt(blended / static_cast<double>(windowSamples)));
            EXPECT_GT(db, -0.5) << "at sample " << offset << " of the join";
            worstDb = std::min(worstDb, db);
        }
    }
    report("worst overlap correlation, gap at the join", worstCorrelation);
    report("worst level at the join, gap at the join (dB)", worstDb);
}

TEST_F(DefaultVocoderModelTest, LevelFollowsTheMel)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    auto& s = *shared;
    // The first 8 s (two chunks and their join) are enough here and keep the analysis short.
    constexpr std::size_t excerptFrames = 690;
    const auto rendered = melOf(framesOf(s.render, 0, excerptFrames * hop));
    std::vector<double> differencesDb;
    for (const auto t : s.voicedFrames)
    {
        if (t + 4 > excerptFrames)
            break;
        double in = 0.0, out = 0.0;
        for (std::size_t b = 0; b < 128; ++b)
        {
            in += std::exp(static_cast<double>(s.mel[t][b]));
            out += std::exp(static_cast<double>(rendered[t][b]));
        }
        differencesDb.push_back(20.0 * std::log10(out / in));
    }
    std::vector<double> magnitudes(differencesDb.size());
    std::transform(differencesDb.begin(), differencesDb.end(), magnitudes.begin(), [](double d) { return std::abs(d); });
    std::sort(magnitudes.begin(), magnitudes.end());
    report("median frame level difference (dB)", median(differencesDb));
    report("90th percentile |level difference| (dB)", magnitudes[magnitudes.size() * 9 / 10]);
    EXPECT_NEAR(median(differencesDb), 0.0, 1.0);
    EXPECT_LT(magnitudes[magnitudes.size() * 9 / 10], 3.0);

    // Silence in, silence out.
    const auto quiet = s.vocoder.infer(Mel(600, std::vector<float>(128, -15.0f)), std::vector<float>(600, 0.0f));
    ASSERT_EQ(quiet.size(), 600u * hop);
    EXPECT_LT(peak(quiet, 0, quiet.size()), 1.0e-4f);
}

// A pitch edit moves the harmonics, not the level: the edited render's frames must be as loud as
// the unedited render's. Moved down, the comb's harmonics lie closer together and, matched to the
// same mel (sums of bin magnitudes), held less power.
TEST_F(DefaultVocoderModelTest, PitchEditsKeepTheLevel)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    auto& s = *shared;
    for (const float semitones : { -3.0f, -5.0f, 2.0f })
    {
        SCOPED_TRACE("moved by " + std::to_string(static_cast<int>(semitones)) + " semitones");
        const auto moved = s.vocoder.infer(s.mel, raisedBy(s.take.f0, semitones));
        ASSERT_EQ(moved.size(), s.render.size());
        std::vector<double> differencesDb;
        for (const auto t : s.voicedFrames)
            if (t * hop >= 512 && t * hop + 512 <= moved.size())
                differencesDb.push_back(20.0 * std::log10(rms(moved, t * hop - 512, 1024) / rms(s.render, t * hop - 512, 1024)));
        report(("median level change of a " + std::to_string(static_cast<int>(semitones)) + " semitone edit (dB)").c_str(),
               median(differencesDb));
        EXPECT_NEAR(median(differencesDb), 0.0, 0.3);
    }
}

// Asked for twice the take's level, the model limits its own peaks: nothing reaches full scale
// (where the vocoder's clamp would cut), and a second render is identical.
TEST_F(DefaultVocoderModelTest, LoudTakeStaysBelowFullScaleAndRendersReproducibly)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    auto& s = *shared;
    auto loud = s.mel;
    for (auto& frame : loud)
        for (auto& v : frame)
            v += std::log(2.0f);
    const auto first = s.vocoder.infer(loud, s.take.f0);
    const auto second = s.vocoder.infer(loud, s.take.f0);
    ASSERT_EQ(first.size(), s.render.size());
    const float top = peak(first, 0, first.size());
    report("peak of a render at twice the level", top);
    EXPECT_GT(top, 0.9f);
    EXPECT_LT(top, 1.0f);
    EXPECT_TRUE(first == second);
}
// The band smoothing scales with the F0: a low and a high voice on shorter takes (two chunks).
class DefaultVocoderRegisterTest : public ::testing::TestWithParam<int>
{
protected:
    void SetUp() override
    {
        SKIP_LONG_TABLE_UNDER_SANITIZER();
        ASSERT_TRUE(vocoder.loadModel(juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx")));
        take = makeSungTake(8.0, GetParam());
        mel = melOf(take.audio);
        frames = innerVoicedFrames(take.f0);
        ASSERT_GT(frames.size(), 250u);
    }

    ScopedVocoderLog log;
    Vocoder vocoder;
    SungTake take;
    Mel mel;
    std::vector<std::size_t> frames;
};

TEST_P(DefaultVocoderRegisterTest, PitchFollowsTheF0AndAnEdit)
{
    const auto plain = pitchAt(vocoder.infer(mel, take.f0), frames);
    const auto figures = comparePitch(plain, take.f0, frames);
    const double move = medianMoveCents(plain, pitchAt(vocoder.infer(mel, raisedBy(take.f0, 2.0f)), frames));
    report("share within 50 cents", figures.shareWithin50Cents);
    report("median move of a +2 semitone edit (cents)", move);
    EXPECT_GE(figures.shareWithin50Cents, 0.95);
    EXPECT_NEAR(move, 200.0, 10.0);
}

// Moved by one or two octaves towards the middle, the render must read at the moved pitch: the
// harmonics the mel shows at the old pitch must not outweigh the new ones in between (an octave
// down, they would make the export read at the old pitch).
TEST_P(DefaultVocoderRegisterTest, OctaveMovesReadAtTheMovedPitch)
{
    for (const int octaves : { 1, 2 })
    {
        const auto semitones = static_cast<float>(GetParam() < 0 ? 12 * octaves : -12 * octaves);
        SCOPED_TRACE("moved by " + std::to_string(static_cast<int>(semitones)) + " semitones");
        const auto moved = raisedBy(take.f0, semitones);
        const auto figures = comparePitch(pitchAt(vocoder.infer(mel, moved), frames), moved, frames);
        report(("share within 50 cents of a " + std::to_string(static_cast<int>(semitones)) + " semitone move").c_str(),
               figures.shareWithin50Cents);
        EXPECT_GE(figures.shareWithin50Cents, 0.95);
        EXPECT_LT(figures.medianErrorCents, 15.0);
    }
}

INSTANTIATE_TEST_SUITE_P(LowAndHighVoice, DefaultVocoderRegisterTest, ::testing::Values(-12, 12),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param < 0 ? std::string("OctaveDown") : std::string("OctaveUp");
                         });

// Takes analysed as the program does it and rendered, without edits and with the F0 moved: the
// render must be periodic where the recording is and noise where it is not. Voiced consonants and breath, which the pitch
// forms call voiced, must not come back as a harmonic buzz, and low voices, whose harmonics lie
// close together, must not come back as noise. Periodic frames are counted in the recording and
// in the render.
struct VoicingCase
{
    const char* name;
    PitchDetectorType form;
    // espeak-ng voice (flite's, with `recorded`) and text, and sox effects after it; no voice:
    // the synthetic sung take moved by `transpose` semitones.
    const char* voice;
    const char* text;
    std::vector<const char*> effects;
    int transpose;
    float edit = 0.0f; // semitones the analysed F0 is moved by before the render
    // flite's voices are built from recordings of a speaker, with their natural jitter and
    // breath, where espeak-ng's are synthetic through and through.
    bool recorded = false;
};

std::ostream& operator<<(std::ostream& out, const VoicingCase& c) { return out << c.name; }

class DefaultVocoderVoicingTest : public ::testing::TestWithParam<VoicingCase>
{
};

namespace
{
std::vector<float> spokenTake(const TemporaryFolder& temp, const VoicingCase& c)
{
    const auto wav = temp / "speech.wav";
    const auto raw = temp / "speech.f32";
    juce::StringArray convert { "sox", wav.getFullPathName(), "-r", "44100", "-c", "1", "-e", "floating-point", "-b", "32",
                                "-t", "raw", raw.getFullPathName() };
    for (const auto* effect : c.effects)
        convert.add(effect);
    const auto speak = c.recorded ? juce::StringArray { "flite", "-voice", c.voice, "-t", c.text, "-o", wav.getFullPathName() }
                                  : juce::StringArray { "espeak-ng", "-v", c.voice, "-w", wav.getFullPathName(), c.text };
    for (const juce::StringArray& args : { speak, convert })
        if (host_tools::run(args).exitCode != 0)
            return {};
    juce::MemoryBlock block;
    raw.loadFileAsData(block);
    std::vector<float> samples(block.getSize() / sizeof(float));
    std::memcpy(samples.data(), block.getData(), samples.size() * sizeof(float));
    return samples;
}

// Per frame: YIN's aperiodicity of its window (1 where it is under -45 dBFS; under YIN's own
// threshold of 0.15 the frame is periodic) and its pitch estimate.
struct Periodicity
{
    std::vector<double> dip, hz;
};

Periodicity periodicity(const std::vector<float>& audio, std::size_t frames)
{
    PitchTracker tracker;
    Periodicity p { std::vector<double>(frames, 1.0), std::vector<double>(frames, 0.0) };
    for (std::size_t t = 0; t < frames; ++t)
    {
        const auto centre = t * hop;
        if (centre < 512 || centre + 512 + 735 > audio.size() || rms(audio, centre - 512, 1024) < 0.0056)
            continue;
        p.hz[t] = tracker.estimate(audio, centre);
        p.dip[t] = tracker.aperiodicity();
    }
    return p;
}

// The pitch forms and the vocoder a take is analysed and rendered with.
struct VoicingModels
{
    VoicingModels(const juce::File& vocoderFile)
    {
        const juce::File models(VOCALITH_MODELS_DIR);
        loaded = vocoder.loadModel(vocoderFile)
                 && fcpe.loadModel(models.getChildFile("fcpe.onnx"), models.getChildFile("mel_filterbank.bin"),
                                   models.getChildFile("cent_table.bin"), GPUProvider::CPU, 0)
                 && rmvpe.loadModel(models.getChildFile("rmvpe.onnx"), GPUProvider::CPU, 0);
    }

    ScopedVocoderLog log;
    Vocoder vocoder;
    FCPEPitchDetector fcpe;
    RMVPEPitchDetector rmvpe;
    bool loaded = false;
};

struct VoicingFigures
{
    bool analysed = false;
    int voiced = 0, original = 0, rendered = 0, buzzing = 0, lost = 0, offPitch = 0;
};

// Analyses the take as the program does, renders it with the F0 moved by `edit` semitones and
// counts periodic frames in the recording and in the render.
VoicingFigures voicingFigures(VoicingModels& m, const std::vector<float>& samples, PitchDetectorType form, float edit,
                              std::FILE* perFrame = nullptr)
{
    Project project;
    auto& audio = project.audioData;
    audio.waveform.setSize(1, static_cast<int>(samples.size()));
    audio.waveform.writeRange(0, 0, samples.data(), static_cast<int64_t>(samples.size()));
    audio.originalWaveform = audio.waveform;
    audio.sampleRate = 44100;
    AudioAnalyzer analyzer;
    analyzer.fcpeDetector = &m.fcpe;
    analyzer.rmvpeDetector = &m.rmvpe;
    analyzer.pitchDetectorType = form;
    bool done = false;
    analyzer.analyze(project, {}, [&done] { done = true; });
    VoicingFigures v;
    v.analysed = done;
    if (! done)
        return v;

    const auto f0 = raisedBy(audio.f0, edit);
    const auto render = m.vocoder.infer(audio.melSpectrogram, f0);
    const auto frames = std::min(audio.f0.size(), render.size() / hop);
    v.voiced = static_cast<int>(std::count(audio.voicedMask.begin(), audio.voicedMask.end(), true));
    const auto ofRecording = periodicity(samples, frames).dip;
    const auto ofRender = periodicity(render, frames);
    for (std::size_t t = 0; t < frames; ++t)
    {
        const bool inRecording = ofRecording[t] < 0.15, inRender = ofRender.dip[t] < 0.15;
        v.original += inRecording ? 1 : 0;
        v.rendered += inRender ? 1 : 0;
        v.buzzing += inRender && ! inRecording ? 1 : 0;
        v.lost += inRecording && ! inRender ? 1 : 0;
        v.offPitch += inRender && f0[t] > 0.0f && std::abs(cents(ofRender.hz[t], f0[t])) > 50.0 ? 1 : 0;
        if (perFrame != nullptr)
            std::fprintf(perFrame, "%zu %.2f %.4f %.4f %.2f\n", t, static_cast<double>(f0[t]), ofRecording[t], ofRender.dip[t], ofRender.hz[t]);
    }
    return v;
}
} // namespace

TEST_P(DefaultVocoderVoicingTest, RenderIsPeriodicWhereTheRecordingIs)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    const auto& c = GetParam();
    VoicingModels models(juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx"));
    ASSERT_TRUE(models.loaded);

    std::vector<float> samples;
    if (c.voice == nullptr)
    {
        samples = makeSungTake(8.0, c.transpose).audio;
    }
    else
    {
        HOST_TOOLS_REQUIRED(); // the take is spoken by espeak-ng or flite
        TemporaryFolder temp;
        samples = spokenTake(temp, c);
        ASSERT_GT(samples.size(), 44100u * 3) << "espeak-ng or flite and sox make the take";
    }

    const auto v = voicingFigures(models, samples, c.form, c.edit);
    ASSERT_TRUE(v.analysed);
    const int original = v.original, rendered = v.rendered, offPitch = v.offPitch;
    report("frames voiced by the analysis", v.voiced);
    report("periodic frames of the recording", original);
    report("periodic frames of the render", rendered);
    report("render periodic where the recording is not", v.buzzing);
    report("render / recording periodic frames", static_cast<double>(rendered) / std::max(1, original));
    report("periodic frames of the render more than 50 cents off the F0 (%)", 100.0 * offPitch / std::max(1, rendered));
    ASSERT_GT(original, 100);
    EXPECT_LE(rendered, original * 6 / 5) << "voiced consonants and breath stay noise";
    EXPECT_GE(rendered * 20, original * 19) << "the voice stays periodic";
    EXPECT_LE(offPitch * 25, rendered) << "the periodic render is at the F0 it was given";
}

// By hand, to weigh a change of the default vocoder on takes of one's own: VOCALITH_VOICING_TAKES
// names a file of lines "name fcpe|rmvpe edit path" (path: raw 32-bit float, 44.1 kHz mono, or
// "sung:T", the synthetic take moved T semitones); VOCALITH_VOICING_VOCODER may name another
// vocoder model, VOCALITH_VOICING_FRAMES a folder for each take's frames (F0, aperiodicity of
// the recording and of the render, the render's pitch). Prints the figures of each take.
TEST(DefaultVocoderVoicingSurvey, FiguresOfListedTakes)
{
    const auto list = juce::SystemStats::getEnvironmentVariable("VOCALITH_VOICING_TAKES", {});
    if (list.isEmpty())
        GTEST_SKIP() << "set VOCALITH_VOICING_TAKES to survey takes";
    const auto vocoderPath = juce::SystemStats::getEnvironmentVariable(
        "VOCALITH_VOICING_VOCODER", juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx").getFullPathName());
    VoicingModels models { juce::File(vocoderPath) };
    ASSERT_TRUE(models.loaded);
    juce::StringArray lines;
    juce::File(list).readLines(lines);
    for (const auto& line : lines)
    {
        auto fields = juce::StringArray::fromTokens(line, " ", "");
        fields.removeEmptyStrings();
        if (fields.size() < 4)
            continue;
        std::vector<float> samples;
        if (fields[3].startsWith("sung:"))
        {
            samples = makeSungTake(8.0, fields[3].fromFirstOccurrenceOf(":", false, false).getIntValue()).audio;
        }
        else
        {
            juce::MemoryBlock block;
            ASSERT_TRUE(juce::File(fields[3]).loadFileAsData(block)) << fields[3];
            samples.resize(block.getSize() / sizeof(float));
            std::memcpy(samples.data(), block.getData(), samples.size() * sizeof(float));
        }
        const auto form = fields[1] == "rmvpe" ? PitchDetectorType::RMVPE : PitchDetectorType::FCPE;
        const auto frameDir = juce::SystemStats::getEnvironmentVariable("VOCALITH_VOICING_FRAMES", {});
        std::FILE* perFrame = frameDir.isEmpty() ? nullptr : std::fopen((frameDir + "/" + fields[0] + ".txt").toRawUTF8(), "w");
        const auto v = voicingFigures(models, samples, form, fields[2].getFloatValue(), perFrame);
        if (perFrame != nullptr)
            std::fclose(perFrame);
        ASSERT_TRUE(v.analysed) << fields[0];
        std::printf("[ take     ] %-14s voiced %5d periodic %5d render %5d ratio %.3f buzz %4d lost %4d off %.2f %%\n",
                    fields[0].toRawUTF8(), v.voiced, v.original, v.rendered,
                    static_cast<double>(v.rendered) / std::max(1, v.original), v.buzzing, v.lost,
                    100.0 * v.offPitch / std::max(1, v.rendered));
    }
}

namespace
{
const char* const sentence = "She sells seashells by the seashore, and the fresh breeze whispers through the hazy hills.";
const char* const other = "A quiet morning on the river: the boat drifted slowly while my father told me old stories.";
const char* const buzzy = "Zoe's vivid visions of the zebra's buzzing jazz were very dazzling, as the breezy voices gave way.";
} // namespace

INSTANTIATE_TEST_SUITE_P(
    Takes, DefaultVocoderVoicingTest,
    ::testing::Values(VoicingCase { "SpeechFcpe", PitchDetectorType::FCPE, "en", sentence, {}, 0 },
                      VoicingCase { "SpeechRmvpe", PitchDetectorType::RMVPE, "en", sentence, {}, 0 },
                      VoicingCase { "VoicedConsonants", PitchDetectorType::RMVPE, "en-us", buzzy, {}, 0 },
                      VoicingCase { "BreathySpeech", PitchDetectorType::RMVPE, "en+f3", buzzy, {}, 0 },
                      VoicingCase { "LowSpeech", PitchDetectorType::RMVPE, "en", sentence, { "pitch", "-300" }, 0 },
                      VoicingCase { "LowSpeechFcpe", PitchDetectorType::FCPE, "en", sentence, { "pitch", "-300" }, 0 },
                      VoicingCase { "LowSungPhrase", PitchDetectorType::RMVPE, nullptr, nullptr, {}, -12 },
                      VoicingCase { "SpeechUp2", PitchDetectorType::FCPE, "en", sentence, {}, 0, 2.0f },
                      VoicingCase { "SpeechUp2Rmvpe", PitchDetectorType::RMVPE, "en", sentence, {}, 0, 2.0f },
                      VoicingCase { "SpeechDown3", PitchDetectorType::FCPE, "en", sentence, {}, 0, -3.0f },
                      VoicingCase { "OtherSpeech", PitchDetectorType::FCPE, "en", other, {}, 0 },
                      VoicingCase { "OtherSpeechUp2", PitchDetectorType::FCPE, "en", other, {}, 0, 2.0f },
                      VoicingCase { "OtherSpeechDown3", PitchDetectorType::FCPE, "en", other, {}, 0, -3.0f },
                      VoicingCase { "FemaleUp2", PitchDetectorType::FCPE, "en+f3", sentence, {}, 0, 2.0f },
                      VoicingCase { "FemaleDown3", PitchDetectorType::FCPE, "en+f3", sentence, {}, 0, -3.0f },
                      VoicingCase { "RecordedMale", PitchDetectorType::FCPE, "rms", other, {}, 0, 0.0f, true },
                      VoicingCase { "RecordedMaleUp2", PitchDetectorType::FCPE, "rms", other, {}, 0, 2.0f, true },
                      VoicingCase { "RecordedMaleDown3", PitchDetectorType::FCPE, "rms", other, {}, 0, -3.0f, true },
                      VoicingCase { "RecordedFemaleUp2", PitchDetectorType::FCPE, "slt", other, {}, 0, 2.0f, true },
                      VoicingCase { "SungUp2", PitchDetectorType::RMVPE, nullptr, nullptr, {}, 0, 2.0f },
                      VoicingCase { "SungDown3", PitchDetectorType::RMVPE, nullptr, nullptr, {}, 0, -3.0f }),
    [](const ::testing::TestParamInfo<VoicingCase>& info) { return std::string(info.param.name); });

} // namespace

// The render's spectral envelope against the recording's, with no pitch change and with the F0
// moved: the vocoder must not colour the voice, nor add energy under its fundamental. Five sung
// phrases from bass to soprano; the envelope of a frame is its log power spectrum smoothed to 30
// cepstral coefficients, compared as a log-spectral distance in dB from 60 Hz to 8 kHz after
// taking out the mean (the level is held by LevelFollowsTheMel).
namespace
{
constexpr int envelopeCoefficients = 30;

struct FrameSpectrum
{
    std::vector<double> powerDb; // bins 0 .. 1024, floored 80 dB under the frame's peak
    std::vector<double> power;
};

FrameSpectrum spectrumAt(const std::vector<float>& audio, std::size_t centre)
{
    constexpr int order = 11, size = 1 << order;
    static const juce::dsp::FFT fft(order);
    std::vector<float> buffer(2 * size, 0.0f);
    for (int j = 0; j < size; ++j)
    {
        const auto n = static_cast<long>(centre) - size / 2 + j;
        if (n >= 0 && n < static_cast<long>(audio.size()))
            buffer[static_cast<std::size_t>(j)] = audio[static_cast<std::size_t>(n)]
                                                  * static_cast<float>(0.5 - 0.5 * std::cos(2.0 * juce::MathConstants<double>::pi * j / size));
    }
    fft.performFrequencyOnlyForwardTransform(buffer.data(), true);
    FrameSpectrum s;
    for (int k = 0; k <= size / 2; ++k)
        s.power.push_back(static_cast<double>(buffer[static_cast<std::size_t>(k)]) * buffer[static_cast<std::size_t>(k)] + 1.0e-20);
    const double top = *std::max_element(s.power.begin(), s.power.end());
    for (const auto p : s.power)
        s.powerDb.push_back(10.0 * std::log10(std::max(p, top * 1.0e-8)));
    return s;
}

// The log spectrum rebuilt from cepstral coefficients 1 .. 29 (the mean, c0, left out).
std::vector<double> envelopeOf(const std::vector<double>& db)
{
    const auto bins = db.size();
    const auto size = 2 * (bins - 1);
    const double step = 2.0 * juce::MathConstants<double>::pi / static_cast<double>(size);
    std::vector<double> envelope(bins, 0.0);
    for (int q = 1; q < envelopeCoefficients; ++q)
    {
        double c = 0.0;
        for (std::size_t k = 0; k < bins; ++k)
            c += (k == 0 || k == bins - 1 ? 1.0 : 2.0) * db[k] * std::cos(step * static_cast<double>(q * static_cast<long>(k)));
        c /= static_cast<double>(size);
        for (std::size_t k = 0; k < bins; ++k)
            envelope[k] += 2.0 * c * std::cos(step * static_cast<double>(q * static_cast<long>(k)));
    }
    return envelope;
}

double envelopeDistanceDb(const std::vector<double>& a, const std::vector<double>& b)
{
    const auto first = static_cast<std::size_t>(60.0 * 2048 / sampleRate) + 1;
    const auto last = static_cast<std::size_t>(8000.0 * 2048 / sampleRate);
    double mean = 0.0;
    for (auto k = first; k <= last; ++k)
        mean += a[k] - b[k];
    mean /= static_cast<double>(last - first + 1);
    double sum = 0.0;
    for (auto k = first; k <= last; ++k)
        sum += (a[k] - b[k] - mean) * (a[k] - b[k] - mean);
    return std::sqrt(sum / static_cast<double>(last - first + 1));
}

// Share of a frame's power more than three bins under half its F0, summed over frames.
struct UnderFundamental
{
    double under = 0.0, total = 0.0;
    void add(const FrameSpectrum& s, double f0)
    {
        const double binHz = sampleRate / 2048.0;
        for (std::size_t k = 0; k < s.power.size(); ++k)
        {
            total += s.power[k];
            under += static_cast<double>(k) * binHz < 0.5 * f0 - 3.0 * binHz ? s.power[k] : 0.0;
        }
    }
    double db() const { return 10.0 * std::log10(std::max(under / total, 1.0e-15)); } // -150 dB: none at all
};
} // namespace

TEST(DefaultVocoderColourTest, EnvelopeFollowsTheRecordingWithAndWithoutAnEdit)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(juce::File(VOCALITH_MODELS_DIR).getChildFile("pc_nsf_hifigan.onnx")));

    struct Phrase
    {
        const char* name;
        int transpose;
    };
    const Phrase phrases[] = { { "bass", -14 }, { "baritone", -7 }, { "tenor", 0 }, { "alto", 5 }, { "soprano", 12 } };
    const float shifts[] = { 0.0f, 2.0f, -3.0f };
    std::array<double, 3> averageDb {};
    for (const auto& phrase : phrases)
    {
        SCOPED_TRACE(phrase.name);
        const auto take = makeSungTake(6.0, phrase.transpose);
        const auto mel = melOf(take.audio);
        const auto frames = innerVoicedFrames(take.f0);
        ASSERT_GT(frames.size(), 150u);
        std::vector<std::vector<double>> recorded;
        UnderFundamental recordedUnder;
        for (const auto t : frames)
        {
            const auto s = spectrumAt(take.audio, t * hop);
            recorded.push_back(envelopeOf(s.powerDb));
            recordedUnder.add(s, take.f0[t]);
        }
        for (std::size_t i = 0; i < std::size(shifts); ++i)
        {
            const auto f0 = raisedBy(take.f0, shifts[i]);
            const auto render = vocoder.infer(mel, f0);
            ASSERT_EQ(render.size(), std::min(mel.size(), f0.size()) * hop);
            std::vector<double> distances;
            UnderFundamental renderedUnder;
            for (std::size_t j = 0; j < frames.size(); ++j)
            {
                const auto s = spectrumAt(render, frames[j] * hop);
                distances.push_back(envelopeDistanceDb(envelopeOf(s.powerDb), recorded[j]));
                renderedUnder.add(s, f0[frames[j]]);
            }
            const double mean = std::accumulate(distances.begin(), distances.end(), 0.0) / static_cast<double>(distances.size());
            averageDb[i] += mean / static_cast<double>(std::size(phrases));
            const auto label = std::string(phrase.name) + " at " + juce::String(shifts[i], 0).toStdString() + " semitones: ";
            report((label + "envelope distance (dB)").c_str(), mean);
            report((label + "power under the fundamental (dB)").c_str(), renderedUnder.db());
            if (i == 0)
                report((std::string(phrase.name) + " recording: power under the fundamental (dB)").c_str(), recordedUnder.db());
            EXPECT_LT(renderedUnder.db(), std::max(recordedUnder.db() + 6.0, -50.0)) << label << "nothing added under the fundamental";
        }
    }
    for (std::size_t i = 0; i < std::size(shifts); ++i)
    {
        const auto label = "average envelope distance at " + juce::String(shifts[i], 0).toStdString() + " semitones (dB)";
        report(label.c_str(), averageDb[i]);
        EXPECT_LE(averageDb[i], 2.0) << label;
    }
}
