// The default pitch models the build generates into Resources/models, run through the real
// detectors on tones made with sox and speech made with espeak-ng, against a YIN reference that
// shares nothing with the models.
#include "analysis/FCPEPitchDetector.h"
#include "analysis/RMVPEPitchDetector.h"
#include "analysis/AnalysisTestSupport.h"
#include "services/PlatformPaths.h"
#include "support/AllocationCounter.h"
#include "support/ForkedChild.h"
#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#if defined(__GLIBC__)
 #include <malloc.h>
#endif
#include <functional>
#include <limits>
#include <map>
#include <tuple>

namespace
{
constexpr int kTakeRate = 44100;   // what the engine hands the detectors
constexpr int kReferenceRate = 16000;
constexpr float kRmvpeThreshold = 0.03f;
constexpr float kFcpeThreshold = 0.05f;

juce::File modelsDir()
{
    return juce::File(VOCALITH_MODELS_DIR);
}

bool runTool(const juce::StringArray& args, juce::String& output)
{
    const auto result = host_tools::run(args);
    output = result.started ? result.output : "could not start " + args[0];
    return result.exitCode == 0;
}

std::vector<float> readRawFloats(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    std::vector<float> samples(block.getSize() / sizeof(float));
    std::memcpy(samples.data(), block.getData(), samples.size() * sizeof(float));
    return samples;
}

// One test signal at the engine's rate, and a copy resampled by sox for the reference.
struct Take
{
    std::vector<float> audio;
    std::vector<float> audio16k;
};

// Vibrato of +-100 cents at about 5.6 Hz, as a list of sox bend segments.
juce::StringArray vibratoBends(int cycles)
{
    juce::StringArray bends { "bend", "0.1,100,0.045" };
    for (int i = 0; i < cycles; ++i)
        bends.addArray({ "0,-200,0.09", "0,200,0.09" });
    return bends;
}

struct TakeRecipe
{
    const char* name;
    juce::StringArray soxSynth;   // arguments after "sox -n -r 44100 -c 1 <out>"
};

std::vector<TakeRecipe> toneRecipes()
{
    auto withVibrato = [](juce::StringArray synth) {
        synth.addArray(vibratoBends(12));
        synth.addArray({ "trim", "0.1", "2" });
        return synth;
    };
    return {
        { "vibrato sine 220 Hz", withVibrato({ "synth", "2.3", "sine", "220", "gain", "-8" }) },
        { "vibrato sawtooth 147 Hz", withVibrato({ "synth", "2.3", "sawtooth", "147", "gain", "-8" }) },
        { "vibrato square 523 Hz", withVibrato({ "synth", "2.3", "square", "523", "gain", "-12" }) },
        { "glide sawtooth 110-880 Hz", { "synth", "2", "sawtooth", "110/880", "gain", "-8" } },
        { "glide sine 900-150 Hz", { "synth", "2", "sine", "900/150", "gain", "-8" } },
        { "glide triangle 80-320 Hz", { "synth", "2", "triangle", "80/320", "gain", "-8" } },
    };
}

std::vector<TakeRecipe> quietRecipes()
{
    return {
        { "digital silence", { "trim", "0", "2" } },
        { "white noise", { "synth", "2", "whitenoise", "gain", "-10" } },
        { "quiet white noise", { "synth", "2", "whitenoise", "gain", "-50" } },
    };
}

struct SpeechRecipe
{
    const char* name;
    const char* voice;
    const char* text;
};

std::vector<SpeechRecipe> speechRecipes()
{
    return {
        { "espeak-ng en", "en", "The quick brown fox jumps over the lazy dog. Every voice has a pitch that rises and falls." },
        { "espeak-ng de", "de", "Guten Morgen, wie geht es Ihnen heute? Mir geht es sehr gut, danke." },
    };
}

// Speech in a room or under noise, scored against the clean take's reference.
struct DegradedSpeechRecipe
{
    const char* name;
    const char* speech;            // the clean take
    juce::StringArray soxEffect;   // applied to espeak-ng's file, or empty
    double whiteNoiseSnrDb;        // white noise against the take's RMS, or 0 for none
};

std::vector<DegradedSpeechRecipe> degradedSpeechRecipes()
{
    return {
        { "espeak-ng en in reverb 50", "espeak-ng en", { "reverb", "50" }, 0.0 },
        { "espeak-ng de in reverb 50", "espeak-ng de", { "reverb", "50" }, 0.0 },
        { "espeak-ng en at 10 dB SNR", "espeak-ng en", {}, 10.0 },
        { "espeak-ng de at 10 dB SNR", "espeak-ng de", {}, 10.0 },
    };
}

// White noise at the given SNR against the signal's RMS over the whole take.
void addWhiteNoise(std::vector<float>& x, double snrDb)
{
    double power = 0.0;
    for (float v : x)
        power += static_cast<double>(v) * v;
    const double rms = std::sqrt(power / static_cast<double>(std::max<size_t>(x.size(), 1)));
    // Uniform noise in [-a, a] has RMS a / sqrt(3).
    const double amplitude = std::sqrt(3.0) * rms * std::pow(10.0, -snrDb / 20.0);
    juce::Random random(7);
    for (auto& v : x)
        v += static_cast<float>(amplitude * (random.nextDouble() * 2.0 - 1.0));
}

// Pitch by the YIN method (cumulative mean normalised difference under an absolute threshold,
// refined by a parabola) at the given centre positions of the 16 kHz take; 0 where it finds no
// clear period or the window is more than 40 dB under the take's peak.
std::vector<double> yinReference(const std::vector<float>& x, const std::vector<double>& centres)
{
    constexpr int window = 400;                              // 25 ms
    constexpr int minLag = kReferenceRate / 1100;
    constexpr int maxLag = kReferenceRate / 50;
    constexpr double threshold = 0.15;

    // Zero margins on both sides, so every window and lag reads inside the buffer.
    const int margin = window + maxLag + 2;
    std::vector<double> padded(x.size() + 2 * static_cast<size_t>(margin), 0.0);
    double peak = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        padded[i + static_cast<size_t>(margin)] = x[i];
        peak = std::max(peak, static_cast<double>(std::abs(x[i])));
    }

