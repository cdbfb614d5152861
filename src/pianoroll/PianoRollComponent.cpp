#include "pianoroll/PianoRollComponent.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/PianoRollInteractionContext.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/SelectHandler.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>
#include <limits>

PianoRollComponent::PianoRollComponent()
{
    setWantsKeyboardFocus(true);
    setMouseClickGrabsKeyboardFocus(true);

    coordinateMapper = std::make_unique<CoordinateMapper>();
    // Renderers are created here, before the editing parts.
    pitchEditor = std::make_unique<PitchEditor>();
    boxSelector = std::make_unique<BoxSelector>();
    // The note splitter is created here.
    pitchToolHandles = std::make_unique<PitchToolHandles>();
    pitchToolController = std::make_unique<PitchToolController>();
    interactionContext = std::make_unique<PianoRollInteractionContext>(*this);
    // The loop handler is created here, before the select handler.
    selectHandler = std::make_unique<SelectHandler>(*interactionContext);
    // The draw and split handlers are created here.
    currentHandler = selectHandler.get();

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
    // The preview button is added here.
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
    // The loop, draw and split handlers drop their gestures here too.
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
    // The renderers receive the project here (and the waveform renderer drops its live waveform).
    invalidateBasePitchCache();
    pitchEditor->setProject(project);
    pitchEditor->setSnapToSemitones(snapToSemitoneDrag);
    // The note splitter receives the project here.
    pitchToolController->setProject(project);
    updatePitchToolHandlesFromSelection();
    updateScrollBars();
    repaint();
}

void PianoRollComponent::setUndoManager(PitchUndoManager* manager)
{
    undoManager = manager;
    pitchEditor->setUndoManager(manager);
    // The note splitter receives the undo manager here.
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
    // Forwarded to the waveform renderer once it is part of the roll.
}

void PianoRollComponent::invalidateBasePitchCache()
{
    // Forwarded to the pitch-curve renderer once it is part of the roll.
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
    pitchToolHandles->updateHandles(getSelectedNotes(), *coordinateMapper);
    if (hoveredHandleIndex >= (int) pitchToolHandles->handles.size())
    {
        hoveredHandleIndex = -1;
        pitchToolHandles->hoveredIndex = -1;
    }
}

void PianoRollComponent::beginLiveRecordingWaveform(double sampleRate, double timelineStartSeconds)
{
    // The waveform renderer's live waveform is reset here.
    liveRecordingSampleRate = sampleRate;
    liveRecordingDuration = std::max(timelineStartSeconds, 0.0);
    updateScrollBars();
    repaint();
}

void PianoRollComponent::appendLiveRecordingWaveform(const juce::AudioBuffer<float>& block)
{
    // The block is appended to the waveform renderer's live waveform here.
    if (liveRecordingSampleRate > 0.0)
        liveRecordingDuration += block.getNumSamples() / liveRecordingSampleRate;
    updateScrollBars();
    repaint();
}

void PianoRollComponent::setEditMode(EditMode mode)
{
    editMode = mode;
    if (mode == EditMode::Select)
    {
        setMouseCursor(juce::MouseCursor::NormalCursor);
        currentHandler = selectHandler.get();
        updatePitchToolHandlesFromSelection();
    }
    // The draw and split handlers become current here.
    hoveredHandleIndex = -1;
    repaint();
}

void PianoRollComponent::updatePreviewButtonBounds()
{
    // Places the note preview button once it is part of the roll.
}

// ---------------------------------------------------------------------------------------------
// Component

void PianoRollComponent::paint(juce::Graphics& g)
{
    g.fillAll(APP_COLOR_BACKGROUND);
    if (editMode == EditMode::Select)
        updatePitchToolHandlesFromSelection();

    // The renderers draw here; the handles go on top of the notes, inside the canvas.
    juce::Graphics::ScopedSaveState state(g);
    g.reduceClipRegion(keysWidth, headerHeight, getVisibleContentWidth(), getVisibleContentHeight());
    g.setOrigin(juce::Point<int>(keysWidth - (int) std::lround(scrollX), headerHeight - (int) std::lround(scrollY)));
    pitchToolHandles->draw(g);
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

bool PianoRollComponent::keyPressed(const juce::KeyPress&, juce::Component*)
{
    // Keys are routed with the rest of the input.
    return false;
}
