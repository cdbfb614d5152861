/*
 * Shows the whole take in miniature with a box over the part visible in the roll, and turns
 * gestures on that box into scroll and zoom requests. Waveform and notes are painted into a cached
 * image, while the box and the playhead are drawn over it at each paint. Zoom and scroll are not
 * stored here: they are read through getViewState, and changes are asked for through
 * onZoomRequested and onScrollRequested. Painting and hit testing both take the box from
 * computeViewport, so what is drawn is what can be grabbed.
 */
#include "pianoroll/OverviewPanel.h"

#include "model/Project.h"
#include "pianoroll/renderers/NoteGradientColours.h"
#include "pianoroll/renderers/VisualWaveformEnvelope.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
const juce::Colour thumbnailBackground(0xff191717);
// This is 512 / 44100, the length of one frame.
constexpr float secondsPerFrame = 0.011609977f;
} // namespace

void OverviewPanel::setProject(Project* newProject)
{
    project = newProject;
    invalidateCache();
}

void OverviewPanel::setShowSegmentsDebug(bool show)
{
    showSegmentsDebug = show;
    invalidateCache();
}

void OverviewPanel::setDrawBorder(bool draw)
{
    drawBorder = draw;
    invalidateCache();
}

void OverviewPanel::invalidateCache()
{
    // paint does not notice edits to notes or audio, so whoever changes something that
    // paintStaticContent reads has to call this for it to show.
    cachedImage = {};
    needsRedraw = true;
    repaint();
}

double OverviewPanel::takeDuration() const
{
    // A duration of 0 covers a missing project, empty audio and an unset sample rate alike;
    // callers take it as nothing to draw.
    if (project == nullptr || project->audioData.waveform.getNumSamples() < 1 || project->audioData.sampleRate < 1)
        return 0.0;
    return (double) project->audioData.waveform.getNumSamples() / (double) project->audioData.sampleRate;
}

juce::Rectangle<float> OverviewPanel::getContentBounds() const
{
    // Twelve pixels come off each dimension, and a panel smaller than that gets an empty rectangle
    // and not a negative size.
    return { (float) inset, (float) inset, (float) std::max(getWidth() - 12, 0), (float) std::max(getHeight() - 12, 0) };
}

juce::Rectangle<int> OverviewPanel::getPlayheadRepaintBounds(double time) const
{
    const double duration = takeDuration();
    const int contentWidth = std::max(getWidth() - 12, 0);
    const int contentHeight = std::max(getHeight() - 12, 0);
    // Times outside the take give an empty area, matching paintPlayhead, which draws no line for
    // them.
    if (duration <= 0.0 || time < 0.0 || time > duration || contentWidth <= 0 || contentHeight <= 0)
        return {};
    // With 100 content pixels and a take of 10 s, time 5 gives x = 50 and an area from 53 to 59.
    // The line itself covers 55.5 to 56.5, so there is room for its soft edges.
    const float x = (float) time * (float) contentWidth / (float) duration;
    const int left = std::max((int) std::floor(x + 4.0f) - 1, 0);
    const int right = std::min(getWidth(), (int) std::ceil(x + 8.0f) + 1);
    const int bottom = std::min(getHeight(), std::max((int) std::ceil((float) contentHeight + 6.0f), 4) + 1);
    return juce::Rectangle<int>::leftTopRightBottom(left, 5, right, bottom);
}

void OverviewPanel::repaintPlayhead(double oldTime, double newTime)
{
    const auto a = getPlayheadRepaintBounds(oldTime);
    const auto b = getPlayheadRepaintBounds(newTime);
    juce::Rectangle<int> area;
    // The old place must be repainted to erase the line and the new one to draw it. If one of them
    // is outside the take, the other is enough.
    if (! a.isEmpty() && ! b.isEmpty())
        area = a.getUnion(b);
    else
        area = a.isEmpty() ? b : a;
    area = area.getIntersection(getLocalBounds());
    if (! area.isEmpty())
        repaint(area);
}

