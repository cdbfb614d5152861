#pragma once

// Plays the project's rendered voice inside the host's audio stream: keeps the project's waveform
// converted to the host's sample rate and, on the audio thread, copies the part that lies at the
// host's play position into each output block (the input passes through where there is nothing
// to play).
//
// The audio thread reads the played buffer through an atomic pointer and takes no lock; a new
// buffer is built and swapped in on another thread, which frees the old one once the block that
// may read it has ended, never on the audio thread. An edit's rebuild, and a view's binding, run on
// a worker of their own and are swapped in on the message thread, unless a newer rebuild has been
// asked for meanwhile.

#include "engine/PostedWork.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class Project;
class Vocoder;

class RealtimePitchProcessor
{
public:
    RealtimePitchProcessor() = default;
    ~RealtimePitchProcessor();

    RealtimePitchProcessor(const RealtimePitchProcessor&) = delete;
    RealtimePitchProcessor& operator=(const RealtimePitchProcessor&) = delete;

    // Message thread.
    void setProject(Project* newProject);
    void setVocoder(Vocoder* newVocoder);
    // Binds both, then invalidate().
    void bind(Project* newProject, Vocoder* newVocoder);
    // Binds both, then invalidateInBackground(): for a caller that must not wait for the whole
    // take (a view that opens in a host's window).
    void bindInBackground(Project* newProject, Vocoder* newVocoder);
    void prepareToPlay(double sampleRate, int samplesPerBlock);

    // Rebuilds the played audio from the project's waveform (resampled to the host rate). While it
    // runs, audio of the same shape (channels, length, rates, offset) keeps playing.
    void invalidate();
    // The same rebuild from the bound project's waveform as it is now, on the rebuild worker (see
    // invalidateFrom); only the waveform's value is copied here.
    void invalidateInBackground();

    // Message thread: the same rebuild from `snapshot`, a copy of the bound project that nobody
    // changes, made on the rebuild worker and swapped in on the message thread. Returns at once;
    // until the swap, audio of the same shape keeps playing. A later rebuild (either kind) makes
    // this one's result stale, and a stale result is dropped.
    void invalidateFrom(std::shared_ptr<const Project> snapshot);
    // Message thread: whether `candidate` is the project bound now.
    bool isBoundTo(const Project* candidate) const;
    // Whether a rebuild from a snapshot has been asked for and not yet swapped in or dropped.
    bool isRebuildPending() const noexcept { return pendingRebuild.load() != 0; }

    // Any thread, lock-free: asks for an invalidate() on the message thread, which the owner's
    // timer carries out with refreshIfRequested() (returns whether it refreshed).
    void requestRefresh() noexcept { refreshRequested.store(true, std::memory_order_release); }
    bool refreshIfRequested();

    // Audio thread: true when `output` got rendered audio, false when it got a copy of `input`.
    // `input` and `output` may be the same buffer.
    bool processBlock(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                      const juce::AudioPlayHead::PositionInfo* position);

    // Renders the whole project with the vocoder on a worker thread.
    void startComputation();

    bool isReady() const noexcept { return ready.load(); }

    // Test seam: the lock that a buffer swap holds (the audio thread never takes it).
    juce::SpinLock& getSwapLockForTesting() noexcept { return audioLock; }
    bool isComputing() const noexcept { return computing.load(); }
    // Test seams: the lock of the rebuild requests, and how many rebuild results the worker has
    // handed on so far.
    std::mutex& getRebuildLockForTesting() noexcept { return rebuildMutex; }
    int getRebuildsHandedOnForTesting() const noexcept { return rebuildsHandedOn.load(); }
    // Test seam: called on the rebuild worker before each conversion (e.g. to hold it). Set it
    // before the first rebuild from a snapshot.
    void setRebuildHookForTesting(std::function<void()> hook) { rebuildHook = std::move(hook); }

    // Linear resampling of every channel from one rate to the other; a source rate below 1 or
    // equal to the target's integer rate copies unchanged.
    static juce::AudioBuffer<float> convertToHostRate(juce::AudioBuffer<float> source, int sourceRate,
                                                      double hostRate);

    // A locate while playing fades the old place out under the new one for this long.
    static constexpr double locateFadeSeconds = 0.005;
    // That fade in samples at a rate (at least one).
    static int fadeSamplesAt(double sampleRate) noexcept
    {
        return juce::jmax(1, juce::roundToInt(sampleRate * locateFadeSeconds));
    }

