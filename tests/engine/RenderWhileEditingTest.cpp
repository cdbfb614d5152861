// Renders of the default vocoder that land while the notes are edited again: a sung take recorded
// at 48 kHz in stereo is opened through the real controller with the program's own models, two
// notes are moved down (an octave, three semitones), and then other notes are nudged Up, Up and
// Down while renders run, each edit made at a chosen point of the render before it (in the
// vocoder, in the merge, after the merge), while a device's thread plays the engine. Every render
// that lands must sound like a render made afresh of the project as it then stood and must not
// put noise where the take is quiet or harmonic; the played output must stay finite, alike on both
// outputs and within the composed takes' peak.

#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/PlayingWhileEditingSupport.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "services/PlatformPaths.h"
#include "support/MessageLoop.h"
#include "support/SanitizerBuild.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using message_loop::pumpUntil;

namespace
{
using editing_test::nudge;

constexpr double kFileRate = 48000.0;
constexpr int kWindow = 441; // 10 ms at the project's rate

// A sung phrase: notes of a low voice with vibrato through three formants, short breaths between
// some of them, at the file's rate, the same in both channels but for a small level difference.
juce::AudioBuffer<float> makePhrase()
{
    const int melody[] = { 50, 52, 53, 55, 57, 55, 53, 52, 50, 48, 50, 53, 55, 57 };
    const double seconds = 9.0;
    const auto total = static_cast<int>(seconds * kFileRate);
    juce::AudioBuffer<float> out(2, total);
    out.clear();
    juce::Random random(7);
    double phase = 0.0;
    double at = 0.2;
    for (std::size_t i = 0; i < std::size(melody) && at < seconds - 0.5; ++i)
    {
        const double length = 0.45 + 0.1 * static_cast<double>(i % 3);
        const auto first = static_cast<int>(at * kFileRate);
        const auto last = std::min(total, static_cast<int>((at + length) * kFileRate));
        const double hz = 440.0 * std::exp2((melody[i] - 69) / 12.0);
        for (int n = first; n < last; ++n)
        {
            const double t = (n - first) / kFileRate;
            const double envelope = std::min({ 1.0, t / 0.03, (last - n) / kFileRate / 0.03 });
            const double f = hz * std::exp2(0.25 / 12.0 * std::sin(2.0 * juce::MathConstants<double>::pi * 5.5 * t));
            phase += 2.0 * juce::MathConstants<double>::pi * f / kFileRate;
            double sum = 0.0;
            for (int k = 1; k * f < 6000.0; ++k)
            {
                double gain = 0.0;
                for (const auto& [centre, width] : { std::pair { 650.0, 120.0 }, std::pair { 1100.0, 150.0 },
                                                     std::pair { 2500.0, 250.0 } })
                    gain += 1.0 / (1.0 + std::pow((k * f - centre) / width, 2.0));
                sum += (0.04 + gain) / k * std::sin(k * phase);
            }
            const auto v = static_cast<float>(0.12 * envelope * sum);
            out.setSample(0, n, v);
            out.setSample(1, n, 0.9f * v);
        }
        at += length + (i % 3 == 2 ? 0.25 : 0.02);
        // A breath in the longer gaps.
        if (i % 3 == 2)
            for (int n = last + static_cast<int>(0.05 * kFileRate); n < last + static_cast<int>(0.2 * kFileRate) && n < total; ++n)
            {
                const auto v = 0.01f * (random.nextFloat() * 2.0f - 1.0f);
                out.setSample(0, n, v);
                out.setSample(1, n, v);
            }
    }
    return out;
}

juce::File writeWav(const juce::File& target, const juce::AudioBuffer<float>& audio, double rate)
{
    target.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(target.createOutputStream().release(), rate, static_cast<unsigned>(audio.getNumChannels()),
                            24, {}, 0));
    EXPECT_NE(writer, nullptr);
    if (writer != nullptr)
        writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
    return target;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + count && i < x.size(); ++i)
        sum += static_cast<double>(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
}

