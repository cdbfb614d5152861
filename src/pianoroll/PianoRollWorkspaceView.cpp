/*
 * Lays out the piano roll with its overview strip and floating controls, and keeps them in
 * agreement. User input goes to the roll's setters first and then to the roll's callbacks, while
 * tick copies the resulting zoom back into the sliders silently. The strip is driven by
 * overviewProgress: updateOverviewVisibility starts a run, animationStep advances it and resized
 * turns it into bounds. The roll's horizontal scroll bar and the strip stand in for each other, so
 * the bar returns only once the strip has fully closed.
 */
#include "pianoroll/PianoRollWorkspaceView.h"

#include "model/Project.h"
#include "pianoroll/PianoRollComponent.h"

#include <BinaryData.h>

#include <algorithm>
#include <cmath>

namespace
{
// An unknown name or empty resource yields a null image, so the decoder is never given a null
// pointer.
juce::Image loadEmbeddedImage(const char* name)
{
    int size = 0;
    if (const char* data = BinaryData::getNamedResource(name, size); data != nullptr && size > 0)
        return juce::ImageFileFormat::loadFrom(data, (size_t) size);
    return {};
}
} // namespace

// The roll is held by reference and must outlive this view.
PianoRollWorkspaceView::PianoRollWorkspaceView(PianoRollComponent& rollToFrame)
    : roll(rollToFrame), clock([] { return juce::Time::getMillisecondCounter(); })
{
    rollCard.padding = 0;
    rollCard.cornerRadius = 0.0f;
    rollCard.borderColour = juce::Colours::transparentBlack;
    rollCard.setContentComponent(&roll);

    overviewCard.padding = 0;
    overviewCard.cornerRadius = 0.0f;
    overviewCard.backgroundColour = juce::Colour(0xff191717);
    overviewCard.borderColour = juce::Colour(0xff0d0b0b);
    overviewCard.setContentComponent(&overview);
    overview.setDrawBorder(false);

    // The overview asks for the state through this callback, so nothing has to be pushed to it
    // when the roll scrolls or zooms.
    overview.getViewState = [this] { return makeViewState(); };
    overview.onScrollRequested = [this](double x) {
        roll.setScrollX(x);
        if (roll.onScrollChanged)
            roll.onScrollChanged(x);
    };
    overview.onZoomRequested = [this](float pps) {
        // False means the scroll does not follow the cursor. The roll may limit the requested
        // zoom, so the callback reports the value read back from it.
        roll.setPixelsPerSecond(pps, false);
        if (roll.onZoomChanged)
            roll.onZoomChanged(roll.getPixelsPerSecond());
    };

    horizontalZoomSlider.setSliderStyle(juce::Slider::LinearHorizontal);
    horizontalZoomSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    horizontalZoomSlider.setLookAndFeel(&zoomSliderLookAndFeel);
    horizontalZoomSlider.setRange(20.0, 500.0, 0.1);
    horizontalZoomSlider.setValue(roll.getPixelsPerSecond(), juce::dontSendNotification);
    horizontalZoomSlider.onValueChange = [this] {
        // True keeps the cursor in place on screen. The roll's own minimum can lie above the
        // slider's value; tick then moves the slider to the zoom really in use.
        roll.setPixelsPerSecond((float) horizontalZoomSlider.getValue(), true);
        if (roll.onZoomChanged)
            roll.onZoomChanged(roll.getPixelsPerSecond());
    };

    verticalZoomSlider.setSliderStyle(juce::Slider::LinearVertical);
    verticalZoomSlider.setTextBoxStyle(juce::Slider::NoTextBox, false, 0, 0);
    verticalZoomSlider.setLookAndFeel(&zoomSliderLookAndFeel);
    verticalZoomSlider.setRange(8.0, 120.0, 0.1);
    verticalZoomSlider.setValue(roll.getPixelsPerSemitone(), juce::dontSendNotification);
    verticalZoomSlider.onValueChange = [this] {
        const int scrollBar = roll.isHorizontalScrollBarVisible() ? PianoRollComponent::scrollBarThickness : 0;
        // Matches the roll's getVisibleContentHeight, so half of it anchors the zoom at the middle
        // of the visible rows.
        const int visible = std::max(roll.getHeight() - PianoRollComponent::headerHeight - scrollBar, 0);
        roll.setPixelsPerSemitone((float) verticalZoomSlider.getValue(), (float) visible / 2.0f);
    };

    autoZoomButton.setImage(loadEmbeddedImage("autozoom_png"));
    autoZoomButton.onClick = [this] {
        if (onAutoZoom)
            onAutoZoom();
    };
    overviewToggle.setImage(loadEmbeddedImage("thumbnail_png"));
    // The click flips the state before onClick runs, so the handler reads the new state.
    overviewToggle.setClickingTogglesState(true);
    overviewToggle.setToggleState(false, juce::dontSendNotification);
    overviewToggle.onClick = [this] {
        showOverview = overviewToggle.getToggleState();
        updateOverviewVisibility();
    };

    // Later children are drawn in front, so the order matters: the cards come first, then the
    // slider backgrounds, then the controls on top of them.
    for (juce::Component* child : std::initializer_list<juce::Component*> {
             &rollCard, &overviewCard, &horizontalSliderBackground, &verticalSliderBackground, &autoZoomButton,
             &overviewToggle, &horizontalZoomSlider, &verticalZoomSlider })
        addAndMakeVisible(child);
    // This has to follow the loop, which makes every child it adds visible.
    overviewCard.setVisible(false);
    overview.setVisible(false);
    roll.setHorizontalScrollBarVisible(true);
    startTimer(timerPeriodMs);
}

