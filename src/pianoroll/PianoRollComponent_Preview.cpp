// The piano roll's note preview button and playback marks, and nudging selected notes
// by semitones.

#include "pianoroll/PianoRollComponent.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "curves/PitchCurveProcessor.h"
#include "model/UndoActions.h"
#include "pianoroll/renderers/PitchCurveRenderer.h"
#include "pianoroll/renderers/VisualWaveformEnvelope.h"
#include "style/Buttons.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/SelectHandler.h"

#include <algorithm>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Note preview and nudge

juce::Component& PianoRollComponent::getPreviewButton()
{
    // Dereferenced without a check, so the button must exist before this is called;
    // updatePreviewButtonBounds is the one that tolerates a null button.
    return *previewButton;
}

// Result is in content coordinates, with neither scroll nor the key strip and header applied. The
// button hangs below the drawn waveform of the note, so the waveform's height has to be worked out
// first. Empty when there is no project.
juce::Rectangle<float> PianoRollComponent::getPreviewButtonBounds(const Note& note) const
{
    if (project == nullptr)
        return {};

    const float t0 = (float) note.startFrame * secondsPerFrame;
    const float t1 = (float) note.endFrame * secondsPerFrame;
    const float w = (t1 - t0) * pixelsPerSecond;
    const float bw = std::max(w, 4.0f);
    // Row tops count down from highestMidi, whose own row starts at 0: with highestMidi 84 and 20
    // pixels per semitone, a note sounding at 82 starts at 40.
    const float rowTop = ((float) highestMidi - (note.midiNote + note.pitchOffset)) * pixelsPerSemitone;

    EnvelopeSamples samples;
    int length = 0;
    int s0 = 0;
    int s1 = 0;
    const auto& waveform = project->audioData.waveform;
    // A note's own clip is used whole. Without one, the note's time span is cut out of the project
    // waveform.
    if (! note.clipWaveform.empty())
    {
        samples = note.clipWaveform.data();
        length = (int) note.clipWaveform.size();
        s1 = length;
    }
    else if (waveform.getNumChannels() > 0 && waveform.getNumSamples() >= 1)
    {
        const double rate = (double) project->audioData.sampleRate;
        length = waveform.getNumSamples();
        samples = waveform;
        // The start is held inside the buffer and the end at least one sample after it, so even a
        // note lying past the end of the audio gives a range that can be read.
        s0 = juce::jlimit(0, length - 1, (int) (t0 * rate));
        s1 = std::max(std::min(length, (int) (t1 * rate)), s0 + 1);
    }

    // Without samples, or for a note at most 2 pixels wide, the plain row stands in for the
    // waveform.
    float blobTop = rowTop;
    float blobHeight = pixelsPerSemitone;
    if (! samples.empty() && w > 2.0f && s0 < s1)
    {
        // Scratch envelope: this runs on hover changes, not per paint.
        VisualWaveformEnvelope envelope;
        // One point more than there are pixel columns, between 2 and 512: a width of 100.2 gives
        // 102 points.
        const int points = std::min(std::max((int) std::ceil(w), 1), 511) + 1;
        envelope.build(samples, length, s0, s1, points, bw, (double) project->audioData.sampleRate, pixelsPerSecond,
                       true);
        float peak = 0.0f;
        for (float v : envelope.values)
            peak = std::max(peak, v);
        // A peak of 1 spans three rows, centred on the note's own row. With 20 pixel rows and a
        // peak of 0.5 the height is 30 and the top lies 5 pixels above the row.
        blobHeight = 3.0f * peak * pixelsPerSemitone;
        blobTop = rowTop + (pixelsPerSemitone - blobHeight) / 2.0f;
    }

    // Centred on the note box widened by 4 pixels on either side. When the button is the wider one
    // the offset turns negative and it sticks out equally left and right.
    const float x = t0 * pixelsPerSecond - 4.0f + (std::max(bw + 8.0f, 0.0f) - (float) previewButtonWidth) / 2.0f;
    const float y = blobTop + 3.0f + std::max(blobHeight + 8.0f, 0.0f);
    return { x, y, (float) previewButtonWidth, (float) previewButtonHeight };
}

