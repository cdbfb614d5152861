// The main view's commands and file actions, headless, with the choosers and dialogs replaced by
// recorders: command flags and Escape, the recent list and its menu, drops, save, audio and MIDI
// export read back, and the decisions of a project open.

#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "model/Project.h"
#include "model/PitchUndoManager.h"
#include "model/ProjectSerializer.h"
#include "model/SHA256Utils.h"
#include "support/ForkedChild.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/SavedProject.h"
#include "support/ScopedUserFolders.h"
#include "support/TemporaryFolder.h"
#include "ui/CommandIDs.h"
#include "ui/MainComponent.h"
#include "ui/MainViewFactory.h"
#include "ui/MenuHandler.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
using message_loop::drain;
using message_loop::pumpUntil;

// The generated takes, the project fields and the export source share this rate, so the sample
// counts expected below follow from the seconds alone: 0.3 s is 13230 samples, 0.5 s is 22050.
constexpr int rate = 44100;

// Builds a mono sine with a peak of 0.3, which leaves headroom when it is written as 16-bit
// samples. The length is cut to whole samples by the cast, and the buffer starts at phase zero.
juce::AudioBuffer<float> tone(double seconds, float hz = 220.0f)
{
    juce::AudioBuffer<float> audio(1, (int) (seconds * rate));
    for (int i = 0; i < audio.getNumSamples(); ++i)
        audio.setSample(0, i, 0.3f * std::sin(juce::MathConstants<float>::twoPi * hz * (float) i / (float) rate));
    return audio;
}

// Writes 16-bit mono at the shared rate. The file is complete when the function returns, because
// the writer's destructor finishes the header and flushes. A failed ASSERT in here leaves this
// helper but not the test that called it.
void writeWav(const juce::File& file, const juce::AudioBuffer<float>& audio)
{
    // A FileOutputStream opened on an existing file starts at its end, so without this a second
    // write would append a whole WAV behind the old one.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer takes over the raw stream once it is created, so nothing here deletes the stream.
    std::unique_ptr<juce::AudioFormatWriter> writer(
        wav.createWriterFor(new juce::FileOutputStream(file), rate, 1, 16, {}, 0));
    ASSERT_NE(writer, nullptr);
    writer->writeFromAudioSampleBuffer(audio, 0, audio.getNumSamples());
}

// Gives each test its own folders, message manager and recorders. A test makes views through
// makeView, reads what they would have shown from alerts and chooserRequests, and plays the user
// through nextAnswer and answerChooser. The recorders belong to the fixture and not to a view, so
// two views made in one test write to the same lists.
class MainViewFileActionsTest : public ::testing::Test
{
protected:
    // Makes a view with no window, audio device or dialog behind it. True gives the standalone
    // application's view, which has a controller and a project from the start; false gives the
    // plugin's, which gets them through bindBackendController.
    std::unique_ptr<MainComponent> makeView(bool standalone = true)
    {
        auto view = std::make_unique<MainComponent>(standalone);
        // The plugin's view may have no controller yet, so null is passed over. Where there is an
        // engine its device is closed, and no audio callback runs while a test looks at the
        // playback state.
        if (auto* engine = view->getEditorController() ? view->getEditorController()->getAudioEngine() : nullptr)
            engine->shutdownAudio();
        // Alerts are kept as "title|message" and answered inside the call, so whatever the view
        // does with the answer has begun before the sink returns. A plain notice comes without an
        // answer function, hence the check.
        view->setAlertSink([this](const ViewAlert& alert, ViewAlert::Answer answer) {
            alerts.add(alert.title + "|" + alert.message);
            if (answer)
                answer(nextAnswer);
        });
        // No chooser opens. The request is recorded and its callback kept, so the view stays in
        // the state of waiting for the user until answerChooser is called.
        view->setChooserLauncher([this](juce::FileChooser&, const AudioFileManager::ChooserRequest& request,
                                        AudioFileManager::FileCallback done) {
            chooserRequests.push_back(request);
            pendingChooser = std::move(done);
        });
        return view;
    }

    // Ends the pending chooser as if the user had picked the file. It fails the test when no
    // chooser is waiting.
    void answerChooser(const juce::File& file)
    {
        ASSERT_TRUE(pendingChooser);
        // The slot is emptied before the callback runs, because the callback may ask for another
        // chooser. Clearing it afterwards would throw that new request away.
        auto done = std::move(pendingChooser);
        pendingChooser = nullptr;
        done(file);
    }

    // Declared first so that it is destroyed last: the message manager has to exist for as long as
    // the other members, among them a chooser callback that was not answered.
    const juce::ScopedJuceInitialiser_GUI gui;
    ScopedUserFolders folder;
    juce::StringArray alerts;
    // Passed to each question the sink answers. In the cases below 0 stands for keeping the edits,
    // for cancelling, or for declining to save elsewhere, depending on the question.
    int nextAnswer = 0;
    std::vector<AudioFileManager::ChooserRequest> chooserRequests;
    AudioFileManager::FileCallback pendingChooser;
};

// Asks the view itself for the command's current flags and does not go through the command
// manager, so the answer reflects the view's state at the moment of the call.
bool isActive(MainComponent& view, int id)
{
    juce::ApplicationCommandInfo info(id);
    view.getCommandInfo(id, info);
    return (info.flags & juce::ApplicationCommandInfo::isDisabled) == 0;
}
} // namespace

