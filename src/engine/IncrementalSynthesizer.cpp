#include "engine/IncrementalSynthesizer.h"

#include "engine/FormantShifter.h"
#include "engine/PostedWork.h"
#include "engine/Vocoder.h"
#include "model/Project.h"
#include "services/Localization.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

namespace
{
constexpr int kGapFrames = 16;      // unvoiced frames of a gap kept inside a widened range
constexpr int kPaddingFrames = 24;  // frames added on each side after the walk
constexpr int kSilentRunFrames = 24; // unvoiced runs at least this long keep the recording
constexpr int kMaxClipRollSamples = 256;

double millisecondsSince(juce::int64 ticks)
{
    return juce::Time::highResolutionTicksToSeconds(juce::Time::getHighResolutionTicks() - ticks) * 1000.0;
}

bool isUnvoiced(const std::vector<bool>& mask, int64_t frame)
{
    return frame < 0 || frame >= static_cast<int64_t>(mask.size()) || ! mask[static_cast<std::size_t>(frame)];
}

// A clip's storage and length: a clip that keeps both was not replaced.
std::pair<const void*, std::size_t> clipIdentity(const Note& note)
{
    return { note.synthWaveform.empty() ? nullptr : note.synthWaveform.data(), note.synthWaveform.size() };
}

// The played samples a note's clip can be read for: its body and the junction cross-fades on
// either side, with a frame to spare.
juce::Range<int64_t> clipReach(int64_t startFrame, int64_t endFrame, int64_t hop)
{
    return { (std::min(startFrame, endFrame) - 2) * hop, (std::max(startFrame, endFrame) + 2) * hop };
}

// Where the composition of a job over frames [start, end) can read clips, whichever notes it
// renders: its span covers notes the range overlaps and, on each side, up to the nearest note that
// holds a clip (Project::getCompositionSpanOfNotes), so the span lies within the reach of the
// notes from the nearest clip below the first overlapped note to the nearest above the last. Also
// the last sounding note, whose clip can lengthen the take.
std::pair<juce::Range<int64_t>, const Note*> compositionReach(const std::vector<Note>& notes, int start, int end,
                                                              int64_t hop)
{
    std::vector<const Note*> sorted;
    for (const auto& note : notes)
        if (! note.rest)
            sorted.push_back(&note);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Note* x, const Note* y) { return x->startFrame < y->startFrame; });
    if (sorted.empty())
        return { {}, nullptr };

    const auto overlaps = [start, end](const Note* n) {
        return std::max<int>(n->startFrame, start) < std::min<int>(n->endFrame, end);
    };
    const auto first = std::find_if(sorted.begin(), sorted.end(), overlaps);
    if (first == sorted.end())
        return { {}, sorted.back() };
    auto from = static_cast<std::size_t>(first - sorted.begin());
    auto to = static_cast<std::size_t>(sorted.rend() - std::find_if(sorted.rbegin(), sorted.rend(), overlaps));
    const auto hasClip = [&sorted](std::size_t i) { return ! sorted[i]->synthWaveform.empty(); };
    for (std::size_t i = from; i-- > 0;)
        if (hasClip(i))
        {
            from = i;
            break;
        }
    for (std::size_t i = to; i < sorted.size(); ++i)
        if (hasClip(i))
        {
            to = i + 1;
            break;
        }
    juce::Range<int64_t> reach = clipReach(sorted[from]->startFrame, sorted[from]->endFrame, hop);
    for (std::size_t i = from; i < to; ++i)
        reach = reach.getUnionWith(clipReach(sorted[i]->startFrame, sorted[i]->endFrame, hop));
    return { reach, sorted.back() };
}

bool holdsTheSameBlocks(const SampleBlocks& a, const SampleBlocks& b)
{
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples()
        || a.startOffset() != b.startOffset())
        return false;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        if (a.blocksOf(ch) != b.blocksOf(ch))
            return false;
    return true;
}

// One step of the widening walk: false when the frame ends it.
bool continueWalk(bool unvoiced, int& count)
{
    if (! unvoiced)
        count = 0;
    else if (count < kGapFrames)
        ++count;
    else
        return false;
    return true;
}
} // namespace

//==============================================================================
// State that outlives the synthesizer for as long as a job refers to it.
struct IncrementalSynthesizer::Shared
{
    std::atomic<uint64_t> jobCounter { 0 };
    std::atomic<bool> running { false };
    // Message thread only. Cleared by the destructor: a job that finds it empty ends silently.
    IncrementalSynthesizer* owner = nullptr;
    // Completions run through it: the destructor, on whatever thread, waits for the one that runs.
    PostedWork completions;
    std::weak_ptr<Job> pending; // the newest job not yet ended
    uint64_t binding = 0;       // message thread only: raised whenever the bound project changes