    std::vector<double> f0(centres.size(), 0.0);
    std::vector<double> d(maxLag + 2), cmnd(maxLag + 2);
    for (size_t k = 0; k < centres.size(); ++k)
    {
        const long start = std::lround(centres[k]) - window / 2 + margin;
        if (start < 0 || start + margin > static_cast<long>(padded.size()))
            continue;
        const double* frame = padded.data() + start;
        double energy = 0.0;
        for (int j = 0; j < window; ++j)
            energy += frame[j] * frame[j];
        if (std::sqrt(energy / window) < 0.01 * peak)
            continue;

        for (int lag = 0; lag < maxLag + 2; ++lag)
        {
            const double* shifted = frame + lag;
            double sum = 0.0;
            for (int j = 0; j < window; ++j)
            {
                const double diff = frame[j] - shifted[j];
                sum += diff * diff;
            }
            d[static_cast<size_t>(lag)] = sum;
        }
        cmnd[0] = 1.0;
        double running = 0.0;
        for (int lag = 1; lag < maxLag + 2; ++lag)
        {
            running += d[static_cast<size_t>(lag)];
            cmnd[static_cast<size_t>(lag)] = running > 0.0 ? d[static_cast<size_t>(lag)] * lag / running : 1.0;
        }

        int best = -1;
        for (int lag = minLag; lag <= maxLag; ++lag)
        {
            if (cmnd[static_cast<size_t>(lag)] < threshold)
            {
                while (lag + 1 <= maxLag && cmnd[static_cast<size_t>(lag + 1)] < cmnd[static_cast<size_t>(lag)])
                    ++lag;
                best = lag;
                break;
            }
        }
        if (best < 0)
            continue;
        const double a = cmnd[static_cast<size_t>(best - 1)];
        const double b = cmnd[static_cast<size_t>(best)];
        const double c = cmnd[static_cast<size_t>(best + 1)];
        const double curvature = a - 2.0 * b + c;
        const double offset = curvature > 0.0 ? 0.5 * (a - c) / curvature : 0.0;
        f0[k] = kReferenceRate / (best + offset);
    }
    return f0;
}

// Centre of each detector frame in 16 kHz samples: RMVPE frames are centred on 160 t, FCPE's
// reflection-padded frames on 160 t + 80.
std::vector<double> frameCentres(size_t frames, double offset)
{
    std::vector<double> centres(frames);
    for (size_t t = 0; t < frames; ++t)
        centres[t] = 160.0 * static_cast<double>(t) + offset;
    return centres;
}

struct Score
{
    int referenceVoiced = 0;
    int within50Cents = 0;
    int voiced = 0;
    int referenceUnvoiced = 0;
    int falselyVoiced = 0;   // voiced where the reference is not

    double fraction() const { return referenceVoiced > 0 ? static_cast<double>(within50Cents) / referenceVoiced : 0.0; }
    double falseVoicing() const { return referenceUnvoiced > 0 ? static_cast<double>(falselyVoiced) / referenceUnvoiced : 0.0; }

    Score& operator+=(const Score& other)
    {
        referenceVoiced += other.referenceVoiced;
        within50Cents += other.within50Cents;
        voiced += other.voiced;
        referenceUnvoiced += other.referenceUnvoiced;
        falselyVoiced += other.falselyVoiced;
        return *this;
    }
};

Score score(const std::vector<float>& f0, const std::vector<double>& reference)
{
    Score s;
    for (size_t t = 0; t < f0.size(); ++t)
    {
        s.voiced += f0[t] > 0.0f ? 1 : 0;
        if (t >= reference.size() || reference[t] <= 0.0)
        {
            ++s.referenceUnvoiced;
            s.falselyVoiced += f0[t] > 0.0f ? 1 : 0;
            continue;
        }
        ++s.referenceVoiced;
        if (f0[t] > 0.0f && std::abs(1200.0 * std::log2(f0[t] / reference[t])) < 50.0)
            ++s.within50Cents;
    }
    return s;
}

void report(const char* model, const std::string& take, const Score& s)
{
    std::printf("[  figure  ] %s %-28s %5.1f%% of %d reference-voiced frames within 50 cents (%d frames voiced)\n", model,
                take.c_str(), 100.0 * s.fraction(), s.referenceVoiced, s.voiced);
}

