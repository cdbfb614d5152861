// The standalone view in a real window, with its real dialogs, guarding the user's work: a file
// that cannot be opened, unsaved edits before a quit or another open, saves that cannot reach
// their file and exports that would write the wrong audio. File choosers are answered by the test.
// Pictures of the dialogs go to <build>/gallery.

#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "model/SHA256Utils.h"
#include "pianoroll/NoteSplitter.h"
#include "services/AppLogger.h"
#include "style/StyledMessageBox.h"
#include "support/FindComponent.h"
#include "support/Gate.h"
#include "support/Gallery.h"
#include "support/MessageLoop.h"
#include "support/SavedProject.h"
#include "support/ScopedUserFolders.h"
#include "ui/CommandIDs.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#if !JUCE_WINDOWS
 #include <unistd.h>
#endif

namespace
{
using message_loop::drain;
using message_loop::pumpUntil;

constexpr int rate = 44100;

// JUCE's GUI runtime comes from the environment MainViewGuiTest.cpp registers for this executable.

void saveShot(juce::Component& component, const juce::String& name) { gallery::save(component, name); }

// Three sung-like tones with small gaps.
void writeTake(const juce::File& file, int lengthSamples = rate * 3 / 2)
{
    juce::AudioBuffer<float> audio(1, lengthSamples);
    // The loop below writes only the tones. Without this the gaps between them would hold whatever
    // the buffer's memory held.
    audio.clear();
    const float notes[] = { 57.0f, 60.0f, 64.0f };
    double phase = 0.0;
    // With the default 66150 samples each part has 22050: 20050 of tone, then 2000 of silence,
    // about 45 ms. A one-second take gets parts of 14700. A part must be longer than 2000 samples
    // to sound at all.
    const int part = lengthSamples / 3;
    for (int n = 0; n < 3; ++n)
        for (int i = 0; i < part - 2000; ++i)
        {
            const double t = (double) i / rate;
            // The phase counts whole cycles and carries on from note to note. Note 57 is twelve
            // semitones below 69, so it runs at 440 / 2 = 220 Hz and adds about 0.005 of a cycle
            // per sample.
            phase += 440.0 * std::exp2((notes[n] - 69.0) / 12.0) / rate;
            // The smallest of three values: full level, a 20 ms rise and a 20 ms fall. The ramps
            // are 882 samples long, so sample 441 has half the level and the last sample 1/882 of
            // it, which keeps clicks out of the note edges.
            const double envelope = std::min({ 1.0, t / 0.02, (double) (part - 2000 - i) / (0.02 * rate) });
            audio.setSample(0, n * part + i,
                            (float) (0.3 * envelope * std::sin(2.0 * juce::MathConstants<double>::pi * phase)));
        }
    // A FileOutputStream on an existing file appends to it, and the tests write the same take
    // again for each of their cases, so the old file has to go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream once it has been created. Both are destroyed when this function
    // returns, and only then is the header final, so the file must not be read before that.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, 1, 16, {}, 0));
    // A fatal assertion leaves only the function it stands in, so the calling test goes on after a
    // failure here.
    ASSERT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

juce::File fixtureVocoderModel()
{
    // Only builds the path. Whether the model exists and loads shows at the loadModel calls that
    // use it.
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx");
}

// Index 0 is the frontmost modal component, the one that takes the input. Dialogs beneath it come
// into view here once it is closed. Null when nothing is modal.
juce::Component* topModal()
{
    auto* modals = juce::ModalComponentManager::getInstance();
    return modals->getNumModalComponents() > 0 ? modals->getModalComponent(0) : nullptr;
}

// Null both when no dialog is up and when the front one is of another kind, so a notice covered by
// another dialog is not found. Tests poll this while the message loop runs.
StyledMessageBox::StyledMessageDialog* notice()
{
    return dynamic_cast<StyledMessageBox::StyledMessageDialog*>(topModal());
}

// The view puts its questions in a plain AlertWindow and its notices in a StyledMessageDialog. The
// type alone tells them apart, so a test that expects no question is not misled by a notice.
juce::AlertWindow* question()
{
    return dynamic_cast<juce::AlertWindow*>(topModal());
}

// Looks at direct children only and keeps their order, so comparing the result with a list checks
// the order of the buttons as well as their texts.
juce::StringArray buttonsOf(juce::Component& window)
{
    juce::StringArray texts;
    for (auto* child : window.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            texts.add(button->getButtonText());
    return texts;
}

// Searches depth first and returns the first button whose text matches exactly, whether or not it
// is visible or enabled. Null when there is none, which click reports with the text it looked for.
juce::Button* findButton(juce::Component& root, const juce::String& text)
{
    for (auto* child : root.getChildren())
    {
        if (auto* button = dynamic_cast<juce::Button*>(child); button != nullptr && button->getButtonText() == text)
            return button;
        if (auto* found = findButton(*child, text))
            return found;
    }
    return nullptr;
}

// Clicks a button of a dialog and waits until the dialog has gone.
void click(juce::Component& window, const juce::String& text)
{
    // The dialog may be deleted while the loop below pumps messages. The SafePointer turns null
    // then, where a plain reference would dangle.
    juce::Component::SafePointer<juce::Component> safe(&window);
    juce::Button* target = nullptr;
    // A notice is closed through its box's own OK button and the text is ignored. Any other window
    // is searched for a button with the given text.
    if (auto* dialog = dynamic_cast<StyledMessageBox::StyledMessageDialog*>(&window))
        target = &dialog->getBox().getOkButton();
    else
        target = findButton(window, text);
    ASSERT_NE(target, nullptr) << text;
    // triggerClick only posts the click. Nothing happens until messages are pumped, which is why
    // the wait follows.
    target->triggerClick();
    // Deleted or no longer modal both count as gone. The drain afterwards lets the work that the
    // answer queued run, so a caller can look for the next dialog or chooser at once.
    ASSERT_TRUE(pumpUntil([&] { return safe == nullptr || !safe->isCurrentlyModal(); }));
    drain();
}

// What a notice said, copied out before it closes. Both strings stay empty when no notice came in
// time.
struct Shown
{
    juce::String title, message;
};

// Waits for the program's notice, reads it (and saves its picture when named) and closes it with OK.
Shown takeNotice(const juce::String& picture = {}, int timeoutMs = 20000)
{
    // A timeout is not reported here: the empty result makes the caller's check of the title fail,
    // and that check names the case.
    Shown shown;
    if (!pumpUntil([] { return notice() != nullptr; }, timeoutMs))
        return shown;
    // This reference is good only while the dialog is open, so the texts are copied and the
    // picture taken before the click below closes it.
    auto& box = notice()->getBox();
    shown = { box.getTitle(), box.getMessage() };
    if (picture.isNotEmpty())
        saveShot(*notice(), picture);
    click(*notice(), "OK");
    return shown;
}

// Each test gets its own user folders and a standalone view in a real window. The view's requests
// for a file are recorded and left open until the test calls answerChooser, so a test can look at
// the state in between, or prove that no chooser was asked for.
class FileSafetyGui : public ::testing::Test
{
protected:
    FileSafetyGui() { showView(); }

    // Apart from the constructor because a test that destroys the view, as a quit does, calls it
    // again to get a new one for its next case.
    void showView()
    {
        // True asks for the standalone view, which comes with its own controller. The plug-in
        // tests pass false and bind a controller that they own.
        view = std::make_unique<MainComponent>(true);
        // Shuts the sound device down, so the tests do not depend on the machine's audio hardware.
        // The checks on playback look at the view's state, not at sound.
        if (auto* engine = view->getEditorController()->getAudioEngine())
            engine->shutdownAudio();
        // Stands in for the native dialog. The callback is kept and not called, so the view sees a
        // chooser that is still open. Only one is kept: a second request before the first is
        // answered replaces it.
        view->setChooserLauncher([this](juce::FileChooser&, const AudioFileManager::ChooserRequest& request,
                                        AudioFileManager::FileCallback done) {
            chooserRequests.push_back(request);
            pendingChooser = std::move(done);
        });
        view->setBounds(0, 0, 1000, 628);
        // Key presses sent through the window's peer and keyboard focus both need a component that
        // is really on the desktop.
        view->addToDesktop(juce::ComponentPeer::windowAppearsOnTaskbar);
        view->setVisible(true);
        pumpUntil([this] { return view->getPeer() != nullptr && view->isShowing(); });
    }

    ~FileSafetyGui() override
    {
        // A failed assertion can leave a test early with dialogs still open. They are closed front
        // to back while the view is alive, because their callbacks may still use it.
        while (auto* modal = topModal())
        {
            modal->exitModalState(0);
            drain();
        }
        // The view is already null in the test that plays the end of the program.
        if (view != nullptr)
            view->removeFromDesktop();
    }

    // Plays the user's choice in the open chooser. An empty juce::File means the chooser was
    // cancelled. Fails when no chooser is waiting.
    void answerChooser(const juce::File& file)
    {
        ASSERT_TRUE(pendingChooser);
        // The callback leaves the member before it runs, because it may open another chooser, and
        // clearing afterwards would wipe that one. The explicit null is needed since a moved-from
        // std::function has no defined content.
        auto done = std::move(pendingChooser);
        pendingChooser = nullptr;
        done(file);
    }

    // Loading is tracked in two places, the view's progress channel and its controller, and either
    // one counts. A render of an edit is not covered: isSettled adds that.
    bool isBusy() const { return view->getProgressChannel()->isBusy() || view->getEditorController()->isLoading(); }

    // Opens a take the way the user does and waits for its analysis.
    Project& openTake(const juce::File& take)
    {
        // Writes the same audio each time, so every case that opens the take starts from the same
        // recording.
        writeTake(take);
        view->loadAudioFile(take);
        EXPECT_TRUE(pumpUntil([this, take] {
            auto* project = view->getProject();
            return !isBusy() && project != nullptr && project->audioFile == take;
        }, 180000));
        // This reference holds only until another load replaces the project. Tests that open a
        // second file ask the view for its project again.
        auto& project = *view->getProject();
        EXPECT_FALSE(project.notes.empty());
        return project;
    }

    // Renders with the small fixture model: these tests look at when renders run, not their sound.
    void useFixtureVocoder() { ASSERT_TRUE(view->getVocoder()->loadModel(fixtureVocoderModel())); }

    // Nothing loads or renders, and the popup is down.
    bool isSettled() const
    {
        // Stricter than isBusy: the synthesizer must also be idle, the toolbar unlocked and the
        // popup gone. Tests use it to wait for a reopened project whose saved edits are rendered
        // after the load.
        return !isBusy() && !view->getEditorController()->getIncrementalSynthesizer()->isRunning()
               && view->getToolbar().isEnabled() && !popupIsUp();
    }

    // Popup and backdrop are separate components, and one left behind is enough to cover the view,
    // so either counts as up.
    bool popupIsUp() const
    {
        return view->getAnalysisProgressPopup().isVisible() || view->getAnalysisBackdrop().isVisible();
    }

    // Declared before the view so that the redirected folders are in place when the view is built
    // and are still there when it is destroyed.
    ScopedUserFolders folder;
    std::unique_ptr<MainComponent> view;
    // Every request since the test began, oldest first. Empty proves that no chooser was ever
    // asked for, and back() is the latest.
    std::vector<AudioFileManager::ChooserRequest> chooserRequests;
    // Empty whenever no chooser waits for an answer, which the tests check to show that none was
    // opened.
    AudioFileManager::FileCallback pendingChooser;
};
} // namespace

// One good take is opened first, then each case tries a bad file by another route. Since every
// case must leave that take in place, the cases share it and no reopening is needed between them.
TEST_F(FileSafetyGui, AFileThatCannotBeOpenedKeepsTheProjectHidesThePopupAndSaysWhy)
{
    const auto take = folder / "take.wav";
    auto& project = openTake(take);
    // Taken before the failures, so that each case can compare the note count and the length of
    // the audio with the take as it was opened.
    const auto notes = project.notes.size();
    const auto samples = project.audioData.waveform.getNumSamples();

    // A WAV whose header promises a second of samples that the file does not hold.
    const auto damaged = folder / "damaged.wav";
    writeTake(damaged);
    {
        juce::MemoryBlock bytes;
        damaged.loadFileAsData(bytes);
        // Shrinking keeps the first 2000 bytes, header included. The header still promises 66150
        // samples of two bytes, 132300 bytes in all, while fewer than 1000 samples are left.
        bytes.setSize(2000);
        damaged.replaceWithData(bytes.getData(), bytes.getSize());
    }
    const auto text = folder.write("notes.wav", "not audio at all");
    const auto m4a = folder.write("voice.m4a", "....ftypM4A plus no decoder here");
    const auto listing = folder.write("list.txt", "a text file dropped first");
    const auto other = folder / "other.wav";
    writeTake(other);
    // Built and called on the spot. The project itself is valid and its hash matches the text
    // file, so the failure has to come from reading that file as audio.
    const auto unreadableProject = [&] {
        Project saved;
        saved.audioFile = text;
        saved.audioSha256 = SHA256Utils::fileSHA256(text);
        saved.audioData.sampleRate = rate;
        saved.audioData.f0.assign(26, 220.0f);
        saved.notes.emplace_back(0, 26, 57.0f);
        const auto file = folder / "song.vqlm";
        EXPECT_TRUE(ProjectSerializer::saveToFile(saved, file));
        return file;
    }();

    enum class Route { chooser, drop, recent, project };
    const struct
    {
        const char* name;
        Route route;
        juce::File file;    // what the route opens
        juce::File failing; // the file the message names
        const char* reason;
    } cases[] = {
        { "text renamed .wav, chooser", Route::chooser, text, text, "Unsupported or damaged audio file" },
        { "damaged WAV, chooser", Route::chooser, damaged, damaged, "Audio file is shorter than its header claims" },
        { "m4a, recent entry", Route::recent, m4a, m4a, "Unsupported or damaged audio file" },
        { "text file dropped first", Route::drop, listing, listing, "Unsupported or damaged audio file" },
        { "project whose audio cannot be read", Route::project, unreadableProject, text,
          "Unsupported or damaged audio file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Taken anew for each case and compared as one joined string, so a changed order would
        // show as well as an added entry.
        const auto recentBefore = view->getRecentFiles();
        switch (c.route)
        {
            case Route::chooser:
                view->openFile();
                answerChooser(c.file);
                break;
            case Route::drop:
                // The bad file comes first and a good take second. The message must name the
                // first, and the good one must not be opened in its place.
                view->filesDropped({ c.file.getFullPathName(), other.getFullPathName() }, 10, 10);
                break;
            case Route::recent:
                view->openRecentFile(c.file);
                break;
            case Route::project:
                view->openProjectFile(c.file);
                break;
        }

        const auto shown = takeNotice(c.route == Route::chooser ? "file-safety-open-failed.png" : "");
        EXPECT_EQ(shown.title, "Open failed");
        EXPECT_TRUE(shown.message.contains(c.failing.getFullPathName())) << shown.message;
        EXPECT_TRUE(shown.message.contains(c.reason)) << shown.message;
        // The notice can be up before the load has wound down, so the popup is checked only after
        // the view is idle again.
        ASSERT_TRUE(pumpUntil([&] { return !isBusy(); }));
        EXPECT_FALSE(popupIsUp()) << "the popup and its backdrop would eat every click";

        // The take and its analysis are still the ones shown and played.
        auto* current = view->getProject();
        ASSERT_NE(current, nullptr);
        EXPECT_EQ(current->audioFile, take);
        EXPECT_EQ(current->notes.size(), notes);
        EXPECT_EQ(current->audioData.waveform.getNumSamples(), samples);
        // The piano roll keeps a project pointer of its own. It must still be the view's project,
        // or the roll would draw and edit something else than what is played.
        EXPECT_EQ(view->getPianoRoll().getProject(), current);
        EXPECT_EQ(view->getRecentFiles().joinIntoString("\n"), recentBefore.joinIntoString("\n"))
            << "a file that failed is not remembered";

        // The debug log keeps what the user was told.
        juce::StringArray logged;
        logged.addLines(AppLogger::getLogFile().loadFileAsString());
        bool found = false;
        for (const auto& line : logged)
            found = found || (line.contains(c.failing.getFullPathName()) && line.contains(c.reason));
        EXPECT_TRUE(found) << "no line of the log names the refused file and why";
    }
    saveShot(*view, "file-safety-after-failed-open.png");
}

namespace
{
// A real edit: every note a semitone up with the arrow key, then the render it starts.
void editEveryNote(MainComponent& view)
{
    // Selecting comes first because the arrow key moves the selected notes. The command runs
    // synchronously, so the selection is there when the key arrives.
    view.getCommandManager().invokeDirectly(CommandIDs::selectAll, false);
    // Calls the roll directly, so no keyboard focus is needed. A true result means that the roll
    // used the key, which it does only if it accepted the edit.
    ASSERT_TRUE(view.getPianoRoll().keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    // The toolbar is locked while a render runs, so its being enabled again means that the edited
    // notes have been rendered.
    ASSERT_TRUE(pumpUntil([&view] { return view.getToolbar().isEnabled(); }, 60000));
}
} // namespace

// Each row pairs one way of losing the edits with one answer. The outcome is read in three places:
// the project file on disk, the number of times the quit callback ran, and the take that the view
// shows afterwards.
TEST_F(FileSafetyGui, UnsavedEditsAreOfferedForSavingBeforeAQuitOrAnotherOpenReplacesThem)
{
    const auto take = folder / "take.wav";
    const auto other = folder / "other.wav";
    writeTake(other, rate);

    // The ways to leave the project that have to ask first. openTake is not among them: it calls
    // loadAudioFile, which replaces the project without a question.
    enum class Trigger { quit, chooser, drop, recent };
    enum class SaveChooser { none, chooseFile, cancel };
    const struct
    {
        const char* name;
        Trigger trigger;
        bool edited;
        bool savedBefore;
        const char* answer; // the button clicked; null: no question may appear
        SaveChooser saveChooser;
        bool proceeds;
    } cases[] = {
        { "quit, nothing edited", Trigger::quit, false, false, nullptr, SaveChooser::none, true },
        { "quit, Cancel", Trigger::quit, true, false, "Cancel", SaveChooser::none, false },
        { "quit, Don't Save", Trigger::quit, true, false, "Don't Save", SaveChooser::none, true },
        { "quit, Save, never saved", Trigger::quit, true, false, "Save", SaveChooser::chooseFile, true },
        { "quit, Save, chooser cancelled", Trigger::quit, true, false, "Save", SaveChooser::cancel, false },
        { "quit, Save, saved before", Trigger::quit, true, true, "Save", SaveChooser::none, true },
        { "open, Cancel", Trigger::chooser, true, false, "Cancel", SaveChooser::none, false },
        { "drop, Don't Save", Trigger::drop, true, false, "Don't Save", SaveChooser::none, true },
        { "recent, Save, never saved", Trigger::recent, true, false, "Save", SaveChooser::chooseFile, true },
        { "recent, Save, chooser cancelled", Trigger::recent, true, false, "Save", SaveChooser::cancel, false },
    };

    bool pictured = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Edits left by the case before are dropped here without a question, so every row starts
        // from an unedited take that has no project file.
        auto& project = openTake(take);
        // The loop variable is a reference into the array, so the pointer difference is the row's
        // index: the first row gets saved-0.vqlm. The check after the loop relies on this
        // numbering.
        const auto projectFile = folder / (juce::String("saved-") + juce::String((int) (&c - cases)) + ".vqlm");
        if (c.savedBefore)
        {
            view->saveProject();
            answerChooser(projectFile);
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); })); // written on a worker
            ASSERT_TRUE(projectFile.existsAsFile());
        }
        if (c.edited)
            editEveryNote(*view);
        const float editedPitch = project.notes.front().midiNote;
        const auto recentBefore = view->getRecentFiles().joinIntoString("\n");
        // Empty when the file does not exist yet. Comparing with it later shows both that an old
        // file was left alone and that nothing was written to a new one.
        const auto savedBytes = projectFile.loadFileAsString();