    // The merge worker: started with the first job, it sleeps on `wake` until the vocoder's thread
    // hands it a rendered job, and ends once the synthesizer is gone and its merge is done.
    std::mutex mergeMutex;
    std::condition_variable wake;
    std::shared_ptr<Job> toMerge; // the newest rendered job not yet taken; an older one is dropped
    // Ended jobs, let go of by the worker: they hold what their landing replaced (the take's old
    // blocks, old clips), whose release would otherwise hold the message thread.
    std::vector<std::shared_ptr<Job>> retired;
    bool stopping = false;
    bool workerStarted = false; // message thread only
};

// What the merge needs of one note, copied when the job starts.
struct NoteCopy
{
    uint64_t id = 0;
    int32_t startFrame = 0;
    int32_t endFrame = 0;
    int32_t srcStartFrame = 0;
    int32_t srcEndFrame = 0;
    float volumeDb = 0.0f;
    // What the composition reads of the note, and the identity of its clip at the start, by
    // which the landing sees it unchanged.
    int32_t preroll = 0;
    std::pair<const void*, std::size_t> clipIdentity;
    bool clipCopied = false;
    decltype(Note::synthWaveform) clip; // only where the composition of the job's span may read it

    bool rest = false;
    bool dirty = false;
    bool neutral = true;
    bool hasClip = false;
    SharedVector<float> srcClip; // only for notes that reach out of the range
};

struct ClipResult
{
    std::size_t noteIndex = 0;
    decltype(Note::synthWaveform) clip; // empty: the note plays the recording
    int32_t preroll = 0;
};

// What every copy of a note holds; the caller adds what its use needs.
static NoteCopy copyOf(const Note& note)
{
    NoteCopy copy;
    copy.id = note.id;
    copy.startFrame = note.startFrame;
    copy.endFrame = note.endFrame;
    copy.srcStartFrame = note.srcStartFrame;
    copy.srcEndFrame = note.srcEndFrame;
    copy.volumeDb = note.volumeDb;
    copy.rest = note.rest;
    copy.dirty = note.dirty;
    copy.hasClip = ! note.synthWaveform.empty();
    copy.preroll = note.synthPreroll;
    copy.clipIdentity = clipIdentity(note);
    return copy;
}

// The project's note a clip rendered for `copy` still fits, or null; a note edited or split since
// the copy would get a stale clip, so it is marked to be rendered again.
static Note* stillTakesItsClip(Project& p, const NoteCopy& copy)
{
    Note* note = p.findNoteById(copy.id);
    if (note == nullptr)
        return nullptr;
    if (note->dirty || note->rest != copy.rest || note->startFrame != copy.startFrame
        || note->endFrame != copy.endFrame || note->srcStartFrame != copy.srcStartFrame
        || note->srcEndFrame != copy.srcEndFrame)
    {
        note->dirty = true;
        return nullptr;
    }
    return note;
}

struct IncrementalSynthesizer::Job
{
    std::shared_ptr<Shared> shared;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::function<void(bool)> done;
    std::function<void()> gate;
    std::function<void()> mergedGate;

    uint64_t binding = 0; // the project binding the job started under
    juce::String projectSha;
    int64_t recordedSamples = 0;

    int start = 0;
    int end = 0;
    int hop = 0;
    uint64_t id = 0;

    // The marks this job took from the project.
    bool anyDirty = false;
    std::vector<uint64_t> takenIds;
    int f0DirtyStart = -1;
    int f0DirtyEnd = -1;

    std::vector<float> frameMask; // per frame: what generateBlendMask spreads over the samples
    SampleBlocks recording; // the recorded take (the played one when none was kept)
    std::vector<NoteCopy> notes;
    int64_t playedSamples = 0;

    std::vector<float> rendered; // the vocoder's samples, until the merge takes them
    std::vector<ClipResult> clips;

    // The played take at the start; after the merge, the same take with the clips' span composed
    // (when the merge worker could compose it).
    SampleBlocks played;
    SampleBlocks original;
    bool composed = false;
    // Set when the landing found the project changed and handed the job back to the worker to
    // compose again over the project as it then was (no merge, only the composition).
    bool recomposing = false;
    SampleBlocks composedWaveform;
    juce::Range<int64_t> composedSpan;

    double copyMs = 0.0;
    double mergeMs = 0.0;
    double composeMs = 0.0;
};

//==============================================================================
IncrementalSynthesizer::IncrementalSynthesizer() : shared(std::make_shared<Shared>())
{
    shared->owner = this;
}

IncrementalSynthesizer::~IncrementalSynthesizer()
{
    shared->completions.close();
    cancel();
    shared->owner = nullptr;
    shared->pending.reset();
    std::vector<std::shared_ptr<Job>> ended; // each holds the shared state: let go of here
    {
        const std::lock_guard<std::mutex> lock(shared->mergeMutex);
        shared->stopping = true;
        shared->toMerge.reset();
        ended.swap(shared->retired);
    }
    shared->wake.notify_all();
}

