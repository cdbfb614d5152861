/*
 * Keeps a project's notes, pitch curves and settings consistent, and builds the played waveform
 * from the recording and the notes' synthesised clips. Edits leave dirty flags on notes and a
 * dirty frame range for F0; queries join the two. The pitch curve is computed per frame from base
 * pitch, delta and offset, with each note's vibrato multiplied in afterwards. Composition lays the
 * recording's pieces onto the timeline first, blends clips over them and cross-fades neighbouring
 * clips last, window by window. Frame positions become samples at 512 per frame, and ranges leave
 * out their end.
 */
#include "model/Project.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace
{
// 1/12 as the nearest float, and the phase advance of 1 Hz over one frame (2π × 512 / 44100).
constexpr float kOneTwelfth = 1.0f / 12.0f;
constexpr float kRadiansPerFrameAtOneHz = 0.072947636f;
constexpr float kVibratoThreshold = 0.0001f;

float framePitchHz(float basePitch, float globalOffset, float delta)
{
    const float x = (basePitch + globalOffset) + delta;
    // Dividing the semitones by 12 and subtracting 5.75 (69 / 12) gives octaves from 440 Hz: x =
    // 69 gives 440 Hz, x = 81 gives 880 Hz.
    return 440.0f * std::exp2(std::fma(x, kOneTwelfth, -5.75f));
}

bool hasAudibleVibrato(const Note& note)
{
    return note.vibratoEnabled && note.vibratoDepthSemitones > kVibratoThreshold
           && note.vibratoRateHz > kVibratoThreshold;
}

bool isVoicedFrame(const std::vector<bool>& voicedMask, int64_t frame)
{
    // Frames past the end of the mask count as voiced, so an empty mask lets vibrato through
    // everywhere. The frame must not be negative.
    return frame >= static_cast<int64_t>(voicedMask.size()) || voicedMask[static_cast<std::size_t>(frame)];
}

float vibratoFactor(const Note& note, int64_t k)
{
    // k counts frames from the note's start. At 5 Hz the angle grows by about 0.365 per frame, so
    // one cycle takes about 17 frames.
    const float angle = std::fma(static_cast<float>(k) * kRadiansPerFrameAtOneHz, note.vibratoRateHz,
                                 note.vibratoPhaseRadians);
    // Depth is in semitones to either side: a depth of 1 swings the factor between 2^(-1/12) and
    // 2^(1/12), about 0.944 to 1.059.
    const float exponent = (note.vibratoDepthSemitones * kOneTwelfth) * std::sin(angle);
    return std::exp2(exponent);
}

// Multiplies the values of frames [from, to) (curve index = frame - first) by the note's vibrato.
// The phase counter runs from the note's own first frame, so a range render and a whole-take
// render give the same sample at the same frame.
void applyVibrato(std::vector<float>& values, int64_t first, int64_t from, int64_t to, const Note& note,
                  const std::vector<bool>& voicedMask)
{
    for (int64_t frame = from; frame < to; ++frame)
        if (isVoicedFrame(voicedMask, frame))
            values[static_cast<std::size_t>(frame - first)] *= vibratoFactor(note, frame - note.startFrame);
}

int clampInt(int value, int lo, int hi)
{
    return std::min(std::max(value, lo), hi);
}

// Finds the first power of two not below the value, then steps back if the one before is nearer. 5
// gives 4; 6 lies midway between 4 and 8 and goes up to 8. Values below 1 give 1.
int nearestPowerOfTwo(int value)
{
    int c = 1;
    while (c < value)
        c *= 2;
    if (c > 1 && (value - c / 2) < (c - value))
        return c / 2;
    return c;
}

// 64 bits wide so that a 32-bit frame number multiplied by it is computed in 64 bits.
constexpr int64_t kFrameSamples = 512;
} // namespace

//==============================================================================
uint64_t Project::takeNoteId(uint64_t wanted, const Note* self)
{
    if (wanted != 0)
    {
        const bool taken = std::any_of(notes.begin(), notes.end(),
                                       [&](const Note& n) { return &n != self && n.id == wanted; });
        if (! taken)
        {
            // Moves the counter past an id that came from elsewhere: after accepting 7, with the
            // counter at 3, the next new id is 8.
            nextNoteId = std::max(nextNoteId, wanted + 1);
            return wanted;
        }
    }
    return nextNoteId++;
}

// The returned reference points into the vector, so adding or removing notes later can invalidate
// it.
Note& Project::addNote(Note note)
{
    note.id = takeNoteId(note.id, nullptr);
    notes.push_back(std::move(note));
    return notes.back();
}

Note& Project::insertNote(std::size_t index, Note note)
{
    note.id = takeNoteId(note.id, nullptr);
    // An index past the end appends the note.
    const auto position = notes.begin() + static_cast<std::ptrdiff_t>(std::min(index, notes.size()));
    return *notes.insert(position, std::move(note));
}

