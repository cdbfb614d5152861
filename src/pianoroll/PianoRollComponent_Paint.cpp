// The piano roll's paint passes, in drawing order, the overlays between them, and the layer
// images that let a frame redraw only what changed.

#include "pianoroll/PianoRollComponent.h"

#include "model/Project.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/renderers/GridRenderer.h"
#include "pianoroll/renderers/NoteRenderer.h"
#include "pianoroll/renderers/PianoKeysRenderer.h"
#include "pianoroll/renderers/PitchCurveRenderer.h"
#include "pianoroll/renderers/TimelineRenderer.h"
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/SelectHandler.h"
#include "pianoroll/RollPaintLayers.h"
#include "style/Theme.h"

#include <algorithm>

namespace
{
// Draws in content coordinates, clipped to the canvas, until it goes out of scope.
class InCanvas
{
public:
    InCanvas(juce::Graphics& g, juce::Rectangle<int> canvas, juce::Point<int> contentOrigin) : state(g)
    {
        // Clip first, then origin: the canvas is given in component coordinates, and after
        // setOrigin it would be read as shifted by the scroll.
        g.reduceClipRegion(canvas);
        g.setOrigin(contentOrigin);
    }

private:
    // Built before the constructor body runs, so it saves the old clip and origin and puts them
    // back when the object ends. An InCanvas therefore has to be a named local; a temporary would
    // be undone at once.
    juce::Graphics::ScopedSaveState state;
};
} // namespace

// ---------------------------------------------------------------------------------------------
// Painting

std::optional<LoopRange> PianoRollComponent::loopRangeToShow() const
{
    // During a loop drag the range comes from the handler and counts as enabled, so the drag shows
    // even where the project's loop is off. Callers should not count on start being below end;
    // drawLoopOverlay sorts the two.
    if (loopHandler->dragMode != LoopDragHandler::DragMode::None)
        return LoopRange { loopHandler->dragStart, loopHandler->dragEnd, true };
    if (project != nullptr)
        return LoopRange { project->loopRangeStart, project->loopRangeEnd, project->loopEnabled };
    return std::nullopt;
}

void PianoRollComponent::paint(juce::Graphics& g)
{
    // Runs before both paint paths, because paintCanvasOverlays draws these handles.
    updatePitchToolHandlesFromSelection();

    // Layers are drawn at one image pixel per component pixel; a scaled context paints directly.
    if (paintCacheEnabled && ! g.getInternalContext().isVectorDevice()
        && g.getInternalContext().getPhysicalPixelScaleFactor() == 1.0f && getWidth() > 0 && getHeight() > 0)
    {
        paintFromLayers(g);
        return;
    }
    if (paintLayers != nullptr)
        paintLayers->clear();

    // Order matters: each pass draws over the earlier ones. The keys come after the canvas passes
    // and the playhead, and the frame lines go on top of all.
    paintBackdrop(g);
    paintNoteBodies(g);
    paintHoveredNote(g);
    paintPitchCurves(g);
    paintCanvasOverlays(g);
    drawTimeline(g);
    drawLoopTimeline(g);
    paintPlayhead(g);
    drawPianoKeys(g);
    paintFrame(g);
}