bool IncrementalSynthesizer::ensureMergeWorker()
{
    if (shared->workerStarted)
        return true;
    try
    {
        // Detached: a merge held by its gate may outlast the synthesizer, so nothing joins it; the
        // worker keeps the shared state alive until it ends.
        std::thread([state = shared] { mergeLoop(state); }).detach();
        shared->workerStarted = true;
    }
    catch (...)
    {
        return false;
    }
    return true;
}

void IncrementalSynthesizer::mergeLoop(const std::shared_ptr<Shared>& state)
{
    for (;;)
    {
        std::shared_ptr<Job> job;
        std::vector<std::shared_ptr<Job>> ended;
        {
            std::unique_lock<std::mutex> lock(state->mergeMutex);
            // The predicate is checked before sleeping: a job handed over while the previous merge
            // ran is taken at once.
            state->wake.wait(lock, [&state] {
                return state->stopping || state->toMerge != nullptr || ! state->retired.empty();
            });
            if (state->stopping)
                return;
            job = std::move(state->toMerge);
            ended.swap(state->retired);
        }
        ended.clear();
        if (job != nullptr)
            mergeAndReport(job);
    }
}

bool IncrementalSynthesizer::isRunning() const noexcept
{
    return shared->running.load();
}

void IncrementalSynthesizer::setProject(Project* newProject)
{
    if (newProject == project)
        return;
    ++shared->binding;
    cancel();
    project = newProject;
}

void IncrementalSynthesizer::cancel()
{
    if (cancelFlag != nullptr)
        cancelFlag->store(true);
}

//==============================================================================
std::pair<int, int> IncrementalSynthesizer::computeSynthesisRange(int start, int end) const
{
    if (project == nullptr || project->audioData.voicedMask.empty())
        return { start, end };
    const auto& mask = project->audioData.voicedMask;
    const int n = static_cast<int>(mask.size());

    int newStart = std::max(start, 0);
    if (newStart >= 1)
    {
        int count = 0;
        int frame = newStart - 1;
        for (; frame >= 0; --frame)
            if (! continueWalk(isUnvoiced(mask, frame), count))
                break;
        newStart = frame < 0 ? 0 : frame + 1;
    }

    int newEnd = n;
    if (end < n)
    {
        int count = 0;
        for (int64_t frame = end; frame < n; ++frame)
            if (! continueWalk(isUnvoiced(mask, frame), count))
            {
                newEnd = static_cast<int>(frame);
                break;
            }
    }

    return { std::max(newStart - kPaddingFrames, 0), std::min(newEnd + kPaddingFrames, n) };
}

std::vector<float> IncrementalSynthesizer::frameBlend(int start, int end) const
{
    const int64_t k = static_cast<int64_t>(end) - start;
    if (k <= 0)
        return {};

    std::vector<float> v(static_cast<std::size_t>(k), 1.0f);
    const std::vector<bool>* voiced = project != nullptr ? &project->audioData.voicedMask : nullptr;
    if (voiced != nullptr && ! voiced->empty())
    {
        int64_t i = 0;
        while (i < k)
        {
            if (! isUnvoiced(*voiced, start + i))
            {
                ++i;
                continue;
            }
            int64_t runEnd = i;
            while (runEnd < k && isUnvoiced(*voiced, start + runEnd))
                ++runEnd;
            if (runEnd - i >= kSilentRunFrames)
                std::fill(v.begin() + i, v.begin() + runEnd, 0.0f);
            i = runEnd;
        }
    }
    return v;
}

std::vector<float> IncrementalSynthesizer::expandBlend(const std::vector<float>& v, int hop)
{
    const auto k = static_cast<int64_t>(v.size());
    if (k <= 0 || hop <= 0)
        return {};
    const int64_t total = k * hop;
    std::vector<float> out(static_cast<std::size_t>(total));
    for (int64_t s = 0; s < total; ++s)
        out[static_cast<std::size_t>(s)] = v[static_cast<std::size_t>(s / hop)];

    const int64_t r = std::max(2 * hop, 512) / 2;
    for (int64_t j = 0; j + 1 < k; ++j)
    {
        const float from = v[static_cast<std::size_t>(j)];
        const float to = v[static_cast<std::size_t>(j + 1)];
        if (from == to)
            continue;
        const int64_t b = hop * (j + 1);
        const int64_t a = std::max<int64_t>(b - r, 0);
        const int64_t z = std::min<int64_t>(b + r, total);
        for (int64_t s = a; s < z; ++s)
            out[static_cast<std::size_t>(s)] = from + (to - from) * static_cast<float>(s - a) / static_cast<float>(z - a);
    }
    return out;
}

std::vector<float> IncrementalSynthesizer::generateBlendMask(int start, int end, int hop) const
{
    if (hop <= 0)
        return {};
    return expandBlend(frameBlend(start, end), hop);
}

