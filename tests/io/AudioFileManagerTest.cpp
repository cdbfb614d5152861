// The loader reads files made by sox, mixes and resamples them, reports progress and ends failed
// requests through the failure path; the choosers' rules through the launch seam; the WAV writer
// read back by soxi and sox.

#include "io/AudioFileManager.h"

#include "io/ExportStream.h"
#include "IoTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
// Collects what one load request reports. The mutex guards only the progress list; the other
// fields are written and read without it, so a test may look at them only from the thread that
// pumps the messages, once the request has ended.
struct Outcome
{
    std::mutex mutex;
    std::vector<std::pair<double, juce::String>> progress;
    bool completed = false;
    juce::AudioBuffer<float> buffer;
    int rate = 0;
    juce::File file;
    juce::String failure;
    bool failed = false;
};

// Starts a request and returns at once; the caller then pumps messages until a flag changes. Each
// callback holds its own copy of the shared pointer, so the outcome stays alive for as long as a
// callback does, even after a test has given up waiting.
void load(AudioFileManager& manager, const juce::File& file, const std::shared_ptr<Outcome>& outcome)
{
    manager.loadAudioFileAsync(
        file,
        [outcome](double fraction, const juce::String& text) {
            // Pairs with the lock in fractions(), which may run while the load is still reporting.
            const std::lock_guard<std::mutex> lock(outcome->mutex);
            outcome->progress.emplace_back(fraction, text);
        },
        [outcome](juce::AudioBuffer<float>&& buffer, int rate, const juce::File& loaded) {
            // The flag is set last, so whoever sees it set finds the samples, rate and file
            // already filled in.
            outcome->buffer = std::move(buffer);
            outcome->rate = rate;
            outcome->file = loaded;
            outcome->completed = true;
        },
        [outcome](const juce::String& reason) {
            outcome->failure = reason;
            outcome->failed = true;
        });
}

// Returns a copy made under the lock and drops the texts. This lets a test poll a running request
// as well as compare the final list.
std::vector<double> fractions(Outcome& outcome)
{
    const std::lock_guard<std::mutex> lock(outcome.mutex);
    std::vector<double> result;
    for (const auto& [fraction, text] : outcome.progress)
        result.push_back(fraction);
    return result;
}

// Fails every write once `budget` bytes have gone through.
class FailingStream final : public juce::OutputStream
{
public:
    // Keeps only a reference, so the target stream has to outlive this object. Seeking is passed
    // on without touching the budget: bytes written again after a seek back are charged a second
    // time.
    FailingStream(juce::OutputStream& target, size_t budgetBytes) : out(target), budget(budgetBytes) {}
    void flush() override { out.flush(); }
    bool setPosition(juce::int64 position) override { return out.setPosition(position); }
    juce::int64 getPosition() override { return out.getPosition(); }
    bool write(const void* data, size_t size) override
    {
        // A write is refused whole, never cut, and a refusal leaves the budget as it was: with 100
        // bytes left, 101 bytes fail while 100 still pass.
        if (size > budget)
            return false;
        budget -= size;
        return out.write(data, size);
    }

private:
    juce::OutputStream& out;
    size_t budget;
};

using AudioFileManagerTest = io_test::MessageLoopTest;
} // namespace