class DefaultPitchModels : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        analysis_test::redirectLogOnce();
        folder = new juce::File(juce::File::createTempFile("vocalith-default-pitch"));
        folder->createDirectory();
        takes = new std::map<std::string, Take>();
    }

    static void TearDownTestSuite()
    {
        folder->deleteRecursively();
        delete folder;
        delete takes;
        folder = nullptr;
        takes = nullptr;
    }

    // Made on first use, so each test pays only for its own takes.
    static const Take& take(const std::string& name)
    {
        if (const auto found = takes->find(name); found != takes->end())
            return found->second;

        const auto degradedRecipes = degradedSpeechRecipes();
        const DegradedSpeechRecipe* degraded = nullptr;
        for (const auto& recipe : degradedRecipes)
            if (name == recipe.name)
                degraded = &recipe;
        const std::vector<float> reference = degraded != nullptr ? take(degraded->speech).audio16k : std::vector<float> {};

        auto wav = folder->getChildFile(juce::String(takes->size()) + ".wav");
        juce::StringArray make;
        for (const auto& recipes : { toneRecipes(), quietRecipes() })
            for (const auto& recipe : recipes)
                if (name == recipe.name)
                {
                    make = { "sox", "-n", "-r", juce::String(kTakeRate), "-c", "1", "-e", "floating-point", "-b", "32",
                             wav.getFullPathName() };
                    make.addArray(recipe.soxSynth);
                }
        for (const auto& recipe : speechRecipes())
            if (name == recipe.name || (degraded != nullptr && degraded->speech == std::string(recipe.name)))
                make = { "espeak-ng", "-v", recipe.voice, "-w", wav.getFullPathName(), recipe.text };

        auto& made = (*takes)[name];
        juce::String output;
        if (make.isEmpty() || !runTool(make, output))
        {
            ADD_FAILURE() << name << ": " << make.joinIntoString(" ") << " failed: " << output;
            return made;
        }
        if (degraded != nullptr && !degraded->soxEffect.isEmpty())
        {
            const auto affected = wav.getSiblingFile(wav.getFileNameWithoutExtension() + "-effect.wav");
            juce::StringArray effect { "sox", wav.getFullPathName(), affected.getFullPathName() };
            effect.addArray(degraded->soxEffect);
            if (!runTool(effect, output))
            {
                ADD_FAILURE() << name << ": " << effect.joinIntoString(" ") << " failed: " << output;
                return made;
            }
            wav = affected;
        }
        for (int rate : { kTakeRate, kReferenceRate })
        {
            const auto raw = wav.withFileExtension(juce::String(rate) + ".f32");
            if (!runTool({ "sox", wav.getFullPathName(), "-t", "f32", "-c", "1", "-r", juce::String(rate), raw.getFullPathName() },
                         output))
            {
                ADD_FAILURE() << name << ": sox conversion failed: " << output;
                return made;
            }
            (rate == kTakeRate ? made.audio : made.audio16k) = readRawFloats(raw);
        }
        if (degraded != nullptr)
        {
            made.audio16k = reference;
            if (degraded->whiteNoiseSnrDb > 0.0)
                addWhiteNoise(made.audio, degraded->whiteNoiseSnrDb);
        }
        return made;
    }

    static std::unique_ptr<RMVPEPitchDetector> rmvpe()
    {
        auto detector = std::make_unique<RMVPEPitchDetector>();
        EXPECT_TRUE(detector->loadModel(modelsDir().getChildFile("rmvpe.onnx"), GPUProvider::CPU, 0));
        return detector;
    }

    static std::unique_ptr<FCPEPitchDetector> fcpe(bool withTableFiles = true)
    {
        auto detector = std::make_unique<FCPEPitchDetector>();
        const auto bank = withTableFiles ? modelsDir().getChildFile("mel_filterbank.bin") : juce::File();
        const auto cents = withTableFiles ? modelsDir().getChildFile("cent_table.bin") : juce::File();
        EXPECT_TRUE(detector->loadModel(modelsDir().getChildFile("fcpe.onnx"), bank, cents, GPUProvider::CPU, 0));
        return detector;
    }

    static std::vector<float> runRmvpe(RMVPEPitchDetector& detector, const Take& t, float threshold = kRmvpeThreshold)
    {
        return detector.extractF0(t.audio.data(), static_cast<int>(t.audio.size()), kTakeRate, threshold);
    }

    static std::vector<float> runFcpe(FCPEPitchDetector& detector, const Take& t)
    {
        return detector.extractF0(t.audio.data(), static_cast<int>(t.audio.size()), kTakeRate, kFcpeThreshold);
    }

    // Accuracy of both models over a set of takes, with one line of figures per take.
    static std::pair<Score, Score> scoreBoth(const std::vector<std::string>& names)
    {
        auto r = rmvpe();
        auto f = fcpe();
        Score rmvpeTotal, fcpeTotal;
        for (const auto& name : names)
        {
            const auto& t = take(name);
            const auto rmvpeF0 = runRmvpe(*r, t);
            const auto fcpeF0 = runFcpe(*f, t);
            EXPECT_FALSE(rmvpeF0.empty()) << name;
            EXPECT_FALSE(fcpeF0.empty()) << name;
            const auto rs = score(rmvpeF0, yinReference(t.audio16k, frameCentres(rmvpeF0.size(), 0.0)));
            const auto fs = score(fcpeF0, yinReference(t.audio16k, frameCentres(fcpeF0.size(), 80.0)));
            report("rmvpe", name, rs);
            report("fcpe ", name, fs);
            rmvpeTotal += rs;
            fcpeTotal += fs;
        }
        report("rmvpe", "all", rmvpeTotal);
        report("fcpe ", "all", fcpeTotal);
        return { rmvpeTotal, fcpeTotal };
    }

    static juce::File* folder;
    static std::map<std::string, Take>* takes;
};

juce::File* DefaultPitchModels::folder = nullptr;
std::map<std::string, Take>* DefaultPitchModels::takes = nullptr;

// A sung-like melody at the engine's rate: a note every 0.4 s from a pentatonic walk, glides
// between some, vibrato, a rest every few notes and a level that swells and fades.
std::vector<float> melody(int seconds)
{
    std::vector<float> x(static_cast<size_t>(seconds) * kTakeRate, 0.0f);
    const int scale[] = { 0, 2, 4, 7, 9, 12, 14, 16 };
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    double phase = 0.0;
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = static_cast<double>(i) / kTakeRate;
        const int note = static_cast<int>(t / 0.4);
        const double within = t - note * 0.4;
        if (note % 7 == 6 || within > 0.36)
            continue;  // a rest, and a short gap before each note
        const int step = scale[(note * 5 + note / 8) % 8];
        const int next = scale[((note + 1) * 5 + (note + 1) / 8) % 8];
        const double glide = note % 3 == 0 ? std::max(0.0, (within - 0.26) / 0.1) * (next - step) : 0.0;
        const double midi = 55.0 + step + glide + 0.3 * std::sin(twoPi * 5.5 * t);
        phase += twoPi * 440.0 * std::exp2((midi - 69.0) / 12.0) / kTakeRate;
        const double level = 0.05 + 0.25 * (0.5 + 0.5 * std::sin(twoPi * t / 70.0));
        double v = 0.0;
        for (int h = 1; h <= 8; ++h)
            v += std::sin(h * phase) / h;
        x[i] = static_cast<float>(level * v);
    }
    return x;
}