//==============================================================================
void IncrementalSynthesizer::synthesizeRegion(std::function<void(const juce::String&)> status,
                                              std::function<void(bool)> done)
{
    const auto fail = [&done] {
        if (done)
            done(false);
    };

    if (project == nullptr || vocoder == nullptr)
        return fail();
    Project& p = *project;
    auto& audio = p.audioData;
    if (audio.melSpectrogram.empty() || audio.f0.empty() || ! vocoder->isLoaded())
        return fail();

    const auto copyStart = juce::Time::getHighResolutionTicks();

    // A job still in flight gives its marks back, so this one renders them too.
    if (auto previous = shared->pending.lock())
        if (isOwnProject(*previous))
            giveBackMarks(*previous);

    bool anyDirty = false;
    int start = -1;
    int end = -1;
    for (const auto& note : p.notes)
    {
        if (! note.dirty)
            continue;
        start = anyDirty ? std::min(start, static_cast<int>(note.startFrame)) : note.startFrame;
        end = anyDirty ? std::max(end, static_cast<int>(note.endFrame)) : note.endFrame;
        anyDirty = true;
    }
    const auto [f0Start, f0End] = p.getF0DirtyRange();
    if (! anyDirty && (f0Start < 0 || f0End < 0))
        return fail();
    if (f0Start >= 0)
        start = anyDirty ? std::min(start, f0Start) : f0Start;
    if (f0End >= 0)
        end = anyDirty ? std::max(end, f0End) : f0End;
    if (start < 0 || end < 0)
        return fail();

    std::tie(start, end) = computeSynthesisRange(start, end);
    start = std::max(start, 0);
    end = std::min(end, static_cast<int>(audio.melSpectrogram.size()));
    if (start >= end)
        return fail();

    const int hop = vocoder->getHopSize();
    // Per frame here; the merge spreads it over the samples. Ramps only run between a frame at 0
    // and one at 1, so no sample uses the render when no frame does.
    auto frames = frameBlend(start, end);
    if (hop <= 0 || std::none_of(frames.begin(), frames.end(), [](float m) { return m > 0.0f; }))
    {
        p.clearAllDirty();
        if (done)
            done(true);
        return;
    }

    // The mel frames are cut on the vocoder's thread from the take's shared mel.
    auto f0 = p.getAdjustedF0ForRange(start, end);
    if (f0.empty())
        return fail();

    // Notes are matched by id when the clips come back.
    p.assignMissingNoteIds();

    auto job = std::make_shared<Job>();
    job->shared = shared;
    job->done = std::move(done);
    job->gate = mergeGate;
    job->mergedGate = mergedGate;
    job->binding = shared->binding;
    job->projectSha = p.audioSha256;
    job->recordedSamples = audio.originalWaveform.getNumSamples();
    job->start = start;
    job->end = end;
    job->hop = hop;
    job->anyDirty = anyDirty;
    job->f0DirtyStart = f0Start;
    job->f0DirtyEnd = f0End;
    job->frameMask = std::move(frames);
    job->playedSamples = audio.waveform.getNumSamples();

    // Shares the take's blocks: the merge reads the range it blends with.
    job->recording = audio.originalWaveform.getNumSamples() > 0 ? audio.originalWaveform : audio.waveform;

    // What the merge worker composes with: the take and, of the notes with a clip, those whose clip
    // the composition of the job's span may read.
    job->played = audio.waveform;
    job->original = audio.originalWaveform;
    const auto [reachable, lastSounding] = compositionReach(p.notes, start, end, hop);

    job->notes.reserve(p.notes.size());
    for (const auto& note : p.notes)
    {
        NoteCopy copy = copyOf(note);
        // The host's Pitch Offset and Formant Shift change every note: none plays the recording then.
        copy.neutral = note.isNeutralForOriginalWaveform() && p.hasNeutralVoiceSettings();
        // The merge reads a note's own clip only for its frames outside the range.
        if (! note.rest && std::max<int>(note.startFrame, start) < std::min<int>(note.endFrame, end)
            && (note.startFrame < start || note.endFrame > end))
            copy.srcClip = note.srcClipWaveform;
        copy.clipCopied = copy.hasClip && ! note.rest
                          && (&note == lastSounding
                              || clipReach(note.startFrame, note.endFrame, hop).intersects(reachable));
        if (copy.clipCopied)
            copy.clip = note.synthWaveform;
        if (note.dirty)
            job->takenIds.push_back(note.id);
        job->notes.push_back(std::move(copy));
    }

    if (! ensureMergeWorker())
        return fail();

    if (status)
        status(Localization::getInstance().get("progress.synthesizing"));

    // The job takes the marks it renders; edits made from now on mark the project anew.
    p.clearAllDirty();

    cancel();
    cancelFlag = std::make_shared<std::atomic<bool>>(false);
    job->cancel = cancelFlag;
    job->id = shared->jobCounter.fetch_add(1) + 1;
    shared->running.store(true);
    shared->pending = job;
    job->copyMs = millisecondsSince(copyStart);

    // The rendered samples go from the vocoder's thread straight to the merge worker; only the
    // outcome comes back through the message thread.
    vocoder->inferAsyncOnWorker(
        [mel = audio.melSpectrogram, start, end, f0 = std::move(f0), formantShift = p.formantShift]() mutable {
            Vocoder::Inputs inputs { { mel.begin() + start, mel.begin() + end }, std::move(f0) };
            FormantShifter(formantShift).apply(inputs.first, inputs.second);
            return inputs;
        },
        [job](Vocoder::Result result)
        {
            auto& state = *job->shared;
            if (job->id != state.jobCounter.load())
                return;
            if (job->cancel->load() || result.samples.empty() || result.usedFallback)
                return report(job, false);
            job->rendered = std::move(result.samples);
            {
                const std::lock_guard<std::mutex> lock(state.mergeMutex);
                state.toMerge = job;
            }
            state.wake.notify_one();
        },
        job->cancel);
}

