/*
 * Decodes audio files to mono at the project rate on one loader thread, shows file choosers from
 * the message thread and writes WAV files on the caller's thread. A load passes from the queue to
 * the loader, which decodes it, resamples it when the rates differ and posts the buffer to the
 * message thread; progress is reported straight from the loader thread. queueMutex guards the
 * queue and the running task's cancel flag, so a cancel reaches waiting and running loads alike.
 * The open, save and export dialogs share one path that keeps a single chooser alive, and weak
 * references let a late answer find the manager gone.
 */
#include "io/AudioFileManager.h"

#include "io/CheckedAudioReader.h"
#include "io/ExportStream.h"
#include "services/Localization.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
constexpr int projectRate = 44100;

juce::String text(const char* key) { return Localization::getInstance().get(key); }

// The dot must come after the last separator, so "a.b/take" has no extension, and a path with
// neither gives -1 for both and none either. Case is ignored. Project files (.vqlm) pass the test
// too, so a drop handler has to tell them from audio.
bool hasAudioExtension(const juce::String& path)
{
    // As File::getFileExtension, without making a File: dragged paths may be relative.
    const auto dot = path.lastIndexOfChar('.');
    const auto separator = juce::jmax(path.lastIndexOfChar('/'), path.lastIndexOfChar('\\'));
    const auto extension = dot > separator ? path.substring(dot).toLowerCase() : juce::String();
    return extension == ".wav" || extension == ".mp3" || extension == ".flac" || extension == ".aiff"
           || extension == ".vqlm";
}

void launchChooser(juce::FileChooser& chooser, const AudioFileManager::ChooserRequest& request,
                   AudioFileManager::FileCallback done)
{
    // The result is fetched before `done` runs, because `done` destroys the chooser that
    // `finished` refers to; nothing here may touch `finished` afterwards.
    chooser.launchAsync(request.flags, [done = std::move(done)](const juce::FileChooser& finished) {
        done(finished.getResult());
    });
}
} // namespace

AudioFileManager::AudioFileManager()
    : chooserLauncher(launchChooser)
{
    // Started in the body, not in the initialiser list: loaderThread is declared before the mutex,
    // condition and queue that loaderLoop uses, and those must be constructed first.
    loaderThread = std::thread([this] { loaderLoop(); });
}

AudioFileManager::~AudioFileManager()
{
    // Flags the running load first, so a decode stops at its next block and the join below does
    // not wait for a whole file.
    cancelLoading();
    shouldStop = true;
    queueCondition.notify_all();
    if (loaderThread.joinable())
        loaderThread.join();
    // Makes the weak references held by pending chooser answers and reposted showChooser calls
    // give null from here on.
    masterReference.clear();
}

void AudioFileManager::loadAudioFileAsync(const juce::File& file, ProgressCallback progress,
                                          CompletionCallback completion, FailureCallback failure)
{
    // The cancel flag is shared so that it can still be set through currentCancelFlag once the
    // task itself has moved to the loader's stack.
    LoadTask task { file, std::move(progress), std::move(completion), std::make_shared<std::atomic<bool>>(false),
                    std::move(failure) };
    {
        const std::lock_guard<std::mutex> lock(queueMutex);
        taskQueue.push_back(std::move(task));
    }
    queueCondition.notify_one();
}

void AudioFileManager::cancelLoading()
{
    const std::lock_guard<std::mutex> lock(queueMutex);
    if (currentCancelFlag != nullptr)
        *currentCancelFlag = true;
    for (auto& task : taskQueue)
        *task.cancelFlag = true;
    // Dropped tasks never reach runTask, so none of their callbacks is called.
    taskQueue.clear();
}

void AudioFileManager::loaderLoop()
{
    for (;;)
    {
        LoadTask task;
        {
            std::unique_lock<std::mutex> lock(queueMutex);
            // Tasks still queued at shutdown are popped as usual, but runTask returns at once
            // because shouldStop counts as a cancel.
            queueCondition.wait(lock, [this] { return shouldStop || !taskQueue.empty(); });
            if (taskQueue.empty())
                return; // stopping, nothing left
            task = std::move(taskQueue.front());
            taskQueue.pop_front();
            // Set under the same lock as the pop: cancelLoading finds the task either in the queue
            // or here, never in between.
            currentCancelFlag = task.cancelFlag;
        }

        runTask(task);

        const std::lock_guard<std::mutex> lock(queueMutex);
        currentCancelFlag = nullptr;
    }
}