double OverviewPanel::timeForX(float x, const juce::Rectangle<float>& content) const
{
    if (! getViewState)
        return 0.0;
    const double duration = getViewState().duration;
    if (duration <= 0.0 || content.getWidth() <= 0.0f)
        return 0.0;
    // The fraction is limited to 0 to 1, so a pointer dragged beyond the content gives the start
    // or the end of the take. Halfway across, a 40 s take gives 20 s.
    return duration * juce::jlimit(0.0, 1.0, (double) (x - content.getX()) / content.getWidth());
}

bool OverviewPanel::isUsable(const ViewState& state) const
{
    // Callers divide by the zoom, the duration and the content width, so they check this first.
    return state.duration > 0.0 && state.pixelsPerSecond > 0.0f && state.visibleWidth >= 1
           && getContentBounds().getWidth() > 0.0f;
}

OverviewPanel::Viewport OverviewPanel::computeViewport() const
{
    if (! getViewState)
        return {};
    const auto state = getViewState();
    if (! isUsable(state))
        return {};

    const auto content = getContentBounds();
    const float cW = content.getWidth();
    const double duration = state.duration;
    // A roll 800 pixels wide at 100 pixels per second shows 8 s, a fifth of a 40 s take. A take
    // shorter than that caps the value, so the box fills the content.
    const double visible = std::min(std::max(state.visibleWidth / (double) state.pixelsPerSecond, 0.0), duration);
    double start = state.scrollX / state.pixelsPerSecond;
    start = start < 0.0 ? 0.0 : std::min(start, std::max(duration - visible, 0.0));
    const double end = start + visible;

    const float x1 = (float) start * cW / (float) duration;
    const float x2 = (float) end * cW / (float) duration;
    float left = x1 + inset;
    float right = x2 + inset;
    // A box under 12 pixels is widened about its centre to stay easy to grab: 50 to 54 becomes 46
    // to 58, plus the inset. At the content's edge it is cut off and not shifted, so it can end up
    // narrower. The start and end times keep their true values.
    if (x2 - x1 < 12.0f)
    {
        const float centre = (left + right) / 2.0f;
        left = std::max(centre - 6.0f, (float) inset);
        right = std::min(centre + 6.0f, cW + inset);
    }

    Viewport viewport;
    viewport.valid = true;
    viewport.duration = duration;
    viewport.startTime = start;
    viewport.endTime = end;
    viewport.left = left;
    viewport.right = right;
    viewport.bounds = { left, (float) inset, right - left, content.getHeight() };
    return viewport;
}

OverviewPanel::DragMode OverviewPanel::dragModeAt(const Viewport& viewport, float x, float y) const
{
    if (! viewport.valid)
        return DragMode::None;
    const auto& b = viewport.bounds;
    // Edges are tested before the inside, so they take 6 pixels of it on either side: a box from
    // 50 to 70 can be moved from 57 to 63. The height matters only for a move.
    if (std::abs(x - b.getX()) <= 6.0f)
        return DragMode::ResizeLeft;
    if (std::abs(x - b.getRight()) <= 6.0f)
        return DragMode::ResizeRight;
    const float contentHeight = getContentBounds().getHeight();
    if (x >= b.getX() && x < b.getRight() && y >= inset && y < inset + contentHeight)
        return DragMode::Move;
    return DragMode::None;
}

void OverviewPanel::updateCursor(DragMode mode)
{
    switch (mode)
    {
        case DragMode::Move: setMouseCursor(juce::MouseCursor::DraggingHandCursor); break;
        case DragMode::ResizeLeft:
        case DragMode::ResizeRight: setMouseCursor(juce::MouseCursor::LeftRightResizeCursor); break;
        case DragMode::None: setMouseCursor(juce::MouseCursor::NormalCursor); break;
    }
}

void OverviewPanel::mouseMove(const juce::MouseEvent& e)
{
    updateCursor(dragModeAt(computeViewport(), (float) e.x, (float) e.y));
}

void OverviewPanel::mouseExit(const juce::MouseEvent&)
{
    updateCursor(DragMode::None);
}

