// The played output while edits render: a thread of the test plays the take through the real
// controller's engine block after block, as a device would, while the message thread nudges notes
// and asks for renders the way the piano roll's Up and Down keys do. Every block must be a stretch
// of the composed take as it stood at some moment: sample for sample where the device runs at the
// take's rate; at another rate finite, and near the take's samples around each output's source
// position (so a block from the wrong place, a stale block or noise shows). Every output channel,
// more of them than a stereo device has, carries the same samples in every block.

#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/AudioEngineTestAccess.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using message_loop::pumpUntil;

namespace
{
constexpr int kFrames = 200;
constexpr int kTakeRate = 44100;
constexpr int kBlock = 256; // divides the take, so the loop wraps between blocks
constexpr int kOutputs = 3;
const std::pair<int, int> kNotes[] = { { 16, 52 }, { 60, 100 }, { 106, 150 }, { 158, 190 } };

// A 220 Hz sine with four voiced notes the fixture vocoder renders.
std::unique_ptr<Project> makeTake()
{
    auto take = std::make_unique<Project>();
    take->audioSha256 = "take";
    auto& audio = take->audioData;
    audio.sampleRate = kTakeRate;
    vocoder_test::fillSineTake(audio, kFrames, false);
    for (const auto& [start, end] : kNotes)
    {
        std::fill(audio.voicedMask.begin() + start, audio.voicedMask.begin() + end, true);
        Note note(start, end, 57.0f);
        note.originalMidiNote = 57.0f;
        take->addNote(note);
    }
    PitchCurveProcessor::rebuildBaseFromNotes(*take);
    return take;
}

// What the piano roll's Up and Down keys leave behind for one note.
void nudge(Project& p, std::size_t index, int semitones)
{
    Note& n = p.notes[index];
    n.midiNote += static_cast<float>(semitones);
    n.dirty = true;
    n.synthWaveform.clear();
    n.synthPreroll = 0;
    PitchCurveProcessor::rebuildBaseFromNotes(p);
    p.f0DirtyStart = p.f0DirtyStart < 0 ? n.startFrame : std::min(p.f0DirtyStart, n.startFrame);
    p.f0DirtyEnd = std::max(p.f0DirtyEnd, n.endFrame);
}

using Take = std::shared_ptr<const std::vector<float>>;

// The composed takes the engine may play, oldest first: the take as loaded, then one per render.
class Takes
{
public:
    void add(const SampleBlocks& waveform)
    {
        auto take = std::make_shared<const std::vector<float>>(waveform.channelSamples(0));
        const auto range = juce::FloatVectorOperations::findMinAndMax(take->data(), waveform.getNumSamples());
        const std::lock_guard<std::mutex> guard(mutex);
        list.push_back(std::move(take));
        peak = std::max({ peak, std::abs(range.getStart()), std::abs(range.getEnd()) });
    }

    std::vector<Take> snapshot() const
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return list;
    }

    float getPeak() const
    {
        const std::lock_guard<std::mutex> guard(mutex);
        return peak;
    }

private:
    mutable std::mutex mutex;
    std::vector<Take> list;
    float peak = 0.0f;
};

struct Block
{
    std::int64_t start = 0;
    std::vector<float> out;
    std::size_t previous = 0; // the take the block before it played
};

// Whether the block, played from source sample `start` at the take's rate, is `take` behind the
// interpolator's two samples of latency; its first two samples come from the history, which may
// hold the take the previous block played.
bool plays(const Block& b, const std::vector<float>& take, const std::vector<float>& previous)
{
    const auto n = static_cast<std::int64_t>(take.size());
    const std::int64_t start = b.start >= n ? 0 : b.start; // at the loop's end the block wraps first
    for (std::size_t i = 0; i < b.out.size(); ++i)
    {
        const std::int64_t at = start + static_cast<std::int64_t>(i) - 2;
        const auto sample = [at](const std::vector<float>& x) {
            return at >= 0 && at < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(at)] : 0.0f;
        };
        if (b.out[i] != sample(take) && ! (i < 2 && b.out[i] == sample(previous)))
            return false;
    }
    return true;
}