        int quits = 0;
        switch (c.trigger)
        {
            // The callback stands for the real exit. It only counts, so the view lives on for the
            // next row, and a quit carried out twice would show as 2.
            case Trigger::quit: view->requestQuit([&quits] { ++quits; }); break;
            case Trigger::chooser:
                view->openFile();
                // The question comes after the file has been chosen: the chooser is answered
                // first, and then the unsaved edits hold the open back.
                answerChooser(other);
                break;
            case Trigger::drop: view->filesDropped({ other.getFullPathName() }, 10, 10); break;
            case Trigger::recent: view->openRecentFile(other); break;
        }

        if (c.answer == nullptr)
        {
            // A question may be posted rather than shown at once, so the messages have to run
            // before its absence means anything.
            drain();
            EXPECT_EQ(question(), nullptr);
        }
        else
        {
            ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000)) << "nothing asked";
            auto& box = *question();
            EXPECT_EQ(box.getName(), "Save changes?");
            EXPECT_EQ(buttonsOf(box), juce::StringArray({ "Save", "Don't Save", "Cancel" }));
            if (!pictured)
                saveShot(box, "file-safety-save-changes.png");
            pictured = true;
            click(box, c.answer);
        }

        if (c.saveChooser == SaveChooser::none)
            EXPECT_FALSE(pendingChooser) << "no chooser for a project that has its file";
        else
        {
            ASSERT_TRUE(pendingChooser);
            // The filter tells the save chooser for a project from the one that opens audio, which
            // was the latest request in the chooser rows until now.
            EXPECT_EQ(chooserRequests.back().filter, "*.vqlm");
            answerChooser(c.saveChooser == SaveChooser::chooseFile ? projectFile : juce::File());
        }
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));

        // A null answer becomes an empty juce::String, so rows without a question count as not
        // saved. A save whose chooser was cancelled writes nothing either.
        const bool saved = juce::String(c.answer) == "Save" && c.saveChooser != SaveChooser::cancel;
        if (saved)
        {
            Project reread;
            ASSERT_TRUE(ProjectSerializer::loadFromFile(reread, projectFile));
            // An exact comparison: the pitch has to survive the trip through the file unchanged.
            EXPECT_EQ(reread.notes.front().midiNote, editedPitch) << "the edit reached the file";
        }
        else
            EXPECT_EQ(projectFile.loadFileAsString(), savedBytes);

        if (c.trigger == Trigger::quit)
        {
            EXPECT_EQ(quits, c.proceeds ? 1 : 0);
            continue;
        }
        if (c.proceeds)
        {
            // An open that waited for the answer goes on by itself. The project is asked for again
            // on each try, because the load replaces it.
            ASSERT_TRUE(pumpUntil([&] { return !isBusy() && view->getProject()->audioFile == other; }, 180000));
            EXPECT_EQ(view->getRecentFiles()[0], other.getFullPathName());
            continue;
        }
        // Gives an open that was wrongly let through the chance to begin, so that the checks below
        // would catch it.
        drain();
        EXPECT_FALSE(isBusy());
        auto* current = view->getProject();
        EXPECT_EQ(current->audioFile, take);
        EXPECT_EQ(current->notes.front().midiNote, editedPitch);
        // Cancelling must leave the project marked as modified, or the next quit would lose the
        // edits without asking.
        EXPECT_TRUE(current->isModified());
        EXPECT_EQ(view->getRecentFiles().joinIntoString("\n"), recentBefore);
    }

    // A project just reopened from its file, its saved edits rendered again, has nothing to save.
    const auto saved = folder / "saved-8.vqlm";
    // Row 8, counted from 0, is "recent, Save, never saved", which wrote this file with its edits.
    // Reordering the rows means changing this number.
    ASSERT_TRUE(saved.existsAsFile());
    view->openProjectFile(saved);
    // The toolbar is part of the condition because the saved edits are rendered after the load.
    // That render must not mark the project as modified.
    ASSERT_TRUE(pumpUntil([&] {
        return !isBusy() && view->getToolbar().isEnabled() && view->getProject()->projectFile == saved;
    }, 180000));
    int quits = 0;
    view->requestQuit([&quits] { ++quits; });
    drain();
    EXPECT_EQ(question(), nullptr);
    EXPECT_EQ(quits, 1);
}