//==============================================================================
void IncrementalSynthesizer::mergeAndReport(const std::shared_ptr<Job>& job)
{
    bool ok = false;
    try
    {
        if (job->gate)
            job->gate();
        if (job->id != job->shared->jobCounter.load())
            return;
        if (! job->cancel->load())
        {
            if (! job->recomposing)
            {
                const auto mergeStart = juce::Time::getHighResolutionTicks();
                runMerge(*job, std::move(job->rendered));
                job->mergeMs = millisecondsSince(mergeStart);
            }
            ok = true;
            // A composition that fails is left to the message thread.
            if (job->id == job->shared->jobCounter.load() && ! job->cancel->load())
            {
                const auto composeStart = juce::Time::getHighResolutionTicks();
                try
                {
                    compose(*job);
                }
                catch (...)
                {
                    job->composed = false;
                }
                job->composeMs = millisecondsSince(composeStart);
            }
            if (job->mergedGate)
                job->mergedGate();
        }
    }
    catch (...)
    {
        ok = false;
    }
    report(job, ok);
}

void IncrementalSynthesizer::report(const std::shared_ptr<Job>& job, bool mergeSucceeded)
{
    try
    {
        job->shared->completions.post([job, mergeSucceeded]() mutable { complete(std::move(job), mergeSucceeded); });
    }
    catch (...)
    {
        // No message loop to report to: the job ends here.
    }
}

namespace
{
struct MergeFailure
{
};
} // namespace

