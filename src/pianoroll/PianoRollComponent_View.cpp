// The piano roll's view state: content coordinates, zoom and scroll limits, the scroll bars
// and the layout of its children.

#include "pianoroll/PianoRollComponent.h"

#include "model/Project.h"

#include <algorithm>
#include <cmath>
#include <limits>

// ---------------------------------------------------------------------------------------------
// Coordinates

juce::Point<float> PianoRollComponent::componentToContent(juce::Point<float> p) const
{
    // The view's origin lies right of the keys and below the header, so a point at exactly
    // (keysWidth, headerHeight) maps to (scrollX, scrollY).
    return { (float) (scrollX + (p.x - keysWidth)), (float) (scrollY + (p.y - headerHeight)) };
}

// The note boxes come from zoom alone, without scroll, so x and y must be content coordinates such
// as componentToContent returns. Where boxes overlap, the first note in project order wins. The
// pointer refers to the element inside project->notes, so do not keep it across changes to that
// list.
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

// Zero stands for no project, no samples or no valid sample rate, so test for a positive length
// before dividing by it.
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
    // While liveRecordingDuration is ahead of the stored audio, the longer value lets the view
    // scroll past the end of the waveform.
    return std::max((double) getAudioLengthSeconds(), liveRecordingDuration);
}

// The 38 is repeated in getMinPixelsPerSecond, resized and PianoRollWorkspaceView::makeViewState;
// change them together, or the scroll limits, the bar and the overview disagree on the width.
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
    // The minimum is the zoom at which the audio just fills the visible width: a width of 1038
    // leaves 1000 pixels, so 10 seconds give 100 pixels per second, unless the floor is higher.
    // The width test keeps at least one pixel to divide.
    if (project != nullptr && getWidth() >= 39 && length > 0.0f)
        minimum = std::max((float) (getWidth() - 38) / length, minPixelsPerSecondFloor);
    // A take shorter than the canvas at the largest zoom would push the minimum past the maximum.
    return std::min(minimum, maxPixelsPerSecond);
}

float PianoRollComponent::getMinPixelsPerSemitone() const
{
    const int h = getVisibleContentHeight();
    // At this zoom all rowCount rows just fill the height. Showing or hiding the horizontal bar
    // therefore shifts this minimum too.
    const float v = h < 1 ? minPixelsPerSemitoneFloor : (float) h / (float) rowCount;
    return std::max(v, minPixelsPerSemitoneFloor);
}

double PianoRollComponent::clampScrollX(double x) const
{
    const double width = getTimelineDuration() * pixelsPerSecond;
    // Content of 1000 pixels in a 600 pixel view scrolls from 0 to 400; content narrower than the
    // view is pinned at 0.
    return juce::jlimit(0.0, std::max(width - getVisibleContentWidth(), 0.0), x);
}

// Zoom and height are parameters, not read from the fields, so that a caller can clamp against the
// values it is about to use.
double PianoRollComponent::clampScrollY(double y, float ppst, int visibleHeight) const
{
    return juce::jlimit(0.0, std::max((double) rowCount * ppst - visibleHeight, 0.0), y);
}

// This does not call onZoomChanged; callers that want it reported do so afterwards, as
// PianoRollWorkspaceView does.
void PianoRollComponent::setPixelsPerSecond(float pps, bool keepCursorInPlace)
{
    const float clamped = juce::jlimit(getMinPixelsPerSecond(), maxPixelsPerSecond, pps);
    if (std::abs(clamped - pixelsPerSecond) < 0.01f)
        return;
    if (keepCursorInPlace)
    {
        // Shifting the scroll by the cursor's own movement in content keeps it still on screen.
        // With the cursor at 4 s, scroll 300 and zoom 100 to 150, the result is 300 - 400 + 600 =
        // 500, and the cursor stays 100 pixels in. Only the lower bound is applied here;
        // updateScrollBars applies the upper one.
        const float moved = (float) scrollX - (float) cursorTime * pixelsPerSecond + (float) cursorTime * clamped;
        scrollX = std::max(moved, 0.0f);
    }
    // Store the zoom before updateScrollBars, which computes the content width from it.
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
    // The anchor is measured from the top of the visible rows, and a negative anchorY selects
    // their middle.
    const float anchor = juce::jlimit(0.0f, (float) h, anchorY < 0.0f ? h * 0.5f : anchorY);
    // This needs the old zoom, so it must run before the assignment below. Going from 20 to 40
    // with anchor 100 and scroll 300 gives 40 * 400 / 20 - 100 = 700, which leaves the same pitch
    // under the anchor.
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
    // Unlike updateScrollBars, this keeps JUCE's default notification, so the bar's listeners hear
    // of the move.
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

// Call this after a change of zoom, size or duration. It clamps only scrollX; the methods that
// change the vertical zoom clamp scrollY beforehand.
void PianoRollComponent::updateScrollBars()
{
    if (project == nullptr)
        return;
    const double width = pixelsPerSecond * std::max((double) getAudioLengthSeconds(), liveRecordingDuration);
    const int visibleWidth = getVisibleContentWidth();
    scrollX = juce::jlimit(0.0, std::max(width - visibleWidth, 0.0), scrollX);
    mirrorZoomAndScroll();
    // Limits go in before the current range, because a JUCE scroll bar constrains its range to the
    // limits it already has. Notifications are off so that this does not come back through
    // scrollBarMoved.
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
    // Both end rows count, hence the added 1: pitches 48 to 59 take 12 rows, so a height of 600
    // gives 50 pixels per semitone before the zoom limits apply.
    const float ppst = (float) h / std::max(high - low + 1.0f, 1.0f);
    pixelsPerSemitone = juce::jlimit(std::max((float) h / rowCount, minPixelsPerSemitoneFloor), maxPixelsPerSemitone, ppst);
    scrollY = clampScrollY((90.0 - low) * pixelsPerSemitone - h, pixelsPerSemitone, h);
    mirrorZoomAndScroll();
    updateScrollBars();
    updatePreviewButtonBounds();
    repaint();
}

// Only the scroll changes here, not the zoom. Near the top or bottom of the keyboard the clamp
// wins and the range sits off centre.
void PianoRollComponent::centerOnPitchRange(float low, float high)
{
    const int h = getHeight() - 8;
    scrollY = clampScrollY((highestMidi - (low + high) / 2.0) * pixelsPerSemitone - h / 2.0, pixelsPerSemitone, h);
    mirrorZoomAndScroll();
    verticalScrollBar.setCurrentRangeStart(scrollY);
    updatePreviewButtonBounds();
    repaint();
}

// Returns false and leaves the view alone when there is no project or it holds nothing but rests.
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
        // The deltas are added to the note's own pitch, so a bend beyond the note's row widens the
        // range.
        for (float d : note.deltaPitch)
        {
            low = std::min(low, p + d);
            high = std::max(high, p + d);
        }
    }
    if (!found)
        return false;
    // One semitone of padding on both sides: a single flat note at 60 gives 59 to 61.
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
    // The flag must change before resized, which reads it for the layout and, through
    // getVisibleContentHeight, for the vertical range.
    horizontalScrollBarVisible = visible;
    horizontalScrollBar.setVisible(visible);
    resized();
    repaint();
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
        // The bar already keeps this within the limits set by updateScrollBars. Vertical moves are
        // not reported through onScrollChanged.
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
    // Runs after the bounds are set, so that ranges and scrollX match the new size.
    updateScrollBars();
    updatePreviewButtonBounds();
}