// Converts to component coordinates for the real button. An empty result is passed on as it is,
// since shifting it would give a meaningless position.
juce::Rectangle<int> PianoRollComponent::getPreviewButtonLocalBounds(const Note& note) const
{
    const auto b = getPreviewButtonBounds(note);
    if (b.isEmpty())
        return {};
    return { (int) std::lround(b.getX() + keysWidth - scrollX), (int) std::lround(b.getY() + headerHeight - scrollY),
             (int) b.getWidth(), (int) b.getHeight() };
}

// Bounding box of the note's row and its button, plus a 4 pixel margin. It also covers the gap
// between the two, so a pointer moving straight from note to button never leaves it.
juce::Rectangle<float> PianoRollComponent::getPreviewHoverBounds(const Note& note) const
{
    const float t0 = (float) note.startFrame * secondsPerFrame;
    const float t1 = (float) note.endFrame * secondsPerFrame;
    const float bw = std::max((t1 - t0) * pixelsPerSecond, 4.0f);
    const float rowTop = ((float) highestMidi - (note.midiNote + note.pitchOffset)) * pixelsPerSemitone;
    const juce::Rectangle<float> box(t0 * pixelsPerSecond, rowTop, bw, pixelsPerSemitone);
    const auto button = getPreviewButtonBounds(note);

    juce::Rectangle<float> area;
    if (pixelsPerSemitone <= 0.0f)
        area = button;
    else if (button.isEmpty())
        area = box;
    else
        area = box.getUnion(button);
    return area.expanded(4.0f);
}

bool PianoRollComponent::contentPointOnPreviewButton(float cx, float cy) const
{
    return findPreviewButtonNoteAt(cx, cy) != nullptr;
}

// Takes content coordinates and tests the hovered note alone; a point where another note's button
// would be gives null.
Note* PianoRollComponent::findPreviewButtonNoteAt(float x, float y) const
{
    auto* note = getHoveredNote();
    if (note == nullptr)
        return nullptr;
    return getPreviewButtonBounds(*note).contains(x, y) ? note : nullptr;
}

bool PianoRollComponent::isEditGestureRunning() const
{
    return selectHandler->isDragging || pitchToolController->isDragging || pitchEditor->isDragging
           || pitchEditor->isMultiNoteDragging || pitchEditor->isDrawing;
}

// Depends on the hovered note, the scroll position and the zoom, so it has to run again after any
// of them changes. The button stays hidden during an edit gesture.
void PianoRollComponent::updatePreviewButtonBounds()
{
    if (previewButton == nullptr)
        return;
    auto* note = getHoveredNote();
    if (isEditGestureRunning() || note == nullptr || project == nullptr)
    {
        previewButton->setVisible(false);
        return;
    }

    const auto b = getPreviewButtonLocalBounds(*note);
    const int w = getWidth();
    const int visibleHeight = getVisibleContentHeight();
    // Partial overlap with the note area is enough to show the button. The strict comparisons hide
    // one that merely touches the header's lower edge or the scroll bar.
    const bool overlapsCanvas = b.getRight() >= 31 && b.getWidth() >= 1 && b.getBottom() > headerHeight
                                && w - keysWidth > scrollBarThickness && b.getX() < w - scrollBarThickness
                                && b.getY() < headerHeight + visibleHeight && b.getHeight() > 0 && visibleHeight > 0;
    previewButton->setBounds(b);
    previewButton->setVisible(overlapsCanvas);
}