// Checks the command list, the default keys and the flags of a fresh view, first for the
// application and then for the plugin, where several of them differ.
TEST_F(MainViewFileActionsTest, CommandsAreRegisteredWithTheirKeysAndFlags)
{
    auto view = makeView();
    juce::Array<juce::CommandID> ids;
    view->getAllCommands(ids);
    // The count and both ends pin the list as a whole, so a command that is added, removed or
    // moved to an end has to be followed up here.
    ASSERT_EQ(ids.size(), 17);
    EXPECT_EQ(ids.getFirst(), CommandIDs::openAudio);
    EXPECT_EQ(ids.getLast(), CommandIDs::exitDraw);

    auto& mappings = *view->getCommandManager().getKeyMappings();
    EXPECT_TRUE(mappings.containsMapping(CommandIDs::openAudio, juce::KeyPress('o', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_TRUE(mappings.containsMapping(CommandIDs::quit, juce::KeyPress('q', juce::ModifierKeys::commandModifier, 0)));
    EXPECT_TRUE(mappings.containsMapping(CommandIDs::playPause, juce::KeyPress(juce::KeyPress::spaceKey)));

    // Nothing is loaded, edited or playing and the view is not in draw mode, so these three have
    // nothing to act on.
    EXPECT_FALSE(isActive(*view, CommandIDs::undo));
    EXPECT_FALSE(isActive(*view, CommandIDs::stop));
    EXPECT_FALSE(isActive(*view, CommandIDs::exitDraw));
    EXPECT_TRUE(isActive(*view, CommandIDs::quit));

    // In the plugin undo stays enabled with nothing to undo, unlike in the application above,
    // while quit is disabled and the space key is left unmapped.
    auto plugin = makeView(false);
    EXPECT_FALSE(isActive(*plugin, CommandIDs::quit));
    EXPECT_TRUE(isActive(*plugin, CommandIDs::undo));
    EXPECT_FALSE(isActive(*plugin, CommandIDs::saveProject)) << "no project before the processor binds one";
    EXPECT_FALSE(plugin->getCommandManager().getKeyMappings()->containsMapping(
        CommandIDs::playPause, juce::KeyPress(juce::KeyPress::spaceKey)));
    EXPECT_EQ(plugin->getMenuHandler(), nullptr);
}

// One press of Escape takes one step. With playback running in draw mode, the first press stops
// the playback and keeps the mode, and the second goes back to Select.
TEST_F(MainViewFileActionsTest, EscapeStopsPlaybackFirstAndThenLeavesDrawMode)
{
    auto view = makeView();
    auto& project = *view->getProject();
    project.audioData.waveform = tone(1.0);
    project.audioData.sampleRate = rate;
    view->getEditorController()->getAudioEngine()->loadWaveform(project.audioData.waveform, rate, false);
    view->setEditMode(EditMode::Draw);
    view->play();
    ASSERT_TRUE(view->isPlayingNow());

    auto& mappings = *view->getCommandManager().getKeyMappings();
    // The key goes through the command mappings, as it would from a window. A command started that
    // way is delivered through the message queue, so the loop is drained before the state is read.
    mappings.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey), view.get());
    drain();
    EXPECT_FALSE(view->isPlayingNow());
    EXPECT_EQ(view->getPianoRoll().getEditMode(), EditMode::Draw);

    mappings.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey), view.get());
    drain();
    EXPECT_EQ(view->getPianoRoll().getEditMode(), EditMode::Select);
}

// Runs the list empty, partly filled and past its limit. With 12 files, take0 to take11 are added
// and ten remain, take11 first and take2 last.
TEST_F(MainViewFileActionsTest, RecentListKeepsTenAndTheMenuShowsThemNumbered)
{
    for (const int count : { 0, 3, 12 })
    {
        SCOPED_TRACE(count);
        auto view = makeView();
        for (int i = 0; i < count; ++i)
            view->addRecentFile(folder.write("take" + juce::String(i) + ".wav"));

        auto& menu = *view->getMenuHandler();
        EXPECT_EQ(menu.getMenuBarNames(), juce::StringArray({ "File", "Edit" }));
        // Stays empty when the File menu has no such entry, and the size checks below then fail
        // instead of reading a missing submenu.
        juce::PopupMenu recent;
        const auto fileMenu = menu.getMenuForIndex(0, "File");
        for (juce::PopupMenu::MenuItemIterator it(fileMenu); it.next();)
            if (it.getItem().text == "Recent Files")
                recent = *it.getItem().subMenu;

        std::vector<juce::PopupMenu::Item> items;
        for (juce::PopupMenu::MenuItemIterator it(recent); it.next();)
            items.push_back(it.getItem());
        // An empty list still shows one line, a disabled placeholder, so the submenu is not blank.
        if (count == 0)
        {
            ASSERT_EQ(items.size(), 1u);
            EXPECT_EQ(items[0].text, "No Recent Files");
            EXPECT_FALSE(items[0].isEnabled);
            continue;
        }
        const int shown = std::min(count, 10);
        ASSERT_EQ((int) items.size(), shown);
        EXPECT_EQ(items[0].itemID, CommandIDs::firstRecentFile);
        // The newest file comes first, and a label is the position, two spaces and the full path.
        // With 3 files the first label is "1  " followed by the path of take2.wav.
        EXPECT_EQ(items[0].text, "1  " + (folder / ("take" + juce::String(count - 1) + ".wav")).getFullPathName());
        // The number is whatever stands before the first double space, which gives "3" for 3 files
        // and "10" for 12.
        EXPECT_EQ(items.back().text.upToFirstOccurrenceOf("  ", false, false), juce::String(shown));

        // Reopening a listed file moves it to the top without a duplicate; IDs past the list do nothing.
        view->addRecentFile(folder / "take0.wav");
        // With 3 files take0.wav was last in the list and moves up, so the size stays 3. With 12
        // it had already been pushed out, so it comes in as a new entry, the oldest one leaves and
        // the size stays 10.
        EXPECT_EQ(view->getRecentFiles().size(), shown);
        EXPECT_EQ(view->getRecentFiles()[0], (folder / "take0.wav").getFullPathName());
        juce::File picked;
        menu.onRecentFileSelected = [&](const juce::File& file) { picked = file; };
        // Valid IDs run from firstRecentFile to firstRecentFile + shown - 1. The first call lies
        // past the largest possible list and the second just past the current one, which is the
        // same ID when the list is full. The callback must not run, so picked keeps its default
        // value.
        menu.menuItemSelected(CommandIDs::firstRecentFile + 10, 0);
        menu.menuItemSelected(CommandIDs::firstRecentFile + shown, 0);
        EXPECT_EQ(picked, juce::File());
    }
}

// A file that was listed and then deleted produces one alert naming its path and leaves the list,
// both in memory and in the configuration on disk.
TEST_F(MainViewFileActionsTest, AMissingRecentFileIsReportedAndDropped)
{
    auto view = makeView();
    const auto gone = folder.write("gone.wav");
    view->addRecentFile(gone);
    gone.deleteFile();
    view->openRecentFile(gone);
    EXPECT_EQ(alerts, juce::StringArray("Recent file missing|File not found:\n" + gone.getFullPathName()));
    EXPECT_TRUE(view->getRecentFiles().isEmpty());
    // Reads the stored configuration under the redirected user folders. Removing the entry from
    // memory alone would bring it back at the next start.
    EXPECT_FALSE((folder / "config/Vocalith/config.json").loadFileAsString().contains(gone.getFileName()));
}

