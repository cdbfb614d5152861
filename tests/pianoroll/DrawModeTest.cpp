// Draw mode through the roll's context: the gesture (press, drag, release, cancel), and a stroke
// over an unedited note rendered with the incremental synthesizer and the sine fixture vocoder,
// which must stay audible through later edits of other notes and their undo.
#include "curves/PitchCurveProcessor.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/VocoderTestSupport.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/DrawHandler.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/PianoRollInteractionContext.h"
#include "pianoroll/SelectHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace vocoder_test;

namespace
{
constexpr int kFrames = 300;
constexpr float kRecordedHz = 220.0f; // MIDI 57

// Two voiced notes at 220 Hz (frames 50-100 and 150-200) over a 220 Hz sine recording.
std::unique_ptr<Project> makeTake()
{
    auto p = std::make_unique<Project>();
    p->audioSha256 = "take";
    auto& a = p->audioData;
    a.originalWaveform.setSize(1, kFrames * hop);
    for (int i = 0; i < kFrames * hop; ++i)
        a.originalWaveform.setSample(0, i, 0.1f * std::sin(2.0f * juce::MathConstants<float>::pi * kRecordedHz * (float) i / 44100.0f));
    a.waveform = a.originalWaveform;
    a.melSpectrogram = flatMel(kFrames);
    a.voicedMask.assign(kFrames, true);
    p->addNote(Note(50, 100, 57.0f));
    p->addNote(Note(150, 200, 57.0f));
    PitchCurveProcessor::rebuildCurvesFromSource(*p, std::vector<float>(kFrames, kRecordedHz));
    return p;
}

struct DrawFixture : public ::testing::Test
{
    void SetUp() override
    {
        roll.setBounds(0, 0, 1038, 600);
        roll.setProject(project.get());
        history.setProject(project.get());
        roll.setUndoManager(&history);
        roll.onPitchEditFinished = [this] { ++finished; };
    }

    juce::MouseEvent event(float x, float y)
    {
        const juce::Point<float> p(x, y);
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, &roll, &roll, juce::Time::getCurrentTime(), p, juce::Time::getCurrentTime(), 1,
                                false);
    }

    float xOfFrame(int frame) const { return ((float) frame + 0.5f) / 86.1328125f * roll.getPixelsPerSecond(); }
    float yOfMidi(float midi) const { return roll.midiToY(midi) + roll.getPixelsPerSemitone() * 0.5f; }

    // One stroke at a constant pitch from frame a to frame b.
    void stroke(int a, int b, float midi)
    {
        ASSERT_TRUE(draw.mouseDown(event(xOfFrame(a), yOfMidi(midi)), xOfFrame(a), yOfMidi(midi)));
        for (int f = a; f <= b; f += 5)
            draw.mouseDrag(event(xOfFrame(f), yOfMidi(midi)), xOfFrame(f), yOfMidi(midi));
        draw.mouseDrag(event(xOfFrame(b), yOfMidi(midi)), xOfFrame(b), yOfMidi(midi));
        draw.mouseUp(event(xOfFrame(b), yOfMidi(midi)), xOfFrame(b), yOfMidi(midi));
    }

    std::unique_ptr<Project> project = makeTake();
    PitchUndoManager history;
    PianoRollComponent roll;
    DrawHandler draw { roll.getInteractionContext() };
    int finished = 0;
};

float midiOf(float hz) { return 69.0f + 12.0f * std::log2(hz / 440.0f); }
} // namespace

