/*
 * Gives interaction handlers one object through which to read and change the piano roll. State is
 * reached through references bound once in the constructor, while conversions, hit tests, repaints
 * and cache invalidation are forwarded to the component. Handlers and roll thus share one mapping
 * and one set of values, and a write through the context changes the roll itself.
 */
#include "pianoroll/PianoRollInteractionContext.h"

#include "pianoroll/PianoRollComponent.h"

// Binding reads no values, so the roll's pointers may still be null or be replaced later; check
// them at the time of use. The references cannot be rebound, so the roll must outlive this object.
PianoRollInteractionContext::PianoRollInteractionContext(PianoRollComponent& roll)
    : project(roll.project),
      undoManager(roll.undoManager),
      coordinateMapper(roll.coordinateMapper),
      pitchEditor(roll.pitchEditor),
      boxSelector(roll.boxSelector),
      pitchToolHandles(roll.pitchToolHandles),
      pitchToolController(roll.pitchToolController),
      hoveredHandleIndex(roll.hoveredHandleIndex),
      pixelsPerSecond(roll.pixelsPerSecond),
      pixelsPerSemitone(roll.pixelsPerSemitone),
      scrollX(roll.scrollX),
      snapToSemitoneDrag(roll.snapToSemitoneDrag),
      pitchReferenceHz(roll.pitchReferenceHz),
      scaleMode(roll.scaleMode),
      scaleRootNote(roll.scaleRootNote),
      doubleClickSnapMode(roll.doubleClickSnapMode),
      lastDragRepaintMs(roll.lastDragRepaintMs),
      onNoteSelected(roll.onNoteSelected),
      onPitchEdited(roll.onPitchEdited),
      onPitchEditFinished(roll.onPitchEditFinished),
      onLoopRangeChanged(roll.onLoopRangeChanged),
      component(roll)
{
}

float PianoRollInteractionContext::timeToX(double seconds) const { return component.timeToX(seconds); }
double PianoRollInteractionContext::xToTime(float x) const { return component.xToTime(x); }
float PianoRollInteractionContext::midiToY(float midi) const { return component.midiToY(midi); }
float PianoRollInteractionContext::yToMidi(float y) const { return component.yToMidi(y); }

std::vector<Note*> PianoRollInteractionContext::getSelectedNotes() const { return component.getSelectedNotes(); }
Note* PianoRollInteractionContext::findNoteAt(float x, float y) const { return component.findNoteAt(x, y); }
void PianoRollInteractionContext::repaint() { component.repaint(); }
void PianoRollInteractionContext::setMouseCursor(const juce::MouseCursor& cursor) { component.setMouseCursor(cursor); }

double PianoRollInteractionContext::snapTimeToTimelineGrid(double seconds) const
{
    return component.snapTimeToTimelineGrid(seconds);
}

void PianoRollInteractionContext::updatePitchToolHandlesFromSelection() { component.updatePitchToolHandlesFromSelection(); }
void PianoRollInteractionContext::invalidateWaveformCache() { component.invalidateWaveformCache(); }
void PianoRollInteractionContext::invalidateBasePitchCache() { component.invalidateBasePitchCache(); }

void PianoRollInteractionContext::repaintPaced()
{
    const auto now = component.readDragClock();
    // Unsigned subtraction carries across the wrap: a stamp of 4294967290 and a clock of 10 differ
    // by 16, so the repaint goes ahead. Calls that come sooner are dropped, not queued, so a final
    // state that must appear needs a plain repaint().
    if ((juce::uint32) (now - lastDragRepaintMs) >= 16)
    {
        component.repaint();
        // Stamped only when a repaint was made; stamping dropped calls would let a fast drag hold
        // off repainting for as long as it lasts.
        lastDragRepaintMs = now;
    }
}