// The same passes in the same order, with the ones that seldom change taken from images. Each
// image holds every pixel its passes leave, and the passes between them draw elsewhere (canvas
// passes are clipped to the canvas) or under an opaque fill (the keys), so copying an image in
// gives the pixels drawing would. A layer whose picture changes from frame to frame (a scroll,
// a drag step) is drawn straight into the paint until it settles.
void PianoRollComponent::paintFromLayers(juce::Graphics& g)
{
    if (paintLayers == nullptr)
        paintLayers = std::make_unique<RollPaintLayers>();
    auto& layers = *paintLayers;
    const int w = getWidth();
    const int h = getHeight();

    // Every layer hears its key each frame, so that all of them settle together.
    const auto backdropKey = backdropDigest();
    // The keys are chained: the bodies' key includes the backdrop's and the curves' key the
    // bodies', so a change below also renews what was built by copying it.
    const auto bodiesKey = noteBodiesDigest(backdropKey);
    // With no note hovered the hover passes draw nothing, and the curves can go on the bodies'
    // image; a drag changes them every step.
    const bool dragging = selectHandler->isDragging || pitchEditor->isMultiNoteDragging || pitchEditor->isDragging;
    const bool curvesOnImage = getHoveredNote() == nullptr && ! dragging;

    // The fourth argument says whether the layer beneath can be used, as a builder starts by
    // copying that image; the backdrop has none beneath and passes true. A false result means this
    // frame has to draw the layer's passes itself.
    const bool haveBackdrop = layers.backdrop.prepare(backdropKey, w, h, true, [this](juce::Image& image) {
        juce::Graphics lg(image);
        paintBackdrop(lg);
    });
    const bool haveBodies = layers.bodies.prepare(bodiesKey, w, h, haveBackdrop, [this, &layers](juce::Image& image) {
        RollPaintLayers::copyPixels(layers.backdrop.image, image);
        juce::Graphics lg(image);
        paintNoteBodies(lg);
    });
    // With a hover or a drag the test stops at curvesOnImage, so the curves' digest, which walks
    // through pitch data, is not computed either.
    const bool haveCurves =
        curvesOnImage
        && layers.curves.prepare(pitchCurvesDigest(bodiesKey), w, h, haveBodies, [this, &layers](juce::Image& image) {
               RollPaintLayers::copyPixels(layers.bodies.image, image);
               juce::Graphics lg(image);
               paintPitchCurves(lg);
           });

    layers.canvasLayersUsed = haveCurves ? 3 : haveBodies ? 2 : haveBackdrop ? 1 : 0;
    // Each image contains the ones below it, so copying the topmost is enough and the passes above
    // it are drawn live. With bodies but no curves, the bodies' image is followed by the hover and
    // curve passes.
    if (haveCurves)
        g.drawImageAt(layers.curves.image, 0, 0);
    else if (haveBodies)
        g.drawImageAt(layers.bodies.image, 0, 0);
    else if (haveBackdrop)
        g.drawImageAt(layers.backdrop.image, 0, 0);
    else
        paintBackdrop(g);
    if (! haveBodies)
        paintNoteBodies(g);
    if (! haveCurves)
    {
        paintHoveredNote(g);
        paintPitchCurves(g);
    }
    paintCanvasOverlays(g);

    // The chrome goes in first because this image is copied over the header strip and must bring
    // its own background. The direct branch needs none, as the backdrop has already laid it down.
    if (layers.ruler.prepare(rulerDigest(), w, headerHeight, true, [this](juce::Image& image) {
            juce::Graphics lg(image);
            paintChrome(lg);
            drawTimeline(lg);
            drawLoopTimeline(lg);
        }))
        g.drawImageAt(layers.ruler.image, 0, 0);
    else
    {
        drawTimeline(g);
        drawLoopTimeline(g);
    }

    // Cursor time is in none of the digests, so the playhead is drawn live and its movement alone
    // leaves the images valid. It sits before the keys, as in the direct path.
    paintPlayhead(g);

    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    const juce::Rectangle<int> keysArea(0, headerHeight, keysWidth, h - hb - headerHeight);
    // The image has the component's full height so that drawPianoKeys can use its usual
    // coordinates; only the part between header and scroll bar is copied out, so the ruler stays
    // untouched.
    if (! keysArea.isEmpty() && layers.keys.prepare(keysDigest(), keysWidth, h, true, [this](juce::Image& image) {
            juce::Graphics lg(image);
            drawPianoKeys(lg);
        }))
        g.drawImageAt(layers.keys.image.getClippedImage(keysArea), keysArea.getX(), keysArea.getY());
    else
        drawPianoKeys(g);

    paintFrame(g);
}

void PianoRollComponent::setPaintCacheEnabled(bool enabled)
{
    paintCacheEnabled = enabled;
    if (! enabled && paintLayers != nullptr)
        paintLayers->clear();
    repaint();
}

