// The editor's canvas: one Project drawn as a piano roll with a keys column, a two-row header,
// pitch rows for MIDI 30 to 89, the notes and curves, and two scroll bars. It owns the view state
// (zoom, scroll, display settings mirrored into the project), the coordinate mapper shared with
// its parts, and the edit modes' interaction handlers. Message thread only.
#pragma once

#include "model/ModelTypes.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/EditMode.h"
#include "pianoroll/LoopRange.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class BoxSelector;
class Button;
class DrawHandler;
class GridRenderer;
class InteractionHandler;
class LoopDragHandler;
class NoteRenderer;
class NoteSplitter;
class PianoKeysRenderer;
class PitchCurveRenderer;
class SplitHandler;
class TimelineRenderer;
class WaveformBackgroundRenderer;
class Note;
class PianoRollInteractionContext;
class PitchEditor;
class PitchToolController;
class PitchToolHandles;
class PitchUndoManager;
class Project;
class RollPaintLayers;
class SelectHandler;

class PianoRollComponent : public juce::Component,
                           public juce::ScrollBar::Listener,
                           public juce::KeyListener
{
public:
    static constexpr int keysWidth = 30;
    static constexpr int headerHeight = 34;
    static constexpr int rulerBottom = 17;
    static constexpr int scrollBarThickness = 8;
    static constexpr int lowestMidi = 30;
    static constexpr int highestMidi = 89;
    static constexpr int rowCount = 60;
    static constexpr float minPixelsPerSecondFloor = 20.0f;
    static constexpr float maxPixelsPerSecond = 500.0f;
    static constexpr float minPixelsPerSemitoneFloor = 8.0f;
    static constexpr float maxPixelsPerSemitone = 120.0f;
    static constexpr float secondsPerFrame = 0.011609977f;

    // The note renderer's passes, in the values NoteRenderer::Pass uses.
    enum class NoteRenderPass
    {
        Bodies = 0,
        Overlays = 1,
        HoverHighlight = 2,
        HoveredBody = 3
    };

    PianoRollComponent();
    ~PianoRollComponent() override;

    std::function<void(Note*)> onNoteSelected;
    std::function<void()> onPitchEdited;
    std::function<void()> onPitchEditFinished;
    std::function<void()> onCursorMoved;
    std::function<void(double)> onSeek;
    std::function<void(float)> onZoomChanged;
    std::function<void(double)> onScrollChanged;
    std::function<void(const LoopRange&)> onLoopRangeChanged;
    std::function<void(int, int)> onPreviewRegion;

    // Binding. A new project ends every running gesture without writing to the previous one,
    // which its owner may already have freed.
    void setProject(Project* newProject);
    Project* getProject() const { return project; }
    void setUndoManager(PitchUndoManager* manager);
    PitchUndoManager* getUndoManager() const { return undoManager; }

    // Coordinates (content pixels).
    float timeToX(double seconds) const { return (float) (seconds * pixelsPerSecond); }
    double xToTime(float x) const { return (double) x / pixelsPerSecond; }
    float midiToY(float midi) const { return ((float) highestMidi - midi) * pixelsPerSemitone; }
    float yToMidi(float y) const { return (float) highestMidi - y / pixelsPerSemitone; }
    juce::Point<float> componentToContent(juce::Point<float> p) const;
    Note* findNoteAt(float x, float y) const;
    std::vector<Note*> getSelectedNotes() const;
    double getTimelineDuration() const;
    int getVisibleContentWidth() const;
    int getVisibleContentHeight() const;

    // Zoom and scroll. Every zoom path clamps with these limits.
    float getMinPixelsPerSecond() const;
    float getMinPixelsPerSemitone() const;
    void setPixelsPerSecond(float pps, bool keepCursorInPlace);
    void setPixelsPerSemitone(float ppst, float anchorY);
    void setScrollX(double x);
    void setScrollY(double y);
    void updateScrollBars();
    void fitPitchRangeToView(float low, float high);
    void centerOnPitchRange(float low, float high);
    bool centerOnCurrentPitchRange();
    void setHorizontalScrollBarVisible(bool visible);
    float getPixelsPerSecond() const { return pixelsPerSecond; }
    float getPixelsPerSemitone() const { return pixelsPerSemitone; }
    double getScrollX() const { return scrollX; }
    double getScrollY() const { return scrollY; }
    const CoordinateMapper& getCoordinateMapper() const { return *coordinateMapper; }

    // Settings mirrored into the bound project.
    void setScaleMode(ScaleMode mode);
    void setScaleRootNote(int root);
    void setShowScaleColors(bool show);
    void setSnapToSemitoneDrag(bool snap);
    void setPitchReferenceHz(int hz);
    void setDoubleClickSnapMode(DoubleClickSnapMode mode);
    void setTimelineDisplayMode(TimelineDisplayMode mode);
    void setTimelineBeatSignature(int numerator, int denominator);
    void setTimelineTempoBpm(double bpm);
    void setTimelineGridDivision(TimelineGridDivision division);
    void setTimelineSnapCycle(bool snap);
    void setScaleRootPreview(std::optional<int> root);
    void setScaleModePreview(std::optional<ScaleMode> mode);
    ScaleMode getEffectiveScaleMode() const;
    int getEffectiveScaleRoot() const;
    void setCursorTime(double seconds);
    double getCursorTime() const { return cursorTime; }

    // Timeline grid.
    static int normaliseBeatDenominator(int denominator);
    double getTimelineQuarterNoteSeconds() const;
    double getTimelineBeatSeconds() const;
    double getTimelineBarSeconds() const;
    double getTimelineGridSeconds() const;
    bool shouldSnapCycleToGrid() const;
    double snapTimeToTimelineGrid(double seconds) const;

    void invalidateWaveformCache();
    void invalidateBasePitchCache();
    void updatePitchToolHandlesFromSelection();
    void beginLiveRecordingWaveform(double sampleRate, double timelineStartSeconds);
    void appendLiveRecordingWaveform(const juce::AudioBuffer<float>& block);

    // The note under the pointer, held by id so that inserting or erasing notes cannot leave it
    // dangling; a note that is gone reads as none.
    Note* getHoveredNote() const;
    void setHoveredNote(Note* note);

    // Note preview and keyboard nudge.
    juce::Rectangle<float> getPreviewButtonBounds(const Note& note) const;
    juce::Rectangle<int> getPreviewButtonLocalBounds(const Note& note) const;
    juce::Rectangle<float> getPreviewHoverBounds(const Note& note) const;
    Note* findPreviewButtonNoteAt(float x, float y) const;
    void triggerPreviewForNote(Note& note);
    void setPreviewPlaybackState(bool playing, int startFrame, int endFrame);
    void setPreviewPlaybackPosition(double seconds);
    bool isPreviewPlaying() const { return previewPlaying; }
    int getPreviewStartFrame() const { return previewStartFrame; }
    int getPreviewEndFrame() const { return previewEndFrame; }
    double getPreviewPosition() const { return previewPosition; }
    bool nudgeSelectedNotesBySemitones(int semitones);
    void reapplyBasePitchForNote(Note* note);
    juce::Component& getPreviewButton();
    juce::Point<int> getPreviewButtonSize() const { return { previewButtonWidth, previewButtonHeight }; }

    // Input routing.
    bool isCanvasPoint(const juce::MouseEvent& e) const;
    static bool isModifierZoomDrag(const juce::MouseEvent& e) { return e.mods.isAltDown(); }
    void applyModifierZoomDrag(const juce::MouseEvent& e);
    bool isZoomDragActive() const { return zoomDragActive; }
    // Drag repaints are paced on the 32-bit millisecond counter, read through this clock so that
    // tests can set the time; an empty function puts the real counter back.
    using DragClock = std::function<juce::uint32()>;
    void setDragClock(DragClock clock);
    juce::uint32 getLastDragRepaintMs() const { return lastDragRepaintMs; }
    void cancelDrawing();
    // Abandons every running edit gesture of any mode and puts back what it changed, so that a
    // history step or a mode switch never meets a half-done edit; the rest of the drag and its
    // release then do nothing.
    void cancelRunningGestures();
    // True while an edit gesture shows its edit in the project's curves before it is committed (a
    // note, several notes, a pitch tool or a stroke being dragged).
    bool isPreviewingAnEdit() const;
    bool isHorizontalScrollBarVisible() const { return horizontalScrollBarVisible; }
    juce::ScrollBar& getHorizontalScrollBar() { return horizontalScrollBar; }
    juce::ScrollBar& getVerticalScrollBar() { return verticalScrollBar; }

    // Painting passes, also used one by one.
    void drawGrid(juce::Graphics& g, bool drawRows, bool drawLines);
    void drawAudioSourceRegionOverlay(juce::Graphics& g);
    void drawLoopOverlay(juce::Graphics& g);
    void drawGameChunksDebugOverlay(juce::Graphics& g);
    void drawGameValuesDebugOverlay(juce::Graphics& g);
    void drawNotes(juce::Graphics& g, NoteRenderPass pass);
    void drawPitchCurves(juce::Graphics& g);
    void drawSelectionRect(juce::Graphics& g);
    void drawTimeline(juce::Graphics& g);
    void drawLoopTimeline(juce::Graphics& g);
    void drawPianoKeys(juce::Graphics& g);
    void drawBackgroundWaveform(juce::Graphics& g, const juce::Rectangle<int>& area);
    // Paints take what did not change since the last frame from images (on by default); off, every
    // pass is drawn. Both give the same pixels.
    void setPaintCacheEnabled(bool enabled);
    bool isPaintCacheEnabled() const { return paintCacheEnabled; }
    // How much of the last paint's canvas came from images: 0 none, 1 the backdrop, 2 the note
    // bodies too, 3 the pitch curves too.
    int getCanvasLayersUsedByLastPaint() const;

    void setEditMode(EditMode mode);
    EditMode getEditMode() const { return editMode; }
    InteractionHandler* getCurrentHandler() const { return currentHandler; }
    SelectHandler& getSelectHandler() { return *selectHandler; }
    LoopDragHandler& getLoopHandler() { return *loopHandler; }
    DrawHandler& getDrawHandler() { return *drawHandler; }
    SplitHandler& getSplitHandler() { return *splitHandler; }
    NoteSplitter& getNoteSplitter() { return *noteSplitter; }
    PitchEditor& getPitchEditor() { return *pitchEditor; }
    BoxSelector& getBoxSelector() { return *boxSelector; }
    PitchToolHandles& getPitchToolHandles() { return *pitchToolHandles; }
    PitchToolController& getPitchToolController() { return *pitchToolController; }
    PianoRollInteractionContext& getInteractionContext() { return *interactionContext; }
    int getHoveredHandleIndex() const { return hoveredHandleIndex; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void mouseMagnify(const juce::MouseEvent& e, float scale) override;
    void scrollBarMoved(juce::ScrollBar* bar, double newRangeStart) override;
    bool keyPressed(const juce::KeyPress& key) override;
    bool keyPressed(const juce::KeyPress& key, juce::Component* originatingComponent) override;

    // Display flags the main view writes directly from its settings.
    bool showDeltaPitch = true;
    bool showBasePitch = false;
    bool showSegmentsDebug = false;
    bool showGameValuesDebug = false;
    bool showUvInterpolationDebug = false;
    bool showActualF0Debug = false;

private:
    friend class PianoRollInteractionContext;

    void updatePreviewButtonBounds();
    void dropRunningGestures();
    void mirrorZoomAndScroll();
    double clampScrollX(double x) const;
    double clampScrollY(double y, float ppst, int visibleHeight) const;
    float getAudioLengthSeconds() const;
    bool isEditGestureRunning() const;
    juce::uint32 readDragClock() const;
    void zoomHorizontallyAround(float newPixelsPerSecond, float anchorX);
    void widenF0DirtyRange(int lowestStart, int highestEnd);
    std::optional<LoopRange> loopRangeToShow() const;
    bool contentPointOnPreviewButton(float cx, float cy) const;

    // The paint passes in groups, and the digests that tell when a group's image is out of date.
    juce::Rectangle<int> getCanvasArea() const;
    juce::Point<int> getContentOrigin() const;
    void paintFromLayers(juce::Graphics& g);
    void paintChrome(juce::Graphics& g);
    void paintBackdrop(juce::Graphics& g);
    void paintNoteBodies(juce::Graphics& g);
    void paintHoveredNote(juce::Graphics& g);
    void paintPitchCurves(juce::Graphics& g);
    void paintCanvasOverlays(juce::Graphics& g);
    void paintPlayhead(juce::Graphics& g);
    void paintFrame(juce::Graphics& g);
    uint64_t backdropDigest() const;
    uint64_t noteBodiesDigest(uint64_t backdropKey) const;
    uint64_t pitchCurvesDigest(uint64_t bodiesKey) const;
    uint64_t rulerDigest() const;
    uint64_t keysDigest() const;

    Project* project = nullptr;
    PitchUndoManager* undoManager = nullptr;

    std::unique_ptr<CoordinateMapper> coordinateMapper;
    std::unique_ptr<PianoKeysRenderer> keysRenderer;
    std::unique_ptr<GridRenderer> gridRenderer;
    std::unique_ptr<TimelineRenderer> timelineRenderer;
    std::unique_ptr<WaveformBackgroundRenderer> waveformRenderer;
    std::unique_ptr<NoteRenderer> noteRenderer;
    std::unique_ptr<PitchCurveRenderer> pitchCurveRenderer;
    std::unique_ptr<PitchEditor> pitchEditor;
    std::unique_ptr<BoxSelector> boxSelector;
    std::unique_ptr<NoteSplitter> noteSplitter;
    std::unique_ptr<PitchToolHandles> pitchToolHandles;
    std::unique_ptr<PitchToolController> pitchToolController;
    std::unique_ptr<PianoRollInteractionContext> interactionContext;
    std::unique_ptr<LoopDragHandler> loopHandler;
    std::unique_ptr<SelectHandler> selectHandler;
    std::unique_ptr<DrawHandler> drawHandler;
    std::unique_ptr<SplitHandler> splitHandler;
    InteractionHandler* currentHandler = nullptr;

    int hoveredHandleIndex = -1;
    float pixelsPerSecond = 100.0f;
    float pixelsPerSemitone = 45.0f;
    double cursorTime = 0.0;
    double scrollX = 0.0;
    double scrollY = 0.0;
    EditMode editMode = EditMode::Select;
    bool showScaleColors = true;
    bool snapToSemitoneDrag = false;
    int pitchReferenceHz = 440;
    DoubleClickSnapMode doubleClickSnapMode = DoubleClickSnapPitchCenter;
    TimelineDisplayMode timelineDisplayMode = TimelineDisplayBarsBeats;
    int timelineBeatNumerator = 4;
    int timelineBeatDenominator = 4;
    double timelineTempoBpm = 120.0;
    TimelineGridDivision timelineGridDivision = TimelineGridQuarter;
    bool timelineSnapCycle = false;
    ScaleMode scaleMode = ScaleModeNone;
    int scaleRootNote = -1;
    std::optional<int> scaleRootPreview;
    std::optional<ScaleMode> scaleModePreview;

    uint64_t hoveredNoteId = 0;
    std::unique_ptr<Button> previewButton;
    int previewButtonWidth = 28;
    int previewButtonHeight = 28;
    bool previewPlaying = false;
    int previewStartFrame = 0;
    int previewEndFrame = 0;
    double previewPosition = 0.0;

    double liveRecordingSampleRate = 0.0;
    double liveRecordingDuration = 0.0;
    juce::ScrollBar horizontalScrollBar { false };
    juce::ScrollBar verticalScrollBar { true };
    bool horizontalScrollBarVisible = true;
    DragClock dragClock;
    juce::uint32 lastDragRepaintMs = 0;
    bool zoomDragActive = false;
    juce::Point<float> zoomDragLastPosition;

    std::unique_ptr<RollPaintLayers> paintLayers;
    bool paintCacheEnabled = true;
    // Bumped when the audio under the roll changes in ways the digests cannot see.
    uint64_t paintGeneration = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PianoRollComponent)
};
