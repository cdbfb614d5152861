#include "pianoroll/PianoRollComponent.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "curves/PitchCurveProcessor.h"
#include "model/UndoActions.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/DrawHandler.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/NoteSplitter.h"
#include "pianoroll/SplitHandler.h"
#include "pianoroll/renderers/GridRenderer.h"
#include "pianoroll/renderers/NoteRenderer.h"
#include "pianoroll/renderers/PianoKeysRenderer.h"
#include "pianoroll/renderers/PitchCurveRenderer.h"
#include "pianoroll/renderers/TimelineRenderer.h"
#include "pianoroll/renderers/VisualWaveformEnvelope.h"
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"
#include "style/Buttons.h"
#include "pianoroll/PianoRollInteractionContext.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/SelectHandler.h"
#include "style/Theme.h"

#include <BinaryData.h>

#include <algorithm>
#include <cmath>
#include <limits>

PianoRollComponent::PianoRollComponent()
{
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);

    coordinateMapper = std::make_unique<CoordinateMapper>();
    auto* mapper = coordinateMapper.get();
    keysRenderer = std::make_unique<PianoKeysRenderer>(mapper);
    gridRenderer = std::make_unique<GridRenderer>(mapper);
    timelineRenderer = std::make_unique<TimelineRenderer>(mapper);
    waveformRenderer = std::make_unique<WaveformBackgroundRenderer>(mapper);
    noteRenderer = std::make_unique<NoteRenderer>(mapper, nullptr, nullptr, nullptr, nullptr);
    pitchCurveRenderer = std::make_unique<PitchCurveRenderer>(mapper, nullptr, nullptr);
    pitchEditor = std::make_unique<PitchEditor>();
    boxSelector = std::make_unique<BoxSelector>();
    noteSplitter = std::make_unique<NoteSplitter>();
    noteSplitter->mapper = mapper;
    pitchToolHandles = std::make_unique<PitchToolHandles>();
    pitchToolController = std::make_unique<PitchToolController>();
    interactionContext = std::make_unique<PianoRollInteractionContext>(*this);
    loopHandler = std::make_unique<LoopDragHandler>(*interactionContext);
    selectHandler = std::make_unique<SelectHandler>(*interactionContext);
    drawHandler = std::make_unique<DrawHandler>(*interactionContext);
    splitHandler = std::make_unique<SplitHandler>(*interactionContext, *noteSplitter);
    currentHandler = selectHandler.get();

    noteRenderer->selectHandler = selectHandler.get();
    noteRenderer->splitHandler = splitHandler.get();
    noteRenderer->pitchEditor = pitchEditor.get();
    noteRenderer->boxSelector = boxSelector.get();
    pitchCurveRenderer->selectHandler = selectHandler.get();
    pitchCurveRenderer->pitchEditor = pitchEditor.get();
    noteSplitter->onNotesChanged = [this] {
        pitchCurveRenderer->invalidateBasePitchCache();
        repaint();
    };

    pitchEditor->setCoordinateMapper(coordinateMapper.get());
    pitchEditor->onNoteSelected = [this](Note* note) {
        if (onNoteSelected)
            onNoteSelected(note);
    };
    pitchEditor->onPitchEdited = [this] {
        repaint();
        if (onPitchEdited)
            onPitchEdited();
    };
    pitchEditor->onPitchEditFinished = [this] {
        if (onPitchEditFinished)
            onPitchEditFinished();
    };
    pitchEditor->onBasePitchCacheInvalidated = [this] { invalidateBasePitchCache(); };
    pitchToolController->onParametersChanged = [this] {
        repaint();
        if (onPitchEdited)
            onPitchEdited();
    };

    for (auto* bar : { &horizontalScrollBar, &verticalScrollBar })
    {
        bar->setColour(juce::ScrollBar::thumbColourId, juce::Colour(0xff565656));
        bar->setColour(juce::ScrollBar::trackColourId, juce::Colour(0xff0d0b0b));
        bar->setColour(juce::ScrollBar::backgroundColourId, juce::Colour(0xff0d0b0b));
        addAndMakeVisible(*bar);
        bar->addListener(this);
    }
    verticalScrollBar.setRangeLimits(0.0, rowCount * pixelsPerSemitone);
    verticalScrollBar.setCurrentRange(0.0, 500.0);
    scrollY = clampScrollY((highestMidi - 54) * pixelsPerSemitone - (getHeight() - 8) / 2.0, pixelsPerSemitone,
                           getHeight() - 8);
    mirrorZoomAndScroll();

    previewButton = std::make_unique<Button>(juce::Image());
    int imageSize = 0;
    if (const char* data = BinaryData::getNamedResource("preview_png", imageSize); data != nullptr && imageSize > 0)
    {
        previewButton->setImage(juce::ImageFileFormat::loadFrom(data, (size_t) imageSize));
        previewButtonWidth = std::max(previewButton->getWidth(), 1);
        previewButtonHeight = std::max(previewButton->getHeight(), 1);
    }
    previewButton->setSize(previewButtonWidth, previewButtonHeight);
    previewButton->onClick = [this] {
        if (auto* note = getHoveredNote())
            triggerPreviewForNote(*note);
    };
    addAndMakeVisible(*previewButton);
}

PianoRollComponent::~PianoRollComponent()
{
    horizontalScrollBar.removeListener(this);
    verticalScrollBar.removeListener(this);
}