int PianoRollComponent::getCanvasLayersUsedByLastPaint() const
{
    // Tells how many canvas layers, 0 to 3, the layered path last took from images; 0 while no
    // layers exist.
    return paintLayers != nullptr ? paintLayers->canvasLayersUsed : 0;
}

// Hashes the state behind paintBackdrop's picture. A new input to any of its passes has to be
// added here, or the old image stays on screen after it changes.
uint64_t PianoRollComponent::backdropDigest() const
{
    RollPaintLayers::Digest d;
    d.add(getWidth()).add(getHeight()).add(horizontalScrollBarVisible).add(paintGeneration);
    d.add(scrollX).add(scrollY).add(pixelsPerSecond).add(pixelsPerSemitone);
    // The component and the mapper each hold scroll and zoom, and both copies go in, so the key
    // also changes when just one of them does.
    d.add(coordinateMapper->scrollX).add(coordinateMapper->scrollY);
    d.add(coordinateMapper->pixelsPerSecond).add(coordinateMapper->pixelsPerSemitone);
    d.add(getEffectiveScaleMode()).add(getEffectiveScaleRoot()).add(showScaleColors).add(timelineDisplayMode);
    d.add(getTimelineGridSeconds()).add(getTimelineBeatSeconds()).add(getTimelineBarSeconds());
    d.add(liveRecordingDuration).add(showSegmentsDebug).add(project);
    if (const auto loop = loopRangeToShow())
        d.add(loop->start).add(loop->end).add(loop->enabled);
    if (project != nullptr)
    {
        const auto& audio = project->audioData;
        const int channels = audio.waveform.getNumChannels();
        d.add(audio.waveform.getNumSamples()).add(channels).add(audio.sampleRate).add(audio.timelineOffsetSeconds);
        // Block pointers stand in for the samples, which keeps the cost down to the number of
        // blocks. Only channel 0 is looked at.
        if (channels > 0)
            for (const auto& block : audio.waveform.blocksOf(0))
                d.add(block.get());
        d.add(audio.playbackRegionRanges.size());
        for (const auto& range : audio.playbackRegionRanges)
            d.add(range.first).add(range.second);
        // Chunk ranges count only while they are shown; otherwise a change to them would redraw
        // the backdrop for nothing.
        if (showSegmentsDebug)
        {
            d.add(audio.segmentChunkRanges.size());
            for (const auto& range : audio.segmentChunkRanges)
                d.add(range.first).add(range.second);
        }
    }
    return d.get();
}

// Covers the note bodies' image: the backdrop it is copied from, preview and box selection state,
// the fields of each note, and a few audio samples for the notes in view.
uint64_t PianoRollComponent::noteBodiesDigest(uint64_t backdropKey) const
{
    RollPaintLayers::Digest d;
    d.add(backdropKey).add(previewPlaying).add(previewStartFrame).add(previewEndFrame).add(previewPosition);
    d.add(boxSelector->active).add(boxSelector->lastFoundNotes);
    if (project == nullptr)
        return d.get();
    d.add(project->pitchReferenceHz).add(project->notes.size());

    // A few samples under each visible note, as the note renderer probes them for its shapes:
    // they catch audio replaced in place.
    const auto& waveform = project->audioData.waveform;
    const EnvelopeSamples projectSamples(waveform);
    const int projectLength = waveform.getNumSamples();
    const double samplesPerFrame = project->audioData.sampleRate * (double) secondsPerFrame;
    const double visibleStart = coordinateMapper->scrollX / coordinateMapper->pixelsPerSecond;
    const double visibleEnd = (coordinateMapper->scrollX + getWidth()) / coordinateMapper->pixelsPerSecond;
    auto probe = [&d](EnvelopeSamples data, int start, int end) {
        if (data.empty() || end <= start)
            return;
        // Takes 16 evenly spaced samples and the last one: from 1000 to 1160 these are 1000, 1010
        // and so on to 1150, then 1159. The product is 64-bit because a length of 200 million
        // times 15 passes the 32-bit limit.
        for (int k = 0; k < 16; ++k)
            d.add(data[start + (int) ((int64_t) (end - start) * k / 16)]);
        d.add(data[end - 1]);
    };
    for (const auto& note : project->notes)
    {
        // These fields are added for notes out of view too; the test below only saves the sample
        // probes.
        d.add(note.id).add(note.startFrame).add(note.endFrame).add(note.midiNote).add(note.pitchOffset);
        d.add(note.selected).add(note.rest).add(note.clipWaveform.data()).add(note.clipWaveform.size());
        if (note.rest || note.startFrame * (double) secondsPerFrame > visibleEnd
            || note.endFrame * (double) secondsPerFrame < visibleStart)
            continue;
        if (! note.clipWaveform.empty())
            probe(note.clipWaveform.data(), 0, (int) note.clipWaveform.size());
        else if (projectLength > 0)
        {
            // Keeps at least one sample inside the waveform: with 1000 samples, a note from 1500
            // to 1800 is probed from 999 to 1000.
            const int start = juce::jlimit(0, projectLength - 1, (int) (samplesPerFrame * note.startFrame));
            probe(projectSamples, start, juce::jlimit(start + 1, projectLength, (int) (samplesPerFrame * note.endFrame)));
        }
    }
    return d.get();
}

