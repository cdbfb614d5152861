// Audio files for the main view outside the analysis pipeline: a background loader that reads,
// mixes to mono and resamples files to 44100 Hz one request at a time, the open, save and export
// file choosers, a 16-bit WAV writer and the drag-and-drop tests.
#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class AudioFileManager
{
public:
    using ProgressCallback = std::function<void(double, const juce::String&)>;
    using CompletionCallback = std::function<void(juce::AudioBuffer<float>&&, int, const juce::File&)>;
    using FailureCallback = std::function<void(const juce::String& reason)>;
    using FileCallback = std::function<void(const juce::File&)>;

    // What a file chooser is launched with.
    struct ChooserRequest
    {
        juce::String title;
        juce::File initialFile;
        juce::String filter;
        int flags = 0;
    };

    // Launches `chooser` and later calls `done` on the message thread with the chosen file (an
    // empty File when cancelled). The default launches it asynchronously; tests replace it.
    using ChooserLauncher =
        std::function<void(juce::FileChooser& chooser, const ChooserRequest& request, FileCallback done)>;

    AudioFileManager();
    ~AudioFileManager();

    // Queues a load. `failure`, when given, is called on the message thread with a reason when the
    // file cannot be read; a cancelled request calls nothing.
    void loadAudioFileAsync(const juce::File& file, ProgressCallback progress, CompletionCallback completion,
                            FailureCallback failure = {});
    void cancelLoading();

    void showOpenDialog(FileCallback callback);
    void showSaveDialog(const juce::File& initialFile, FileCallback callback);
    void showExportDialog(const juce::File& initialFile, FileCallback callback);
    void setChooserLauncher(ChooserLauncher launcher);

    // Writes `buffer` as a 16-bit WAV file on the calling thread. The target is replaced only by a
    // complete file: a failed export leaves any previous file as it was.
    void exportAudioFileAsync(const juce::File& file, const juce::AudioBuffer<float>& buffer, int sampleRate,
                              ProgressCallback progress, std::function<void(bool)> completion);

    static bool isInterestedInFileDrag(const juce::StringArray& files);
    static juce::File getFirstAudioFile(const juce::StringArray& files);
    static juce::AudioBuffer<float> convertToMono(const juce::AudioBuffer<float>& buffer);
    static juce::AudioBuffer<float> resampleIfNeeded(const juce::AudioBuffer<float>& buffer, int sourceRate,
                                                     int targetRate);

private:
    struct LoadTask
    {
        juce::File file;
        ProgressCallback progressCallback;
        CompletionCallback completionCallback;
        std::shared_ptr<std::atomic<bool>> cancelFlag;
        FailureCallback failureCallback;
    };

    enum class ChooserKind
    {
        open,
        save,
        exportAudio
    };

    void loaderLoop();
    void runTask(LoadTask& task);
    void showChooser(ChooserKind kind, const juce::File& initialFile, FileCallback callback);

    std::unique_ptr<juce::FileChooser> fileChooser;
    std::thread loaderThread;
    std::atomic<bool> shouldStop { false };
    std::mutex queueMutex;
    std::condition_variable queueCondition;
    std::deque<LoadTask> taskQueue;
    std::shared_ptr<std::atomic<bool>> currentCancelFlag;
    ChooserLauncher chooserLauncher;

    JUCE_DECLARE_WEAK_REFERENCEABLE(AudioFileManager)
    JUCE_DECLARE_NON_COPYABLE(AudioFileManager)
};