void IncrementalSynthesizer::runMerge(Job& job, std::vector<float> rendered)
{
    const int64_t hop = job.hop;
    const int64_t start = job.start;
    const int64_t end = job.end;
    const int64_t total = hop * (end - start);
    if (total < 1)
        throw MergeFailure {};
    rendered.resize(static_cast<std::size_t>(total), 0.0f);
    const int64_t length = std::min(job.playedSamples - start * hop, total);
    if (length <= 0)
        throw MergeFailure {};

    const auto mask = expandBlend(job.frameMask, job.hop);
    std::vector<float> recorded(static_cast<std::size_t>(total), 0.0f);
    if (job.recording.getNumChannels() > 0)
        job.recording.readRange(0, start * hop, total, recorded.data());
    job.recording = {};
    std::vector<float> out(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < out.size(); ++i)
    {
        const float m = i < mask.size() ? mask[i] : 0.0f;
        const float orig = recorded[i];
        out[i] = orig + (rendered[i] - orig) * m;
    }

    const auto overlapsRange = [&](const NoteCopy& n) { return std::max<int64_t>(n.startFrame, start) < std::min<int64_t>(n.endFrame, end); };

    // Note gains.
    std::vector<float> gain;
    for (const auto& n : job.notes)
    {
        if (n.rest || std::abs(n.volumeDb) < 0.001f || ! overlapsRange(n))
            continue;
        const float factor = n.volumeDb > -60.0f ? std::pow(10.0f, n.volumeDb / 20.0f) : 0.0f;
        const int64_t from = std::max<int64_t>((std::max<int64_t>(n.startFrame, start) - start) * hop, 0);
        const int64_t to = std::min<int64_t>((std::min<int64_t>(n.endFrame, end) - start) * hop, length);
        if (from >= length)
            continue;
        if (gain.empty())
            gain.assign(out.size(), 1.0f);
        for (int64_t i = from; i < to; ++i)
            gain[static_cast<std::size_t>(i)] *= factor;
    }
    if (! gain.empty())
        juce::FloatVectorOperations::multiply(out.data(), gain.data(), static_cast<int>(out.size()));

    // A note is marked when it is dirty or overlaps the F0 dirty range that the job took.
    const bool f0Valid = job.f0DirtyStart >= 0 && job.f0DirtyEnd >= 0;
    const auto underF0Range = [&](const NoteCopy& n) {
        return f0Valid && n.startFrame < job.f0DirtyEnd && n.endFrame > job.f0DirtyStart;
    };
    const auto marked = [&](const NoteCopy& n) { return ! n.rest && (n.dirty || underF0Range(n)); };
    std::unordered_set<int64_t> markedStarts;
    std::unordered_set<int64_t> markedEnds;
    for (const auto& n : job.notes)
        if (marked(n))
        {
            markedStarts.insert(n.startFrame);
            markedEnds.insert(n.endFrame);
        }

    for (std::size_t index = 0; index < job.notes.size(); ++index)
    {
        const auto& n = job.notes[index];
        if (n.rest || ! overlapsRange(n))
            continue;

        // Whether a note plays the recording depends on the note alone (a drawn curve counts in
        // it), never on which edit marked it: so an undone edit sounds as before it, and an opened
        // project, which renders exactly the notes that are not neutral, sounds as it did before.
        bool affected = marked(n);
        if (! affected)
        {
            if (n.hasClip || n.neutral)
                continue;
            affected = markedStarts.count(n.endFrame) > 0 || markedStarts.count(int64_t { n.endFrame } + 1) > 0
                       || markedEnds.count(n.startFrame) > 0 || markedEnds.count(int64_t { n.startFrame } - 1) > 0;
            if (! affected)
                continue;
        }

        ClipResult result;
        result.noteIndex = index;
        if (! n.neutral)
        {
            const int64_t bodyLength = (int64_t { n.endFrame } - n.startFrame) * hop;
            if (bodyLength < 1)
                continue;
            const int64_t offset = (n.startFrame - start) * hop;
            const int64_t preroll = std::min<int64_t>(std::max<int64_t>(offset, 0), kMaxClipRollSamples);
            const int64_t postroll
                = std::min<int64_t>(std::max<int64_t>(length - (n.endFrame - start) * hop, 0), kMaxClipRollSamples);
            std::vector<float> clip(static_cast<std::size_t>(preroll + bodyLength + postroll), 0.0f);
            const int64_t firstSource = offset - preroll;
            const int64_t from = std::max<int64_t>(0, -firstSource);
            const int64_t to = std::min<int64_t>(static_cast<int64_t>(clip.size()), length - firstSource);
            for (int64_t i = from; i < to; ++i)
                clip[static_cast<std::size_t>(i)] = out[static_cast<std::size_t>(firstSource + i)];

            // Body frames outside the rendered range keep the note's own source clip.
            const int64_t sourceLength = static_cast<int64_t>(n.srcClip.size());
            if (sourceLength > 0)
            {
                const int64_t inside0 = std::max<int64_t>(n.startFrame, start);
                const int64_t inside1 = std::min<int64_t>(n.endFrame, end);
                for (int64_t j = 0; j < bodyLength; ++j)
                {
                    const int64_t frame = (n.startFrame * hop + j) / hop;
                    if (frame >= inside0 && frame < inside1)
                        continue;
                    const int64_t s = n.srcEndFrame > n.srcStartFrame ? sourceLength * j / bodyLength : j;
                    if (s >= 0 && s < sourceLength)
                        clip[static_cast<std::size_t>(preroll + j)] = n.srcClip[static_cast<std::size_t>(s)];
                }
            }
            result.clip = std::move(clip);
            result.preroll = static_cast<int32_t>(preroll);
        }
        job.clips.push_back(std::move(result));
    }
}

