/*
 * Keeps pitch as two curves, a base derived from the notes and a delta in semitones on top of it,
 * and composes F0 in Hz from their sum. One path starts from an F0 curve, takes the base away and
 * cuts the remaining delta into a stored slice per note. The other path starts from the notes:
 * each stored slice is fitted to the note's length, reshaped by the note's settings and written
 * back into the shared delta. The rebuilds change project.audioData in place and compose F0 last,
 * because it reads both curves.
 */
#include "curves/PitchCurveProcessor.h"

#include "curves/BasePitchCurve.h"
#include "curves/CurveResampler.h"
#include "curves/PitchToolOperations.h"
#include "model/Project.h"

#include <algorithm>
#include <cmath>

namespace
{
// The constants are 1 / 12 and 69 / 12, so MIDI 69 gives 440 Hz and MIDI 81 gives 440 * 2^(6.75 -
// 5.75) = 880 Hz.
float hzFromMidi(float midi)
{
    return 440.0f * std::exp2(midi * 0.083333336f - 5.75f);
}

// Inverse of hzFromMidi for positive input; the factor is 1 / 440. The 0 returned for a frame
// without pitch is also a valid MIDI number, so a caller that must tell them apart has to test hz
// itself.
float midiFromHz(float hz)
{
    return hz > 0.0f ? 12.0f * std::log2(hz * 0.0022727272f) + 69.0f : 0.0f;
}

// Returns a reference into the note, valid only while the note's curves are not reassigned. The
// result can be empty, which callers treat as having no curve.
const std::vector<float>& storedDeltaOf(const Note& note)
{
    return note.originalDeltaPitch.empty() ? note.deltaPitch : note.originalDeltaPitch;
}

std::vector<BasePitchCurve::NoteSegment> collectNoteSegments(const std::vector<Note>& notes)
{
    std::vector<BasePitchCurve::NoteSegment> segments;
    segments.reserve(notes.size());
    for (const auto& note : notes)
    {
        if (note.rest)
            continue;
        // The mean of the two tilts is taken off the base pitch: note 60 with offset 1 and tilts 2
        // and 0 enters the base at 60 + 1 - 1 = 60.
        segments.push_back({ note.startFrame, note.endFrame,
                             note.midiNote + note.pitchOffset - (note.tiltLeft + note.tiltRight) * 0.5f });
    }
    // The stable sort keeps project order among notes that start on the same frame.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const auto& a, const auto& b) { return a.startFrame < b.startFrame; });
    return segments;
}

// Finds the neighbours of a note among the project's non-rest notes in O(log N) per query:
// the left one has the largest end <= the note's start, the right one the smallest start >= the
// note's end, and among equal candidates the first in project order wins.
class NeighbourIndex
{
public:
    // Keeps a reference to the notes and stores indices into them, so the vector must outlive this
    // object, and its order and frames must not change while it is in use. The index breaks ties
    // in both sorts, which is what puts the first note in project order ahead of its equals.
    explicit NeighbourIndex(const std::vector<Note>& projectNotes) : notes(projectNotes)
    {
        for (size_t i = 0; i < notes.size(); ++i)
            if (!notes[i].rest)
                byEnd.push_back(i);
        byStart = byEnd;
        std::sort(byEnd.begin(), byEnd.end(), [this](size_t a, size_t b) {
            return notes[a].endFrame != notes[b].endFrame ? notes[a].endFrame < notes[b].endFrame : a < b;
        });
        std::sort(byStart.begin(), byStart.end(), [this](size_t a, size_t b) {
            return notes[a].startFrame != notes[b].startFrame ? notes[a].startFrame < notes[b].startFrame : a < b;
        });
    }

    // The caller's note never qualifies as its own neighbour: it has end > start, so its end is
    // not <= its start and its start is not >= its end.
    const Note* leftOf(const Note& note) const
    {
        // With ends 10, 20, 20, 35 and a start of 25, upper_bound stops at 35 and the entry before
        // it has the wanted end, 20. That entry is the last of its equals, so the lower_bound
        // below steps back to the first note ending at 20.
        auto it = std::upper_bound(byEnd.begin(), byEnd.end(), note.startFrame,
                                   [this](int frame, size_t i) { return frame < notes[i].endFrame; });
        if (it == byEnd.begin())
            return nullptr;
        const int end = notes[*std::prev(it)].endFrame;
        auto first = std::lower_bound(byEnd.begin(), it, end,
                                      [this](size_t i, int frame) { return notes[i].endFrame < frame; });
        return &notes[*first];
    }