// The view is built as a plug-in editor on an outside controller, and its project is marked as
// modified. The same open that makes the standalone view ask must then go straight through.
TEST_F(FileSafetyGui, APluginViewNeverAsks)
{
    // The view uses this controller without owning it, so the controller is declared first and
    // outlives the view.
    EditorController controller(false);
    auto plugin = std::make_unique<MainComponent>(false);
    plugin->bindBackendController(&controller);
    plugin->setChooserLauncher([this](juce::FileChooser&, const AudioFileManager::ChooserRequest& request,
                                      AudioFileManager::FileCallback done) {
        chooserRequests.push_back(request);
        pendingChooser = std::move(done);
    });
    auto& project = *controller.getProject();
    // The flag set below is what would raise the question in the standalone view. One second of
    // audio makes the project more than an empty one.
    project.audioData.waveform.setSize(1, rate);
    project.audioData.sampleRate = rate;
    project.setModified(true);

    const auto other = folder / "other.wav";
    writeTake(other, rate);
    plugin->openFile();
    answerChooser(other);
    drain();
    EXPECT_EQ(question(), nullptr) << "the host keeps the plug-in's state";
    // isBusy looks at the fixture's own view, so the same two conditions are spelled out for this
    // controller and this view.
    ASSERT_TRUE(pumpUntil([&] { return !controller.isLoading() && !plugin->getProgressChannel()->isBusy(); }, 180000));
    EXPECT_EQ(controller.getProject()->audioFile, other);
    // The view goes before the controller it is bound to.
    plugin.reset();
}