// Spectral flatness (geometric over arithmetic mean of the power) of 2048 samples from `from`,
// between 100 Hz and 8 kHz: near 1 for white noise, small for a voice.
double flatness(const std::vector<float>& x, std::size_t from)
{
    constexpr int order = 11, size = 1 << order;
    static juce::dsp::FFT fft(order);
    std::vector<float> buffer(2 * size, 0.0f);
    for (int i = 0; i < size; ++i)
    {
        const auto at = from + static_cast<std::size_t>(i);
        const float w = 0.5f - 0.5f * std::cos(2.0f * juce::MathConstants<float>::pi * i / size);
        buffer[static_cast<std::size_t>(i)] = at < x.size() ? x[at] * w : 0.0f;
    }
    fft.performFrequencyOnlyForwardTransform(buffer.data());
    const int lo = 100 * size / 44100, hi = 8000 * size / 44100;
    double logSum = 0.0, sum = 0.0;
    for (int k = lo; k < hi; ++k)
    {
        const double power = static_cast<double>(buffer[static_cast<std::size_t>(k)]) * buffer[static_cast<std::size_t>(k)] + 1e-20;
        logSum += std::log(power);
        sum += power;
    }
    const double n = hi - lo;
    return std::exp(logSum / n) / (sum / n);
}

// Windows of 10 ms where the landed take is loud while the recording is quiet there, and windows of
// 2048 samples where the landed take is flat like noise while the recording is harmonic there.
struct Noise
{
    int loudWhereQuiet = 0;
    int flatWhereHarmonic = 0;
    double firstSeconds = -1.0;
    double worstFlatness = 0.0;

    bool found() const { return loudWhereQuiet > 0 || flatWhereHarmonic > 0; }
};

Noise measureNoise(const std::vector<float>& landed, const std::vector<float>& recorded)
{
    Noise noise;
    const auto at = [&noise](std::size_t sample) {
        if (noise.firstSeconds < 0.0)
            noise.firstSeconds = static_cast<double>(sample) / 44100.0;
    };
    for (std::size_t w = 0; w + kWindow <= landed.size(); w += kWindow)
        if (rms(landed, w, kWindow) > 0.05 && rms(recorded, w, kWindow) < 0.01)
        {
            ++noise.loudWhereQuiet;
            at(w);
        }
    for (std::size_t w = 0; w + 2048 <= landed.size(); w += 1024)
        if (rms(landed, w, 2048) > 0.02 && flatness(recorded, w) < 0.05)
        {
            const double f = flatness(landed, w);
            noise.worstFlatness = std::max(noise.worstFlatness, f);
            if (f > 0.2)
            {
                ++noise.flatWhereHarmonic;
                at(w);
            }
        }
    return noise;
}

// Per 10 ms window where either is audible, the level difference in dB: the worst, and how many
// windows differ by more than 6 dB.
struct LevelDifference
{
    double worstDb = 0.0;
    double worstSeconds = 0.0;
    int over6Db = 0;
};

LevelDifference compareLevels(const std::vector<float>& a, const std::vector<float>& b)
{
    LevelDifference d;
    for (std::size_t w = 0; w + kWindow <= std::min(a.size(), b.size()); w += kWindow)
    {
        const double x = rms(a, w, kWindow), y = rms(b, w, kWindow);
        if (std::max(x, y) < 0.01)
            continue;
        const double db = std::abs(20.0 * std::log10((x + 1e-4) / (y + 1e-4)));
        if (db > d.worstDb)
        {
            d.worstDb = db;
            d.worstSeconds = static_cast<double>(w) / 44100.0;
        }
        d.over6Db += db > 6.0 ? 1 : 0;
    }
    return d;
}

// Holds a worker at one of the render's hooks when armed, until released.
class Hold
{
public:
    void arm(int passes = 1)
    {
        const std::lock_guard<std::mutex> guard(mutex);
        toSkip = passes - 1;
        armed = true;
        reached = isOpen = false;
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (! armed)
            return;
        if (toSkip-- > 0)
            return;
        armed = false;
        reached = true;
        condition.notify_all();
        condition.wait(lock, [this] { return isOpen; });
    }
    bool waitUntilReached()
    {
        // A job sent back to compose gets there through a landing on this thread.
        return pumpUntil([this] {
            const std::lock_guard<std::mutex> guard(mutex);
            return reached;
        }, 300000);
    }
    void release()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        armed = false;
        isOpen = true;
        condition.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool armed = false, reached = false, isOpen = false;
    int toSkip = 0;
};

