// The main view in a real window, its roll driven through the window's peer: keys pressed while a
// mouse button is held (mode switches, undo, redo) end the running gesture cleanly, so every edit
// mode keeps one undo step per gesture and the history restores notes and curves exactly; a
// gesture that ends changing nothing leaves no render mark and no unsaved project; a render that
// falls due during a gesture waits for its end. Also the roll's own faults that show only in the
// running program: the preview button after a split, a tilted note's split, drag repaints across
// the millisecond counter's wrap, the handles' place beside an unselected neighbour and the
// base-pitch line after snaps and handle edits.

#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "engine/VocoderTestSupport.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/InteractionHandler.h"
#include "pianoroll/PitchToolHandles.h"
#include "support/Gallery.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/ParkedPointer.h"
#include "support/ScopedUserFolders.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

// JUCE's GUI runtime comes from the environment MainViewGuiTest.cpp registers for this executable.

namespace
{
using message_loop::pumpUntil;

constexpr int frameCount = 300;
const juce::ModifierKeys button(juce::ModifierKeys::leftButtonModifier);

// What an edit may change and the history must give back: the curves and each note's pitch,
// shape and own curve, in list order. Also what an edit leaves for the render and the save: the
// notes' render marks, the F0 dirty range and the modified flag.
struct State
{
    struct NoteState
    {
        uint64_t id;
        int start, end;
        float midi, offset, tiltLeft, tiltRight, variance;
        int smoothLeft, smoothRight, drawn;
        std::vector<float> original;
        bool operator==(const NoteState& o) const
        {
            return id == o.id && start == o.start && end == o.end && midi == o.midi && offset == o.offset
                   && tiltLeft == o.tiltLeft && tiltRight == o.tiltRight && variance == o.variance
                   && smoothLeft == o.smoothLeft && smoothRight == o.smoothRight && drawn == o.drawn
                   && original == o.original;
        }
    };

    std::vector<float> f0, base, delta;
    std::vector<bool> voiced;
    std::vector<NoteState> notes;
    std::vector<bool> marked;
    int dirtyStart = -1, dirtyEnd = -1;
    bool modified = false;

    static State of(const Project& p)
    {
        State s { p.audioData.f0, p.audioData.basePitch, p.audioData.deltaPitch, p.audioData.voicedMask, {}, {},
                  p.f0DirtyStart, p.f0DirtyEnd, p.isModified() };
        for (const auto& n : p.notes)
        {
            s.notes.push_back({ n.id, n.startFrame, n.endFrame, n.midiNote, n.pitchOffset, n.tiltLeft, n.tiltRight,
                                n.varianceScale, n.smoothLeftFrames, n.smoothRightFrames, n.drawnStrokeCount,
                                n.originalDeltaPitch });
            s.marked.push_back(n.dirty);
        }
        return s;
    }

    // Empty when equal, else where they first differ.
    static std::string diff(const State& a, const State& b)
    {
        if (auto text = diffIgnoringMarks(a, b); ! text.empty())
            return text;
        std::ostringstream out;
        if (a.marked != b.marked)
        {
            out << "marked notes";
            for (const auto* s : { &a, &b })
            {
                out << (s == &a ? " " : " vs ");
                for (size_t i = 0; i < s->marked.size(); ++i)
                    out << (s->marked[i] ? "x" : ".");
            }
        }
        else if (a.dirtyStart != b.dirtyStart || a.dirtyEnd != b.dirtyEnd)
            out << "F0 dirty range " << a.dirtyStart << "-" << a.dirtyEnd << " vs " << b.dirtyStart << "-"
                << b.dirtyEnd;
        else if (a.modified != b.modified)
            out << "modified " << a.modified << " vs " << b.modified;
        return out.str();
    }