// The project is saved once, its folder is taken away and the next save has to fail. Each way of
// breaking the path is tried from the save command and from the question before a quit, and one
// row of each pair then saves elsewhere while the other cancels.
TEST_F(FileSafetyGui, ASaveThatCannotReachItsFileOffersAnotherAndLeavesTheOldOneAlone)
{
    const auto take = folder / "take.wav";
    // Two ways to lose the path: the parent folder does not exist, or its name now belongs to a
    // plain file, so that the folder cannot simply be created again.
    enum class Breakage { folderRenamed, folderReplacedByAFile };
    const struct
    {
        const char* name;
        Breakage breakage;
        bool quitting; // the save comes from the question before a quit, not from the save command
        const char* answer;
    } cases[] = {
        { "folder renamed, Save As", Breakage::folderRenamed, false, "Save As..." },
        { "folder replaced by a file, Cancel", Breakage::folderReplacedByAFile, false, "Cancel" },
        { "quitting, folder renamed, Save As", Breakage::folderRenamed, true, "Save As..." },
        { "quitting, folder replaced by a file, Cancel", Breakage::folderReplacedByAFile, true, "Cancel" },
    };

    bool pictured = false;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto index = juce::String((int) (&c - cases));
        const auto songs = folder.makeFolder("songs-" + index);
        const auto first = songs.getChildFile("take.vqlm");
        auto& project = openTake(take);
        view->saveProject();
        answerChooser(first);
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); })); // written on a worker
        ASSERT_TRUE(first.existsAsFile());
        // The old project's text before the edit. It is compared at the end with the file in its
        // moved folder, since a failed save must not touch what was written before.
        const auto firstBytes = first.loadFileAsString();

        // The file's folder goes away; what was written stays where it now is.
        const auto moved = folder / ("moved-" + index);
        ASSERT_TRUE(songs.moveFileTo(moved));
        if (c.breakage == Breakage::folderReplacedByAFile)
            folder.write("songs-" + index, "a file where the folder was");
        // The edit comes after the first save, so the failing save has something to lose.
        editEveryNote(*view);
        const float editedPitch = project.notes.front().midiNote;

        int quits = 0;
        if (c.quitting)
        {
            view->requestQuit([&quits] { ++quits; });
            ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }));
            // Answers the first question, "Save changes?". The click waits until that window has
            // gone, so the next question found is the one about the failure.
            click(*question(), "Save");
        }
        else
            view->getCommandManager().invokeDirectly(CommandIDs::saveProject, false);

        ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000)) << "the failure offers no other file";
        auto& box = *question();
        EXPECT_EQ(box.getName(), "Save failed");
        EXPECT_EQ(buttonsOf(box), juce::StringArray({ "Save As...", "Cancel" }));
        if (!pictured)
            saveShot(box, "file-safety-save-failed.png");
        pictured = true;
        click(box, c.answer);

        const auto elsewhere = folder / ("elsewhere-" + index + ".vqlm");
        if (juce::String(c.answer) == "Save As...")
        {
            ASSERT_TRUE(pendingChooser);
            EXPECT_EQ(chooserRequests.back().filter, "*.vqlm");
            answerChooser(elsewhere);
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
            Project reread;
            ASSERT_TRUE(ProjectSerializer::loadFromFile(reread, elsewhere));
            EXPECT_EQ(reread.notes.front().midiNote, editedPitch);
            // The project takes the new path as its own, so later saves go there and not back to
            // the lost folder.
            EXPECT_EQ(view->getProject()->projectFile, elsewhere);
            EXPECT_FALSE(view->hasUnsavedChanges());
            // A successful save elsewhere also completes the quit that was waiting for it.
            EXPECT_EQ(quits, c.quitting ? 1 : 0);
        }
        else
        {
            EXPECT_FALSE(pendingChooser);
            EXPECT_FALSE(elsewhere.exists());
            // After Cancel the edits are still counted as unsaved, so the next quit asks about
            // them again.
            EXPECT_TRUE(view->hasUnsavedChanges());
            EXPECT_EQ(quits, 0) << "a save that did not happen cancels the quit";
        }
        EXPECT_EQ(moved.getChildFile("take.vqlm").loadFileAsString(), firstBytes) << "the old file stays as it was";
    }
}

// A save that is still writing when the user quits or opens another file: the quit or open waits
// for it, asks again when it failed or when an edit came in meanwhile, and "Save As..." writes the
// project whose save failed. The save's hash is held until the test has acted.
TEST_F(FileSafetyGui, AQuitOrOpenDuringASaveWaitsForItAndAsksAgainWhenItFailedOrTheProjectChanged)
{
    const auto take = folder / "take.wav";
    const auto other = folder / "other.wav";
    writeTake(other, rate);

    enum class Start { saveCommand, questionSave };
    enum class Then { quit, drop, recent, replacedByALoad };
    enum class During { nothing, edit, folderGone };
    const struct
    {
        const char* name;
        Start start;       // how the held save began: Ctrl+S, or "Save" in the question of the action
        Then then;         // the action that follows it (or, for questionSave, that asked)
        During during;     // what happens while the save is held
        const char* reply; // to the question that follows the save; null: none may appear
        bool proceeds;     // the quit or open is carried out in the end
    } cases[] = {
        { "Ctrl+S, quit, written", Start::saveCommand, Then::quit, During::nothing, nullptr, true },
        { "Ctrl+S, quit, edit meanwhile", Start::saveCommand, Then::quit, During::edit, "Save", true },
        { "Ctrl+S, quit, failed, Save As", Start::saveCommand, Then::quit, During::folderGone, "Save As...", true },
        { "Ctrl+S, quit, failed, Cancel", Start::saveCommand, Then::quit, During::folderGone, "Cancel", false },
        { "Ctrl+S, drop, failed, Save As", Start::saveCommand, Then::drop, During::folderGone, "Save As...", true },
        { "Ctrl+S, take replaced by a load, failed", Start::saveCommand, Then::replacedByALoad, During::folderGone,
          "OK", true },
        { "quit, Save, edit meanwhile", Start::questionSave, Then::quit, During::edit, "Save", true },
        { "recent, Save, edit meanwhile, Don't Save", Start::questionSave, Then::recent, During::edit, "Don't Save",
          true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const auto index = juce::String((int) (&c - cases));
        const auto songs = folder.makeFolder("held-" + index);
        const auto file = songs.getChildFile("take.vqlm");
        const auto elsewhere = folder / ("held-elsewhere-" + index + ".vqlm");
        auto& project = openTake(take);
        view->saveProject();
        answerChooser(file);
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
        editEveryNote(*view);
        const float savedPitch = project.notes.front().midiNote;

        // The hash must be taken again, and the test holds it.
        auto hold = std::make_shared<Gate>();
        auto held = std::make_shared<std::atomic<bool>>(false);
        // The hasher runs on the save's worker. Blocking it there holds the save before the file
        // is written, while the message loop stays free for the quit, open or edit. The flag says
        // that this point was reached.
        view->setAudioHasher([hold, held](const juce::File& audio) {
            held->store(true);
            hold->wait();
            return SHA256Utils::fileSHA256(audio);
        });
        // A stored hash would be used again and the hasher never called, so the save would not
        // stop at the gate.
        project.audioSha256.clear();

        int quits = 0;
        // Carries out the row's action. A load called directly neither asks nor waits for the
        // save, which is how the project can be replaced while its save is still running.
        const auto act = [&] {
            switch (c.then)
            {
                case Then::quit: view->requestQuit([&quits] { ++quits; }); break;
                case Then::drop: view->filesDropped({ other.getFullPathName() }, 10, 10); break;
                case Then::recent: view->openRecentFile(other); break;
                case Then::replacedByALoad: view->loadAudioFile(other); break;
            }
        };
        if (c.start == Start::saveCommand)
        {
            view->getCommandManager().invokeDirectly(CommandIDs::saveProject, false);
            ASSERT_TRUE(pumpUntil([&] { return held->load(); }));
            act();
        }
        else
        {
            act();
            ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000));
            click(*question(), "Save");
            // Only from here on is the save known to be stopped at the gate, so the checks that
            // follow see it half done and not before it has begun.
            ASSERT_TRUE(pumpUntil([&] { return held->load(); }));
        }

        drain();
        EXPECT_EQ(question(), nullptr) << "asked while the save was still writing";
        EXPECT_TRUE(view->isSaving());
        EXPECT_TRUE(view->hasUnsavedChanges()) << "counted as saved before the file was written";
        if (c.then != Then::replacedByALoad)
        {
            EXPECT_EQ(quits, 0) << "the quit did not wait for the save";
            // Compares the address: the very same project object has to be in place, not only one
            // of the same take.
            EXPECT_EQ(view->getProject(), &project) << "the open did not wait for the save";
            EXPECT_TRUE(view->getToolbar().isShowingProgress());
        }
        else
        {
            // The load finishes although the save is still held. The reference to the old project
            // must not be used after this, so the later steps of this row work with values taken
            // before.
            ASSERT_TRUE(pumpUntil([&] { return !isBusy() && view->getProject()->audioFile == other; }, 180000));
        }

        // One nudge was made before the held save and perhaps another during it. If the first left
        // the note at 58, the held save writes 58, and an edit meanwhile makes the latest pitch
        // 59.
        float latestPitch = savedPitch;
        if (c.during == During::edit)
        {
            // A save shows progress but leaves the toolbar enabled, so the wait inside this helper
            // ends with the edit's render and does not need the save to finish.
            editEveryNote(*view);
            latestPitch = project.notes.front().midiNote;
        }
        const auto moved = folder / ("held-moved-" + index);
        if (c.during == During::folderGone)
        {
            // The folder goes while the hash is held, so the save began with a good path and fails
            // only when it comes to write the file.
            ASSERT_TRUE(songs.moveFileTo(moved));
        }
        hold->open();
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));

        // A lambda that returns a value cannot use a fatal assertion, so a failed read is recorded
        // and an empty project comes back.
        const auto readBack = [](const juce::File& written) {
            Project reread;
            EXPECT_TRUE(ProjectSerializer::loadFromFile(reread, written)) << written.getFullPathName();
            return reread;
        };
        if (c.reply == nullptr)
        {
            drain();
            EXPECT_EQ(topModal(), nullptr);
        }
        else if (c.then == Then::replacedByALoad)
        {
            // The project whose save failed has gone: nothing else may be written in its name.
            const auto shown = takeNotice("file-safety-save-failed-project-gone.png");
            // Only a notice with OK is right here. Offering "Save As..." would write the project
            // that is open now, which is another take's.
            EXPECT_EQ(shown.title, "Save failed");
            EXPECT_TRUE(shown.message.contains("no longer open")) << shown.message;
            EXPECT_FALSE(pendingChooser);
        }
        else
        {
            ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000)) << "nothing asked after the save";
            // The two questions mean different things: after a failure the edits have no file yet,
            // while after an edit the file is good but already out of date.
            const bool failed = c.during == During::folderGone;
            EXPECT_EQ(question()->getName(), failed ? "Save failed" : "Save changes?");
            click(*question(), c.reply);
            if (juce::String(c.reply) == "Save As...")
            {
                ASSERT_TRUE(pendingChooser);
                answerChooser(elsewhere);
                ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));
                const auto reread = readBack(elsewhere);
                // The chooser was answered late. What is written must still be the project whose
                // save failed.
                EXPECT_EQ(reread.audioFile, take) << "another take's project was written";
                EXPECT_EQ(reread.notes.front().midiNote, latestPitch);
            }
            else if (juce::String(c.reply) == "Save")
            {
                ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));
            }
        }

        // The first file holds the latest pitch only when the second question was answered with
        // "Save". After "Don't Save", or with no question, it keeps the pitch of the held save.
        if (c.during != During::folderGone)
            EXPECT_EQ(readBack(file).notes.front().midiNote,
                      juce::String(c.reply) == "Save" ? latestPitch : savedPitch);
        else
            EXPECT_FALSE(file.exists());
        // Takes the blocking hasher off again, so the next row's first save runs through.
        view->setAudioHasher({});

        if (c.then == Then::quit)
        {
            EXPECT_EQ(quits, c.proceeds ? 1 : 0);
            if (!c.proceeds)
            {
                // A cancelled "Save failed" calls off the quit and leaves the edits unsaved.
                EXPECT_TRUE(view->hasUnsavedChanges());
            }
            continue;
        }
        if (c.proceeds)
        {
            ASSERT_TRUE(pumpUntil([&] { return !isBusy() && view->getProject()->audioFile == other; }, 180000));
        }
        // Whatever was written elsewhere, it must not carry the audio of the file that was opened
        // next.
        EXPECT_FALSE(elsewhere.exists() && readBack(elsewhere).audioFile == other);
    }
}

