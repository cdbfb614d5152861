// The main view's commands and its file actions: open (chooser, drop, recent list), audio load,
// project open, save, audio and MIDI export. Kept apart from the view's layout and transport.

#include "ui/MainComponent.h"

#include "analysis/AudioAnalyzer.h"
#include "analysis/MelSpectrogram.h"
#include "curves/PitchCurveProcessor.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "engine/IncrementalSynthesizer.h"
#include "engine/Vocoder.h"
#include "io/ExportHelper.h"
#include "io/ExportStream.h"
#include "io/MidiExporter.h"
#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/ProjectSerializer.h"
#include "model/SHA256Utils.h"
#include "services/AppLogger.h"
#include "services/Localization.h"
#include "services/PlatformPaths.h"
#include "services/SettingsManager.h"
#include "ui/CommandIDs.h"
#include "ui/MenuHandler.h"

#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#if !JUCE_WINDOWS
 #include <sys/stat.h>
#endif

namespace
{
juce::String text(const char* key)
{
    return Localization::getInstance().get(key);
}

// Only the extension decides how an opened file is treated, with or without capitals. A file that
// merely bears the name is turned away later, when ProjectSerializer cannot read it.
bool isProjectFile(const juce::File& file)
{
    return file.hasFileExtension("vqlm");
}

// Paths from a shared project file may name anything: only regular files are read (a FIFO
// would block the reader for ever).
bool isRegularFile(const juce::File& file)
{
    // existsAsFile is true for anything present that is not a directory, so on POSIX a FIFO or a
    // device still gets past this line and needs the stat below.
    if (file.getFullPathName().isEmpty() || !file.existsAsFile())
        return false;
#if JUCE_WINDOWS
    return true;
#else
    // stat follows symbolic links, so a link to a regular file is accepted. The mode is looked at
    // only when the call succeeded, and a failed call counts as not regular.
    struct stat info {};
    return ::stat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode);
#endif
}

// Two names for one file: the same path, or (where links exist) the same file behind them.
bool isSameFile(const juce::File& a, const juce::File& b)
{
    // Two unset files have equal (empty) paths and would otherwise count as the same file.
    if (a.getFullPathName().isEmpty() || b.getFullPathName().isEmpty())
        return false;
    if (a == b)
        return true;
#if JUCE_WINDOWS
    return false;
#else
    // Both files must exist for a match, so a save target that is not there yet is not the same as
    // the take. Inode numbers repeat across volumes, hence the device is compared along with them:
    // this catches hard links and symbolic links that the path comparison misses.
    struct stat first {}, second {};
    return ::stat(a.getFullPathName().toRawUTF8(), &first) == 0 && ::stat(b.getFullPathName().toRawUTF8(), &second) == 0
           && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
#endif
}

// One fixed row per command, read by getAllCommands and getCommandInfo. nameKey is a localization
// key, and the same key with ".desp" appended gives the description. A keyCode of 0 means there is
// no default key, and standaloneOnlyKey holds the key back in the plug-in.
struct CommandRow
{
    int id;
    const char* nameKey;
    const char* category;
    int keyCode;
    juce::ModifierKeys::Flags modifiers;
    bool standaloneOnlyKey;
};

constexpr auto cmd = juce::ModifierKeys::commandModifier;
// Combining two enumerators gives a plain integer, so it is cast back to the type the table's
// modifiers field takes.
constexpr auto cmdShift = (juce::ModifierKeys::Flags) (juce::ModifierKeys::commandModifier | juce::ModifierKeys::shiftModifier);
constexpr auto none = juce::ModifierKeys::noModifiers;

// A new command needs a row here and a case in perform; one in getCommandInfo is needed only if it
// can be greyed or ticked. Escape stands in two rows: stop is active only while playing and
// exitDraw only in draw mode. The letters z and d are also used twice and differ by their
// modifiers.
const CommandRow commandRows[] = {
    { CommandIDs::openAudio, "command.open_audio", "File", 'o', cmd, false },
    { CommandIDs::saveProject, "command.save_project", "File", 's', cmd, false },
    { CommandIDs::exportAudio, "command.export_audio", "File", 'e', cmd, false },
    { CommandIDs::exportMidi, "command.export_midi", "File", 0, none, false },
    { CommandIDs::quit, "command.quit", "File", 'q', cmd, false },
    { CommandIDs::undo, "command.undo", "Edit", 'z', cmd, false },
    { CommandIDs::redo, "command.redo", "Edit", 'z', cmdShift, false },
    { CommandIDs::selectAll, "command.select_all", "Edit", 'a', cmd, false },
    { CommandIDs::settings, "command.settings", "View", ',', cmd, false },
    { CommandIDs::showDeltaPitch, "command.show_delta_pitch", "View", 'd', cmdShift, false },
    { CommandIDs::showBasePitch, "command.show_base_pitch", "View", 'b', cmdShift, false },
    { CommandIDs::playPause, "command.play_pause", "Transport", juce::KeyPress::spaceKey, none, true },
    { CommandIDs::stop, "command.stop", "Transport", juce::KeyPress::escapeKey, none, false },
    { CommandIDs::goToStart, "command.go_to_start", "Transport", juce::KeyPress::homeKey, none, false },
    { CommandIDs::goToEnd, "command.go_to_end", "Transport", juce::KeyPress::endKey, none, false },
    { CommandIDs::toggleDraw, "command.toggle_draw", "Edit Mode", 'd', none, false },
    { CommandIDs::exitDraw, "command.exit_draw", "Edit Mode", juce::KeyPress::escapeKey, none, false },
};