// A device's thread playing the engine at the file's rate without pause, as JACK would: every
// output sample must be finite and the same on both outputs; the loudest is kept.
class Device
{
public:
    explicit Device(AudioEngine& e) : engine(e)
    {
        engine.prepareToPlay(kBlock, kFileRate);
        thread = std::thread([this] { run(); });
    }
    ~Device() { stop(); }

    void stop()
    {
        running = false;
        if (thread.joinable())
            thread.join();
    }
    std::int64_t blocks() const { return count.load(); }
    float peak() const { return loudest.load(); }
    // Read once stopped.
    const juce::String& fault() const { return firstFault; }

private:
    static constexpr int kBlock = 256;

    void run()
    {
        juce::AudioBuffer<float> out(2, kBlock);
        while (running.load())
        {
            for (int c = 0; c < 2; ++c)
                std::fill_n(out.getWritePointer(c), kBlock, std::numeric_limits<float>::quiet_NaN());
            engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, 0, kBlock));
            for (int i = 0; i < kBlock && firstFault.isEmpty(); ++i)
            {
                const float x = out.getSample(0, i);
                if (! std::isfinite(x) || out.getSample(1, i) != x)
                    firstFault << "block " << static_cast<int>(count.load()) << ", sample " << i << ": " << x << " and "
                               << out.getSample(1, i);
                loudest = std::max(loudest.load(), std::abs(x));
            }
            ++count;
        }
    }

    AudioEngine& engine;
    std::atomic<bool> running { true };
    std::atomic<std::int64_t> count { 0 };
    std::atomic<float> loudest { 0.0f };
    juce::String firstFault;
    std::thread thread;
};

// Where a render is held while the next edits are made.
enum class HeldAt
{
    nowhere,     // the edits follow each other at once
    vocoder,     // in the vocoder's first chunk
    merge,       // before the merge
    merged,      // after the merge and its composition, before the landing
    recomposing, // composing again after a landing found the project changed
};

struct Landing
{
    std::string where;
    Project state; // as it stood when the render landed; shares the take's blocks and clips
};