// Gives every note a unique, non-zero id. The first pass lifts the counter above all ids in use,
// so that a new id cannot collide with one further down the list. With the counter at 1, ids 5, 0,
// 5 become 5, 6, 7: the first holder of a duplicate keeps it.
void Project::assignMissingNoteIds()
{
    for (const auto& note : notes)
        if (note.id != 0)
            nextNoteId = std::max(nextNoteId, note.id + 1);

    std::unordered_set<uint64_t> seen;
    seen.reserve(notes.size());
    for (auto& note : notes)
        if (note.id == 0 || ! seen.insert(note.id).second)
            note.id = nextNoteId++;
}

Note* Project::findNoteById(uint64_t noteId)
{
    return const_cast<Note*>(static_cast<const Project*>(this)->findNoteById(noteId));
}

const Note* Project::findNoteById(uint64_t noteId) const
{
    // 0 marks a note without an id, so it must not find the first such note.
    if (noteId == 0)
        return nullptr;
    for (const auto& note : notes)
        if (note.id == noteId)
            return &note;
    return nullptr;
}

//==============================================================================
Note* Project::getNoteAtFrame(int frame)
{
    for (auto& note : notes)
        if (note.containsFrame(frame))
            return &note;
    return nullptr;
}

std::vector<Note*> Project::getNotesInRange(int startFrame, int endFrame)
{
    std::vector<Note*> result;
    for (auto& note : notes)
        if (note.startFrame < endFrame && note.endFrame > startFrame)
            result.push_back(&note);
    return result;
}

std::vector<Note*> Project::getSelectedNotes()
{
    std::vector<Note*> result;
    for (auto& note : notes)
        if (note.selected)
            result.push_back(&note);
    return result;
}

bool Project::removeNoteByStartFrame(int frame)
{
    // Removes only the first note in vector order that starts at this frame.
    const auto it = std::find_if(notes.begin(), notes.end(), [frame](const Note& n) { return n.startFrame == frame; });
    if (it == notes.end())
        return false;
    notes.erase(it);
    return true;
}

void Project::deselectAllNotes()
{
    for (auto& note : notes)
        note.selected = false;
}

void Project::selectAllNotes(bool includeRests)
{
    for (auto& note : notes)
        if (includeRests || ! note.rest)
            note.selected = true;
}

std::vector<Note*> Project::getDirtyNotes()
{
    std::vector<Note*> result;
    for (auto& note : notes)
        if (note.dirty)
            result.push_back(&note);
    return result;
}

bool Project::hasDirtyNotes() const
{
    return std::any_of(notes.begin(), notes.end(), [](const Note& n) { return n.dirty; });
}

// Builds the copy field by field, so that waveforms, the mel and the notes' audio clips are not
// carried over. A field added to Project, AudioData or Note later must be added here as well, or
// the copy silently holds its default value.
Project Project::copyWithoutAudio() const
{
    Project copy;
    copy.name = name;
    copy.audioFile = audioFile;
    copy.projectFile = projectFile;
    copy.audioSha256 = audioSha256;
    copy.audioSha256Stamp = audioSha256Stamp;
    copy.globalPitchOffset = globalPitchOffset;
    copy.formantShift = formantShift;
    copy.volume = volume;
    copy.f0DirtyStart = f0DirtyStart;
    copy.f0DirtyEnd = f0DirtyEnd;
    copy.modified = modified;
    copy.loopRangeStart = loopRangeStart;
    copy.loopRangeEnd = loopRangeEnd;
    copy.loopEnabled = loopEnabled;
    copy.scaleMode = scaleMode;
    copy.scaleRootNote = scaleRootNote;
    copy.pitchReferenceHz = pitchReferenceHz;
    copy.showScaleColors = showScaleColors;
    copy.snapToSemitones = snapToSemitones;
    copy.doubleClickSnapMode = doubleClickSnapMode;
    copy.timelineDisplayMode = timelineDisplayMode;
    copy.timelineBeatNumerator = timelineBeatNumerator;
    copy.timelineBeatDenominator = timelineBeatDenominator;
    copy.timelineTempoBpm = timelineTempoBpm;
    copy.timelineGridDivision = timelineGridDivision;
    copy.timelineSnapCycle = timelineSnapCycle;
    // Carried over so that notes added to the copy do not reuse ids of the notes it holds.
    copy.nextNoteId = nextNoteId;

    const auto& from = audioData;
    auto& to = copy.audioData;
    to.sampleRate = from.sampleRate;
    to.timelineOffsetSeconds = from.timelineOffsetSeconds;
    to.playbackRegionRanges = from.playbackRegionRanges;
    to.f0 = from.f0;
    to.baseF0 = from.baseF0;
    to.basePitch = from.basePitch;
    to.deltaPitch = from.deltaPitch;
    to.voicedMask = from.voicedMask;
    to.vadMask = from.vadMask;
    to.segmentChunkRanges = from.segmentChunkRanges;
    to.segmentDebugChunks = from.segmentDebugChunks;

    copy.notes.reserve(notes.size());
    for (const auto& note : notes)
    {
        Note n;
        n.srcStartFrame = note.srcStartFrame;
        n.srcEndFrame = note.srcEndFrame;
        n.startFrame = note.startFrame;
        n.endFrame = note.endFrame;
        n.midiNote = note.midiNote;
        n.originalMidiNote = note.originalMidiNote;
        n.pitchOffset = note.pitchOffset;
        n.volumeDb = note.volumeDb;
        n.originalDeltaPitch = note.originalDeltaPitch;
        n.tiltLeft = note.tiltLeft;
        n.tiltRight = note.tiltRight;
        n.varianceScale = note.varianceScale;
        n.smoothLeftFrames = note.smoothLeftFrames;
        n.smoothRightFrames = note.smoothRightFrames;
        n.deltaScale = note.deltaScale;
        n.deltaOffset = note.deltaOffset;
        n.vibratoEnabled = note.vibratoEnabled;
        n.vibratoRateHz = note.vibratoRateHz;
        n.vibratoDepthSemitones = note.vibratoDepthSemitones;
        n.vibratoPhaseRadians = note.vibratoPhaseRadians;
        n.synthPreroll = note.synthPreroll;
        n.selected = note.selected;
        n.dirty = note.dirty;
        n.rest = note.rest;
        n.lyric = note.lyric;
        n.phoneme = note.phoneme;
        n.drawnStrokeCount = note.drawnStrokeCount;
        n.id = note.id;
        copy.notes.push_back(std::move(n));
    }
    return copy;
}

