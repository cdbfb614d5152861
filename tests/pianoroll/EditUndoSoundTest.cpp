// Edits made with the roll and undone with the history, rendered by the real EditorController with
// the sine fixture vocoder: an undone edit gives back every curve frame and the recording's sound,
// and an edit changes the sound of the edited notes only, as the project plays once opened again.
#include "curves/PitchCurveProcessor.h"
#include "engine/EditorController.h"
#include "engine/VocoderTestSupport.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/PianoRollComponent.h"
#include "pianoroll/SelectHandler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace vocoder_test;

namespace
{
constexpr int kFrames = 300;
// Three sung notes with short voiced gaps between them, as a legato phrase has.
const struct
{
    int start, end;
    float midi;
} kNotes[] = { { 40, 90, 57.0f }, { 96, 146, 59.0f }, { 152, 202, 57.0f } };

float hzOf(float midi)
{
    return 440.0f * std::exp2((midi - 69.0f) / 12.0f);
}

// The voice glides between the notes and wavers inside them, so the delta is not zero anywhere it
// sings, the gaps included; the recording has two partials, which the sine vocoder does not make.
std::unique_ptr<Project> makeTake()
{
    auto p = std::make_unique<Project>();
    p->audioSha256 = "take";
    auto& a = p->audioData;
    std::vector<float> f0(kFrames, 0.0f);
    a.voicedMask.assign(kFrames, false);
    for (int f = 36; f < 206; ++f)
    {
        float midi = kNotes[0].midi;
        for (const auto& n : kNotes)
            if (f >= n.start - 3)
                midi = n.midi;
        f0[(size_t) f] = hzOf(midi + 0.3f * std::sin(0.2f * (float) f));
        a.voicedMask[(size_t) f] = true;
    }
    a.originalWaveform.setSize(1, kFrames * hop);
    double phase = 0.0;
    for (int i = 0; i < kFrames * hop; ++i)
    {
        const float hz = f0[(size_t) (i / hop)];
        phase += juce::MathConstants<double>::twoPi * hz / sampleRate;
        const float s = hz > 0.0f ? (float) (0.1 * std::sin(phase) + 0.05 * std::sin(2.0 * phase)) : 0.0f;
        a.originalWaveform.setSample(0, i, s);
    }
    a.waveform = a.originalWaveform;
    a.melSpectrogram = flatMel(kFrames);
    for (const auto& n : kNotes)
        p->addNote(Note(n.start, n.end, n.midi));
    PitchCurveProcessor::rebuildCurvesFromSource(*p, f0);
    return p;
}

struct Curves
{
    std::vector<float> f0, basePitch, deltaPitch, baseF0;
    std::vector<bool> voicedMask;

    static Curves of(const Project& p)
    {
        const auto& a = p.audioData;
        return { a.f0, a.basePitch, a.deltaPitch, a.baseF0, a.voicedMask };
    }
};

// The first frame where two curves differ, or -1.
template <typename T>
int firstDifference(const std::vector<T>& a, const std::vector<T>& b)
{
    if (a.size() != b.size())
        return 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return (int) i;
    return -1;
}

void expectSameCurves(const Curves& actual, const Curves& expected)
{
    EXPECT_EQ(firstDifference(actual.f0, expected.f0), -1) << "F0";
    EXPECT_EQ(firstDifference(actual.basePitch, expected.basePitch), -1) << "base pitch";
    EXPECT_EQ(firstDifference(actual.deltaPitch, expected.deltaPitch), -1) << "delta pitch";
    EXPECT_EQ(firstDifference(actual.baseF0, expected.baseF0), -1) << "base F0";
    EXPECT_EQ(firstDifference(actual.voicedMask, expected.voicedMask), -1) << "voiced mask";
}

std::vector<float> playedOver(const juce::AudioBuffer<float>& audio, const Note& note)
{
    const float* x = audio.getReadPointer(0);
    return { x + note.startFrame * hop, x + note.endFrame * hop };
}

bool playsTheRecording(const Project& p, const Note& note)
{
    return playedOver(p.audioData.waveform.toBuffer(), note) == playedOver(p.audioData.originalWaveform.toBuffer(), note);
}

double heardMidi(const Project& p, const Note& note)
{
    const auto x = playedOver(p.audioData.waveform.toBuffer(), note);
    return 69.0 + 12.0 * std::log2(measureFrequency(x, 4 * hop, x.size() - 4 * hop) / 440.0);
}

struct EditUndoSoundTest : public ::testing::Test
{
    void SetUp() override
    {
        ASSERT_TRUE(controller.getVocoder()->loadModel(fixture("vocoder_sine.onnx")));
        roll.setBounds(0, 0, 1038, 600);
        roll.setUndoManager(&history);
        open(makeTake());
    }

    void open(std::unique_ptr<Project> take)
    {
        roll.setProject(nullptr);
        history.clear();
        history.setProject(nullptr);
        controller.setProject(std::move(take));
        project = controller.getProject();
        roll.setProject(project);
        history.setProject(project);
    }