uint64_t PianoRollComponent::pitchCurvesDigest(uint64_t bodiesKey) const
{
    RollPaintLayers::Digest d;
    d.add(bodiesKey).add(showDeltaPitch).add(showBasePitch).add(showUvInterpolationDebug).add(showActualF0Debug);
    if (project == nullptr)
        return d.get();
    const auto& audio = project->audioData;
    d.add(project->globalPitchOffset).add(audio.f0.size()).add(audio.deltaPitch.size()).add(audio.basePitch.size());
    if (audio.f0.empty())
        return d.get();

    // The frames the curves read: the visible ones and those of every note reaching into view.
    const double p = coordinateMapper->pixelsPerSecond;
    const double framesPerSecond = audio.sampleRate / 512.0;
    const int viewWidth = getWidth();
    // The view in frames, at 512 samples each: at 44100 Hz, 100 pixels per second, scroll 200 and
    // width 800, first is 172 and end is 862.
    int first = std::max(0, (int) (coordinateMapper->scrollX * framesPerSecond / p));
    int end = (int) (framesPerSecond * (coordinateMapper->scrollX + viewWidth) / p) + 1;
    const double visibleStart = coordinateMapper->scrollX / p;
    const double visibleEnd = (coordinateMapper->scrollX + viewWidth) / p;
    for (const auto& note : project->notes)
        if (! note.rest && ! (note.startFrame * (double) secondsPerFrame > visibleEnd)
            && ! (note.endFrame * (double) secondsPerFrame < visibleStart))
        {
            // A note partly in view brings in its whole span: a view of 172 to 862 with a note
            // from 150 to 300 hashes from 150 on.
            first = std::min(first, note.startFrame);
            end = std::max(end, note.endFrame);
        }
    // Each list is cut to its own length, since the three can differ: with first 100 and end 300,
    // a list of 250 values adds 100 to 249, and a list shorter than 100 adds nothing.
    auto addRange = [&d, first, end](const std::vector<float>& values) {
        const int from = std::max(first, 0);
        const int to = std::min(end, (int) values.size());
        for (int i = from; i < to; ++i)
            d.add(values[(size_t) i]);
    };
    addRange(audio.f0);
    addRange(audio.deltaPitch);
    addRange(audio.basePitch);
    if (showUvInterpolationDebug)
        for (const auto& range : audio.segmentChunkRanges)
            d.add(range.first).add(range.second);
    return d.get();
}

