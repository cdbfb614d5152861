// The piano roll's construction, its binding to a project and undo history, edit modes and the
// live recording waveform. Views, settings, preview, input and painting are in the
// PianoRollComponent_*.cpp files beside this one.

#include "pianoroll/PianoRollComponent.h"

#include "model/PitchUndoManager.h"
#include "model/Project.h"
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
#include "pianoroll/renderers/WaveformBackgroundRenderer.h"
#include "style/Buttons.h"
#include "pianoroll/PianoRollInteractionContext.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/PitchToolController.h"
#include "pianoroll/PitchToolHandles.h"
#include "pianoroll/RollPaintLayers.h"
#include "pianoroll/SelectHandler.h"

#include <BinaryData.h>

#include <algorithm>

// Builds the parts in dependency order and then wires them together. Each renderer gets the raw
// mapper pointer, the interaction context must exist before the four handlers that take it by
// reference, and the split handler also needs the note splitter. The header declares the mapper
// ahead of these parts, so it is destroyed after them and their pointers stay valid during
// teardown. No project is bound yet; setProject does that.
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
    // Matches the initial editMode of Select, so input has a handler before setEditMode is first
    // called.
    currentHandler = selectHandler.get();

    // The note and curve renderers were constructed with null collaborators because the handlers
    // did not exist yet; the pointers are filled in here. They do not own what they point to, so
    // replacing a handler or the pitch editor later means setting these again.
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
    // The forwarding lambdas test the roll's own callback when they fire, not now, so an owner can
    // set or clear onNoteSelected and the others at any time after construction.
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
    // Pitch tool changes leave through the same onPitchEdited callback as edits from the pitch
    // editor, so a listener sees one stream of edits.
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
    // Starts the view around MIDI 54. With the default 45 pixels per semitone that row's y is (89
    // - 54) * 45 = 1575. The component has no size yet, so getHeight() is 0 and the value passed
    // to the clamp is 1575 + 4 = 1579.
    scrollY = clampScrollY((highestMidi - 54) * pixelsPerSemitone - (getHeight() - 8) / 2.0, pixelsPerSemitone,
                           getHeight() - 8);
    mirrorZoomAndScroll();

    // The button starts with an empty image and takes its size from the embedded picture if that
    // resource is found. Otherwise the 28 by 28 defaults from the header stay. The lower limit of
    // 1 keeps an undecodable picture from giving a zero size.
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
        // The note is looked up at click time, so a click after the hovered note was erased does
        // nothing.
        if (auto* note = getHoveredNote())
            triggerPreviewForNote(*note);
    };
    addAndMakeVisible(*previewButton);
}

// Defined in this file because the unique_ptr members need their complete types to be destroyed,
// and the header only forward-declares most of them.
PianoRollComponent::~PianoRollComponent()
{
    horizontalScrollBar.removeListener(this);
    verticalScrollBar.removeListener(this);
}

