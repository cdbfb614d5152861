/*
 * Draws pitch curves frame by frame on the same rows as the notes. A paint first turns the scroll
 * position into a frame range and collects the notes being dragged, then strokes the requested
 * curves one over the other. Values at or below zero mean that there is no pitch to draw. The
 * base-pitch curve comes from a cache built from the notes, except during a drag, when the
 * project's own array is read. The path member is scratch space shared by the curves, so each one
 * clears it before use.
 */
#include "pianoroll/renderers/PitchCurveRenderer.h"

#include "curves/BasePitchCurve.h"
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/SelectHandler.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kSecondsPerFrame = CoordinateMapper::secondsPerFrame;

// 440 Hz gives 69 and 880 Hz gives 81. Callers rule out zero and negative input first, since the
// logarithm has no finite value there.
float midiOfHz(float hz)
{
    return 69.0f + 12.0f * std::log2(hz / 440.0f);
}
} // namespace

// Demands both helpers, so collectDraggedNotes can use them without null checks once this returns
// true.
bool PitchCurveRenderer::isDragRunning() const
{
    return selectHandler != nullptr && pitchEditor != nullptr
           && (selectHandler->isDragging || pitchEditor->isMultiNoteDragging);
}

bool PitchCurveRenderer::isBeingDragged(const Note& note) const
{
    return ! draggedNotes.empty() && draggedNotes.count(&note) != 0;
}

void PitchCurveRenderer::collectDraggedNotes()
{
    draggedNotes.clear();
    if (! isDragRunning())
        return;
    if (selectHandler->isDragging)
        if (const auto* note = selectHandler->getDraggedNote())
            draggedNotes.insert(note);
    if (pitchEditor->isMultiNoteDragging)
        for (const auto* note : pitchEditor->getDraggedNotes())
            draggedNotes.insert(note);
}

// Falls back to the detected F0 where the base array is too short, and returns 0 for an unvoiced
// frame there. The frame must lie within f0, which the callers ensure by limiting their loops to
// its length.
float PitchCurveRenderer::baseAt(int frame) const
{
    const auto& audio = project->audioData;
    if (frame >= 0 && frame < (int) audio.basePitch.size())
        return audio.basePitch[(size_t) frame];
    const float hz = audio.f0[(size_t) frame];
    return hz > 0.0f ? midiOfHz(hz) : 0.0f;
}

void PitchCurveRenderer::draw(juce::Graphics& g, const Params& params)
{
    if (project == nullptr || coordinateMapper == nullptr || project->audioData.f0.empty())
        return;

    const double p = coordinateMapper->pixelsPerSecond;
    const double scrollX = coordinateMapper->scrollX;
    const double framesPerSecond = project->audioData.sampleRate / 512.0;
    const int f0Length = (int) project->audioData.f0.size();
    // At 44100 Hz there are about 86.13 frames per second, so a scroll of 500 px at 100 px per
    // second starts at frame 430. The end is exclusive; its + 1 takes in the frame cut by the
    // right edge.
    const int firstFrame = std::max(0, (int) (scrollX * framesPerSecond / p));
    const int endFrame = std::min((int) (framesPerSecond * (scrollX + params.viewWidth) / p) + 1, f0Length);

    // Looked up once per paint: a drag can hold hundreds of notes and each visible note asks.
    collectDraggedNotes();
    // Later curves cover earlier ones: the base pitch lies on top, the edited curve at the bottom.
    if (params.showDeltaPitch)
        drawEditedCurve(g, firstFrame, endFrame, params.showUvInterpolationDebug, scrollX / p,
                        (scrollX + params.viewWidth) / p);
    if (params.showActualF0Debug)
        drawActualF0(g, firstFrame, endFrame);
    if (params.showBasePitch)
        drawBasePitch(g, firstFrame, endFrame);
}