void AudioFileManager::runTask(LoadTask& task)
{
    // Also handed to the reader, which asks it before each block it decodes.
    const auto stopped = [this, &task] { return task.cancelFlag->load() || shouldStop.load(); };
    const auto report = [&task](double fraction, const char* key) {
        if (task.progressCallback)
            task.progressCallback(fraction, text(key));
    };
    // Failures reach the caller on the message thread; a cancelled request stays silent.
    const auto fail = [&task, &stopped](const juce::String& reason) {
        // Tested here as well because a cancelled read comes back as an error, which must not be
        // shown as a failure.
        if (stopped() || !task.failureCallback)
            return;
        juce::MessageManager::callAsync([callback = std::move(task.failureCallback), reason] { callback(reason); });
    };

    if (stopped())
        return;

    try
    {
        report(0.04, "progress.loading_audio");

        CheckedAudioReader reader(task.file);
        if (!reader.isOpen())
            return fail(reader.getError());
        if (stopped())
            return;

        // The fraction of a rate is cut off, so 44100.5 Hz counts as 44100 and is not resampled.
        const int sourceRate = int(reader.getSampleRate());
        report(0.08, "progress.reading_audio");

        auto read = reader.readMono(stopped);
        if (stopped())
            return;
        if (!read.succeeded())
            return fail(read.error);

        auto buffer = std::move(read.samples);
        if (sourceRate != projectRate)
        {
            report(0.14, "progress.resampling");
            // The ratio is source samples per output sample: 22050 Hz gives 0.5, so 1000 samples
            // become 2000.
            auto resampled = CheckedAudioReader::resampleLinear(buffer, double(sourceRate) / projectRate, projectRate);
            if (stopped())
                return;
            if (!resampled.succeeded())
                return fail(resampled.error);
            buffer = std::move(resampled.samples);
        }

        report(0.15, "progress.audio_loaded");

        {
            // Ends the span in which cancelLoading can flag this task; the check that follows
            // honours a cancel that came before.
            const std::lock_guard<std::mutex> lock(queueMutex);
            currentCancelFlag = nullptr;
        }
        if (stopped())
            return;

        // Shared so the posted call stays copyable; it runs once and moves the buffer out.
        auto result = std::make_shared<juce::AudioBuffer<float>>(std::move(buffer));
        // Captures nothing of the manager, so the call stays valid even if the manager is
        // destroyed before it runs.
        juce::MessageManager::callAsync(
            [callback = std::move(task.completionCallback), result, file = task.file]() mutable {
                if (callback)
                    callback(std::move(*result), projectRate, file);
            });
    }
    catch (const std::bad_alloc&)
    {
        fail("Not enough memory to load the audio file");
    }
    catch (...)
    {
        // An exception leaving the thread function would terminate the program, so whatever else
        // is thrown becomes a failure message.
        fail("Audio file could not be loaded");
    }
}

void AudioFileManager::setChooserLauncher(ChooserLauncher launcher)
{
    // An empty launcher restores the default one.
    chooserLauncher = launcher ? std::move(launcher) : ChooserLauncher(launchChooser);
}

void AudioFileManager::showOpenDialog(FileCallback callback)
{
    showChooser(ChooserKind::open, {}, std::move(callback));
}

void AudioFileManager::showSaveDialog(const juce::File& initialFile, FileCallback callback)
{
    showChooser(ChooserKind::save, initialFile, std::move(callback));
}

void AudioFileManager::showExportDialog(const juce::File& initialFile, FileCallback callback)
{
    showChooser(ChooserKind::exportAudio, initialFile, std::move(callback));
}