    // The same, leaving out the marks and the modified flag: a history step sets them for what it
    // changed, so they differ between a state and the one an undo gives back.
    static std::string diffIgnoringMarks(const State& a, const State& b)
    {
        const auto curve = [](const char* name, const std::vector<float>& x, const std::vector<float>& y) {
            std::ostringstream out;
            if (x.size() != y.size())
                out << name << " size " << x.size() << " vs " << y.size();
            else
                for (size_t i = 0; i < x.size(); ++i)
                    if (x[i] != y[i])
                    {
                        out << name << "[" << i << "] " << x[i] << " vs " << y[i];
                        break;
                    }
            return out.str();
        };
        for (auto text : { curve("f0", a.f0, b.f0), curve("base", a.base, b.base), curve("delta", a.delta, b.delta) })
            if (! text.empty())
                return text;
        if (a.voiced != b.voiced)
            return "voiced mask";
        if (a.notes.size() != b.notes.size())
            return "note count " + std::to_string(a.notes.size()) + " vs " + std::to_string(b.notes.size());
        for (size_t i = 0; i < a.notes.size(); ++i)
            if (! (a.notes[i] == b.notes[i]))
            {
                const auto& x = a.notes[i];
                const auto& y = b.notes[i];
                std::ostringstream out;
                out << "note " << i << ": midi " << x.midi << " vs " << y.midi << ", offset " << x.offset << " vs "
                    << y.offset << ", frames " << x.start << "-" << x.end << " vs " << y.start << "-" << y.end
                    << ", tilt " << x.tiltLeft << " vs " << y.tiltLeft << ", drawn " << x.drawn << " vs " << y.drawn
                    << ", " << curve("own curve", x.original, y.original);
                return out.str();
            }
        return {};
    }
};

class RollInterruptionGui : public ::testing::Test
{
protected:
    RollInterruptionGui()
    {

        view = std::make_unique<MainComponent>(true);
        view->getEditorController()->getAudioEngine()->shutdownAudio();
        buildTake(*view->getProject());
        parkDisplayPointer();
        view->setBounds(0, 0, 1000, 628);
        view->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        view->setVisible(true);
        pumpUntil([this] { return view->getPeer() != nullptr && view->isShowing(); });
        // The window's first focus gain hands the keyboard to the view itself, whoever held it:
        // handled late on a busy display, it took the keyboard from the roll after a test's first
        // click, and the next key went past the roll. The roll asks for the keyboard here (which
        // brings that gain), and the view holds it once the gain has been handled. On X11 only:
        // under Wine the view was never seen to hold the keyboard itself.
#if JUCE_LINUX
        EXPECT_TRUE(pumpUntil([this] {
            if (! view->hasKeyboardFocus(true))
                roll().grabKeyboardFocus();
            return view->hasKeyboardFocus(false);
        })) << "the window's focus gain never came";
#endif

        auto& r = roll();
        r.setProject(project());
        view->getPianoRollWorkspaceView().setProject(project());
        r.setPixelsPerSecond(200.0f, false);
        r.fitPitchRangeToView(57.0f, 70.0f);
        r.setScrollX(0.0);
        settle();
    }

    ~RollInterruptionGui() override
    {
        view->removeFromDesktop();
        settle();
        view.reset();
    }

    // Notes A (60, frames 10-80), B (64, 90-170) and C (64, 172-250) over a wavering voice.
    static void buildTake(Project& p)
    {
        p.audioData.sampleRate = 44100;
        p.audioData.waveform.setSize(1, frameCount * 512);
        for (int i = 0; i < frameCount * 512; ++i)
            p.audioData.waveform.setSample(0, i, 0.2f * std::sin((float) i * 0.04f));
        p.audioData.melSpectrogram.edit().assign(frameCount, std::vector<float>(128, -4.0f));
        p.audioData.voicedMask.assign(frameCount, true);
        p.notes.clear();
        p.addNote(Note(10, 80, 60.0f));
        p.addNote(Note(90, 170, 64.0f));
        p.addNote(Note(172, 250, 64.0f));
        std::vector<float> f0(frameCount);
        for (int i = 0; i < frameCount; ++i)
        {
            const float midi = i < 85 ? 60.0f : 64.0f;
            f0[(size_t) i] = 440.0f * std::exp2((midi + 0.3f * std::sin((float) i * 0.25f) - 69.0f) / 12.0f);
        }
        PitchCurveProcessor::rebuildCurvesFromSource(p, f0);
        p.assignMissingNoteIds();
        // Start from what every history step rebuilds to.
        PitchCurveProcessor::rebuildBaseFromNotes(p);
    }

    Project* project() { return view->getProject(); }
    PianoRollComponent& roll() { return view->getPianoRoll(); }
    PitchUndoManager& history() { return *view->getUndoManager(); }
    Note& note(size_t i) { return project()->notes[i]; }
    juce::ComponentPeer& peer() { return *view->getPeer(); }

    // Lets a resynthesis that an edit started run out, so no worker reads the take while the
    // test edits it.
    void settle()
    {
        message_loop::drain();
        if (waitForRenders)
            pumpUntil([this] { return view->getToolbar().isEnabled(); }, 60000);
        message_loop::drain();
    }
    // Off while a test holds a render on purpose.
    bool waitForRenders = true;

    // Roll pixels of a content point.
    juce::Point<float> atContent(juce::Point<float> c)
    {
        auto& r = roll();
        return { c.x - (float) r.getScrollX() + PianoRollComponent::keysWidth,
                 c.y - (float) r.getScrollY() + PianoRollComponent::headerHeight };
    }
    juce::Point<float> atFrame(float frame, float midi)
    {
        const auto& m = roll().getCoordinateMapper();
        return atContent({ frame * PianoRollComponent::secondsPerFrame * m.pixelsPerSecond,
                           roll().midiToY(midi) + 0.5f * m.pixelsPerSemitone });
    }
    juce::Point<float> centreOf(const Note& n)
    {
        return atContent(roll().getCoordinateMapper().getNoteBounds(n).getCentre());
    }

    void mouse(juce::Point<float> rollPoint, juce::ModifierKeys mods)
    {
        juce::ModifierKeys::currentModifiers = mods;
        time += 20;
        peer().handleMouseEvent(juce::MouseInputSource::InputSourceType::mouse,
                                view->getLocalPoint(&roll(), rollPoint), mods, juce::MouseInputSource::defaultPressure,
                                0.0f, time);
        message_loop::drain();
    }
    void move(juce::Point<float> p) { mouse(p, {}); }
    void press(juce::Point<float> p)
    {
        settle();
        time += 2000; // never a double-click with the previous press
        move(p);
        mouse(p, button);
    }
    void drag(juce::Point<float> p) { mouse(p, button); }
    void release(juce::Point<float> p)
    {
        mouse(p, {});
        juce::ModifierKeys::currentModifiers = {};
        settle();
    }
    void click(juce::Point<float> p)
    {
        press(p);
        release(p);
    }
    // A key as the window's peer delivers it, with the button held or not.
    void key(int code, juce::juce_wchar character, juce::ModifierKeys keyMods, bool held)
    {
        juce::ModifierKeys::currentModifiers = held ? keyMods.withFlags(button.getRawFlags()) : keyMods;
        peer().handleKeyPress(code, character);
        juce::ModifierKeys::currentModifiers = held ? button : juce::ModifierKeys();
        settle();
    }