void OverviewPanel::mouseDown(const juce::MouseEvent& e)
{
    const auto viewport = computeViewport();
    if (! viewport.valid)
        return;
    const float x = (float) e.x;
    // The view is remembered as it was at the press. Drags are computed from these values and not
    // from the current view, which their own requests keep changing, so errors do not add up.
    dragStartX = x;
    dragStartViewStart = viewport.startTime;
    dragStartViewEnd = viewport.endTime;
    dragStartViewLength = viewport.endTime - viewport.startTime;

    dragMode = dragModeAt(viewport, x, (float) e.y);
    updateCursor(dragMode);
    if (dragMode != DragMode::None)
        return;

    const auto state = getViewState();
    if (! isUsable(state))
        return;
    // A press outside the box centres the view on that time. With 8 s visible of 40 s, a press at
    // 30 starts the view at 26, while presses at 2 and 39 are limited to 0 and 32. The mode stays
    // None, so dragging on from here does nothing.
    const double t = timeForX(x, getContentBounds());
    const double visible = std::min(state.duration, state.visibleWidth / (double) state.pixelsPerSecond);
    double newStart = t - visible / 2.0;
    newStart = newStart < 0.0 ? 0.0 : std::min(newStart, std::max(state.duration - visible, 0.0));
    // Scroll positions are content pixels at the current zoom, so 26 s at 100 pixels per second
    // asks for 2600.
    if (onScrollRequested)
        onScrollRequested(newStart * state.pixelsPerSecond);
}

void OverviewPanel::mouseDrag(const juce::MouseEvent& e)
{
    if (dragMode == DragMode::None || ! getViewState)
        return;
    // Read anew for each event, since the previous one may have changed the zoom.
    const auto state = getViewState();
    if (! isUsable(state))
        return;

    const auto content = getContentBounds();
    const double duration = state.duration;
    const float x = (float) e.x;
    if (dragMode == DragMode::Move)
    {
        // Pointer travel is scaled from content width to duration: 20 of 200 pixels in a 40 s take
        // move the view by 4 s. The length of the press is kept, so the upper limit holds the
        // box's right end inside the take.
        double newStart = dragStartViewStart + duration * (x - dragStartX) / content.getWidth();
        newStart = newStart < 0.0 ? 0.0 : std::min(newStart, std::max(duration - dragStartViewLength, 0.0));
        if (onScrollRequested)
            onScrollRequested(newStart * state.pixelsPerSecond);
        repaint();
        return;
    }

    // The visible durations at the roll's zoom limits, 500 and 20 pixels per second.
    const double minLength = state.visibleWidth * 0.002;
    const double maxLength = state.visibleWidth * 0.05;
    const double t = timeForX(x, content);
    double start = 0.0;
    double length = 0.0;
    if (dragMode == DragMode::ResizeRight)
    {
        // The left end stays put, and the right end cannot come closer to it than minLength, even
        // if the pointer crosses over. From a start of 10 s, a pointer at 18 s gives 8 s, or 100
        // pixels per second in a roll 800 wide.
        const double end = t < dragStartViewStart + minLength ? dragStartViewStart + minLength : std::min(duration, t);
        length = juce::jlimit(minLength, maxLength, end - dragStartViewStart);
        start = dragStartViewStart;
    }
    else
    {
        // Here the right end stays put. The start is worked out from the limited length and not
        // from the pointer: with the end at 50 s and the pointer at 2 s, 48 s is cut to 40 s, so
        // the view starts at 10 s.
        const double newStart = t < 0.0 ? 0.0 : std::min(dragStartViewEnd - minLength, t);
        length = juce::jlimit(minLength, maxLength, dragStartViewEnd - newStart);
        start = dragStartViewEnd - length;
    }
    const float newPps = juce::jlimit(20.0f, 500.0f, (float) state.visibleWidth / (float) length);
    // The zoom is requested first, because the scroll position that follows is measured in pixels
    // at the new zoom.
    if (onZoomRequested)
        onZoomRequested(newPps);
    if (onScrollRequested)
        onScrollRequested(start * newPps);
    repaint();
}