std::vector<std::string> namesOf(const std::vector<TakeRecipe>& recipes)
{
    std::vector<std::string> names;
    for (const auto& r : recipes)
        names.emplace_back(r.name);
    return names;
}
} // namespace

TEST_F(DefaultPitchModels, TheBuildPutsThemWhereTheModelLookupFindsThem)
{
    for (const char* name : { "rmvpe.onnx", "fcpe.onnx", "mel_filterbank.bin", "cent_table.bin" })
    {
        SCOPED_TRACE(name);
        EXPECT_TRUE(modelsDir().getChildFile(name).existsAsFile());
        EXPECT_TRUE(PlatformPaths::getModelFile(name).existsAsFile());
    }
    EXPECT_EQ(modelsDir().getChildFile("mel_filterbank.bin").getSize(), 262656);
    EXPECT_EQ(modelsDir().getChildFile("cent_table.bin").getSize(), 1440);
}

TEST_F(DefaultPitchModels, FollowTonesWithVibratoAndGlides)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    HOST_TOOLS_REQUIRED();
    const auto [rmvpeScore, fcpeScore] = scoreBoth(namesOf(toneRecipes()));
    EXPECT_GT(rmvpeScore.referenceVoiced, 1000);
    EXPECT_GE(rmvpeScore.fraction(), 0.95);
    EXPECT_GE(fcpeScore.fraction(), 0.90);
}

TEST_F(DefaultPitchModels, FollowSpeech)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    HOST_TOOLS_REQUIRED();
    std::vector<std::string> names;
    for (const auto& r : speechRecipes())
        names.emplace_back(r.name);
    const auto [rmvpeScore, fcpeScore] = scoreBoth(names);
    EXPECT_GT(rmvpeScore.referenceVoiced, 200);
    EXPECT_GE(rmvpeScore.fraction(), 0.90);
    // The mel form has lost the spectrum's fine structure; this bar only catches a broken model.
    EXPECT_GE(fcpeScore.fraction(), 0.75);
}

TEST_F(DefaultPitchModels, FollowSpeechInReverbAndNoise)
{
    // A low speaking voice in a room or under noise keeps less periodicity in its upper harmonics
    // than a clean one: the checks that keep hum and rumble out must not unvoice it.
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    HOST_TOOLS_REQUIRED();
    struct Condition
    {
        const char* suffix;
        double rmvpeMin, fcpeMin;
    };
    // RMVPE in reverb: 0.85, not 0.88, since its frames must pass the upper-harmonic check alone, which
    // keeps weakly periodic frames unvoiced in reverb at the cost of 3 points of accuracy there.
    for (const auto& c : { Condition { "in reverb 50", 0.85, 0.80 }, Condition { "at 10 dB SNR", 0.97, 0.95 } })
    {
        SCOPED_TRACE(c.suffix);
        std::vector<std::string> names;
        for (const auto& r : degradedSpeechRecipes())
            if (juce::String(r.name).endsWith(c.suffix))
                names.emplace_back(r.name);
        const auto [rmvpeScore, fcpeScore] = scoreBoth(names);
        EXPECT_GT(rmvpeScore.referenceVoiced, 200);
        EXPECT_GE(rmvpeScore.fraction(), c.rmvpeMin);
        EXPECT_GE(fcpeScore.fraction(), c.fcpeMin);
    }
}

TEST_F(DefaultPitchModels, VoiceFewFramesWhereTheCleanTakeHasNoPitch)
{
    // Fricatives, stops, breaths and a room's tail are weakly periodic at best: an RMVPE frame
    // voiced there becomes pitch the clean take does not have, which the notes then carry.
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    HOST_TOOLS_REQUIRED();
    struct Condition
    {
        const char* suffix;
        double rmvpeMax;   // of the frames the clean take's reference leaves unvoiced
    };
    auto r = rmvpe();
    for (const auto& c : { Condition { "", 0.36 }, Condition { " at 10 dB SNR", 0.305 }, Condition { " in reverb 50", 0.41 } })
    {
        SCOPED_TRACE(c.suffix);
        Score total;
        for (const auto& recipe : speechRecipes())
        {
            const auto& t = take(std::string(recipe.name) + c.suffix);
            const auto f0 = runRmvpe(*r, t);
            ASSERT_FALSE(f0.empty());
            total += score(f0, yinReference(t.audio16k, frameCentres(f0.size(), 0.0)));
        }
        std::printf("[  figure  ] rmvpe speech%s: %d of %d reference-unvoiced frames voiced (%.1f%%)\n", c.suffix,
                    total.falselyVoiced, total.referenceUnvoiced, 100.0 * total.falseVoicing());
        EXPECT_GT(total.referenceUnvoiced, 400);
        EXPECT_LE(total.falseVoicing(), c.rmvpeMax);
    }
}