    void saveShot(const juce::String& name) { gallery::save(*view, name); }

    ScopedUserFolders folder;
    std::unique_ptr<MainComponent> view;
    juce::int64 time = 0;
};

// One gesture of an edit mode, in two halves so that a key can come between them.
struct Gesture
{
    const char* name;
    std::function<void()> begin; // sets up, presses and drags
    std::function<void()> finish; // drags on and releases
};

enum class Interruption
{
    ToggleDraw,
    Escape,
    Undo,
    Redo
};

const char* keyName(Interruption what)
{
    switch (what)
    {
        case Interruption::ToggleDraw: return "D";
        case Interruption::Escape: return "Escape";
        case Interruption::Undo: return "Ctrl+Z";
        case Interruption::Redo: return "Ctrl+Shift+Z";
    }
    return "?";
}

class RollGestures : public RollInterruptionGui
{
protected:
    void selectOnly(std::initializer_list<size_t> indices)
    {
        project()->deselectAllNotes();
        for (auto i : indices)
            note(i).selected = true;
        roll().updatePitchToolHandlesFromSelection();
        roll().repaint();
    }

    juce::Point<float> handleCentre(PitchToolHandles::HandleType type)
    {
        for (const auto& h : roll().getPitchToolHandles().handles)
            if (h.type == type)
                return atContent(h.bounds.getCentre());
        ADD_FAILURE() << "no handle of type " << (int) type;
        return {};
    }

    void setMode(EditMode mode) { view->setEditMode(mode); }

    void freshTake()
    {
        settle();
        setMode(EditMode::Select);
        buildTake(*project());
        roll().setProject(project());
        history().clear();
    }

    // The note drags move by whole pixels in steps, as a hand would.
    Gesture noteDrag(size_t index)
    {
        return { "drag one note",
                 [this, index]() {
                     setMode(EditMode::Select);
                     selectOnly({});
                     const auto c = centreOf(note(index));
                     press(c);
                     drag(c.translated(0.0f, -10.0f));
                     drag(c.translated(0.0f, -25.0f));
                     pressedAt = c;
                 },
                 [this]() {
                     drag(pressedAt.translated(0.0f, -40.0f));
                     drag(pressedAt.translated(0.0f, -55.0f));
                     release(pressedAt.translated(0.0f, -55.0f));
                 } };
    }

    Gesture multiDrag()
    {
        return { "drag two selected notes",
                 [this]() {
                     setMode(EditMode::Select);
                     selectOnly({ 0, 1 });
                     const auto c = centreOf(note(1));
                     press(c);
                     drag(c.translated(0.0f, 12.0f));
                     drag(c.translated(0.0f, 30.0f));
                     pressedAt = c;
                 },
                 [this]() {
                     drag(pressedAt.translated(0.0f, 45.0f));
                     release(pressedAt.translated(0.0f, 45.0f));
                 } };
    }

    Gesture tiltDrag()
    {
        return { "drag a tilt handle",
                 [this]() {
                     setMode(EditMode::Select);
                     selectOnly({ 1 });
                     const auto c = handleCentre(PitchToolHandles::TiltLeft);
                     press(c);
                     drag(c.translated(0.0f, -15.0f));
                     drag(c.translated(0.0f, -30.0f));
                     pressedAt = c;
                 },
                 [this]() {
                     drag(pressedAt.translated(0.0f, -45.0f));
                     release(pressedAt.translated(0.0f, -45.0f));
                 } };
    }

    Gesture stroke(float fromFrame, float midi)
    {
        return { "draw a stroke",
                 [this, fromFrame, midi]() {
                     setMode(EditMode::Draw);
                     press(atFrame(fromFrame, midi));
                     drag(atFrame(fromFrame + 10.0f, midi + 0.4f));
                     drag(atFrame(fromFrame + 20.0f, midi + 0.2f));
                     strokeFrom = fromFrame;
                     strokeMidi = midi;
                 },
                 [this]() {
                     drag(atFrame(strokeFrom + 35.0f, strokeMidi + 0.6f));
                     drag(atFrame(strokeFrom + 60.0f, strokeMidi - 0.3f));
                     release(atFrame(strokeFrom + 60.0f, strokeMidi - 0.3f));
                 } };
    }

    Gesture split(size_t index)
    {
        return { "split a note",
                 [this, index]() {
                     setMode(EditMode::Split);
                     const auto& n = note(index);
                     const auto c = atFrame((float) (n.startFrame + n.endFrame) / 2.0f, n.midiNote);
                     press(c);
                     drag(c.translated(6.0f, 0.0f));
                     pressedAt = c;
                 },
                 [this]() {
                     drag(pressedAt.translated(12.0f, 0.0f));
                     release(pressedAt.translated(12.0f, 0.0f));
                 } };
    }