void PianoRollComponent::mirrorZoomAndScroll()
{
    coordinateMapper->pixelsPerSecond = juce::jlimit(minPixelsPerSecondFloor, maxPixelsPerSecond, pixelsPerSecond);
    coordinateMapper->pixelsPerSemitone =
        juce::jlimit(minPixelsPerSemitoneFloor, maxPixelsPerSemitone, pixelsPerSemitone);
    coordinateMapper->scrollX = std::max(scrollX, 0.0);
    coordinateMapper->scrollY = std::max(scrollY, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Coordinates

juce::Point<float> PianoRollComponent::componentToContent(juce::Point<float> p) const
{
    return { (float) (scrollX + (p.x - keysWidth)), (float) (scrollY + (p.y - headerHeight)) };
}

Note* PianoRollComponent::findNoteAt(float x, float y) const
{
    if (project == nullptr)
        return nullptr;
    for (auto& note : project->notes)
    {
        if (note.rest)
            continue;
        if (CoordinateMapper::boxContains(CoordinateMapper::getNoteBounds(note, pixelsPerSecond, pixelsPerSemitone), x, y))
            return &note;
    }
    return nullptr;
}

std::vector<Note*> PianoRollComponent::getSelectedNotes() const
{
    if (project == nullptr)
        return {};
    return project->getSelectedNotes();
}

float PianoRollComponent::getAudioLengthSeconds() const
{
    if (project == nullptr)
        return 0.0f;
    const auto& audio = project->audioData;
    if (audio.waveform.getNumSamples() <= 0 || audio.sampleRate <= 0)
        return 0.0f;
    return (float) audio.waveform.getNumSamples() / (float) audio.sampleRate;
}

double PianoRollComponent::getTimelineDuration() const
{
    return std::max((double) getAudioLengthSeconds(), liveRecordingDuration);
}

int PianoRollComponent::getVisibleContentWidth() const { return std::max(getWidth() - 38, 0); }

int PianoRollComponent::getVisibleContentHeight() const
{
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    return std::max(getHeight() - headerHeight - hb, 0);
}

// ---------------------------------------------------------------------------------------------
// Zoom and scroll

float PianoRollComponent::getMinPixelsPerSecond() const
{
    float minimum = minPixelsPerSecondFloor;
    const float length = getAudioLengthSeconds();
    if (project != nullptr && getWidth() >= 39 && length > 0.0f)
        minimum = std::max((float) (getWidth() - 38) / length, minPixelsPerSecondFloor);
    // A take shorter than the canvas at the largest zoom would push the minimum past the maximum.
    return std::min(minimum, maxPixelsPerSecond);
}

float PianoRollComponent::getMinPixelsPerSemitone() const
{
    const int h = getVisibleContentHeight();
    const float v = h < 1 ? minPixelsPerSemitoneFloor : (float) h / (float) rowCount;
    return std::max(v, minPixelsPerSemitoneFloor);
}

double PianoRollComponent::clampScrollX(double x) const
{
    const double width = getTimelineDuration() * pixelsPerSecond;
    return juce::jlimit(0.0, std::max(width - getVisibleContentWidth(), 0.0), x);
}

double PianoRollComponent::clampScrollY(double y, float ppst, int visibleHeight) const
{
    return juce::jlimit(0.0, std::max((double) rowCount * ppst - visibleHeight, 0.0), y);
}

void PianoRollComponent::setPixelsPerSecond(float pps, bool keepCursorInPlace)
{
    const float clamped = juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, pps);
    if (std::abs(clamped - pixelsPerSecond) < 0.01f)
        return;
    if (keepCursorInPlace)
    {
        const float moved = (float) scrollX - (float) cursorTime * pixelsPerSecond + (float) cursorTime * clamped;
        scrollX = std::max(moved, 0.0f);
    }
    pixelsPerSecond = clamped;
    mirrorZoomAndScroll();
    updateScrollBars();
    updatePreviewButtonBounds();
    repaint();
}

void PianoRollComponent::setPixelsPerSemitone(float ppst, float anchorY)
{
    const float clamped = juce::jlimit(getMinPixelsPerSemitone(), maxPixelsPerSemitone, ppst);
    if (std::abs(clamped - pixelsPerSemitone) < 0.01f)
        return;
    const int h = getVisibleContentHeight();
    const float anchor = juce::jlimit(0.0f, (float) h, anchorY < 0.0f ? h * 0.5f : anchorY);
    const double newScroll = clamped * (anchor + scrollY) / pixelsPerSemitone - anchor;
    pixelsPerSemitone = clamped;
    scrollY = clampScrollY(newScroll, clamped, h);
    mirrorZoomAndScroll();
    updateScrollBars();
    updatePreviewButtonBounds();
    repaint();
}

void PianoRollComponent::setScrollX(double x)
{
    const double clamped = clampScrollX(x);
    if (std::abs(clamped - scrollX) < 0.01)
        return;
    scrollX = clamped;
    mirrorZoomAndScroll();
    horizontalScrollBar.setCurrentRangeStart(scrollX);
    repaint();
    updatePreviewButtonBounds();
}

void PianoRollComponent::setScrollY(double y)
{
    const double clamped = clampScrollY(y, pixelsPerSemitone, getVisibleContentHeight());
    if (std::abs(clamped - scrollY) < 0.01)
        return;
    scrollY = clamped;
    mirrorZoomAndScroll();
    verticalScrollBar.setCurrentRangeStart(scrollY);
    updatePreviewButtonBounds();
    repaint();
}

void PianoRollComponent::updateScrollBars()
{
    if (project == nullptr)
        return;
    const double width = pixelsPerSecond * std::max((double) getAudioLengthSeconds(), liveRecordingDuration);
    const int visibleWidth = getVisibleContentWidth();
    scrollX = juce::jlimit(0.0, std::max(width - visibleWidth, 0.0), scrollX);
    mirrorZoomAndScroll();
    horizontalScrollBar.setRangeLimits(0.0, width, juce::dontSendNotification);
    horizontalScrollBar.setCurrentRange(scrollX, visibleWidth, juce::dontSendNotification);
    verticalScrollBar.setRangeLimits(0.0, rowCount * pixelsPerSemitone, juce::dontSendNotification);
    verticalScrollBar.setCurrentRange(scrollY, getVisibleContentHeight(), juce::dontSendNotification);
}

void PianoRollComponent::fitPitchRangeToView(float low, float high)
{
    const int h = getVisibleContentHeight();
    if (h < 1)
        return;
    if (low > high)
        std::swap(low, high);
    low = juce::jlimit((float) lowestMidi, (float) highestMidi, low);
    high = juce::jlimit((float) lowestMidi, (float) highestMidi, high);
    const float ppst = (float) h / std::max(high - low + 1.0f, 1.0f);
    pixelsPerSemitone = juce::jlimit(std::max((float) h / rowCount, minPixelsPerSemitoneFloor), maxPixelsPerSemitone, ppst);
    scrollY = clampScrollY((90.0 - low) * pixelsPerSemitone - h, pixelsPerSemitone, h);
    mirrorZoomAndScroll();
    updateScrollBars();
    updatePreviewButtonBounds();
    repaint();
}

void PianoRollComponent::centerOnPitchRange(float low, float high)
{
    const int h = getHeight() - 8;
    scrollY = clampScrollY((highestMidi - (low + high) / 2.0) * pixelsPerSemitone - h / 2.0, pixelsPerSemitone, h);
    mirrorZoomAndScroll();
    verticalScrollBar.setCurrentRangeStart(scrollY);
    updatePreviewButtonBounds();
    repaint();
}

bool PianoRollComponent::centerOnCurrentPitchRange()
{
    if (project == nullptr)
        return false;
    float low = std::numeric_limits<float>::max();
    float high = std::numeric_limits<float>::lowest();
    bool found = false;
    for (const auto& note : project->notes)
    {
        if (note.rest)
            continue;
        found = true;
        const float p = note.midiNote + note.pitchOffset;
        low = std::min(low, p);
        high = std::max(high, p);
        for (float d : note.deltaPitch)
        {
            low = std::min(low, p + d);
            high = std::max(high, p + d);
        }
    }
    if (!found)
        return false;
    low -= 1.0f;
    high += 1.0f;
    if (high - low < 2.0f)
    {
        const float middle = (low + high) / 2.0f;
        low = middle - 1.0f;
        high = middle + 1.0f;
    }
    centerOnPitchRange(low, high);
    return true;
}

void PianoRollComponent::setHorizontalScrollBarVisible(bool visible)
{
    if (visible == horizontalScrollBarVisible)
        return;
    horizontalScrollBarVisible = visible;
    horizontalScrollBar.setVisible(visible);
    resized();
    repaint();
}

// ---------------------------------------------------------------------------------------------
// Binding

void PianoRollComponent::dropRunningGestures()
{
    // Nothing here may write to the previous project: its owner has usually freed it already.
    selectHandler->dropGesture();
    loopHandler->dropGesture();
    drawHandler->dropGesture();
    splitHandler->dropGesture();
    pitchEditor->dropGestures();
    pitchToolController->dropGesture();
    boxSelector->endSelection();
    zoomDragActive = false;
}

void PianoRollComponent::setProject(Project* newProject)
{
    dropRunningGestures();
    liveRecordingDuration = 0.0;
    liveRecordingSampleRate = 0.0;
    project = newProject;
    hoveredNoteId = 0;
    previewPlaying = false;
    previewStartFrame = 0;
    previewEndFrame = 0;
    previewPosition = 0.0;
    repaint();

    if (project != nullptr)
    {
        // Hovered and dragged notes are found by id.
        project->assignMissingNoteIds();
        scaleMode = project->scaleMode;
        scaleRootNote = project->scaleRootNote;
        pitchReferenceHz = project->pitchReferenceHz;
        showScaleColors = project->showScaleColors;
        snapToSemitoneDrag = project->snapToSemitones;
        doubleClickSnapMode = project->doubleClickSnapMode;
        timelineDisplayMode = project->timelineDisplayMode;
        timelineBeatNumerator = project->timelineBeatNumerator;
        timelineBeatDenominator = project->timelineBeatDenominator;
        timelineTempoBpm = project->timelineTempoBpm;
        timelineGridDivision = project->timelineGridDivision;
        timelineSnapCycle = project->timelineSnapCycle;
    }
    else
    {
        scaleMode = ScaleModeNone;
        scaleRootNote = -1;
        pitchReferenceHz = 440;
        showScaleColors = true;
        snapToSemitoneDrag = false;
        doubleClickSnapMode = DoubleClickSnapPitchCenter;
        timelineDisplayMode = TimelineDisplayBarsBeats;
        timelineTempoBpm = 120.0;
        timelineBeatNumerator = 4;
        timelineBeatDenominator = 4;
        timelineGridDivision = TimelineGridQuarter;
        timelineSnapCycle = false;
    }
    scaleRootPreview.reset();
    scaleModePreview.reset();
    gridRenderer->project = project;
    timelineRenderer->project = project;
    waveformRenderer->setProject(project);
    noteRenderer->setProject(project);
    pitchCurveRenderer->setProject(project);
    invalidateBasePitchCache();
    pitchEditor->setProject(project);
    pitchEditor->setSnapToSemitones(snapToSemitoneDrag);
    noteSplitter->project = project;
    pitchToolController->setProject(project);
    updatePitchToolHandlesFromSelection();
    updateScrollBars();
    repaint();
}

void PianoRollComponent::setUndoManager(PitchUndoManager* manager)
{
    undoManager = manager;
    pitchEditor->setUndoManager(manager);
    noteSplitter->undoManager = manager;
}

Note* PianoRollComponent::getHoveredNote() const
{
    return project != nullptr && hoveredNoteId != 0 ? project->findNoteById(hoveredNoteId) : nullptr;
}

void PianoRollComponent::setHoveredNote(Note* note)
{
    if (note != nullptr && note->id == 0 && project != nullptr)
        project->assignMissingNoteIds();
    hoveredNoteId = note != nullptr ? note->id : 0;
    updatePreviewButtonBounds();
    repaint();
}

// ---------------------------------------------------------------------------------------------
// Settings

void PianoRollComponent::setScaleMode(ScaleMode mode)
{
    if (mode == scaleMode && !scaleModePreview.has_value())
        return;
    scaleMode = mode;
    scaleModePreview.reset();
    if (project != nullptr && project->scaleMode != mode)
    {
        project->scaleMode = mode;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setScaleRootNote(int root)
{
    root = root < 0 ? -1 : std::min(root, 11);
    if (root == scaleRootNote && !scaleRootPreview.has_value())
        return;
    scaleRootNote = root;
    scaleRootPreview.reset();
    if (project != nullptr && project->scaleRootNote != root)
    {
        project->scaleRootNote = root;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setShowScaleColors(bool show)
{
    if (show == showScaleColors)
        return;
    showScaleColors = show;
    if (project != nullptr && project->showScaleColors != show)
    {
        project->showScaleColors = show;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setSnapToSemitoneDrag(bool snap)
{
    if (snap == snapToSemitoneDrag)
        return;
    snapToSemitoneDrag = snap;
    pitchEditor->setSnapToSemitones(snap);
    if (project != nullptr && project->snapToSemitones != snap)
    {
        project->snapToSemitones = snap;
        project->setModified(true);
    }
}

void PianoRollComponent::setPitchReferenceHz(int hz)
{
    hz = juce::jlimit(380, 480, hz);
    if (hz == pitchReferenceHz)
        return;
    pitchReferenceHz = hz;
    if (project != nullptr && project->pitchReferenceHz != hz)
    {
        project->pitchReferenceHz = hz;
        project->setModified(true);
    }
}

void PianoRollComponent::setDoubleClickSnapMode(DoubleClickSnapMode mode)
{
    if (mode == doubleClickSnapMode)
        return;
    doubleClickSnapMode = mode;
    if (project != nullptr && project->doubleClickSnapMode != mode)
    {
        project->doubleClickSnapMode = mode;
        project->setModified(true);
    }
}

void PianoRollComponent::setTimelineDisplayMode(TimelineDisplayMode mode)
{
    if (mode == timelineDisplayMode)
        return;
    timelineDisplayMode = mode;
    if (project != nullptr && project->timelineDisplayMode != mode)
    {
        project->timelineDisplayMode = mode;
        project->setModified(true);
    }
    repaint();
}

int PianoRollComponent::normaliseBeatDenominator(int denominator)
{
    const int d = juce::jlimit(1, 32, denominator);
    int p = 1;
    while (p < d)
        p *= 2;
    if (p > 1 && (d - p / 2) < (p - d))
        p /= 2;
    return p;
}

void PianoRollComponent::setTimelineBeatSignature(int numerator, int denominator)
{
    numerator = juce::jlimit(1, 32, numerator);
    denominator = normaliseBeatDenominator(denominator);
    if (numerator == timelineBeatNumerator && denominator == timelineBeatDenominator)
        return;
    timelineBeatNumerator = numerator;
    timelineBeatDenominator = denominator;
    if (project != nullptr
        && (project->timelineBeatNumerator != numerator || project->timelineBeatDenominator != denominator))
    {
        project->timelineBeatNumerator = numerator;
        project->timelineBeatDenominator = denominator;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setTimelineTempoBpm(double bpm)
{
    bpm = juce::jlimit(20.0, 300.0, bpm);
    if (std::abs(bpm - timelineTempoBpm) < 1.0e-6)
        return;
    timelineTempoBpm = bpm;
    if (project != nullptr && project->timelineTempoBpm != bpm)
    {
        project->timelineTempoBpm = bpm;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setTimelineGridDivision(TimelineGridDivision division)
{
    if (division == timelineGridDivision)
        return;
    timelineGridDivision = division;
    const int value = (int) division;
    const auto stored = (value == 1 || value == 2 || value == 4 || value == 8 || value == 16 || value == 32)
                            ? division
                            : TimelineGridQuarter;
    if (project != nullptr && project->timelineGridDivision != stored)
    {
        project->timelineGridDivision = stored;
        project->setModified(true);
    }
    repaint();
}

void PianoRollComponent::setTimelineSnapCycle(bool snap)
{
    if (snap == timelineSnapCycle)
        return;
    timelineSnapCycle = snap;
    if (project != nullptr && project->timelineSnapCycle != snap)
    {
        project->timelineSnapCycle = snap;
        project->setModified(true);
    }
}

void PianoRollComponent::setScaleRootPreview(std::optional<int> root)
{
    if (root.has_value())
        root = *root < 0 ? -1 : std::min(*root, 11);
    if (root == scaleRootPreview)
        return;
    scaleRootPreview = root;
    repaint();
}

void PianoRollComponent::setScaleModePreview(std::optional<ScaleMode> mode)
{
    if (mode == scaleModePreview)
        return;
    scaleModePreview = mode;
    repaint();
}

ScaleMode PianoRollComponent::getEffectiveScaleMode() const { return scaleModePreview.value_or(scaleMode); }
int PianoRollComponent::getEffectiveScaleRoot() const { return scaleRootPreview.value_or(scaleRootNote); }

void PianoRollComponent::setCursorTime(double seconds)
{
    if (std::abs(seconds - cursorTime) < 1.0e-4)
        return;
    auto strip = [this] {
        const int x = (int) ((float) (cursorTime * pixelsPerSecond - scrollX) + (float) keysWidth);
        const int left = std::max(x, 2) - 2;
        const int right = std::min(getWidth(), x + 3);
        return juce::Rectangle<int>(left, 0, std::max(right - left, 0), getHeight());
    };
    repaint(strip());
    cursorTime = seconds;
    repaint(strip());
    if (onCursorMoved)
        onCursorMoved();
}

// ---------------------------------------------------------------------------------------------
// Timeline grid

double PianoRollComponent::getTimelineQuarterNoteSeconds() const
{
    return 60.0 / juce::jlimit(20.0, 300.0, timelineTempoBpm);
}

double PianoRollComponent::getTimelineBeatSeconds() const
{
    return (240.0 / juce::jlimit(20.0, 300.0, timelineTempoBpm)) / normaliseBeatDenominator(timelineBeatDenominator);
}

double PianoRollComponent::getTimelineBarSeconds() const
{
    return getTimelineBeatSeconds() * std::max(timelineBeatNumerator, 1);
}

double PianoRollComponent::getTimelineGridSeconds() const
{
    double factor = 1.0;
    switch ((int) timelineGridDivision)
    {
        case 1: factor = 4.0; break;
        case 2: factor = 2.0; break;
        case 4: factor = 1.0; break;
        case 8: factor = 0.5; break;
        case 16: factor = 0.25; break;
        case 32: factor = 0.125; break;
        default: factor = 1.0; break;
    }
    return getTimelineQuarterNoteSeconds() * factor;
}

bool PianoRollComponent::shouldSnapCycleToGrid() const
{
    return timelineDisplayMode == TimelineDisplayBarsBeats && timelineSnapCycle && getTimelineGridSeconds() > 1.0e-6;
}

double PianoRollComponent::snapTimeToTimelineGrid(double seconds) const
{
    if (shouldSnapCycleToGrid())
    {
        const double step = getTimelineGridSeconds();
        seconds = step * std::round(seconds / step);
    }
    return std::max(seconds, 0.0);
}

// ---------------------------------------------------------------------------------------------
// Parts

void PianoRollComponent::invalidateWaveformCache()
{
    waveformRenderer->invalidate();
    noteRenderer->invalidateEnvelopes();
}

void PianoRollComponent::invalidateBasePitchCache()
{
    pitchCurveRenderer->invalidateBasePitchCache();
}

void PianoRollComponent::updatePitchToolHandlesFromSelection()
{
    if (pitchToolHandles == nullptr || coordinateMapper == nullptr)
        return;
    if (project == nullptr || editMode != EditMode::Select)
    {
        pitchToolHandles->clear();
        hoveredHandleIndex = -1;
        pitchToolHandles->hoveredIndex = -1;
        return;
    }
    pitchToolHandles->updateHandles(getSelectedNotes(), project->notes, *coordinateMapper);
    if (hoveredHandleIndex >= (int) pitchToolHandles->handles.size())
    {
        hoveredHandleIndex = -1;
        pitchToolHandles->hoveredIndex = -1;
    }
}

void PianoRollComponent::beginLiveRecordingWaveform(double sampleRate, double timelineStartSeconds)
{
    waveformRenderer->beginLiveWaveform(sampleRate, std::max(timelineStartSeconds, 0.0));
    liveRecordingSampleRate = sampleRate;
    liveRecordingDuration = std::max(timelineStartSeconds, 0.0);
    updateScrollBars();
    repaint();
}

void PianoRollComponent::appendLiveRecordingWaveform(const juce::AudioBuffer<float>& block)
{
    waveformRenderer->appendLiveWaveform(block);
    if (liveRecordingSampleRate > 0.0)
        liveRecordingDuration += block.getNumSamples() / liveRecordingSampleRate;
    updateScrollBars();
    repaint();
}

void PianoRollComponent::setEditMode(EditMode mode)
{
    // The release would go to the new mode's handler and leave the old one's edit half done.
    if (mode != editMode)
        cancelRunningGestures();
    editMode = mode;
    if (mode != EditMode::Split && (splitHandler->guideX >= 0.0f || splitHandler->guideNoteId != 0))
    {
        splitHandler->clearGuide();
        repaint();
    }

    if (mode == EditMode::Draw)
    {
        juce::Image pencil(juce::Image::ARGB, 16, 16, true);
        {
            juce::Graphics pg(pencil);
            pg.setColour(juce::Colours::white);
            pg.drawLine(12.0f, 2.0f, 2.0f, 12.0f, 2.0f);
            juce::Path tip;
            tip.addTriangle(0.0f, 14.0f, 4.0f, 10.0f, 2.0f, 12.0f);
            pg.fillPath(tip);
        }
        setMouseCursor(juce::MouseCursor(pencil, 0, 14));
        currentHandler = drawHandler.get();
    }
    else
    {
        setMouseCursor(juce::MouseCursor::NormalCursor);
        if (mode == EditMode::Select)
        {
            currentHandler = selectHandler.get();
            updatePitchToolHandlesFromSelection();
        }
        else if (mode == EditMode::Split)
        {
            currentHandler = splitHandler.get();
        }
    }
    hoveredHandleIndex = -1;
    repaint();
}

void PianoRollComponent::cancelDrawing()
{
    drawHandler->cancel();
}

void PianoRollComponent::cancelRunningGestures()
{
    const bool running = selectHandler->isActive() || drawHandler->isActive() || pitchEditor->isDragging
                         || pitchEditor->isMultiNoteDragging || pitchEditor->isDrawing
                         || pitchToolController->isDragging;
    if (! running)
        return;
    selectHandler->cancel();
    drawHandler->cancel();
    pitchEditor->cancelGestures();
    pitchToolController->cancel();
    invalidateBasePitchCache();
    updatePreviewButtonBounds();
    repaint();
    if (onPitchEdited)
        onPitchEdited();
}

// ---------------------------------------------------------------------------------------------
// Note preview and nudge

juce::Component& PianoRollComponent::getPreviewButton()
{
    return *previewButton;
}

juce::Rectangle<float> PianoRollComponent::getPreviewButtonBounds(const Note& note) const
{
    if (project == nullptr)
        return {};

    const float t0 = (float) note.startFrame * secondsPerFrame;
    const float t1 = (float) note.endFrame * secondsPerFrame;
    const float w = (t1 - t0) * pixelsPerSecond;
    const float bw = std::max(w, 4.0f);
    const float rowTop = ((float) highestMidi - (note.midiNote + note.pitchOffset)) * pixelsPerSemitone;

    const float* samples = nullptr;
    int length = 0;
    int s0 = 0;
    int s1 = 0;
    const auto& waveform = project->audioData.waveform;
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
        samples = waveform.getReadPointer(0);
        s0 = juce::jlimit(0, length - 1, (int) (t0 * rate));
        s1 = std::max(std::min(length, (int) (t1 * rate)), s0 + 1);
    }

    float blobTop = rowTop;
    float blobHeight = pixelsPerSemitone;
    if (samples != nullptr && w > 2.0f && s0 < s1)
    {
        // Scratch envelope: this runs on hover changes, not per paint.
        VisualWaveformEnvelope envelope;
        const int points = std::min(std::max((int) std::ceil(w), 1), 511) + 1;
        envelope.build(samples, length, s0, s1, points, bw, (double) project->audioData.sampleRate, pixelsPerSecond,
                       true);
        float peak = 0.0f;
        for (float v : envelope.values)
            peak = std::max(peak, v);
        blobHeight = 3.0f * peak * pixelsPerSemitone;
        blobTop = rowTop + (pixelsPerSemitone - blobHeight) / 2.0f;
    }

    const float x = t0 * pixelsPerSecond - 4.0f + (std::max(bw + 8.0f, 0.0f) - (float) previewButtonWidth) / 2.0f;
    const float y = blobTop + 3.0f + std::max(blobHeight + 8.0f, 0.0f);
    return { x, y, (float) previewButtonWidth, (float) previewButtonHeight };
}

juce::Rectangle<int> PianoRollComponent::getPreviewButtonLocalBounds(const Note& note) const
{
    const auto b = getPreviewButtonBounds(note);
    if (b.isEmpty())
        return {};
    return { (int) std::lround(b.getX() + keysWidth - scrollX), (int) std::lround(b.getY() + headerHeight - scrollY),
             (int) b.getWidth(), (int) b.getHeight() };
}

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
    const bool overlapsCanvas = b.getRight() >= 31 && b.getWidth() >= 1 && b.getBottom() > headerHeight
                                && w - keysWidth > scrollBarThickness && b.getX() < w - scrollBarThickness
                                && b.getY() < headerHeight + visibleHeight && b.getHeight() > 0 && visibleHeight > 0;
    previewButton->setBounds(b);
    previewButton->setVisible(overlapsCanvas);
}

void PianoRollComponent::triggerPreviewForNote(Note& note)
{
    if (project == nullptr)
        return;
    // Neighbours are found in time: a split appends its right part at the end of the list.
    std::vector<const Note*> byTime;
    byTime.reserve(project->notes.size());
    for (const auto& n : project->notes)
        byTime.push_back(&n);
    std::stable_sort(byTime.begin(), byTime.end(),
                     [](const Note* a, const Note* b) { return a->startFrame < b->startFrame; });
    const auto found = std::find(byTime.begin(), byTime.end(), &note);
    if (found == byTime.end())
        return;
    const auto index = (std::size_t) (found - byTime.begin());

    const auto middleOf = [](const Note& n) { return n.startFrame + std::max(n.endFrame - n.startFrame, 0) / 2; };
    const Note* first = &note;
    const Note* last = &note;
    const auto& chunks = project->audioData.segmentChunkRanges;
    if (! chunks.empty())
    {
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
            if (! n.rest && inChunk(n))
            {
                first = &n;
                break;
            }
        }
        for (std::size_t i = index + 1; i < byTime.size(); ++i)
        {
            const auto& n = *byTime[i];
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
        previewPlaying = false;
        previewStartFrame = 0;
        previewEndFrame = 0;
        previewPosition = 0.0;
    }
    repaint();
    if (start < end && onPreviewRegion)
        onPreviewRegion(start, end);
}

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
    if (! previewPlaying || std::abs(seconds - previewPosition) < 1.0e-4)
        return;
    previewPosition = seconds;
    repaint();
}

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
        const float shown = juce::jlimit((float) lowestMidi, (float) highestMidi,
                                         note->midiNote + (float) semitones + note->pitchOffset);
        const float target = shown - note->pitchOffset;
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
    PitchCurveProcessor::rebuildBaseFromNotes(*project);
    pitchCurveRenderer->invalidateBasePitchCache();
    if (! project->audioData.f0.empty() && lowestStart <= highestEnd)
        widenF0DirtyRange(lowestStart, highestEnd);

    if (onPitchEdited)
        onPitchEdited();
    if (onPitchEditFinished)
        onPitchEditFinished();
    repaint();
    return true;
}

void PianoRollComponent::reapplyBasePitchForNote(Note* note)
{
    if (note == nullptr || project == nullptr)
        return;
    auto& audio = project->audioData;
    const int frameCount = (int) audio.f0.size();
    const auto valueAt = [](const std::vector<float>& curve, int i) {
        return i < (int) curve.size() ? curve[(std::size_t) i] : 0.0f;
    };
    for (int i = std::max(note->startFrame, 0); i < std::min(note->endFrame, frameCount); ++i)
        audio.f0[(std::size_t) i] =
            440.0f * std::pow(2.0f, (valueAt(audio.basePitch, i) + valueAt(audio.deltaPitch, i) - 69.0f) / 12.0f);
    widenF0DirtyRange(note->startFrame, note->endFrame);
    repaint();
}

// ---------------------------------------------------------------------------------------------
// Input routing

bool PianoRollComponent::isCanvasPoint(const juce::MouseEvent& e) const
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const int w = getWidth();
    const float right = (float) (w < 39 ? keysWidth : w - scrollBarThickness);
    return mx >= keysWidth && my >= headerHeight && mx < right
           && my < (float) (headerHeight + getVisibleContentHeight());
}

void PianoRollComponent::mouseMove(const juce::MouseEvent& e)
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const auto c = componentToContent(e.position);

    Note* candidate = nullptr;
    if (my >= headerHeight && mx >= keysWidth && project != nullptr)
        candidate = findNoteAt(c.x, c.y);
    if (candidate == nullptr)
        if (auto* hovered = getHoveredNote())
            if (getPreviewButtonBounds(*hovered).contains(c) || getPreviewHoverBounds(*hovered).contains(c))
                candidate = hovered;
    if (candidate != getHoveredNote())
        setHoveredNote(candidate);

    loopHandler->mouseMove(e, c.x, c.y);
    currentHandler->mouseMove(e, c.x, c.y);

    const bool inCanvas = mx >= keysWidth && my >= headerHeight;
    if (editMode == EditMode::Select && ! pitchToolHandles->handles.empty() && inCanvas)
    {
        int found = -1;
        for (std::size_t i = 0; i < pitchToolHandles->handles.size(); ++i)
            if (pitchToolHandles->handles[i].bounds.getCentre().getDistanceFrom(c) <= 12.0f)
            {
                found = (int) i;
                break;
            }
        pitchToolHandles->hoveredIndex = found;
        if (found != hoveredHandleIndex)
        {
            hoveredHandleIndex = found;
            repaint();
        }
    }
    else if (hoveredHandleIndex != -1)
    {
        hoveredHandleIndex = -1;
        repaint();
    }
}

void PianoRollComponent::mouseExit(const juce::MouseEvent&)
{
    for (auto& source : juce::Desktop::getInstance().getMouseSources())
    {
        auto* under = source.getComponentUnderMouse();
        const bool overButton = under != nullptr
                                && (under == previewButton.get() || previewButton->isParentOf(under));
        if (overButton && (source.isDragging() || ! source.isTouch()))
            return;
    }
    if (hoveredNoteId != 0)
        setHoveredNote(nullptr);
}

void PianoRollComponent::mouseDown(const juce::MouseEvent& e)
{
    if (project == nullptr)
        return;
    const float mx = e.position.x;
    const float my = e.position.y;
    const auto c = componentToContent(e.position);

    const bool insideCanvas = mx < (float) (std::max(getWidth(), 38) - scrollBarThickness)
                              && my < (float) (headerHeight + getVisibleContentHeight());
    if (mx >= keysWidth && my >= headerHeight && insideCanvas && isModifierZoomDrag(e))
    {
        zoomDragActive = true;
        zoomDragLastPosition = e.position;
        return;
    }
    if (mx >= keysWidth && my <= rulerBottom)
    {
        const double t = std::max((double) c.x / pixelsPerSecond, 0.0);
        setCursorTime(t);
        if (onSeek)
            onSeek(t);
        return;
    }
    if (loopHandler->mouseDown(e, c.x, c.y))
        return;
    if (my < headerHeight || mx < keysWidth)
        return;
    if (auto* note = findPreviewButtonNoteAt(c.x, c.y))
    {
        triggerPreviewForNote(*note);
        return;
    }
    currentHandler->mouseDown(e, c.x, c.y);
    updatePreviewButtonBounds();
}

void PianoRollComponent::setDragClock(DragClock clock)
{
    dragClock = std::move(clock);
}

juce::uint32 PianoRollComponent::readDragClock() const
{
    return dragClock ? dragClock() : juce::Time::getMillisecondCounter();
}

void PianoRollComponent::mouseDrag(const juce::MouseEvent& e)
{
    if (zoomDragActive)
    {
        applyModifierZoomDrag(e);
        return;
    }
    const auto now = readDragClock();
    const auto lastRepaint = lastDragRepaintMs;
    const auto c = componentToContent(e.position);
    if (! loopHandler->mouseDrag(e, c.x, c.y))
    {
        if (! currentHandler->mouseDrag(e, c.x, c.y))
            return;
        updatePreviewButtonBounds();
    }
    // Unsigned 32-bit difference: right across the counter's wrap.
    if ((juce::uint32) (now - lastRepaint) >= 16)
    {
        repaint();
        lastDragRepaintMs = now;
    }
}

void PianoRollComponent::mouseUp(const juce::MouseEvent& e)
{
    if (zoomDragActive)
    {
        zoomDragActive = false;
        return;
    }
    const auto c = componentToContent(e.position);
    if (loopHandler->mouseUp(e, c.x, c.y))
        return;
    currentHandler->mouseUp(e, c.x, c.y);
    updatePreviewButtonBounds();
}

void PianoRollComponent::mouseDoubleClick(const juce::MouseEvent& e)
{
    if (project == nullptr)
        return;
    const float mx = e.position.x;
    const float my = e.position.y;
    if (mx < keysWidth)
        return;
    if (my >= 18.0f && my <= 33.0f)
    {
        if (project->loopRangeEnd > project->loopRangeStart)
        {
            project->loopEnabled = false;
            if (onLoopRangeChanged)
                onLoopRangeChanged(LoopRange { project->loopRangeStart, project->loopRangeEnd, project->loopEnabled });
            repaint();
        }
        return;
    }
    if (my >= headerHeight)
    {
        const auto c = componentToContent(e.position);
        currentHandler->mouseDoubleClick(e, c.x, c.y);
    }
}

void PianoRollComponent::zoomHorizontallyAround(float requested, float anchorX)
{
    const float old = pixelsPerSecond;
    const float next = juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, requested);
    scrollX = std::max((double) next * (scrollX + anchorX) / old - anchorX, 0.0);
    pixelsPerSecond = next;
    mirrorZoomAndScroll();
    updateScrollBars();
    mirrorZoomAndScroll();
    updatePreviewButtonBounds();
    repaint();
    if (onZoomChanged)
        onZoomChanged(pixelsPerSecond);
}

void PianoRollComponent::applyModifierZoomDrag(const juce::MouseEvent& e)
{
    const auto p = e.position;
    const float dx = p.x - zoomDragLastPosition.x;
    const float dy = zoomDragLastPosition.y - p.y;
    zoomDragLastPosition = p;
    if (std::abs(dx) < 0.01f && std::abs(dy) < 0.01f)
        return;

    bool horizontalChanged = false;
    if (std::abs(dx) >= 0.01f)
    {
        const float old = pixelsPerSecond;
        const float next =
            juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, old * std::pow(2.0f, dx * 0.009347181f));
        const float ax = p.x - keysWidth;
        scrollX = std::max((double) next * (scrollX + ax) / old - ax, 0.0);
        pixelsPerSecond = next;
        mirrorZoomAndScroll();
        horizontalChanged = true;
    }
    if (std::abs(dy) >= 0.01f)
        setPixelsPerSemitone(pixelsPerSemitone * std::pow(2.0f, dy * 0.009347181f), p.y - headerHeight);

    updateScrollBars();
    mirrorZoomAndScroll();
    updatePreviewButtonBounds();
    repaint();
    if (horizontalChanged && onZoomChanged)
        onZoomChanged(pixelsPerSecond);
}

void PianoRollComponent::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    const float mx = e.position.x;
    const float my = e.position.y;
    const float step = wheel.isSmooth ? 200.0f : 80.0f;
    const float m = getMinPixelsPerSemitone();
    const float f = 1.0f + 0.3f * wheel.deltaY;
    float verticalFactor = f;
    if (f < 1.0f)
    {
        const float span = 0.35f * m;
        const float damping = span > 0.0f ? juce::jlimit(0.0f, 1.0f, (pixelsPerSemitone - m) / span) : 0.0f;
        verticalFactor = 1.0f + 0.3f * wheel.deltaY * damping;
    }
    const bool command = e.mods.isCtrlDown() || e.mods.isCommandDown();

    if (command && e.mods.isShiftDown())
    {
        setPixelsPerSemitone(pixelsPerSemitone * verticalFactor, my - headerHeight);
        return;
    }
    if (command)
    {
        zoomHorizontallyAround(pixelsPerSecond * f, mx - keysWidth);
        return;
    }
    if (mx <= keysWidth - 1)
    {
        setPixelsPerSemitone(juce::jlimit(m, maxPixelsPerSemitone, pixelsPerSemitone * verticalFactor),
                             my - headerHeight);
        return;
    }
    if (my >= headerHeight)
    {
        float horizontal = wheel.deltaX;
        float vertical = wheel.deltaY;
        if (e.mods.isShiftDown() && std::abs(wheel.deltaX) < 0.001f)
        {
            horizontal = wheel.deltaY;
            vertical = 0.0f;
        }
        // Through the bars, so several wheel events in one loop turn give one view update.
        if (std::abs(horizontal) > 0.001f)
            horizontalScrollBar.setCurrentRangeStart(std::max(scrollX - horizontal * step, 0.0));
        if (std::abs(vertical) > 0.001f)
            verticalScrollBar.setCurrentRangeStart(scrollY - vertical * step);
        return;
    }
    zoomHorizontallyAround(pixelsPerSecond * f, mx - keysWidth);
}

void PianoRollComponent::mouseMagnify(const juce::MouseEvent& e, float scale)
{
    zoomHorizontallyAround(pixelsPerSecond * scale, e.position.x - keysWidth);
}

bool PianoRollComponent::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    if (mods.isCtrlDown() || mods.isAltDown() || mods.isCommandDown())
        return false;
    const int amount = mods.isShiftDown() ? 12 : 1;
    if (key.getKeyCode() == juce::KeyPress::upKey)
        return nudgeSelectedNotesBySemitones(amount);
    if (key.getKeyCode() == juce::KeyPress::downKey)
        return nudgeSelectedNotesBySemitones(-amount);
    return false;
}

bool PianoRollComponent::keyPressed(const juce::KeyPress& key, juce::Component*)
{
    return keyPressed(key);
}

void PianoRollComponent::scrollBarMoved(juce::ScrollBar* bar, double newRangeStart)
{
    if (bar == &horizontalScrollBar)
    {
        scrollX = clampScrollX(newRangeStart);
        mirrorZoomAndScroll();
        if (onScrollChanged)
            onScrollChanged(scrollX);
    }
    else if (bar == &verticalScrollBar)
    {
        scrollY = newRangeStart;
        mirrorZoomAndScroll();
    }
    updatePreviewButtonBounds();
    repaint();
}

void PianoRollComponent::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int hb = horizontalScrollBarVisible ? scrollBarThickness : 0;
    verticalScrollBar.setBounds(w - scrollBarThickness, headerHeight, scrollBarThickness,
                                std::max(h - hb - headerHeight, 0));
    if (horizontalScrollBarVisible)
        horizontalScrollBar.setBounds(keysWidth, h - scrollBarThickness, std::max(w - 38, 0), scrollBarThickness);
    else
        horizontalScrollBar.setBounds({});
    updateScrollBars();
    updatePreviewButtonBounds();
}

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