    const Note* rightOf(const Note& note) const
    {
        // No step back is needed here: lower_bound already lands on the first of equal starts.
        auto it = std::lower_bound(byStart.begin(), byStart.end(), note.endFrame,
                                   [this](size_t i, int frame) { return notes[i].startFrame < frame; });
        return it == byStart.end() ? nullptr : &notes[*it];
    }

private:
    const std::vector<Note>& notes;
    std::vector<size_t> byEnd;
    std::vector<size_t> byStart;
};

// Writes the transformed delta of one note into deltaPitch over [0, min(n, deltaPitch size)).
// Returns false when the note was skipped (no stored curve or no length).
bool writeNoteDelta(const Note& note, const NeighbourIndex& neighbours, std::vector<float>& deltaPitch, int n)
{
    const auto& stored = storedDeltaOf(note);
    if (stored.empty())
        return false;
    const long long length = static_cast<long long>(note.endFrame) - note.startFrame;
    if (length < 1)
        return false;

    const int noteLength = static_cast<int>(length);
    // A curve stored at another length is stretched or squeezed to the note's present length, so
    // its shape follows a resized note.
    std::vector<float> source = static_cast<long long>(stored.size()) == length
                                    ? stored
                                    : CurveResampler::resampleLinear(stored, noteLength);

    // The context takes the facing ends of the neighbours' stored curves, not their transformed
    // ones. A note's result therefore does not depend on which notes were written before it.
    PitchToolOperations::AdjacentNoteContext context;
    if (const Note* left = neighbours.leftOf(note))
    {
        const auto& curve = storedDeltaOf(*left);
        if (!curve.empty())
        {
            context.hasLeft = true;
            context.leftValue = curve.back();
        }
    }
    if (const Note* right = neighbours.rightOf(note))
    {
        const auto& curve = storedDeltaOf(*right);
        if (!curve.empty())
        {
            context.hasRight = true;
            context.rightValue = curve.front();
        }
    }

    auto result = PitchToolOperations::applyAllTransformations(source, note.tiltLeft, note.tiltRight,
                                                               note.varianceScale, note.smoothLeftFrames,
                                                               note.smoothRightFrames, context);

    // Scale comes before offset: a delta of 0.5 with scale 2 and offset 1 becomes 2. Settings
    // within 0.0001 of neutral leave the values untouched.
    if (std::abs(note.deltaScale - 1.0f) > 0.0001f || std::abs(note.deltaOffset) > 0.0001f)
        for (auto& v : result)
            v = v * note.deltaScale + note.deltaOffset;

    const long long limit = std::min<long long>(n, static_cast<long long>(deltaPitch.size()));
    const long long count = std::min<long long>(length, static_cast<long long>(result.size()));
    for (long long i = 0; i < count; ++i)
    {
        // Samples stay aligned with the note even when it sticks out of the take: for a note
        // starting at frame -3, samples 0 to 2 are dropped and sample 3 lands on frame 0. Where
        // notes overlap, the one written last wins.
        const long long frame = note.startFrame + i;
        if (frame >= 0 && frame < limit)
            deltaPitch[static_cast<size_t>(frame)] = result[static_cast<size_t>(i)];
    }
    return true;
}

int melFrameCount(const Project& project)
{
    return static_cast<int>(project.audioData.melSpectrogram.size());
}

// Base and delta of n frames each; a take with no frames leaves them as they are.
void sizeCurves(AudioData& audio, int n)
{
    const auto size = static_cast<size_t>(n);
    if (n >= 1)
    {
        // A change of size resets the whole curve to zero instead of keeping the old prefix; a
        // curve of the right size keeps its values.
        if (audio.basePitch.size() != size)
            audio.basePitch.assign(size, 0.0f);
        if (audio.deltaPitch.size() != size)
            audio.deltaPitch.assign(size, 0.0f);
    }
}

// Steps shared by the note-based rebuilds: curves sized to n and the whole base regenerated.
void regenerateBase(Project& project, int n)
{
    auto& audio = project.audioData;
    const auto size = static_cast<size_t>(n);
    sizeCurves(audio, n);

    // Without any sung note the present base stays, apart from the resizing above.
    const auto segments = collectNoteSegments(project.notes);
    if (!segments.empty())
    {
        audio.basePitch = BasePitchCurve::generateForNotes(segments, n);
        // Later loops index the base by frame up to n, so a result of any other length is replaced
        // by zeros.
        if (audio.basePitch.size() != size)
            audio.basePitch.assign(size, 0.0f);
    }
}

// Zeroes the delta under a note's frames within [0, min(n, delta size)), before the note's own
// curve is written there. Frames outside the sung notes are not the notes' to rewrite: they keep
// the inflection the analysis found, so an edit of a note and its undo leave them as they were.
void clearNoteFrames(const Note& note, std::vector<float>& deltaPitch, int n)
{
    const long long limit = std::min<long long>(n, static_cast<long long>(deltaPitch.size()));
    const long long from = std::max<long long>(note.startFrame, 0);
    const long long to = std::min<long long>(note.endFrame, limit);
    for (long long frame = from; frame < to; ++frame)
        deltaPitch[static_cast<size_t>(frame)] = 0.0f;
}

// F0 = Hz(base + delta) over the base's length, delta 0 past its end.
std::vector<float> composeFromCurves(const std::vector<float>& base, const std::vector<float>& delta)
{
    std::vector<float> f0(base.size());
    for (size_t i = 0; i < base.size(); ++i)
        f0[i] = hzFromMidi(base[i] + (i < delta.size() ? delta[i] : 0.0f));
    return f0;
}

// Frames beyond the end of basePitch keep the value they had, or 0 when the resize has just added
// them.
void recomputeBaseF0(AudioData& audio, int n)
{
    audio.baseF0.resize(static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < audio.baseF0.size() && i < audio.basePitch.size(); ++i)
        audio.baseF0[i] = hzFromMidi(audio.basePitch[i]);
}
} // namespace