// Copies the view state into the mapper that the parts read, so it has to run after a zoom or
// scroll change. Only the copies are limited: a pixelsPerSecond of 600 reaches the mapper as 500
// while the member stays 600, and timeToX would then disagree with the renderers. Scroll is only
// kept from going negative here; its upper end is not checked.
void PianoRollComponent::mirrorZoomAndScroll()
{
    coordinateMapper->pixelsPerSecond = juce::jlimit(minPixelsPerSecondFloor, maxPixelsPerSecond, pixelsPerSecond);
    coordinateMapper->pixelsPerSemitone =
        juce::jlimit(minPixelsPerSemitoneFloor, maxPixelsPerSemitone, pixelsPerSemitone);
    coordinateMapper->scrollX = std::max(scrollX, 0.0);
    coordinateMapper->scrollY = std::max(scrollY, 0.0);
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

// Running gestures are dropped first, while the parts still point at the previous project. The
// view settings are then loaded and the new pointer is handed to each part that keeps one. Null is
// allowed and unbinds the roll. The undo manager is not changed, so a caller switching histories
// must also call setUndoManager.
void PianoRollComponent::setProject(Project* newProject)
{
    dropRunningGestures();
    liveRecordingDuration = 0.0;
    liveRecordingSampleRate = 0.0;
    project = newProject;
    ++paintGeneration;
    // Ids are only meaningful within one project; an id kept from the previous one could match an
    // unrelated note in the new one.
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
        // These repeat the member initialisers in the header, so an unbound roll looks like a
        // newly built one. Change both places together.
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
    // A scale preview set under the previous project must not carry over to this one.
    scaleRootPreview.reset();
    scaleModePreview.reset();
    gridRenderer->project = project;
    timelineRenderer->project = project;
    waveformRenderer->setProject(project);
    noteRenderer->setProject(project);
    pitchCurveRenderer->setProject(project);
    invalidateBasePitchCache();
    pitchEditor->setProject(project);
    // The pitch editor keeps its own snap setting, so the value just loaded has to be passed on.
    pitchEditor->setSnapToSemitones(snapToSemitoneDrag);
    noteSplitter->project = project;
    pitchToolController->setProject(project);
    updatePitchToolHandlesFromSelection();
    updateScrollBars();
    repaint();
}

// The manager is not owned. The editor and the splitter hold their own copies of the pointer, so a
// change must go through here to keep all three the same.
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

// Id 0 means no hovered note, so a note that has no id yet is given one first. Without a bound
// project that cannot happen, and such a note is stored as none.
void PianoRollComponent::setHoveredNote(Note* note)
{
    if (note != nullptr && note->id == 0 && project != nullptr)
        project->assignMissingNoteIds();
    hoveredNoteId = note != nullptr ? note->id : 0;
    updatePreviewButtonBounds();
    repaint();
}

// ---------------------------------------------------------------------------------------------
// Parts

void PianoRollComponent::invalidateWaveformCache()
{
    waveformRenderer->invalidate();
    noteRenderer->invalidateEnvelopes();
    // The digests cannot see new audio, so raising the counter is what makes the cached canvas
    // images count as out of date. The same applies wherever it is raised in this file.
    ++paintGeneration;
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
    // The new selection may have fewer handles: a hovered index of 3 with two handles left would
    // point past the end, so it goes back to -1. An index still in range is kept.
    if (hoveredHandleIndex >= (int) pitchToolHandles->handles.size())
    {
        hoveredHandleIndex = -1;
        pitchToolHandles->hoveredIndex = -1;
    }
}

void PianoRollComponent::beginLiveRecordingWaveform(double sampleRate, double timelineStartSeconds)
{
    waveformRenderer->beginLiveWaveform(sampleRate, std::max(timelineStartSeconds, 0.0));
    ++paintGeneration;
    liveRecordingSampleRate = sampleRate;
    // The duration counts from the timeline's zero, not from the start of the recording, so it
    // begins at the start position. With a start of 2 s at 48000 Hz, a block of 480 samples moves
    // it to 2.01 s.
    liveRecordingDuration = std::max(timelineStartSeconds, 0.0);
    updateScrollBars();
    repaint();
}

void PianoRollComponent::appendLiveRecordingWaveform(const juce::AudioBuffer<float>& block)
{
    waveformRenderer->appendLiveWaveform(block);
    ++paintGeneration;
    // Without a positive sample rate the block still goes to the waveform, but the duration stays
    // put, which avoids a division by zero.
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
    // Set before the handles are updated below, because updatePitchToolHandlesFromSelection reads
    // editMode and would clear them if it still held the old mode.
    editMode = mode;
    // A guide counts as shown if either field is set; a negative guideX together with note id 0
    // means there is none.
    if (mode != EditMode::Split && (splitHandler->guideX >= 0.0f || splitHandler->guideNoteId != 0))
    {
        splitHandler->clearGuide();
        repaint();
    }

    if (mode == EditMode::Draw)
    {
        juce::Image pencil(juce::Image::ARGB, 16, 16, true);
        {
            // The inner scope ends the Graphics object before the image is used, so the drawing is
            // finished when the cursor is made from it.
            juce::Graphics pg(pencil);
            pg.setColour(juce::Colours::white);
            pg.drawLine(12.0f, 2.0f, 2.0f, 12.0f, 2.0f);
            juce::Path tip;
            tip.addTriangle(0.0f, 14.0f, 4.0f, 10.0f, 2.0f, 12.0f);
            pg.fillPath(tip);
        }
        // The hot spot (0, 14) lies at the lower left, just beyond the stroke's end at (2, 12), so
        // the pencil's point marks where a stroke begins.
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

bool PianoRollComponent::isPreviewingAnEdit() const
{
    return selectHandler->isDragging || drawHandler->isActive() || pitchEditor->isDragging
           || pitchEditor->isMultiNoteDragging || pitchEditor->isDrawing || pitchToolController->isDragging;
}

// Returns early when idle, so a plain mode switch does not report an edit. Otherwise each part is
// told to cancel whether or not it is the busy one, so their cancel methods must accept being
// called while idle.
void PianoRollComponent::cancelRunningGestures()
{
    if (! selectHandler->isActive() && ! isPreviewingAnEdit())
        return;
    selectHandler->cancel();
    drawHandler->cancel();
    pitchEditor->cancelGestures();
    pitchToolController->cancel();
    // Comes after the cancels, so that the base pitch is rebuilt from the restored notes and not
    // from the abandoned edit.
    invalidateBasePitchCache();
    updatePreviewButtonBounds();
    repaint();
    // Listeners have already been shown the preview and need to read the curves again.
    // onPitchEditFinished is not called here, since nothing was committed.
    if (onPitchEdited)
        onPitchEdited();
}