    // The right part of the note split last (appended to the list), dragged in Select mode.
    Gesture dragAppendedPart()
    {
        return { "drag the right part of a split",
                 [this]() {
                     setMode(EditMode::Select);
                     selectOnly({});
                     const auto c = centreOf(project()->notes.back());
                     press(c);
                     drag(c.translated(0.0f, -30.0f));
                     drag(c.translated(0.0f, -80.0f));
                     pressedAt = c;
                 },
                 [this]() {
                     drag(pressedAt.translated(0.0f, -100.0f));
                     release(pressedAt.translated(0.0f, -100.0f));
                 } };
    }

    // Up arrow on note B, selected by a click.
    Gesture nudge()
    {
        return { "nudge a note up",
                 [this]() {
                     setMode(EditMode::Select);
                     click(centreOf(note(1)));
                     key(juce::KeyPress::upKey, 0, {}, false);
                 },
                 []() {} };
    }

    void interrupt(Interruption what)
    {
        switch (what)
        {
            case Interruption::ToggleDraw: key('d', 'd', {}, true); break;
            case Interruption::Escape: key(juce::KeyPress::escapeKey, 0, {}, true); break;
            case Interruption::Undo: key('z', 0, juce::ModifierKeys::commandModifier, true); break;
            case Interruption::Redo:
                key('z', 0, juce::ModifierKeys(juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier),
                    true);
                break;
        }
    }

    // Undoes every step, checks the start comes back, redoes them all and checks the end does.
    void expectRoundTrip(const State& start, int steps)
    {
        const auto end = State::of(*project());
        int undone = 0;
        while (history().canUndo() && undone < 50)
        {
            key('z', 0, juce::ModifierKeys::commandModifier, false);
            ++undone;
        }
        EXPECT_EQ(undone, steps) << "undo steps in the history";
        EXPECT_EQ(State::diffIgnoringMarks(State::of(*project()), start), "") << "after undoing everything";
        for (int i = 0; i < undone; ++i)
            key('z', 0, juce::ModifierKeys(juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier),
                false);
        EXPECT_EQ(State::diffIgnoringMarks(State::of(*project()), end), "") << "after redoing everything";
    }

    // As after the render the last edit started and a save: no marks, not modified.
    void renderedAndSaved()
    {
        project()->clearAllDirty();
        project()->setModified(false);
    }

    // Takes one undo or redo step and the opposite one, and returns the state between them, marks
    // and all; the state around them is the one before, as rendered and saved.
    State afterOneStep(bool undo)
    {
        const auto before = State::of(*project());
        const juce::ModifierKeys undoMods(juce::ModifierKeys::commandModifier);
        const juce::ModifierKeys redoMods(juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
        key('z', 0, undo ? undoMods : redoMods, false);
        const auto between = State::of(*project());
        key('z', 0, undo ? redoMods : undoMods, false);
        renderedAndSaved();
        EXPECT_EQ(State::diff(State::of(*project()), before), "") << "the step and its opposite";
        EXPECT_NE(State::diffIgnoringMarks(between, before), "") << "the step changed nothing";
        return between;
    }

    void expectNoLooseDrag()
    {
        for (const auto& n : project()->notes)
            EXPECT_EQ(n.pitchOffset, 0.0f) << "a drag offset was left on a note";
        EXPECT_FALSE(roll().getCurrentHandler()->isActive());
    }

    juce::Point<float> pressedAt;
    float strokeFrom = 0.0f;
    float strokeMidi = 0.0f;
};
} // namespace

// Switching the mode while the button is held ends the running gesture: Escape and D cancel it,
// the release changes nothing more, and the history holds only the gesture before it. The
// cancelled gesture leaves no render mark and does not make the project unsaved.
TEST_F(RollGestures, ModeSwitchDuringAGestureCancelsIt)
{
    struct Case
    {
        Gesture first, interrupted;
        Interruption key;
        int steps; // in the history afterwards
    };
    const Case cases[] = {
        { stroke(100.0f, 65.0f), stroke(105.0f, 63.0f), Interruption::Escape, 1 },
        { stroke(100.0f, 65.0f), stroke(105.0f, 63.0f), Interruption::ToggleDraw, 1 },
        { noteDrag(1), noteDrag(1), Interruption::ToggleDraw, 1 },
        { multiDrag(), multiDrag(), Interruption::ToggleDraw, 1 },
        { tiltDrag(), tiltDrag(), Interruption::ToggleDraw, 1 },
        // A split is done at the press: the second one stays, the key has nothing to end.
        { split(1), split(2), Interruption::ToggleDraw, 2 },
    };
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE(std::string(c.first.name) + ", then " + c.interrupted.name + ", key "
                         + keyName(c.key));
            freshTake();
            const auto start = State::of(*project());

            c.first.begin();
            c.first.finish();
            renderedAndSaved();
            const auto first = State::of(*project());
            ASSERT_NE(State::diffIgnoringMarks(first, start), "") << "the gesture changed nothing";

            c.interrupted.begin();
            if (&c == &cases[0])
                saveShot("roll-stroke-before-escape.png");
            interrupt(c.key);
            const auto afterKey = State::of(*project());
            c.interrupted.finish();
            EXPECT_EQ(State::diff(State::of(*project()), afterKey), "") << "the release still edited";
            if (c.steps == 1)
            {
                EXPECT_EQ(State::diff(afterKey, first), "") << "the interrupted gesture was kept";
            }
            expectNoLooseDrag();
            expectRoundTrip(start, c.steps);
        }();
}