TEST_F(MainViewFileActionsTest, DropsAreAcceptedByAnyListedExtensionAndOnlyTheFirstIsOpened)
{
    auto view = makeView();
    // None of these paths exists, so the decision rests on the names. Extensions match in either
    // case, one listed extension among several files is enough, and no files means no interest.
    // Note that .aif is refused.
    const struct
    {
        juce::StringArray paths;
        bool interested;
    } cases[] = {
        { { "/a/take.WAV" }, true },   { { "/a/take.aif" }, false }, { { "/a/p.VQLM" }, true },
        { { "/a/x.txt", "/a/t.wav" }, true }, { {}, false },        { { "/a/t.m4a" }, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(view->isInterestedInFileDrag(c.paths), c.interested) << c.paths.joinIntoString(",");

    // The plugin's view turns down even a path that the application's view would take.
    auto plugin = makeView(false);
    EXPECT_FALSE(plugin->isInterestedInFileDrag({ "/a/take.wav" }));
}

// Follows one project through a save without a file, a failed write, a successful one and a later
// quick save that fails. Each stage starts from the state the previous one left.
TEST_F(MainViewFileActionsTest, SaveAddsTheExtensionAndReportsAFailedWriteInBothPaths)
{
    auto view = makeView();
    auto& project = *view->getProject();
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.2));
    project.audioFile = audio;

    view->saveProject();
    ASSERT_EQ(chooserRequests.size(), 1u);
    // The suggestion is built from the audio file's folder and name, with the extension exchanged:
    // take.wav becomes take.vqlm.
    EXPECT_EQ(chooserRequests[0].initialFile, folder / "take.vqlm");
    view->saveProject();
    EXPECT_EQ(chooserRequests.size(), 1u) << "one chooser at a time";

    // A target inside a regular file cannot be written, even as root.
    const auto blocker = folder.write("blocker");
    // The picked name has no extension, and the alert names song.vqlm, so the extension is added
    // before the write is tried. After the failure the project must not keep the path, or the next
    // save would skip the chooser.
    answerChooser(blocker.getChildFile("song"));
    EXPECT_EQ(alerts, juce::StringArray("Save failed|Could not write the project file:\n"
                                        + blocker.getChildFile("song.vqlm").getFullPathName()
                                        + "\n\nDo you want to save the project to another file?"));
    EXPECT_EQ(project.projectFile, juce::File());

    view->saveProject();
    answerChooser(folder / "song"); // written on a worker
    // The project file and the audio hash are read once the worker is done. The hash was not set
    // by the test, so the save must have filled it in.
    ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
    EXPECT_TRUE((folder / "song.vqlm").existsAsFile());
    EXPECT_EQ(project.projectFile, folder / "song.vqlm");
    EXPECT_EQ(project.audioSha256, SHA256Utils::fileSHA256(audio));

    // The quick save to a file that has become unwritable is reported too.
    project.projectFile = blocker.getChildFile("other.vqlm");
    alerts.clear();
    view->saveProject();
    // Still the two requests of the unnamed saves. The project now has a file, so the quick save
    // opens no chooser, and the answer 0 to the failure's question opens none either. The alert is
    // there when saveProject returns, without pumping the loop.
    EXPECT_EQ(chooserRequests.size(), 2u);
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_TRUE(alerts[0].startsWith("Save failed|"));
}

// Writes half a second in each of the 16 combinations of four formats, two rates and two channel
// counts, and reads every result back. The combinations of one format share a target name, so all
// but the first of them also replace an existing file.
TEST_F(MainViewFileActionsTest, AudioExportReadsBackAtTheChosenRateChannelsAndLength)
{
    const auto source = tone(0.5);
    for (const auto format : { ExportHelper::WAV, ExportHelper::FLAC, ExportHelper::AIFF, ExportHelper::OGG })
        for (const int to : { 22050, 48000 })
            for (const int channels : { 1, 2 })
            {
                SCOPED_TRACE(ExportHelper::getFormatDisplayName(format) + " " + juce::String(to) + " "
                             + juce::String(channels));
                ExportHelper::ExportSettings settings;
                settings.format = format;
                settings.sampleRate = to;
                settings.numChannels = channels;
                // Ogg is asked for 16 bits and the other formats for 24. The depth must be one the
                // format's writer accepts, or no writer is created.
                settings.bitDepth = format == ExportHelper::OGG ? 16 : 24;
                const auto target = folder / ("out." + ExportHelper::getFormatExtension(format));
                // An empty string means success; anything else is the text shown to the user.
                ASSERT_EQ(MainComponent::writeAudioExport(source, rate, settings, target), juce::String());

                juce::AudioFormatManager formats;
                formats.registerBasicFormats();
                std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(target));
                ASSERT_NE(reader, nullptr);
                EXPECT_EQ((int) reader->sampleRate, to);
                EXPECT_EQ((int) reader->numChannels, channels);
                // The length scales with the rates: 22050 source samples at 44100 become 24000 at
                // 48000 and 11025 at 22050.
                const auto expected = std::llround(source.getNumSamples() * (double) to / rate);
                // Rounding may cost the exact formats one sample. Ogg is lossy and works in
                // blocks, so its length gets a much wider margin.
                EXPECT_NEAR((double) reader->lengthInSamples, (double) expected, format == ExportHelper::OGG ? 2048 : 1);
            }
}

// The export must not touch an existing target until it is able to write. The target holds known
// bytes, which are compared after a failure at the writer stage.
TEST_F(MainViewFileActionsTest, AFailedAudioExportLeavesTheOldFileByteIdentical)
{
    const auto target = folder.write("old.wav", "previous bytes");
    const auto before = target.loadFileAsString();
    ExportHelper::ExportSettings settings;
    settings.bitDepth = 12; // no writer for this depth
    const auto message = MainComponent::writeAudioExport(tone(0.1), rate, settings, target);
    EXPECT_EQ(message, "Could not create audio writer for:\n" + target.getFullPathName());
    EXPECT_EQ(target.loadFileAsString(), before);

    // The parent is a regular file, so the target can't be opened at all. This is an earlier
    // failure than the unsupported depth and has its own message.
    const auto inFile = folder.write("plain").getChildFile("x.wav");
    EXPECT_EQ(MainComponent::writeAudioExport(tone(0.1), rate, {}, inFile),
              "Could not open file for writing:\n" + inFile.getFullPathName());
}

// Exports first with no notes, which gives an explanation and no chooser, and then with two notes,
// whose file is parsed again.
TEST_F(MainViewFileActionsTest, MidiExportWritesTheNotesOrExplainsWhyNot)
{
    auto view = makeView();
    view->exportMidiFile();
    EXPECT_TRUE(chooserRequests.empty());
    EXPECT_EQ(alerts, juce::StringArray("Export Failed|No notes to export. Please load an audio file and analyze it first."));

    auto& project = *view->getProject();
    project.notes.emplace_back(0, 100, 60.0f);
    project.notes.emplace_back(100, 200, 64.0f);
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.2));
    project.audioFile = audio;
    alerts.clear();
    view->exportMidiFile();
    ASSERT_EQ(chooserRequests.size(), 1u);
    EXPECT_EQ(chooserRequests[0].initialFile, folder / "take.mid");
    // The name is picked without an extension and the result is expected at notes.mid. The alert
    // is checked straight away, because this export finishes inside the chooser's callback.
    answerChooser(folder / "notes");
    EXPECT_EQ(alerts, juce::StringArray("Export Complete|MIDI exported successfully to:\n"
                                        + (folder / "notes.mid").getFullPathName()));

    juce::MidiFile midi;
    juce::FileInputStream in(folder / "notes.mid");
    ASSERT_TRUE(midi.readFrom(in));
    // Counts over all tracks, so the layout of the tracks doesn't matter. By default isNoteOn is
    // false for velocity zero, so a note end written that way is not counted as a third note.
    int noteOns = 0;
    for (int t = 0; t < midi.getNumTracks(); ++t)
        for (const auto* event : *midi.getTrack(t))
            noteOns += event->message.isNoteOn() ? 1 : 0;
    EXPECT_EQ(noteOns, 2);
}