    void render()
    {
        std::optional<EditorController::RenderOutcome> outcome;
        controller.resynthesizeIncrementalAsync(
            *project, {}, [&outcome](EditorController::RenderOutcome result) { outcome = result; }, true);
        ASSERT_TRUE(pumpUntil([&outcome] { return outcome.has_value(); }, 60000));
        ASSERT_EQ(*outcome, EditorController::RenderOutcome::rendered);
    }

    void nudge(size_t index, int semitones)
    {
        project->deselectAllNotes();
        project->notes[index].selected = true;
        ASSERT_TRUE(roll.nudgeSelectedNotesBySemitones(semitones));
        render();
    }

    juce::MouseEvent event(juce::Point<float> p)
    {
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, &roll, &roll, juce::Time::getCurrentTime(), p, juce::Time::getCurrentTime(), 1,
                                false);
    }

    void drag(size_t index, int semitones)
    {
        auto& select = roll.getSelectHandler();
        const auto from = roll.getCoordinateMapper().getNoteBounds(project->notes[index]).getCentre();
        const auto to = from.translated(0.0f, -roll.getPixelsPerSemitone() * (float) semitones);
        select.mouseDown(event(from), from.x, from.y);
        select.mouseDrag(event(to), to.x, to.y);
        select.mouseUp(event(to), to.x, to.y);
        render();
    }

    // Every note plays the recording exactly when it is neutral, and is rendered otherwise.
    void expectOnlyEditedNotesRendered(const char* when)
    {
        for (size_t i = 0; i < project->notes.size(); ++i)
        {
            const Note& note = project->notes[i];
            EXPECT_EQ(playsTheRecording(*project, note), note.isNeutralForOriginalWaveform())
                << when << ": note " << i << (note.synthWaveform.empty() ? " holds no clip" : " holds a clip");
        }
    }

    // Up before the vocoder: a result posted while no message loop exists yet is dropped.
    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedVocoderLog log;
    EditorController controller { false };
    Project* project = nullptr;
    PitchUndoManager history;
    PianoRollComponent roll;
};
} // namespace

TEST_F(EditUndoSoundTest, UndoingEveryEditGivesBackTheCurvesAndTheRecording)
{
    const struct
    {
        const char* name;
        void (EditUndoSoundTest::*edit)(size_t, int);
    } gestures[] = { { "keyboard nudge", &EditUndoSoundTest::nudge }, { "mouse drag", &EditUndoSoundTest::drag } };
    for (const auto& gesture : gestures)
    {
        SCOPED_TRACE(gesture.name);
        open(makeTake());
        const auto before = Curves::of(*project);

        (this->*gesture.edit)(1, 1);
        ASSERT_NEAR(project->notes[1].midiNote, 60.0f, 0.01f);
        EXPECT_NEAR(heardMidi(*project, project->notes[1]), 60.0, 0.2);
        expectOnlyEditedNotesRendered("after the first edit");
        (this->*gesture.edit)(2, -2);
        expectOnlyEditedNotesRendered("after the second edit");

        history.undo();
        render();
        expectOnlyEditedNotesRendered("after one undo");
        history.undo();
        render();
        ASSERT_FALSE(history.canUndo());
        expectSameCurves(Curves::of(*project), before);
        for (size_t i = 0; i < project->notes.size(); ++i)
        {
            EXPECT_TRUE(playsTheRecording(*project, project->notes[i])) << "note " << i;
            EXPECT_TRUE(project->notes[i].synthWaveform.empty()) << "note " << i;
        }

        // And the redo brings the edit back the same way.
        history.redo();
        render();
        expectOnlyEditedNotesRendered("after the redo");
        EXPECT_NEAR(heardMidi(*project, project->notes[1]), 60.0, 0.2);
    }
}

// The project file holds no clips: an opened project renders the notes that are not neutral and
// plays the recording elsewhere. An edit must leave the same sound behind.
TEST_F(EditUndoSoundTest, AnEditedProjectSoundsAsItWillOnceOpenedAgain)
{
    nudge(1, 2);
    const Project live = *project;

    Project reopened = *project;
    for (auto& note : reopened.notes)
    {
        note.synthWaveform.clear();
        note.synthPreroll = 0;
    }
    reopened.clearAllDirty();
    reopened.audioData.waveform = reopened.audioData.originalWaveform;
    ASSERT_TRUE(reopened.markEditedNotesDirty());
    open(std::make_unique<Project>(std::move(reopened)));
    render();

    for (size_t i = 0; i < live.notes.size(); ++i)
    {
        SCOPED_TRACE("note " + std::to_string(i));
        const bool recorded = playsTheRecording(live, live.notes[i]);
        EXPECT_EQ(playsTheRecording(*project, project->notes[i]), recorded);
        if (!recorded)
        {
            EXPECT_NEAR(heardMidi(*project, project->notes[i]), heardMidi(live, live.notes[i]), 0.05);
        }
    }
}