// Replaces every frame without usable pitch: between two usable frames by a glide, before the
// first and after the last by the nearest usable value, and by 0 when there is none at all. An
// empty mask makes every positive frame usable, while frames past the end of a shorter mask count
// as unvoiced.
std::vector<float> PitchCurveProcessor::interpolateWithUvMask(const std::vector<float>& f0,
                                                              const std::vector<bool>& voicedMask)
{
    std::vector<float> result(f0);
    const size_t n = f0.size();
    const auto usable = [&](size_t k) {
        return f0[k] > 0.0f && (voicedMask.empty() || (k < voicedMask.size() && voicedMask[k]));
    };

    // Index of the next usable frame at or after each position (n when none), filled backwards.
    std::vector<size_t> nextUsable(n + 1, n);
    // Filling backwards makes each lookup below a single read, so long unvoiced stretches do not
    // cost a scan per frame. The extra element n is the end marker that the last frame reads.
    for (size_t k = n; k-- > 0;)
        nextUsable[k] = usable(k) ? k : nextUsable[k + 1];

    bool havePrevious = false;
    size_t previous = 0;
    for (size_t k = 0; k < n; ++k)
    {
        if (usable(k))
        {
            havePrevious = true;
            previous = k;
            continue;
        }
        const size_t next = nextUsable[k];
        if (next == n)
        {
            result[k] = havePrevious ? f0[previous] : 0.0f;
        }
        else if (!havePrevious)
        {
            result[k] = f0[next];
        }
        else
        {
            const float logP = std::log(f0[previous]);
            const float logQ = std::log(f0[next]);
            const float t = static_cast<float>(k - previous) / static_cast<float>(next - previous);
            // Interpolating logarithms makes the glide even in semitones: halfway between 100 Hz
            // and 400 Hz it gives 200 Hz, not 250.
            result[k] = std::exp(logP + t * (logQ - logP));
        }
    }
    return result;
}

