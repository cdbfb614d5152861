// Incremental resynthesis with the fixture vocoders: range widening and the blend mask, a moved
// note rendered into the played waveform, and the job's life: marks, superseded and cancelled
// jobs, failures, and a synthesizer destroyed while its job is queued or merging.

#include "engine/IncrementalSynthesizer.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <optional>

using namespace vocoder_test;

namespace
{
constexpr int kFrames = 400; // the last note is followed by a 110-frame gap
constexpr float kRecordedHz = 220.0f; // MIDI 57
const std::pair<int, int> kNotes[] = { { 50, 100 }, { 150, 200 }, { 250, 290 } };

// A take of three voiced notes at 220 Hz with long unvoiced gaps; the recording is a 220 Hz sine.
Project makeTake()
{
    Project p;
    p.audioSha256 = "take";
    auto& a = p.audioData;
    a.originalWaveform.setSize(1, kFrames * hop);
    for (int i = 0; i < kFrames * hop; ++i)
        a.originalWaveform.setSample(0, i, 0.1f * std::sin(2.0f * juce::MathConstants<float>::pi * kRecordedHz * static_cast<float>(i) / 44100.0f));
    a.waveform = a.originalWaveform;
    a.melSpectrogram = flatMel(kFrames);
    a.f0.assign(kFrames, kRecordedHz);
    a.basePitch.assign(kFrames, 57.0f);
    a.deltaPitch.assign(kFrames, 0.0f);
    a.voicedMask.assign(kFrames, false);
    for (const auto& [s, e] : kNotes)
    {
        std::fill(a.voicedMask.begin() + s, a.voicedMask.begin() + e, true);
        p.addNote(Note(s, e, 57.0f));
    }
    return p;
}

// What a finished drag leaves behind: the new pitch in the note and the base curve, the mark.
void moveNote(Project& p, std::size_t index, float semitones)
{
    Note& n = p.notes[index];
    n.midiNote += semitones;
    for (int f = n.startFrame; f < n.endFrame; ++f)
        p.audioData.basePitch[static_cast<std::size_t>(f)] += semitones;
    n.synthWaveform.clear();
    n.synthPreroll = 0;
    n.dirty = true;
}

std::vector<float> played(const Project& p, int from, int to)
{
    const auto xSamples = p.audioData.waveform.channelSamples(0);
    const float* x = xSamples.data();
    return { x + from, x + to };
}

double centsFromRecorded(const Project& p, int startFrame, int endFrame)
{
    const auto x = played(p, startFrame * hop, endFrame * hop);
    return 1200.0 * std::log2(measureFrequency(x, 0, x.size()) / kRecordedHz);
}

// Holds the merge thread until released.
struct MergeHold
{
    std::mutex mutex;
    std::condition_variable condition;
    bool released = false;
    std::atomic<bool> entered { false };

    static std::function<void()> gate(const std::shared_ptr<MergeHold>& hold)
    {
        return [hold] {
            std::unique_lock<std::mutex> lock(hold->mutex);
            hold->entered = true;
            hold->condition.notify_all();
            hold->condition.wait(lock, [&] { return hold->released; });
        };
    }

    // Waits without dispatching messages.
    bool awaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(20), [this] { return entered.load(); });
    }

    void release()
    {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        condition.notify_all();
    }
};

class IncrementalSynthesizerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
        synth.vocoder = &vocoder;
        synth.setProject(&project);
    }

    // Starts a job; the outcome lands in `outcome`.
    void request()
    {
        outcome.reset();
        synth.synthesizeRegion(nullptr, [this](bool ok) { outcome = ok; });
    }

    bool awaitOutcome() { return pumpUntil([this] { return outcome.has_value(); }); }

    // Up before the vocoder: a result posted while no message loop exists yet is dropped, and the
    // worker can finish before the test first pumps.
    juce::ScopedJuceInitialiser_GUI gui;
    ScopedVocoderLog log;
    Vocoder vocoder;
    Project project = makeTake();
    IncrementalSynthesizer synth;
    std::optional<bool> outcome;
};
} // namespace

