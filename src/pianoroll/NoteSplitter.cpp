/*
 * Cuts a note in two by dividing each of its buffers at the same moment, counted as k frames from
 * the note's start. Audio clips are cut at k times 512 samples, mel and delta curves at k entries,
 * and the rendered clip at a place that also allows for its preroll. splitNoteAtX only converts a
 * pixel to a frame; splitNoteAtFrame first completes the clips from the project, then divides
 * them, appends the right part and finally records the step and notifies.
 */
#include "pianoroll/NoteSplitter.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "model/UndoActions.h"
#include "pianoroll/CoordinateMapper.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kFrameSamples = 512;
// This is 44100 / 512, so it has to change together with the frame size above and the vibrato
// constant below.
constexpr double kFramesPerSecond = 86.1328125;
// Vibrato phase per frame at 1 Hz: 2 pi x 512 / 44100.
constexpr double kRadiansPerFrameAtOneHz = 0.072947636;

std::vector<float> channelRange(const SampleBlocks& buffer, int64_t from, int64_t to)
{
    if (buffer.getNumChannels() < 1 || to <= from)
        return {};
    return buffer.channelSamples(0, from, to - from);
}

template <typename T>
void divide(std::vector<T>& left, std::vector<T>& right, std::size_t at)
{
    // A buffer shorter than the split stays whole on the left: 1000 samples cut at 1536 leave the
    // right part empty.
    at = std::min(at, left.size());
    right.assign(std::make_move_iterator(left.begin() + (std::ptrdiff_t) at), std::make_move_iterator(left.end()));
    left.resize(at);
}

template <typename T>
void divide(SharedVector<T>& left, SharedVector<T>& right, std::size_t at)
{
    // The reference points into left, so the right half is copied out before left is assigned.
    const auto& values = left.values();
    at = std::min(at, values.size());
    right = std::vector<T>(values.begin() + (std::ptrdiff_t) at, values.end());
    left = std::vector<T>(values.begin(), values.begin() + (std::ptrdiff_t) at);
}

void fillMissingClips(Note& note, const Project& project)
{
    // Clips that the note already has are kept. The two audio clips are read at different places:
    // the current waveform at the note's frames, the original one at its source frames.
    const auto& audio = project.audioData;
    if (note.clipWaveform.empty())
        note.clipWaveform = channelRange(audio.waveform, (int64_t) note.startFrame * kFrameSamples,
                                         (int64_t) note.endFrame * kFrameSamples);
    if (note.srcClipWaveform.empty())
        note.srcClipWaveform = channelRange(audio.originalWaveform, (int64_t) note.srcStartFrame * kFrameSamples,
                                            (int64_t) note.srcEndFrame * kFrameSamples);
    if (note.clipMel.empty() && ! audio.melSpectrogram.empty())
    {
        const int count = (int) audio.melSpectrogram.size();
        // Clamping to the available mel frames lets a note that runs past the end take a shorter
        // clip, or none.
        const int a = std::clamp(note.startFrame, 0, count);
        const int b = std::clamp(note.endFrame, 0, count);
        if (b > a)
            note.clipMel = SharedMel::Values(audio.melSpectrogram.begin() + a, audio.melSpectrogram.begin() + b);
    }
}

// The rendered clip is [preroll][body][postroll]; each half keeps up to clipRollSamples of rendered
// audio past the split, so the composer's junction fade joins the same samples the unsplit clip had.
void divideSynthesizedClip(Note& left, Note& right, int k)
{
    if (left.synthWaveform.empty())
        return;
    const auto& clip = left.synthWaveform.values();
    const int64_t length = (int64_t) clip.size();
    // For a preroll of 200 and k = 10 the split is at 200 + 5120 = 5320. In a clip of 10000
    // samples the left part then ends at 5576, and the right part starts at 5064 with a preroll of
    // 256. Near either end of the clip the overlap shrinks to what is there.
    const int64_t split = std::clamp<int64_t>((int64_t) left.synthPreroll + (int64_t) k * kFrameSamples, 0, length);
    const int64_t rightPreroll = std::min<int64_t>(split, NoteSplitter::clipRollSamples);
    const int64_t leftEnd = split + std::min<int64_t>(length - split, NoteSplitter::clipRollSamples);

    // The right half is taken first, since clip refers to the samples that the assignment to left
    // replaces.
    right.synthWaveform = std::vector<float>(clip.begin() + (split - rightPreroll), clip.end());
    right.synthPreroll = (int32_t) rightPreroll;
    left.synthWaveform = std::vector<float>(clip.begin(), clip.begin() + leftEnd);
}
} // namespace