// Splits f0 into base and delta and renews the stored curve of each sung note. The length of f0,
// not the mel frame count, sets the size of the curves here. A mask of another length is ignored
// and f0 is then used as it is.
void PitchCurveProcessor::rebuildCurvesFromSource(Project& project, const std::vector<float>& f0)
{
    auto& audio = project.audioData;
    const int n = static_cast<int>(f0.size());
    const auto size = static_cast<size_t>(n);

    sizeCurves(audio, n);

    // Copy first: f0 may be audio.f0, which is replaced at the end.
    std::vector<float> working = (!audio.voicedMask.empty() && audio.voicedMask.size() == size)
                                     ? interpolateWithUvMask(f0, audio.voicedMask)
                                     : f0;

    const auto segments = collectNoteSegments(project.notes);
    if (!segments.empty())
        audio.basePitch = BasePitchCurve::generateForNotes(segments, n);
    // sizeCurves leaves the base alone for an empty take, and the composed F0 takes its length
    // from the base, so an old base would otherwise bring back an old F0.
    if (n == 0)
        audio.basePitch.clear();

    audio.deltaPitch.assign(size, 0.0f);
    for (size_t i = 0; i < size; ++i)
    {
        const float base = audio.basePitch[i];
        // A pitch of 440 Hz over a base of 67 gives a delta of 69 - 67 = 2 semitones. A frame
        // without pitch gets -base, which brings the sum to MIDI 0, the number midiFromHz uses for
        // no pitch.
        audio.deltaPitch[i] = working[i] > 0.0f ? midiFromHz(working[i]) - base : -base;
    }

    for (auto& note : project.notes)
    {
        if (note.rest)
            continue;
        const long long length = static_cast<long long>(note.endFrame) - note.startFrame;
        if (length < 1)
            continue;
        // The slice has exactly the note's length, so writeNoteDelta can use it without resampling
        // until the note is resized. Positions outside the take stay 0. storedDeltaOf prefers this
        // slice over the note's deltaPitch.
        note.originalDeltaPitch.assign(static_cast<size_t>(length), 0.0f);
        for (long long j = 0; j < length; ++j)
        {
            const long long frame = note.startFrame + j;
            if (frame >= 0 && frame < n)
                note.originalDeltaPitch[static_cast<size_t>(j)] = audio.deltaPitch[static_cast<size_t>(frame)];
        }
    }

    recomputeBaseF0(audio, n);
    audio.f0 = composeFromCurves(audio.basePitch, audio.deltaPitch);
}

// Full rebuild from the notes, sized by the mel frame count. Delta outside the sung notes is kept
// unless the curve had to be resized.
void PitchCurveProcessor::rebuildBaseFromNotes(Project& project)
{
    auto& audio = project.audioData;
    const int n = melFrameCount(project);

    regenerateBase(project, n);
    // This takes effect when the take has no frames: sizeCurves skips that case, and here the
    // delta is emptied.
    if (audio.deltaPitch.size() != static_cast<size_t>(std::max(n, 0)))
        audio.deltaPitch.assign(static_cast<size_t>(std::max(n, 0)), 0.0f);
    // All notes are cleared before any is written. In a single loop, clearing an overlapping note
    // that has no stored curve would erase frames its neighbour had just written.
    for (const auto& note : project.notes)
        if (!note.rest)
            clearNoteFrames(note, audio.deltaPitch, n);

    const NeighbourIndex neighbours(project.notes);
    for (const auto& note : project.notes)
        if (!note.rest)
            writeNoteDelta(note, neighbours, audio.deltaPitch, n);

    recomputeBaseF0(audio, n);
    audio.f0 = composeFromCurves(audio.basePitch, audio.deltaPitch);
}

