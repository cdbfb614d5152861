// The piano roll's paint passes, in drawing order, and the overlays between them.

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
#include "pianoroll/PitchToolHandles.h"
#include "style/Theme.h"

#include <algorithm>

// ---------------------------------------------------------------------------------------------
// Painting

std::optional<LoopRange> PianoRollComponent::loopRangeToShow() const
{
    if (loopHandler->dragMode != LoopDragHandler::DragMode::None)
        return LoopRange { loopHandler->dragStart, loopHandler->dragEnd, true };
    if (project != nullptr)
        return LoopRange { project->loopRangeStart, project->loopRangeEnd, project->loopEnabled };
    return std::nullopt;
}

void PianoRollComponent::paint(juce::Graphics& g)
{
    updatePitchToolHandlesFromSelection();

    const int w = getWidth();
    const int h = getHeight();
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    const int visibleWidth = getVisibleContentWidth();
    const int visibleHeight = getVisibleContentHeight();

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

    const juce::Rectangle<int> canvas(keysWidth, headerHeight, visibleWidth, visibleHeight);
    const juce::Point<int> contentOrigin(keysWidth - (int) scrollX, headerHeight - (int) scrollY);
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(canvas);
        g.setOrigin(contentOrigin);
        drawGrid(g, true, false);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(canvas);
        drawBackgroundWaveform(g, canvas);
    }
    {
        juce::Graphics::ScopedSaveState state(g);
        g.reduceClipRegion(canvas);
        g.setOrigin(contentOrigin);
        drawGrid(g, false, true);
        drawAudioSourceRegionOverlay(g);
        drawLoopOverlay(g);
        drawGameChunksDebugOverlay(g);
        drawNotes(g, NoteRenderPass::Bodies);
        drawNotes(g, NoteRenderPass::HoverHighlight);
        drawNotes(g, NoteRenderPass::HoveredBody);
        drawPitchCurves(g);
        drawNotes(g, NoteRenderPass::Overlays);
        drawGameValuesDebugOverlay(g);
        drawSelectionRect(g);
        if (editMode == EditMode::Select && ! pitchToolHandles->handles.empty())
            pitchToolHandles->draw(g);
    }

    drawTimeline(g);
    drawLoopTimeline(g);

    const float playheadX = (float) (cursorTime * pixelsPerSecond) + (float) keysWidth - (float) scrollX;
    if (playheadX >= (float) keysWidth && playheadX < (float) (w - 8))
    {
        g.setColour(juce::Colour(0xffc8c7c7));
        g.fillRect(playheadX - 0.5f, (float) headerHeight, 1.0f, (float) (h - hb - headerHeight));
    }

    drawPianoKeys(g);

    g.setColour(juce::Colour(0xff0d0b0b));
    if (h - hb >= 1)
        g.fillRect(keysWidth, 0, 1, h - hb);
    g.setColour(juce::Colour(0xff3c3c3c));
    g.drawRect(0, 0, std::max(w, 8) - 8, std::max(h - hb, 0), 1);
}

void PianoRollComponent::drawGrid(juce::Graphics& g, bool drawRows, bool drawLines)
{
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

    auto ranges = project->audioData.playbackRegionRanges;
    if (ranges.empty())
        ranges.emplace_back(project->audioData.timelineOffsetSeconds, (double) length);
    const float rowsHeight = rowCount * pixelsPerSemitone;
    for (const auto& [rangeStart, rangeEnd] : ranges)
    {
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
    noteRenderer->hoveredNote = getHoveredNote();
    noteRenderer->previewPlaying = previewPlaying;
    noteRenderer->previewStartFrame = previewStartFrame;
    noteRenderer->previewEndFrame = previewEndFrame;
    noteRenderer->previewPosition = previewPosition;
    const int value = (int) pass;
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
