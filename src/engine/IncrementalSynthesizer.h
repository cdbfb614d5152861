#pragma once

// Renders again only the part of the take that an edit changed: finds the dirty frames, widens
// them to quiet places, has the vocoder render that range, blends it with the recording, cuts it
// into the affected notes' clips and recomposes the played waveform over the changed span.
//
// The merge runs on the synthesizer's worker thread, handed the rendered samples by the vocoder's
// thread, on copies taken at the start of the job; it never touches the live project. The worker
// also composes the played span with the new clips, from the take's shared blocks. Clips and
// composed take are applied on the message thread, and only when the job is still the newest and
// the project is still bound (a job knows its binding by number, not by address, since the project
// it started on may be gone); when anything the take was composed from changed since the start,
// the message thread composes the span itself instead. A job takes the dirty marks it renders and
// gives them back unless it succeeds, so edits made while it runs stay marked. What a landing
// replaces (old blocks and clips) goes with the job, which the worker lets go of.

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class Project;
class Vocoder;

class IncrementalSynthesizer
{
public:
    IncrementalSynthesizer();
    ~IncrementalSynthesizer();

    // Borrowed; the owner writes it before each request.
    Vocoder* vocoder = nullptr;

    // The project the jobs render (borrowed; null unbinds). Binding another project cancels the
    // running job, which from then on reads and writes neither project: an owner about to free its
    // project binds the next one (or null) first.
    void setProject(Project* newProject);
    Project* getProject() const noexcept { return project; }

    // Starts one job (message thread). `done` is called once on the message thread for every job
    // that is neither superseded nor outlived by its synthesizer.
    void synthesizeRegion(std::function<void(const juce::String&)> status, std::function<void(bool)> done);

    // The dirty range widened to 16 unvoiced frames of a longer gap on each side, plus 24 frames.
    std::pair<int, int> computeSynthesisRange(int start, int end) const;

    // Per sample of [start, end): 1 where rendered audio is used, 0 in unvoiced runs of 24 frames
    // or more, with linear ramps across each change.
    std::vector<float> generateBlendMask(int start, int end, int hop) const;

    // Raises the newest job's cancel flag: unless its clips are already applied, the job ends with
    // done(false) and gives its marks back.
    void cancel();

    bool isRunning() const noexcept;
    std::shared_ptr<std::atomic<bool>> getCancelFlag() const { return cancelFlag; }

    // The played samples [start, end) that the last successful job recomposed; the owner hands
    // only these to the audio engine. Empty when that job changed no clip.
    juce::Range<int64_t> getLastChangedSpan() const noexcept { return lastChangedSpan; }

    // Where the time of the last successful job went outside the model, in milliseconds.
    struct Timings
    {
        double copyMs = 0.0;      // message thread: copies at the start of the job
        double mergeMs = 0.0;     // merge thread: blend, gains and clips
        double composeMs = 0.0;   // merge thread: the played span composed with the new clips
        double recomposeMs = 0.0; // message thread: clips and composed span swapped in (or composed
                                  // there when the project changed while the job ran)
    };
    Timings getLastTimings() const noexcept { return lastTimings; }

    // Test seams: called on the merge thread before the merge starts, and after it ended and
    // before its outcome goes to the message thread (e.g. to hold it there).
    void setMergeGate(std::function<void()> gate) { mergeGate = std::move(gate); }
    void setMergedGate(std::function<void()> gate) { mergedGate = std::move(gate); }

private:
    struct Shared;
    struct Job;

    // generateBlendMask's value per frame [start, end), and its spread over `hop` samples a frame.
    std::vector<float> frameBlend(int start, int end) const;
    static std::vector<float> expandBlend(const std::vector<float>& frames, int hop);

    bool ensureMergeWorker();
    static void mergeLoop(const std::shared_ptr<Shared>& state);
    static void mergeAndReport(const std::shared_ptr<Job>& job);
    static void report(const std::shared_ptr<Job>& job, bool mergeSucceeded);
    static void runMerge(Job& job, std::vector<float> rendered);
    static void compose(Job& job);
    static bool isUnchangedSince(const Job& job, const Project& p);
    static void complete(std::shared_ptr<Job> job, bool mergeSucceeded);
    // False when the job went back to the worker to compose again.
    static bool land(const std::shared_ptr<Job>& job, bool mergeSucceeded);
    static void retire(std::shared_ptr<Job> job);
    static void finish(const std::shared_ptr<Job>& job, bool ok);
    static void giveBackMarks(const Job& job);
    static bool isOwnProject(const Job& job);
    // Swaps the job's clips and composed take in; false when the project changed since and the job
    // went back to the worker to compose over it as it is now.
    bool applyClips(const std::shared_ptr<Job>& job);
    static bool sendBackToCompose(const std::shared_ptr<Job>& job, Project& p);

    Project* project = nullptr;
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::atomic<bool>> cancelFlag;
    std::function<void()> mergeGate;
    std::function<void()> mergedGate;
    juce::Range<int64_t> lastChangedSpan;
    Timings lastTimings;

    JUCE_DECLARE_NON_COPYABLE(IncrementalSynthesizer)
};