// Whether each sample of the block, played from source sample `start` at `ratio` source samples
// per output sample, lies within the take's samples around its source position, with room for the
// interpolator's overshoot. Its first samples may blend in the previous take from the history; at
// the loop's end the position goes back to 0 at a point known only to a sample or two.
bool staysNear(const Block& b, const std::vector<float>& take, const std::vector<float>& previous, double ratio)
{
    const auto n = static_cast<std::int64_t>(take.size());
    const auto range = [](const std::vector<float>& x, double position, float& lo, float& hi) {
        const auto centre = static_cast<std::int64_t>(std::floor(position));
        for (std::int64_t j = centre - 6; j <= centre + 3; ++j)
        {
            const float v = j >= 0 && j < static_cast<std::int64_t>(x.size()) ? x[static_cast<std::size_t>(j)] : 0.0f;
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    };
    const auto within = [](float v, float lo, float hi) {
        const float room = 0.25f * (hi - lo) + 1e-6f;
        return v >= lo - room && v <= hi + room;
    };
    const double start = b.start >= n ? 0.0 : static_cast<double>(b.start);
    for (std::size_t i = 0; i < b.out.size(); ++i)
    {
        const double position = start + static_cast<double>(i) * ratio;
        bool near = false;
        for (const double p : { position, position - static_cast<double>(n) })
        {
            if (p < -8.0 || (p != position && position < static_cast<double>(n) - 8.0))
                continue;
            float lo = 0.0f, hi = 0.0f;
            range(take, p, lo, hi);
            if (i < 6)
                range(previous, p, lo, hi);
            near = near || within(b.out[i], lo, hi);
        }
        if (! near)
            return false;
    }
    return true;
}

// The index of the first take from `from` on that the block plays, or -1: exactly at the take's
// rate (ratio 1), near its samples at another.
int findTake(const Block& b, const std::vector<Take>& takes, double ratio)
{
    for (std::size_t k = b.previous; k < takes.size(); ++k)
        if (ratio == 1.0 ? plays(b, *takes[k], *takes[b.previous]) : staysNear(b, *takes[k], *takes[b.previous], ratio))
            return static_cast<int>(k);
    return -1;
}

juce::String describe(const Block& b, const std::vector<Take>& takes)
{
    const auto& newest = *takes.back();
    juce::String s;
    s << "block from sample " << static_cast<int>(b.start) << ":";
    for (std::size_t i = 0; i < std::min<std::size_t>(b.out.size(), 6); ++i)
    {
        const auto at = (b.start >= static_cast<std::int64_t>(newest.size()) ? 0 : b.start) + static_cast<std::int64_t>(i) - 2;
        s << " " << b.out[i] << " (newest take " << (at >= 0 ? newest[static_cast<std::size_t>(at)] : 0.0f) << ")";
    }
    return s;
}

class PlayingWhileEditing : public ::testing::TestWithParam<double>
{
protected:
    const juce::ScopedJuceInitialiser_GUI juceInit;
    vocoder_test::ScopedVocoderLog log;
};
} // namespace