// Lighter rebuild for a drag: the base is regenerated as a whole, but delta is rewritten only
// under the given notes, and F0 only in a window around them. Null entries and rests are ignored.
void PitchCurveProcessor::rebuildBaseFromNotesForDrag(Project& project, const std::vector<Note*>& notes)
{
    auto& audio = project.audioData;
    const int n = melFrameCount(project);

    regenerateBase(project, n);

    // These start values describe an empty range, so a list without sung notes ends with lo >= hi
    // and takes the early return below.
    int minStart = n;
    int maxEnd = 0;
    for (const Note* note : notes)
    {
        if (note == nullptr || note->rest)
            continue;
        minStart = std::min(minStart, static_cast<int>(note->startFrame));
        maxEnd = std::max(maxEnd, static_cast<int>(note->endFrame));
    }
    const int lo = std::max(minStart, 0);
    const int hi = std::min(maxEnd, n);
    // Nothing to refresh around: without a dragged note the F0 window would be meaningless.
    if (lo >= hi)
    {
        audio.baseF0.resize(static_cast<size_t>(n), 0.0f);
        return;
    }

    for (const Note* note : notes)
        if (note != nullptr && !note->rest)
            clearNoteFrames(*note, audio.deltaPitch, n);

    const NeighbourIndex neighbours(project.notes);
    for (const Note* note : notes)
        if (note != nullptr && !note->rest)
            writeNoteDelta(*note, neighbours, audio.deltaPitch, n);

    audio.baseF0.resize(static_cast<size_t>(n), 0.0f);
    for (int i = lo; i < hi; ++i)
        audio.baseF0[static_cast<size_t>(i)] = hzFromMidi(audio.basePitch[static_cast<size_t>(i)]);

    // The base bends in smooth transitions that can reach past a note's edges, so F0 is refreshed
    // 60 frames further on each side. With lo 30, hi 200 and 230 frames, the window is 0 to 230.
    // F0 is not resized here, so its own size also limits the window.
    const int from = std::max(lo - 60, 0);
    const int to = std::min({ hi + 60, n, static_cast<int>(audio.f0.size()) });
    for (int i = from; i < to; ++i)
        audio.f0[static_cast<size_t>(i)] =
            hzFromMidi(audio.basePitch[static_cast<size_t>(i)] + audio.deltaPitch[static_cast<size_t>(i)]);
}

// Rewrites delta and F0 for the given notes over the present base. The note's pitch, offset, tilts
// and frames also feed the base, and changes to them show there only after one of the base
// rebuilds.
void PitchCurveProcessor::rebuildDeltaForNotes(Project& project, const std::vector<Note*>& notes)
{
    auto& audio = project.audioData;
    const int n = melFrameCount(project);
    if (n < 1 || notes.empty())
        return;

    const NeighbourIndex neighbours(project.notes);
    int minStart = n;
    int maxEnd = 0;
    for (const Note* note : notes)
    {
        if (note == nullptr || note->rest)
            continue;
        // A note that had nothing to write does not widen the F0 window.
        if (!writeNoteDelta(*note, neighbours, audio.deltaPitch, n))
            continue;
        minStart = std::min(minStart, static_cast<int>(note->startFrame));
        maxEnd = std::max(maxEnd, static_cast<int>(note->endFrame));
    }
    if (minStart >= maxEnd)
        return;

    // Nothing is resized on this path, so the window ends at the shortest of the curves it
    // indexes. It runs from the first written note to the last, including the frames between them.
    const int to = std::min({ maxEnd, n, static_cast<int>(audio.f0.size()),
                              static_cast<int>(audio.basePitch.size()), static_cast<int>(audio.deltaPitch.size()) });
    for (int i = std::max(minStart, 0); i < to; ++i)
        audio.f0[static_cast<size_t>(i)] =
            hzFromMidi(audio.basePitch[static_cast<size_t>(i)] + audio.deltaPitch[static_cast<size_t>(i)]);
}

// Returns one value per base frame and changes nothing in the project. With voicedOnly, frames the
// mask marks unvoiced stay 0; frames beyond the end of the mask count as voiced, unlike in
// interpolateWithUvMask.
std::vector<float> PitchCurveProcessor::composeF0(const Project& project, bool voicedOnly, float semitoneShift)
{
    const auto& audio = project.audioData;
    std::vector<float> f0(audio.basePitch.size(), 0.0f);
    for (size_t i = 0; i < f0.size(); ++i)
    {
        if (voicedOnly && i < audio.voicedMask.size() && !audio.voicedMask[i])
            continue;
        const float delta = i < audio.deltaPitch.size() ? audio.deltaPitch[i] : 0.0f;
        // The shift is added in semitones before the conversion, so 12 doubles the frequency.
        f0[i] = hzFromMidi(audio.basePitch[i] + semitoneShift + delta);
    }
    return f0;
}

void PitchCurveProcessor::composeF0InPlace(Project& project, bool voicedOnly, float semitoneShift)
{
    // The shift goes into F0 only, not into base or delta, so repeated calls do not add up.
    project.audioData.f0 = composeF0(project, voicedOnly, semitoneShift);
}