namespace
{
// A saved project over a take of 0.3 s, with notes and F0 but no audio in the file.
juce::File saveProjectFile(const TemporaryFolder& folder, const juce::File& audio, const juce::String& hash)
{
    Project project;
    project.audioFile = audio;
    project.audioSha256 = hash;
    project.audioData.sampleRate = rate;
    // One F0 value stands for 512 samples, so the take's 13230 samples need 26 frames (25.8
    // rounded up). The note below spans all of them.
    project.audioData.f0.assign(26, 220.0f);
    project.notes.emplace_back(0, 26, 57.0f);
    // The name is fixed, so a second call in the same folder overwrites the first project. A test
    // that needs two moves the first away.
    const auto file = folder / "song.vqlm";
    // EXPECT and not ASSERT, since an ASSERT can't be used in a function that returns a value.
    EXPECT_TRUE(ProjectSerializer::saveToFile(project, file));
    return file;
}
} // namespace

// Opens the same project with five combinations of audio file and stored hash, and checks which
// question comes first and whether the saved edits are installed.
TEST_F(MainViewFileActionsTest, ProjectOpenAsksOnlyWhenTheAudioIsMissingOrChanged)
{
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.3));
    const auto hash = SHA256Utils::fileSHA256(audio);

    // The hash is compared without regard to case, so the upper-case one asks nothing. An empty
    // hash can't confirm the file and is treated like a mismatch. In both of those questions the
    // answer 0 keeps the edits, while for missing audio it cancels the open.
    const struct
    {
        const char* name;
        bool present;
        juce::String storedHash;
        int answer;
        const char* question; // the first question's title, empty for none
        bool reloads;         // the saved edits end up installed
    } cases[] = {
        { "match", true, hash, 0, "", true },
        { "upper case", true, hash.toUpperCase(), 0, "", true },
        { "mismatch, keep edits", true, juce::String::repeatedString("0", 64), 0, "Audio file changed", true },
        { "empty hash, keep edits", true, {}, 0, "Audio file changed", true },
        { "missing, cancel", false, hash, 0, "Audio file missing", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        alerts.clear();
        chooserRequests.clear();
        nextAnswer = c.answer;
        // The missing case names a file that is not created, while the real take stays in the
        // folder beside it.
        const auto named = c.present ? audio : folder / "elsewhere.wav";
        const auto file = saveProjectFile(folder, named, c.storedHash);

        auto view = makeView();
        auto* before = view->getProject();
        const auto recentBefore = view->getRecentFiles().joinIntoString("\n");
        view->openProjectFile(file);
        // The take is hashed on a worker before anything is asked.
        ASSERT_TRUE(pumpUntil([&] { return !alerts.isEmpty() || !view->getProgressChannel()->isBusy(); }, 60000));
        EXPECT_EQ(alerts.isEmpty() ? juce::String() : alerts[0].upToFirstOccurrenceOf("|", false, false),
                  juce::String(c.question));
        if (!c.reloads)
        {
            // A cancelled open keeps the very project object that was there, not an equal copy of
            // it.
            EXPECT_EQ(view->getProject(), before);
            EXPECT_FALSE(view->getProgressChannel()->isBusy());
            EXPECT_EQ(view->getRecentFiles().joinIntoString("\n"), recentBefore) << "a project that was not opened is not remembered";
            continue;
        }
        ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 60000));
        auto& project = *view->getProject();
        EXPECT_EQ(view->getRecentFiles()[0], file.getFullPathName());
        EXPECT_EQ(project.projectFile, file);
        // Where the edits were kept over a mismatch or an empty hash, the project now carries the
        // hash of the file as it is, so a later save does not repeat the question.
        EXPECT_EQ(project.audioSha256, hash);
        EXPECT_EQ(project.notes.size(), 1u);
        EXPECT_EQ(project.audioData.originalWaveform.getNumSamples(), (int) (0.3 * rate));
        EXPECT_FALSE(project.audioData.melSpectrogram.empty());
        EXPECT_FALSE(project.audioData.basePitch.empty()) << "curves rebuilt from the saved F0";
        EXPECT_TRUE(view->getToolbar().isEnabled());
    }
}

// A save whose worker cannot be started (the system refuses another thread) says so and leaves the
// project unsaved, where it ended the program (the previous save's finished worker was moved into
// the new one's function and destroyed with it).
TEST_F(MainViewFileActionsTest, ASaveWhoseWorkerCannotStartSaysSoAndKeepsTheEditsUnsaved)
{
    FORKED_CHILD_REQUIRED();
    if (!forked_child::runsAsRoot())
        GTEST_SKIP() << "refusing the process new threads needs root (it turns the child into another user)";
    auto view = makeView();
    auto& project = *view->getProject();
    project.audioData.waveform.setSize(1, rate);
    project.audioData.waveform.clear();
    project.audioData.sampleRate = rate;
    // Outside the test's folder, which the child's user cannot reach; never written there.
    const auto target = juce::File::getSpecialLocation(juce::File::tempDirectory)
                            .getChildFile("vocalith-unstarted-" + juce::String(::getpid()) + ".vqlm");
    // A first save that succeeds leaves a finished worker in the view. The save in the child must
    // start from that state, not from a view that has not saved yet.
    project.projectFile = folder / "first.vqlm";
    view->saveProject();
    ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
    ASSERT_TRUE((folder / "first.vqlm").existsAsFile());

    project.projectFile = target;
    project.setModified(true);
    alerts.clear();
    // The child works on its own copy of the process, so nothing it does to the view or to alerts
    // is seen here. The returned number is the only way back.
    const auto outcome = forked_child::run([&]() -> std::int64_t {
        if (!forked_child::forbidNewThreads())
            return -1;
        view->saveProject();
        // Packs three answers into bits: 1 for the single failure alert, 2 for edits still
        // unsaved, 4 for a save still counted as running. The wanted result is 1 + 2 = 3.
        return (alerts.size() == 1 && alerts[0].startsWith("Save failed|") ? 1 : 0)
               + (view->hasUnsavedChanges() ? 2 : 0) + (view->isSaving() ? 4 : 0);
    }, std::chrono::seconds(60));
    ASSERT_TRUE(outcome.exited) << "the program ended";
    // Checked before the bits, because -1 has every bit set and would pass the first two of them.
    ASSERT_NE(outcome.value, -1) << "the child could not be kept from starting threads";
    EXPECT_EQ(outcome.value & 1, 1) << "the failure was not said";
    EXPECT_EQ(outcome.value & 2, 2) << "the edits count as saved";
    EXPECT_EQ(outcome.value & 4, 0) << "a save that never started still counts as running";
    EXPECT_FALSE(target.exists());
}