TEST(IncrementalSynthesizerRange, WidensToSixteenFramesOfALongerGapAndPads)
{
    // Voiced everywhere except the gaps listed; n = 200.
    const struct
    {
        const char* label;
        std::vector<std::pair<int, int>> gaps;
        int start, end;
        std::pair<int, int> expected;
    } cases[] = {
        { "no gaps: the whole take", {}, 90, 110, { 0, 200 } },
        { "17-frame gaps end the walk after 16", { { 60, 77 }, { 150, 167 } }, 100, 120, { 61 - 24, 166 + 24 } },
        { "16-frame gaps are walked through", { { 60, 76 }, { 150, 166 } }, 100, 120, { 0, 200 } },
        { "a long gap right beside the range", { { 70, 100 }, { 120, 190 } }, 100, 120, { 84 - 24, 136 + 24 } },
        { "start 0 is not walked; end at n stays", { { 20, 60 } }, 0, 200, { 0, 200 } },
        { "negative start walks from 0, end beyond n", { { 20, 60 } }, -5, 250, { 0, 200 } },
        { "padding is clipped at the ends", { { 0, 30 }, { 180, 200 } }, 40, 150, { 0, 200 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p;
        p.audioData.voicedMask.assign(200, true);
        for (const auto& [s, e] : c.gaps)
            std::fill(p.audioData.voicedMask.begin() + s, p.audioData.voicedMask.begin() + e, false);
        IncrementalSynthesizer synth;
        synth.setProject(&p);
        EXPECT_EQ(synth.computeSynthesisRange(c.start, c.end), c.expected);
    }

    Project empty;
    IncrementalSynthesizer synth;
    synth.setProject(&empty);
    EXPECT_EQ(synth.computeSynthesisRange(7, 9), std::make_pair(7, 9));
}

TEST(IncrementalSynthesizerRange, BlendMaskKeepsTheRecordingInLongUnvoicedRunsWithRamps)
{
    constexpr int h = 512;
    const struct
    {
        const char* label;
        std::vector<std::pair<int, int>> gaps; // unvoiced frames in a 100-frame mask
        int start, end;
        std::vector<std::pair<int, float>> samples; // (sample, expected value)
    } cases[] = {
        { "all voiced", {}, 10, 20, { { 0, 1.0f }, { 10 * h - 1, 1.0f } } },
        { "a 23-frame run stays rendered", { { 30, 53 } }, 20, 70, { { 20 * h, 1.0f } } },
        { "a 24-frame run keeps the recording", { { 30, 54 } }, 20, 70,
          { { 0, 1.0f }, { 10 * h - 513, 1.0f }, { 10 * h - 512, 1.0f }, { 10 * h, 0.5f }, { 10 * h + 511, 1.0f / 1024.0f },
            { 20 * h, 0.0f }, { 34 * h - 512, 0.0f }, { 34 * h, 0.5f }, { 34 * h + 512, 1.0f } } },
        { "a run cut by the window counts only inside it", { { 0, 40 } }, 10, 50,
          { { 0, 0.0f }, { 29 * h, 0.0f }, { 30 * h, 0.5f }, { 31 * h, 1.0f } } },
        { "a run cut to fewer than 24 frames stays rendered", { { 0, 30 } }, 10, 50, { { 0, 1.0f } } },
        { "frames beyond the mask count as unvoiced", {}, 90, 130, { { 5 * h, 1.0f }, { 10 * h, 0.5f }, { 39 * h, 0.0f } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        Project p;
        p.audioData.voicedMask.assign(100, true);
        for (const auto& [s, e] : c.gaps)
            std::fill(p.audioData.voicedMask.begin() + s, p.audioData.voicedMask.begin() + e, false);
        IncrementalSynthesizer synth;
        synth.setProject(&p);
        const auto mask = synth.generateBlendMask(c.start, c.end, h);
        ASSERT_EQ(mask.size(), static_cast<std::size_t>((c.end - c.start) * h));
        for (const auto& [at, value] : c.samples)
            EXPECT_FLOAT_EQ(mask[static_cast<std::size_t>(at)], value) << at;
    }

    Project p;
    IncrementalSynthesizer synth;
    synth.setProject(&p);
    EXPECT_TRUE(synth.generateBlendMask(5, 5, h).empty());
    EXPECT_TRUE(synth.generateBlendMask(0, 4, 0).empty());
    const auto ones = synth.generateBlendMask(0, 4, h); // empty voiced mask: all rendered
    EXPECT_TRUE(std::all_of(ones.begin(), ones.end(), [](float m) { return m == 1.0f; }));
}

TEST_F(IncrementalSynthesizerTest, MovedNoteIsRenderedOverItsWidenedRangeOnly)
{
    moveNote(project, 1, 2.0f);
    EXPECT_EQ(synth.computeSynthesisRange(150, 200), std::make_pair(110, 240));

    juce::StringArray statuses;
    synth.synthesizeRegion([&](const juce::String& s) { statuses.add(s); }, [this](bool ok) { outcome = ok; });
    EXPECT_TRUE(synth.isRunning());
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(synth.isRunning());
    EXPECT_EQ(statuses, juce::StringArray("Synthesizing..."));

    const Note& moved = project.notes[1];
    EXPECT_FALSE(moved.dirty);
    EXPECT_EQ(moved.synthPreroll, 256);
    EXPECT_EQ(moved.synthWaveform.size(), static_cast<std::size_t>(50 * hop + 512));
    EXPECT_TRUE(project.notes[0].synthWaveform.empty());
    EXPECT_TRUE(project.notes[2].synthWaveform.empty());

    // The played waveform is the recording outside the changed span, which lies in the range.
    const auto span = synth.getLastChangedSpan();
    EXPECT_GE(span.getStart(), 110 * hop);
    EXPECT_LE(span.getEnd(), 240 * hop);
    EXPECT_TRUE(span.contains(juce::Range<int64_t>(150 * hop, 200 * hop)));
    const auto xSamples = project.audioData.waveform.channelSamples(0);
    const float* x = xSamples.data();
    const auto recSamples = project.audioData.originalWaveform.channelSamples(0);
    const float* rec = recSamples.data();
    ASSERT_EQ(project.audioData.waveform.getNumSamples(), kFrames * hop);
    for (int i = 0; i < kFrames * hop; ++i)
    {
        if (! span.contains(i))
        {
            ASSERT_EQ(x[i], rec[i]) << i;
        }
    }

    EXPECT_NEAR(centsFromRecorded(project, 152, 198), 200.0, 2.0);
    EXPECT_NEAR(centsFromRecorded(project, 52, 98), 0.0, 2.0);

    // The span recomposition gave what a whole composition gives.
    Project whole = project;
    whole.composeGlobalWaveform();
    EXPECT_EQ(played(whole, 0, kFrames * hop), played(project, 0, kFrames * hop));
}

// A note rendered with its neighbour that reaches out of the range keeps its own source clip for
// its frames outside the range, and takes the render inside it.
TEST_F(IncrementalSynthesizerTest, ANoteReachingOutOfTheRangeKeepsItsSourceClipOutsideIt)
{
    Note& tail = project.notes[2];
    tail.startFrame = 200; // right after the moved note, so it is rendered with it
    tail.endFrame = 300;
    tail.volumeDb = 3.0f;
    tail.srcClipWaveform.assign(static_cast<std::size_t>(100 * hop), 0.7f);
    moveNote(project, 1, 2.0f);
    ASSERT_EQ(synth.computeSynthesisRange(150, 200), std::make_pair(110, 240));

    request();
    ASSERT_TRUE(awaitOutcome());
    ASSERT_TRUE(*outcome);
    const auto& clip = project.notes[2].synthWaveform;
    const int preroll = project.notes[2].synthPreroll;
    ASSERT_EQ(clip.size(), static_cast<std::size_t>(preroll + 100 * hop));
    int rendered = 0;
    for (int j = 0; j < 40 * hop; ++j)
        rendered += clip[static_cast<std::size_t>(preroll + j)] != 0.7f ? 1 : 0;
    EXPECT_GT(rendered, 30 * hop) << "inside the range";
    for (int j = 40 * hop; j < 100 * hop; ++j)
        ASSERT_EQ(clip[static_cast<std::size_t>(preroll + j)], 0.7f) << j;
}

TEST_F(IncrementalSynthesizerTest, RefusalsAndNothingToRender)
{
    request(); // nothing marked
    EXPECT_EQ(outcome, false);
    EXPECT_FALSE(synth.isRunning());

    project.setF0DirtyRange(kFrames + 100, kFrames + 120); // beyond the last mel frame
    request();
    EXPECT_EQ(outcome, false);
    EXPECT_TRUE(project.hasF0DirtyRange());

    project.clearAllDirty();
    project.setF0DirtyRange(340, 345); // inside the long unvoiced gap at the end
    request();
    EXPECT_EQ(outcome, true);
    EXPECT_FALSE(synth.isRunning());
    EXPECT_FALSE(project.hasF0DirtyRange());

    moveNote(project, 0, 1.0f);
    synth.vocoder = nullptr;
    request();
    EXPECT_EQ(outcome, false);
    EXPECT_TRUE(project.notes[0].dirty);
}

TEST_F(IncrementalSynthesizerTest, EditDuringTheMergeStaysMarkedAndTheReRunRendersIt)
{
    const auto hold = std::make_shared<MergeHold>();
    synth.setMergeGate(MergeHold::gate(hold));
    moveNote(project, 0, 2.0f);
    request();
    ASSERT_TRUE(pumpUntil([&] { return hold->entered.load(); }));

    moveNote(project, 2, -3.0f); // edited while the first job merges
    hold->release();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(project.notes[0].dirty);
    EXPECT_FALSE(project.notes[0].synthWaveform.empty());
    EXPECT_TRUE(project.notes[2].dirty);
    EXPECT_TRUE(project.notes[2].synthWaveform.empty());

    synth.setMergeGate(nullptr);
    request();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(project.notes[2].dirty);
    EXPECT_NEAR(centsFromRecorded(project, 252, 288), -300.0, 2.0);
}

TEST_F(IncrementalSynthesizerTest, RenderedAudioReachesTheMergeWhileTheMessageThreadIsBusy)
{
    // A paint or an edit may hold the message thread; the merge must not wait for it.
    const auto hold = std::make_shared<MergeHold>();
    synth.setMergeGate(MergeHold::gate(hold));
    moveNote(project, 0, 2.0f);
    request();
    EXPECT_TRUE(hold->awaitEntered()) << "the rendered samples waited for the message thread";
    hold->release();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
}

TEST_F(IncrementalSynthesizerTest, JobRenderedWhileTheWorkerMergesIsMergedAfterIt)
{
    const auto hold = std::make_shared<MergeHold>();
    synth.setMergeGate(MergeHold::gate(hold));
    moveNote(project, 0, 2.0f);
    request();
    ASSERT_TRUE(pumpUntil([&] { return hold->entered.load(); }));

    // An edit arrives while the worker is held in the first merge; its render is handed over
    // before the worker is free (the vocoder answers in order, so the probe comes after it).
    synth.setMergeGate(nullptr);
    moveNote(project, 2, -3.0f);
    request();
    std::vector<float> probe;
    vocoder.inferAsync(flatMel(4), constantF0(4, 220.0f), [&](std::vector<float> s) { probe = std::move(s); }, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return ! probe.empty(); }));
    EXPECT_FALSE(outcome.has_value());

    hold->release();
    ASSERT_TRUE(awaitOutcome()) << "the handed-over job was never merged";
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(project.hasDirtyNotes());
    EXPECT_NEAR(centsFromRecorded(project, 52, 98), 200.0, 2.0);
    EXPECT_NEAR(centsFromRecorded(project, 252, 288), -300.0, 2.0);
}

TEST_F(IncrementalSynthesizerTest, StrokeAndDragRenderedInOneJobBothSound)
{
    // Note 0 holds an old clip; a stroke raises its middle by a semitone (and counts on the note);
    // note 1 is dragged.
    Note& stroked = project.notes[0];
    stroked.synthWaveform.assign(static_cast<std::size_t>(50 * hop), 0.5f);
    stroked.drawnStrokeCount = 1;
    for (int f = 60; f < 90; ++f)
        project.audioData.deltaPitch[static_cast<std::size_t>(f)] = 1.0f;
    project.setF0DirtyRange(60, 90);
    moveNote(project, 1, 2.0f);

    request();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_NEAR(centsFromRecorded(project, 62, 88), 100.0, 2.0);
    EXPECT_NEAR(centsFromRecorded(project, 152, 198), 200.0, 2.0);
    EXPECT_FALSE(project.hasF0DirtyRange());
}

TEST_F(IncrementalSynthesizerTest, StrokeOverAnUneditedNoteIsHeard)
{
    project.notes[2].drawnStrokeCount = 1; // what a stroke leaves on the note it draws over
    for (int f = 260; f < 280; ++f)
        project.audioData.deltaPitch[static_cast<std::size_t>(f)] = -1.0f;
    project.setF0DirtyRange(260, 280);
    request();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_FALSE(project.notes[2].synthWaveform.empty());
    EXPECT_NEAR(centsFromRecorded(project, 262, 278), -100.0, 2.0);
}

// Whether a note plays the recording follows from the note itself, not from what marked it: a
// nudge widens the F0 range over its neighbours and an undo marks its note again.
TEST_F(IncrementalSynthesizerTest, NotesUnderTheRangeThatSoundAsRecordedPlayTheRecording)
{
    Note& putBack = project.notes[0]; // rendered once, then given its own pitch back
    putBack.synthWaveform.assign(static_cast<std::size_t>(50 * hop + 512), 0.5f);
    putBack.synthPreroll = 256;
    putBack.dirty = true;
    moveNote(project, 1, 2.0f);
    Note& raised = project.notes[2]; // edited earlier, its clip lost
    raised.pitchOffset = 1.0f;
    project.composeGlobalWaveform();
    project.setF0DirtyRange(0, kFrames);

    request();
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(putBack.synthWaveform.empty());
    const auto recordedSamples = project.audioData.originalWaveform.channelSamples(0);
    const float* recorded = recordedSamples.data();
    EXPECT_TRUE(played(project, 50 * hop, 100 * hop) == std::vector<float>(recorded + 50 * hop, recorded + 100 * hop))
        << "the note put back plays the recording";
    EXPECT_NEAR(centsFromRecorded(project, 152, 198), 200.0, 2.0);
    EXPECT_FALSE(raised.synthWaveform.empty()) << "a note that does not sound as recorded is rendered";
}

TEST_F(IncrementalSynthesizerTest, FailuresLeaveClipsWaveformAndMarksAsTheyWere)
{
    // Note 1 holds a clip from an earlier render; note 0 is dragged.
    project.notes[1].synthWaveform.assign(static_cast<std::size_t>(50 * hop), 0.25f);
    project.composeGlobalWaveform();
    moveNote(project, 0, 2.0f);
    project.setF0DirtyRange(60, 70);
    const Project before = project;

    const auto unchanged = [&] {
        for (std::size_t i = 0; i < project.notes.size(); ++i)
        {
            EXPECT_EQ(project.notes[i].synthWaveform, before.notes[i].synthWaveform) << i;
            EXPECT_EQ(project.notes[i].dirty, before.notes[i].dirty) << i;
        }
        EXPECT_EQ(project.getF0DirtyRange(), before.getF0DirtyRange());
        EXPECT_EQ(played(project, 0, kFrames * hop), played(before, 0, kFrames * hop));
    };

    {
        SCOPED_TRACE("the vocoder's run failed and gave its sine fallback");
        Vocoder faulty;
        ASSERT_TRUE(faulty.loadModel(fixture("vocoder_faulty.onnx")));
        // A base pitch whose edited F0 is exactly the marker that makes the model return nothing.
        auto& base = project.audioData.basePitch[75];
        const float saved = base;
        base = 69.0f + 12.0f * std::log2(emptyOutputMarker / 440.0f);
        for (int i = 0; i < 200; ++i)
            base = std::nextafter(base, 0.0f);
        for (int i = 0; i < 400 && project.getAdjustedF0ForRange(75, 76)[0] != emptyOutputMarker; ++i)
            base = std::nextafter(base, 1000.0f);
        ASSERT_EQ(project.getAdjustedF0ForRange(75, 76)[0], emptyOutputMarker);

        synth.vocoder = &faulty;
        request();
        ASSERT_TRUE(awaitOutcome());
        EXPECT_FALSE(*outcome);
        base = saved;
        unchanged();
        synth.vocoder = &vocoder;
    }
    {
        SCOPED_TRACE("the merge threw");
        synth.setMergeGate([] { throw std::bad_alloc(); });
        request();
        ASSERT_TRUE(awaitOutcome());
        EXPECT_FALSE(*outcome);
        unchanged();
    }
    {
        SCOPED_TRACE("cancelled while the vocoder renders");
        synth.setMergeGate(nullptr);
        request();
        synth.cancel();
        ASSERT_TRUE(awaitOutcome());
        EXPECT_FALSE(*outcome);
        EXPECT_FALSE(synth.isRunning());
        unchanged();
    }
    {
        SCOPED_TRACE("cancelled after the merge, before its outcome reached the message thread");
        const auto hold = std::make_shared<MergeHold>();
        synth.setMergedGate(MergeHold::gate(hold));
        request();
        ASSERT_TRUE(hold->awaitEntered());
        synth.cancel();
        hold->release();
        ASSERT_TRUE(awaitOutcome());
        EXPECT_FALSE(*outcome);
        EXPECT_FALSE(synth.isRunning());
        unchanged();
        synth.setMergedGate(nullptr);
    }
    {
        SCOPED_TRACE("the project was replaced while the merge ran");
        const auto hold = std::make_shared<MergeHold>();
        synth.setMergeGate(MergeHold::gate(hold));
        request();
        ASSERT_TRUE(pumpUntil([&] { return hold->entered.load(); }));
        Project other = makeTake();
        synth.setProject(&other);
        hold->release();
        ASSERT_TRUE(awaitOutcome());
        EXPECT_FALSE(*outcome);
        EXPECT_TRUE(std::all_of(other.notes.begin(), other.notes.end(), [](const Note& n) { return n.synthWaveform.empty(); }));
        EXPECT_EQ(played(other, 0, kFrames * hop), played(makeTake(), 0, kFrames * hop));
        for (std::size_t i = 0; i < project.notes.size(); ++i)
            EXPECT_EQ(project.notes[i].synthWaveform, before.notes[i].synthWaveform) << i;
        EXPECT_EQ(played(project, 0, kFrames * hop), played(before, 0, kFrames * hop));
    }
}

// The merge worker composes the played span with the new clips, so the message thread only swaps
// them in and writes no sample block. A composition the project moved on from while the worker held
// it must not land: the project then plays what its notes and clips compose to now.
TEST_F(IncrementalSynthesizerTest, TheWorkerComposesTheSpanAndOnlyAnUnchangedProjectTakesIt)
{
    const auto noChange = [](Project&) {};
    const struct
    {
        const char* label;
        std::function<void(Project&)> before; // before the request
        std::function<void(Project&)> meanwhile; // while the worker holds its result
        bool swappedIn;
        bool firstRendered; // note 0 holds its clip and sounds a semitone up
    } cases[] = {
        { "nothing changed", noChange, noChange, true, true },
        { "a neighbour holds an earlier clip",
          [](Project& p) {
              p.notes[2].synthWaveform.assign(static_cast<std::size_t>(40 * hop), 0.25f);
              p.composeGlobalWaveform();
          },
          noChange, true, true },
        { "a rendered note edited again", noChange, [](Project& p) { moveNote(p, 0, 1.0f); }, false, false },
        { "another note given a clip and the take recomposed", noChange,
          [](Project& p) {
              p.notes[2].synthWaveform.assign(static_cast<std::size_t>(40 * hop), 0.25f);
              p.composeGlobalWaveform();
          },
          false, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        project = makeTake();
        synth.setProject(nullptr);
        synth.setProject(&project);
        c.before(project);
        moveNote(project, 0, 1.0f);
        moveNote(project, 1, 1.0f);

        const auto hold = std::make_shared<MergeHold>();
        synth.setMergedGate(MergeHold::gate(hold));
        request();
        ASSERT_TRUE(hold->awaitEntered());
        c.meanwhile(project);
        {
            // What the message thread allocates while the result lands.
            std::optional<alloc_counter::ScopedAllocationFailure> noBlocks;
            if (c.swappedIn)
                noBlocks.emplace(sizeof(SampleBlocks::Block));
            hold->release();
            try
            {
                ASSERT_TRUE(awaitOutcome());
            }
            catch (const std::bad_alloc&)
            {
                FAIL() << "the message thread allocated a sample block as the render landed";
            }
            if (noBlocks)
            {
                EXPECT_EQ(noBlocks->refused(), 0u) << "the message thread wrote sample blocks";
            }
        }
        // The worker also searched what it composed for NaN and infinity, so the player need not
        // search the new blocks on the message thread.
        for (size_t i = 0; c.swappedIn && i < project.audioData.waveform.blocksOf(0).size(); ++i)
        {
            EXPECT_TRUE(project.audioData.waveform.isKnownFinite(0, i)) << "block " << i << " not searched";
        }
        synth.setMergedGate(nullptr);
        ASSERT_TRUE(*outcome);
        EXPECT_EQ(project.notes[0].synthWaveform.empty(), ! c.firstRendered);
        EXPECT_EQ(project.notes[0].dirty, ! c.firstRendered);
        EXPECT_FALSE(project.notes[1].synthWaveform.empty());

        Project whole = project;
        whole.composeGlobalWaveform();
        ASSERT_EQ(project.audioData.waveform.getNumSamples(), whole.audioData.waveform.getNumSamples());
        EXPECT_TRUE(played(whole, 0, kFrames * hop) == played(project, 0, kFrames * hop))
            << "the played take is not what the notes compose to";
        EXPECT_NEAR(centsFromRecorded(project, 52, 98), c.firstRendered ? 100.0 : 0.0, 2.0);
        EXPECT_NEAR(centsFromRecorded(project, 152, 198), 100.0, 2.0);
    }
}

// The last note reaches into the take's last frame, so its clip lengthens the take, which is then
// composed whole: every other note must keep its render, including those whose clips the job
// did not expect its composition to read.
TEST_F(IncrementalSynthesizerTest, ARenderThatLengthensTheTakeKeepsEveryRenderedNote)
{
    auto& audio = project.audioData;
    project.notes[2].endFrame = project.notes[2].srcEndFrame = kFrames;
    std::fill(audio.voicedMask.begin() + project.notes[2].startFrame, audio.voicedMask.end(), true);
    const int recorded = kFrames * hop - 100;
    audio.originalWaveform.setSize(1, recorded);
    audio.waveform = audio.originalWaveform;

    moveNote(project, 0, 1.0f);
    moveNote(project, 1, 1.0f);
    request();
    ASSERT_TRUE(awaitOutcome());
    ASSERT_TRUE(*outcome);
    moveNote(project, 2, 1.0f);
    request();
    ASSERT_TRUE(awaitOutcome());
    ASSERT_TRUE(*outcome);

    ASSERT_GT(audio.waveform.getNumSamples(), recorded) << "the last note's clip did not lengthen the take";
    for (std::size_t i = 0; i < 3; ++i)
    {
        const Note& n = project.notes[i];
        EXPECT_NEAR(centsFromRecorded(project, n.startFrame + 2, std::min(n.endFrame, kFrames - 2) - 2), 100.0, 2.0)
            << "note " << i << " does not sound its edit";
    }
    Project whole = project;
    whole.composeGlobalWaveform();
    EXPECT_TRUE(played(whole, 0, recorded) == played(project, 0, recorded))
        << "the played take is not what the notes compose to";
}

// A landing that finds the project changed without a new request (another note given a clip, a
// rendered note edited again) does not compose the span on the message thread: the job goes back
// to the worker, which composes over the project as it then is, and that lands only if nothing
// changed again meanwhile (else it goes back once more). Until then the project keeps its clips.
TEST_F(IncrementalSynthesizerTest, AProjectChangedWhileTheRenderRanIsComposedAgainOnTheWorker)
{
    const auto giveNoteTwoAClip = [](Project& p) {
        p.notes[2].synthWaveform.assign(static_cast<std::size_t>(40 * hop), 0.25f);
        p.composeGlobalWaveform();
    };
    const auto noChange = [](Project&) {};
    const struct
    {
        const char* label;
        std::function<void(Project&)> meanwhile; // while the first pass waits to land
        std::function<void(Project&)> again;     // while the second pass is held on the worker
        bool firstRendered;
        int passes;
    } cases[] = {
        { "another note given a clip", giveNoteTwoAClip, noChange, true, 2 },
        { "a rendered note edited again", [](Project& p) { moveNote(p, 0, 1.0f); }, noChange, false, 2 },
        { "changed again while composing anew", giveNoteTwoAClip,
          [](Project& p) {
              p.notes[2].synthWaveform.assign(static_cast<std::size_t>(40 * hop), -0.25f);
              p.composeGlobalWaveform();
          },
          true, 3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        project = makeTake();
        synth.setProject(nullptr);
        synth.setProject(&project);
        moveNote(project, 0, 1.0f);
        moveNote(project, 1, 1.0f);

        const auto first = std::make_shared<MergeHold>();
        const auto second = std::make_shared<MergeHold>();
        auto passes = std::make_shared<std::atomic<int>>(0);
        synth.setMergedGate([first, second, passes] {
            const int pass = ++*passes;
            if (pass == 1)
                MergeHold::gate(first)();
            else if (pass == 2)
                MergeHold::gate(second)();
        });
        request();
        ASSERT_TRUE(first->awaitEntered());
        c.meanwhile(project);
        const auto changed = project.audioData.waveform.channelSamples(0);
        first->release();

        const bool sentBack = pumpUntil([&] { return second->entered.load() || outcome.has_value(); });
        if (! sentBack || ! second->entered.load())
        {
            second->release();
            ASSERT_TRUE(sentBack);
            ADD_FAILURE() << "the message thread composed the span itself";
            synth.setMergedGate(nullptr);
            continue;
        }
        // The first landing changed nothing: no clip is in before its take is composed.
        EXPECT_FALSE(outcome.has_value());
        EXPECT_TRUE(project.notes[1].synthWaveform.empty());
        EXPECT_TRUE(project.audioData.waveform.channelSamples(0) == changed);
        c.again(project);
        second->release();
        ASSERT_TRUE(awaitOutcome());
        synth.setMergedGate(nullptr);
        ASSERT_TRUE(*outcome);
        EXPECT_EQ(passes->load(), c.passes);
        EXPECT_EQ(project.notes[0].synthWaveform.empty(), ! c.firstRendered);
        EXPECT_EQ(project.notes[0].dirty, ! c.firstRendered);
        EXPECT_FALSE(project.notes[1].synthWaveform.empty());

        Project whole = project;
        whole.composeGlobalWaveform();
        EXPECT_TRUE(played(whole, 0, kFrames * hop) == played(project, 0, kFrames * hop))
            << "the played take is not what the notes compose to";
        EXPECT_NEAR(centsFromRecorded(project, 152, 198), 100.0, 2.0);
    }
}

TEST_F(IncrementalSynthesizerTest, OnlyTheNewestJobReports)
{
    moveNote(project, 0, 2.0f);
    int firstCalls = 0;
    synth.synthesizeRegion(nullptr, [&](bool) { ++firstCalls; });
    moveNote(project, 2, 1.0f);
    request(); // the owner would not do this while running; the first job must still stay silent
    ASSERT_TRUE(awaitOutcome());
    EXPECT_TRUE(*outcome);
    EXPECT_EQ(firstCalls, 0); // its vocoder answer came first, from the same queue
    // The second job took over the first one's marks and rendered both notes.
    EXPECT_FALSE(project.notes[0].synthWaveform.empty());
    EXPECT_FALSE(project.notes[2].synthWaveform.empty());
    EXPECT_FALSE(project.hasDirtyNotes());
}

TEST_F(IncrementalSynthesizerTest, DestroyedWhileQueuedOrMergingEndsSilently)
{
    moveNote(project, 1, 2.0f);
    {
        SCOPED_TRACE("queued");
        auto doomed = std::make_unique<IncrementalSynthesizer>();
        doomed->vocoder = &vocoder;
        doomed->setProject(&project);
        bool called = false;
        doomed->synthesizeRegion(nullptr, [&](bool) { called = true; });
        doomed.reset();
        // The vocoder still answers; nothing may follow.
        std::vector<float> probe;
        vocoder.inferAsync(flatMel(4), constantF0(4, 220.0f), [&](std::vector<float> s) { probe = std::move(s); }, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return ! probe.empty(); }));
        EXPECT_FALSE(called);
    }
    {
        SCOPED_TRACE("merging");
        moveNote(project, 1, 0.0f);
        auto hold = std::make_shared<MergeHold>();
        const std::weak_ptr<MergeHold> watch = hold;
        auto doomed = std::make_unique<IncrementalSynthesizer>();
        doomed->vocoder = &vocoder;
        doomed->setProject(&project);
        doomed->setMergeGate(MergeHold::gate(hold));
        bool called = false;
        doomed->synthesizeRegion(nullptr, [&](bool) { called = true; });
        ASSERT_TRUE(pumpUntil([&] { return hold->entered.load(); }));
        doomed.reset();
        hold->release();
        hold.reset();
        // The job lets go of the gate once its thread and its posted completion are done.
        ASSERT_TRUE(pumpUntil([&] { return watch.expired(); }));
        EXPECT_FALSE(called);
        EXPECT_TRUE(project.notes[1].synthWaveform.empty());
    }
}