// A linear scan that returns a pointer into the static table, valid for the life of the program,
// or null for an id that has no row.
const CommandRow* findCommand(int id)
{
    for (const auto& row : commandRows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// Length of the take itself, without its offset on the timeline: 441000 samples at 44100 Hz give
// 10 seconds. An empty take or a rate that is not positive gives 0, which also keeps the division
// from running on a zero rate.
float waveformSeconds(const Project& project)
{
    const auto& audio = project.audioData;
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
        return 0.0f;
    return (float) audio.waveform.getNumSamples() / (float) audio.sampleRate;
}
} // namespace

//==============================================================================
void MainComponent::getAllCommands(juce::Array<juce::CommandID>& commands)
{
    for (const auto& row : commandRows)
        commands.add(row.id);
}

// Called whenever the command manager wants a command's current state, so greying and ticks are
// worked out afresh from the project, the edit mode and the settings. An id that is not in the
// table leaves the result untouched.
void MainComponent::getCommandInfo(juce::CommandID commandID, juce::ApplicationCommandInfo& result)
{
    const auto* row = findCommand(commandID);
    if (row == nullptr)
        return;

    const auto name = text(row->nameKey);
    result.setInfo(name, Localization::getInstance().get(juce::String(row->nameKey) + ".desp"), row->category, 0);
    // The space bar is the one key marked for the standalone program only. In a plug-in the play
    // command still exists but gets no default key, so the key is not claimed here.
    if (row->keyCode != 0 && (isStandalone || !row->standaloneOnlyKey))
        result.addDefaultKeypress(row->keyCode, row->modifiers);

    const bool hasProject = getProject() != nullptr;
    const bool drawing = pianoRoll.getEditMode() == EditMode::Draw;
    // Commands without a case, such as openAudio and settings, stay active, because setInfo was
    // given no flags.
    switch (commandID)
    {
        case CommandIDs::saveProject:
        case CommandIDs::exportAudio:
        case CommandIDs::exportMidi:
        case CommandIDs::selectAll:
        case CommandIDs::playPause:
        case CommandIDs::goToStart:
        case CommandIDs::goToEnd:
            result.setActive(hasProject);
            break;
        case CommandIDs::quit:
            result.setActive(isStandalone);
            break;
        case CommandIDs::undo:
            // In the standalone program undo and redo stay active at all times; in a plug-in they
            // follow the undo manager. perform makes the same distinction, so the two must be
            // changed together.
            result.setActive(!isStandalone || (undoManager != nullptr && undoManager->canUndo()));
            break;
        case CommandIDs::redo:
            result.setActive(!isStandalone || (undoManager != nullptr && undoManager->canRedo()));
            break;
        case CommandIDs::showDeltaPitch:
            result.setTicked(settingsManager != nullptr && settingsManager->showDeltaPitch);
            break;
        case CommandIDs::showBasePitch:
            result.setTicked(settingsManager != nullptr && settingsManager->showBasePitch);
            break;
        case CommandIDs::stop:
            result.setActive(hasProject && isPlaying);
            break;
        case CommandIDs::toggleDraw:
            result.setActive(hasProject);
            result.setTicked(drawing);
            break;
        case CommandIDs::exitDraw:
            result.setActive(drawing);
            break;
        default:
            break;
    }
}

// Returning true means the command was dealt with, even when there was nothing to do, for example
// no project to seek in. False is returned for unknown ids and for quit inside a plug-in, where
// the program belongs to the host.
bool MainComponent::perform(const InvocationInfo& info)
{
    switch (info.commandID)
    {
        case CommandIDs::openAudio: openFile(); return true;
        case CommandIDs::saveProject: saveProject(); return true;
        case CommandIDs::exportAudio: exportFile(); return true;
        case CommandIDs::exportMidi: exportMidiFile(); return true;
        case CommandIDs::quit:
            if (!isStandalone)
                return false;
            // The application object is asked to quit rather than ended here, which gives it the
            // chance to hold the exit back.
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
            return true;
        case CommandIDs::undo:
        case CommandIDs::redo:
        {
            const bool isUndo = info.commandID == CommandIDs::undo;
            // A shortcut can arrive when there is nothing to undo. In the plug-in it is then
            // swallowed: handled, with no change made.
            if (!isStandalone
                && (undoManager == nullptr || !(isUndo ? undoManager->canUndo() : undoManager->canRedo())))
                return true;
            isUndo ? undo() : redo();
            return true;
        }
        case CommandIDs::selectAll:
            if (auto* project = getProject())
            {
                // Rests are left out of the selection, so a command that works on selected notes
                // does not meet one that was selected here.
                for (auto& note : project->notes)
                    if (!note.rest)
                        note.selected = true;
                pianoRoll.repaint();
            }
            return true;
        case CommandIDs::showDeltaPitch:
        case CommandIDs::showBasePitch:
        {
            const bool delta = info.commandID == CommandIDs::showDeltaPitch;
            auto& setting = delta ? settingsManager->showDeltaPitch : settingsManager->showBasePitch;
            // The flag in the settings is the one that is toggled, and its new value is copied to
            // the piano roll, so the two cannot drift apart. It is then written to the config, and
            // commandStatusChanged brings the menu ticks up to date.
            setting = !setting;
            (delta ? pianoRoll.showDeltaPitch : pianoRoll.showBasePitch) = setting;
            pianoRoll.repaint();
            settingsManager->saveConfig();
            commandStatusChanged();
            return true;
        }
        case CommandIDs::settings: showSettings(); return true;
        case CommandIDs::playPause: isPlaying ? pause() : play(); return true;
        case CommandIDs::stop: stop(); return true;
        case CommandIDs::goToStart:
            // The start is where the take begins on the timeline, not always zero: an offset of
            // 2.0 seeks to 2.0 seconds, while a negative offset of -1.5 is held at 0.0.
            if (auto* project = getProject())
                seek(std::max(project->audioData.timelineOffsetSeconds, 0.0));
            return true;
        case CommandIDs::goToEnd:
            if (auto* project = getProject())
                seek(waveformSeconds(*project));
            return true;
        case CommandIDs::toggleDraw:
            setEditMode(pianoRoll.getEditMode() == EditMode::Draw ? EditMode::Select : EditMode::Draw);
            return true;
        case CommandIDs::exitDraw:
            if (pianoRoll.getEditMode() == EditMode::Draw)
                setEditMode(EditMode::Select);
            return true;
        default:
            return false;
    }
}

// setRecentFiles must come before menuItemsChanged, because the latter makes the menu rebuild
// itself from the list the handler then holds. Without a menu handler there is nothing to refresh.
void MainComponent::refreshRecentFilesMenu()
{
    if (menuHandler == nullptr)
        return;
    menuHandler->setRecentFiles(recentFiles);
    menuHandler->menuItemsChanged();
}

//==============================================================================
void MainComponent::setChooserLauncher(AudioFileManager::ChooserLauncher launcher)
{
    // When this is set, launchChooser hands its requests to the launcher instead of opening the
    // system dialog. An empty function brings the dialog back.
    chooserLauncher = std::move(launcher);
}

void MainComponent::setAlertSink(ViewAlert::Sink sink)
{
    // When this is set, showAlert sends alerts and their answer callbacks here and shows no box of
    // its own. The sink then has to call the answer for any flow that waits on one.
    alertSink = std::move(sink);
}

void MainComponent::setAudioHasher(std::function<juce::String(const juce::File&)> hasher)
{
    // Replaces the default SHA-256 hasher. The function is called on worker threads, both when a
    // project's audio is checked and when a save needs a new hash, so it must not touch the view.
    audioHasher = std::move(hasher);
}

// Shared by the open and save dialogs. fileChooser owns the chooser for as long as the dialog is
// up, which the asynchronous launch needs, and a non-null value also tells the other commands that
// a dialog is already open. Callers test for that first, since the assignment here would destroy a
// chooser still in use.
void MainComponent::launchChooser(const AudioFileManager::ChooserRequest& request, AudioFileManager::FileCallback done)
{
    fileChooser = std::make_unique<juce::FileChooser>(request.title, request.initialFile, request.filter, true);
    // The view may be closed while the dialog is up. Testing the weak pointer before done runs is
    // what allows the callers' callbacks to capture a plain this.
    auto finish = [safe = SafePointer<MainComponent>(this), done](const juce::File& result) {
        if (safe == nullptr)
            return;
        // The slot is free again before the result is acted on.
        safe->fileChooser.reset();
        // done may itself want a dialog or a question. After an open, for instance,
        // routeOpenedFile can reach saveChangesThen, which gives up silently while fileChooser is
        // set, so clearing it after this call would lose the chosen file.
        done(result);
    };

    if (chooserLauncher)
    {
        chooserLauncher(*fileChooser, request, std::move(finish));
        return;
    }
    fileChooser->launchAsync(request.flags, [finish](const juce::FileChooser& chooser) { finish(chooser.getResult()); });
}

// The one way out for notices, questions and choices. The answer is a number whose meaning depends
// on the kind: for a question 0 is the reject button, for a choice 1 accepts, 2 rejects and
// anything else cancels.
void MainComponent::showAlert(const ViewAlert& alert, ViewAlert::Answer answer)
{
    if (alertSink)
        alertSink(alert, std::move(answer));
    else
        ViewAlert::show(alert.kind == ViewAlert::Kind::message ? nullptr : this, alert, std::move(answer));
}

void MainComponent::showNotice(const juce::String& title, const juce::String& message)
{
    showNotice(title, message, StyledMessageBox::Warning);
}

void MainComponent::showNotice(const juce::String& title, const juce::String& message, StyledMessageBox::IconType icon)
{
    ViewAlert alert;
    alert.kind = ViewAlert::Kind::notice;
    alert.title = title;
    alert.message = message;
    alert.icon = icon;
    showAlert(alert);
}

//==============================================================================
bool MainComponent::deferToMessageThread(void (MainComponent::*action)())
{
    // True tells the caller to return at once because the action has been queued. When it runs
    // again on the message thread this test gives false, so the action goes on and is not queued a
    // second time.
    if (juce::MessageManager::getInstance()->isThisTheMessageThread())
        return false;
    juce::MessageManager::callAsync([safe = SafePointer<MainComponent>(this), action] {
        if (safe != nullptr)
            (safe.getComponent()->*action)();
    });
    return true;
}

void MainComponent::openFile()
{
    if (deferToMessageThread(&MainComponent::openFile))
        return;
    if (fileChooser != nullptr)
        return;

    launchChooser({ text("dialog.select_audio"), {}, "*.vqlm;*.wav;*.mp3;*.flac;*.aiff",
                    juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles },
                  [this](const juce::File& result) {
                      // A cancelled dialog gives an empty file, which does not exist, so
                      // cancelling ends here without a message.
                      if (!result.existsAsFile())
                          return;
                      routeOpenedFile(result);
                  });
}

// Runs quit once the changes have been saved or given up, or straight away if there are none.
// Cancelling the question drops quit altogether, and the render is left running in that case,
// since it is cancelled only when the exit really goes ahead. quit is called even if the view has
// gone by then.
void MainComponent::requestQuit(std::function<void()> quit)
{
    saveChangesThen("before quitting", [safe = SafePointer<MainComponent>(this), quit = std::move(quit)] {
        // A render left running would hold the exit until the vocoder has done the whole take.
        if (safe != nullptr && safe->editorController != nullptr)
            safe->editorController->requestCancelRender();
        if (quit)
            quit();
    });
}

// Holds only for the standalone program with a take loaded. A running save counts as unsaved
// because writeProjectFile clears the modified mark when the worker starts, before the file is
// known to be written.
bool MainComponent::hasUnsavedChanges() const
{
    const auto* project = getProject();
    return isStandalone && project != nullptr && project->audioData.waveform.getNumSamples() > 0
           && (project->isModified() || isSaving());
}

void MainComponent::markEdited()
{
    if (auto* project = getProject())
        project->setModified(true);
}

// Guards each action that would discard the current project. It takes one of three ways: while
// files are being written the action is parked in waitingAction, with nothing unsaved it runs at
// once, and otherwise the user is asked. The caller must not assume that proceed has run when this
// returns, nor that it ever will.
void MainComponent::saveChangesThen(const juce::String& intent, std::function<void()> proceed)
{
    // A quit would cut the writing worker off, and an open would let a late failure offer the
    // new take's project: the action waits (the toolbar shows the progress) and asks then.
    if (isStandalone && isWritingFiles())
    {
        // Only the first action is kept; a later one that arrives during the same write is
        // dropped. It comes back through saveChangesThen rather than proceed, so edits made while
        // waiting are asked about too.
        if (!waitingAction)
            waitingAction = [safe = SafePointer<MainComponent>(this), intent, proceed] {
                if (safe != nullptr)
                    safe->saveChangesThen(intent, proceed);
            };
        return;
    }
    if (!hasUnsavedChanges())
    {
        if (proceed)
            proceed();
        return;
    }
    // One question at a time: a second quit or open while it is up does nothing.
    if (changesQuestionOpen || fileChooser != nullptr)
        return;

    const auto* project = getProject();
    // A project that has been saved is named by its own file, one that has not by its recording,
    // and one with neither is called Untitled.
    const auto name = project->projectFile.getFullPathName().isNotEmpty() ? project->projectFile.getFileName()
                      : project->audioFile.getFullPathName().isNotEmpty() ? project->audioFile.getFileName()
                                                                           : juce::String("Untitled");
    ViewAlert question;
    question.kind = ViewAlert::Kind::choice;
    question.title = "Save changes?";
    question.message = "The project \"" + name + "\" has edits that are not saved.\n\nDo you want to save them "
                       + intent + "?";
    question.acceptText = "Save";
    question.rejectText = "Don't Save";
    question.cancelText = "Cancel";
    changesQuestionOpen = true;
    // 1 saves, 2 goes on without saving, and any other result cancels and drops proceed. After a
    // save the whole check runs again: normally it finds nothing unsaved and goes on, but edits
    // made during the write bring the question back.
    showAlert(question, [safe = SafePointer<MainComponent>(this), intent, proceed](int result) {
        if (safe == nullptr)
            return;
        // Must be cleared before either branch acts, because the follow-up may call
        // saveChangesThen again and would be refused while the flag is still set.
        safe->changesQuestionOpen = false;
        // Edits made while the save writes are in no file: asked about again once it has ended.
        if (result == 1)
            safe->saveProjectThen([safe, intent, proceed] {
                if (safe != nullptr)
                    safe->saveChangesThen(intent, proceed);
            });
        else if (result == 2 && proceed)
            proceed();
    });
}

// Called on the message thread when a save or an export has ended. It does nothing while another
// write is still going, so the last one to finish releases the action.
void MainComponent::runWaitingAction()
{
    if (isWritingFiles() || !waitingAction)
        return;
    // The slot is emptied before the call because the action can end up parking itself, or another
    // action, again. Clearing it afterwards would wipe that out.
    auto action = std::exchange(waitingAction, nullptr);
    action();
}

// Asynchronous work notes this number when it starts and compares it when it lands, to tell
// whether the controller still holds the same project. It is 0 when there is no controller.
uint64_t MainComponent::projectGeneration() const
{
    return editorController != nullptr ? editorController->getProjectGeneration() : 0;
}

// Controller and generation are kept as a pair because two controllers may each be at the same
// number. The pair is compared only and does not keep the controller alive.
MainComponent::OpenOrigin MainComponent::currentOpenOrigin() const
{
    return { editorController, projectGeneration() };
}

bool MainComponent::isCurrentOpenOrigin(const OpenOrigin& origin) const
{
    return editorController == origin.controller && projectGeneration() == origin.generation;
}

void MainComponent::setOpenStepHook(std::function<void(const juce::String&)> hook)
{
    // The hook is told "read", "prepare" or "vocoder" as an open gets to that step. Each step
    // copies the hook when it is set up, so changing it does not affect work already under way. It
    // usually runs on a worker.
    openStepHook = std::move(hook);
}

void MainComponent::refuseFile(const juce::String& title, const juce::String& message)
{
    // The log gets one line: "Failed to load project:\n/a.vqlm" under the title "Open failed"
    // becomes "Open failed: Failed to load project: /a.vqlm".
    AppLogger::log(title + ": " + juce::StringArray::fromLines(message).joinIntoString(" ").trim());
    showNotice(title, message, StyledMessageBox::Warning);
}

// The chooser, dropped files and the recent list all come through here, so the question about
// unsaved changes is asked in one place. The file is opened only if that question lets it through,
// which may be much later.
void MainComponent::routeOpenedFile(const juce::File& file)
{
    // A running load refuses the file anyway: nothing to ask.
    if (isLoadBlocked())
        return;
    saveChangesThen("before opening another file", [safe = SafePointer<MainComponent>(this), file] {
        if (safe != nullptr)
            safe->openWithoutAsking(file);
    });
}

// Skips the question about unsaved changes, so it should be reached only from routeOpenedFile's
// callback.
void MainComponent::openWithoutAsking(const juce::File& file)
{
    if (isProjectFile(file))
        openProjectFile(file);
    else
        loadAudioFile(file);
}

// One path with a known extension is enough to accept the drag. In a plug-in drags are refused, as
// filesDropped does too.
bool MainComponent::isInterestedInFileDrag(const juce::StringArray& files)
{
    if (!isStandalone || files.isEmpty())
        return false;
    for (const auto& path : files)
        for (const auto* extension : { ".vqlm", ".wav", ".mp3", ".flac", ".aiff", ".ogg", ".m4a" })
            if (path.endsWithIgnoreCase(extension))
                return true;
    return false;
}

void MainComponent::filesDropped(const juce::StringArray& files, int, int)
{
    // Only the first dropped path is used. It is tested before a juce::File is made from it,
    // because that class expects an absolute path.
    if (!isStandalone || files.isEmpty() || !juce::File::isAbsolutePath(files[0]))
        return;
    const juce::File file(files[0]);
    if (file.existsAsFile())
        routeOpenedFile(file);
}

// Moves the file to the top of the list without duplicates: adding c to a, b, c gives c, a, b.
// Files that do not exist are not added, and the list is cut at maxRecentFiles from its old end.
void MainComponent::addRecentFile(const juce::File& file)
{
    if (!file.existsAsFile())
        return;
    const auto path = file.getFullPathName();
    // Runs backwards so that removing an entry does not shift the ones still to be looked at.
    for (int i = recentFiles.size(); --i >= 0;)
        if (recentFiles[i] == path)
            recentFiles.remove(i);
    recentFiles.insert(0, path);
    while (recentFiles.size() > CommandIDs::maxRecentFiles)
        recentFiles.remove(recentFiles.size() - 1);

    if (settingsManager != nullptr)
        settingsManager->lastFile = file;
    storeRecentFiles();
}

// Saves the list and updates the menu together, so any change to recentFiles should end with this
// call. Without a settings manager the list still works for the session but is not kept.
void MainComponent::storeRecentFiles()
{
    if (settingsManager != nullptr)
    {
        settingsManager->recentFiles = recentFiles;
        settingsManager->saveConfig();
    }
    refreshRecentFilesMenu();
}

void MainComponent::openRecentFile(const juce::File& file)
{
    if (file.existsAsFile())
    {
        routeOpenedFile(file);
        return;
    }

    const auto path = file.getFullPathName();
    // The user is told first, then the dead entry is taken out of the list and the config, so it
    // is not offered again. A file that exists but fails to load keeps its entry.
    refuseFile("Recent file missing", "File not found:\n" + path);
    for (int i = recentFiles.size(); --i >= 0;)
        if (recentFiles[i] == path)
            recentFiles.remove(i);
    storeRecentFiles();
}

//==============================================================================
bool MainComponent::isLoadBlocked() const
{
    // A load the bound controller runs for someone else (a plug-in's captured take) counts too:
    // resetting the project under it would leave the view busy for ever.
    return progressChannel->isBusy() || (editorController != nullptr && editorController->isLoading());
}

// Puts a fresh empty project in place of the current one. The order matters: playback ends and the
// history is cleared, then the views let go of the old project, then the controller replaces it,
// and last the views are bound to the new one.
void MainComponent::clearProjectForNewLoad()
{
    isPlaying = false;
    pendingPlaybackPosition.store(0.0);
    playbackPositionPending.store(false);

    if (undoManager != nullptr)
    {
        undoManager->clear();
        if (undoManager->onStateChanged)
            undoManager->onStateChanged();
    }

    if (editorController != nullptr)
    {
        if (auto* engine = editorController->getAudioEngine())
        {
            engine->stop();
            engine->seek(0.0);
            engine->clearLoopRange();
        }
        // The new project is made and set up before anything is unbound, so the views are without
        // a project only for the short swap below.
        auto fresh = std::make_unique<Project>();
        if (isStandalone)
            fresh->setTimelineDisplayMode(TimelineDisplayClockTime);
        // Views and history point into the old project: unbind before it goes.
        pianoRoll.setProject(nullptr);
        pianoRollWorkspaceView.setProject(nullptr);
        parameterPanel.setProject(nullptr);
        if (undoManager != nullptr)
            undoManager->setProject(nullptr);
        // The controller takes ownership of the project here. From this line on it is reached
        // through getProject.
        editorController->setProject(std::move(fresh));
    }

    auto* project = getProject();
    // Read back from the controller rather than kept from before. It may be null when there is no
    // controller, and the views are then left with no project.
    pianoRoll.setProject(project);
    pianoRollWorkspaceView.setProject(project);
    parameterPanel.setProject(project);
    parameterPanel.setSelectedNote(nullptr);
    if (undoManager != nullptr)
        undoManager->setProject(project);

    toolbar.setPlaying(false);
    toolbar.setCurrentTime(0.0);
    toolbar.setTotalTime(0.0);
    toolbar.setLoopEnabled(false);
    // The standalone transport stays off until bindLoadedProject has a take to play. In a plug-in
    // it remains usable.
    toolbar.setTransportEnabled(!isStandalone);
    pianoRoll.setCursorTime(0.0);
}

// Ends playback but leaves the project bound and the history intact, so a load that fails later
// has lost nothing but the playing state.
void MainComponent::stopForLoad()
{
    isPlaying = false;
    pendingPlaybackPosition.store(0.0);
    playbackPositionPending.store(false);
    toolbar.setPlaying(false);
    if (editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
            engine->stop();
}

// For use just after the controller has swapped its project by itself. The views and the history
// still hold pointers into the old one, so they are set to null before anything repaints or
// undoes. bindLoadedProject must follow if there is a new project to show.
void MainComponent::unbindReplacedProject()
{
    stopForLoad();
    if (undoManager != nullptr)
    {
        // The history goes first, since its entries refer to the project that is being let go. The
        // callback is optional and lets listeners update their undo state.
        undoManager->clear();
        undoManager->setProject(nullptr);
        if (undoManager->onStateChanged)
            undoManager->onStateChanged();
    }
    if (editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
        {
            engine->seek(0.0);
            engine->clearLoopRange();
        }
    pianoRoll.setProject(nullptr);
    pianoRollWorkspaceView.setProject(nullptr);
    parameterPanel.setProject(nullptr);
    parameterPanel.setSelectedNote(nullptr);
    toolbar.setCurrentTime(0.0);
    pianoRoll.setCursorTime(0.0);
}

// The counterpart of beginLoadProgress, which each way out of a load has to reach. If it were
// missed, isLoadBlocked would go on refusing files and the piano roll would stay disabled. Calling
// it after the channel has already been finished is expected, as the load callbacks do so.
void MainComponent::endAnalysisProgress()
{
    progressChannel->finish();
    hideAnalysisProgress();
    shownProgressText.clear();
    pianoRoll.setEnabled(true);
}

// Starting the channel comes first: from then on isLoadBlocked refuses a second load. Callers
// therefore test isLoadBlocked before this call, not after.
void MainComponent::beginLoadProgress(const juce::String& initialText)
{
    progressChannel->start(initialText);
    toolbar.hideProgress();
    stopForLoad();
    // No edits to a take that is about to be replaced: the backdrop takes the mouse, this the keys.
    pianoRoll.setEnabled(false);
    showAnalysisProgress(0.0);
    // The timer hides the popup once the channel is idle, even if it never saw it busy.
    shownProgressText = initialText;
}

// Loads and analyses a recording as a new project. The controller does the reading and swaps its
// own project on success, and the callbacks below bring the view into line. Both the check for
// unsaved changes and the choice of file lie with the caller.
void MainComponent::loadAudioFile(const juce::File& file)
{
    if (isLoadBlocked())
        return;

    // The current project stays until the new one has been read: a file that cannot be used
    // leaves it, its edits and the recent list as they were.
    beginLoadProgress(text("progress.loading_audio"));

    // With no controller no callback would ever end the load, so the progress that has just begun
    // is taken down here.
    if (editorController == nullptr)
    {
        endAnalysisProgress();
        return;
    }

    // The progress callback runs on the engine's worker and writes only the shared channel.
    auto channel = progressChannel;
    // The callbacks hold the channel and a weak pointer to the view instead of this, because the
    // load can outlast the view.
    auto safe = SafePointer<MainComponent>(this);
    editorController->loadAudioFileAsync(
        file, [channel](double value, const juce::String& message) { channel->report(value, message); },
        [safe, file](const SampleBlocks&) {
            if (safe == nullptr)
                return;
            auto& view = *safe;
            // The controller has just replaced its project: nothing may reach into the old one.
            view.unbindReplacedProject();
            view.addRecentFile(file);
            auto* project = view.getProject();
            if (project == nullptr)
            {
                view.endAnalysisProgress();
                return;
            }
            // Applied before the mark is cleared below, so that setting up the display does not
            // leave a new take looking edited.
            if (view.isStandalone)
                project->setTimelineDisplayMode(TimelineDisplayClockTime);
            // A take just read holds no edits yet.
            project->setModified(false);
            // The views are bound first, since fitting the pitch range works on what they show.
            // The model comes last: if it is missing, the take stays open and visible and only the
            // popup goes.
            view.bindLoadedProject(*project);
            view.fitAnalyzedPitchRangeToView(*project);
            if (!view.checkVocoderModel())
            {
                view.endAnalysisProgress();
                return;
            }
            view.repaint();
            view.endAnalysisProgress();
            // In a plug-in the rest of the program is told that the project's data has changed.
            // The standalone view has nobody to tell.
            if (!view.isStandalone)
                view.notifyProjectDataChanged();
        },
        [safe, channel, file](const juce::String& reason) {
            // Finished before the view is tested, so the shared channel does not stay busy when
            // the view has gone.
            channel->finish();
            if (safe == nullptr)
                return;
            // The popup may be up before the timer ever saw the load: hide it here.
            safe->endAnalysisProgress();
            // An empty reason ends the load quietly; only a real failure is logged and shown.
            if (reason.isNotEmpty())
                safe->refuseFile("Open failed", "Could not open the audio file:\n" + file.getFullPathName() + "\n\n" + reason);
        });
}

// Points the views, history, toolbar and, in the standalone program, the engine at a project the
// controller already owns. They keep plain pointers, so they must be unbound again before that
// project is replaced.
void MainComponent::bindLoadedProject(Project& project)
{
    pianoRoll.setProject(&project);
    pianoRollWorkspaceView.setProject(&project);
    parameterPanel.setProject(&project);
    if (undoManager != nullptr)
        undoManager->setProject(&project);

    toolbar.setTotalTime(waveformSeconds(project));
    toolbar.setLoopEnabled(project.loopEnabled);
    toolbar.setTransportEnabled(true);

    // Only the standalone program plays through this engine binding; the plug-in skips it.
    if (isStandalone && editorController != nullptr)
        if (auto* engine = editorController->getAudioEngine())
        {
            engine->loadWaveform(project.audioData.waveform, project.audioData.sampleRate, false);
            // The range is set before looping is switched on, so the engine does not loop over a
            // range left from the previous take.
            if (project.loopEnabled)
                engine->setLoopRange(project.loopRangeStart, project.loopRangeEnd);
            engine->setLoopEnabled(project.loopEnabled);
            engine->setVolumeDb(project.volume);
        }
}

// Tells whether an open may go on to the steps that need the model. No vocoder at all counts as
// yes, as does one already loaded. Otherwise the model is loaded here, on the calling thread, and
// a missing file or a failed load is shown to the user before false is returned.
bool MainComponent::checkVocoderModel()
{
    auto* vocoder = getVocoder();
    if (vocoder == nullptr || vocoder->isLoaded())
        return true;

    const auto model = vocoderModelLocator ? vocoderModelLocator() : PlatformPaths::getVocoderModelFile();
    ViewAlert alert;
    alert.kind = ViewAlert::Kind::message;
    if (model.getFullPathName().isEmpty() || !model.exists())
    {
        alert.title = "Missing model file";
        alert.message = "The vocoder model was not found at:\n" + model.getFullPathName()
                        + "\n\nPlease install the required model files and try again.";
        showAlert(alert);
        return false;
    }
    // A project reload has normally loaded the model in the background by now and returned above.
    // This line is reached when no such load was started or when it failed, which makes it a
    // second try whose failure is reported.
    if (!vocoder->loadModel(model))
    {
        alert.title = "Inference failed";
        alert.message = "Failed to load vocoder model at:\n" + model.getFullPathName()
                        + "\n\nPlease check your model installation and try again.";
        showAlert(alert);
        return false;
    }
    return true;
}

// Starts loading the model while the take is still being read, so the two waits overlap. It
// reports nothing: checkVocoderModel does that at the end of the open. The counter must go up
// before the load starts, because whenVocoderSettled relies on it.
void MainComponent::startVocoderLoad()
{
    auto* vocoder = getVocoder();
    if (vocoder == nullptr || vocoder->isLoaded())
        return;
    const auto model = vocoderModelLocator ? vocoderModelLocator() : PlatformPaths::getVocoderModelFile();
    if (model.getFullPathName().isEmpty() || !model.exists())
        return; // checkVocoderModel says so when the open lands
    ++vocoderLoadsRunning;
    vocoder->loadModelAsync(
        model,
        [safe = SafePointer<MainComponent>(this)](bool) {
            // With two loads running the first to end brings the count from 2 to 1 and returns,
            // and the second brings it to 0 and releases the waiting steps. Whether the load
            // succeeded makes no difference here.
            if (safe == nullptr || --safe->vocoderLoadsRunning > 0)
                return;
            // The list is taken out before it is run, so a step may queue new ones without
            // disturbing the loop. Any step may also close the view, hence the test each time
            // round.
            for (auto& then : std::exchange(safe->afterVocoderLoad, {}))
                if (safe != nullptr)
                    then();
        },
        [hook = openStepHook] {
            if (hook)
                hook("vocoder");
        });
}

// Runs the step at once if no model load is going, otherwise after the last one. The caller must
// cope with both, and with a load that ended in failure.
void MainComponent::whenVocoderSettled(std::function<void()> then)
{
    if (vocoderLoadsRunning > 0)
        afterVocoderLoad.push_back(std::move(then));
    else
        then();
}

//==============================================================================
void MainComponent::openProjectFile(const juce::File& file)
{
    if (isLoadBlocked())
        return;

    // A long take's project (a curve value per frame) takes a while to read: on a worker, with the
    // popup up and the take on screen kept as it is.
    beginLoadProgress(text("progress.loading"));
    auto read = [safe = SafePointer<MainComponent>(this), channel = progressChannel, file,
                 origin = currentOpenOrigin(), hook = openStepHook] {
        // The hook and the reading run on the worker and touch no view state. Only the block
        // posted to the message thread below does.
        if (hook)
            hook("read");
        auto loaded = std::make_shared<Project>();
        const bool readOk = ProjectSerializer::loadFromFile(*loaded, file);
        juce::MessageManager::callAsync([safe, channel, loaded, readOk, file, origin] {
            channel->finish();
            if (safe == nullptr)
                return;
            safe->endAnalysisProgress();
            // If another project was installed while this one was being read, the result is
            // dropped without a message, even when reading failed.
            if (safe->isCurrentOpenOrigin(origin))
                safe->useProjectFile(readOk ? loaded : nullptr, file);
        });
    };
    // If no thread can be started the file is read right here, which blocks the view for that
    // time. The result is still posted, so the steps after it come in the same order.
    if (!juce::Thread::launch(read))
        read();
}

// Decides what a project that has been read needs next. A null pointer stands for a failed read.
// The project on screen is not touched yet: it is replaced only in finishProjectReload, so giving
// up at any point before that leaves it as it was.
void MainComponent::useProjectFile(std::shared_ptr<Project> loaded, const juce::File& file)
{
    if (loaded == nullptr)
    {
        refuseFile("Open failed", "Failed to load project:\n" + file.getFullPathName());
        return;
    }
    // The path comes from where the file was found, not from what was stored in it, so a project
    // that was moved is saved back to its present place.
    loaded->projectFile = file;
    // As read from its file: nothing to save yet.
    loaded->setModified(false);

    if (isRegularFile(loaded->audioFile))
    {
        checkProjectAudio(loaded, loaded->audioFile);
        return;
    }

    ViewAlert question;
    question.kind = ViewAlert::Kind::question;
    question.title = "Audio file missing";
    question.message = "Project audio file was not found:\n" + loaded->audioFile.getFullPathName()
                       + "\n\nDo you want to locate a replacement audio file?";
    question.acceptText = "Locate Audio";
    question.rejectText = "Cancel";
    // The box may outlive the view: it holds only a weak reference.
    showAlert(question, [safe = SafePointer<MainComponent>(this), loaded](int result) {
        // The box does not stop other commands, so another chooser may be open by the time it is
        // answered. In that case this open is given up rather than replacing that chooser.
        if (safe == nullptr || result == 0 || safe->fileChooser != nullptr)
            return;
        safe->launchChooser({ text("dialog.select_audio"), {}, "*.wav;*.mp3;*.flac;*.aiff;*.ogg;*.m4a",
                              juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles },
                            [safe, loaded](const juce::File& chosen) {
                                if (safe != nullptr && chosen.existsAsFile())
                                    safe->checkProjectAudio(loaded, chosen);
                            });
    });
}

// Takes the stored audio path or the replacement the user located, which is why the file is tested
// here again. The hash decides in useProjectAudio whether the saved edits still belong to this
// recording.
void MainComponent::checkProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio)
{
    if (!isRegularFile(audio))
    {
        refuseFile("Open failed", "Project audio file not found:\n" + audio.getFullPathName());
        return;
    }
    // Time may have passed since the first test while the user looked for the file, and another
    // load may have started in between.
    if (isLoadBlocked())
        return;

    // Hashing an hour-long take takes seconds: on a worker, with the popup up and other opens
    // refused meanwhile.
    beginLoadProgress(text("progress.checking_audio"));
    loaded->audioFile = audio;
    // The stamp is taken before hashing. If the file changes while it is being read, the stamp no
    // longer matches it and the next save works the hash out again.
    loaded->audioSha256Stamp = FileStamp::of(audio);
    auto hashAndGoOn = [safe = SafePointer<MainComponent>(this), channel = progressChannel, loaded, audio,
                        hasher = currentAudioHasher(), origin = currentOpenOrigin()] {
        const auto hash = hasher(audio);
        juce::MessageManager::callAsync([safe, channel, loaded, audio, hash, origin] {
            channel->finish();
            if (safe != nullptr)
                safe->useProjectAudio(loaded, audio, hash, origin);
        });
    };
    if (!juce::Thread::launch(hashAndGoOn))
        hashAndGoOn();
}

void MainComponent::useProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio, const juce::String& hash,
                                    OpenOrigin origin)
{
    // The popup stays up into the reload; the roll is left as the reload expects it.
    pianoRoll.setEnabled(true);
    // Hex digits may be in either case. A project without a stored hash cannot be confirmed and
    // goes to the question as well. On a match the reload can start at once, since the channel was
    // finished before this call.
    if (loaded->audioSha256.isNotEmpty() && loaded->audioSha256.equalsIgnoreCase(hash))
    {
        reloadProjectAudio(loaded, audio, hash, origin);
        return;
    }
    endAnalysisProgress();

    ViewAlert question;
    question.kind = ViewAlert::Kind::question;
    question.title = "Audio file changed";
    question.message = "The saved audio hash does not match current file:\n" + audio.getFullPathName()
                       + "\n\nDo you want to re-analyze this audio?";
    question.acceptText = "Re-analyze";
    question.rejectText = "Use Saved Edits";
    showAlert(question, [safe = SafePointer<MainComponent>(this), loaded, audio, hash](int result) {
        if (safe == nullptr)
            return;
        // Re-analyzing loads the recording as a new project and leaves the saved edits behind. The
        // other button keeps them and lays them over the audio as it is now, storing the new hash.
        if (result != 0)
            safe->loadAudioFile(audio);
        else
            safe->reloadProjectAudio(loaded, audio, hash, safe->currentOpenOrigin()); // the answer is the newest intent
    });
}

// Reads the take, prepares a complete project on a worker, waits for the model and then swaps the
// project in. loaded holds the saved edits but no audio, and it is only read here. origin marks
// the project the open started over, and finishProjectReload compares it before replacing
// anything.
void MainComponent::reloadProjectAudio(std::shared_ptr<Project> loaded, const juce::File& audio,
                                       const juce::String& hash, OpenOrigin origin)
{
    if (isLoadBlocked())
        return;

    // Edits wait until the project's saved edits have been rendered again.
    beginLoadProgress(text("progress.loading_audio"));
    startVocoderLoad();

    auto channel = progressChannel;
    auto safe = SafePointer<MainComponent>(this);
    audioFileManager->loadAudioFileAsync(
        audio, [channel](double value, const juce::String& message) { channel->report(value, message); },
        [safe, loaded, hash, origin, hook = openStepHook](juce::AudioBuffer<float>&& buffer, int sampleRate,
                                                          const juce::File& file) {
            if (safe == nullptr)
                return;
            // Everything that walks the whole take is done on a worker while the popup shows; the
            // message thread only swaps the result in, if the view still shows what the open
            // started over.
            auto audio = std::make_shared<juce::AudioBuffer<float>>(std::move(buffer));
            const auto prepare = [safe, loaded, hash, audio, sampleRate, file, origin, hook] {
                if (hook)
                    hook("prepare");
                std::shared_ptr<Project> prepared;
                try
                {
                    prepared = prepareReloadedProject(*loaded, std::move(*audio), sampleRate, file, hash);
                }
                catch (const std::bad_alloc&)
                {
                    // A take too large for memory is turned into a null project, which
                    // finishProjectReload reports. An exception leaving the worker would end the
                    // program.
                    prepared.reset();
                }
                juce::MessageManager::callAsync([safe, prepared, origin, file] {
                    // Two things must be ready before the swap: the prepared project and the model
                    // load begun above. Whichever ends last lets the open go on, and the view is
                    // tested again because it may close during the wait.
                    if (safe != nullptr)
                        safe->whenVocoderSettled([safe, prepared, origin, file] {
                            if (safe != nullptr)
                                safe->finishProjectReload(prepared, origin, file);
                        });
                });
            };
            if (! juce::Thread::launch(prepare))
                prepare();
        },
        [safe, channel, audio](const juce::String& reason) {
            channel->finish();
            if (safe == nullptr)
                return;
            safe->endAnalysisProgress();
            safe->refuseFile("Open failed", "Failed to load project audio:\n" + audio.getFullPathName() + "\n\n" + reason);
        });
}

// Builds the project to install from a copy of the saved one plus the decoded audio. It runs on a
// worker and has no access to the view. The file holds neither waveform nor spectrogram, so both
// are made here, and the pitch curves are completed from whatever the file did store.
std::unique_ptr<Project> MainComponent::prepareReloadedProject(const Project& loaded, juce::AudioBuffer<float>&& buffer,
                                                              int sampleRate, const juce::File& audio,
                                                              const juce::String& hash)
{
    auto copy = std::make_unique<Project>(loaded);
    auto& data = copy->audioData;
    copy->audioFile = audio;
    copy->audioSha256 = hash;
    data.sampleRate = sampleRate;
    // The spectrogram is made from the first channel alone. An empty buffer has no channel to
    // read, so the spectrogram is then left as it was.
    if (buffer.getNumSamples() > 0)
        data.melSpectrogram = MelSpectrogram(sampleRate, 2048, 512, 128, 40.0f, 16000.0f)
                                  .compute(buffer.getReadPointer(0), buffer.getNumSamples());
    data.waveform = buffer;
    buffer = {}; // one copy of the take at a time
    data.waveform.findFiniteBlocks(); // here, so the player need not search the take when it lands
    data.originalWaveform = data.waveform; // shares the blocks

    // A file without a voiced mask gets one from its f0: 0, 220, 0 becomes false, true, false.
    // This has to come before f0 is rebuilt below, because that formula gives a positive frequency
    // for each frame and all of them would count as voiced.
    if (data.voicedMask.empty() && !data.f0.empty())
    {
        data.voicedMask.resize(data.f0.size());
        for (size_t i = 0; i < data.f0.size(); ++i)
            data.voicedMask[i] = data.f0[i] > 0.0f;
    }

    if (!data.basePitch.empty() && !data.deltaPitch.empty())
    {
        // The base and delta curves hold the edits, so f0 is derived from them and a stored f0 is
        // overwritten. Its length follows the base curve.
        data.f0.resize(data.basePitch.size());
        for (size_t i = 0; i < data.basePitch.size(); ++i)
        {
            // Frames beyond the end of a shorter delta curve count as having no offset.
            const float delta = i < data.deltaPitch.size() ? data.deltaPitch[i] : 0.0f;
            // MIDI pitch to hertz, with note 69 at 440 Hz. A base of 69 with a delta of 12 gives
            // 81, one octave up, or 880 Hz; a base of 57 with no delta gives 220 Hz.
            data.f0[i] = 440.0f * std::pow(2.0f, (data.basePitch[i] + delta - 69.0f) / 12.0f);
        }
    }
    else if (!data.f0.empty())
    {
        // A copy is passed because the call rewrites the curves of the project that owns the
        // original.
        const auto f0 = data.f0;
        PitchCurveProcessor::rebuildCurvesFromSource(*copy, f0);
    }
    else if (!data.melSpectrogram.empty())
    {
        // With neither curves nor f0 in the file, the notes are the only source of pitch left.
        PitchCurveProcessor::rebuildBaseFromNotes(*copy);
    }
    return copy;
}

// The last step of a project open, on the message thread. It swaps the prepared project in, binds
// the views and renders the edited notes. The popup stays up until that render ends, and each
// early return has to take it down itself.
void MainComponent::finishProjectReload(std::shared_ptr<Project> prepared, OpenOrigin origin, const juce::File& audio)
{
    // Another project was installed while the take was prepared (a captured take, another
    // controller): it stays, and this open ends without a trace.
    if (!isCurrentOpenOrigin(origin))
    {
        endAnalysisProgress();
        return;
    }
    if (prepared == nullptr)
    {
        endAnalysisProgress();
        refuseFile("Open failed", "Not enough memory to open the project audio:\n" + audio.getFullPathName());
        return;
    }
    // The controller wants sole ownership, while the callbacks shared this project. Its contents
    // are moved out rather than copied, so a long take is not held twice.
    auto copy = std::make_unique<Project>(std::move(*prepared));
    prepared.reset();
    // The recent list gets the project file, not the recording. It has to be read before the
    // project is handed to the controller below.
    addRecentFile(copy->projectFile);

    if (undoManager != nullptr)
    {
        undoManager->clear();
        undoManager->setProject(nullptr);
        if (undoManager->onStateChanged)
            undoManager->onStateChanged();
    }
    pianoRoll.setProject(nullptr);
    pianoRollWorkspaceView.setProject(nullptr);
    parameterPanel.setProject(nullptr);

    if (editorController != nullptr)
        editorController->setProject(std::move(copy));

    auto* project = getProject();
    if (project == nullptr)
    {
        endAnalysisProgress();
        return;
    }

    bindLoadedProject(*project);

    // The file holds no rendered clips: the edited notes are rendered again, and the others play
    // the recording as they did before the save. Without the model the marks stay, so the export
    // refuses the unedited recording.
    const int frames = std::max({ (int) project->audioData.melSpectrogram.size(), (int) project->audioData.f0.size(),
                                  (int) project->audioData.basePitch.size() });
    // Marks are set only when there is at least one frame to render. The result tells whether any
    // note needs rendering, and without one the open ends below.
    const bool edited = frames >= 1 && project->markEditedNotesDirty();
    if (!checkVocoderModel())
    {
        endAnalysisProgress();
        return;
    }
    if (!edited)
    {
        repaint();
        endAnalysisProgress();
        if (!isStandalone)
            notifyProjectDataChanged();
        return;
    }

    // Paired with the endToolbarWork(true) in the completion callback, which is given the same
    // flag.
    beginToolbarWork(true);

    auto channel = progressChannel;
    auto safe = SafePointer<MainComponent>(this);
    editorController->resynthesizeIncrementalAsync(
        *project,
        [safe](const juce::String&) {
            // The render's own message is ignored and an empty text is shown.
            if (safe != nullptr)
                safe->toolbar.showProgress({});
        },
        [safe, channel](EditorController::RenderOutcome outcome) {
            // The open ends however its render ended.
            channel->finish();
            if (safe == nullptr)
                return;
            safe->endAnalysisProgress();
            safe->endToolbarWork(true);
            // A newer request took the render over, with these marks.
            if (outcome == EditorController::RenderOutcome::superseded)
                return;
            // The cached waveform picture dates from before the render and has to be drawn again,
            // even after a failure, when part of the audio may have changed.
            safe->pianoRoll.invalidateWaveformCache();
            safe->repaint();
            // A failed render does not undo the open: the project stays, with a warning. Listeners
            // in a plug-in are told only when something was really rendered.
            if (outcome == EditorController::RenderOutcome::failed)
                safe->showNotice("Open warning",
                                 "Project opened, but applying saved pitch edits failed.\n"
                                 "You can click Re-analyze to rebuild pitch data.",
                                 StyledMessageBox::Warning);
            else if (outcome == EditorController::RenderOutcome::rendered && !safe->isStandalone)
                safe->notifyProjectDataChanged();
        },
        !isStandalone);
}

//==============================================================================
void MainComponent::saveProject()
{
    if (deferToMessageThread(&MainComponent::saveProject))
        return;

    // A plain save has nothing to do afterwards, hence the empty function.
    saveProjectThen({});
}

// afterSave runs only when the project has reached a file. Without a project, or when the file
// dialog is cancelled, it is dropped, so a quit that depends on the save does not happen.
void MainComponent::saveProjectThen(std::function<void()> afterSave)
{
    auto* project = getProject();
    if (project == nullptr)
        return;
    if (project->projectFile.getFullPathName().isEmpty())
    {
        chooseProjectFileThen(std::move(afterSave));
        return;
    }
    writeProjectFile(*project, project->projectFile, std::move(afterSave));
}

void MainComponent::offerSaveElsewhere(const juce::String& failure, std::function<void()> afterSave)
{
    // The file may be out of reach for good (folder renamed, disk full): the edits must still be
    // savable somewhere. Only the project whose save failed may be written in its place.
    ViewAlert question;
    question.kind = ViewAlert::Kind::question;
    question.title = "Save failed";
    question.message = failure + "\n\nDo you want to save the project to another file?";
    question.acceptText = "Save As...";
    question.rejectText = "Cancel";
    // The generation is noted when the question is shown and compared when it is answered, because
    // another project may be opened in between.
    showAlert(question, [safe = SafePointer<MainComponent>(this), afterSave, failure,
                         generation = projectGeneration()](int result) {
        if (safe == nullptr || result == 0)
            return;
        if (safe->projectGeneration() != generation)
            return safe->tellSavedProjectIsGone(failure);
        safe->chooseProjectFileThen(afterSave);
    });
}

void MainComponent::tellSavedProjectIsGone(const juce::String& failure)
{
    // Nothing else may be written in its name.
    showNotice("Save failed", failure + "\n\nThe project whose save failed is no longer open.", StyledMessageBox::Warning);
}

// Asks where to save a project that has no file yet, or whose file could not be written. It does
// nothing while another chooser is open.
void MainComponent::chooseProjectFileThen(std::function<void()> afterSave)
{
    auto* project = getProject();
    if (project == nullptr || fileChooser != nullptr)
        return;

    // The dialog starts beside the recording under its name, so take.wav suggests take.vqlm. If
    // the recording cannot be found it starts in the documents folder with Untitled.vqlm.
    const auto initial = project->audioFile.existsAsFile()
                             ? project->audioFile.withFileExtension("vqlm")
                             : juce::File::getSpecialLocation(juce::File::userDocumentsDirectory).getChildFile("Untitled.vqlm");
    launchSaveChooser(text("dialog.save_project"), initial, "*.vqlm", "vqlm",
                      [this, afterSave = std::move(afterSave), generation = projectGeneration()](
                          Project& current, const juce::File& target) {
                          // The chooser is answered later: the project it was opened for may have gone.
                          if (projectGeneration() == generation)
                              writeProjectFile(current, target, afterSave);
                      });
}

// Shared by the project, audio and MIDI saves. write gets the project that is open when the dialog
// is answered, not the one open when it was shown; a caller for whom that matters has to compare
// the generation itself, as chooseProjectFileThen does.
void MainComponent::launchSaveChooser(const juce::String& title, const juce::File& initial, const juce::String& patterns,
                                      const juce::String& extension, std::function<void(Project&, const juce::File&)> write)
{
    launchChooser({ title, initial, patterns,
                    juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                        | juce::FileBrowserComponent::warnAboutOverwriting },
                  [this, extension, write = std::move(write)](const juce::File& chosen) {
                      // An empty path means the dialog was cancelled.
                      if (chosen.getFullPathName().isEmpty())
                          return;
                      auto* current = getProject();
                      if (current == nullptr)
                          return;
                      // The extension is added only when the name has none: "song" becomes
                      // "song.vqlm", while a name typed with another extension is kept as it is.
                      write(*current, chosen.getFileExtension().isEmpty() ? chosen.withFileExtension(extension) : chosen);
                  });
}

void MainComponent::writeProjectFile(Project& project, const juce::File& file, std::function<void()> afterSave)
{
    // The project file holds no audio: written over the take, it would leave nothing to read back.
    if (isSameFile(file, project.audioFile))
        return offerSaveElsewhere("The project cannot be saved over its own audio file:\n" + file.getFullPathName()
                                      + "\n\nThe recording would be lost.",
                                  afterSave);
    // A folder that has gone is found before any worker starts, and the user can pick another
    // place straight away.
    if (!file.getParentDirectory().isDirectory())
        return offerSaveElsewhere("Could not write the project file:\n" + file.getFullPathName(), afterSave);

    // The file of an hour-long take takes a while to make, and hashing the take seconds: a worker
    // writes a copy of the project as it is now. The hash taken at load is kept while the take's
    // file shows the same size and time. The file is written even when the view or the project
    // has gone by then. Edits made meanwhile mark the project unsaved again, and a save made
    // meanwhile goes to the same file, after this one.
    auto copy = std::make_shared<Project>(project.copyWithoutAudio());
    // These values are noted before the project is changed below, so finishProjectSave can put the
    // mark and the file name back if the write fails.
    const bool wasModified = project.isModified();
    const auto previousFile = project.projectFile;
    const auto audio = project.audioFile;
    const bool hashIsCurrent = project.audioSha256.isNotEmpty() && project.audioSha256Stamp.matches(audio);
    auto hasher = currentAudioHasher();
    auto* controller = editorController;
    const auto generation = projectGeneration();

    // The worker joins the one before it; that one stays here until the new worker has started.
    auto previous = std::make_shared<std::thread>(std::move(projectSaveThread));
    try
    {
        // The worker works on copies and looks at the view only through the message thread.
        // controller is carried along as a value to compare, not to call from here.
        projectSaveThread = std::thread([previous, copy, audio, hashIsCurrent, file, hasher,
                                         safe = SafePointer<MainComponent>(this), controller, generation, wasModified,
                                         previousFile] {
            // Waiting for the earlier worker keeps saves in the order they were asked for, so an
            // older state cannot land on top of a newer one. On the first save there is no earlier
            // thread and nothing to join.
            if (previous->joinable())
                previous->join();
            if (!hashIsCurrent && audio.existsAsFile())
            {
                // As on opening, the stamp is taken before the hash, so a file changed while it is
                // hashed will not match later.
                copy->audioSha256Stamp = FileStamp::of(audio);
                copy->audioSha256 = hasher(audio);
            }
            const bool saved = ProjectSerializer::saveToFile(*copy, file);
            juce::MessageManager::callAsync([safe, controller, generation, wasModified, previousFile, copy, file,
                                             saved] {
                if (safe != nullptr)
                    safe->finishProjectSave(*copy, file, saved, controller, generation, wasModified, previousFile);
            });
        });
    }
    catch (const std::system_error& error)
    {
        // The earlier save may still be running, so its thread is put back. Letting a joinable
        // std::thread be destroyed would end the program, which is why it was kept in a shared
        // pointer that this handler can reach.
        projectSaveThread = std::move(*previous);
        AppLogger::log("Save: no worker for " + file.getFullPathName() + ": " + error.what());
        return offerSaveElsewhere("Could not start writing the project file:\n" + file.getFullPathName(), afterSave);
    }

    // Reached only once the worker has started. Its result is posted to the message thread, where
    // this code is still running, so finishProjectSave cannot come before the counter and the
    // marks below are set.
    beginToolbarWork(false);
    ++savesRunning;
    // Cleared now rather than at the end, so an edit made during the write sets the mark again and
    // is not taken for saved. hasUnsavedChanges bridges the gap by counting a running save.
    project.setModified(false);
    project.projectFile = file;
    // An action already waiting keeps its place and the new one is dropped. What is stored runs
    // from finishProjectSave when the write has succeeded.
    if (afterSave && !waitingAction)
        waitingAction = std::move(afterSave);
}

// Runs on the message thread after each save worker. The project saved may have been closed or
// replaced since, so its marks, hash and file name are updated only if the same one is still open.
void MainComponent::finishProjectSave(const Project& copy, const juce::File& file, bool saved,
                                      EditorController* controller, uint64_t generation, bool wasModified,
                                      const juce::File& previousFile)
{
    --savesRunning;
    endToolbarWork(false);
    Project* same = nullptr;
    // The remembered controller may no longer exist. It is compared with the current one first and
    // used only when they are equal, so the order of these tests matters.
    if (controller != nullptr && editorController == controller && controller->getProjectGeneration() == generation)
        same = getProject();
    // The hash worked out by the worker is kept for the next save, unless the project has been
    // given another recording since.
    if (same != nullptr && same->audioFile == copy.audioFile)
    {
        same->audioSha256 = copy.audioSha256;
        same->audioSha256Stamp = copy.audioSha256Stamp;
    }
    if (saved)
    {
        runWaitingAction();
        return;
    }

    // A full disk must not look like success: the user could quit and lose the work.
    const auto failure = "Could not write the project file:\n" + file.getFullPathName();
    AppLogger::log("Save failed: " + file.getFullPathName());
    if (same == nullptr)
    {
        tellSavedProjectIsGone(failure);
        runWaitingAction();
        return;
    }
    // Puts back the mark that was cleared when the worker started. Edits made since then have set
    // it themselves, so nothing is needed if the project was unmodified before.
    if (wasModified)
        same->setModified(true);
    // Goes back to the former file, so that the next save does not aim at the one that failed. If
    // a later save has chosen yet another file, that choice is left alone.
    if (same->projectFile == file)
        same->projectFile = previousFile;
    // The quit or open that waited follows a save elsewhere, and a Cancel drops it.
    offerSaveElsewhere(failure, isWritingFiles() ? nullptr : std::exchange(waitingAction, nullptr));
}

std::function<juce::String(const juce::File&)> MainComponent::currentAudioHasher() const
{
    return audioHasher ? audioHasher : std::function<juce::String(const juce::File&)>(&SHA256Utils::fileSHA256);
}

//==============================================================================
void MainComponent::exportFile()
{
    if (deferToMessageThread(&MainComponent::exportFile))
        return;

    auto* project = getProject();
    if (project == nullptr || fileChooser != nullptr)
        return;
    if (const auto refusal = whyAudioCannotBeExported(*project); refusal.isNotEmpty())
    {
        showNotice(text("dialog.export_failed"), refusal, StyledMessageBox::Warning);
        return;
    }

    // Two dialogs follow each other, first the settings and then the target file. The audio may
    // change while they are up, so startAudioExport tests it again.
    ExportHelper::showExportSettingsDialogAsync(
        this, project->audioData.sampleRate,
        [safe = SafePointer<MainComponent>(this)](std::optional<ExportHelper::ExportSettings> settings) {
            // No settings means the dialog was cancelled.
            if (safe == nullptr || !settings.has_value() || safe->fileChooser != nullptr)
                return;
            const auto chosenSettings = *settings;
            safe->launchSaveChooser(text("dialog.save_audio"), {}, ExportHelper::getFormatWildcard(chosenSettings.format),
                                    ExportHelper::getFormatExtension(chosenSettings.format),
                                    [safe, chosenSettings](Project& current, const juce::File& target) {
                                        safe->startAudioExport(current, chosenSettings, target);
                                    });
        });
}

// Returns the reason to show the user, or an empty string when the export may go on. It is asked
// before the dialogs and again just before writing. Only the standalone program looks at the state
// of the render.
juce::String MainComponent::whyAudioCannotBeExported(const Project& project) const
{
    if (project.audioData.waveform.getNumSamples() <= 0 || project.audioData.sampleRate <= 0)
        return "No audio to export. Please open an audio file first.";

    // The played waveform lacks an edit until its render is merged (a render the vocoder could
    // not finish leaves its marks behind): exporting then would write stale audio as complete.
    if (isStandalone && editorController != nullptr)
    {
        const auto* synth = editorController->getIncrementalSynthesizer();
        const bool rendering = synth != nullptr && synth->isRunning();
        // Marked notes or a marked stretch of the pitch curve mean that the waveform does not yet
        // hold the latest edits, even if no render is running at the moment.
        const bool unrendered = project.hasDirtyNotes() || project.hasF0DirtyRange();
        // Without the model no render will come: waiting would never help.
        const auto* vocoder = getVocoder();
        if (!rendering && unrendered && vocoder != nullptr && !vocoder->isLoaded())
            return "The vocoder model is missing, so the edited notes cannot be rendered and the exported audio "
                   "would not contain them.\n\nPlease install the vocoder model and open the project again.";
        // Covers a render in progress as well as edits that still wait for one. Unlike the case
        // above, trying again later can succeed.
        if (rendering || unrendered)
            return "The latest edits have not been rendered yet, so the exported audio would not contain them.\n\n"
                   "Please export again when rendering has finished.";
    }
    return {};
}

// Takes what the worker needs by value, so the view and the project may go while it writes. The
// counter is raised before the thread starts, and the posted result lowers it.
void MainComponent::startAudioExport(const Project& project, const ExportHelper::ExportSettings& settings,
                                     const juce::File& target)
{
    // A render may have started while the dialogs were up.
    if (const auto refusal = whyAudioCannotBeExported(project); refusal.isNotEmpty())
    {
        showNotice(text("dialog.export_failed"), refusal, StyledMessageBox::Warning);
        return;
    }

    // Shares the take's blocks; the worker makes the one contiguous copy the writer needs.
    const SampleBlocks audio = project.audioData.waveform;
    const int sourceRate = project.audioData.sampleRate;

    beginToolbarWork(true);
    ++exportsRunning;

    // A quit waits for the export (the exit would cut this worker off) and an open too.
    std::thread([safe = SafePointer<MainComponent>(this), settings, target, audio, sourceRate] {
        // Everything slow happens here on the worker: joining the blocks, converting, resampling
        // and writing. The message that comes back is empty on success.
        const auto message = writeAudioExport(audio.toBuffer(), sourceRate, settings, target);
        juce::MessageManager::callAsync([safe, message, target] {
            if (safe == nullptr)
                return;
            auto& view = *safe;
            --view.exportsRunning;
            view.endToolbarWork(true);
            if (message.isEmpty())
            {
                view.showNotice(text("dialog.export_complete"),
                                text("dialog.audio_exported") + "\n" + target.getFullPathName(), StyledMessageBox::Info);
                // Comes after the notice has been requested and the counter lowered. With the
                // counter still up, the action that waited would be held back with no one left to
                // release it.
                view.runWaitingAction();
                return;
            }
            // The program stays open with the failure shown: what waited is not carried out.
            view.showNotice(text("dialog.export_failed"), message, StyledMessageBox::Warning);
            // If another write is still running, the waiting action is left for it to run or drop
            // when it ends.
            if (!view.isWritingFiles())
                view.waitingAction = nullptr;
        });
    }).detach();
}

// Converts the channels, resamples, then writes in the chosen format. It returns an empty string
// on success or the text to show. It runs on the export worker and uses no view state.
juce::String MainComponent::writeAudioExport(const juce::AudioBuffer<float>& audio, int sourceRate,
                                             const ExportHelper::ExportSettings& settings, const juce::File& target)
{
    const auto converted = ExportHelper::convertChannels(audio, settings.numChannels);
    const auto out = ExportHelper::resampleAudio(converted, sourceRate, settings.sampleRate);
    const auto path = target.getFullPathName();

    if (target.isDirectory())
        return text("dialog.failed_open") + "\n" + path;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    auto* format = ExportHelper::findFormatForExtension(formats, ExportHelper::getFormatExtension(settings.format));
    if (format == nullptr)
        return "No exporter is available for format: " + ExportHelper::getFormatDisplayName(settings.format);

    // Only a compressed format turns the chosen bitrate into one of its quality options. Other
    // formats get index 0, and the bitrate has no effect.
    const int quality = format->isCompressed()
                            ? ExportHelper::chooseQualityIndex(format->getQualityOptions(), settings.bitrateKbps)
                            : 0;

    // The new file replaces the old one only once it is complete: a failed export keeps it.
    juce::String failure;
    const bool written = ExportStream::replace(target, [&](juce::OutputStream& stream) {
        // A JUCE writer deletes the stream it was given. The real stream belongs to
        // ExportStream::replace, so the writer gets this wrapper to own instead.
        auto* borrowed = new ExportStream::Borrowed(stream);
        std::unique_ptr<juce::AudioFormatWriter> writer(format->createWriterFor(
            borrowed, (double) settings.sampleRate, (unsigned int) out.getNumChannels(), settings.bitDepth, {}, quality));
        if (writer == nullptr)
        {
            // JUCE 7 leaves the stream with the caller when it gives no writer.
            delete borrowed;
            failure = text("dialog.failed_create_writer") + "\n" + path;
            return false;
        }
        const bool ok = writer->writeFromAudioSampleBuffer(out, 0, out.getNumSamples());
        writer->flush();
        // The writer is destroyed before the callback returns, because some formats complete their
        // header only then and the stream is lent for the length of the callback.
        writer.reset();
        if (!ok)
            failure = text("dialog.failed_write") + "\n" + path;
        return ok;
    });

    if (written)
        return {};
    // If nothing failed inside the callback, the trouble lay in opening or replacing the target,
    // so the message about opening is used.
    return failure.isNotEmpty() ? failure : text("dialog.failed_open") + "\n" + path;
}

void MainComponent::exportMidiFile()
{
    if (deferToMessageThread(&MainComponent::exportMidiFile))
        return;

    auto* project = getProject();
    if (project == nullptr || fileChooser != nullptr)
        return;
    if (project->notes.empty())
    {
        showNotice(text("dialog.export_failed"), text("dialog.no_notes_to_export"), StyledMessageBox::Warning);
        return;
    }

    // The suggestion is the recording's name with .mid, otherwise the project's. With neither file
    // on disk the dialog gets no starting point.
    juce::File initial;
    if (project->audioFile.existsAsFile())
        initial = project->audioFile.withFileExtension("mid");
    else if (project->projectFile.existsAsFile())
        initial = project->projectFile.withFileExtension("mid");

    launchSaveChooser(text("dialog.export_midi"), initial, "*.mid;*.midi", "mid",
                  [this](Project& project, const juce::File& target) {
                      auto* current = &project;

                      MidiExportOptions options;
                      // Together with the tempo this sets how seconds become ticks: at 120 beats
                      // per minute a quarter note lasts 0.5 seconds, so a note of 0.25 seconds
                      // spans 240 ticks. Writing the tempo event as well lets a reader get the
                      // same times back.
                      options.ticksPerQuarterNote = 480;
                      options.tempoBpm = (float) current->timelineTempoBpm;
                      options.midiChannel = 0;
                      options.velocity = 100;
                      options.writeTempoEvent = true;
                      options.roundPitch = true;

                      // The MIDI file is written right here on the message thread, so unlike the
                      // audio export it needs no counter, and no quit or open can come in between.
                      beginToolbarWork(false);
                      const bool ok = MidiExporter::exportToFile(current->notes, target, options);
                      endToolbarWork(false);
                      if (ok)
                          showNotice(text("dialog.export_complete"),
                                     text("dialog.midi_exported") + "\n" + target.getFullPathName(),
                                     StyledMessageBox::Info);
                      else
                          showNotice(text("dialog.export_failed"),
                                     text("dialog.failed_write_midi") + "\n" + target.getFullPathName(),
                                     StyledMessageBox::Warning);
                  });
}