// An hour-long take costs seconds to hash: the open hashes on a worker while the popup is up and
// other opens are refused, and a view closed meanwhile is not reached.
TEST_F(MainViewFileActionsTest, ProjectOpenHashesTheTakeOnAWorkerWhileThePopupIsUp)
{
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.3));
    const auto hash = SHA256Utils::fileSHA256(audio);
    const auto file = saveProjectFile(folder, audio, hash);
    const auto other = folder / "other.wav";
    writeWav(other, tone(0.2));

    for (const bool viewStays : { true, false })
    {
        SCOPED_TRACE(viewStays ? "the view stays" : "the view is closed during the hash");
        auto view = makeView();
        auto* before = view->getProject();
        // The gate and both flags are shared with the hasher, which may still be running on its
        // worker after the view and this round's variables are gone.
        auto hold = std::make_shared<Gate>();
        // -1 means the hasher has not been called, 0 that it ran on a worker and 1 that it ran on
        // the message thread.
        auto onMessageThread = std::make_shared<std::atomic<int>>(-1);
        auto hashed = std::make_shared<std::atomic<bool>>(false);
        view->setAudioHasher([hold, onMessageThread, hashed](const juce::File& take) {
            onMessageThread->store(juce::MessageManager::existsAndIsCurrentThread() ? 1 : 0);
            hold->wait();
            auto digest = SHA256Utils::fileSHA256(take);
            hashed->store(true);
            return digest;
        });
        view->openProjectFile(file);
        ASSERT_TRUE(pumpUntil([&] { return onMessageThread->load() >= 0; })) << "the open did not hash through the seam";
        EXPECT_EQ(onMessageThread->load(), 0);
        EXPECT_TRUE(view->getProgressChannel()->isBusy());
        EXPECT_EQ(view->getProgressChannel()->getText(), "Checking the audio file...");
        // Called by hand so that the popup and the enabled states follow the channel now, without
        // waiting for the timer.
        view->timerCallback();
        EXPECT_TRUE(view->getAnalysisProgressPopup().isVisible());
        EXPECT_FALSE(view->getPianoRoll().isEnabled()) << "the take about to be replaced takes edits";
        // The busy channel makes the view refuse this. The pointer comparison below shows that no
        // project was replaced.
        view->loadAudioFile(other);
        EXPECT_EQ(view->getProject(), before) << "another open ran during the hash";

        if (!viewStays)
        {
            // The view is destroyed while the hasher is still held. Its destructor therefore can't
            // wait for that worker, whose gate opens on the next line.
            view.reset();
            hold->open();
            // The worker's answer finds no view.
            ASSERT_TRUE(pumpUntil([&] { return hashed->load(); }));
            // The flag is set before the hasher hands its digest back, so the loop runs once more
            // to let an answer posted to the closed view arrive.
            drain();
            continue;
        }
        hold->open();
        ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 60000));
        EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");
        EXPECT_EQ(view->getProject()->projectFile, file);
        EXPECT_EQ(view->getProject()->audioSha256, hash);
        EXPECT_TRUE(pumpUntil([&] { return !view->getAnalysisProgressPopup().isVisible(); })); // at the next tick
        EXPECT_TRUE(view->getPianoRoll().isEnabled());
    }
}

// An open walks the whole take on its workers only: while one is held the message thread runs and
// the take on screen stays as it was. What the open lands on must still be what it started over:
// once another project was installed (a captured take) or the view was bound to another
// controller, the open's result is dropped.
TEST_F(MainViewFileActionsTest, AnOpenPreparesTheTakeOnAWorkerAndLandsOnlyOverWhatItStartedOver)
{
    const auto shownTake = folder / "shown.wav";
    writeWav(shownTake, tone(0.5, 330.0f));
    const auto shownFile = folder / "shown.vqlm";
    // Both projects are first written to song.vqlm, so this one has to be renamed before the next
    // is saved.
    ASSERT_TRUE(saveProjectFile(folder, shownTake, SHA256Utils::fileSHA256(shownTake)).moveFileTo(shownFile));
    const auto take = folder / "take.wav";
    writeWav(take, tone(0.3));
    const auto file = saveProjectFile(folder, take, SHA256Utils::fileSHA256(take));

    // The three stages of an open at which the worker can be stopped: loading the project file,
    // hashing its audio, and preparing the take for display and playback.
    enum class HeldAt { reading, hash, preparation };
    enum class Meanwhile { nothing, projectInstalled, otherController };
    const struct
    {
        const char* name;
        HeldAt heldAt;
        Meanwhile meanwhile;
    } cases[] = {
        { "held while preparing", HeldAt::preparation, Meanwhile::nothing },
        { "a project installed while preparing", HeldAt::preparation, Meanwhile::projectInstalled },
        { "a project installed while reading the project file", HeldAt::reading, Meanwhile::projectInstalled },
        { "a project installed while hashing", HeldAt::hash, Meanwhile::projectInstalled },
        { "another controller bound while preparing", HeldAt::preparation, Meanwhile::otherController },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        alerts.clear();
        // Declared before the view so that they outlive it. The view is only bound to a controller
        // and does not own it.
        EditorController controllers[2] { EditorController(false), EditorController(false) };
        // With the models loaded up front the open has no vocoder to load itself, and the stage
        // under test is the one that holds it.
        for (auto& controller : controllers)
            ASSERT_TRUE(controller.getVocoder()->loadModel(
                juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx")));
        auto view = makeView(false);
        view->bindBackendController(&controllers[0]);
        view->openProjectFile(shownFile);
        ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 60000));
        auto* shown = view->getProject();
        ASSERT_NE(shown, nullptr);
        ASSERT_EQ(shown->projectFile, shownFile);
        const auto recentBefore = view->getRecentFiles();
        const auto shownSamples = shown->audioData.waveform.channelSamples(0);

        auto hold = std::make_shared<Gate>();
        auto reached = std::make_shared<std::atomic<bool>>(false);
        // Tells the test that the stage was reached and then blocks. It captures the shared
        // pointers by value, so copies of it stay valid on the worker.
        const auto wait = [hold, reached] {
            reached->store(true);
            hold->wait();
        };
        // Hashing is held through the replaceable hasher. The two other stages are held through
        // the step hook, which is told the name of each step and lets the others pass.
        if (c.heldAt == HeldAt::hash)
            view->setAudioHasher([wait](const juce::File& audio) {
                wait();
                return SHA256Utils::fileSHA256(audio);
            });
        else
            view->setOpenStepHook([wait, step = juce::String(c.heldAt == HeldAt::reading ? "read" : "prepare")](
                                      const juce::String& reached) {
                if (reached == step)
                    wait();
            });
        view->openProjectFile(file);
        // The loop runs while the worker is held: the message thread is free.
        ASSERT_TRUE(pumpUntil([&] { return reached->load(); }, 60000));
        drain();
        // While the worker is held the open counts as running, yet the project and its samples are
        // the ones shown before it began.
        EXPECT_TRUE(view->getProgressChannel()->isBusy());
        EXPECT_EQ(view->getProject(), shown);
        EXPECT_EQ(shown->audioData.waveform.channelSamples(0), shownSamples) << "the take on screen changed";

        const Project* expected = nullptr;
        if (c.meanwhile == Meanwhile::projectInstalled)
        {
            // The raw pointer is taken before ownership moves to the controller. From the
            // installation on, the project that was shown may be gone, so the checks below compare
            // with this pointer instead.
            auto captured = std::make_unique<Project>();
            captured->audioData.waveform = tone(0.2, 440.0f);
            expected = captured.get();
            controllers[0].setProject(std::move(captured));
            view->bindBackendController(&controllers[0]); // as the processor rebinds after installing
        }
        else if (c.meanwhile == Meanwhile::otherController)
        {
            // The view now shows what the second controller holds. The open began over the first
            // one, so its result fits neither.
            view->bindBackendController(&controllers[1]);
            expected = controllers[1].getProject();
        }
        hold->open();
        // A dropped result must still end the busy state, or the view would refuse every later
        // open.
        ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 60000));
        drain();
        EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");
        EXPECT_TRUE(view->getPianoRoll().isEnabled());
        if (c.meanwhile == Meanwhile::nothing)
        {
            ASSERT_NE(view->getProject(), nullptr);
            EXPECT_EQ(view->getProject()->projectFile, file);
            EXPECT_EQ(view->getProject()->audioData.waveform.getNumSamples(), tone(0.3).getNumSamples());
            EXPECT_FALSE(view->getProject()->audioData.melSpectrogram.empty());
            continue;
        }
        EXPECT_EQ(view->getProject(), expected) << "a superseded open landed";
        // With another controller bound, the first one still exists with its old project, and the
        // result must not be put in there behind the view's back.
        EXPECT_EQ(controllers[0].getProject()->projectFile == file, false) << "the open landed in the controller it left";
        EXPECT_EQ(view->getRecentFiles(), recentBefore) << "a superseded open was remembered";
        // The view goes before the controllers it is bound to, and the drain lets messages still
        // queued for it run out while they exist.
        view.reset();
        drain();
    }
}