namespace
{
// Holds the vocoder's answer before it is merged into the take, until released.
struct RenderHold
{
    // Guards both flags, which the synthesizer's thread and the test's thread share.
    std::mutex mutex;
    std::condition_variable condition;
    bool reached = false, released = false;

    // The returned function holds a shared pointer to this object, so the object lives for as long
    // as the synthesizer keeps the gate, even if the test has left. Callers pass the pointer that
    // owns it.
    std::function<void()> gate(std::shared_ptr<RenderHold> self)
    {
        return [self] {
            std::unique_lock<std::mutex> lock(self->mutex);
            self->reached = true;
            // The predicate covers spurious wake-ups and a release that came before the wait. The
            // limit of 120 seconds lets the worker go in the end if a failing test never releases
            // it.
            self->condition.wait_for(lock, std::chrono::seconds(120), [&] { return self->released; });
        };
    }
    bool isReached()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return reached;
    }
    // The release is permanent: the flag is never reset, so later renders through the same gate
    // pass without stopping.
    void release()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        released = true;
        condition.notify_all();
    }
};
} // namespace

// The export is tried three times: with the empty first project, with an edit whose render is held
// before its merge, and after the merge. The first two must stop before a chooser opens, and the
// third is compared with the audio sample by sample.
TEST_F(FileSafetyGui, AudioExportRefusesWithoutATakeAndWhileTheNewestEditIsNotRendered)
{
    // The program's first, empty project.
    view->getCommandManager().invokeDirectly(CommandIDs::exportAudio, false);
    auto shown = takeNotice("file-safety-export-no-take.png", 5000);
    EXPECT_EQ(shown.title, "Export Failed");
    EXPECT_EQ(shown.message, "No audio to export. Please open an audio file first.");
    EXPECT_TRUE(chooserRequests.empty());
    // Closes what may still be modal once the notice is gone, so the next step starts with no
    // dialog open.
    while (auto* modal = topModal())
    {
        modal->exitModalState(0);
        drain();
    }

    auto& project = openTake(folder / "take.wav");
    // A copy, taken before the edit, so that the exported audio can later be told from the
    // recording.
    const auto recording = project.audioData.originalWaveform;
    auto hold = std::make_shared<RenderHold>();
    auto* synth = view->getEditorController()->getIncrementalSynthesizer();
    synth->setMergeGate(hold->gate(hold));
    view->getCommandManager().invokeDirectly(CommandIDs::selectAll, false);
    ASSERT_TRUE(view->getPianoRoll().keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    // The render has its result but has not merged it: the notes are already a semitone up while
    // the take's audio still holds the old pitch.
    ASSERT_TRUE(pumpUntil([&] { return hold->isReached(); }, 60000));

    view->getCommandManager().invokeDirectly(CommandIDs::exportAudio, false);
    shown = takeNotice("file-safety-export-while-rendering.png", 5000);
    EXPECT_EQ(shown.title, "Export Failed");
    EXPECT_TRUE(shown.message.startsWith("The latest edits have not been rendered yet")) << shown.message;
    EXPECT_TRUE(chooserRequests.empty()) << "stale audio would have been written as complete";
    while (auto* modal = topModal())
    {
        modal->exitModalState(0);
        drain();
    }

    // Once the render is in, the export holds the edited voice.
    hold->release();
    // Both conditions matter: the synthesizer must have stopped and the view must have taken note
    // of it, or the export could be refused again.
    ASSERT_TRUE(pumpUntil([&] { return view->getToolbar().isEnabled() && !synth->isRunning(); }, 60000));
    synth->setMergeGate(nullptr);
    view->getCommandManager().invokeDirectly(CommandIDs::exportAudio, false);
    ASSERT_TRUE(pumpUntil([] { return topModal() != nullptr && findById(*topModal(), "exportButton") != nullptr; }));
    click(*topModal(), "Export");
    ASSERT_TRUE(pendingChooser);
    const auto target = folder / "export.wav";
    answerChooser(target);
    shown = takeNotice({}, 60000);
    EXPECT_EQ(shown.title, "Export Complete");

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(target));
    ASSERT_NE(reader, nullptr);
    const auto& played = view->getProject()->audioData.waveform;
    // A length that differed would also make the sample-by-sample comparison below meaningless, so
    // this check is fatal.
    ASSERT_EQ((int) reader->lengthInSamples, played.getNumSamples());
    juce::AudioBuffer<float> exported(1, played.getNumSamples());
    reader->read(&exported, 0, exported.getNumSamples(), 0, true, false);
    float fromPlayed = 0.0f, fromRecording = 0.0f;
    for (int i = 0; i < played.getNumSamples(); ++i)
    {
        // Keeps the largest difference over the whole take, so that a single wrong stretch cannot
        // be averaged away.
        fromPlayed = std::max(fromPlayed, std::abs(exported.getSample(0, i) - played.getSample(0, i)));
        fromRecording = std::max(fromRecording, std::abs(exported.getSample(0, i) - recording.getSample(0, i)));
    }
    // The limit leaves room for rounding to integer samples: one step of a 16-bit file is 1/32768,
    // about 0.00003.
    EXPECT_LT(fromPlayed, 1.0e-3f) << "the export is the audio the user hears";
    // The tones peak at 0.3, and a shift by a semitone soon drifts out of step with the recording,
    // so the largest difference goes far beyond 0.05. An export of the unedited take would show
    // almost none.
    EXPECT_GT(fromRecording, 0.05f) << "and that holds the edit";
}