TEST_F(DefaultPitchModels, VoiceNothingInSilenceOrNoise)
{
    HOST_TOOLS_REQUIRED();
    auto r = rmvpe();
    auto f = fcpe();
    for (const auto& recipe : quietRecipes())
    {
        SCOPED_TRACE(recipe.name);
        const auto& t = take(recipe.name);
        const auto rmvpeF0 = runRmvpe(*r, t);
        const auto fcpeF0 = runFcpe(*f, t);
        ASSERT_FALSE(rmvpeF0.empty());
        ASSERT_FALSE(fcpeF0.empty());
        EXPECT_EQ(std::count_if(rmvpeF0.begin(), rmvpeF0.end(), [](float v) { return v > 0.0f; }), 0);
        EXPECT_EQ(std::count_if(fcpeF0.begin(), fcpeF0.end(), [](float v) { return v > 0.0f; }), 0);
    }
}

TEST_F(DefaultPitchModels, ReadSteadyTonesAcrossTheVoiceRange)
{
    // Exact frequencies: a wrong bin-to-pitch mapping or a sub-octave pick shows at once. The mel
    // form is allowed more, having only the band shapes to go by.
    constexpr double rmvpeCents = 10.0;
    constexpr double fcpeCents = 30.0;
    auto r = rmvpe();
    auto f = fcpe();
    for (double hz : { 98.0, 196.0, 440.0, 880.0, 1500.0 })
    {
        SCOPED_TRACE(hz);
        const auto x = analysis_test::tone(hz, kTakeRate, kTakeRate, 0.4f);
        const Take t { x, {} };
        const auto rmvpeF0 = runRmvpe(*r, t);
        const auto fcpeF0 = runFcpe(*f, t);
        ASSERT_EQ(rmvpeF0.size(), 101u);
        ASSERT_EQ(fcpeF0.size(), 100u);
        // Frames whose window reaches past the take's ends see a shorter tone; they are left out.
        for (size_t i = 4; i + 4 < fcpeF0.size(); ++i)
        {
            EXPECT_NEAR(1200.0 * std::log2(std::max(rmvpeF0[i], 1.0f) / hz), 0.0, rmvpeCents) << "rmvpe frame " << i;
            EXPECT_NEAR(1200.0 * std::log2(std::max(fcpeF0[i], 1.0f) / hz), 0.0, fcpeCents) << "fcpe frame " << i;
        }
    }
}

TEST_F(DefaultPitchModels, FramesFarUnderTheTakesPeakAreSilent)
{
    // Half a second of silence, a loud second of tone, the same tone 55 dB down, silence again.
    // Alone, the quiet tone is a voice; under the loud one it is the kind of hum a pause holds.
    const float loud = 0.3f;
    const float quiet = loud * std::pow(10.0f, -55.0f / 20.0f);
    const auto loudTone = analysis_test::tone(220.0, kTakeRate, kTakeRate, loud);
    const auto quietTone = analysis_test::tone(220.0, kTakeRate, kTakeRate, quiet);
    std::vector<float> x(static_cast<size_t>(kTakeRate / 2), 0.0f);
    x.insert(x.end(), loudTone.begin(), loudTone.end());
    x.insert(x.end(), quietTone.begin(), quietTone.end());
    x.resize(x.size() + static_cast<size_t>(kTakeRate / 2), 0.0f);

    auto r = rmvpe();
    auto f = fcpe();
    const Take take { x, {} };
    for (const auto& [model, f0] : { std::pair { "rmvpe", runRmvpe(*r, take) }, std::pair { "fcpe", runFcpe(*f, take) } })
    {
        SCOPED_TRACE(model);
        ASSERT_GE(f0.size(), 300u);
        // Frames are 10 ms apart and see 32 ms to either side.
        for (size_t t = 0; t < f0.size(); ++t)
        {
            const bool loudOnly = t > 50 + 4 && t + 4 < 150;
            const bool quietOrNothing = t + 4 < 50 || t > 150 + 4;
            if (loudOnly)
            {
                EXPECT_NEAR(1200.0 * std::log2(std::max(f0[t], 1.0f) / 220.0), 0.0, 30.0) << t;
            }
            else if (quietOrNothing)
            {
                EXPECT_EQ(f0[t], 0.0f) << t;
            }
        }
    }

    const Take alone { quietTone, {} };
    for (const auto& f0 : { runRmvpe(*r, alone), runFcpe(*f, alone) })
    {
        ASSERT_GE(f0.size(), 100u);
        for (size_t t = 4; t + 4 < 100; ++t)
            EXPECT_NEAR(1200.0 * std::log2(std::max(f0[t], 1.0f) / 220.0), 0.0, 30.0) << t;
    }
}

TEST_F(DefaultPitchModels, AHigherRmvpeThresholdOnlyUnvoicesFrames)
{
    HOST_TOOLS_REQUIRED();
    auto r = rmvpe();
    const auto& t = take(speechRecipes()[0].name);
    const auto loose = runRmvpe(*r, t, kRmvpeThreshold);
    const auto strict = runRmvpe(*r, t, 0.3f);
    ASSERT_EQ(loose.size(), strict.size());
    int looseVoiced = 0, strictVoiced = 0;
    for (size_t i = 0; i < loose.size(); ++i)
    {
        looseVoiced += loose[i] > 0.0f ? 1 : 0;
        strictVoiced += strict[i] > 0.0f ? 1 : 0;
        if (strict[i] > 0.0f)
        {
            EXPECT_GT(loose[i], 0.0f) << i;
        }
    }
    EXPECT_GT(strictVoiced, 0);
    EXPECT_LT(strictVoiced, looseVoiced);
}

TEST_F(DefaultPitchModels, FcpeTableFilesHoldTheDetectorsBuiltInTables)
{
    // Bit for bit: the files replace the built-in tables without changing a single F0 value.
    auto withFiles = fcpe(true);
    auto builtIn = fcpe(false);
    const auto& t = take(speechRecipes()[0].name);
    const auto a = runFcpe(*withFiles, t);
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a == runFcpe(*builtIn, t));
}