// The end of an open does no whole-take work on the message thread: a view whose vocoder is not
// loaded yet has the model loaded on the vocoder's worker while the take is prepared, and the open
// lands only after it; the take arrives already searched for NaN and infinity, so the player need
// not search it on this thread.
TEST_F(MainViewFileActionsTest, AnOpenLoadsTheVocoderOnAWorkerAndLandsATakeAlreadySearched)
{
    const auto take = folder / "take.wav";
    // Long enough for the sample store to split it into at least two blocks, which the check
    // further down requires.
    auto audio = tone(3.5);
    writeWav(take, audio);
    const auto file = saveProjectFile(folder, take, SHA256Utils::fileSHA256(take));

    auto view = makeView();
    auto* vocoder = view->getEditorController()->getVocoder();
    ASSERT_FALSE(vocoder->isLoaded());
    // Supplies the small fixture model, so the view finds one to load without an installed model.
    view->setVocoderModelLocator(
        [] { return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx"); });
    auto hold = std::make_shared<Gate>();
    auto reached = std::make_shared<std::atomic<bool>>(false);
    // Holds the open at its vocoder step alone; the other steps pass through.
    view->setOpenStepHook([hold, reached](const juce::String& step) {
        if (step != "vocoder")
            return;
        reached->store(true);
        hold->wait();
    });
    view->openProjectFile(file);
    // The second condition ends the wait early if the open finishes without this step. The result
    // is kept in a variable so that the gate can be opened before an ASSERT leaves the test.
    const bool heldOnAWorker = pumpUntil([&] { return reached->load() || !view->getProgressChannel()->isBusy(); }, 60000);
    hold->open(); // never left shut, whatever failed
    ASSERT_TRUE(heldOnAWorker);
    ASSERT_TRUE(reached->load()) << "the open ended without loading the vocoder on its worker";
    // Still true although the gate is open: the open lands on the message thread, which doesn't
    // get back to its loop before the next pump.
    EXPECT_TRUE(view->getProgressChannel()->isBusy());
    EXPECT_TRUE(view->getProject() == nullptr || view->getProject()->projectFile != file)
        << "the open landed before the vocoder was loaded";

    ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 60000));
    drain();
    EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");
    EXPECT_TRUE(vocoder->isLoaded());
    ASSERT_NE(view->getProject(), nullptr);
    EXPECT_EQ(view->getProject()->projectFile, file);
    const auto& played = view->getProject()->audioData.waveform;
    ASSERT_EQ(played.getNumSamples(), audio.getNumSamples());
    ASSERT_GE(played.blocksOf(0).size(), 2u);
    // Each block carries its own mark, so one block left unsearched is enough to make the player
    // look through samples on the message thread.
    for (size_t i = 0; i < played.blocksOf(0).size(); ++i)
        EXPECT_TRUE(played.isKnownFinite(0, i)) << "block " << i << " was left for the player to search";
    // The engine reports the take's length, which shows that the waveform reached the player and
    // not just the project.
    EXPECT_NEAR(view->getEditorController()->getAudioEngine()->getDuration(), 3.5, 0.01);
}

// The stored hash matches the bytes, so no question comes up and the open fails at decoding. The
// view must then leave the busy state and show exactly one alert, with the path and the reason.
TEST_F(MainViewFileActionsTest, ProjectOpenWithUnreadableAudioLeavesTheBusyStateAndSaysSo)
{
    const auto audio = folder.write("take.wav", "not audio at all");
    const auto file = saveProjectFile(folder, audio, SHA256Utils::fileSHA256(audio));
    auto view = makeView();
    view->openProjectFile(file);
    ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 30000));
    EXPECT_EQ(alerts, juce::StringArray("Open failed|Failed to load project audio:\n" + audio.getFullPathName()
                                        + "\n\nUnsupported or damaged audio file"));
}