void IncrementalSynthesizer::compose(Job& job)
{
    job.composed = false;
    if (job.clips.empty() || job.original.getNumChannels() <= 0)
        return;

    // A project that holds only what the composition reads, note for note in the same order. A
    // clip that was not copied stands in as one sample: the composition of the span never reads
    // it, as checked below, but whether a note has a clip changes the fades around it.
    Project scratch;
    scratch.audioData.originalWaveform = job.original;
    scratch.audioData.waveform = job.played;
    scratch.notes.resize(job.notes.size());
    std::vector<bool> standIn(job.notes.size(), false);
    for (std::size_t i = 0; i < job.notes.size(); ++i)
    {
        auto& from = job.notes[i];
        Note& to = scratch.notes[i];
        to.id = from.id;
        to.startFrame = from.startFrame;
        to.endFrame = from.endFrame;
        to.srcStartFrame = from.srcStartFrame;
        to.srcEndFrame = from.srcEndFrame;
        to.rest = from.rest;
        to.synthPreroll = from.preroll;
        if (from.clipCopied)
            to.synthWaveform = std::move(from.clip);
        else if (from.hasClip)
        {
            to.synthWaveform.assign(1, 0.0f);
            standIn[i] = ! from.rest;
        }
    }

    std::vector<uint64_t> ids;
    for (const auto& result : job.clips)
    {
        ids.push_back(job.notes[result.noteIndex].id);
        standIn[result.noteIndex] = false;
    }
    auto span = scratch.getCompositionSpanOfNotes(ids);

    // The clips go into the scratch notes for the composition and back to the results after it.
    const auto swapClips = [&job, &scratch] {
        for (auto& result : job.clips)
        {
            Note& note = scratch.notes[result.noteIndex];
            std::swap(note.synthWaveform, result.clip);
            std::swap(note.synthPreroll, result.preroll);
        }
    };
    swapClips();
    try
    {
        span = span.getUnionWith(scratch.getCompositionSpanOfNotes(ids));
        const auto readsAStandIn = [&job, &standIn](juce::Range<int64_t> composed) {
            for (std::size_t i = 0; i < job.notes.size(); ++i)
                if (standIn[i] && clipReach(job.notes[i].startFrame, job.notes[i].endFrame, job.hop).intersects(composed))
                    return true;
            return false;
        };
        // Then the landing has it composed again with every clip. A take that a clip lengthens
        // is composed whole, past the span: what that read is checked too.
        if (! readsAStandIn(span))
        {
            job.composedSpan = scratch.composeGlobalWaveformRange(span);
            if (! readsAStandIn(job.composedSpan))
            {
                // The blocks just written are searched here, not by the player on the message thread.
                scratch.audioData.waveform.findFiniteBlocks();
                job.composedWaveform = std::move(scratch.audioData.waveform);
                job.composed = true;
            }
        }
    }
    catch (...)
    {
        job.composed = false;
    }
    swapClips();
}

bool IncrementalSynthesizer::isUnchangedSince(const Job& job, const Project& p)
{
    if (p.notes.size() != job.notes.size() || ! holdsTheSameBlocks(p.audioData.waveform, job.played)
        || ! holdsTheSameBlocks(p.audioData.originalWaveform, job.original))
        return false;
    // A note marked again since the job took its marks would get a stale clip; once the job was
    // sent back to compose, only the notes that get a clip count (others were marked as it was).
    std::vector<bool> getsClip(job.notes.size(), ! job.recomposing);
    for (const auto& result : job.clips)
        if (result.noteIndex < getsClip.size())
            getsClip[result.noteIndex] = true;
    for (std::size_t i = 0; i < job.notes.size(); ++i)
    {
        const Note& now = p.notes[i];
        const auto& then = job.notes[i];
        if ((now.dirty && getsClip[i]) || now.id != then.id || now.rest != then.rest || now.startFrame != then.startFrame
            || now.endFrame != then.endFrame || now.srcStartFrame != then.srcStartFrame
            || now.srcEndFrame != then.srcEndFrame || now.synthPreroll != then.preroll
            || clipIdentity(now) != then.clipIdentity)
            return false;
    }
    return true;
}

//==============================================================================
void IncrementalSynthesizer::complete(std::shared_ptr<Job> job, bool mergeSucceeded)
{
    if (land(job, mergeSucceeded))
        retire(std::move(job));
}

void IncrementalSynthesizer::retire(std::shared_ptr<Job> job)
{
    // Only its data goes: the callbacks, whatever they hold, are let go of here.
    job->done = nullptr;
    job->gate = nullptr;
    job->mergedGate = nullptr;
    const auto state = job->shared;
    {
        const std::lock_guard<std::mutex> lock(state->mergeMutex);
        if (state->stopping || ! state->workerStarted)
            return; // no worker to hand it to: released here
        state->retired.push_back(std::move(job));
    }
    state->wake.notify_one();
}

bool IncrementalSynthesizer::land(const std::shared_ptr<Job>& job, bool mergeSucceeded)
{
    auto& state = *job->shared;
    if (state.owner == nullptr || job->id != state.jobCounter.load())
        return true;
    // The render and the merge no longer wait for this thread, so a cancel made before this point
    // may come after the merge: the job still ends cancelled.
    if (! mergeSucceeded || job->cancel->load() || ! isOwnProject(*job))
    {
        finish(job, false);
        return true;
    }
    if (! state.owner->applyClips(job))
        return false; // composing again on the worker
    finish(job, true);
    return true;
}