// Hashes what the ruler image shows. Vertical scroll and row height are left out, so moving
// through the rows reuses the image.
uint64_t PianoRollComponent::rulerDigest() const
{
    RollPaintLayers::Digest d;
    d.add(getWidth()).add(getHeight()).add(horizontalScrollBarVisible).add(timelineDisplayMode);
    d.add(timelineBeatNumerator).add(getTimelineBeatSeconds()).add(getTimelineBarSeconds());
    d.add(coordinateMapper->scrollX).add(coordinateMapper->pixelsPerSecond).add(project);
    if (const auto loop = loopRangeToShow())
        d.add(loop->start).add(loop->end).add(loop->enabled);
    if (project != nullptr)
        d.add(project->audioData.waveform.getNumSamples()).add(project->audioData.sampleRate);
    return d.get();
}

// The counterpart for the keys: only vertical scroll and zoom go in, so moving along the time axis
// keeps their image.
uint64_t PianoRollComponent::keysDigest() const
{
    RollPaintLayers::Digest d;
    d.add(getHeight()).add(horizontalScrollBarVisible).add(getEffectiveScaleMode()).add(getEffectiveScaleRoot());
    d.add(showScaleColors).add(coordinateMapper->pixelsPerSemitone).add(coordinateMapper->scrollY);
    return d.get();
}

void PianoRollComponent::paintChrome(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;

    g.fillAll(APP_COLOR_BACKGROUND);
    g.setColour(juce::Colour(0xff232323));
    g.fillRect(0, 0, w, headerHeight);

    g.setColour(juce::Colour(0xff0d0b0b));
    g.fillRect(w - 8, 0, 8, headerHeight);
    g.fillRect(w - 8, headerHeight, 8, h - hb - headerHeight);
    if (horizontalScrollBarVisible)
    {
        g.fillRect(0, h - 8, keysWidth, 8);
        g.fillRect(keysWidth, h - 8, w - 38, 8);
        g.fillRect(w - 8, h - 8, 8, 8);
    }
}

juce::Rectangle<int> PianoRollComponent::getCanvasArea() const
{
    return { keysWidth, headerHeight, getVisibleContentWidth(), getVisibleContentHeight() };
}

// Component position of content point (0, 0). The scroll is cut to whole pixels, so a scrollX of
// 120.7 moves the content by 120 and lines on whole pixels stay sharp.
juce::Point<int> PianoRollComponent::getContentOrigin() const
{
    return { keysWidth - (int) scrollX, headerHeight - (int) scrollY };
}

// Layers the rows, the waveform and the grid lines in that order, so the lines stay visible over
// the waveform; the translucent region, loop and chunk overlays follow.
void PianoRollComponent::paintBackdrop(juce::Graphics& g)
{
    paintChrome(g);
    const auto canvas = getCanvasArea();
    {
        const InCanvas inCanvas(g, canvas, getContentOrigin());
        drawGrid(g, true, false);
    }
    {
        // The waveform takes the canvas in component coordinates, so it gets the clip without the
        // shifted origin. The braces end each state before the next begins.
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(canvas);
        drawBackgroundWaveform(g, canvas);
    }
    const InCanvas inCanvas(g, canvas, getContentOrigin());
    drawGrid(g, false, true);
    drawAudioSourceRegionOverlay(g);
    drawLoopOverlay(g);
    drawGameChunksDebugOverlay(g);
}

void PianoRollComponent::paintNoteBodies(juce::Graphics& g)
{
    const InCanvas inCanvas(g, getCanvasArea(), getContentOrigin());
    drawNotes(g, NoteRenderPass::Bodies);
}

void PianoRollComponent::paintHoveredNote(juce::Graphics& g)
{
    const InCanvas inCanvas(g, getCanvasArea(), getContentOrigin());
    // Drawn in this order so the hovered body lies over its highlight.
    drawNotes(g, NoteRenderPass::HoverHighlight);
    drawNotes(g, NoteRenderPass::HoveredBody);
}

void PianoRollComponent::paintPitchCurves(juce::Graphics& g)
{
    const InCanvas inCanvas(g, getCanvasArea(), getContentOrigin());
    drawPitchCurves(g);
}