class RenderWhileEditing : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const auto file = writeWav(folder / "take48.wav", makePhrase(), kFileRate);
        controller.reloadInferenceModels(false);
        bool loaded = false, cancelled = false;
        controller.loadAudioFileAsync(file, {}, [&](const SampleBlocks&) { loaded = true; },
                                      [&](const juce::String&) { cancelled = true; });
        ASSERT_TRUE(pumpUntil([&] { return loaded || cancelled; }, 300000));
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(controller.getVocoder()->loadModel(PlatformPaths::getVocoderModelFile()));
        for (std::size_t i = 0; i < project().notes.size(); ++i)
            if (! project().notes[i].rest)
                sounding.push_back(i);
        ASSERT_GE(sounding.size(), 8u);
        recorded = project().audioData.originalWaveform.channelSamples(0);

        auto& synth = *controller.getIncrementalSynthesizer();
        controller.getVocoder()->setChunkHook([this](std::size_t chunk) {
            if (chunk == 0)
                holds[HeldAt::vocoder].pass();
        });
        synth.setMergeGate([this] { holds[HeldAt::merge].pass(); });
        synth.setMergedGate([this] {
            holds[HeldAt::merged].pass();
            holds[HeldAt::recomposing].pass();
        });
    }

    void TearDown() override
    {
        for (auto& [where, hold] : holds)
            hold.release();
        controller.getVocoder()->setChunkHook({});
    }

    Project& project() { return *controller.getProject(); }

    void request(const std::string& where)
    {
        ++requested;
        controller.resynthesizeIncrementalAsync(project(), {}, [this, where](EditorController::RenderOutcome outcome) {
            ++answered;
            if (outcome == EditorController::RenderOutcome::rendered)
                landings.push_back({ where, project() });
        }, false);
    }

    bool settle()
    {
        return pumpUntil([this] { return answered == requested && ! controller.getIncrementalSynthesizer()->isRunning(); },
                         300000);
    }

    // A render of the project as it stood at `landing`, made afresh: every edited note rendered
    // by one job over the project with no clip.
    std::vector<float> renderAfresh(const Project& state)
    {
        Project copy = state;
        for (auto& note : copy.notes)
        {
            note.synthWaveform.clear();
            note.synthPreroll = 0;
            note.dirty = ! note.rest && ! note.isNeutralForOriginalWaveform();
        }
        copy.f0DirtyStart = copy.f0DirtyEnd = -1;
        copy.audioData.waveform = copy.audioData.originalWaveform;
        IncrementalSynthesizer fresh;
        fresh.vocoder = controller.getVocoder();
        fresh.setProject(&copy);
        int ok = -1;
        fresh.synthesizeRegion({}, [&ok](bool rendered) { ok = rendered ? 1 : 0; });
        EXPECT_TRUE(pumpUntil([&ok] { return ok >= 0; }, 300000));
        EXPECT_EQ(ok, 1);
        fresh.setProject(nullptr);
        return copy.audioData.waveform.channelSamples(0);
    }

    const juce::ScopedJuceInitialiser_GUI juceInit;
    vocoder_test::ScopedVocoderLog log;
    TemporaryFolder folder;
    EditorController controller { true };
    std::vector<std::size_t> sounding;
    std::vector<float> recorded;
    std::map<HeldAt, Hold> holds;
    std::vector<Landing> landings;
    int requested = 0, answered = 0;
};
} // namespace