// Plays the note in context: the region runs from the start of the nearest sounding note before it
// to the end of the nearest one after it. With notes at 0-50, 50-90 and 90-140, previewing the
// middle one gives 0-140. A side without a neighbour stops at the note itself.
void PianoRollComponent::triggerPreviewForNote(Note& note)
{
    if (project == nullptr)
        return;
    // Neighbours are found in time: a split appends its right part at the end of the list.
    std::vector<const Note*> byTime;
    byTime.reserve(project->notes.size());
    for (const auto& n : project->notes)
        byTime.push_back(&n);
    // Stable, so notes that start on the same frame keep their list order. Pointers are sorted,
    // leaving the project's own list untouched.
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const Note* a, const Note* b) { return a->startFrame < b->startFrame; });
    // Matched by address: the argument must be an element of project->notes, and a copy of one is
    // ignored.
    const auto found = std::find(byTime.begin(), byTime.end(), &note);
    if (found == byTime.end())
        return;
    const auto index = (std::size_t) (found - byTime.begin());

    // The middle frame decides which chunk a note belongs to, so one that straddles a border
    // counts for one side. Frames 10 to 21 give 15; a negative length counts as zero.
    const auto middleOf = [](const Note& n) { return n.startFrame + std::max(n.endFrame - n.startFrame, 0) / 2; };
    const Note* first = &note;
    const Note* last = &note;
    const auto& chunks = project->audioData.segmentChunkRanges;
    if (! chunks.empty())
    {
        // These extremes remain when no chunk holds the note's middle, and then every note passes
        // inChunk and the search has no limit. Chunks are half open: with 0-100 and 100-220, a
        // middle of 100 belongs to the second.
        long long b = std::numeric_limits<long long>::min();
        long long a = std::numeric_limits<long long>::max();
        const int m = middleOf(note);
        for (const auto& [cs, ce] : chunks)
            if (cs <= m && m < ce)
            {
                b = cs;
                a = ce;
                break;
            }
        const auto inChunk = [&](const Note& n) { return b <= middleOf(n) && middleOf(n) < a; };
        for (std::size_t i = index; i-- > 0;)
        {
            const auto& n = *byTime[i];
            if (n.endFrame <= b)
                break;
            // Rests and notes centred in another chunk are stepped over without ending the search,
            // so the region may contain a rest.
            if (! n.rest && inChunk(n))
            {
                first = &n;
                break;
            }
        }
        for (std::size_t i = index + 1; i < byTime.size(); ++i)
        {
            const auto& n = *byTime[i];
            // Sorted by start, so all later notes begin beyond the chunk as well and can't have
            // their middle in it.
            if (n.startFrame >= a)
                break;
            if (! n.rest && inChunk(n))
            {
                last = &n;
                break;
            }
        }
    }
    else
    {
        // With no chunks known, the nearest sounding neighbour is taken however far away it is.
        for (std::size_t i = index; i-- > 0;)
            if (! byTime[i]->rest)
            {
                first = byTime[i];
                break;
            }
        for (std::size_t i = index + 1; i < byTime.size(); ++i)
            if (! byTime[i]->rest)
            {
                last = byTime[i];
                break;
            }
    }

    const int start = std::max(first->startFrame, 0);
    const int end = last->endFrame;
    if (start < end)
    {
        previewPlaying = true;
        previewStartFrame = start;
        previewEndFrame = end;
        previewPosition = (double) ((float) start * secondsPerFrame);
    }
    else
    {
        // An empty region clears the marks, and the callback below is then not called.
        previewPlaying = false;
        previewStartFrame = 0;
        previewEndFrame = 0;
        previewPosition = 0.0;
    }
    repaint();
    // Called last, so a listener that calls back into setPreviewPlaybackState or reads the marks
    // finds the new region already in place.
    if (start < end && onPreviewRegion)
        onPreviewRegion(start, end);
}

// An empty or reversed range counts as stopped even if playing is true. Each call puts the
// position back to the region's start.
void PianoRollComponent::setPreviewPlaybackState(bool playing, int startFrame, int endFrame)
{
    previewPlaying = playing && startFrame < endFrame;
    if (previewPlaying)
    {
        previewStartFrame = startFrame;
        previewEndFrame = endFrame;
        previewPosition = (double) ((float) startFrame * secondsPerFrame);
    }
    else
    {
        previewStartFrame = 0;
        previewEndFrame = 0;
        previewPosition = 0.0;
    }
    repaint();
}

void PianoRollComponent::setPreviewPlaybackPosition(double seconds)
{
    // Steps under 0.1 ms are skipped to save repaints. The stored position is left alone then, so
    // small steps add up until they pass the limit.
    if (! previewPlaying || std::abs(seconds - previewPosition) < 1.0e-4)
        return;
    previewPosition = seconds;
    repaint();
}

// Merges a padded range into the one already pending, which can grow here but not shrink; a
// negative bound means unset. Frames 100-200 become 40-260, and with 150-400 pending the result is
// 40-400. The project must not be null.
void PianoRollComponent::widenF0DirtyRange(int lowestStart, int highestEnd)
{
    const int frameCount = (int) project->audioData.f0.size();
    const int from = std::max(lowestStart - 60, 0);
    const int to = std::min(highestEnd + 60, frameCount);
    if (project->f0DirtyStart < 0 || project->f0DirtyStart > from)
        project->f0DirtyStart = from;
    if (project->f0DirtyEnd < 0 || project->f0DirtyEnd < to)
        project->f0DirtyEnd = to;
}

