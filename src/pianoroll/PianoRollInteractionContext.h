// What the interaction handlers reach of the piano roll. It holds references to the roll's own
// fields and parts, never copies, so a handler always sees the current zoom, project and settings.
#pragma once

#include "model/ModelTypes.h"
#include "pianoroll/LoopRange.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class BoxSelector;
struct CoordinateMapper;
class Note;
class PianoRollComponent;
class PitchEditor;
class PitchToolController;
class PitchToolHandles;
class PitchUndoManager;
class Project;

class PianoRollInteractionContext
{
public:
    explicit PianoRollInteractionContext(PianoRollComponent& roll);

    Project*& project;
    PitchUndoManager*& undoManager;
    std::unique_ptr<CoordinateMapper>& coordinateMapper;
    std::unique_ptr<PitchEditor>& pitchEditor;
    std::unique_ptr<BoxSelector>& boxSelector;
    // The note splitter joins here with Split mode.
    std::unique_ptr<PitchToolHandles>& pitchToolHandles;
    std::unique_ptr<PitchToolController>& pitchToolController;
    int& hoveredHandleIndex;
    float& pixelsPerSecond;
    float& pixelsPerSemitone;
    double& scrollX;
    bool& snapToSemitoneDrag;
    int& pitchReferenceHz;
    ScaleMode& scaleMode;
    int& scaleRootNote;
    DoubleClickSnapMode& doubleClickSnapMode;
    // Shared with the roll so that handlers pace their drag repaints on the same 16 ms clock.
    juce::uint32& lastDragRepaintMs;
    std::function<void(Note*)>& onNoteSelected;
    std::function<void()>& onPitchEdited;
    std::function<void()>& onPitchEditFinished;
    std::function<void(const LoopRange&)>& onLoopRangeChanged;
    PianoRollComponent& component;

    float timeToX(double seconds) const;
    double xToTime(float x) const;
    float midiToY(float midi) const;
    float yToMidi(float y) const;

    std::vector<Note*> getSelectedNotes() const;
    Note* findNoteAt(float x, float y) const;
    void repaint();
    void setMouseCursor(const juce::MouseCursor& cursor);
    double snapTimeToTimelineGrid(double seconds) const;
    void updatePitchToolHandlesFromSelection();
    void invalidateWaveformCache();
    void invalidateBasePitchCache();

    // The roll's drag-repaint pacing on its drag clock: repaints and stamps the shared time when
    // 16 ms have passed (an unsigned difference, so the counter's wrap does not stop it).
    void repaintPaced();
};