void OverviewPanel::mouseUp(const juce::MouseEvent&)
{
    dragMode = DragMode::None;
    updateCursor(DragMode::None);
}

void OverviewPanel::resized()
{
    needsRedraw = true;
}

void OverviewPanel::paint(juce::Graphics& g)
{
    if (getWidth() < 1 || getHeight() < 1)
        return;
    // The image is rebuilt when it is missing, has another size or was marked stale. Playback and
    // scrolling cause none of these, so they repaint cheaply.
    if (! cachedImage.isValid() || cachedImage.getWidth() != getWidth() || cachedImage.getHeight() != getHeight()
        || needsRedraw)
    {
        juce::Image picture(juce::Image::ARGB, getWidth(), getHeight(), true);
        {
            // The inner block ends the Graphics object, and with it the drawing, before the image
            // is kept.
            juce::Graphics pg(picture);
            paintStaticContent(pg);
        }
        cachedImage = picture;
        needsRedraw = false;
    }
    if (! g.getClipBounds().isEmpty())
        g.drawImageAt(cachedImage, 0, 0);
    paintViewport(g);
    paintPlayhead(g);
}

void OverviewPanel::paintStaticContent(juce::Graphics& g)
{
    const auto content = getContentBounds();
    g.setColour(thumbnailBackground);
    g.fillRoundedRectangle(content, 6.0f);
    if (drawBorder)
    {
        g.setColour(APP_COLOR_BORDER_SUBTLE.withAlpha((juce::uint8) 0x99));
        g.drawRoundedRectangle(content, 6.0f, 1.0f);
    }

    const int cW = (int) content.getWidth();
    const int cH = (int) content.getHeight();
    // A positive duration also proves that there is a project, which the code below reads without
    // checking again.
    const double duration = takeDuration();
    if (duration <= 0.0 || cW < 1 || cH < 1)
        return;

    const auto& audio = project->audioData;
    // Maps a frame to x on the take's own length: in 200 pixels for 40 s, frame 1723 is at about
    // 20 s and lands 100 pixels into the content.
    const auto frameX = [&](double frame) { return inset + (float) (frame * secondsPerFrame * cW / duration); };

    VisualWaveformEnvelope envelope;
    envelope.build(audio.waveform, audio.waveform.getNumSamples(), 0, audio.waveform.getNumSamples(),
                   cW, (float) cW, (double) audio.sampleRate, (float) (cW / duration), false);
    auto& env = envelope.values;
    float peak = 0.0f;
    for (float v : env)
        peak = std::max(peak, v);
    // Scaling by the peak lets a quiet take fill the same height as a loud one. Silence has a peak
    // of 0 and is left alone, which avoids dividing by it.
    if (peak > 0.0f)
        for (auto& v : env)
            v /= peak;
    const float cy = inset + cH / 2.0f;
    // One closed outline: along the upper side from left to right, then back along the lower side.
    // The loudest point reaches 0.4 of the height each way, so a fifth of the height stays free.
    juce::Path wave;
    wave.startNewSubPath((float) inset, cy);
    for (std::size_t i = 0; i < env.size(); ++i)
        wave.lineTo(inset + (float) i, cy - 0.4f * cH * env[i]);
    // The test comes before the decrement, so the unsigned index handles 0 and an empty envelope
    // without wrapping round.
    for (std::size_t i = env.size(); i-- > 0;)
        wave.lineTo(inset + (float) i, cy + 0.4f * cH * env[i]);
    wave.closeSubPath();
    g.setColour(juce::Colour(0xff484546));
    g.fillPath(wave);

    if (showSegmentsDebug)
    {
        g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0x29));
        for (const auto& [rangeStart, end] : audio.segmentChunkRanges)
        {
            const int start = std::max(rangeStart, 0);
            if (start < end)
                g.fillRect(frameX(start), (float) inset, std::max(frameX(end) - frameX(start), 1.0f), (float) cH);
        }
        g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0xbf));
        // The start lines get a second pass so that the fill of a later range cannot tint them.
        for (const auto& [rangeStart, end] : audio.segmentChunkRanges)
        {
            const int start = std::max(rangeStart, 0);
            if (start < end)
                g.drawLine(frameX(start), (float) inset, frameX(start), (float) (inset + cH), 1.0f);
        }
    }

    if (project->notes.empty())
        return;
    float lo = 0.0f;
    float hi = 0.0f;
    bool any = false;
    for (const auto& note : project->notes)
    {
        if (note.rest)
            continue;
        const float p = note.midiNote + note.pitchOffset;
        float nLo = p;
        float nHi = p;
        // The range takes in how far each note's delta curve strays, although the lines below are
        // drawn at the note's own pitch.
        for (float d : note.deltaPitch)
        {
            nLo = std::min(nLo, p + d);
            nHi = std::max(nHi, p + d);
        }
        // The first note that is not a rest sets both limits; starting from 0 would stretch the
        // range down to pitch 0.
        lo = any ? std::min(lo, nLo) : nLo;
        hi = any ? std::max(hi, nHi) : nHi;
        any = true;
    }
    if (any)
    {
        lo -= 1.0f;
        hi += 1.0f;
        if (hi - lo < 2.0f)
        {
            const float mid = (lo + hi) / 2.0f;
            lo = mid - 1.0f;
            hi = mid + 1.0f;
        }
    }
    else
    {
        lo = 30.0f;
        hi = 89.0f;
    }
    // Notes at 60 and 64 without delta give a range of 59 to 65. In 60 pixels each semitone is 10
    // high, and the upper note sits 10 below the top, as y grows downwards from hi.
    const float rowHeight = (float) cH / std::max(hi - lo, 1.0f);
    const float thickness = juce::jlimit(1.0f, 3.0f, rowHeight);
    for (const auto& note : project->notes)
    {
        if (note.rest || note.startFrame >= note.endFrame)
            continue;
        const float p = note.midiNote + note.pitchOffset;
        g.setColour(getNoteGradientColours(p, project->pitchReferenceHz).side.withAlpha((juce::uint8) 0xe6));
        const float y = inset + (hi - juce::jlimit(lo, hi, p)) * rowHeight;
        g.drawLine(frameX(note.startFrame), y, frameX(note.endFrame), y, thickness);
    }
}