PianoRollWorkspaceView::~PianoRollWorkspaceView()
{
    // JUCE expects no component to be using a LookAndFeel when it is deleted, so both sliders let
    // go of the shared one before the members are destroyed.
    horizontalZoomSlider.setLookAndFeel(nullptr);
    verticalZoomSlider.setLookAndFeel(nullptr);
}

// Replace the clock only while no animation runs, since animationStartMs was read from the old
// one. The function must not be empty, because it is called without a check.
void PianoRollWorkspaceView::setClock(std::function<juce::uint32()> newClock)
{
    clock = std::move(newClock);
}

OverviewPanel::ViewState PianoRollWorkspaceView::makeViewState() const
{
    OverviewPanel::ViewState state;
    if (const auto* project = roll.getProject();
        project != nullptr && project->audioData.waveform.getNumSamples() > 0 && project->audioData.sampleRate > 0)
        state.duration = (double) ((float) project->audioData.waveform.getNumSamples()
                                   / (float) project->audioData.sampleRate);
    state.cursorTime = roll.getCursorTime();
    state.scrollX = roll.getScrollX();
    state.pixelsPerSecond = roll.getPixelsPerSecond();
    state.visibleWidth = std::max(roll.getWidth(), 38) - 38;
    return state;
}

void PianoRollWorkspaceView::setProject(Project* project)
{
    overview.setProject(project);
}

void PianoRollWorkspaceView::refreshOverview()
{
    if (showOverview)
        overview.invalidateCache();
}

void PianoRollWorkspaceView::setShowSegmentsDebug(bool show)
{
    overview.setShowSegmentsDebug(show);
}

void PianoRollWorkspaceView::updateOverviewVisibility()
{
    // Starting from the present progress lets a click in mid-run reverse without a jump: closing
    // at 0.4 runs from 0.4 to 0, again over the full animationMs.
    animationStartProgress = overviewProgress;
    animationStartMs = clock();
    overviewAnimating = true;
    // Opening shows the strip at once so that it can be seen sliding in. Closing leaves it visible
    // until animationStep reaches the end.
    if (showOverview)
    {
        overviewCard.setVisible(true);
        overview.setVisible(true);
        roll.setHorizontalScrollBarVisible(false);
    }
    resized();
    repaint();
}

void PianoRollWorkspaceView::animationStep()
{
    if (! overviewAnimating)
        return;
    // The unsigned difference stays right when the millisecond counter wraps.
    const auto elapsed = (double) (juce::uint32) (clock() - animationStartMs);
    const float e = (float) juce::jlimit(0.0, 1.0, elapsed / animationMs);
    const float target = showOverview ? 1.0f : 0.0f;
    // A cubic ease-out, fast at first and slow at the end: at 110 of 220 ms, e is 0.5 and eased is
    // 1 - 0.125 = 0.875.
    const float eased = 1.0f - std::pow(1.0f - e, 3.0f);
    overviewProgress = animationStartProgress + (target - animationStartProgress) * eased;
    if (e >= 1.0f)
    {
        // Lands exactly on 0 or 1, with no rounding left over from the easing.
        overviewProgress = target;
        overviewAnimating = false;
        if (! showOverview)
        {
            overviewCard.setVisible(false);
            overview.setVisible(false);
            roll.setHorizontalScrollBarVisible(true);
        }
    }
    // The new progress becomes visible only through the layout, so each step lays out again.
    resized();
    repaint();
}