TEST_F(AudioFileManagerTest, ReadsFilesMadeBySoxInEveryFormatLayoutAndRate)
{
    struct Case
    {
        const char* extension;
        int channels;
        int rate;
        float tolerance; // the format's loss
    };
    // The lossless formats share a tight tolerance, while lossy Ogg needs a wide one. The
    // four-channel rows check that channels three and four stay out of the mix.
    const Case cases[] = {
        { "wav", 1, 44100, 1e-4f },  { "wav", 2, 48000, 1e-4f },  { "aiff", 2, 22050, 1e-4f },
        { "flac", 4, 44100, 1e-4f }, { "flac", 1, 48000, 1e-4f }, { "ogg", 2, 44100, 0.05f },
        { "ogg", 1, 22050, 0.05f },  { "aiff", 4, 48000, 1e-4f },
    };
    AudioFileManager manager;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(juce::String(c.extension) + " " + juce::String(c.channels) + " ch " + juce::String(c.rate));
        // Half a second at any rate, so each case ends up near 22050 samples at 44100 Hz and the
        // comparison below still has a long middle part after skipping 2048 samples at either end.
        const int frames = c.rate / 2;
        const auto source = io_test::sines(c.channels, frames, c.rate);
        const auto file = folder / ("in" + juce::String(c.channels) + "_" + juce::String(c.rate) + "." + c.extension);
        ASSERT_TRUE(io_test::makeWithSox(source, c.rate, file));

        auto outcome = std::make_shared<Outcome>();
        load(manager, file, outcome);
        // Waiting for either ending lets a failed load stop the wait at once, and the next
        // assertion then prints its reason instead of a timeout.
        ASSERT_TRUE(io_test::pumpUntil([&] { return outcome->completed || outcome->failed; })) << "no result";
        ASSERT_TRUE(outcome->completed) << outcome->failure;
        EXPECT_EQ(outcome->rate, 44100);
        EXPECT_EQ(outcome->file, file);
        ASSERT_EQ(outcome->buffer.getNumChannels(), 1);

        // The mean of the first two channels, resampled linearly like the loader does.
        const auto mono = AudioFileManager::convertToMono(source);
        // The expectation is built with the manager's own static functions, so this checks that
        // the loader agrees with them; their lengths and channel counts are tested separately
        // below.
        const auto expected = AudioFileManager::resampleIfNeeded(mono, c.rate, 44100);
        ASSERT_EQ(outcome->buffer.getNumSamples(), expected.getNumSamples());
        float worst = 0.0f;
        for (int i = 2048; i < expected.getNumSamples() - 2048; ++i) // codec edges aside
            worst = juce::jmax(worst, std::abs(outcome->buffer.getSample(0, i) - expected.getSample(0, i)));
        EXPECT_LT(worst, c.tolerance);

        // Resampling adds one step, 0.14, which is reported only when the file is not already at
        // 44100 Hz. The lists are compared exactly, so a new or moved step in the loader has to be
        // changed here too.
        const auto reported = fractions(*outcome);
        if (c.rate == 44100)
            EXPECT_EQ(reported, (std::vector<double> { 0.04, 0.08, 0.15 }));
        else
            EXPECT_EQ(reported, (std::vector<double> { 0.04, 0.08, 0.14, 0.15 }));
    }
}

TEST_F(AudioFileManagerTest, ReadsAnMp3MadeByLame)
{
    const auto wav = folder / "voice.wav";
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(2, 44100, 44100), 44100, wav, { "-b", "16" }));
    const auto mp3 = folder / "voice.mp3";
    ASSERT_EQ(io_test::runTool({ "lame", "--quiet", "-b", "192", wav.getFullPathName(), mp3.getFullPathName() }).exitCode, 0);

    AudioFileManager manager;
    auto outcome = std::make_shared<Outcome>();
    load(manager, mp3, outcome);
    ASSERT_TRUE(io_test::pumpUntil([&] { return outcome->completed || outcome->failed; }));
    ASSERT_TRUE(outcome->completed) << outcome->failure;
    // MP3 adds encoder delay and padding: about a second, give or take two frames of 1152.
    EXPECT_NEAR(outcome->buffer.getNumSamples(), 44100, 2 * 1152 + 1);
    // A length check alone would accept silence; the level shows that sound was decoded.
    EXPECT_GT(outcome->buffer.getMagnitude(0, 0, outcome->buffer.getNumSamples()), 0.2f);
}