void Project::clearAllDirty()
{
    for (auto& note : notes)
        note.dirty = false;
    clearF0DirtyRange();
}

bool Project::markEditedNotesDirty()
{
    // A global pitch or formant shift changes the sound of the whole voice, so then every note
    // that is not a rest is marked, even one without edits of its own. Flags that are already set
    // stay set.
    const bool neutralVoice = hasNeutralVoiceSettings();
    bool any = false;
    for (auto& note : notes)
        if (! note.rest && (! neutralVoice || ! note.isNeutralForOriginalWaveform()))
        {
            note.dirty = true;
            any = true;
        }
    return any;
}

bool Project::hasNeutralVoiceSettings() const
{
    return std::abs(globalPitchOffset) <= 0.001f && std::abs(formantShift) <= 0.001f;
}

//==============================================================================
void Project::setF0DirtyRange(int start, int end)
{
    // Widens the stored range to take in the new one, with -1 for a side not set yet: 10 to 20
    // followed by 15 to 40 gives 10 to 40. Nothing here shrinks it; clearF0DirtyRange() resets it.
    if (f0DirtyStart < 0 || f0DirtyStart > start)
        f0DirtyStart = start;
    if (f0DirtyEnd < 0 || f0DirtyEnd < end)
        f0DirtyEnd = end;
}

void Project::clearF0DirtyRange()
{
    f0DirtyStart = -1;
    f0DirtyEnd = -1;
}

bool Project::hasF0DirtyRange() const
{
    return f0DirtyStart >= 0 && f0DirtyEnd >= 0;
}

std::pair<int, int> Project::getF0DirtyRange() const
{
    return { f0DirtyStart, f0DirtyEnd };
}

// Joins the extent of the dirty notes with the F0 dirty range: a dirty note over 100 to 150 and an
// F0 range of 140 to 200 give 100 to 200. With nothing dirty both ends are -1, which callers must
// test before using them as frames.
std::pair<int, int> Project::getDirtyFrameRange() const
{
    int start = -1;
    int end = -1;
    for (const auto& note : notes)
    {
        if (! note.dirty)
            continue;
        start = start < 0 ? note.startFrame : std::min(start, note.startFrame);
        end = end < 0 ? note.endFrame : std::max(end, note.endFrame);
    }
    if (f0DirtyStart >= 0)
        start = start == -1 ? f0DirtyStart : std::min(start, f0DirtyStart);
    if (f0DirtyEnd >= 0)
        end = end == -1 ? f0DirtyEnd : std::max(end, f0DirtyEnd);
    return { start, end };
}

//==============================================================================
std::vector<float> Project::getAdjustedF0() const
{
    return getAdjustedF0ForRange(0, static_cast<int>(audioData.basePitch.size()));
}