// The frame range bounds only the chunk mode; the mode by note picks whole notes by the visible
// seconds instead.
void PitchCurveRenderer::drawEditedCurve(juce::Graphics& g, int firstFrame, int endFrame, bool byChunk,
                                         double visibleStart, double visibleEnd)
{
    const auto& audio = project->audioData;
    const float p = coordinateMapper->pixelsPerSecond;
    const float s = coordinateMapper->pixelsPerSemitone;
    const float global = project->globalPitchOffset;
    const int f0Length = (int) audio.f0.size();
    auto deltaAt = [&audio](int i) { return i < (int) audio.deltaPitch.size() ? audio.deltaPitch[(size_t) i] : 0.0f; };
    auto yOf = [s](float v) { return s * (89.0f - v) + s / 2.0f; };
    const juce::PathStrokeType stroke(2.0f, juce::PathStrokeType::mitered, juce::PathStrokeType::butt);

    g.setColour(APP_COLOR_PITCH_CURVE);
    path.clear();

    if (byChunk)
    {
        const auto& chunks = audio.segmentChunkRanges;
        // Ranges exclude their end, and an empty list lets all frames through.
        auto inChunk = [&chunks](int i) {
            if (chunks.empty())
                return true;
            for (const auto& range : chunks)
                if (range.first <= i && i < range.second)
                    return true;
            return false;
        };
        bool drawing = false;
        for (int i = firstFrame; i < endFrame; ++i)
        {
            const float v = baseAt(i) + global + deltaAt(i);
            if (! inChunk(i) || v <= 0.0f)
            {
                // Lifts the pen, so the next valid frame starts a new piece. The pieces share one
                // path and are stroked together.
                drawing = false;
                continue;
            }
            const float x = p * kSecondsPerFrame * (float) i;
            if (drawing)
                path.lineTo(x, yOf(v));
            else
                path.startNewSubPath(x, yOf(v));
            drawing = true;
        }
        g.strokePath(path, stroke);
        return;
    }

    // One path per note, only for notes inside the visible time: the rest would be clipped anyway.
    for (const auto& note : project->notes)
    {
        if (note.rest || note.startFrame * (double) kSecondsPerFrame > visibleEnd
            || note.endFrame * (double) kSecondsPerFrame < visibleStart)
            continue;
        // A dragged note's pitchOffset is left out, so its curve then follows only the pitch
        // arrays and the global offset.
        const float offset = isBeingDragged(note) ? 0.0f : note.pitchOffset;
        path.clear();
        bool started = false;
        // baseAt may index f0, so a note reaching past the analysed frames has to stop here.
        const int last = std::min<int>(note.endFrame, f0Length);
        for (int i = std::max(note.startFrame, 0); i < last; ++i)
        {
            const float v = baseAt(i) + offset + global + deltaAt(i);
            // The pen stays down, unlike in chunk mode: a gap inside a note is bridged by a
            // straight line.
            if (v <= 0.0f)
                continue;
            const float x = p * kSecondsPerFrame * (float) i;
            if (started)
                path.lineTo(x, yOf(v));
            else
                path.startNewSubPath(x, yOf(v));
            started = true;
        }
        if (started)
            g.strokePath(path, stroke);
    }
}

// Each voiced run is stroked as soon as it ends. Only the global offset is added, so note offsets
// and delta pitch do not show here.
void PitchCurveRenderer::drawActualF0(juce::Graphics& g, int firstFrame, int endFrame)
{
    const auto& f0 = project->audioData.f0;
    const float p = coordinateMapper->pixelsPerSecond;
    const float s = coordinateMapper->pixelsPerSemitone;
    const float global = project->globalPitchOffset;
    g.setColour(juce::Colours::aqua.withAlpha((juce::uint8) 0xe6));
    path.clear();
    bool drawing = false;
    for (int i = firstFrame; i < endFrame; ++i)
    {
        const float hz = f0[(size_t) i];
        if (hz <= 0.0f)
        {
            if (drawing)
                g.strokePath(path, juce::PathStrokeType(1.7f));
            path.clear();
            drawing = false;
            continue;
        }
        const juce::Point<float> point(p * kSecondsPerFrame * (float) i, s * (89.0f - (midiOfHz(hz) + global)) + s / 2.0f);
        if (drawing)
            path.lineTo(point);
        else
            path.startNewSubPath(point);
        drawing = true;
    }
    // A run that reaches the last frame has met no gap to stroke it.
    if (drawing)
        g.strokePath(path, juce::PathStrokeType(1.7f));
}