TEST_F(AudioFileManagerTest, FailedRequestsReachTheFailureCallbackAndLaterRequestsStillRun)
{
    const auto text = folder.write("not-audio.wav", "this is text");
    juce::AudioBuffer<float> oneHertz(1, 100000);
    oneHertz.clear();
    const auto slow = folder / "one-hertz.wav";
    {
        // The writer owns the file stream. Closing this scope destroys both, which completes the
        // WAV header and closes the file before it is loaded.
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer(
            wav.createWriterFor(new juce::FileOutputStream(slow), 1.0, 1, 16, {}, 0));
        ASSERT_NE(writer, nullptr);
        writer->writeFromAudioSampleBuffer(oneHertz, 0, oneHertz.getNumSamples());
    }
    const auto good = folder / "good.wav";
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(1, 4410, 44100), 44100, good));

    AudioFileManager manager;
    auto unreadable = std::make_shared<Outcome>();
    auto tooLong = std::make_shared<Outcome>();
    auto missing = std::make_shared<Outcome>();
    auto fine = std::make_shared<Outcome>();
    // All four requests are made before any message is pumped, with the good one last, so its
    // completion shows that the failures ahead of it do not hold up the queue.
    load(manager, text, unreadable);
    load(manager, slow, tooLong);
    load(manager, folder / "missing.wav", missing);
    load(manager, good, fine);
    ASSERT_TRUE(io_test::pumpUntil([&] { return fine->completed; }));
    ASSERT_TRUE(io_test::pumpUntil([&] { return unreadable->failed && tooLong->failed && missing->failed; }));

    EXPECT_EQ(unreadable->failure, "Unsupported or damaged audio file");
    // Only the first step was reported: an unreadable file ends the request before the 0.08 step.
    EXPECT_EQ(fractions(*unreadable), (std::vector<double> { 0.04 }));
    EXPECT_EQ(tooLong->failure, "The sample rate of 1 Hz is too low: a take needs at least 8000 Hz");
    EXPECT_EQ(missing->failure, "File not found");
    EXPECT_FALSE(unreadable->completed || tooLong->completed || missing->completed);

    // Without a failure callback the request ends silently.
    bool called = false;
    manager.loadAudioFileAsync(text, {}, [&](juce::AudioBuffer<float>&&, int, const juce::File&) { called = true; });
    // A request with no failure callback gives nothing to wait for, so a good request is queued
    // behind it. Requests run in order, so once this one completes the silent one is over and the
    // flag can be judged.
    auto after = std::make_shared<Outcome>();
    load(manager, good, after);
    ASSERT_TRUE(io_test::pumpUntil([&] { return after->completed; }));
    EXPECT_FALSE(called);
}

TEST_F(AudioFileManagerTest, CancelledRequestsCallNothingAndQueuedOnesRunInOrder)
{
    // A minute of stereo, 2,646,000 frames, keeps the loader busy long enough for the cancel
    // further down to arrive while a request is still running.
    const auto file = folder / "long.flac";
    ASSERT_TRUE(io_test::makeWithSox(io_test::sines(2, 44100 * 60, 44100), 44100, file));

    AudioFileManager manager;
    std::vector<int> order;
    for (int i = 0; i < 2; ++i)
        manager.loadAudioFileAsync(file, {}, [&order, i](juce::AudioBuffer<float>&&, int, const juce::File&) {
            order.push_back(i);
        });
    ASSERT_TRUE(io_test::pumpUntil([&] { return order.size() == 2; }, 60000));
    EXPECT_EQ(order, (std::vector<int> { 0, 1 }));

    auto cancelled = std::make_shared<Outcome>();
    auto queued = std::make_shared<Outcome>();
    load(manager, file, cancelled);
    load(manager, file, queued);
    // The first progress report proves that this request has started, so the cancel meets one
    // running request and one still waiting.
    ASSERT_TRUE(io_test::pumpUntil([&] { return !fractions(*cancelled).empty(); }));
    manager.cancelLoading();
    // Cancelled requests give no signal, so a request for a missing file follows them. Its failure
    // shows that the queue has moved past both, and that loading still works after a cancel.
    auto marker = std::make_shared<Outcome>();
    load(manager, folder.path().getChildFile("missing.wav"), marker);
    ASSERT_TRUE(io_test::pumpUntil([&] { return marker->failed; }, 60000));
    EXPECT_FALSE(cancelled->completed || cancelled->failed);
    EXPECT_FALSE(queued->completed || queued->failed);
    EXPECT_TRUE(fractions(*queued).empty());
}