// The controller is already loading on behalf of a caller other than the view, so the view's own
// channel is idle. Both kinds of open must ask the controller too, and be refused without touching
// the project or the recent list.
TEST_F(MainViewFileActionsTest, AnOpenWhileTheControllerLoadsForSomeoneElseIsRefused)
{
    auto view = makeView();
    auto& controller = *view->getEditorController();
    Gate read;
    // Keeps the load on its worker at the reading step until the two refused opens have been
    // checked.
    controller.setStepHook([&](const juce::String& step) {
        if (step == "read")
            read.wait();
    });

    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.3));
    bool finished = false;
    // Success and failure both count as finished, because the wait below is only about the load
    // being over.
    controller.loadAudioFileAsync(audio, {}, [&](const SampleBlocks&) { finished = true; },
                                  [&](const juce::String&) { finished = true; });
    ASSERT_TRUE(pumpUntil([&] { return controller.isLoading(); }));

    auto* project = view->getProject();
    view->loadAudioFile(audio);
    view->openProjectFile(saveProjectFile(folder, audio, {}));
    EXPECT_EQ(view->getProject(), project) << "the project under the running load was not reset";
    EXPECT_FALSE(view->getProgressChannel()->isBusy());
    EXPECT_TRUE(view->getRecentFiles().isEmpty());

    read.open();
    // The hook refers to the local gate, so the load has to end and the hook has to be removed
    // before the gate goes out of scope.
    ASSERT_TRUE(pumpUntil([&] { return finished; }, 60000));
    controller.setStepHook({});
}

// Puts something in the audio's place that exists but can't be read as a file. The open must ask
// for the audio without trying to hash it, and the answer is given after the view has been
// destroyed.
TEST_F(MainViewFileActionsTest, ProjectAudioThatIsNoRegularFileCountsAsMissingAndTheQuestionOutlivesTheView)
{
    // A FIFO would block the loader and the hash for ever. Windows file systems have none: a
    // folder under the audio's name stands for "no regular file" there.
    const auto fifo = folder / "take.wav";
#if JUCE_WINDOWS
    ASSERT_TRUE(fifo.createDirectory());
#else
    ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
#endif
    const auto file = saveProjectFile(folder, fifo, juce::String::repeatedString("0", 64));

    auto view = makeView();
    ViewAlert::Answer pending;
    // Replaces the fixture's sink, which answers at once, with one that keeps the question open.
    // The view waits for the user and is not busy meanwhile.
    view->setAlertSink([&](const ViewAlert& alert, ViewAlert::Answer answer) {
        alerts.add(alert.title);
        pending = std::move(answer);
    });
    view->openProjectFile(file);
    ASSERT_TRUE(pumpUntil([&] { return !alerts.isEmpty(); })); // the project file is read on a worker
    EXPECT_EQ(alerts, juce::StringArray("Audio file missing"));
    EXPECT_FALSE(view->getProgressChannel()->isBusy());

    // "Locate Audio" after the view has gone: the box holds only a weak reference.
    view.reset();
    ASSERT_TRUE(pending);
    // The answer 1 would lead to a chooser if the view were there. With the view gone it must do
    // nothing, so no request is recorded.
    pending(1);
    EXPECT_TRUE(chooserRequests.empty());
}

// Loads a take, edits it so that there is a history, and loads a second one over it. Project,
// piano roll and undo history must all change together.
TEST_F(MainViewFileActionsTest, ASecondTakeReplacesAnEditedFirstOneWithItsHistory)
{
    // The first take stays bound, with its edits and history, until the second is read; then
    // nothing may reach into it (run under the address sanitizer too).
    auto view = makeView();
    const auto first = folder / "first.wav";
    const auto second = folder / "second.wav";
    writeWav(first, tone(1.0, 220.0f));
    writeWav(second, tone(0.6, 330.0f));
    const auto loaded = [&](const juce::File& file) {
        // An idle channel alone doesn't tell which take is bound, so the project's audio file is
        // compared as well.
        return pumpUntil([&] {
            return !view->getProgressChannel()->isBusy() && view->getProject()->audioFile == file;
        }, 120000);
    };

    view->loadAudioFile(first);
    ASSERT_TRUE(loaded(first));
    auto& roll = view->getPianoRoll();
    ASSERT_FALSE(view->getProject()->notes.empty());
    // The up key moves the selected notes. Selecting all that the analysis found makes the key
    // press a real edit with an undo step.
    for (auto& note : view->getProject()->notes)
        note.selected = true;
    ASSERT_TRUE(roll.keyPressed(juce::KeyPress(juce::KeyPress::upKey)));
    ASSERT_TRUE(view->getUndoManager()->canUndo());

    view->loadAudioFile(second);
    ASSERT_TRUE(loaded(second));
    auto* project = view->getProject();
    EXPECT_EQ(roll.getProject(), project);
    EXPECT_FALSE(view->getUndoManager()->canUndo()) << "the first take's history went with it";
    EXPECT_FALSE(view->hasUnsavedChanges());
    EXPECT_EQ(view->getRecentFiles()[0], second.getFullPathName());
    // Undo with an empty history must change nothing. A step left over from the first take would
    // point at notes that are gone.
    view->undo();
    EXPECT_EQ(view->getProject(), project);
}

// A saved project opened again sounds as it did before the save: its unedited notes play the
// recording, and a note with new settings and a note whose only edit is a drawn curve are
// rendered again. With a formant shift saved, no note sounds as recorded: every one is rendered.
TEST_F(MainViewFileActionsTest, AReopenedProjectRendersOnlyItsEditedNotes)
{
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(1.0));
    for (const float formantShift : { 0.0f, 3.0f })
    {
        SCOPED_TRACE(testing::Message() << "formant shift " << formantShift);
        auto saved = savedProjectOver(audio, rate, rate);
        // Three notes with ten frames between them: one untouched, one raised from 57 to 59, and
        // one that keeps its pitch of 57 and differs by its curve alone.
        Note unedited(5, 25, 57.0f), raised(35, 55, 59.0f), drawn(65, 85, 57.0f);
        raised.originalMidiNote = 57.0f;
        // The note's pitch and settings are unchanged, so the stroke count is what marks it as
        // edited.
        drawn.drawnStrokeCount = 1;
        // A semitone above the tone's 220 Hz is 220 * 2^(1/12), about 233.08. The range is the
        // drawn note's own frames, 65 up to but not including 85.
        std::fill(saved.audioData.f0.begin() + 65, saved.audioData.f0.begin() + 85, 233.08f); // drawn a semitone up
        for (const auto& note : { unedited, raised, drawn })
            saved.addNote(note);
        saved.formantShift = formantShift;
        const auto file = folder / "song.vqlm";
        ASSERT_TRUE(ProjectSerializer::saveToFile(saved, file));

        auto view = makeView();
        auto* controller = view->getEditorController();
        ASSERT_TRUE(controller->getVocoder()->loadModel(
            juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile("vocoder_sine.onnx")));
        view->openProjectFile(file);
        // Rendering the edited notes runs apart from the open, so both have to be finished before
        // the waveforms are compared.
        ASSERT_TRUE(pumpUntil([&] {
            return !view->getProgressChannel()->isBusy() && !controller->getIncrementalSynthesizer()->isRunning();
        }, 60000));
        drain();
        EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");

        const auto& project = *view->getProject();
        ASSERT_EQ(project.notes.size(), 3u);
        EXPECT_FLOAT_EQ(project.formantShift, formantShift);
        EXPECT_FALSE(project.notes[1].synthWaveform.empty()) << "the raised note plays the recording";
        EXPECT_FALSE(project.notes[2].synthWaveform.empty()) << "the drawn curve was lost";
        EXPECT_TRUE(view->getToolbar().isEnabled());
        if (formantShift != 0.0f)
        {
            EXPECT_FALSE(project.notes[0].synthWaveform.empty()) << "the unedited note plays without the shift";
            continue;
        }
        // An empty synthWaveform means the note plays the recording, and a filled one that it was
        // rendered.
        EXPECT_TRUE(project.notes[0].synthWaveform.empty()) << "the unedited note was rendered";
        const auto& played = project.audioData.waveform;
        const auto& recorded = project.audioData.originalWaveform;
        // At 512 samples a frame the untouched note covers samples 2560 to 12799. They must equal
        // the recording exactly, and the ASSERT stops at the first difference instead of reporting
        // thousands.
        for (int i = 5 * 512; i < 25 * 512; ++i)
            ASSERT_EQ(played.getSample(0, i), recorded.getSample(0, i)) << "sample " << i;
    }
}