namespace
{
// A band-limited sawtooth (harmonics up to 8 kHz), the plainest bass voice.
std::vector<float> sawtooth(double hz, int count, float amplitude)
{
    std::vector<float> x(static_cast<size_t>(count), 0.0f);
    for (int k = 1; k * hz < 8000.0; ++k)
        for (int i = 0; i < count; ++i)
            x[static_cast<size_t>(i)] += amplitude / static_cast<float>(k)
                                         * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * k * hz * i / kTakeRate));
    return x;
}

// Mains hum as a transformer or ground loop makes it: the fundamental with its 3rd, 5th and 7th
// harmonics at -9.5, -14 and -17 dB, scaled to the given RMS.
std::vector<float> mainsHum(double hz, int count, double rmsDb)
{
    std::vector<float> x(static_cast<size_t>(count), 0.0f);
    const std::pair<int, double> partials[] = { { 1, 0.0 }, { 3, -9.5 }, { 5, -14.0 }, { 7, -17.0 } };
    double power = 0.0;
    for (const auto& [k, db] : partials)
    {
        const double a = std::pow(10.0, db / 20.0);
        power += 0.5 * a * a;
        for (int i = 0; i < count; ++i)
            x[static_cast<size_t>(i)] += static_cast<float>(a)
                                         * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * k * hz * i / kTakeRate));
    }
    const auto scale = static_cast<float>(std::pow(10.0, rmsDb / 20.0) / std::sqrt(power));
    for (auto& v : x)
        v *= scale;
    return x;
}

// Integrated white noise with a slow leak, scaled to the given RMS.
std::vector<float> brownNoise(int count, float rms)
{
    juce::Random random(11);
    std::vector<float> x(static_cast<size_t>(count));
    double y = 0.0, sum = 0.0;
    for (auto& v : x)
    {
        y = 0.999 * y + (random.nextDouble() * 2.0 - 1.0);
        v = static_cast<float>(y);
        sum += y * y;
    }
    const auto scale = static_cast<float>(rms / std::sqrt(sum / count));
    for (auto& v : x)
        v *= scale;
    return x;
}
} // namespace

TEST_F(DefaultPitchModels, HumAndRumbleInPausesAreNotAVoice)
{
    // Half a second of pause, a second of a voice (220 Hz, or a bass at 65 Hz, just above the
    // hum's fundamentals), half a second of pause; the hum or rumble runs under all of it.
    struct Case
    {
        const char* name;
        std::vector<float> bed;
        double voiceHz = 220.0;
    };
    const int length = 2 * kTakeRate;
    const std::vector<Case> cases {
        { "hum 50 Hz at -30 dBFS", analysis_test::tone(50.0, kTakeRate, length, 0.0316f) },
        { "hum 60 Hz at -30 dBFS", analysis_test::tone(60.0, kTakeRate, length, 0.0316f) },
        { "hum 50 Hz at -20 dBFS", analysis_test::tone(50.0, kTakeRate, length, 0.1f) },
        { "hum 60 Hz at -20 dBFS", analysis_test::tone(60.0, kTakeRate, length, 0.1f) },
        { "brown noise at -30 dBFS", brownNoise(length, 0.0316f) },
        { "odd-harmonic hum 50 Hz at -44 dBFS", mainsHum(50.0, length, -44.0) },
        { "odd-harmonic hum 60 Hz at -44 dBFS", mainsHum(60.0, length, -44.0) },
        { "odd-harmonic hum 60 Hz at -30 dBFS", mainsHum(60.0, length, -30.0) },
        { "bass over 50 Hz hum", mainsHum(50.0, length, -44.0), 65.0 },
        { "bass over 60 Hz hum", mainsHum(60.0, length, -44.0), 65.0 },
    };
    auto r = rmvpe();
    auto f = fcpe();
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto voice = sawtooth(c.voiceHz, kTakeRate, 0.2f);
        auto x = c.bed;
        for (size_t i = 0; i < voice.size(); ++i)
            x[i + static_cast<size_t>(kTakeRate / 2)] += voice[i];
        const Take t { x, {} };
        for (const auto& [model, f0] : { std::pair { "rmvpe", runRmvpe(*r, t) }, std::pair { "fcpe", runFcpe(*f, t) } })
        {
            SCOPED_TRACE(model);
            ASSERT_GE(f0.size(), 200u);
            int pauseVoiced = 0, voiceVoiced = 0, voiceFrames = 0;
            for (size_t i = 0; i < f0.size(); ++i)
            {
                if (i + 4 < 50 || (i > 150 + 4 && i < 200))
                    pauseVoiced += f0[i] > 0.0f ? 1 : 0;
                else if (i > 50 + 4 && i + 4 < 150)
                {
                    ++voiceFrames;
                    voiceVoiced += std::abs(1200.0 * std::log2(std::max(f0[i], 1.0f) / c.voiceHz)) < 50.0 ? 1 : 0;
                }
            }
            std::printf("[  figure  ] %s %-34s %d pause frames voiced, %d of %d voice frames within 50 cents\n", model, c.name,
                        pauseVoiced, voiceVoiced, voiceFrames);
            EXPECT_EQ(pauseVoiced, 0);
            EXPECT_EQ(voiceVoiced, voiceFrames);
        }
    }
}