// Undo while the button is held cancels the running gesture first; the release then records
// nothing, the marks are those the undo alone sets, and redo brings back exactly the step that
// was undone.
TEST_F(RollGestures, UndoDuringAGestureCancelsItFirst)
{
    struct Case
    {
        Gesture first, interrupted;
    };
    const Case cases[] = {
        { stroke(100.0f, 65.0f), stroke(105.0f, 63.0f) },
        { noteDrag(1), noteDrag(1) },
        { multiDrag(), multiDrag() },
        { tiltDrag(), tiltDrag() },
        { nudge(), noteDrag(1) },
        { split(1), dragAppendedPart() },
    };
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE(std::string(c.first.name) + ", then " + c.interrupted.name);
            freshTake();
            const auto start = State::of(*project());

            c.first.begin();
            c.first.finish();
            renderedAndSaved();
            const auto first = State::of(*project());
            ASSERT_NE(State::diffIgnoringMarks(first, start), "") << "the gesture changed nothing";
            const auto undone = afterOneStep(true);

            c.interrupted.begin();
            interrupt(Interruption::Undo);
            c.interrupted.finish();
            EXPECT_EQ(State::diffIgnoringMarks(State::of(*project()), start), "") << "not back at the start";
            EXPECT_EQ(State::diff(State::of(*project()), undone), "") << "not what the undo alone leaves";
            expectNoLooseDrag();
            EXPECT_FALSE(history().canUndo());
            ASSERT_TRUE(history().canRedo()) << "the undone step cannot be redone";
            key('z', 0, juce::ModifierKeys(juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier),
                false);
            EXPECT_EQ(State::diffIgnoringMarks(State::of(*project()), first), "") << "redo did not restore the step";
            expectRoundTrip(start, 1);
        }();
}

// Redo while the button is held cancels the running gesture first, so the step comes back onto
// the curves it was recorded on: a Draw stroke over a note whose split is redone meanwhile
// neither keeps drawing into the note's old curve nor past the end of the halves' curves.
TEST_F(RollGestures, RedoDuringAGestureCancelsItFirst)
{
    struct Case
    {
        Gesture first, interrupted;
    };
    const Case cases[] = {
        { stroke(100.0f, 65.0f), stroke(105.0f, 63.0f) },
        { noteDrag(1), noteDrag(1) },
        { multiDrag(), multiDrag() },
        { tiltDrag(), tiltDrag() },
        { split(1), stroke(95.0f, 65.0f) },
    };
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE(std::string(c.first.name) + ", then " + c.interrupted.name);
            freshTake();
            const auto start = State::of(*project());

            c.first.begin();
            c.first.finish();
            const auto first = State::of(*project());
            key('z', 0, juce::ModifierKeys::commandModifier, false);
            ASSERT_EQ(State::diffIgnoringMarks(State::of(*project()), start), "");
            renderedAndSaved();
            const auto redone = afterOneStep(false);

            c.interrupted.begin();
            interrupt(Interruption::Redo);
            c.interrupted.finish();
            EXPECT_EQ(State::diffIgnoringMarks(State::of(*project()), first), "") << "not the redone step alone";
            EXPECT_EQ(State::diff(State::of(*project()), redone), "") << "not what the redo alone leaves";
            expectNoLooseDrag();
            expectRoundTrip(start, 1);
        }();
}