void PianoRollWorkspaceView::tick()
{
    animationStep();
    // The slider snaps to steps of 0.1 and so can differ from the roll by up to 0.05 through
    // rounding alone; only larger gaps are corrected. Silent updates keep the rounded value from
    // being written back to the roll.
    if (std::abs(horizontalZoomSlider.getValue() - roll.getPixelsPerSecond()) > 0.05)
        horizontalZoomSlider.setValue(roll.getPixelsPerSecond(), juce::dontSendNotification);
    if (std::abs(verticalZoomSlider.getValue() - roll.getPixelsPerSemitone()) > 0.05)
        verticalZoomSlider.setValue(roll.getPixelsPerSemitone(), juce::dontSendNotification);
    // The remembered time starts at -1, so the first tick with the strip shown repaints even for a
    // cursor at 0. The old time is passed along with the new one so that both playhead positions
    // can be redrawn.
    if (showOverview && std::abs(roll.getCursorTime() - lastOverviewCursorTime) > 1.0e-4)
    {
        const double previous = lastOverviewCursorTime;
        lastOverviewCursorTime = roll.getCursorTime();
        overview.repaintPlayhead(previous, lastOverviewCursorTime);
    }
}

void PianoRollWorkspaceView::paint(juce::Graphics&) {}

void PianoRollWorkspaceView::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const float p = juce::jlimit(0.0f, 1.0f, overviewProgress);
    int rollHeight = h;
    if (p > 0.001f)
    {
        // At p = 0.5 the strip's top is 42 pixels above the bottom edge and the roll gives up 42 +
        // 3 = 45. The card keeps its height of 78 throughout, so it slides in from below the edge
        // instead of stretching; fully open, it ends 6 pixels above the bottom.
        const int b = (int) std::lround(84.0f * p);
        const int x = std::min(w, 7);
        // The side margins of 7 shrink in a narrow view so that the width cannot go negative: w =
        // 10 gives x = 7 and width 0.
        overviewCard.setBounds(x, h - b, (w - x) - std::min(w - x, 7), 78);
        rollHeight = h - std::min(h, b + (int) std::lround(6.0f * p));
    }
    else
    {
        overviewCard.setBounds(0, 0, 0, 0);
    }
    rollCard.setBounds(0, 0, w, rollHeight);

    // The controls hang from the roll card's corner, not the view's, so they rise with it as the
    // strip opens.
    const int right = rollCard.getRight();
    const int bottom = rollCard.getBottom();
    overviewToggle.setBounds(right - 38, bottom - 36, 21, 21);
    // The column is stacked upwards, each control placed from the one below it: with bottom at
    // 600, the toggle starts at 564, this button at 533 and the vertical slider at 437, ending 8
    // pixels above the button.
    autoZoomButton.setBounds(right - 39, overviewToggle.getY() - 31, 23, 23);
    horizontalZoomSlider.setBounds(right - 160, bottom - 34, 110, 16);
    verticalZoomSlider.setBounds(right - 36, autoZoomButton.getY() - 96, 16, 88);
    horizontalSliderBackground.setBounds(horizontalZoomSlider.getBounds());
    verticalSliderBackground.setBounds(verticalZoomSlider.getBounds());
}

// Draws a thin track and a round thumb centred across it; the minimum and maximum positions are
// ignored.
void PianoRollWorkspaceView::FloatingZoomSliderLookAndFeel::drawLinearSlider(juce::Graphics& g, int x, int y, int width,
                                                                             int height, float sliderPos, float, float,
                                                                             juce::Slider::SliderStyle style,
                                                                             juce::Slider&)
{
    juce::Point<float> thumb;
    g.setColour(juce::Colour(0xff494949));
    if (style == juce::Slider::LinearVertical)
    {
        g.fillRoundedRectangle((float) x + (float) width / 2.0f - 1.0f, (float) y, 2.0f, (float) std::max(height, 0),
                               1.0f);
        // The thumb's centre stays one radius, 4.5, inside both ends of the track. The inner max
        // keeps the limits in order on a slider shorter than the thumb: a height of 6 at y = 0
        // would otherwise give an upper limit of 1.5 below the lower one of 4.5.
        thumb = { (float) x + (float) width / 2.0f,
                  juce::jlimit((float) y + 4.5f, std::max((float) y + 4.5f, (float) (y + height) - 4.5f), sliderPos) };
    }
    else
    {
        g.fillRoundedRectangle((float) x, (float) y + (float) height / 2.0f - 1.0f, (float) std::max(width, 0), 2.0f,
                               1.0f);
        thumb = { juce::jlimit((float) x + 4.5f, std::max((float) x + 4.5f, (float) (x + width) - 4.5f), sliderPos),
                  (float) y + (float) height / 2.0f };
    }
    g.setColour(juce::Colour(0xff9b9b9b));
    g.fillEllipse(thumb.x - 4.5f, thumb.y - 4.5f, 9.0f, 9.0f);
}

void PianoRollWorkspaceView::FloatingControlBackground::paint(juce::Graphics& g)
{
    g.setColour(juce::Colour(0xff0d0b0b));
    g.fillRoundedRectangle(getLocalBounds().toFloat(), 5.0f);
}