// Element 0 of the result is the first frame after limiting the range to the curve, not always
// startFrame: a request for -5 to 10 returns ten values, for frames 0 to 9. An empty base or delta
// curve gives an empty result.
std::vector<float> Project::getAdjustedF0ForRange(int startFrame, int endFrame) const
{
    const auto& base = audioData.basePitch;
    const auto& delta = audioData.deltaPitch;
    if (base.empty() || delta.empty())
        return {};

    const int64_t n = static_cast<int64_t>(base.size());
    const int64_t s = std::max<int64_t>(startFrame, 0);
    const int64_t e = std::min<int64_t>(endFrame, n);
    if (s >= e)
        return {};

    std::vector<float> result(static_cast<std::size_t>(e - s));
    for (int64_t i = s; i < e; ++i)
    {
        const auto idx = static_cast<std::size_t>(i);
        // A delta curve shorter than the base counts as 0 for the frames it lacks.
        const float d = idx < delta.size() ? delta[idx] : 0.0f;
        result[static_cast<std::size_t>(i - s)] = framePitchHz(base[idx], globalPitchOffset, d);
    }

    for (const auto& note : notes)
    {
        if (! hasAudibleVibrato(note))
            continue;
        // Limits the note to the computed frames, which keeps every index into the result valid. A
        // note outside them gives from >= to and changes nothing; where notes overlap, their
        // vibrato factors multiply.
        const int64_t from = std::max<int64_t>(s, note.startFrame);
        const int64_t to = std::min<int64_t>(e, note.endFrame);
        applyVibrato(result, s, from, to, note, audioData.voicedMask);
    }
    return result;
}

//==============================================================================
void Project::setLoopRange(double a, double b)
{
    // The ends may come in either order. fmin and fmax pass over a single NaN, so both ends then
    // take the other value and the loop is empty.
    double lo = std::fmin(a, b);
    double hi = std::fmax(a, b);
    if (std::isnan(lo) || std::isnan(hi))
        lo = hi = 0.0; // both arguments NaN: no usable range

    const int samples = audioData.waveform.getNumSamples();
    // Without audio there is no length to limit to, and the values are kept as given. With a take
    // of 5 seconds, 8 and 2 become 2 to 5.
    if (samples > 0 && audioData.sampleRate > 0)
    {
        const float lengthSeconds = static_cast<float>(samples) / static_cast<float>(audioData.sampleRate);
        if (lengthSeconds > 0.0f)
        {
            const double length = lengthSeconds;
            lo = std::min(std::max(lo, 0.0), length);
            hi = std::min(std::max(hi, 0.0), length);
        }
    }

    loopRangeStart = lo;
    loopRangeEnd = hi;
    // A range that is empty, or became so because both ends lay beyond the take, switches the loop
    // off.
    loopEnabled = hi > lo;
}

void Project::setLoopEnabled(bool on)
{
    // Looping cannot be switched on while the range is empty.
    loopEnabled = on && loopRangeEnd > loopRangeStart;
}

void Project::clearLoopRange()
{
    loopEnabled = false;
    loopRangeStart = 0.0;
    loopRangeEnd = 0.0;
}

//==============================================================================
namespace
{
// Sets the modified flag only on a real change, so that choosing the current value again does not
// mark the project as edited. It never clears the flag.
template <typename T>
void storeIfChanged(T& field, T value, bool& modifiedFlag)
{
    if (field == value)
        return;
    field = value;
    modifiedFlag = true;
}
} // namespace

void Project::setScaleMode(ScaleMode mode)
{
    storeIfChanged(scaleMode, mode, modified);
}

void Project::setScaleRootNote(int root)
{
    // Any negative root is stored as -1, and those above 11 become 11.
    storeIfChanged<int32_t>(scaleRootNote, root < 0 ? -1 : std::min(root, 11), modified);
}

void Project::setPitchReferenceHz(int hz)
{
    storeIfChanged<int32_t>(pitchReferenceHz, clampInt(hz, 380, 480), modified);
}

void Project::setShowScaleColors(bool show)
{
    storeIfChanged(showScaleColors, show, modified);
}

void Project::setSnapToSemitones(bool snap)
{
    storeIfChanged(snapToSemitones, snap, modified);
}

void Project::setDoubleClickSnapMode(DoubleClickSnapMode mode)
{
    storeIfChanged(doubleClickSnapMode, mode, modified);
}

void Project::setTimelineDisplayMode(TimelineDisplayMode mode)
{
    storeIfChanged(timelineDisplayMode, mode, modified);
}

void Project::setTimelineBeatSignature(int numerator, int denominator)
{
    const int num = clampInt(numerator, 1, 32);
    // Limiting to 32 first keeps the search for a power of two short and its result within range:
    // 7/6 is stored as 7/8, and a denominator of 100 becomes 32.
    const int den = clampInt(nearestPowerOfTwo(clampInt(denominator, 1, 32)), 1, 32);
    if (num == timelineBeatNumerator && den == timelineBeatDenominator)
        return;
    timelineBeatNumerator = num;
    timelineBeatDenominator = den;
    modified = true;
}

void Project::setTimelineTempoBpm(double bpm)
{
    // NaN needs its own case because its comparisons are all false: min and max would let it
    // through, and it would be stored as the tempo.
    const double clamped = std::isnan(bpm) ? 20.0 : std::min(std::max(bpm, 20.0), 300.0);
    if (std::abs(clamped - timelineTempoBpm) < 0.000001)
        return;
    timelineTempoBpm = clamped;
    modified = true;
}