// A gesture that ends where it began, snaps back to its start, or is cancelled by D, Escape or
// undo changes nothing: no step, no render mark, no F0 dirty range and no modified flag, so an
// export is not refused for a render that will never run. The take starts rendered and saved
// after a nudge of note A, which the undo takes back.
TEST_F(RollGestures, AGestureThatChangesNothingMarksNothing)
{
    enum class End
    {
        ReleaseAtStart,
        SnapBack,
        ToggleDraw,
        Escape,
        Undo
    };
    const char* endNames[] = { "release at the start", "snap back", "D", "Escape", "undo" };
    // Escape ends only a stroke (in Select mode it ends no gesture); the tool does not snap, and
    // a stroke draws at its press.
    struct Kind
    {
        const char* name;
        std::function<juce::Point<float>()> setUp; // selects, and returns the press point
        juce::Point<float> away;
        std::vector<End> ends;
    };
    const Kind kinds[] = {
        { "drag note C",
          [this] {
              setMode(EditMode::Select);
              selectOnly({});
              return centreOf(note(2));
          },
          { 0.0f, -30.0f },
          { End::ReleaseAtStart, End::SnapBack, End::ToggleDraw, End::Undo } },
        { "drag notes B and C",
          [this] {
              setMode(EditMode::Select);
              selectOnly({ 1, 2 });
              return centreOf(note(2));
          },
          { 0.0f, 30.0f },
          { End::ReleaseAtStart, End::SnapBack, End::ToggleDraw, End::Undo } },
        { "drag C's tilt handle",
          [this] {
              setMode(EditMode::Select);
              selectOnly({ 2 });
              return handleCentre(PitchToolHandles::TiltRight);
          },
          { 0.0f, -30.0f },
          { End::ReleaseAtStart, End::ToggleDraw, End::Undo } },
        { "draw over C",
          [this] {
              setMode(EditMode::Draw);
              return atFrame(185.0f, 65.0f);
          },
          { 40.0f, -8.0f },
          { End::ToggleDraw, End::Escape, End::Undo } },
    };
    for (const auto& kind : kinds)
        for (const auto end : kind.ends)
            [&] {
                SCOPED_TRACE(std::string(kind.name) + ", ended by " + endNames[(int) end]);
                freshTake();
                roll().setSnapToSemitoneDrag(end == End::SnapBack);
                setMode(EditMode::Select);
                click(centreOf(note(0)));
                key(juce::KeyPress::upKey, 0, {}, false);
                ASSERT_TRUE(history().canUndo());
                renderedAndSaved();
                const auto before = State::of(*project());
                const auto expected = end == End::Undo ? afterOneStep(true) : before;

                const auto p = kind.setUp();
                press(p);
                if (end == End::SnapBack)
                {
                    // Under half a semitone: the snap puts the notes back where they were.
                    const auto small = p.translated(0.0f, -0.3f * roll().getCoordinateMapper().pixelsPerSemitone);
                    drag(small);
                    EXPECT_TRUE(roll().getCurrentHandler()->isActive()) << "no gesture runs";
                    release(small);
                }
                else
                {
                    drag(p + kind.away * 0.5f);
                    drag(p + kind.away);
                    EXPECT_TRUE(roll().getCurrentHandler()->isActive()) << "no gesture runs";
                    EXPECT_NE(State::diffIgnoringMarks(State::of(*project()), before), "")
                        << "the gesture showed nothing";
                    if (end == End::ReleaseAtStart)
                    {
                        drag(p);
                        release(p);
                    }
                    else
                    {
                        interrupt(end == End::ToggleDraw ? Interruption::ToggleDraw
                                  : end == End::Escape   ? Interruption::Escape
                                                         : Interruption::Undo);
                        drag(p + kind.away * 1.5f);
                        release(p + kind.away * 1.5f);
                    }
                }

                EXPECT_EQ(State::diff(State::of(*project()), expected), "");
                expectNoLooseDrag();
                EXPECT_FALSE(view->getEditorController()->getIncrementalSynthesizer()->isRunning());
                if (end == End::Undo)
                {
                    EXPECT_FALSE(history().canUndo());
                    EXPECT_TRUE(history().canRedo());
                }
                else
                {
                    // Only the nudge is in the history.
                    EXPECT_FALSE(history().canRedo());
                    key('z', 0, juce::ModifierKeys::commandModifier, false);
                    EXPECT_FALSE(history().canUndo()) << "the gesture recorded a step";
                }
            }();
}

// A split appends the right part at the end of the note list; its preview button still plays it
// with its neighbours in time, with or without the analysis's segment chunks.
TEST_F(RollGestures, PreviewButtonOfASplitsRightPartPlaysItsNeighboursInTime)
{
    for (const bool chunks : { false, true })
        [&] {
            SCOPED_TRACE(chunks ? "one segment chunk" : "no segment chunks");
            freshTake();
            if (chunks)
                project()->audioData.segmentChunkRanges = { { 0, frameCount } };
            const auto splitAt = split(1);
            splitAt.begin();
            splitAt.finish();
            ASSERT_EQ(project()->notes.size(), 4u);
            const auto& left = note(1);
            const auto& right = project()->notes.back();
            ASSERT_EQ(left.endFrame, right.startFrame);

            setMode(EditMode::Select);
            move(centreOf(right));
            auto& previewButton = roll().getPreviewButton();
            ASSERT_TRUE(previewButton.isVisible()) << "no preview button over the right part";
            if (! chunks)
                saveShot("roll-preview-button-on-split.png");
            click(previewButton.getBounds().getCentre().toFloat());

            EXPECT_TRUE(roll().isPreviewPlaying()) << "the button played nothing";
            EXPECT_EQ(roll().getPreviewStartFrame(), note(1).startFrame);
            EXPECT_EQ(roll().getPreviewEndFrame(), note(2).endFrame);
            EXPECT_TRUE(view->isPreviewActive());
            view->stop();
        }();
}

// A tilt ramps over the whole note; after a split each half ramps over its own length at the next
// rebuild, so what is drawn changes: both halves are marked for rendering again.
TEST_F(RollGestures, SplittingATiltedNoteMarksBothHalvesForRendering)
{
    freshTake();
    const auto tilt = tiltDrag();
    tilt.begin();
    tilt.finish();
    ASSERT_NE(note(1).tiltLeft, 0.0f);
    // As after the render that the edit started.
    for (auto& n : project()->notes)
        n.dirty = false;

    const auto splitAt = split(1);
    splitAt.begin();
    splitAt.finish();
    ASSERT_EQ(project()->notes.size(), 4u);
    EXPECT_TRUE(note(1).dirty) << "left half";
    EXPECT_TRUE(project()->notes.back().dirty) << "right half";
    EXPECT_FALSE(note(0).dirty);
    EXPECT_FALSE(note(2).dirty);
}