TEST_F(DefaultPitchModels, HumUnderSpeechVoicesNoFrameOfItsOwn)
{
    // Mains hum under a spoken sentence: a frame the sentence alone leaves unvoiced (its pauses,
    // breaths and unvoiced consonants) stays unvoiced with the hum under it.
    HOST_TOOLS_REQUIRED();
    const auto& clean = take(speechRecipes()[0].name);
    ASSERT_FALSE(clean.audio.empty());
    auto r = rmvpe();
    auto f = fcpe();
    const std::vector<float> rmvpeClean = runRmvpe(*r, clean), fcpeClean = runFcpe(*f, clean);
    for (double hz : { 50.0, 60.0 })
    {
        SCOPED_TRACE(hz);
        const auto hum = mainsHum(hz, static_cast<int>(clean.audio.size()), -44.0);
        Take humming { clean.audio, {} };
        for (size_t i = 0; i < hum.size(); ++i)
            humming.audio[i] += hum[i];
        for (const auto& [model, without, with] : { std::tuple { "rmvpe", rmvpeClean, runRmvpe(*r, humming) },
                                                    std::tuple { "fcpe", fcpeClean, runFcpe(*f, humming) } })
        {
            SCOPED_TRACE(model);
            ASSERT_EQ(without.size(), with.size());
            int byHum = 0;
            for (size_t i = 0; i < with.size(); ++i)
                byHum += with[i] > 0.0f && without[i] <= 0.0f ? 1 : 0;
            std::printf("[  figure  ] %s %2.0f Hz hum under speech: %d frames voiced only because of it\n", model, hz, byHum);
            EXPECT_LE(byHum, 2);
        }
    }
}

TEST_F(DefaultPitchModels, KeepALowBassVoice)
{
    auto r = rmvpe();
    auto f = fcpe();
    for (double hz : { 65.0, 73.0, 82.0, 100.0 })
    {
        SCOPED_TRACE(hz);
        const Take t { sawtooth(hz, kTakeRate, 0.2f), {} };
        for (const auto& [model, f0] : { std::pair { "rmvpe", runRmvpe(*r, t) }, std::pair { "fcpe", runFcpe(*f, t) } })
        {
            SCOPED_TRACE(model);
            int within = 0, counted = 0;
            for (size_t i = 5; i + 5 < f0.size(); ++i, ++counted)
                within += std::abs(1200.0 * std::log2(std::max(f0[i], 1.0f) / hz)) < 50.0 ? 1 : 0;
            std::printf("[  figure  ] %s bass sawtooth %5.1f Hz: %d of %d frames within 50 cents\n", model, hz, within, counted);
            EXPECT_GE(within * 100, counted * 95);
        }
    }
}

namespace
{
// A soprano line: a band-limited sawtooth gliding from 700 to 1100 Hz and back on a log scale,
// and its pitch at each detector frame centre (16 kHz samples).
struct Line
{
    std::vector<float> audio;
    std::function<double(double)> hzAt16k;
};

Line sopranoLine(int count)
{
    const double seconds = static_cast<double>(count) / kTakeRate;
    auto hzAt = [seconds](double t) {
        const double x = 1.0 - std::abs(2.0 * t / seconds - 1.0);   // 0 -> 1 -> 0
        return 700.0 * std::pow(1100.0 / 700.0, x);
    };
    std::vector<float> x(static_cast<size_t>(count), 0.0f);
    double phase = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double hz = hzAt(static_cast<double>(i) / kTakeRate);
        for (int k = 1; k * hz < 8000.0; ++k)
            x[static_cast<size_t>(i)] += static_cast<float>(0.2 / k * std::sin(2.0 * juce::MathConstants<double>::pi * k * phase));
        phase = std::fmod(phase + hz / kTakeRate, 1.0);
    }
    return { x, [hzAt](double centre) { return hzAt(centre / kReferenceRate); } };
}

// Pink noise (Kellet's filter on white noise), scaled to the given RMS.
std::vector<float> pinkNoise(int count, double rms, int seed)
{
    juce::Random random(seed);
    std::vector<float> x(static_cast<size_t>(count));
    double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, sum = 0.0;
    for (auto& v : x)
    {
        const double w = random.nextDouble() * 2.0 - 1.0;
        b0 = 0.99886 * b0 + w * 0.0555179;
        b1 = 0.99332 * b1 + w * 0.0750759;
        b2 = 0.96900 * b2 + w * 0.1538520;
        b3 = 0.86650 * b3 + w * 0.3104856;
        b4 = 0.55000 * b4 + w * 0.5329522;
        b5 = -0.7616 * b5 - w * 0.0168980;
        const double y = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
        b6 = w * 0.115926;
        v = static_cast<float>(y);
        sum += y * y;
    }
    const auto scale = static_cast<float>(rms / std::sqrt(sum / count));
    for (auto& v : x)
        v *= scale;
    return x;
}

double rms(const std::vector<float>& x)
{
    double sum = 0.0;
    for (float v : x)
        sum += static_cast<double>(v) * v;
    return std::sqrt(sum / static_cast<double>(x.size()));
}
} // namespace

TEST_F(DefaultPitchModels, ReadASopranoLineInPinkNoise)
{
    // Noise fills the low end where a soprano has nothing: a reading an octave or more below is
    // the fault this catches.
    const auto line = sopranoLine(3 * kTakeRate);
    auto r = rmvpe();
    auto f = fcpe();
    for (double snr : { 20.0, 10.0 })
    {
        SCOPED_TRACE(snr);
        auto x = pinkNoise(static_cast<int>(line.audio.size()), rms(line.audio) * std::pow(10.0, -snr / 20.0), 5);
        for (size_t i = 0; i < x.size(); ++i)
            x[i] += line.audio[i];
        const Take t { x, {} };
        for (const auto& [model, f0, offset] : { std::tuple { "rmvpe", runRmvpe(*r, t), 0.0 },
                                                 std::tuple { "fcpe", runFcpe(*f, t), 80.0 } })
        {
            SCOPED_TRACE(model);
            int voiced = 0, within = 0, counted = 0, low = 0;
            // Frames whose window reaches past the take's ends are left out.
            for (size_t i = 4; i + 4 < f0.size(); ++i, ++counted)
            {
                if (f0[i] <= 0.0f)
                    continue;
                ++voiced;
                const double cents = 1200.0 * std::log2(f0[i] / line.hzAt16k(160.0 * static_cast<double>(i) + offset));
                within += std::abs(cents) < 50.0 ? 1 : 0;
                low += cents < -600.0 ? 1 : 0;
            }
            std::printf("[  figure  ] %s soprano in pink noise at %2.0f dB SNR: %d of %d frames voiced, %d within 50 cents, "
                        "%d more than half an octave low\n",
                        model, snr, voiced, counted, within, low);
            EXPECT_GE(within * 100, voiced * 95);
            EXPECT_GE(voiced * 10, counted * 8);
        }
    }
}