void Project::setTimelineGridDivision(TimelineGridDivision division)
{
    // The enum can hold any int, so a value outside the named set, such as 3, becomes a quarter.
    switch (static_cast<int>(division))
    {
        case 1: case 2: case 4: case 8: case 16: case 32:
            break;
        default:
            division = TimelineGridQuarter;
            break;
    }
    storeIfChanged(timelineGridDivision, division, modified);
}

void Project::setTimelineSnapCycle(bool snap)
{
    storeIfChanged(timelineSnapCycle, snap, modified);
}

//==============================================================================
namespace
{
// Lays pieces of the recording onto the played waveform's window [windowStart, windowEnd), held
// in `target` from its sample 0. All positions are samples in 64 bits so that frame numbers from
// files cannot overflow; every read and write is bounded.
struct SpanMapper
{
    const SampleBlocks& source;
    juce::AudioBuffer<float>& target;
    int64_t sourceLength;
    int64_t targetLength;
    // Only target samples in [windowStart, windowEnd) are written.
    int64_t windowStart;
    int64_t windowEnd;

    // Lays srcLength samples from srcStart over dstLength samples from dstStart, stretched by
    // linear interpolation where the lengths differ. It overwrites what the window holds, so a
    // later call wins where pieces overlap.
    void map(int64_t srcStart, int64_t dstStart, int64_t srcLength, int64_t dstLength) const
    {
        if (srcLength <= 0 || dstLength <= 0)
            return;

        const int64_t s0 = std::max<int64_t>(srcStart, 0);
        // Drops the part before sample 0 and the part past the end: a start of -512 with length
        // 1536 leaves 1024 samples from 0. The target is cut the same way, and the stretch is
        // worked out from the two lengths that remain.
        const int64_t sl = std::min(srcLength + std::min<int64_t>(srcStart, 0), sourceLength - s0);
        if (sl <= 0)
            return;

        const int64_t d0 = std::max<int64_t>(dstStart, 0);
        const int64_t dl = std::min(dstLength + std::min<int64_t>(dstStart, 0), targetLength - d0);
        if (dl <= 0)
            return;

        // j counts from the start of the clipped target piece. With d0 = 1000 and a window
        // starting at 4096, jFrom is 3096, and dst[3096] is the window's first sample.
        const int64_t jFrom = std::max<int64_t>(windowStart - d0, 0);
        const int64_t jTo = std::min<int64_t>(windowEnd - d0, dl);
        if (jFrom >= jTo)
            return;

        const int sourceChannels = source.getNumChannels();
        std::vector<float> slice;
        for (int ch = 0; ch < target.getNumChannels(); ++ch)
        {
            // Target channels beyond the source's last one repeat it, so a mono recording fills
            // both sides of a stereo waveform.
            const int sourceChannel = std::min(ch, std::max(sourceChannels - 1, 0));
            float* dst = target.getWritePointer(ch) + (d0 - windowStart);

            // Equal lengths are copied as they are, without passing through the interpolation.
            if (sl == dl)
            {
                source.readRange(sourceChannel, s0 + jFrom, jTo - jFrom, dst + jFrom);
                continue;
            }

            // A one-sample target has no slope to follow; it takes the span's first sample.
            const double r = (sl == 1 || dl == 1) ? 0.0
                                                  : static_cast<double>(sl - 1) / static_cast<double>(dl - 1);
            // The source samples the window's part reads, [first, last].
            const int64_t first = std::min(static_cast<int64_t>(r * static_cast<double>(jFrom)), sl - 1);
            // One more than the last position, because interpolation also reads the following
            // sample; at the end of the piece it stays on the last one.
            const int64_t last = std::min(static_cast<int64_t>(r * static_cast<double>(jTo - 1)) + 1, sl - 1);
            slice.resize(static_cast<size_t>(last - first + 1));
            source.readRange(sourceChannel, s0 + first, last - first + 1, slice.data());
            auto src = [&](int64_t k) { return slice[static_cast<size_t>(k - first)]; };
            for (int64_t j = jFrom; j < jTo; ++j)
            {
                // Measured from the start of the piece, not of the window, so cutting the work
                // into windows does not change a sample. With 1024 source samples over 2047, r is
                // 0.5: j = 3 gives p = 1.5, halfway between source samples 1 and 2.
                const double p = r * static_cast<double>(j);
                const int64_t i = static_cast<int64_t>(p);
                const float a = src(std::min(i, sl - 1));
                const float b = src(std::min(i + 1, sl - 1));
                const auto f = static_cast<float>(std::fma(r, static_cast<double>(j), -static_cast<double>(i)));
                dst[j] = std::fma(f, b - a, a);
            }
        }
    }
};

// One note's clip as the blending steps need it, in samples. preroll is the index in the clip that
// falls on the note's start; closeLeft and closeRight say that another clip lies within one frame
// on that side.
struct SynthNoteInfo
{
    Note* note = nullptr;
    int64_t targetStart = 0;
    int64_t targetLength = 0;
    int64_t preroll = 0;
    int64_t clipLength = 0;
    bool closeLeft = false;
    bool closeRight = false;
};

std::vector<float*> writePointers(juce::AudioBuffer<float>& buffer)
{
    std::vector<float*> pointers;
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        pointers.push_back(buffer.getWritePointer(ch));
    return pointers;
}

float smoothstep(float g)
{
    // g²(3 - 2g): runs from 0 to 1 with no slope at either end and passes 0.5 at g = 0.5, so a
    // fade starts and stops without a corner.
    return (g * g) * std::fma(g, -2.0f, 3.0f);
}

// Writes only target samples in [from, to), held in `out` from index 0; the values there do not
// depend on the window.
void blendClip(const std::vector<float*>& out, int64_t from, int64_t to, const SynthNoteInfo& info)
{
    const int64_t n = info.targetLength;
    if (n <= 0)
        return;

    const float* clip = info.note->synthWaveform.data();

    if (n < 8)
    {
        for (int64_t k = 0; k < n; ++k)
        {
            const int64_t t = info.targetStart + k;
            const int64_t s = info.preroll + k;
            if (t < from || t >= to || s < 0 || s >= info.clipLength)
                continue;
            for (float* dst : out)
                dst[t - from] = clip[s];
        }
        return;
    }

    // A fade takes at most a quarter of the note, so the two cannot meet. A note of 1024 samples
    // standing alone fades over 256 at each end, one of 4096 over the full 512. Next to another
    // clip 64 is enough, as crossfadeJunction() then shapes the join.
    const int64_t quarter = std::max<int64_t>(n / 4, 1);
    const int64_t fadeIn = std::min<int64_t>(quarter, info.closeLeft ? 64 : 512);
    const int64_t fadeOut = std::min<int64_t>(quarter, info.closeRight ? 64 : 512);
    const float invFadeIn = 1.0f / static_cast<float>(fadeIn);
    const float invFadeOut = 1.0f / static_cast<float>(fadeOut);

    const int64_t kFrom = std::max<int64_t>(from - info.targetStart, 0);
    const int64_t kTo = std::min<int64_t>(to - info.targetStart, n);
    for (int64_t k = kFrom; k < kTo; ++k)
    {
        const int64_t t = info.targetStart + k;
        const int64_t s = info.preroll + k;
        // Where the clip has no sample for this part of the note, the recording already in the
        // window stays.
        if (s < 0 || s >= info.clipLength)
            continue;

        float w = 1.0f;
        if (k < fadeIn)
            w = smoothstep(static_cast<float>(k) * invFadeIn);
        else if (k >= n - fadeOut)
            w = smoothstep(static_cast<float>(n - 1 - k) * invFadeOut);

        // Mixes the clip over what is there: w = 0 keeps the recording and w = 1 replaces it. The
        // recording must therefore be mapped into the window before this runs.
        for (float* dst : out)
            dst[t - from] = std::fma(w, clip[s] - dst[t - from], dst[t - from]);
    }
}

// Replaces the samples around the end of `prev` with a direct blend of both clips, so that the
// recording does not show through between their fades. Both clips must hold samples, or the index
// limits below would be reversed; composeWaveform() passes only such notes.
void crossfadeJunction(const std::vector<float*>& out, int64_t from, int64_t to, const SynthNoteInfo& prev,
                       const SynthNoteInfo& next)
{
    const float* a = prev.note->synthWaveform.data();
    const float* b = next.note->synthWaveform.data();

    // The junction spans 128 samples from base; a window composes only its own part of it.
    const int64_t base = prev.targetStart + prev.targetLength - 64;
    const int jFrom = static_cast<int>(std::clamp<int64_t>(from - base, 0, 128));
    const int jTo = static_cast<int>(std::clamp<int64_t>(to - base, 0, 128));
    for (int j = jFrom; j < jTo; ++j)
    {
        const int64_t t = base + j;
        // Where a clip has run out, its nearest end sample is held, so that both sides have a
        // value over the whole junction.
        const int64_t ia = std::clamp<int64_t>(prev.preroll + prev.targetLength - 64 + j, 0, prev.clipLength - 1);
        const int64_t ib = std::clamp<int64_t>(t - next.targetStart + next.preroll, 0, next.clipLength - 1);
        const float x = static_cast<float>(j) / 128.0f;
        // The smoothstep curve again, with j / 64 as 2x. At j = 64, the end of `prev`, both clips
        // weigh one half.
        const float w = (x * x) * (3.0f - static_cast<float>(j) / 64.0f);
        const float value = a[ia] + w * (b[ib] - a[ia]);
        for (float* dst : out)
            dst[t - from] = value;
    }
}
} // namespace