// Drag repaints are paced on the 32-bit millisecond counter, which wraps after 49.7 days: the
// pacing goes on across the wrap.
TEST_F(RollGestures, DragRepaintsGoOnAcrossTheMillisecondCounterWrap)
{
    freshTake();
    juce::uint32 now = 0xffffffffu - 40u;
    roll().setDragClock([&now] { return now; });
    setMode(EditMode::Select);
    const auto c = centreOf(note(1));
    press(c);
    const struct
    {
        juce::uint32 step;
        bool repaints;
    } steps[] = { { 0, true }, { 5, false }, { 20, true }, { 30, true }, { 10, false }, { 16, true } };
    float y = 0.0f;
    juce::uint32 lastRepaint = 0;
    for (const auto& s : steps)
    {
        now += s.step;
        y -= 4.0f;
        drag(c.translated(0.0f, y));
        if (s.repaints)
            lastRepaint = now;
        EXPECT_EQ(roll().getLastDragRepaintMs(), lastRepaint) << "at counter " << now;
    }
    release(c.translated(0.0f, y));
    roll().setDragClock(nullptr);
}

// The tool controller has the first chance at every press, so no handle may lie over any note's
// box: a press on an unselected neighbour right beside the selection selects that neighbour.
TEST_F(RollGestures, NoPitchToolHandleSitsOverANeighboursBox)
{
    freshTake();
    setMode(EditMode::Select);
    click(centreOf(note(1)));
    ASSERT_TRUE(note(1).selected);
    roll().updatePitchToolHandlesFromSelection();
    saveShot("roll-handles-beside-a-neighbour.png");

    const auto& mapper = roll().getCoordinateMapper();
    const auto& handles = roll().getPitchToolHandles().handles;
    EXPECT_FALSE(handles.empty());
    for (const auto& h : handles)
        for (const auto& n : project()->notes)
        {
            const auto box = mapper.getNoteBounds(n);
            const auto p = h.bounds.getCentre();
            const float dx = std::max({ box.getX() - p.x, 0.0f, p.x - box.getRight() });
            const float dy = std::max({ box.getY() - p.y, 0.0f, p.y - box.getBottom() });
            EXPECT_GT(std::hypot(dx, dy), PitchToolHandles::hitRadius)
                << "handle " << (int) h.type << " reaches the box of the note at frame " << n.startFrame;
        }

    // Beside the selection's right end, where its right tilt handle would stand, lies C.
    const auto beside = mapper.getNoteBounds(note(1)).getCentre().withX(mapper.getNoteBounds(note(1)).getRight()
                                                                        + PitchToolHandles::endGap);
    ASSERT_EQ(roll().findNoteAt(beside.x, beside.y), &note(2));
    click(atContent(beside));
    EXPECT_TRUE(note(2).selected) << "the press did not reach the neighbour";
    EXPECT_FALSE(note(1).selected);
    EXPECT_EQ(note(1).tiltRight, 0.0f);
    EXPECT_FALSE(history().canUndo()) << "a click recorded a step";
}

// The dashed base-pitch line is drawn from a cache: every edit that moves a note's pitch must
// drop it, or the line stays where the note was until something else redraws it.
TEST_F(RollGestures, BasePitchLineFollowsSnapsAndHandleEdits)
{
    const auto doubleClick = [this](juce::Point<float> p) {
        settle();
        time += 2000;
        move(p);
        mouse(p, button);
        mouse(p, {});
        mouse(p, button);
        mouse(p, {});
        settle();
    };
    const auto snapshot = [this] {
        return roll().createComponentSnapshot(roll().getLocalBounds(), true, 1.0f);
    };
    const auto differingPixels = [](const juce::Image& a, const juce::Image& b) {
        int count = 0;
        for (int y = 0; y < a.getHeight(); ++y)
            for (int x = 0; x < a.getWidth(); ++x)
                count += a.getPixelAt(x, y) != b.getPixelAt(x, y) ? 1 : 0;
        return count;
    };

    struct Case
    {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> edit;
    };
    const auto tilt = tiltDrag();
    const Case cases[] = {
        { "double-click snap of an off-grid note",
          [this] {
              note(1).midiNote = 64.45f;
              PitchCurveProcessor::rebuildBaseFromNotes(*project());
          },
          [&] { doubleClick(centreOf(note(1))); } },
        { "double-click on a tilt handle",
          [&] {
              tilt.begin();
              tilt.finish();
              roll().invalidateBasePitchCache();
          },
          [&] {
              selectOnly({ 1 });
              doubleClick(handleCentre(PitchToolHandles::TiltLeft));
          } },
        { "drag of a tilt handle", [] {}, [&] {
              tilt.begin();
              tilt.finish();
          } },
    };
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE(c.name);
            freshTake();
            roll().showBasePitch = true;
            c.prepare();
            roll().invalidateBasePitchCache();
            const auto before = snapshot();
            const auto history = State::of(*project());
            c.edit();
            ASSERT_NE(State::diffIgnoringMarks(State::of(*project()), history), "") << "the edit changed nothing";
            const auto shown = snapshot();
            roll().invalidateBasePitchCache();
            const auto fresh = snapshot();
            if (&c == &cases[0])
                saveShot("roll-base-pitch-after-snap.png");
            EXPECT_GT(differingPixels(before, fresh), 0);
            EXPECT_EQ(differingPixels(shown, fresh), 0) << "the base-pitch line was drawn from a stale cache";
            roll().showBasePitch = false;
        }();
}