// Returns true when at least one note moved. Rests are skipped.
bool PianoRollComponent::nudgeSelectedNotesBySemitones(int semitones)
{
    if (semitones == 0 || project == nullptr)
        return false;

    std::vector<Note*> changed;
    std::vector<float> oldMidi;
    std::vector<float> newMidi;
    int lowestStart = std::numeric_limits<int>::max();
    int highestEnd = std::numeric_limits<int>::min();
    for (auto* note : project->getSelectedNotes())
    {
        if (note == nullptr || note->rest)
            continue;
        // The limit applies to the sounding pitch, offset included, and the offset is then taken
        // out again. With highestMidi 84, a note at 83.5 with offset 0.3 nudged by 2 is held at 84
        // and stored as 83.7. Each note is limited separately, so intervals can shrink at the
        // edge.
        const float shown = juce::jlimit((float) lowestMidi, (float) highestMidi,
                                         note->midiNote + (float) semitones + note->pitchOffset);
        const float target = shown - note->pitchOffset;
        // A note already at the limit doesn't count as changed; if that holds for all of them, no
        // undo step is added.
        if (std::abs(target - note->midiNote) <= 1.0e-6f)
            continue;
        changed.push_back(note);
        oldMidi.push_back(note->midiNote);
        newMidi.push_back(target);
        lowestStart = std::min(lowestStart, note->startFrame);
        highestEnd = std::max(highestEnd, note->endFrame);
    }
    if (changed.empty())
        return false;

    if (undoManager != nullptr)
    {
        Project* target = project;
        // Holds the project pointer and the frame range by value and not this component, so it can
        // run after this method has returned. The frame count is read when it runs, because the
        // curve may have another length by then.
        auto refresh = [target, lowestStart, highestEnd](const std::vector<Note*>& notes) {
            if (target == nullptr)
                return;
            PitchCurveProcessor::rebuildBaseFromNotes(*target);
            for (auto* n : notes)
            {
                n->synthWaveform.clear();
                n->synthPreroll = 0;
            }
            const int frameCount = (int) target->audioData.f0.size();
            const int from = lowestStart <= 60 ? 0 : lowestStart - 60;
            const int to = std::min(highestEnd + 60, frameCount);
            if (target->f0DirtyStart < 0 || target->f0DirtyStart > from)
                target->f0DirtyStart = from;
            if (target->f0DirtyEnd < 0 || target->f0DirtyEnd < to)
                target->f0DirtyEnd = to;
        };
        undoManager->addAction(std::make_unique<MultiNoteMidiNudgeAction>(changed, oldMidi, newMidi, refresh));
    }

    for (std::size_t i = 0; i < changed.size(); ++i)
    {
        changed[i]->midiNote = newMidi[i];
        changed[i]->dirty = true;
        changed[i]->synthWaveform.clear();
        changed[i]->synthPreroll = 0;
    }
    // Has to follow the loop above, as the base curve is built from the new note pitches; the
    // renderer's cache is dropped once the curve is new.
    PitchCurveProcessor::rebuildBaseFromNotes(*project);
    pitchCurveRenderer->invalidateBasePitchCache();
    if (! project->audioData.f0.empty() && lowestStart <= highestEnd)
        widenF0DirtyRange(lowestStart, highestEnd);

    // A nudge is a complete edit in one step, so both callbacks fire, after the notes and curves
    // are up to date.
    if (onPitchEdited)
        onPitchEdited();
    if (onPitchEditFinished)
        onPitchEditFinished();
    repaint();
    return true;
}

// Recomputes f0 from the existing base and delta curves across the note's frames; it doesn't
// rebuild the base curve itself.
void PianoRollComponent::reapplyBasePitchForNote(Note* note)
{
    if (note == nullptr || project == nullptr)
        return;
    auto& audio = project->audioData;
    const int frameCount = (int) audio.f0.size();
    // Either curve may be shorter than f0; the frames it lacks read as 0.
    const auto valueAt = [](const std::vector<float>& curve, int i) {
        return i < (int) curve.size() ? curve[(std::size_t) i] : 0.0f;
    };
    for (int i = std::max(note->startFrame, 0); i < std::min(note->endFrame, frameCount); ++i)
        audio.f0[(std::size_t) i] =
            440.0f * std::pow(2.0f, (valueAt(audio.basePitch, i) + valueAt(audio.deltaPitch, i) - 69.0f) / 12.0f);
    widenF0DirtyRange(note->startFrame, note->endFrame);
    repaint();
}