bool NoteSplitter::splitNoteAtFrame(Note* note, int frame)
{
    if (note == nullptr || project == nullptr)
        return false;
    const int s = note->startFrame;
    const int e = note->endFrame;
    // Both comparisons are strict: a note from 100 to 120 can be split at 106 to 114, and one
    // shorter than 12 frames not at all.
    if (! (s + minimumPartFrames < frame && frame < e - minimumPartFrames))
        return false;

    // Copied before the clips are filled in, so the undo step holds the note exactly as it was.
    const Note unsplit = *note;
    fillMissingClips(*note, *project);

    const int k = frame - s;

    // A tilt ramps over the whole note; from the next rebuild on each half ramps over its own
    // length, so the curve changes and both halves must be rendered again.
    if (std::abs(note->tiltLeft) > 1.0e-6f || std::abs(note->tiltRight) > 1.0e-6f)
        note->dirty = true;

    // The right part carries on the note: same recorded pitch (so an unedited half stays neutral),
    // volume, curve shaping and right-side tools, and its vibrato continues in phase.
    Note right(frame, e, note->midiNote);
    right.lyric = note->lyric;
    right.originalMidiNote = note->originalMidiNote;
    right.volumeDb = note->volumeDb;
    right.varianceScale = note->varianceScale;
    right.deltaScale = note->deltaScale;
    right.deltaOffset = note->deltaOffset;
    right.tiltRight = note->tiltRight;
    right.smoothRightFrames = note->smoothRightFrames;
    right.vibratoEnabled = note->vibratoEnabled;
    right.vibratoRateHz = note->vibratoRateHz;
    right.vibratoDepthSemitones = note->vibratoDepthSemitones;
    // The phase advances by the k frames that the left part plays. From phase 0 at 5 Hz, 43 frames
    // add about 15.68 radians, which wraps to about 3.12.
    right.vibratoPhaseRadians = (float) std::fmod((double) note->vibratoPhaseRadians
                                                      + (double) k * kRadiansPerFrameAtOneHz * note->vibratoRateHz,
                                                  juce::MathConstants<double>::twoPi);
    // Read after the tilt check, so a tilted note marks its right half too.
    right.dirty = note->dirty;
    right.drawnStrokeCount = note->drawnStrokeCount;

    // The right-side tools now act at the right part's end; the new inner ends get none.
    note->tiltRight = 0.0f;
    note->smoothRightFrames = 0;

    divide(note->clipWaveform, right.clipWaveform, (std::size_t) k * kFrameSamples);
    divide(note->srcClipWaveform, right.srcClipWaveform, (std::size_t) k * kFrameSamples);
    divide(note->clipMel, right.clipMel, (std::size_t) k);
    // A note with its own original delta has that divided. Otherwise each half takes its frames
    // from the project's curve, with 0 for frames outside it; with neither source both stay empty.
    if (! note->originalDeltaPitch.empty())
    {
        divide(note->originalDeltaPitch, right.originalDeltaPitch, (std::size_t) k);
    }
    else if (! project->audioData.deltaPitch.empty())
    {
        const auto& delta = project->audioData.deltaPitch;
        auto valuesOf = [&delta](int from, int to) {
            std::vector<float> values;
            values.reserve((std::size_t) std::max(to - from, 0));
            for (int f = from; f < to; ++f)
                values.push_back(f >= 0 && f < (int) delta.size() ? delta[(std::size_t) f] : 0.0f);
            return values;
        };
        note->originalDeltaPitch = valuesOf(s, frame);
        right.originalDeltaPitch = valuesOf(frame, e);
    }
    divideSynthesizedClip(*note, right, k);

    // The end moves only now, because the steps above still need the unsplit length.
    note->endFrame = frame;
    note->srcEndFrame = frame;

    // Appending may move the note: copy the left part first.
    Note leftCopy = *note;
    Note& added = project->addNote(std::move(right));
    // Copied from the project's note, as right has been moved from by now.
    Note rightCopy = added;

    if (undoManager != nullptr)
        undoManager->addAction(std::make_unique<NoteSplitAction>(project, unsplit, std::move(leftCopy),
                                                                 std::move(rightCopy)));
    if (onNotesChanged)
        onNotesChanged();
    return true;
}

bool NoteSplitter::splitNoteAtX(Note* note, float x)
{
    if (note == nullptr || mapper == nullptr)
        return false;
    // The cast drops the fraction: x = 250 at 100 pixels per second is 2.5 s, or frame 215.33, and
    // splits at 215.
    return splitNoteAtFrame(note, (int) ((double) (x / mapper->pixelsPerSecond) * kFramesPerSecond));
}

Note* NoteSplitter::findNoteAt(float x, float y) const
{
    if (project == nullptr || mapper == nullptr)
        return nullptr;
    // Where boxes overlap, list order decides. The result points into the project's notes, so
    // adding a note can make it stale.
    for (auto& note : project->notes)
        if (! note.rest && CoordinateMapper::boxContains(mapper->getNoteBounds(note), x, y))
            return &note;
    return nullptr;
}