namespace
{
// The non-rest notes in the order the composition lays them down.
template <typename NoteType, typename Notes>
std::vector<NoteType*> sortedSoundingNotes(Notes& notes)
{
    std::vector<NoteType*> sorted;
    for (auto& note : notes)
        if (! note.rest)
            sorted.push_back(&note);
    // Stable, so notes that start on the same frame keep their vector order and each composition
    // stacks them the same way.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Note* x, const Note* y) { return x->startFrame < y->startFrame; });
    return sorted;
}
} // namespace

void Project::composeGlobalWaveform()
{
    composeWaveform(0, std::numeric_limits<int64_t>::max(), true);
}

// Recomposes only the given samples and returns the span really written. That is the whole
// waveform if it had to grow, so callers should go by the result, not by their request.
juce::Range<int64_t> Project::composeGlobalWaveformRange(juce::Range<int64_t> span)
{
    if (span.isEmpty())
        return {};
    return composeWaveform(span.getStart(), span.getEnd(), false);
}

// Finds the length needed, grows the waveform if it is too short, then writes [from, to) anew from
// the recording and the clips. An empty result means that nothing was composed.
juce::Range<int64_t> Project::composeWaveform(int64_t from, int64_t to, bool whole)
{
    auto& waveform = audioData.waveform;
    const auto& original = audioData.originalWaveform;
    const int channels = waveform.getNumChannels();
    const int64_t originalLength = original.getNumSamples();
    if (channels <= 0 || originalLength <= 0 || original.getNumChannels() <= 0)
        return {};

    const auto sorted = sortedSoundingNotes<Note>(notes);

    int64_t needed = originalLength;
    if (! sorted.empty())
    {
        const Note& last = *sorted.back();
        int64_t end = last.endFrame * kFrameSamples;
        if (! last.synthWaveform.empty())
            end = std::max(end, last.startFrame * kFrameSamples + static_cast<int64_t>(last.synthWaveform.size()));
        // What follows the last note in the recording keeps its length after that note's new end.
        // With 200 frames recorded and the last note moved from ending at 100 to ending at 120,
        // the waveform needs 220 frames.
        const int64_t tail = last.endFrame * kFrameSamples
                             + std::max<int64_t>(0, originalLength - last.srcEndFrame * kFrameSamples);
        needed = std::max({ originalLength, end, tail });
    }
    if (needed > std::numeric_limits<int>::max())
        return {}; // cannot be held in one buffer; leave the waveform as it is

    // A waveform that must grow is composed whole: a span alone cannot give the new length.
    if (waveform.getNumSamples() < needed)
    {
        waveform.setSize(channels, static_cast<int>(needed));
        whole = true;
    }
    // The waveform is never shortened here: if it is longer than needed, its present length
    // counts.
    const int64_t length = waveform.getNumSamples();
    if (whole)
    {
        from = 0;
        to = length;
    }
    from = std::max<int64_t>(from, 0);
    to = std::min(to, length);
    if (from >= to)
        return {};

    // Keeps the sorted order, so neighbours in this list are neighbours in time, which the pairing
    // of junctions relies on.
    std::vector<SynthNoteInfo> synth;
    for (Note* note : sorted)
    {
        if (note->synthWaveform.empty())
            continue;
        SynthNoteInfo info;
        info.note = note;
        info.targetStart = note->startFrame * kFrameSamples;
        info.targetLength = (static_cast<int64_t>(note->endFrame) - note->startFrame) * kFrameSamples;
        info.preroll = note->synthPreroll;
        info.clipLength = static_cast<int64_t>(note->synthWaveform.size());
        synth.push_back(info);
    }

    for (std::size_t i = 1; i < synth.size(); ++i)
    {
        auto& prev = synth[i - 1];
        auto& next = synth[i];
        // A gap of up to one frame counts as joined, and so does an overlap, where the difference
        // is negative.
        if (next.targetStart - (prev.targetStart + prev.targetLength) <= kFrameSamples)
        {
            prev.closeRight = true;
            next.closeLeft = true;
        }
    }

    // The span is composed a block's length at a time into a small window, each written over the
    // waveform: only the blocks the span covers stop being shared with other copies of the take.
    juce::AudioBuffer<float> window(channels, static_cast<int>(std::min<int64_t>(to - from, SampleBlocks::kBlockSize)));
    for (int64_t windowStart = from; windowStart < to; windowStart += window.getNumSamples())
    {
        const int64_t windowEnd = std::min<int64_t>(windowStart + window.getNumSamples(), to);
        // Samples that no piece covers must come out silent instead of keeping the previous
        // window's content.
        window.clear();
        const SpanMapper mapper { original, window, originalLength, length, windowStart, windowEnd };
        if (sorted.empty())
        {
            mapper.map(0, 0, std::min(originalLength, length), std::min(originalLength, length));
        }
        else
        {
            const Note& first = *sorted.front();
            // The recording before the first note is stretched to the room before it on the
            // timeline. If either is empty there is nothing to lay down.
            if (first.srcStartFrame > 0 && first.startFrame > 0)
                mapper.map(0, 0, first.srcStartFrame * kFrameSamples, first.startFrame * kFrameSamples);

            for (std::size_t idx = 0; idx < sorted.size(); ++idx)
            {
                const Note& note = *sorted[idx];
                const int64_t srcStart = note.srcStartFrame * kFrameSamples;
                const int64_t srcEnd = note.srcEndFrame * kFrameSamples;
                const int64_t dstStart = note.startFrame * kFrameSamples;
                const int64_t dstEnd = note.endFrame * kFrameSamples;
                // The note's own part of the recording, stretched to its length on the timeline:
                // ten source frames on a note of twenty play at half speed until a clip covers
                // them.
                mapper.map(srcStart, dstStart, srcEnd - srcStart, dstEnd - dstStart);

                int64_t gapSource = 0;
                int64_t gapTarget = 0;
                if (idx + 1 < sorted.size())
                {
                    const Note& next = *sorted[idx + 1];
                    // The recording between two notes fills the gap between them on the timeline,
                    // stretched if its size has changed. After the last note the rest of the
                    // recording follows at its own length.
                    gapSource = next.srcStartFrame * kFrameSamples - srcEnd;
                    gapTarget = next.startFrame * kFrameSamples - dstEnd;
                }
                else
                {
                    gapSource = originalLength - srcEnd;
                    gapTarget = gapSource;
                }
                if (gapSource > 0 && gapTarget > 0)
                    mapper.map(srcEnd, dstEnd, gapSource, gapTarget);
            }

            // All recording pieces are in place by now. Every clip is blended before any junction
            // is drawn, because a junction overwrites the short fades of the two clips it joins.
            const auto out = writePointers(window);
            for (const auto& info : synth)
                blendClip(out, windowStart, windowEnd, info);

            for (std::size_t i = 1; i < synth.size(); ++i)
                if (synth[i - 1].closeRight)
                    crossfadeJunction(out, windowStart, windowEnd, synth[i - 1], synth[i]);
        }
        for (int ch = 0; ch < channels; ++ch)
            waveform.writeRange(ch, windowStart, window.getReadPointer(ch), windowEnd - windowStart);
    }
    return { from, to };
}