void AudioFileManager::showChooser(ChooserKind kind, const juce::File& initialFile, FileCallback callback)
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || !messageManager->isThisTheMessageThread())
    {
        // Called from another thread, the request posts itself to the message thread and returns;
        // it is dropped if the manager is gone by then.
        juce::WeakReference<AudioFileManager> weak(this);
        juce::MessageManager::callAsync([weak, kind, initialFile, callback = std::move(callback)]() mutable {
            if (auto* manager = weak.get())
                manager->showChooser(kind, initialFile, std::move(callback));
        });
        return;
    }

    // While one chooser is open, a further request is ignored and its callback is not called.
    if (fileChooser != nullptr)
        return;

    using Browser = juce::FileBrowserComponent;
    ChooserRequest request;
    // Stays empty for the open dialog, which is how the answer below tells opening from saving.
    juce::String defaultExtension;
    switch (kind)
    {
        case ChooserKind::open:
            request = { text("dialog.select_audio"), {}, "*.wav;*.mp3;*.flac;*.aiff",
                        Browser::openMode | Browser::canSelectFiles };
            break;
        case ChooserKind::save:
            request = { text("dialog.save_project"), initialFile, "*.vqlm",
                        Browser::saveMode | Browser::canSelectFiles | Browser::warnAboutOverwriting };
            defaultExtension = "vqlm";
            break;
        case ChooserKind::exportAudio:
            request = { text("dialog.export_audio"), initialFile, "*.wav",
                        Browser::saveMode | Browser::canSelectFiles | Browser::warnAboutOverwriting };
            defaultExtension = "wav";
            break;
    }

    fileChooser = std::make_unique<juce::FileChooser>(request.title, request.initialFile, request.filter, true,
                                                      false, nullptr);

    juce::WeakReference<AudioFileManager> weak(this);
    chooserLauncher(*fileChooser, request,
                    [weak, defaultExtension, callback = std::move(callback)](const juce::File& chosen) {
                        auto* manager = weak.get();
                        if (manager == nullptr)
                            return;
                        // Released before the callback, so that the callback may open another
                        // dialog without being turned away by the check above.
                        manager->fileChooser.reset();
                        if (chosen == juce::File() || !callback)
                            return;
                        if (defaultExtension.isEmpty())
                        {
                            if (chosen.existsAsFile())
                                callback(chosen);
                        }
                        else
                        {
                            // An extension is added only where there is none: "take" becomes
                            // "take.wav" for an export, while "take.aiff" keeps its name.
                            callback(chosen.hasFileExtension("") ? chosen.withFileExtension(defaultExtension)
                                                                 : chosen);
                        }
                    });
}

void AudioFileManager::exportAudioFileAsync(const juce::File& file, const juce::AudioBuffer<float>& buffer,
                                            int sampleRate, ProgressCallback progress,
                                            std::function<void(bool)> completion)
{
    // Progress reaches 1.0 on failure too; only the text and the completion's flag differ.
    // Capturing by reference works because the export ends before this method returns.
    const auto finish = [&](bool ok) {
        if (progress)
            progress(1.0, text(ok ? "progress.export_complete" : "progress.export_failed"));
        if (completion)
            completion(ok);
    };

    if (progress)
        progress(0.0, text("progress.exporting"));

    // The target is replaced only by a complete file: a failed export leaves the old one as it was.
    const bool ok = ExportStream::replace(file, [&](juce::OutputStream& out) {
        // The writer deletes the stream it is given, so it gets a wrapper of its own and not
        // `out`, which belongs to the caller.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
            new ExportStream::Borrowed(out), sampleRate, (unsigned int) buffer.getNumChannels(), 16, {}, 0));
        if (writer == nullptr)
            return false;
        const bool written = writer->writeFromAudioSampleBuffer(buffer, 0, buffer.getNumSamples());
        writer.reset(); // completes the header
        return written;
    });
    finish(ok);
}

bool AudioFileManager::isInterestedInFileDrag(const juce::StringArray& files)
{
    for (const auto& path : files)
        if (hasAudioExtension(path))
            return true;
    return false;
}

juce::File AudioFileManager::getFirstAudioFile(const juce::StringArray& files)
{
    for (const auto& path : files)
        if (hasAudioExtension(path))
            return juce::File(path);
    return {};
}

juce::AudioBuffer<float> AudioFileManager::convertToMono(const juce::AudioBuffer<float>& buffer)
{
    // Averages the first two channels, so 0.5 and 0.25 give 0.375; further channels are ignored
    // and a mono buffer is copied.
    return CheckedAudioReader::mixToMono(buffer);
}

juce::AudioBuffer<float> AudioFileManager::resampleIfNeeded(const juce::AudioBuffer<float>& buffer, int sourceRate,
                                                            int targetRate)
{
    // Equal rates return a copy with all its channels, whereas the resampled result is mono, made
    // from channel 0 alone; mix to mono first to keep the others.
    if (sourceRate == targetRate)
        return buffer;
    // Rates that cannot be resampled within the limits give an empty buffer.
    auto result = CheckedAudioReader::resampleLinear(buffer, double(sourceRate) / double(targetRate), targetRate);
    return result.succeeded() ? std::move(result.samples) : juce::AudioBuffer<float>(1, 0);
}