void PianoRollComponent::paintCanvasOverlays(juce::Graphics& g)
{
    const InCanvas inCanvas(g, getCanvasArea(), getContentOrigin());
    drawNotes(g, NoteRenderPass::Overlays);
    drawGameValuesDebugOverlay(g);
    drawSelectionRect(g);
    if (editMode == EditMode::Select && ! pitchToolHandles->handles.empty())
        pitchToolHandles->draw(g);
}

void PianoRollComponent::paintPlayhead(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    // Content to component coordinates: at 2 s, 100 pixels per second and scroll 50, the line is
    // 150 pixels right of the keys' edge. The test below hides it once it leaves the canvas
    // sideways.
    const float playheadX = (float) (cursorTime * pixelsPerSecond) + (float) keysWidth - (float) scrollX;
    if (playheadX >= (float) keysWidth && playheadX < (float) (w - 8))
    {
        g.setColour(juce::Colour(0xffc8c7c7));
        g.fillRect(playheadX - 0.5f, (float) headerHeight, 1.0f, (float) (h - hb - headerHeight));
    }
}

void PianoRollComponent::paintFrame(juce::Graphics& g)
{
    const int w = getWidth();
    const int h = getHeight();
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    g.setColour(juce::Colour(0xff0d0b0b));
    if (h - hb >= 1)
        g.fillRect(keysWidth, 0, 1, h - hb);
    g.setColour(juce::Colour(0xff3c3c3c));
    g.drawRect(0, 0, std::max(w, 8) - 8, std::max(h - hb, 0), 1);
}

void PianoRollComponent::drawGrid(juce::Graphics& g, bool drawRows, bool drawLines)
{
    // drawRows and drawLines let the backdrop draw the two halves on either side of the waveform.
    // The scale, timeline and size values set here, or those they come from, are also hashed in
    // backdropDigest, and a new parameter belongs there too.
    GridRenderer::Params params;
    params.scaleMode = getEffectiveScaleMode();
    params.scaleRootNote = getEffectiveScaleRoot();
    params.showScaleColors = showScaleColors;
    params.timelineDisplayMode = timelineDisplayMode;
    params.gridStepSeconds = getTimelineGridSeconds();
    params.beatSeconds = getTimelineBeatSeconds();
    params.barSeconds = getTimelineBarSeconds();
    params.viewWidth = getWidth();
    params.visibleWidth = getVisibleContentWidth();
    params.visibleHeight = getVisibleContentHeight();
    params.drawRows = drawRows;
    params.drawLines = drawLines;
    gridRenderer->draw(g, params);
}

void PianoRollComponent::drawAudioSourceRegionOverlay(juce::Graphics& g)
{
    if (project == nullptr || project->audioData.waveform.getNumSamples() <= 0 || project->audioData.sampleRate <= 0)
        return;
    const float length = (float) project->audioData.waveform.getNumSamples() / (float) project->audioData.sampleRate;
    if (length <= 0.0f)
        return;

    // A copy, because an empty list gets one fallback range, which must not end up in the project.
    auto ranges = project->audioData.playbackRegionRanges;
    if (ranges.empty())
        ranges.emplace_back(project->audioData.timelineOffsetSeconds, (double) length);
    const float rowsHeight = rowCount * pixelsPerSemitone;
    for (const auto& [rangeStart, rangeEnd] : ranges)
    {
        // Cut to the audio's length: with 10 s of audio, -1 to 12 becomes 0 to 10, while 12 to 15
        // collapses to 10 to 10 and is skipped.
        const double start = juce::jlimit(0.0, (double) length, rangeStart);
        const double end = juce::jlimit(0.0, (double) length, rangeEnd);
        if (end <= start)
            continue;
        const float x0 = (float) start * pixelsPerSecond;
        const float x1 = (float) end * pixelsPerSecond;
        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0a));
        g.fillRect(x0, 0.0f, x1 - x0, rowsHeight);
        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x40));
        g.fillRect(x0 - 0.5f, 0.0f, 1.0f, rowsHeight);
        g.fillRect(x1 - 0.5f, 0.0f, 1.0f, rowsHeight);
    }
}