// The cache is left alone during a drag, so moving notes does not trigger a rebuild on each paint.
void PitchCurveRenderer::drawBasePitch(juce::Graphics& g, int firstFrame, int endFrame)
{
    const std::vector<float>* source = &project->audioData.basePitch;
    if (! isDragRunning())
    {
        updateBasePitchCacheIfNeeded();
        source = &basePitchCache;
    }
    if (source->empty())
        return;

    const float p = coordinateMapper->pixelsPerSecond;
    const float s = coordinateMapper->pixelsPerSemitone;
    const juce::PathStrokeType stroke(1.5f);
    static constexpr float dashes[] = { 4.0f, 4.0f };
    g.setColour(APP_COLOR_SECONDARY.withAlpha((juce::uint8) 0x99));

    // Dashes and strokes one finished run, then empties the path for the next. With nothing
    // collected it does nothing, so consecutive gaps are harmless.
    auto flush = [&] {
        if (path.isEmpty())
            return;
        juce::Path dashed;
        stroke.createDashedStroke(dashed, path, dashes, 2);
        g.strokePath(dashed, stroke);
        path.clear();
    };

    path.clear();
    bool drawing = false;
    for (int i = firstFrame; i < endFrame; ++i)
    {
        // The source can be shorter than f0, which set the frame range.
        if (i >= (int) source->size())
            continue;
        const float b = (*source)[(size_t) i];
        if (b <= 0.0f)
        {
            flush();
            drawing = false;
            continue;
        }
        // The global offset is not added, so this curve stays in place when that offset changes.
        const juce::Point<float> point(p * kSecondsPerFrame * (float) i, s * (89.0f - b) + s / 2.0f);
        if (drawing)
            path.lineTo(point);
        else
            path.startNewSubPath(point);
        drawing = true;
    }
    flush();
}

// Rebuilds when the cache is dirty or empty, or when the number of sounding notes or of frames has
// changed. Moving or retuning a note changes neither number, so such edits need
// invalidateBasePitchCache first.
void PitchCurveRenderer::updateBasePitchCacheIfNeeded()
{
    if (project == nullptr)
    {
        basePitchCache.clear();
        cachedNoteCount = 0;
        cachedFrameCount = 0;
        return;
    }
    size_t n = 0;
    for (const auto& note : project->notes)
        if (! note.rest)
            ++n;
    const int f = (int) project->audioData.f0.size();
    if (! cacheDirty && n == cachedNoteCount && f == cachedFrameCount && ! basePitchCache.empty())
        return;

    if (n > 0 && f > 0)
    {
        std::vector<BasePitchCurve::NoteSegment> segments;
        segments.reserve(n);
        // Rests are left out, and segments carry midiNote without pitchOffset, so the curve
        // ignores the notes' offsets.
        for (const auto& note : project->notes)
            if (! note.rest)
                segments.push_back({ note.startFrame, note.endFrame, note.midiNote });
        basePitchCache = BasePitchCurve::generateForNotes(segments, f);
        cachedNoteCount = n;
        cachedFrameCount = f;
    }
    else
    {
        basePitchCache.clear();
        cachedNoteCount = 0;
        cachedFrameCount = 0;
    }
    cacheDirty = false;
}

// Drops the values and asks for their memory back; the next base-pitch paint outside a drag
// computes them afresh.
void PitchCurveRenderer::invalidateBasePitchCache()
{
    cacheDirty = true;
    cachedNoteCount = 0;
    basePitchCache.clear();
    basePitchCache.shrink_to_fit();
}
