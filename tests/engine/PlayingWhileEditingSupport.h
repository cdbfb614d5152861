#pragma once

// A take for playing while editing, and the edits: the real controller nudges notes and asks for
// a render at every nudge, as the piano roll's Up and Down keys do, while something plays the
// controller's engine. The composed takes the renders leave are kept to check the played output.

#include "curves/PitchCurveProcessor.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/VocoderTestSupport.h"
#include "model/Project.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

namespace editing_test
{
constexpr int kFrames = 200;
constexpr int kTakeRate = 44100;

// A 220 Hz sine of `frames` frames with voiced notes the fixture vocoder renders: four over the
// first 200 frames, then one every 48, so close that a render reaches from its notes to the end.
// A take longer than a sample block is held in one piece, as an open reads it, so its blocks are
// slices of one allocation.
inline std::unique_ptr<Project> makeTake(int frames = kFrames)
{
    std::vector<std::pair<int, int>> notes { { 16, 52 }, { 60, 100 }, { 106, 150 }, { 158, 190 } };
    for (int start = 198; start + 40 <= frames - 8; start += 48)
        notes.emplace_back(start, start + 40);
    auto take = std::make_unique<Project>();
    take->audioSha256 = "take";
    auto& audio = take->audioData;
    audio.sampleRate = kTakeRate;
    vocoder_test::fillSineTake(audio, frames, false);
    if (audio.waveform.getNumSamples() > SampleBlocks::kBlockSize)
    {
        const auto samples = audio.waveform.channelSamples(0);
        audio.waveform = SampleBlocks::inOnePiece(audio.waveform.getNumSamples(), [&samples](float* out) {
            std::copy(samples.begin(), samples.end(), out);
        });
        audio.originalWaveform = audio.waveform;
    }
    for (const auto& [start, end] : notes)
    {
        std::fill(audio.voicedMask.begin() + start, audio.voicedMask.begin() + end, true);
        Note note(start, end, 57.0f);
        note.originalMidiNote = 57.0f;
        take->addNote(note);
    }
    PitchCurveProcessor::rebuildBaseFromNotes(*take);
    return take;
}

// What the piano roll's Up and Down keys leave behind for one note: the F0 is marked 60 frames
// past the note on each side, where the curve's transitions change.
inline void nudge(Project& p, std::size_t index, int semitones)
{
    Note& n = p.notes[index];
    n.midiNote += static_cast<float>(semitones);
    n.dirty = true;
    n.synthWaveform.clear();
    n.synthPreroll = 0;
    PitchCurveProcessor::rebuildBaseFromNotes(p);
    const int from = std::max(n.startFrame - 60, 0);
    const int to = std::min(n.endFrame + 60, static_cast<int>(p.audioData.f0.size()));
    p.f0DirtyStart = p.f0DirtyStart < 0 ? from : std::min(p.f0DirtyStart, from);
    p.f0DirtyEnd = std::max(p.f0DirtyEnd, to);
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

// A controller with the fixture vocoder and the take; the take as loaded is the first of `takes`.
class EditedTake
{
public:
    explicit EditedTake(int frames = kFrames)
    {
        modelLoaded = controller.getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx"));
        controller.setProject(makeTake(frames));
        takes.add(project().audioData.waveform);
    }

    Project& project() { return *controller.getProject(); }
    AudioEngine& engine() { return *controller.getAudioEngine(); }

    // As in: move one note an octave down and another three semitones down, then `runs` times
    // click a note, Up, Up, click another, Down; each nudge asks for a render at once, so renders
    // are cancelled, re-run and merged while the engine plays. Returns the number of edits.
    int edit(int runs)
    {
        nudge(project(), 1, -12);
        nudge(project(), 2, -3);
        request();
        EXPECT_TRUE(settle());
        for (int run = 0; run < runs; ++run)
        {
            // Notes all over the take, so that renders recompose every block of a long one.
            const int step = run % 2 == 0 ? 1 : -1;
            const std::size_t n = project().notes.size();
            const std::size_t a = static_cast<std::size_t>(run) * 5 % n, b = (a + n / 2) % n;
            nudge(project(), a, step);
            request();
            nudge(project(), a, step);
            request();
            nudge(project(), b, -step);
            request();
            if (! settle())
            {
                ADD_FAILURE() << "renders did not settle after run " << run;
                break;
            }
        }
        return runs * 3 + 2;
    }

    EditorController controller { true };
    Takes takes;
    bool modelLoaded = false;

private:
    // The render's completion hands the span to the engine before `done` runs.
    void request()
    {
        ++requested;
        controller.resynthesizeIncrementalAsync(project(), {}, [this](EditorController::RenderOutcome outcome) {
            ++answered;
            if (outcome == EditorController::RenderOutcome::rendered)
                takes.add(project().audioData.waveform);
        }, false);
    }

    // Every request is answered once, superseded ones included.
    bool settle()
    {
        return message_loop::pumpUntil(
            [this] { return answered == requested && ! controller.getIncrementalSynthesizer()->isRunning(); }, 60000);
    }

    int answered = 0, requested = 0;
};
} // namespace editing_test