TEST_F(RenderWhileEditing, EveryLandedRenderSoundsLikeAFreshRenderOfItsProject)
{
    // An octave down and three semitones down, rendered before playing starts.
    nudge(project(), sounding[1], -12);
    nudge(project(), sounding[3], -3);
    request("first edits");
    ASSERT_TRUE(settle());

    // Home, Space: the renders from here on land in the engine while it plays, in a loop.
    AudioEngine& engine = *controller.getAudioEngine();
    Device device(engine);
    engine.loadWaveform(project().audioData.waveform, project().audioData.sampleRate, false);
    engine.setLoopRange(0.0, engine.getDuration());
    engine.play();

    const struct
    {
        const char* label;
        HeldAt at;
        bool asGesture; // the edit made while held asks for no render, as a drag's steps do
    } cases[] = {
        { "at once", HeldAt::nowhere, false },
        { "held in the vocoder", HeldAt::vocoder, false },
        { "held before the merge", HeldAt::merge, false },
        { "held after the merge", HeldAt::merged, false },
        { "held in the vocoder, gesture", HeldAt::vocoder, true },
        { "held before the merge, gesture", HeldAt::merge, true },
        { "held after the merge, gesture", HeldAt::merged, true },
        { "held composing again, gesture", HeldAt::recomposing, true },
    };
    const int rounds = kUnderAddressSanitizer ? 1 : 2;
    const std::size_t n = sounding.size();
    int edits = 2;
    for (int round = 0; round < rounds; ++round)
        for (const auto& c : cases)
        {
            // Notes away from the two moved down, the last one among them: its clip can lengthen
            // the take. Each case puts its notes back at the end, so that the pitches stay where
            // the phrase and the first edits left them.
            const auto r = static_cast<std::size_t>(round);
            const std::size_t a = sounding[(n - 4 + 3 * r) % n];
            const std::size_t b = sounding[n - 1 - (4 * r) % n];
            const std::string where = std::string(c.label) + ", round " + std::to_string(round);
            SCOPED_TRACE(where);

            // A job sent back to compose passes the hook after the merge a second time.
            const HeldAt first = c.at == HeldAt::recomposing ? HeldAt::merged : c.at;
            if (c.at == HeldAt::recomposing)
                holds[HeldAt::recomposing].arm(2);
            if (first != HeldAt::nowhere)
                holds[first].arm();
            nudge(project(), a, 1);
            request(where + ", first Up");
            if (first != HeldAt::nowhere)
            {
                ASSERT_TRUE(holds[first].waitUntilReached());
            }
            if (c.asGesture)
            {
                bool held = true;
                controller.setResynthesisHold([&held] { return held; });
                // The job's own note is left alone, so that its clip still fits when it lands.
                nudge(project(), b, -1);
                holds[first].release();
                if (c.at == HeldAt::recomposing)
                {
                    ASSERT_TRUE(holds[HeldAt::recomposing].waitUntilReached());
                    nudge(project(), sounding[(r + 7) % n], 1);
                    nudge(project(), sounding[(r + 7) % n], -1);
                    edits += 2;
                    holds[HeldAt::recomposing].release();
                }
                // The held job lands over the changed project.
                ASSERT_TRUE(pumpUntil([this] { return ! controller.getIncrementalSynthesizer()->isRunning(); }, 300000));
                held = false;
                controller.setResynthesisHold({});
                request(where + ", after the gesture");
                edits += 2;
            }
            else
            {
                nudge(project(), a, 1);
                request(where + ", second Up");
                nudge(project(), b, -1);
                request(where + ", Down");
                if (first != HeldAt::nowhere)
                    holds[first].release();
                edits += 3;
            }
            ASSERT_TRUE(settle());
            nudge(project(), a, c.asGesture ? -1 : -2);
            nudge(project(), b, 1);
            request(where + ", put back");
            edits += 2;
            ASSERT_TRUE(settle());
        }

    const auto played = device.blocks();
    ASSERT_TRUE(pumpUntil([&] { return device.blocks() > played + 100; }));
    device.stop();
    EXPECT_TRUE(engine.isPlaying());
    EXPECT_TRUE(device.fault().isEmpty()) << device.fault();

    ASSERT_FALSE(landings.empty());
    float loudestTake = 0.0f;
    for (const auto& take : { project().audioData.originalWaveform, project().audioData.waveform })
        for (const float x : take.channelSamples(0))
            loudestTake = std::max(loudestTake, std::abs(x));
    int noisy = 0, unlike = 0;
    juce::String firstNoisy, firstUnlike;
    for (const auto& landing : landings)
    {
        const auto landed = landing.state.audioData.waveform.channelSamples(0);
        for (const float x : landed)
            loudestTake = std::max(loudestTake, std::abs(x));
        const auto noise = measureNoise(landed, recorded);
        if (noise.found() && noisy++ == 0)
            firstNoisy << landing.where << ": " << noise.loudWhereQuiet << " loud windows where the take is quiet, "
                       << noise.flatWhereHarmonic << " flat windows where it is harmonic (flatness up to "
                       << noise.worstFlatness << "), from " << noise.firstSeconds << " s";
        // Marks left by an edit made while the job ran are rendered by the next job.
        if (landing.state.hasDirtyNotes() || landing.state.hasF0DirtyRange())
            continue;
        const auto d = compareLevels(landed, renderAfresh(landing.state));
        if (d.over6Db > 0 && unlike++ == 0)
            firstUnlike << landing.where << ": " << d.over6Db << " windows of 10 ms over 6 dB from a fresh render, up to "
                        << d.worstDb << " dB at " << d.worstSeconds << " s";
    }
    EXPECT_EQ(noisy, 0) << "of " << landings.size() << " landings; the first: " << firstNoisy;
    EXPECT_EQ(unlike, 0) << "of " << landings.size() << " landings; the first: " << firstUnlike;
    // The interpolator may overshoot a little; the reported noise reached 0.97 over a take of 0.58.
    EXPECT_LE(device.peak(), 1.2f * loudestTake) << "played over " << device.blocks() << " blocks";
    RecordProperty("edits", edits);
    RecordProperty("landings", static_cast<int>(landings.size()));
    RecordProperty("played_blocks", static_cast<int>(device.blocks()));
    RecordProperty("played_peak", juce::String(device.peak(), 3).toStdString());
    RecordProperty("takes_peak", juce::String(loudestTake, 3).toStdString());
}