// Nudges two notes three times while playing, many times over, as in: click a note, Up, Up, click
// another, Down; each nudge asks for a render at once, so renders are cancelled, re-run and merged
// while the engine plays.
TEST_P(PlayingWhileEditing, EveryPlayedBlockIsTheComposedTakeOfSomeMoment)
{
    const double deviceRate = GetParam();
    const double ratio = kTakeRate / deviceRate;
    constexpr int kRuns = 30;

    EditorController controller(true);
    ASSERT_TRUE(controller.getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx")));
    controller.setProject(makeTake());
    Project& project = *controller.getProject();
    AudioEngine& engine = *controller.getAudioEngine();

    Takes takes;
    takes.add(project.audioData.waveform);
    engine.prepareToPlay(kBlock, deviceRate);
    engine.loadWaveform(project.audioData.waveform, kTakeRate, false);
    engine.setLoopRange(0.0, engine.getDuration());
    engine.play();

    // The device's thread: plays without pause, checks what it can at once and keeps the rest.
    std::atomic<bool> stop { false };
    std::atomic<std::int64_t> blocks { 0 };
    std::vector<Block> unmatched;
    juce::String outOfBounds;
    juce::String unwritten;
    std::thread device([&] {
        juce::AudioBuffer<float> out(kOutputs, kBlock);
        std::size_t previous = 0;
        while (! stop.load())
        {
            Block b;
            b.start = AudioEngineTestAccess::positionSamples(engine);
            b.previous = previous;
            // What a device's buffer may hold before the callback: anything.
            for (int c = 0; c < kOutputs; ++c)
                std::fill_n(out.getWritePointer(c), kBlock, std::numeric_limits<float>::quiet_NaN());
            engine.getNextAudioBlock(juce::AudioSourceChannelInfo(&out, 0, kBlock));
            ++blocks;
            b.out.assign(out.getReadPointer(0), out.getReadPointer(0) + kBlock);
            for (int c = 1; c < kOutputs && unwritten.isEmpty(); ++c)
                if (! std::equal(b.out.begin(), b.out.end(), out.getReadPointer(c)))
                    unwritten << "output " << c << " of a block from " << static_cast<int>(b.start)
                              << " differs from output 0";

            const float limit = 1.5f * takes.getPeak();
            for (std::size_t i = 0; i < b.out.size() && outOfBounds.isEmpty(); ++i)
                if (! std::isfinite(b.out[i]) || std::abs(b.out[i]) > limit)
                    outOfBounds << "sample " << static_cast<int>(i) << " of a block from " << static_cast<int>(b.start)
                                << " is " << b.out[i] << " (the takes' peak is " << takes.getPeak() << ")";
            const bool idle = AudioEngineTestAccess::positionSamples(engine) == b.start
                              && std::all_of(b.out.begin(), b.out.end(), [](float x) { return x == 0.0f; });
            if (idle)
                continue; // the lock was busy: a silent block that plays nothing
            const int k = findTake(b, takes.snapshot(), ratio);
            if (k >= 0)
                previous = static_cast<std::size_t>(k);
            else if (unmatched.size() < 10000)
                unmatched.push_back(std::move(b)); // perhaps a take not yet listed: checked at the end
        }
    });

    // The render's completion hands the span to the engine before `done` runs.
    int answered = 0, requested = 0;
    const auto request = [&] {
        ++requested;
        controller.resynthesizeIncrementalAsync(project, {}, [&](EditorController::RenderOutcome outcome) {
            ++answered;
            if (outcome == EditorController::RenderOutcome::rendered)
                takes.add(project.audioData.waveform);
        }, false);
    };
    const auto settle = [&] {
        // Every request is answered once, superseded ones included.
        return pumpUntil([&] { return answered == requested && ! controller.getIncrementalSynthesizer()->isRunning(); },
                         60000);
    };

    nudge(project, 1, -12);
    nudge(project, 2, -3);
    request();
    ASSERT_TRUE(settle());

    for (int run = 0; run < kRuns; ++run)
    {
        const int step = run % 2 == 0 ? 1 : -1;
        const std::size_t a = static_cast<std::size_t>(run) % 4, b = (a + 2) % 4;
        nudge(project, a, step);
        request();
        nudge(project, a, step);
        request();
        nudge(project, b, -step);
        request();
        ASSERT_TRUE(settle()) << "run " << run;
    }
    const auto played = blocks.load();
    ASSERT_TRUE(pumpUntil([&] { return blocks.load() > played + 1000; }));
    stop.store(true);
    device.join();

    EXPECT_TRUE(engine.isPlaying());
    EXPECT_TRUE(outOfBounds.isEmpty()) << outOfBounds;
    EXPECT_TRUE(unwritten.isEmpty()) << unwritten;
    const auto all = takes.snapshot();
    EXPECT_GE(all.size(), 2u) << "no render reached the engine";
    int failures = 0;
    juce::String first;
    for (const auto& b : unmatched)
        if (findTake(b, all, ratio) < 0 && failures++ == 0)
            first = describe(b, all);
    EXPECT_EQ(failures, 0) << "of " << blocks.load() << " blocks over " << kRuns * 3 + 2 << " edits while playing; first "
                           << first;
    RecordProperty("edits", kRuns * 3 + 2);
}

INSTANTIATE_TEST_SUITE_P(DeviceRates, PlayingWhileEditing, ::testing::Values(44100.0, 48000.0),
                         [](const auto& info) { return "At" + std::to_string(static_cast<int>(info.param)); });