TEST_F(DrawFixture, StrokeCommitsOneStepAndCancelOrClickChangesNothing)
{
    const auto before = project->audioData.f0;

    // A click without movement draws nothing and records nothing.
    ASSERT_TRUE(draw.mouseDown(event(xOfFrame(60), yOfMidi(60.0f)), xOfFrame(60), yOfMidi(60.0f)));
    EXPECT_TRUE(draw.isActive());
    EXPECT_TRUE(draw.mouseUp(event(xOfFrame(60), yOfMidi(60.0f)), xOfFrame(60), yOfMidi(60.0f)));
    EXPECT_FALSE(history.canUndo());
    EXPECT_EQ(project->audioData.f0, before);

    // A cancelled stroke puts every value back.
    draw.mouseDown(event(xOfFrame(60), yOfMidi(60.0f)), xOfFrame(60), yOfMidi(60.0f));
    draw.mouseDrag(event(xOfFrame(80), yOfMidi(61.0f)), xOfFrame(80), yOfMidi(61.0f));
    EXPECT_NE(project->audioData.f0, before);
    draw.cancel();
    EXPECT_FALSE(draw.isActive());
    EXPECT_EQ(project->audioData.f0, before);
    EXPECT_FALSE(history.canUndo());

    // A stroke from a gap into a note paints only the note's frames.
    stroke(20, 70, 60.0f);
    EXPECT_EQ(finished, 1);
    ASSERT_TRUE(history.canUndo());
    EXPECT_NEAR(midiOf(project->audioData.f0[65]), 60.0f, 0.01f);
    EXPECT_EQ(project->audioData.f0[30], before[30]);
    EXPECT_LE(project->f0DirtyStart, 50);
    EXPECT_GE(project->f0DirtyEnd, 70);
    history.undo();
    EXPECT_EQ(project->audioData.f0, before);
}

// Frequency heard over frames [a, b).
double heardMidi(const Project& p, int a, int b)
{
    const auto xSamples = p.audioData.waveform.channelSamples(0);
    const float* x = xSamples.data();
    const std::vector<float> samples(x + a * hop, x + b * hop);
    return midiOf((float) measureFrequency(samples, 0, samples.size()));
}

TEST_F(DrawFixture, StrokeOverAnUneditedNoteIsHeardThroughEditsOfOtherNotes)
{
    // Up before the vocoder: a result posted while no message loop exists yet is dropped.
    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedVocoderLog log;
    Vocoder vocoder;
    ASSERT_TRUE(vocoder.loadModel(fixture("vocoder_sine.onnx")));
    IncrementalSynthesizer synth;
    synth.vocoder = &vocoder;
    synth.setProject(project.get());
    auto render = [&] {
        std::optional<bool> outcome;
        synth.synthesizeRegion(nullptr, [&outcome](bool ok) { outcome = ok; });
        ASSERT_TRUE(pumpUntil([&outcome] { return outcome.has_value(); }));
        ASSERT_TRUE(*outcome);
    };

    stroke(55, 95, 60.0f);
    render();
    EXPECT_NEAR(heardMidi(*project, 60, 90), 60.0, 0.15);

    // Nudge the other note up by dragging it; its rebuild of the curves must keep the drawing.
    auto& select = roll.getSelectHandler();
    const auto centre = roll.getCoordinateMapper().getNoteBounds(project->notes[1]).getCentre();
    const float up = roll.getPixelsPerSemitone() * 2.0f;
    select.mouseDown(event(centre.x, centre.y), centre.x, centre.y);
    select.mouseDrag(event(centre.x, centre.y - up), centre.x, centre.y - up);
    select.mouseUp(event(centre.x, centre.y - up), centre.x, centre.y - up);
    ASSERT_NEAR(project->notes[1].midiNote, 59.0f, 0.01f);
    render();
    EXPECT_NEAR(heardMidi(*project, 60, 90), 60.0, 0.15);
    EXPECT_NEAR(heardMidi(*project, 160, 190), 59.0, 0.15);

    history.undo();
    ASSERT_NEAR(project->notes[1].midiNote, 57.0f, 0.01f);
    render();
    EXPECT_NEAR(heardMidi(*project, 60, 90), 60.0, 0.15);
    EXPECT_NEAR(heardMidi(*project, 160, 190), 57.0, 0.15);
}