TEST_F(AudioFileManagerTest, ChoosersOpenOneAtATimeAndApplyTheExtensionRules)
{
    AudioFileManager manager;
    std::vector<AudioFileManager::ChooserRequest> launched;
    AudioFileManager::FileCallback finish;
    // Stands in for the real dialog: it records the request and keeps the completion callback, so
    // the test decides when a chooser closes and with which file. Each launch overwrites the
    // callback of the one before.
    manager.setChooserLauncher([&](juce::FileChooser&, const AudioFileManager::ChooserRequest& request,
                                   AudioFileManager::FileCallback done) {
        launched.push_back(request);
        finish = std::move(done);
    });

    std::vector<juce::File> delivered;
    const auto collect = [&](const juce::File& f) { delivered.push_back(f); };

    // Open: only an existing file is delivered; a second chooser while one is open does nothing.
    manager.showOpenDialog(collect);
    manager.showOpenDialog([](const juce::File&) { FAIL() << "second chooser"; });
    ASSERT_EQ(launched.size(), 1u);
    EXPECT_EQ(launched[0].filter, "*.wav;*.mp3;*.flac;*.aiff");
    EXPECT_EQ(launched[0].title, "Select an audio file...");
    EXPECT_EQ(launched[0].flags, juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles);
    // The absent file is not delivered, but finishing still ends this chooser; without that, the
    // next open request would be ignored.
    finish(folder / "absent.wav");
    const auto present = folder.write("present.wav");
    manager.showOpenDialog(collect);
    finish(present);

    // Save and export: a missing extension is added, any other is kept; cancel delivers nothing.
    const struct
    {
        bool project;
        const char* typed;
        const char* expected;
    } saves[] = { { true, "take1", "take1.vqlm" }, { true, "take1.txt", "take1.txt" },
                  { false, "mix", "mix.wav" },     { false, "mix.flac", "mix.flac" } };
    for (const auto& save : saves)
    {
        if (save.project)
            manager.showSaveDialog(folder / "initial.vqlm", collect);
        else
            manager.showExportDialog(folder / "initial.wav", collect);
        EXPECT_EQ(launched.back().filter, save.project ? "*.vqlm" : "*.wav");
        EXPECT_EQ(launched.back().initialFile, folder / (save.project ? "initial.vqlm" : "initial.wav"));
        EXPECT_TRUE(launched.back().flags & juce::FileBrowserComponent::warnAboutOverwriting);
        finish(folder / save.typed);
    }
    manager.showSaveDialog({}, collect);
    // An empty file is how the launcher reports a cancelled dialog.
    finish(juce::File());

    const std::vector<juce::File> expected { present, folder / "take1.vqlm", folder / "take1.txt", folder / "mix.wav",
                                             folder / "mix.flac" };
    EXPECT_EQ(delivered, expected);
    // Two open dialogs, four saves or exports and the cancelled save make seven; the refused
    // second chooser never reached the launcher.
    EXPECT_EQ(launched.size(), 7u);
}

TEST(AudioFileManagerStatics, DraggedFilesMatchTheFiveExtensionsInAnyCase)
{
    EXPECT_TRUE(AudioFileManager::isInterestedInFileDrag({ "/a/VOICE.WAV" }));
    // Dragging is narrower than loading: an .ogg file is refused here although the loader reads
    // it.
    EXPECT_FALSE(AudioFileManager::isInterestedInFileDrag({ "/a/x.aif", "/a/y.ogg", "/a/z.m4a" }));
    EXPECT_FALSE(AudioFileManager::isInterestedInFileDrag({}));
    // The list order decides, not the type: the text file is skipped and the project wins because
    // it comes before the WAV.
    EXPECT_EQ(AudioFileManager::getFirstAudioFile({ "/a/notes.txt", "/a/song.vqlm", "/a/voice.wav" }),
              juce::File("/a/song.vqlm"));
    EXPECT_EQ(AudioFileManager::getFirstAudioFile({ "/a/notes.txt" }), juce::File());
}

