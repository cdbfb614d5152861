// The piano roll's display settings (scale, snap, reference pitch, timeline) and the
// timeline grid they define.

#include "pianoroll/PianoRollComponent.h"

#include "model/Project.h"
#include "pianoroll/PitchEditor.h"

#include <algorithm>
#include <cmath>

namespace
{
// A display setting is kept in the take as well, so that it is saved with it: a change there marks
// the take modified.
template <typename Field, typename Value>
void storeInTake(Project* project, Field Project::*field, const Value& value)
{
    // Setting a value the take already holds doesn't mark it modified.
    if (project != nullptr && project->*field != value)
    {
        project->*field = value;
        project->setModified(true);
    }
}
} // namespace

// ---------------------------------------------------------------------------------------------
// Settings

void PianoRollComponent::setScaleMode(ScaleMode mode)
{
    // Choosing the current mode still has work to do while a preview is showing: the preview must
    // be cleared, or it would go on hiding the setting.
    if (mode == scaleMode && !scaleModePreview.has_value())
        return;
    scaleMode = mode;
    scaleModePreview.reset();
    storeInTake(project, &Project::scaleMode, mode);
    repaint();
}

void PianoRollComponent::setScaleRootNote(int root)
{
    // Any negative root becomes -1. Values above 11 are held at 11 and not wrapped, so 14 gives 11
    // and not 2.
    root = root < 0 ? -1 : std::min(root, 11);
    if (root == scaleRootNote && !scaleRootPreview.has_value())
        return;
    scaleRootNote = root;
    scaleRootPreview.reset();
    storeInTake(project, &Project::scaleRootNote, root);
    repaint();
}

void PianoRollComponent::setShowScaleColors(bool show)
{
    if (show == showScaleColors)
        return;
    showScaleColors = show;
    storeInTake(project, &Project::showScaleColors, show);
    repaint();
}

void PianoRollComponent::setSnapToSemitoneDrag(bool snap)
{
    if (snap == snapToSemitoneDrag)
        return;
    snapToSemitoneDrag = snap;
    // The pitch editor keeps its own copy of this flag, so both have to change together.
    pitchEditor->setSnapToSemitones(snap);
    storeInTake(project, &Project::snapToSemitones, snap);
}

void PianoRollComponent::setPitchReferenceHz(int hz)
{
    // Limited before the comparison, so 500 and then 600 both mean 480 and the second call does
    // nothing.
    hz = juce::jlimit(380, 480, hz);
    if (hz == pitchReferenceHz)
        return;
    pitchReferenceHz = hz;
    storeInTake(project, &Project::pitchReferenceHz, hz);
}

void PianoRollComponent::setDoubleClickSnapMode(DoubleClickSnapMode mode)
{
    if (mode == doubleClickSnapMode)
        return;
    doubleClickSnapMode = mode;
    storeInTake(project, &Project::doubleClickSnapMode, mode);
}

void PianoRollComponent::setTimelineDisplayMode(TimelineDisplayMode mode)
{
    if (mode == timelineDisplayMode)
        return;
    timelineDisplayMode = mode;
    storeInTake(project, &Project::timelineDisplayMode, mode);
    repaint();
}

// Nearest power of two from 1 to 32, a tie going up: 5 gives 4, 6 gives 8, and 0 or less gives 1.
// The result is never zero, which getTimelineBeatSeconds relies on when it divides.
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
    // Both halves of the signature are compared and written together, so a change to either marks
    // the take once.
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
    // Compared with a tolerance, so rounding noise in the tempo neither marks the take modified
    // nor repaints.
    if (std::abs(bpm - timelineTempoBpm) < 1.0e-6)
        return;
    timelineTempoBpm = bpm;
    storeInTake(project, &Project::timelineTempoBpm, bpm);
    repaint();
}

void PianoRollComponent::setTimelineGridDivision(TimelineGridDivision division)
{
    if (division == timelineGridDivision)
        return;
    timelineGridDivision = division;
    const int value = (int) division;
    // The take receives listed divisions only, with TimelineGridQuarter for anything else. The
    // component keeps the value as given, and getTimelineGridSeconds treats an unlisted one as a
    // quarter note.
    const auto stored = (value == 1 || value == 2 || value == 4 || value == 8 || value == 16 || value == 32)
                            ? division
                            : TimelineGridQuarter;
    storeInTake(project, &Project::timelineGridDivision, stored);
    repaint();
}

void PianoRollComponent::setTimelineSnapCycle(bool snap)
{
    if (snap == timelineSnapCycle)
        return;
    timelineSnapCycle = snap;
    storeInTake(project, &Project::timelineSnapCycle, snap);
}

// A preview overrides the setting on screen without touching the take. An empty optional ends it,
// whereas -1 is a preview value in its own right.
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
    // Two empty optionals compare equal, so ending a preview that isn't there costs no repaint.
    if (mode == scaleModePreview)
        return;
    scaleModePreview = mode;
    repaint();
}

// A preview wins while it is set, otherwise the stored setting applies.
ScaleMode PianoRollComponent::getEffectiveScaleMode() const { return scaleModePreview.value_or(scaleMode); }
int PianoRollComponent::getEffectiveScaleRoot() const { return scaleRootPreview.value_or(scaleRootNote); }

void PianoRollComponent::setCursorTime(double seconds)
{
    if (std::abs(seconds - cursorTime) < 1.0e-4)
        return;
    // Reads cursorTime at the moment of the call, so it must run once before the assignment, to
    // erase the old line, and once after, to draw the new one. A cursor at x 200 repaints 198 to
    // 203; one beyond the right edge gives zero width.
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
    // 240 / bpm is the length of a whole note, divided by the beat unit: at 120 bpm an eighth
    // lasts 0.25 s.
    return (240.0 / juce::jlimit(20.0, 300.0, timelineTempoBpm)) / normaliseBeatDenominator(timelineBeatDenominator);
}

double PianoRollComponent::getTimelineBarSeconds() const
{
    // 6/8 at 120 bpm gives 6 * 0.25 = 1.5 s.
    return getTimelineBeatSeconds() * std::max(timelineBeatNumerator, 1);
}

double PianoRollComponent::getTimelineGridSeconds() const
{
    double factor = 1.0;
    // Factors are in quarter notes, so 16 at 120 bpm gives 0.5 * 0.25 = 0.125 s.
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
    // Snapping needs the bars and beats display as well as the switch. The lower bound on the step
    // keeps the division in snapTimeToTimelineGrid valid.
    return timelineDisplayMode == TimelineDisplayBarsBeats && timelineSnapCycle && getTimelineGridSeconds() > 1.0e-6;
}

double PianoRollComponent::snapTimeToTimelineGrid(double seconds) const
{
    if (shouldSnapCycleToGrid())
    {
        const double step = getTimelineGridSeconds();
        // Goes to the nearest grid line, halves moving away from zero: with a step of 0.5, 1.2
        // becomes 1.0 and 1.25 becomes 1.5.
        seconds = step * std::round(seconds / step);
    }
    // Applies without snapping too, so the result is never before the start of the timeline.
    return std::max(seconds, 0.0);
}