    // How far a playing block's host position may stray from where the previous block ended and
    // still count as its continuation (host jitter) rather than a jump.
    static juce::int64 continuityToleranceSamples(int blockSize) noexcept { return juce::jmax(blockSize, 64); }
    // The block's host position in samples: the time in samples, else the time in seconds at
    // `sampleRate`; false when the host gave neither (or a time too large to hold).
    static bool hostSamplePosition(const juce::AudioPlayHead::PositionInfo& position, double sampleRate,
                                   juce::int64& samples) noexcept;

private:
    struct Shape;
    void compute();
    void publish(std::unique_ptr<juce::AudioBuffer<float>> audio);
    static Shape shapeOf(const Project& source, double hostRate);
    void runRebuildWorker();
    void deliverRebuild(juce::uint64 generation, std::unique_ptr<juce::AudioBuffer<float>> audio, const Shape& shape);

    // Guards `project` and `vocoder`; never taken on the audio thread.
    juce::CriticalSection lock;
    Project* project = nullptr;
    Vocoder* vocoder = nullptr;

    std::atomic<double> hostSampleRate { 44100.0 };

    // What the published audio was converted from (guarded by `lock`); empty when unknown.
    struct Shape
    {
        int channels = 0;
        int samples = 0;
        int sourceRate = 0;
        double hostRate = 0.0;
        double timelineOffsetSeconds = 0.0;
        bool operator==(const Shape& other) const noexcept
        {
            return channels == other.channels && samples == other.samples && sourceRate == other.sourceRate
                   && hostRate == other.hostRate && timelineOffsetSeconds == other.timelineOffsetSeconds;
        }
    };
    std::optional<Shape> publishedShape;

    // Serialises the publishers of a new buffer; never taken on the audio thread.
    juce::SpinLock audioLock;
    std::unique_ptr<juce::AudioBuffer<float>> renderedAudio;
    // What the audio thread plays (`renderedAudio`'s buffer), and a count it raises at the start
    // and at the end of each block, so a publisher knows when the previous buffer is unused.
    std::atomic<juce::AudioBuffer<float>*> playedAudio { nullptr };
    std::atomic<juce::uint32> audioBlockCount { 0 };
    struct BlockScope
    {
        explicit BlockScope(std::atomic<juce::uint32>& c) noexcept : count(c) { count.fetch_add(1); }
        ~BlockScope() { count.fetch_add(1); }
        std::atomic<juce::uint32>& count;
    };

    std::atomic<bool> ready { false };
    std::atomic<bool> computing { false };
    std::atomic<bool> cancelled { false };
    std::atomic<bool> refreshRequested { false };

    // Audio thread only.
    juce::int64 nextSample = 0;
    bool wasPlaying = false;
    // How far the host's position was from the stream in the previous playing block (when it gave
    // one): the same small offset twice running is a move the host kept, not jitter.
    juce::int64 lastHostOffset = 0;
    bool lastHostOffsetKnown = false;
    // A locate while playing crossfades from the stream that was playing (read on from
    // `fadeOutFrom`) to the new one over `fadeLength` samples, across blocks when they are short.
    juce::int64 fadeOutFrom = 0;
    int fadeLength = 0;
    int fadeRemaining = 0;
    void crossfadeFromPreviousStream(const juce::AudioBuffer<float>& rendered, juce::AudioBuffer<float>& output,
                                     int blockSize) noexcept;

    std::unique_ptr<std::thread> worker;

    // Rebuilds from snapshots: the newest request waits in `rebuildRequest` for the rebuild worker
    // (an older one waiting there is replaced); `rebuildGeneration` counts every rebuild asked
    // for, so a result finds out on the message thread whether it is still the newest.
    struct RebuildRequest
    {
        std::shared_ptr<const Project> snapshot;
        juce::uint64 generation = 0;
    };
    std::atomic<juce::uint64> rebuildGeneration { 0 };
    std::atomic<int> rebuildsHandedOn { 0 };
    std::atomic<juce::uint64> pendingRebuild { 0 }; // the generation waited for, 0 when none
    std::mutex rebuildMutex;
    std::condition_variable rebuildWake;
    std::optional<RebuildRequest> rebuildRequest;
    bool rebuildStop = false;
    std::unique_ptr<std::thread> rebuildWorker;
    std::function<void()> rebuildHook;
    // Posted results run only while the processor lives; the destructor waits for one that runs.
    PostedWork postedResults;
};