// A long take runs through the FCPE model in pieces: against the whole take in one run, voiced
// frames keep their pitch within a cent and the voicing differs only beside the joins.
TEST_F(DefaultPitchModels, FcpeInPiecesMatchesTheWholeTakeInOneRun)
{
    SKIP_LONG_TABLE_UNDER_SANITIZER();
    const int seconds = 180;
    const auto x = melody(seconds);
    auto pieces = fcpe();
    auto whole = fcpe();
    whole->setFramesPerRun(0);
    const Take take { x, {} };
    const auto cut = runFcpe(*pieces, take);
    const auto reference = runFcpe(*whole, take);
    ASSERT_EQ(cut.size(), reference.size());
    ASSERT_GE(cut.size(), static_cast<size_t>(seconds * 100));

    // Joins lie every defaultFramesPerRun frames; "beside" is within a context's length of one.
    const auto besideAJoin = [](size_t t) {
        constexpr int every = FCPEPitchDetector::defaultFramesPerRun;
        const auto offset = static_cast<int>(t % every);
        return t >= every && std::min(offset, every - offset) <= FCPEPitchDetector::contextFrames;
    };
    size_t voiced = 0, voicingDiffers = 0;
    for (size_t t = 0; t < cut.size(); ++t)
    {
        const bool a = cut[t] > 0.0f, b = reference[t] > 0.0f;
        if (a && b)
        {
            ++voiced;
            ASSERT_NEAR(1200.0 * std::log2(cut[t] / reference[t]), 0.0, 1.0) << "frame " << t;
        }
        else if (a != b)
        {
            ++voicingDiffers;
            EXPECT_TRUE(besideAJoin(t)) << "voicing differs far from a join, frame " << t;
        }
    }
    EXPECT_GT(voiced, cut.size() / 2);
    EXPECT_LE(voicingDiffers, cut.size() / 200);
}

// What stays resident once an extraction has returned: a piece's tensors take about 28 MiB with
// the default model, and the session keeps none of them once its run has returned.
TEST_F(DefaultPitchModels, FcpeHandsBackTheMemoryOfItsRunsAfterAnExtraction)
{
    SKIP_RESIDENT_MEMORY_CHECK_UNDER_SANITIZER();
    FORKED_CHILD_REQUIRED();
    const auto x = melody(120);
    const auto resident = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmRSS:", 0) == 0)
                return std::stoll(line.substr(6)) * 1024;
        return -1LL;
    };
    const auto kept = forked_child::run([&]() -> std::int64_t {
        auto detector = fcpe();
        const std::vector<float> second(x.begin(), x.begin() + kTakeRate);
        runFcpe(*detector, Take { second, {} });
        const auto before = resident();
        const auto f0 = runFcpe(*detector, Take { x, {} });
        if (f0.empty())
            return std::numeric_limits<std::int64_t>::min();
        // What the allocator keeps in its free lists is not the detector's: hand it back first.
       #if defined(__GLIBC__)
        malloc_trim(0);
       #endif
        return resident() - before;
    }, std::chrono::minutes(5));
    ASSERT_TRUE(kept.exited);
    ASSERT_NE(kept.value, std::numeric_limits<std::int64_t>::min()) << "no pitch";
    std::printf("[  figure  ] fcpe keeps %.1f MiB after an extraction\n", static_cast<double>(kept.value) / (1 << 20));
    EXPECT_LT(kept.value, 16LL << 20) << (kept.value >> 20) << " MiB still held after the extraction";
}

// FCPE reads a long take at 16 kHz a piece at a time, as it runs the model: no block as large as
// the whole take at that rate is needed, so a take of any length costs the pieces' memory only.
// The runtime's own blocks stay below the limit (32 MiB at most with the default model).
TEST_F(DefaultPitchModels, FcpeExtractsALongTakeWithoutHoldingItWholeAt16kHz)
{
    if (kUnderAddressSanitizer)
        GTEST_SKIP() << "15 minutes of audio take minutes under the sanitizer; the pieces' path runs here in shorter takes";
    constexpr int seconds = 900;
    const auto x = melody(seconds);
    const std::size_t takeAt16k = std::size_t(seconds) * 16000 * sizeof(float);
    auto detector = fcpe();
    std::vector<float> f0;
    {
        const alloc_counter::ScopedAllocationFailure limit(takeAt16k * 3 / 4);
        f0 = detector->extractF0(x.data(), static_cast<int>(x.size()), kTakeRate, kFcpeThreshold);
    }
    ASSERT_EQ(f0.size(), static_cast<size_t>(detector->getNumFrames(static_cast<int>(x.size()), kTakeRate)))
        << "the extraction needed a block of " << (takeAt16k * 3 / 4 >> 20) << " MiB or more";
    EXPECT_GT(std::count_if(f0.begin(), f0.end(), [](float hz) { return hz > 0.0f; }), std::ptrdiff_t(f0.size() / 2));
}