TEST(AudioFileManagerStatics, ResampleKeepsChannelsOnlyWhenRatesMatch)
{
    const auto stereo = io_test::sines(2, 22050, 22050);
    const auto same = AudioFileManager::resampleIfNeeded(stereo, 22050, 22050);
    EXPECT_EQ(same.getNumChannels(), 2);
    // Differing rates always give one channel, even from stereo input, so a caller that needs both
    // channels must not resample through this function.
    const auto doubled = AudioFileManager::resampleIfNeeded(stereo, 22050, 44100);
    EXPECT_EQ(doubled.getNumChannels(), 1);
    EXPECT_EQ(doubled.getNumSamples(), 44100);
    // One second at 48000 Hz gives 44099 samples, one short of the nominal 44100, whereas the
    // doubling above is exact. Take expected lengths from the function rather than from the
    // duration.
    EXPECT_EQ(AudioFileManager::resampleIfNeeded(io_test::sines(1, 48000, 48000), 48000, 44100).getNumSamples(), 44099);
}

TEST_F(AudioFileManagerTest, WavExportIsReadBackBySoxAndReplacesOnlyWhenComplete)
{
    const auto target = folder / "export.wav";
    target.replaceWithText("previous content");
    const auto source = io_test::sines(2, 48000, 48000);

    std::vector<juce::String> texts;
    bool result = false;
    AudioFileManager manager;
    manager.exportAudioFileAsync(
        target, source, 48000, [&](double, const juce::String& t) { texts.push_back(t); }, [&](bool ok) { result = ok; });
    // Checked without pumping any messages: the export's callbacks have run by the time the call
    // returns.
    ASSERT_TRUE(result);
    EXPECT_EQ(texts, (std::vector<juce::String> { "Exporting...", "Export complete" }));
    EXPECT_EQ(io_test::soxi(target, "-t"), "wav");
    EXPECT_EQ(io_test::soxi(target, "-r"), "48000");
    EXPECT_EQ(io_test::soxi(target, "-c"), "2");
    EXPECT_EQ(io_test::soxi(target, "-b"), "16");
    EXPECT_EQ(io_test::soxi(target, "-s"), "48000");
    const auto back = io_test::readWithSox(target, 2);
    ASSERT_EQ(back.getNumSamples(), 48000);
    // The tolerance is one 16-bit step, 1/32768, plus a little for float rounding.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 48000; ++i)
            ASSERT_NEAR(back.getSample(ch, i), source.getSample(ch, i), 1.0 / 32768.0 + 1e-6) << ch << " " << i;

    // A write cut short half way: the export fails and the previous file stays as it was.
    juce::MemoryBlock before;
    target.loadFileAsData(before);
    {
        // The wrapper applies only within this scope. The audio needs 48000 frames x 2 channels x
        // 2 bytes = 192000 bytes, so a budget of 96000 runs out about half way.
        ExportStream::ScopedWrapperForTesting failHalfWay([](juce::OutputStream& out) {
            return std::make_unique<FailingStream>(out, 48000 * 2);
        });
        manager.exportAudioFileAsync(target, io_test::sines(2, 48000, 44100), 44100, {}, [&](bool ok) { result = ok; });
    }
    // The flag was still true from the first export, so false here also proves that the callback
    // was called.
    EXPECT_FALSE(result);
    juce::MemoryBlock after;
    target.loadFileAsData(after);
    EXPECT_EQ(before, after);
    // No temporary file is left beside it (hidden ones included).
    EXPECT_EQ(folder.path().getNumberOfChildFiles(juce::File::findFilesAndDirectories), 1);
}