void PianoRollComponent::drawLoopOverlay(juce::Graphics& g)
{
    const auto loop = loopRangeToShow();
    if (! loop.has_value() || ! loop->enabled)
        return;
    // The ends are sorted so that a loop given backwards is still filled; an empty one draws
    // nothing.
    const double lo = std::min(loop->start, loop->end);
    const double hi = std::max(loop->start, loop->end);
    if (hi <= lo)
        return;
    const float x0 = (float) lo * pixelsPerSecond;
    const float x1 = (float) hi * pixelsPerSecond;
    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0a));
    g.fillRect(x0, 0.0f, x1 - x0, rowCount * pixelsPerSemitone);
}

void PianoRollComponent::drawNotes(juce::Graphics& g, NoteRenderPass pass)
{
    // The renderer keeps these values between calls, so they are set again before each pass.
    noteRenderer->hoveredNote = getHoveredNote();
    noteRenderer->previewPlaying = previewPlaying;
    noteRenderer->previewStartFrame = previewStartFrame;
    noteRenderer->previewEndFrame = previewEndFrame;
    noteRenderer->previewPosition = previewPosition;
    const int value = (int) pass;
    // The cast relies on both enums numbering their first passes alike; values above 3 all become
    // Overlays.
    const auto rendererPass = value > 3 ? NoteRenderer::Pass::Overlays : (NoteRenderer::Pass) value;
    noteRenderer->draw(g, rendererPass, editMode == EditMode::Split, getWidth());
}

void PianoRollComponent::drawPitchCurves(juce::Graphics& g)
{
    PitchCurveRenderer::Params params;
    params.showDeltaPitch = showDeltaPitch;
    params.showBasePitch = showBasePitch;
    params.showUvInterpolationDebug = showUvInterpolationDebug;
    params.showActualF0Debug = showActualF0Debug;
    params.viewWidth = getWidth();
    pitchCurveRenderer->draw(g, params);
}

void PianoRollComponent::drawSelectionRect(juce::Graphics& g)
{
    if (! boxSelector->active)
        return;
    // The two-point constructor orders the corners, so the box may be dragged in any direction.
    const auto area = juce::Rectangle<float>(juce::Point<float>(boxSelector->startX, boxSelector->startY),
                                             juce::Point<float>(boxSelector->currentX, boxSelector->currentY));
    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x0d));
    g.fillRect(area);
    g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0x40));
    g.drawRect(area, 1.0f);
}

void PianoRollComponent::drawTimeline(juce::Graphics& g)
{
    TimelineRenderer::TimelineParams params;
    params.displayMode = (int) timelineDisplayMode;
    params.beatsPerBar = timelineBeatNumerator;
    params.secondsPerBeat = getTimelineBeatSeconds();
    params.secondsPerBar = getTimelineBarSeconds();
    params.viewWidth = getWidth();
    timelineRenderer->drawTimeline(g, params);
}

void PianoRollComponent::drawLoopTimeline(juce::Graphics& g)
{
    TimelineRenderer::LoopParams params;
    params.displayMode = (int) timelineDisplayMode;
    params.beatsPerBar = timelineBeatNumerator;
    params.secondsPerBeat = getTimelineBeatSeconds();
    params.secondsPerBar = getTimelineBarSeconds();
    params.viewWidth = getWidth();
    // With no range to show, the loop fields keep the defaults of LoopParams.
    if (const auto loop = loopRangeToShow())
    {
        params.loopEnabled = loop->enabled;
        params.loopBegin = loop->start;
        params.loopEnd = loop->end;
    }
    timelineRenderer->drawLoopTimeline(g, params);
}

void PianoRollComponent::drawPianoKeys(juce::Graphics& g)
{
    keysRenderer->draw(g, getHeight(), horizontalScrollBarVisible ? scrollBarThickness : 0, getEffectiveScaleMode(),
                       getEffectiveScaleRoot(), showScaleColors);
}

void PianoRollComponent::drawBackgroundWaveform(juce::Graphics& g, const juce::Rectangle<int>& area)
{
    waveformRenderer->draw(g, area);
}