// The chooser is answered with the take itself or with another name of the same file. The save
// must be refused by comparing files and not path texts, and the bytes of the recording must not
// change.
TEST_F(FileSafetyGui, AProjectIsNeverSavedOverItsOwnAudioFile)
{
    const auto take = folder / "take.wav";
    struct Case
    {
        const char* name;
        juce::File target;  // what the save chooser is answered with
        const char* answer; // to the refusal
    };
    std::vector<Case> cases = { { "the take itself", take, "Cancel" } };
#if !JUCE_WINDOWS
    // Another name for the same file is the same recording.
    const auto symlink = folder / "link.wav";
    const auto hardLink = folder / "hard.wav";
    cases.push_back({ "a symbolic link to the take", symlink, "Save As..." });
    cases.push_back({ "a hard link to the take", hardLink, "Cancel" });
#endif

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        openTake(take);
#if !JUCE_WINDOWS
        // openTake has just deleted and rewritten the take. A hard link from the row before would
        // still lead to the old file, so both links are made anew after it. The old names go first
        // because link fails on an existing name.
        symlink.deleteFile();
        hardLink.deleteFile();
        ASSERT_TRUE(take.createSymbolicLink(symlink, true));
        ASSERT_EQ(::link(take.getFullPathName().toRawUTF8(), hardLink.getFullPathName().toRawUTF8()), 0);
#endif
        juce::MemoryBlock recording;
        // The whole file is kept, so a change to any byte shows, in the header as well as in the
        // samples.
        ASSERT_TRUE(take.loadFileAsData(recording));
        editEveryNote(*view);

        // A project that was just made from a take has no file of its own, so the save command
        // opens the chooser.
        view->getCommandManager().invokeDirectly(CommandIDs::saveProject, false);
        answerChooser(c.target);
        ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000)) << "the save was not refused";
        auto& box = *question();
        EXPECT_EQ(box.getName(), "Save failed");
        if (&c == &cases.front())
            saveShot(box, "file-safety-save-over-audio.png");
        click(box, c.answer);

        juce::MemoryBlock after;
        ASSERT_TRUE(take.loadFileAsData(after));
        EXPECT_TRUE(after == recording) << "the recording was overwritten";
        const auto elsewhere = folder / "take-project.vqlm";
        if (juce::String(c.answer) == "Save As...")
        {
            answerChooser(elsewhere);
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
            // A refused target does not end the save: the second chooser's answer becomes the
            // project's file.
            EXPECT_EQ(view->getProject()->projectFile, elsewhere);
            EXPECT_FALSE(view->hasUnsavedChanges());
        }
        else
        {
            // The refused path must not stay behind as the project's file, or the next save would
            // go straight to the recording.
            EXPECT_EQ(view->getProject()->projectFile, juce::File());
            EXPECT_TRUE(view->hasUnsavedChanges());
        }
    }
}

// Goes through one project's life in order: fresh, split, saved, undone, saved again, nudged. Each
// step relies on the state left by the one before it.
TEST_F(FileSafetyGui, EveryEditCountsAsUnsavedAndASaveOrAFreshTakeDoesNot)
{
    auto& project = openTake(folder / "take.wav");
    EXPECT_FALSE(view->hasUnsavedChanges()) << "a take just read";

    auto& note = project.notes.front();
    // Splits at the middle frame: a note over frames 10 to 50 would be cut at 30.
    ASSERT_TRUE(view->getPianoRoll().getNoteSplitter().splitNoteAtFrame(&note, (note.startFrame + note.endFrame) / 2));
    EXPECT_TRUE(view->hasUnsavedChanges()) << "a split";

    view->saveProject();
    answerChooser(folder / "take.vqlm");
    ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); })); // saved once the file is written
    EXPECT_FALSE(view->hasUnsavedChanges()) << "just saved";

    // The undo brings back the notes as they were first read, but the file now holds the split, so
    // the project differs from what was saved.
    view->undo();
    EXPECT_TRUE(view->hasUnsavedChanges()) << "an undone split";
    view->saveProject();
    EXPECT_FALSE(pendingChooser) << "saved where it was saved before";
    ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
    EXPECT_FALSE(view->hasUnsavedChanges());

    editEveryNote(*view);
    EXPECT_TRUE(view->hasUnsavedChanges()) << "a nudge";
}

TEST_F(FileSafetyGui, WhileAnotherFileLoadsTheShownTakeTakesNoEdits)
{
    // The shown take stays until the new one is read: an edit made meanwhile would be thrown away
    // with it, and its render would run on a project about to go.
    auto& project = openTake(folder / "take.wav");
    // This edit gives the undo below something to take back. Without it the undo key could change
    // nothing and its check would prove nothing.
    editEveryNote(*view);
    const float pitch = project.notes.front().midiNote;
    auto& roll = view->getPianoRoll();
    roll.grabKeyboardFocus();
    // Keys sent through the window go to the focused component, so without focus the blocked arrow
    // key would pass the test for the wrong reason.
    ASSERT_TRUE(roll.hasKeyboardFocus(false));

    auto& controller = *view->getEditorController();
    Gate read;
    // The hook stops the load at its "read" step, before the new take is in place. The gate is a
    // local held by reference, so the load has to be let go and the hook removed before the test
    // ends.
    controller.setStepHook([&](const juce::String& step) {
        if (step == "read")
            read.wait();
    });
    const auto other = folder / "other.wav";
    writeTake(other, rate);
    view->loadAudioFile(other);
    ASSERT_TRUE(pumpUntil([&] { return controller.isLoading(); }));

    // Sent by way of the window, as a real key press is. Calling the roll's handler directly would
    // skip the checks on focus and on the enabled state.
    view->getPeer()->handleKeyPress(juce::KeyPress(juce::KeyPress::upKey));
    drain();
    EXPECT_EQ(project.notes.front().midiNote, pitch) << "the arrow key reached the take";
    // The undo shortcut is a command, so it goes through the key mappings and not through the
    // roll. The block has to cover both paths.
    view->getCommandManager().getKeyMappings()->keyPressed(juce::KeyPress('z', juce::ModifierKeys::commandModifier, 0),
                                                           view.get());
    drain();
    EXPECT_EQ(project.notes.front().midiNote, pitch) << "the undo reached the take";
    EXPECT_EQ(view->getProject(), &project);

    read.open();
    ASSERT_TRUE(pumpUntil([&] { return !isBusy() && view->getProject()->audioFile == other; }, 180000));
    // Removes the hook's reference to the local gate.
    controller.setStepHook({});
    EXPECT_TRUE(roll.isEnabled());
}