void PianoRollComponent::drawGameChunksDebugOverlay(juce::Graphics& g)
{
    if (! showSegmentsDebug || project == nullptr || project->audioData.segmentChunkRanges.empty())
        return;
    const float k = pixelsPerSecond * secondsPerFrame;
    const float rowsHeight = rowCount * pixelsPerSemitone;
    const auto& ranges = project->audioData.segmentChunkRanges;
    g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0x1a));
    for (const auto& [start, end] : ranges)
    {
        const int s = std::max(start, 0);
        if (s < end)
            g.fillRect(k * (float) s, 0.0f, std::max(k * (float) end - k * (float) s, 1.0f), rowsHeight);
    }
    if (rowsHeight <= 0.0f)
        return;
    g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0xbf));
    for (const auto& [start, end] : ranges)
    {
        const int s = std::max(start, 0);
        if (s < end)
            g.fillRect(std::trunc((float) s * secondsPerFrame * pixelsPerSecond), 0.0f, 1.0f, rowsHeight);
    }
}

void PianoRollComponent::drawGameValuesDebugOverlay(juce::Graphics& g)
{
    if (! showGameValuesDebug || project == nullptr)
        return;
    const auto& audio = project->audioData;
    if (audio.segmentDebugChunks.empty() || audio.f0.empty())
        return;

    const double framesPerSecond = (double) audio.sampleRate / 512.0;
    const int first = (int) (framesPerSecond * scrollX / pixelsPerSecond);
    const int last = std::min((int) (framesPerSecond * (scrollX + getVisibleContentWidth()) / pixelsPerSecond) + 1,
                              (int) audio.f0.size());
    if (std::max(first, 0) >= last)
        return;

    const float k = pixelsPerSecond * secondsPerFrame;
    const float rowsHeight = rowCount * pixelsPerSemitone;
    const auto rowCentre = [this](float v) {
        return v >= (float) lowestMidi ? (89.5f - std::min(v, 89.0f)) * pixelsPerSemitone : 59.5f * pixelsPerSemitone;
    };
    const auto white = juce::Colours::white.withAlpha((juce::uint8) 0xf2);
    g.setFont(juce::Font(10.5f));

    int drawnChunks = 0;
    for (const auto& chunk : audio.segmentDebugChunks)
    {
        const int s = std::max(chunk.startFrame, 0);
        if (! (s < chunk.endFrame && chunk.endFrame > first && s < last))
            continue;
        const float chunkWidth = k * (float) chunk.endFrame - k * (float) s;
        if (chunkWidth < 8.0f)
            continue;
        if (drawnChunks >= 59)
            break;
        ++drawnChunks;

        g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0xc7));
        g.fillRect(std::trunc(k * (float) s), 0.0f, 1.0f, rowsHeight);

        const int chunkEnd = std::max(chunk.endFrame, s);
        int longLabels = 0;
        int notesDrawn = 0;
        int restsDrawn = 0;
        const auto& events = chunk.events;
        for (std::size_t i = 0; i < events.size(); ++i)
        {
            const auto& ev = events[i];
            const int cs = std::max(ev.startFrame, s);
            const int ce = std::min(ev.endFrame, chunkEnd);
            if (ce <= cs)
                continue;
            const float x = k * (float) cs;
            const float w = std::max(k * (float) ce - x, 1.0f);
            const int n = ce - cs;

            if (ev.isRest)
            {
                float pitch = 60.0f;
                bool found = false;
                for (std::size_t j = i; j-- > 0;)
                    if (! events[j].isRest)
                    {
                        pitch = events[j].midiNote;
                        found = true;
                        break;
                    }
                if (! found)
                    for (std::size_t j = i + 1; j < events.size(); ++j)
                        if (! events[j].isRest)
                        {
                            pitch = events[j].midiNote;
                            break;
                        }
                const float barHeight = std::max(0.62f * pixelsPerSemitone, 6.0f);
                const float top = rowCentre(pitch) - barHeight / 2.0f;
                g.setColour(juce::Colours::red.withAlpha((juce::uint8) 0x8c));
                g.fillRect(x, top, w, barHeight);
                g.setColour(juce::Colours::red.withAlpha((juce::uint8) 0xf2));
                g.fillRect(x, top, 1.0f, barHeight);
                g.setColour(white);
                const juce::Rectangle<int> area((int) x, (int) top, (int) w, (int) barHeight);
                if (w > 40.0f)
                {
                    const juce::String name = i == 0 ? "pre-rest" : (i + 1 == events.size() ? "post-rest" : "rest");
                    g.drawFittedText(name + " d:" + juce::String(n), area, juce::Justification::centredLeft, 1, 0.85f);
                }
                else if (w > 12.0f)
                {
                    g.drawFittedText("R", area, juce::Justification::centredLeft, 1, 1.0f);
                }
                ++restsDrawn;
            }
            else
            {
                const float barHeight = std::max(0.72f * pixelsPerSemitone, 6.0f);
                const float top = rowCentre(ev.midiNote) - barHeight / 2.0f;
                g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xd6));
                g.fillRoundedRectangle(x, top, w, barHeight, 2.0f);
                g.setColour(white);
                if (w > 60.0f && longLabels < 80)
                {
                    ++longLabels;
                    const juce::String label = "ev#" + juce::String((int) i) + " m:" + juce::String(ev.midiNote, 2)
                                               + " f:" + juce::String(cs) + "-" + juce::String(ce) + " d:"
                                               + juce::String(n) + " att:" + juce::String(ev.attachedStartFrame)
                                               + " durS:" + juce::String(ev.durationSeconds, 3);
                    g.drawFittedText(label,
                                     { (int) std::trunc(x) + 3, (int) std::trunc(top) - 15, (int) std::min(w, 320.0f), 13 },
                                     juce::Justification::centredLeft, 1, 0.7f);
                }
                else if (w > 22.0f)
                {
                    g.drawFittedText("m:" + juce::String(ev.midiNote, 1),
                                     juce::Rectangle<int>((int) x, (int) top, (int) w, (int) barHeight),
                                     juce::Justification::centredLeft, 1, 0.9f);
                }
                else if (w > 8.0f)
                {
                    g.fillRect((float) std::lround(x), top, 1.0f, barHeight);
                }
                ++notesDrawn;
            }
        }

        const juce::Rectangle<int> header((int) std::trunc(k * (float) s + 3.0f), 16,
                                          std::max((int) std::trunc(chunkWidth - 6.0f), 40), 14);
        g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0x8c));
        g.fillRect(header);
        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0xf5));
        const int length = chunk.endFrame - s;
        const juce::String text = "S" + juce::String(chunk.chunkIndex) + " f:" + juce::String(s) + "-"
                                  + juce::String(chunk.endFrame) + " len:" + juce::String(length) + "f/"
                                  + juce::String((double) length * 512.0 / audio.sampleRate, 2) + "s n:"
                                  + juce::String(notesDrawn) + " r:" + juce::String(restsDrawn) + " ev:"
                                  + juce::String((int) events.size()) + " rstTh:"
                                  + juce::String(chunk.shortRestThreshold);
        g.drawFittedText(text, header.withTrimmedLeft(2).withWidth(header.getWidth() - 4),
                         juce::Justification::centredLeft, 1, 0.8f);
    }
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
