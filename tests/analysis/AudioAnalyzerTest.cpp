/*
 * Runs the analyzer on synthetic takes and hand-made pitch curves and checks the notes, curves,
 * masks and callbacks that come out, first for whole runs and single steps on the calling thread,
 * then for runs on the worker. The helpers fill a project and reduce its notes to comparable
 * spans. Detectors are lent to the analyzer as raw pointers while the test keeps ownership.
 * Several worker tests hold a run inside one of its callbacks with a shared future, so that what
 * they check while it is busy does not hang on timing. Frames are 512 samples at 44100 Hz, and n
 * samples give n / 512 + 1 of them.
 */
#include "analysis/AudioAnalyzer.h"
#include "analysis/FCPEPitchDetector.h"
#include "analysis/GameFixtures.h"
#include "analysis/RMVPEPitchDetector.h"
#include "model/Project.h"
#include "support/AllocationCounter.h"
#include "support/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

using namespace analysis_test;
using namespace game_test;

namespace
{
// A note reduced to what the segmentation tests compare: its frames, with the end exclusive, and
// its pitch.
struct Span
{
    int start;
    int end;
    float midi;
};

bool operator==(const Span& a, const Span& b)
{
    // Frame bounds must match exactly, while the pitch may differ by less than a thousandth of a
    // semitone, since note pitches are averages in floating point.
    return a.start == b.start && a.end == b.end && std::abs(a.midi - b.midi) < 1e-3f;
}

std::ostream& operator<<(std::ostream& os, const Span& s)
{
    // Lets GoogleTest print readable spans when a comparison of two lists fails.
    return os << "[" << s.start << ", " << s.end << ") midi " << s.midi;
}

std::vector<Span> spansOf(const Project& project)
{
    // Keeps the project's own note order and includes rests, so comparing the result checks order
    // and count as well as the values.
    std::vector<Span> spans;
    for (const auto& note : project.notes)
        spans.push_back({ note.startFrame, note.endFrame, note.midiNote });
    return spans;
}

float hzOfMidi(float midi)
{
    // Equal temperament with MIDI 69 at 440 Hz; twelve semitones down, 57 gives 220 Hz.
    return 440.0f * std::exp2((midi - 69.0f) / 12.0f);
}

void setWaveform(Project& project, const std::vector<float>& samples)
{
    auto& audio = project.audioData;
    audio.waveform.setSize(1, static_cast<int>(samples.size()));
    audio.waveform.writeRange(0, 0, samples.data(), static_cast<int64_t>(samples.size()));
    // The original is set to the same samples, as it would be for a take that has not been edited.
    audio.originalWaveform = audio.waveform;
    audio.sampleRate = 44100;
}

// F0 curve and voiced mask from MIDI values per frame; 0 marks an unvoiced frame.
void setPitch(Project& project, const std::vector<float>& midi)
{
    auto& audio = project.audioData;
    audio.f0.clear();
    audio.voicedMask.clear();
    for (float m : midi)
    {
        // Curve and mask are filled together, so they have equal length and a frame is voiced
        // exactly where its frequency is above zero.
        audio.f0.push_back(m > 0.0f ? hzOfMidi(m) : 0.0f);
        audio.voicedMask.push_back(m > 0.0f);
    }
}

std::unique_ptr<FCPEPitchDetector> loadedFcpe(const char* fixture = "fcpe_argmax.onnx")
{
    auto detector = std::make_unique<FCPEPitchDetector>();
    // A failed load is reported here but does not stop the test; the caller still gets a detector,
    // one without a model.
    EXPECT_TRUE(detector->loadModel(pitchFixture(fixture), {}, {}, GPUProvider::CPU, 0));
    return detector;
}

std::unique_ptr<RMVPEPitchDetector> loadedRmvpe()
{
    auto detector = std::make_unique<RMVPEPitchDetector>();
    EXPECT_TRUE(detector->loadModel(pitchFixture("rmvpe_wave_echo.onnx"), GPUProvider::CPU, 0));
    return detector;
}

std::unique_ptr<GAMEDetector> loadedGame(const GameFolder& folder)
{
    auto detector = std::make_unique<GAMEDetector>();
    EXPECT_TRUE(detector->loadModels(folder.path(), GPUProvider::CPU, 0));
    return detector;
}

// Polls until the condition holds or a generous deadline passes; true when it held.
template <typename Condition>
bool waitFor(Condition condition)
{
    // Generous: a minute of audio through the sanitizer build on a loaded machine takes a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    while (!condition())
    {
        // Checked only after the condition has failed, so a condition that already holds succeeds
        // whatever the clock says.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Report
{
    // One progress call as the callback received it, kept so that the order of the steps can be
    // checked after the run.
    double value;
    juce::String text;
};
} // namespace

//==============================================================================
TEST(AudioAnalyzer, AProjectWithoutSamplesIsLeftAlone)
{
    AudioAnalyzer analyzer;
    Project project;
    // A curve is set beforehand so the test can tell a project left alone from one that was
    // cleared. Progress and done share one counter, which must stay at zero.
    setPitch(project, std::vector<float>(10, 60.0f));
    int calls = 0;
    analyzer.analyze(project, [&](double, const juce::String&) { ++calls; }, [&] { ++calls; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(project.audioData.f0.size(), 10u);
    EXPECT_TRUE(project.audioData.melSpectrogram.empty());
}

TEST(AudioAnalyzer, AnalysesATakeIntoNotesOnTheGameEvents)
{
    GameFolder folder;
    auto fcpe = loadedFcpe();
    auto game = loadedGame(folder);
    AudioAnalyzer analyzer;
    analyzer.fcpeDetector = fcpe.get();
    analyzer.gameDetector = game.get();

    Project project;
    setWaveform(project, twoPhrases(44100).samples);
    std::vector<Report> reports;
    int done = 0;
    analyzer.analyze(project, [&](double v, const juce::String& t) { reports.push_back({ v, t }); }, [&] { ++done; });

    // Fatal on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(reports.size(), 4u);
    const Report expected[] = { { 0.175, "Computing mel spectrogram..." }, { 0.275, "Extracting pitch (F0)..." },
                                { 0.325, "Smoothing pitch curve..." }, { 0.5, "Segmenting notes..." } };
    for (size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(reports[i].value, expected[i].value);
        EXPECT_EQ(reports[i].text, expected[i].text);
    }
    EXPECT_EQ(done, 1);

    const auto& audio = project.audioData;
    // Four seconds of audio: 176400 / 512 is 344 in whole numbers, and the extra frame makes 345.
    // The mel, the pitch curve, both masks and the base pitch must all share this length.
    const size_t frames = 176400 / 512 + 1;
    EXPECT_EQ(audio.melSpectrogram.size(), frames);
    EXPECT_EQ(audio.f0.size(), frames);
    EXPECT_EQ(audio.voicedMask.size(), frames);
    ASSERT_EQ(audio.vadMask.size(), frames);
    EXPECT_FALSE(audio.vadMask[0]);
    EXPECT_TRUE(audio.vadMask[40]);
    EXPECT_EQ(audio.basePitch.size(), frames);

    // The sung GAME events; rests are left out.
    ASSERT_EQ(project.notes.size(), 4u);
    const int starts[] = { 26, 69, 112, 189 };
    const int ends[] = { 69, 112, 163, 232 };
    std::set<uint64_t> ids;
    for (size_t i = 0; i < 4; ++i)
    {
        const auto& note = project.notes[i];
        EXPECT_EQ(note.startFrame, starts[i]);
        EXPECT_EQ(note.endFrame, ends[i]);
        EXPECT_TRUE(std::isfinite(note.midiNote));
        // Clips hold whole frames: the first note spans 69 - 26 = 43 frames, which is 22016
        // samples.
        EXPECT_EQ(note.clipWaveform.size(), static_cast<size_t>((ends[i] - starts[i]) * 512));
        EXPECT_EQ(note.f0Values.size(), static_cast<size_t>(ends[i] - starts[i]));
        ids.insert(note.id);
    }
    // A set drops duplicates, so four entries mean four distinct ids; zero must not be one of
    // them.
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count(0), 0u);
}

// The chosen detector when it is loaded, else whichever is; with none the curve is kept.
TEST(AudioAnalyzer, PicksAnAvailablePitchDetector)
{
    auto fcpe = loadedFcpe();
    auto rmvpe = loadedRmvpe();
    FCPEPitchDetector unloadedFcpe;
    RMVPEPitchDetector unloadedRmvpe;
    // One second gives 44100 / 512 + 1 = 87 frames, the length of the preset curve and of each
    // result below.
    const auto take = tone(440.0, 44100, 44100);

    auto analyse = [&](PitchDetectorType type, FCPEPitchDetector* f, RMVPEPitchDetector* r) {
        AudioAnalyzer analyzer;
        analyzer.pitchDetectorType = type;
        analyzer.fcpeDetector = f;
        analyzer.rmvpeDetector = r;
        Project project;
        setWaveform(project, take);
        // Preset to a steady 220 Hz, so a run that finds no usable detector shows itself by
        // returning just this curve.
        setPitch(project, std::vector<float>(87, 57.0f));
        analyzer.analyze(project, {}, {});
        EXPECT_EQ(project.audioData.f0.size(), 87u);
        EXPECT_EQ(project.audioData.voicedMask.size(), 87u);
        EXPECT_EQ(project.audioData.vadMask.size(), 87u);
        return project.audioData.f0;
    };

    const auto byFcpe = analyse(PitchDetectorType::FCPE, fcpe.get(), rmvpe.get());
    const auto byRmvpe = analyse(PitchDetectorType::RMVPE, fcpe.get(), rmvpe.get());
    // The comparisons below tell the detectors apart by their curves alone, so they mean nothing
    // unless the two differ.
    ASSERT_NE(byFcpe, byRmvpe);
    // The chosen detector is lent but has no model here, then the same the other way round, then
    // the chosen one is null; each time the other detector's curve must appear.
    EXPECT_EQ(analyse(PitchDetectorType::RMVPE, fcpe.get(), &unloadedRmvpe), byFcpe);
    EXPECT_EQ(analyse(PitchDetectorType::FCPE, &unloadedFcpe, rmvpe.get()), byRmvpe);
    EXPECT_EQ(analyse(PitchDetectorType::FCPE, nullptr, rmvpe.get()), byRmvpe);

    const auto kept = analyse(PitchDetectorType::FCPE, &unloadedFcpe, nullptr);
    for (float hz : kept)
        EXPECT_NEAR(hz, hzOfMidi(57.0f), 1e-3f);
}

TEST(AudioAnalyzer, MapsDetectorPitchOntoProjectFrames)
{
    auto fcpe = loadedFcpe("fcpe_known_salience.onnx");
    const auto take = tone(440.0, 44100, 44100);
    // The detector's raw output serves as the reference, so the test checks only how those values
    // are carried over to project frames.
    const auto p = fcpe->extractF0(take.data(), 44100, 44100, 0.05f);
    ASSERT_EQ(p.size(), 7u);
    // The mapping checks need an unvoiced value between two voiced ones, so the test stops if the
    // fixture does not deliver that pattern.
    ASSERT_GT(p[1], 0.0f);
    ASSERT_EQ(p[2], 0.0f);
    ASSERT_GT(p[3], 0.0f);

    AudioAnalyzer analyzer;
    analyzer.fcpeDetector = fcpe.get();
    Project project;
    setWaveform(project, take);
    auto& audio = project.audioData;
    analyzer.extractF0WithFCPE(audio, 20);
    ASSERT_EQ(audio.f0.size(), 20u);

    // Frame i sits at i * 51200 / 44100 hundredths of a second.
    EXPECT_NEAR(audio.f0[0], p[0], p[0] * 1e-6f);          // x = 0
    EXPECT_EQ(audio.f0[1], p[1]);                           // x = 1.16: the voiced side of an unvoiced pair
    EXPECT_EQ(audio.f0[2], p[3]);                           // x = 2.32
    // Between two voiced values the pitch is blended in the logarithm of the frequency. Frame 3
    // lies at 3.483, so p[4] weighs 0.483 and p[3] the rest; if p[4] is unvoiced, p[3] stands
    // alone.
    const double t = 3 * 51200.0 / 44100.0 - 3;
    const float blended = p[4] > 0.0f ? static_cast<float>(std::exp(std::log(p[3]) + (std::log(p[4]) - std::log(p[3])) * t)) : p[3];
    EXPECT_NEAR(audio.f0[3], blended, blended * 1e-6f);     // x = 3.48
    EXPECT_EQ(audio.f0[6], p[6]);                           // x = 6.97: the last value
    for (size_t i = 7; i < 20; ++i)
        EXPECT_EQ(audio.f0[i], std::max(p[6], 0.0f));       // past the end
    for (size_t i = 0; i < 20; ++i)
        EXPECT_EQ(audio.voicedMask[i], audio.f0[i] > 0.0f);

    // Asking for no frames must empty the curve and mask left by the previous call.
    analyzer.extractF0WithFCPE(audio, 0);
    EXPECT_TRUE(audio.f0.empty());
    EXPECT_TRUE(audio.voicedMask.empty());

    FCPEPitchDetector unloaded;
    analyzer.fcpeDetector = &unloaded;
    // Refilled first, so the empty results below show that this step clears an old curve when its
    // detector has no model. A whole analysis behaves differently: with no usable detector it
    // keeps the curve.
    setPitch(project, std::vector<float>(20, 60.0f));
    analyzer.extractF0WithFCPE(audio, 20);
    EXPECT_TRUE(audio.f0.empty());
    EXPECT_TRUE(audio.voicedMask.empty());
}

TEST(AudioAnalyzer, VadMaskMarksFramesLouderThanTheThreshold)
{
    AudioAnalyzer analyzer;
    Project project;
    auto& audio = project.audioData;

    // The mask takes its length from the mel spectrogram: without one it is empty, and with four
    // mel frames but no samples it has four quiet entries.
    analyzer.computeVadMask(audio);
    EXPECT_TRUE(audio.vadMask.empty());

    audio.melSpectrogram.edit().assign(4, std::vector<float>(128, 0.0f));
    analyzer.computeVadMask(audio);
    EXPECT_EQ(audio.vadMask, std::vector<bool>(4, false));

    // Levels of 0.0079 and 0.0081 bracket the threshold closely, and the negative one shows that
    // sign does not matter. Frame 2 holds only samples 1024 to 1099; spread over a full 512
    // samples their RMS would be about 0.0039, so being marked loud shows that the missing part
    // does not count as silence. Frame 3 would start at 1536, past the end, and is quiet.
    std::vector<float> samples(1100, 0.0079f);
    std::fill(samples.begin() + 512, samples.begin() + 1024, -0.0081f);
    std::fill(samples.begin() + 1024, samples.end(), 0.01f); // frame 2 is short
    setWaveform(project, samples);
    analyzer.computeVadMask(audio);
    EXPECT_EQ(audio.vadMask, (std::vector<bool> { false, true, true, false }));
}

TEST(AudioAnalyzer, FallbackSegmentationFollowsHeldPitches)
{
    // Segments a curve given as MIDI values in a fresh project, so no case sees notes from
    // another.
    auto run = [](const std::vector<float>& midi) {
        std::vector<float> frames(midi);
        AudioAnalyzer analyzer;
        Project project;
        setPitch(project, frames);
        analyzer.segmentFallback(project);
        return spansOf(project);
    };
    auto repeat = [](std::vector<float> v, int n, float midi) {
        v.insert(v.end(), static_cast<size_t>(n), midi);
        return v;
    };

    // Two stray frames keep the note; unvoiced frames (0) change nothing.
    auto strays = repeat({}, 10, 60.0f);
    strays.insert(strays.end(), { 64.0f, 0.0f, 64.0f });
    strays = repeat(strays, 10, 60.0f);
    // The pitch is the mean over voiced frames only: 22 of the 23 are voiced and the two strays
    // add 4 semitones each, giving 60 + 8 / 22, about 60.36.
    EXPECT_EQ(run(strays), (std::vector<Span> { { 0, 23, 60.0f + 8.0f / 22.0f } }));

    // The third differing frame in a row splits at the first of them, and its rounded pitch is
    // the new reference, so the held 65 after it stays one note.
    auto split = repeat({}, 20, 60.0f);
    split.insert(split.end(), { 63.0f, 0.0f, 64.0f, 65.2f });
    split = repeat(split, 20, 65.0f);
    // The differing frames are 63, 64 and 65.2, with the unvoiced one between them not breaking
    // the row. The split falls at frame 20, the reference becomes 65, and the second note averages
    // 23 voiced frames to about 64.88.
    EXPECT_EQ(run(split), (std::vector<Span> { { 0, 20, 60.0f }, { 20, 44, (63.0f + 64.0f + 65.2f + 20 * 65.0f) / 23.0f } }));

    // Within half a semitone is the same note.
    auto drift = repeat({}, 10, 60.0f);
    drift = repeat(drift, 10, 60.45f);
    EXPECT_EQ(run(drift).size(), 1u);

    // Five frames are the shortest note kept here; four give none.
    EXPECT_TRUE(run(repeat({}, 4, 60.0f)).empty());
    EXPECT_EQ(run(repeat({}, 5, 60.0f)), (std::vector<Span> { { 0, 5, 60.0f } }));
    EXPECT_TRUE(run({}).empty());
}

TEST(AudioAnalyzer, GameNotesTakeTheirPitchFromTheF0Curve)
{
    GameFolder folder;
    auto game = loadedGame(folder);
    AudioAnalyzer analyzer;
    analyzer.gameDetector = game.get();

    // Boundaries at 10 ms frames 50, 53, 57 and 59 make events [0, 43), [43, 46), [46, 49),
    // [49, 51) (two frames: dropped) and [51, 146).
    Take take(44100);
    // Each boundary moves from 441-sample to 512-sample frames and is rounded: 50 becomes 43
    // (43.07), 53 becomes 46 (45.65), 57 becomes 49 (49.10) and 59 becomes 51 (50.82).
    take.frames(50, frameValue(none, 60.0f)).note(3, 62.0f).note(4, 64.0f).note(2, 65.0f).note(101, 67.0f).silence(40);
    Project project;
    setWaveform(project, take.samples);
    const int frames = take.size() / 512 + 1;
    // The curve says 69 while the sung events carry 62 to 67, so a note at 69 must have taken its
    // pitch from the curve.
    std::vector<float> midi(static_cast<size_t>(frames), 69.0f);
    for (int i = 46; i < 49; ++i)
        midi[static_cast<size_t>(i)] = 0.0f;  // no voiced frame: the estimator's pitch stays
    setPitch(project, midi);
    project.audioData.melSpectrogram.edit().assign(static_cast<size_t>(frames), std::vector<float>(128, -5.0f));

    analyzer.segmentIntoNotes(project);
    // Three frames are enough for a note and two are not, and the dropped event leaves a gap at 49
    // to 51 instead of being joined to a neighbour.
    EXPECT_EQ(spansOf(project), (std::vector<Span> { { 0, 43, 69.0f }, { 43, 46, 69.0f }, { 46, 49, 64.0f }, { 51, 146, 69.0f } }));
    for (const auto& note : project.notes)
    {
        const auto length = static_cast<size_t>(note.endFrame - note.startFrame);
        // A fresh note's source range, original pitch and source clip must equal its current ones.
        EXPECT_EQ(note.srcStartFrame, note.startFrame);
        EXPECT_EQ(note.srcEndFrame, note.endFrame);
        EXPECT_EQ(note.originalMidiNote, note.midiNote);
        EXPECT_EQ(note.clipWaveform.size(), length * 512);
        EXPECT_EQ(note.srcClipWaveform, note.clipWaveform);
        EXPECT_EQ(note.clipMel.size(), length);
        EXPECT_EQ(note.f0Values.size(), length);
    }
    EXPECT_EQ(project.audioData.basePitch.size(), static_cast<size_t>(frames));
}

TEST(AudioAnalyzer, VadWidensNotesWithinTheirNeighbours)
{
    auto makeProject = [](int frames, const std::vector<std::pair<int, int>>& ranges, const std::vector<bool>& vad) {
        Project project;
        setPitch(project, std::vector<float>(static_cast<size_t>(frames), 60.0f));
        // The mask is set by hand rather than computed, so each case controls exactly which frames
        // count as loud.
        project.audioData.vadMask = vad;
        for (const auto& [s, e] : ranges)
            project.addNote(Note(s, e, 60.0f));
        return project;
    };
    AudioAnalyzer analyzer;

    // Everything loud: at most 10 frames back and 8 forward, never over a neighbour; a rest is
    // neither widened nor a limit.
    auto loud = makeProject(100, { { 20, 30 }, { 32, 50 }, { 60, 70 }, { 75, 80 } }, std::vector<bool>(100, true));
    loud.notes[2].rest = true;
    analyzer.extendNoteBoundariesWithVad(loud);
    // The first note reaches back 10 frames to 20 - 10 = 10; forward it could reach 38 but stops
    // at its neighbour's start, 32. The last one goes back to 65, into the rest that ends at 70,
    // and forward to 80 + 8 = 88.
    EXPECT_EQ(spansOf(loud), (std::vector<Span> { { 10, 32, 60.0f }, { 32, 58, 60.0f }, { 60, 70, 60.0f }, { 65, 88, 60.0f } }));
    // Widening must also refresh what the note carries: 32 - 10 = 22 pitch values, and a source
    // range that starts at the new frame.
    EXPECT_EQ(loud.notes[0].f0Values.size(), 22u);
    EXPECT_EQ(loud.notes[0].srcStartFrame, 10);

    // Quiet frames stop the widening.
    std::vector<bool> vad(100, false);
    for (int i : { 15, 16, 17, 18, 19, 30, 31, 32, 33 })
        vad[static_cast<size_t>(i)] = true;
    auto gaps = makeProject(100, { { 20, 30 } }, vad);
    analyzer.extendNoteBoundariesWithVad(gaps);
    // Five loud frames lie directly before the note and four directly after, so it grows by less
    // than the limits allow.
    EXPECT_EQ(spansOf(gaps), (std::vector<Span> { { 15, 34, 60.0f } }));

    // A note starting past the mask is not moved back; its range is kept inside the curve.
    auto beyond = makeProject(130, { { 120, 140 } }, std::vector<bool>(100, true));
    analyzer.extendNoteBoundariesWithVad(beyond);
    // The mask ends at 100 and the curve at 130, so the start stays at 120 and the end is cut from
    // 140 to 130.
    EXPECT_EQ(spansOf(beyond), (std::vector<Span> { { 120, 130, 60.0f } }));
}

//==============================================================================
TEST(AudioAnalyzer, AsyncRunsOnceAtATimeOnItsWorker)
{
    auto fcpe = loadedFcpe();
    AudioAnalyzer analyzer;
    analyzer.fcpeDetector = fcpe.get();
    auto project = std::make_shared<Project>();
    setWaveform(*project, tone(440.0, 44100, 44100));

    std::promise<void> release;
    auto released = release.get_future().share();
    // Carries the worker's thread id out of done. A promise accepts one value only, so a second
    // call of done would throw.
    std::promise<std::thread::id> finished;
    int secondCalls = 0;

    analyzer.analyzeAsync(project,
                          [released](double value, const juce::String&) {
                              // Holds the worker at its first report, so the run is certain to be
                              // in progress while the requests below are made.
                              if (value == 0.175)
                                  released.wait();
                          },
                          [&] { finished.set_value(std::this_thread::get_id()); });
    EXPECT_TRUE(analyzer.isAnalyzing());
    analyzer.analyzeAsync(project, [&](double, const juce::String&) { ++secondCalls; }, [&] { ++secondCalls; });
    analyzer.analyzeAsync(nullptr, {}, {});

    // Must come before the wait for done, as the worker cannot get past its first report until
    // then.
    release.set_value();
    auto doneOn = finished.get_future();
    ASSERT_EQ(doneOn.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NE(doneOn.get(), std::this_thread::get_id());
    EXPECT_EQ(project->audioData.f0.size(), 87u);

    // Done runs while the analyzer is still busy, so the flag may clear a little after the future
    // is ready; up to a second is allowed for it.
    for (int i = 0; i < 100 && analyzer.isAnalyzing(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(analyzer.isAnalyzing());
    EXPECT_EQ(secondCalls, 0);
}

// Busy lasts until done has returned: a request made while done runs is refused, and the worker
// that finishes cannot clear a flag that a later request has set.
TEST(AudioAnalyzer, StaysBusyUntilDoneHasReturned)
{
    AudioAnalyzer analyzer;
    auto project = std::make_shared<Project>();
    setWaveform(*project, tone(440.0, 44100, 4410));

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> inDone { false };
    std::atomic<int> firstDone { 0 };
    // No detector is lent and the take is only 9 frames long, so the run gets to done quickly;
    // done then stays open until the release.
    analyzer.analyzeAsync(project, {}, [&, released] {
        inDone = true;
        released.wait();
        ++firstDone;
    });
    ASSERT_TRUE(waitFor([&] { return inDone.load(); }));
    EXPECT_TRUE(analyzer.isAnalyzing()) << "done is still running";

    // Made from another thread, so a request that waited for the first worker could not hang the test.
    std::atomic<int> secondDone { 0 };
    auto second = std::async(std::launch::async, [&] { analyzer.analyzeAsync(project, {}, [&] { ++secondDone; }); });
    const bool refusedAtOnce = second.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(refusedAtOnce) << "a request during done must be refused, not wait for the worker";
    EXPECT_TRUE(analyzer.isAnalyzing());

    release.set_value();
    second.wait();
    // Both counters are read only once the analyzer is idle, when a wrongly accepted second run
    // would have had its chance to count.
    ASSERT_TRUE(waitFor([&] { return !analyzer.isAnalyzing(); }));
    EXPECT_EQ(firstDone, 1);
    EXPECT_EQ(secondDone, 0);

    // Run after run, the flag reads true from the request until done has returned.
    for (int run = 0; run < 20; ++run)
    {
        // The flag is watched from two sides: done checks it from inside the worker, and the loop
        // below polls it from this thread until done has finished.
        std::atomic<bool> sawIdle { false };
        std::atomic<bool> finished { false };
        analyzer.analyzeAsync(project, {}, [&] {
            sawIdle = sawIdle || !analyzer.isAnalyzing();
            finished = true;
        });
        // Busy read before finished: idle while done has not yet finished is the fault.
        for (bool over = false; !over;)
        {
            const bool busy = analyzer.isAnalyzing();
            over = finished;
            sawIdle = sawIdle || (!busy && !over);
        }
        EXPECT_FALSE(sawIdle) << "run " << run;
        // The next request would be refused while this run is still busy, and the callback refers
        // to variables that end with this pass of the loop.
        ASSERT_TRUE(waitFor([&] { return !analyzer.isAnalyzing(); }));
    }
}

// An allocation failing on the worker ends that run as a failure: one log line, no done, the
// analyzer idle and ready for the next request. Before, the exception ended the process.
TEST(AudioAnalyzer, AFailureOnTheWorkerEndsTheRunWithoutDone)
{
    AudioAnalyzer analyzer;
    auto project = std::make_shared<Project>();
    setWaveform(*project, tone(440.0, 44100, 44100 * 60)); // its mel holds 5168 frames: a large allocation

    // Created before the run, so only lines written from here on are counted.
    LogWatcher log;
    std::atomic<int> doneCalls { 0 };
    {
        alloc_counter::ScopedAllocationFailure failure(64 * 1024);
        analyzer.analyzeAsync(project, {}, [&] { ++doneCalls; });
        // The failure scope stays open until the analyzer is idle, so it covers the whole run, and
        // it closes before the second run, which needs its memory.
        ASSERT_TRUE(waitFor([&] { return !analyzer.isAnalyzing(); }));
        // Shows that an allocation really was refused; without this the test could not tell a
        // handled failure from one that never happened.
        EXPECT_GT(failure.refused(), 0u);
    }
    EXPECT_EQ(doneCalls, 0);
    EXPECT_EQ(log.countContaining("Analysis failed: std::bad_alloc"), 1);

    // The same analyzer and project are used again, so nothing left by the failed run may stand in
    // the way of a full result.
    analyzer.analyzeAsync(project, {}, [&] { ++doneCalls; });
    ASSERT_TRUE(waitFor([&] { return !analyzer.isAnalyzing(); }));
    EXPECT_EQ(doneCalls, 1);
    EXPECT_EQ(project->audioData.melSpectrogram.size(), 5168u);
}

TEST(AudioAnalyzer, DestroyingTheAnalyzerStopsARunBetweenSteps)
{
    // With a loaded detector, a run that went on would fill the pitch curve, which is what makes
    // the empty curve at the end telling.
    auto fcpe = loadedFcpe();
    auto project = std::make_shared<Project>();
    setWaveform(*project, tone(440.0, 44100, 44100));

    std::promise<void> release;
    auto released = release.get_future().share();
    std::vector<double> reports;
    bool done = false;
    // Declared outside the block because the thread must still be running while the analyzer is
    // being destroyed.
    std::thread releaser;
    {
        AudioAnalyzer analyzer;
        analyzer.fcpeDetector = fcpe.get();
        analyzer.analyzeAsync(project,
                              [&reports, released](double value, const juce::String&) {
                                  reports.push_back(value);
                                  released.wait();
                              },
                              [&] { done = true; });
        // The destructor sets the stop flag and waits; the worker goes on only afterwards.
        releaser = std::thread([&release] {
            // Gives the destructor time to set its stop flag before the worker may continue.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            release.set_value();
        });
    }
    releaser.join();
    // The step already begun is finished, so the mel is there, but the stop is noticed before the
    // pitch step: no second report, no curve and no done.
    EXPECT_EQ(reports, std::vector<double> { 0.175 });
    EXPECT_FALSE(done);
    EXPECT_FALSE(project->audioData.melSpectrogram.empty());
    EXPECT_TRUE(project->audioData.f0.empty());
}

TEST(AudioAnalyzer, InitializeLoadsItsOwnDetectorsFromTheModelsFolder)
{
    TemporaryFolder root;
    const auto models = root / "Kestrel Forge/Vocalith/models";
    models.createDirectory();
    pitchFixture("rmvpe_wave_echo.onnx").copyFileTo(models.getChildFile("rmvpe.onnx"));
    // The file exists but cannot load, which forces the fall back to the lent detector.
    models.getChildFile("fcpe.onnx").replaceWithText("not a model");
    {
        GameFolder game;
        game.path().copyDirectoryTo(models.getChildFile("GAME"));
    }

    ScopedEnvironment environment;
    // Points the search for the models folder at the temporary one, and so has to be set before
    // initialize.
    environment.set("XDG_DATA_DIRS", root.path().getFullPathName().toStdString());
#if JUCE_WINDOWS
    ScopedWindowsProfile profile(root / "user", root.path()); // the machine's application data is `root`
#endif

    // The lent pair mirrors the folder: the detector whose file is broken is lent loaded, and the
    // one whose file is good is lent without a model. Each availability check can therefore be met
    // by one source only.
    auto lentFcpe = loadedFcpe();
    RMVPEPitchDetector unloadedRmvpe;
    {
        AudioAnalyzer analyzer;
        analyzer.fcpeDetector = lentFcpe.get();
        analyzer.rmvpeDetector = &unloadedRmvpe;
        analyzer.pitchDetectorType = PitchDetectorType::RMVPE;
        analyzer.initialize();

        EXPECT_TRUE(analyzer.isRMVPEAvailable());  // its own, loaded
        EXPECT_TRUE(analyzer.isFCPEAvailable());   // its own failed and was dropped: the lent one

        Project project;
        setWaveform(project, twoPhrases(44100).samples);
        analyzer.analyze(project, {}, {});
        EXPECT_EQ(project.notes.size(), 4u);        // its own GAME detector
    }
}