// Gives the samples to recompose after the clips of these notes changed. It goes by where the
// notes are now, so a place that a moved note has left is not included. Ids of rests or unknown
// notes add nothing, and if none match the range is empty, for which composeGlobalWaveformRange()
// does nothing.
juce::Range<int64_t> Project::getCompositionSpanOfNotes(const std::vector<uint64_t>& noteIds) const
{
    if (noteIds.empty())
        return {};
    const std::unordered_set<uint64_t> wanted(noteIds.begin(), noteIds.end());
    const auto sorted = sortedSoundingNotes<const Note>(notes);

    // A clip writes over its note's body; the junction cross-fade reaches 64 samples past a
    // clip's end. Whether a clip is present changes the fades and junctions of the nearest
    // clip-holding notes on either side, so their bodies count too.
    auto body = [](const Note& n) {
        // Frames 10 to 20 are samples 5120 to 10240, and with 64 more on each side the body is
        // 5056 to 10304. Taking the smaller and larger end keeps the range in order for a reversed
        // note.
        const int64_t a = std::min(n.startFrame, n.endFrame) * kFrameSamples;
        const int64_t b = std::max(n.startFrame, n.endFrame) * kFrameSamples;
        return juce::Range<int64_t>(std::max<int64_t>(a - 64, 0), b + 64);
    };
    juce::Range<int64_t> span;
    bool any = false;
    auto add = [&](const Note& n) {
        const auto b = body(n);
        // The result is one range, so whatever lies between two distant notes is included as well.
        span = any ? span.getUnionWith(b) : b;
        any = true;
    };
    for (std::size_t i = 0; i < sorted.size(); ++i)
    {
        if (wanted.count(sorted[i]->id) == 0)
            continue;
        add(*sorted[i]);
        // Starts at the note before i and stops at the first one with a clip; notes without a clip
        // in between have no fades that could change.
        for (std::size_t j = i; j-- > 0;)
            if (! sorted[j]->synthWaveform.empty())
            {
                add(*sorted[j]);
                break;
            }
        for (std::size_t j = i + 1; j < sorted.size(); ++j)
            if (! sorted[j]->synthWaveform.empty())
            {
                add(*sorted[j]);
                break;
            }
    }
    return any ? span : juce::Range<int64_t>();
}

void Project::recomposeFromSynthIfPresent()
{
    for (const auto& note : notes)
    {
        // One clip is enough to call for a composition, since that lays down all notes at once.
        // Without any, the waveform stays as it is.
        if (! note.rest && ! note.synthWaveform.empty())
        {
            composeGlobalWaveform();
            return;
        }
    }
}