namespace
{
// A saved project over a take written by writeTake, its three notes each raised a semitone and the
// take's pitch stored with it: opened, it renders those notes again and runs no analysis.
juce::File writeEditedProject(const juce::File& take, int lengthSamples)
{
    writeTake(take, lengthSamples);
    auto saved = savedProjectOver(take, lengthSamples, rate);
    // Splits the pitch curve into three equal runs of frames. With 130 frames a part is 43, and
    // the notes span 2 to 41, 45 to 84 and 88 to 127, which leaves small gaps between them.
    const int part = (int) saved.audioData.f0.size() / 3;
    const float pitches[] = { 57.0f, 60.0f, 64.0f };
    for (int n = 0; n < 3; ++n)
    {
        // The pitch is one above originalMidiNote, 58 against 57 for the first note. That
        // difference is the saved edit, which makes the opened project render the note again.
        Note note(n * part + 2, (n + 1) * part - 2, pitches[n] + 1.0f);
        note.originalMidiNote = pitches[n];
        saved.addNote(note);
    }
    // The project lies next to its take under the same name, so takes with different names get
    // different project files.
    const auto file = take.withFileExtension("vqlm");
    EXPECT_TRUE(ProjectSerializer::saveToFile(saved, file));
    return file;
}

// The keys of an edit: select all, a semitone up, then undo.
void pressEditKeys(MainComponent& view)
{
    auto* mappings = view.getCommandManager().getKeyMappings();
    // Select all and undo are commands and go through the key mappings. The arrow key goes to
    // whatever has focus in the window, so the caller must have given that to the roll.
    mappings->keyPressed(juce::KeyPress('a', juce::ModifierKeys::commandModifier, 0), &view);
    view.getPeer()->handleKeyPress(juce::KeyPress(juce::KeyPress::upKey));
    mappings->keyPressed(juce::KeyPress('z', juce::ModifierKeys::commandModifier, 0), &view);
}

// Copies the values, so a list taken earlier can be compared after the project has changed.
std::vector<float> pitchesOf(const Project& project)
{
    std::vector<float> pitches;
    for (const auto& note : project.notes)
        pitches.push_back(note.midiNote);
    return pitches;
}
} // namespace

// Two projects are opened one after the other. The edit keys are pressed while the second one is
// being read, with the first still shown, and again while its saved edits render behind a held
// merge.
TEST_F(FileSafetyGui, WhileAProjectOpensNeitherTheShownTakeNorTheOpeningOneTakesEdits)
{
    // The project route holds edits and playback off as the audio route does: while its take is
    // read an edit would go with the shown take, and while its saved edits render again an edit
    // would take that render's place.
    useFixtureVocoder();
    const auto first = writeEditedProject(folder / "first.wav", rate * 3 / 2);
    const auto second = writeEditedProject(folder / "second.wav", rate * 3 / 2);
    view->openProjectFile(first);
    ASSERT_TRUE(pumpUntil([&] { return isSettled() && view->getProject()->projectFile == first; }, 60000));
    auto& shown = *view->getProject();
    const auto shownPitches = pitchesOf(shown);
    auto& roll = view->getPianoRoll();
    roll.grabKeyboardFocus();
    ASSERT_TRUE(roll.hasKeyboardFocus(false));
    view->play();
    // The first project has to be playing, or the later check that playback stopped would prove
    // nothing.
    ASSERT_TRUE(view->isPlayingNow());

    auto* synth = view->getEditorController()->getIncrementalSynthesizer();
    auto hold = std::make_shared<RenderHold>();
    // Set only after the first project has settled, so the render that it holds is the second
    // project's.
    synth->setMergeGate(hold->gate(hold));
    view->openProjectFile(second);
    // Its take is read on a worker: nothing of it has come back while no message runs.
    EXPECT_FALSE(view->isPlayingNow()) << "the shown take still plays";
    // No messages have run since the open began, so the first project is still the one shown and
    // these keys are aimed at it.
    pressEditKeys(*view);
    EXPECT_EQ(view->getProject(), &shown);
    EXPECT_EQ(pitchesOf(shown), shownPitches) << "an edit reached the take about to be replaced";

    // Reaching the gate means that the second project is in place and its saved edits are being
    // rendered, which is the second stretch where edits must be kept out.
    ASSERT_TRUE(pumpUntil([&] { return hold->isReached(); }, 60000));
    auto& opening = *view->getProject();
    ASSERT_EQ(opening.projectFile, second);
    const auto savedPitches = pitchesOf(opening);
    EXPECT_TRUE(popupIsUp());
    pressEditKeys(*view);
    drain();
    EXPECT_EQ(pitchesOf(opening), savedPitches) << "an edit reached the project while its saved edits render";

    hold->release();
    ASSERT_TRUE(pumpUntil([&] { return isSettled(); }, 60000)) << "the open never ended";
    synth->setMergeGate(nullptr);
    EXPECT_TRUE(roll.isEnabled());
    // A note gets its own waveform from the render, so an empty one would mean that the held
    // render was dropped or left the note out.
    for (const auto& note : opening.notes)
        EXPECT_FALSE(note.synthWaveform.empty()) << "a saved edit was not rendered";
}

TEST_F(FileSafetyGui, AReopenedProjectsPopupEndsWhenAnotherRenderTakesItsPlace)
{
    // A plug-in's host asks for a render whenever it likes: the reopen's own render then ends
    // superseded, and its popup must end with it or the view stays busy for good.
    EditorController controller(false);
    // This view uses the controller's vocoder, so the fixture model is loaded there and not
    // through the helper for the fixture's own view.
    ASSERT_TRUE(controller.getVocoder()->loadModel(fixtureVocoderModel()));
    auto plugin = std::make_unique<MainComponent>(false);
    plugin->bindBackendController(&controller);
    auto* synth = controller.getIncrementalSynthesizer();
    auto hold = std::make_shared<RenderHold>();
    synth->setMergeGate(hold->gate(hold));

    plugin->openProjectFile(writeEditedProject(folder / "take.wav", rate * 3 / 2));
    ASSERT_TRUE(pumpUntil([&] { return hold->isReached(); }, 60000));
    // Asks for a second render while the first is held before its merge, so the first ends as
    // superseded and not as finished.
    plugin->triggerResynthesis();
    // The gate stays open after this, so the newer render passes it too.
    hold->release();
    ASSERT_TRUE(pumpUntil([&] { return !synth->isRunning() && plugin->getToolbar().isEnabled(); }, 60000));
    drain();
    synth->setMergeGate(nullptr);

    EXPECT_FALSE(plugin->getProgressChannel()->isBusy()) << "the popup stays up for good";
    EXPECT_FALSE(plugin->getAnalysisProgressPopup().isVisible());
    EXPECT_FALSE(plugin->getAnalysisBackdrop().isVisible());
    EXPECT_TRUE(plugin->getPianoRoll().isEnabled());
    // Being superseded is a normal end of a render and must not be shown to the user as an error.
    EXPECT_EQ(topModal(), nullptr) << "a render that another took over is no failure";
    for (const auto& note : controller.getProject()->notes)
        EXPECT_FALSE(note.synthWaveform.empty()) << "the newer render left a saved edit out";
    plugin.reset();
}

TEST_F(FileSafetyGui, QuitStopsARunningRenderInsteadOfWaitingForIt)
{
    // The vocoder renders a long take chunk by chunk, for seconds: a quit must stop it rather than
    // hold the window until the take is done. Here the first chunk of the render waits for the
    // test, and no later chunk may start once the quit has been answered.
    const auto file = writeEditedProject(folder / "long.wav", rate * 8); // a render of two chunks
    const struct
    {
        const char* name;
        bool edit;          // quit during an edit's render, else during the reopen's own render
        const char* answer; // to "Save changes?"; null: nothing to ask
    } cases[] = {
        { "during a reopened project's render", false, nullptr },
        { "Don't Save during an edit's render", true, "Don't Save" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The row before ended by destroying the view, so this one starts with a new window. The
        // project file is still in the test's folder.
        if (view == nullptr)
            showView();
        useFixtureVocoder();
        // Shared with the hook, which runs on the render's thread and can outlast the row. The
        // flags and the counter are atomic because the test reads them from its own thread.
        struct Chunks
        {
            std::atomic<bool> armed { false }, holding { false };
            std::atomic<int> started { 0 };
            Gate first;
        };
        auto chunks = std::make_shared<Chunks>();
        view->getVocoder()->setChunkHook([chunks](std::size_t chunk) {
            // While not armed, chunks pass uncounted. In the row with an edit this lets the
            // reopened project's own render finish first.
            if (!chunks->armed)
                return;
            // Counted before the wait, so the held first chunk already makes 1 and any later chunk
            // would make it 2.
            ++chunks->started;
            if (chunk == 0)
            {
                chunks->holding = true;
                chunks->first.wait();
            }
        });

        // Set before the open, because the render of the saved edits starts on its own once the
        // project is read.
        chunks->armed = !c.edit;
        view->openProjectFile(file);
        if (c.edit)
        {
            ASSERT_TRUE(pumpUntil([&] { return isSettled() && view->getProject()->projectFile == file; }, 60000));
            chunks->armed = true;
            view->getCommandManager().invokeDirectly(CommandIDs::selectAll, false);
            ASSERT_TRUE(view->getPianoRoll().keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
        }
        ASSERT_TRUE(pumpUntil([&] { return chunks->holding.load(); }, 60000));

        int quits = 0;
        view->requestQuit([&quits] { ++quits; });
        if (c.answer != nullptr)
        {
            ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 10000)) << "nothing asked";
            click(*question(), c.answer);
        }
        // The first chunk is still held here, so the render cannot have ended. A quit already
        // carried out shows that it did not wait.
        EXPECT_EQ(quits, 1) << "the quit waited for the render";

        // The program ends: the window and everything in it go.
        chunks->first.open();
        view->removeFromDesktop();
        // The chunk was released just before, so the render's thread is free to end while the view
        // is taken down. If the quit had not stopped the render, it would now go on to the second
        // chunk.
        view.reset();
        EXPECT_EQ(chunks->started.load(), 1) << "the render went on after the quit";
    }
}