// A render that falls due while a gesture previews its edit waits for the gesture's end and then
// renders what the gesture left. Started meanwhile, it would read the preview: a gesture that is
// then cancelled, or released where it began, marks nothing, and the half-done drag would stay in
// the take's audio.
TEST_F(RollGestures, ARenderDueDuringAGestureWaitsForItsEndAndRendersWhatItLeft)
{
    auto* controller = view->getEditorController();
    auto* synth = controller->getIncrementalSynthesizer();
    ASSERT_TRUE(controller->getVocoder()->loadModel(vocoder_test::fixture("vocoder_sine.onnx")));
    enum class End
    {
        Release,
        ReleaseAtStart,
        ToggleDraw
    };
    const char* endNames[] = { "release", "release at the start", "D" };
    const struct
    {
        Gesture gesture;
        End end;
    } cases[] = {
        { noteDrag(1), End::Release }, { noteDrag(1), End::ReleaseAtStart }, { noteDrag(1), End::ToggleDraw },
        { multiDrag(), End::Release }, { multiDrag(), End::ToggleDraw },     { tiltDrag(), End::Release },
        { tiltDrag(), End::ToggleDraw },
    };
    struct Hold
    {
        std::atomic<int> merges { 0 };
        Gate gate;
    };
    for (const auto& c : cases)
        [&] {
            SCOPED_TRACE(std::string(c.gesture.name) + ", ended by " + endNames[(int) c.end]);
            freshTake();
            // The recording the renders are composed over.
            project()->audioData.originalWaveform = project()->audioData.waveform;
            auto hold = std::make_shared<Hold>();
            const std::unique_ptr<Hold, void (*)(Hold*)> opener(hold.get(), [](Hold* h) { h->gate.open(); });
            synth->setMergeGate([hold] {
                ++hold->merges;
                hold->gate.wait();
            });

            // A render of an edit of note A is held before its merge; a second edit of A waits
            // for it.
            waitForRenders = false;
            setMode(EditMode::Select);
            click(centreOf(note(0)));
            key(juce::KeyPress::upKey, 0, {}, false);
            ASSERT_TRUE(pumpUntil([&] { return hold->merges.load() == 1; }, 60000));
            key(juce::KeyPress::upKey, 0, {}, false);

            c.gesture.begin();
            ASSERT_TRUE(roll().getCurrentHandler()->isActive()) << "no gesture runs";
            hold->gate.open();
            // The held render ends, and whatever it hands on runs out, while the button is held.
            for (int i = 0; i < 2; ++i)
            {
                ASSERT_TRUE(pumpUntil([&] { return ! synth->isRunning(); }, 60000));
                message_loop::drain();
            }
            EXPECT_EQ(hold->merges.load(), 1) << "a render started while the gesture ran";

            switch (c.end)
            {
                case End::Release: c.gesture.finish(); break;
                case End::ReleaseAtStart:
                    drag(pressedAt);
                    release(pressedAt);
                    break;
                case End::ToggleDraw:
                    interrupt(Interruption::ToggleDraw);
                    c.gesture.finish();
                    break;
            }
            waitForRenders = true;
            settle();
            ASSERT_FALSE(synth->isRunning());
            EXPECT_TRUE(view->getToolbar().isEnabled());

            // A committed edit of note B plays the pitch its curves now give (the sine vocoder
            // follows F0); an edit that came to nothing leaves B's recording as it was.
            const auto& b = note(1);
            const int from = b.startFrame + 8, to = b.endFrame - 8;
            const auto& wave = project()->audioData.waveform;
            const std::vector<float> played = wave.channelSamples(0, from * 512, (to - from) * 512);
            if (c.end == End::Release)
            {
                const auto f0 = project()->getAdjustedF0ForRange(from, to);
                ASSERT_FALSE(f0.empty());
                double expectedHz = 0.0;
                for (float hz : f0)
                    expectedHz += hz;
                expectedHz /= (double) f0.size();
                const double playedHz = vocoder_test::measureFrequency(played, 0, played.size());
                EXPECT_NEAR(1200.0 * std::log2(playedHz / expectedHz), 0.0, 10.0)
                    << "note B plays " << playedHz << " Hz where its curves give " << expectedHz << " Hz";
            }
            else
            {
                const auto& recording = project()->audioData.originalWaveform;
                const std::vector<float> recorded = recording.channelSamples(0, from * 512, (to - from) * 512);
                EXPECT_TRUE(played == recorded)
                    << "note B plays " << vocoder_test::measureFrequency(played, 0, played.size())
                    << " Hz where its recording has " << vocoder_test::measureFrequency(recorded, 0, recorded.size())
                    << " Hz";
            }
            for (const auto& n : project()->notes)
                EXPECT_FALSE(n.dirty) << "a note was left marked";
            synth->setMergeGate({});
        }();
}