// Saving must not hash the whole take on the message thread (an hour of audio takes seconds): the
// hash taken at load is reused while the file keeps its size and time, and one that must be taken
// again is taken on the save's worker, which still ends its save when the program ends.
TEST_F(MainViewFileActionsTest, SavingReusesTheLoadHashOrHashesOnAWorker)
{
    const auto audio = folder / "take.wav";
    writeWav(audio, tone(0.3));
    const auto loadedHash = SHA256Utils::fileSHA256(audio);
    // Reads the hash from the saved file and not from the project in memory. The text for a failed
    // read keeps that case apart from a project saved with an empty hash.
    const auto savedHash = [](const juce::File& file) {
        Project read;
        return ProjectSerializer::loadFromFile(read, file) ? read.audioSha256 : juce::String("(unreadable)");
    };
    {
        SCOPED_TRACE("unchanged since the load");
        auto view = makeView();
        view->loadAudioFile(audio);
        ASSERT_TRUE(pumpUntil([&] { return !view->getProgressChannel()->isBusy(); }, 120000));
        auto& project = *view->getProject();
        ASSERT_EQ(project.audioSha256, loadedHash);

        // Other bytes under the same size and time: only a save that reads the file again sees them.
#if JUCE_WINDOWS
        const auto time = audio.getLastModificationTime();
#else
        // Keeps the times at the file system's full resolution, because the saved hash is reused
        // only while the modification time is the same.
        struct stat before {};
        ASSERT_EQ(::stat(audio.getFullPathName().toRawUTF8(), &before), 0);
#endif
        juce::MemoryBlock bytes;
        ASSERT_TRUE(audio.loadFileAsData(bytes));
        // Changes one byte of the last sample. An exclusive or with a value other than zero can't
        // give the same byte back, so the content differs while the size stays.
        static_cast<char*>(bytes.getData())[bytes.getSize() - 1] ^= 0x55;
        ASSERT_TRUE(audio.replaceWithData(bytes.getData(), bytes.getSize()));
#if JUCE_WINDOWS
        ASSERT_TRUE(audio.setLastModificationTime(time));
#else
#if JUCE_MAC
        // utimensat expects the access time first and the modification time second.
        const struct timespec times[2] = { before.st_atimespec, before.st_mtimespec };
#else
        const struct timespec times[2] = { before.st_atim, before.st_mtim };
#endif
        ASSERT_EQ(::utimensat(AT_FDCWD, audio.getFullPathName().toRawUTF8(), times, 0), 0);
#endif

        const auto target = folder / "kept.vqlm";
        project.projectFile = target;
        view->saveProject();
        ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }));
        // The file now hashes to something else, so finding the old hash in the project proves
        // that the save did not read the audio again.
        EXPECT_EQ(savedHash(target), loadedHash);
        EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");
    }
    // A hash that takes long, held until the test lets it go.
    struct Hold
    {
        std::mutex mutex;
        std::condition_variable wake;
        bool released = false;
        // Written by the worker and read by the test without the mutex, hence atomic.
        std::atomic<bool> entered { false }, onMessageThread { false };
        void release()
        {
            {
                const std::lock_guard<std::mutex> lock(mutex);
                // Set under the mutex, so a worker that has just found it false and is about to
                // sleep can't miss the notification.
                released = true;
            }
            wake.notify_all();
        }
    };
    // Plain text is enough here: this file is hashed and not decoded.
    const auto other = folder.write("other.wav", "other bytes of the take");
    const auto expectedHash = SHA256Utils::fileSHA256(other);
    for (const bool programEnds : { false, true })
    {
        SCOPED_TRACE(programEnds ? "the program ends during the save" : "the window stays");
        const auto target = folder / (programEnds ? "ends.vqlm" : "stays.vqlm");
        auto view = makeView();
        auto& project = *view->getProject();
        // The project still carries the first take's hash but names another file. Reusing the hash
        // would save the wrong one, so this save has to compute it.
        project.audioFile = other; // not the file the hash was taken from
        project.audioSha256 = loadedHash;
        project.projectFile = target;
        auto hold = std::make_shared<Hold>();
        view->setAudioHasher([hold](const juce::File& file) {
            // Stored before entered, so once the test sees entered it can rely on this answer.
            hold->onMessageThread = juce::MessageManager::existsAndIsCurrentThread();
            hold->entered = true;
            std::unique_lock<std::mutex> lock(hold->mutex);
            // The limit matters if the hash runs on the message thread, where nothing could
            // release it. The wait then runs out and the check after saveProject fails, instead of
            // the test hanging.
            hold->wake.wait_for(lock, std::chrono::seconds(20), [&] { return hold->released; });
            return SHA256Utils::fileSHA256(file);
        });

        view->saveProject();
        // The hasher is still held at this point, so a file already on disk would mean that
        // saveProject had waited for the hash itself.
        EXPECT_FALSE(target.exists()) << "the save ended on the message thread";
        ASSERT_TRUE(pumpUntil([&] { return hold->entered.load(); }));
        EXPECT_FALSE(hold->onMessageThread.load());
        if (programEnds)
        {
            // Destroying the view blocks this thread until the save has ended, so the release has
            // to come from another one.
            std::thread releaser([hold] { hold->release(); });
            view.reset(); // what quitting does: the save still ends
            releaser.join();
        }
        else
        {
            hold->release();
            ASSERT_TRUE(pumpUntil([&] { return !view->isSaving(); }, 60000));
            // The project belongs to the view, so it is read in this branch only; in the other one
            // the reference is no longer valid. The check of the saved file below covers both.
            EXPECT_EQ(project.audioSha256, expectedHash);
            EXPECT_EQ(project.projectFile, target);
            EXPECT_TRUE(view->getToolbar().isEnabled());
        }
        EXPECT_EQ(savedHash(target), expectedHash);
        EXPECT_TRUE(alerts.isEmpty()) << alerts.joinIntoString("\n");
    }
}