void OverviewPanel::paintViewport(juce::Graphics& g)
{
    const auto viewport = computeViewport();
    if (! viewport.valid)
        return;
    const auto& b = viewport.bounds;
    g.setColour(juce::Colour(0x29efefef));
    g.fillRoundedRectangle(b, 4.0f);
    g.setColour(juce::Colour(0xe6efefef));
    g.drawRoundedRectangle(b, 4.0f, 1.0f);
    const float contentHeight = getContentBounds().getHeight();
    // Two grip bars, each 2 pixels wide and 3 inside its edge: a box from 100 to 150 has them at
    // 103 and 145.
    g.fillRect(b.getX() + 3.0f, 9.0f, 2.0f, contentHeight - 6.0f);
    g.fillRect(b.getX() + b.getWidth() - 5.0f, 9.0f, 2.0f, contentHeight - 6.0f);
}

void OverviewPanel::paintPlayhead(juce::Graphics& g)
{
    const double duration = takeDuration();
    const double cursor = getViewState ? getViewState().cursorTime : 0.0;
    if (duration <= 0.0 || cursor < 0.0 || cursor > duration)
        return;
    const auto content = getContentBounds();
    g.setColour(juce::Colour(0xffc8c7c7));
    // getPlayheadRepaintBounds repaints from 4 to 8 pixels past the scaled time, plus a margin.
    // The offset and width used here must stay within that, or a moving playhead leaves traces.
    g.fillRect((float) (cursor * content.getWidth() / duration) + 5.5f, (float) inset, 1.0f, content.getHeight());
}