bool IncrementalSynthesizer::applyClips(const std::shared_ptr<Job>& held)
{
    Job& job = *held;
    const auto applyStart = juce::Time::getHighResolutionTicks();
    Project& p = *project;
    lastTimings.copyMs = job.copyMs;
    lastTimings.mergeMs = job.mergeMs;
    lastTimings.composeMs = job.composeMs;

    // Nothing the composition reads changed while the job ran: its composed take is swapped in.
    if (job.composed && isUnchangedSince(job, p))
    {
        for (auto& result : job.clips)
        {
            // The old clip goes with the job.
            Note& note = p.notes[result.noteIndex];
            std::swap(note.synthWaveform, result.clip);
            note.synthPreroll = result.preroll;
        }
        p.audioData.waveform = std::move(job.composedWaveform);
        lastChangedSpan = job.composedSpan;
        lastTimings.recomposeMs = millisecondsSince(applyStart);
        return true;
    }

    // Changed since: the worker composes again over the project as it is now, unless it already
    // tried and could not (then this thread composes, as below).
    if (! (job.recomposing && ! job.composed) && sendBackToCompose(held, p))
    {
        lastTimings.recomposeMs = millisecondsSince(applyStart);
        return false;
    }

    std::vector<uint64_t> ids;
    std::vector<std::pair<Note*, ClipResult*>> accepted;
    for (auto& result : job.clips)
    {
        const auto& copy = job.notes[result.noteIndex];
        Note* note = stillTakesItsClip(p, copy);
        if (note == nullptr)
            continue;
        ids.push_back(copy.id);
        accepted.emplace_back(note, &result);
    }

    auto span = p.getCompositionSpanOfNotes(ids);
    for (auto& [note, result] : accepted)
    {
        std::swap(note->synthWaveform, result->clip);
        note->synthPreroll = result->preroll;
    }
    span = span.getUnionWith(p.getCompositionSpanOfNotes(ids));
    lastChangedSpan = ids.empty() ? juce::Range<int64_t>() : p.composeGlobalWaveformRange(span);
    lastTimings.recomposeMs = millisecondsSince(applyStart);
    return true;
}

bool IncrementalSynthesizer::sendBackToCompose(const std::shared_ptr<Job>& held, Project& p)
{
    Job& job = *held;
    // The clips whose notes were edited or split since the copy would be stale: those notes are
    // rendered again, and the rest are composed over the project's notes as they are now.
    std::vector<ClipResult> kept;
    std::vector<uint64_t> keptIds;
    for (auto& result : job.clips)
    {
        const auto& copy = job.notes[result.noteIndex];
        if (stillTakesItsClip(p, copy) == nullptr)
            continue;
        keptIds.push_back(copy.id);
        kept.push_back(std::move(result));
    }
    if (kept.empty())
    {
        job.clips.clear();
        return false; // nothing to compose: the caller ends the job
    }

    std::vector<NoteCopy> notes;
    notes.reserve(p.notes.size());
    for (std::size_t i = 0; i < p.notes.size(); ++i)
    {
        const Note& note = p.notes[i];
        NoteCopy copy = copyOf(note);
        // Clips are shared, not copied: every one is handed over, so none stands in.
        copy.clipCopied = copy.hasClip && ! note.rest;
        if (copy.clipCopied)
            copy.clip = note.synthWaveform;
        for (std::size_t k = 0; k < kept.size(); ++k)
            if (keptIds[k] == note.id)
                kept[k].noteIndex = i;
        notes.push_back(std::move(copy));
    }

    auto& state = *job.shared;
    job.notes = std::move(notes);
    job.clips = std::move(kept);
    job.played = p.audioData.waveform;
    job.original = p.audioData.originalWaveform;
    job.composed = false;
    job.composedWaveform = {};
    job.recomposing = true;
    {
        const std::lock_guard<std::mutex> lock(state.mergeMutex);
        if (state.stopping)
            return false;
        state.toMerge = held;
    }
    state.wake.notify_one();
    return true;
}

void IncrementalSynthesizer::finish(const std::shared_ptr<Job>& job, bool ok)
{
    auto& state = *job->shared;
    state.running.store(false);
    if (state.pending.lock() == job)
        state.pending.reset();
    if (! ok && isOwnProject(*job))
        giveBackMarks(*job);
    if (job->done)
        job->done(ok);
}

bool IncrementalSynthesizer::isOwnProject(const Job& job)
{
    const auto* owner = job.shared->owner;
    if (owner == nullptr || owner->project == nullptr || job.binding != job.shared->binding)
        return false;
    const Project& p = *owner->project;
    return p.audioSha256 == job.projectSha && p.audioData.originalWaveform.getNumSamples() == job.recordedSamples;
}

void IncrementalSynthesizer::giveBackMarks(const Job& job)
{
    Project& p = *job.shared->owner->project;
    for (const auto id : job.takenIds)
        if (Note* note = p.findNoteById(id))
            note->dirty = true;
    if (job.f0DirtyStart >= 0 && (p.f0DirtyStart < 0 || p.f0DirtyStart > job.f0DirtyStart))
        p.f0DirtyStart = job.f0DirtyStart;
    if (job.f0DirtyEnd >= 0 && (p.f0DirtyEnd < 0 || p.f0DirtyEnd < job.f0DirtyEnd))
        p.f0DirtyEnd = job.f0DirtyEnd;
}