// An export still writing when the user quits: the program ends once the file is complete, and a
// failed export is said and keeps the program open.
TEST_F(FileSafetyGui, AQuitDuringAnAudioExportWaitsForTheFile)
{
    openTake(folder / "take.wav");
    // The second row's target is a folder that carries the name of a WAV file, so no file can be
    // written there and the export fails.
    const struct
    {
        const char* name;
        juce::File target;
        const char* title; // of the notice that ends the export
        bool quits;
    } cases[] = {
        { "written", folder / "export.wav", "Export Complete", true },
        { "failed", folder.makeFolder("taken.wav"), "Export Failed", false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        view->getCommandManager().invokeDirectly(CommandIDs::exportAudio, false);
        ASSERT_TRUE(pumpUntil([] { return topModal() != nullptr && findById(*topModal(), "exportButton") != nullptr; }));
        click(*topModal(), "Export");
        answerChooser(c.target);

        int quits = 0;
        view->requestQuit([&quits] { ++quits; });
        // Checked before any message has run: the quit must be held back by the call itself.
        EXPECT_EQ(quits, 0) << "the export's worker would be cut off by the exit";
        const auto shown = takeNotice({}, 60000);
        EXPECT_EQ(shown.title, c.title);
        // The quit that was held goes on only after the notice has been closed, so its callback
        // needs the messages to run.
        drain();
        EXPECT_EQ(quits, c.quits ? 1 : 0);
        if (c.quits)
        {
            juce::AudioFormatManager formats;
            formats.registerBasicFormats();
            std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(c.target));
            ASSERT_NE(reader, nullptr);
            // A file cut off by an early exit would be shorter than the take.
            EXPECT_EQ((int) reader->lengthInSamples, view->getProject()->audioData.waveform.getNumSamples());
        }
    }
}

// Without the vocoder model the saved edits of a reopened project cannot be rendered: the export
// says so instead of writing the unedited recording as complete or asking to wait for a render
// that never comes (an edit made later leaves the same marks; the controller finds the build's
// model by itself, so that path is not driven here).
TEST_F(FileSafetyGui, WithoutTheVocoderModelTheExportRefusesAndSaysTheModelIsMissing)
{
    const auto take = folder / "take.wav";
    writeTake(take);
    // Points the search for the model at a file that was never written, so the view finds no
    // vocoder.
    view->setVocoderModelLocator([this] { return folder / "no-vocoder.onnx"; });
    Project saved;
    saved.audioFile = take;
    saved.audioSha256 = SHA256Utils::fileSHA256(take);
    saved.audioData.sampleRate = rate;
    // One frame covers 512 samples: 66150 / 512 is 129 in whole numbers, plus one makes 130
    // frames, enough for notes that end at frame 100.
    const int frames = rate * 3 / 2 / 512 + 1;
    saved.audioData.f0.assign((size_t) frames, 220.0f);
    saved.audioData.voicedMask.assign((size_t) frames, true);
    // Two semitones above its original pitch, so it needs a render. The second note has no edit,
    // and this one alone is enough to make the recording differ from the project.
    Note raised(10, 40, 59.0f);
    raised.originalMidiNote = 57.0f;
    saved.addNote(raised);
    saved.addNote(Note(60, 100, 60.0f));
    const auto file = folder / "song.vqlm";
    ASSERT_TRUE(ProjectSerializer::saveToFile(saved, file));

    view->openProjectFile(file);
    // The missing model is announced when the project opens. It has to be answered before the load
    // can be waited for.
    ASSERT_TRUE(pumpUntil([] { return question() != nullptr; }, 60000));
    EXPECT_EQ(question()->getName(), "Missing model file");
    click(*question(), "OK");
    ASSERT_TRUE(pumpUntil([&] { return !isBusy() && view->getProject()->projectFile == file; }, 60000));

    view->getCommandManager().invokeDirectly(CommandIDs::exportAudio, false);
    const auto shown = takeNotice("file-safety-export-no-vocoder.png", 5000);
    EXPECT_TRUE(chooserRequests.empty());
    EXPECT_EQ(shown.title, "Export Failed") << "the unedited recording would be written as the edited project";
    EXPECT_TRUE(shown.message.contains("vocoder model is missing")) << shown.message;
    EXPECT_FALSE(shown.message.contains("rendering has finished")) << "no render will ever finish";
}

// The toolbar's bar shows while any of its actions runs: a render that ends during a save leaves
// it up for the save, and a save that ends during a render leaves it up for the render, which
// also keeps the toolbar locked until it ends.
TEST_F(FileSafetyGui, TheToolbarShowsProgressUntilEveryRunningActionHasEnded)
{
    const auto take = folder / "take.wav";
    // The render and the save are both held at once and then let go in either order, so each gets
    // its turn as the last action still running.
    for (const bool renderEndsFirst : { true, false })
    {
        SCOPED_TRACE(renderEndsFirst ? "the render ends first" : "the save ends first");
        auto& project = openTake(take);
        useFixtureVocoder();
        const auto file = folder / (renderEndsFirst ? "render-first.vqlm" : "save-first.vqlm");
        // The first save gives the project a file, so the save command further down starts without
        // a chooser.
        view->saveProject();
        answerChooser(file);
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));

        auto render = std::make_shared<RenderHold>();
        // Not an owner: its deleter only opens the hold. When the test leaves early through a
        // failed assertion, this frees the waiting render while the shared pointer still keeps the
        // object alive.
        const std::unique_ptr<RenderHold, void (*)(RenderHold*)> renderOpener(render.get(),
                                                                             [](RenderHold* h) { h->release(); });
        auto* synth = view->getEditorController()->getIncrementalSynthesizer();
        synth->setMergeGate(render->gate(render));
        view->getCommandManager().invokeDirectly(CommandIDs::selectAll, false);
        ASSERT_TRUE(view->getPianoRoll().keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
        ASSERT_TRUE(pumpUntil([&] { return render->isReached(); }, 60000));

        auto save = std::make_shared<Gate>();
        // The same guard for the save, so that its worker is not left waiting inside the hasher.
        const std::unique_ptr<Gate, void (*)(Gate*)> saveOpener(save.get(), [](Gate* g) { g->open(); });
        auto hashing = std::make_shared<std::atomic<bool>>(false);
        view->setAudioHasher([save, hashing](const juce::File& audio) {
            hashing->store(true);
            save->wait();
            return SHA256Utils::fileSHA256(audio);
        });
        // With the stored hash gone the save has to call the hasher, which is where it is held.
        project.audioSha256.clear();
        view->getCommandManager().invokeDirectly(CommandIDs::saveProject, false);
        ASSERT_TRUE(pumpUntil([&] { return hashing->load(); }));
        EXPECT_TRUE(view->getToolbar().isShowingProgress());

        // An idle synthesizer alone could also mean that the render was cancelled. The cleared
        // dirty mark on the note shows that its result reached the project.
        const auto renderEnded = [&] { return !synth->isRunning() && !project.notes.front().dirty; };
        if (renderEndsFirst)
        {
            render->release();
            ASSERT_TRUE(pumpUntil(renderEnded, 60000));
            drain();
            // Confirms that the save is still held, so the progress bar seen next can only belong
            // to it.
            EXPECT_TRUE(view->isSaving());
            EXPECT_TRUE(view->getToolbar().isShowingProgress()) << "the save's progress went with the render";
            save->open();
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));
        }
        else
        {
            save->open();
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));
            drain();
            // Confirms that the render is still held. A bar that only the save had kept up would
            // be gone by now.
            EXPECT_TRUE(synth->isRunning());
            EXPECT_TRUE(view->getToolbar().isShowingProgress()) << "the render's progress went with the save";
            EXPECT_FALSE(view->getToolbar().isEnabled()) << "the toolbar was unlocked during the render";
            render->release();
            ASSERT_TRUE(pumpUntil(renderEnded, 60000));
        }
        drain();
        EXPECT_FALSE(view->getToolbar().isShowingProgress());
        EXPECT_TRUE(view->getToolbar().isEnabled());
        // Both hooks are removed so that the second round opens and saves its take without being
        // held.
        view->setAudioHasher({});
        synth->setMergeGate(nullptr);
    }
}
