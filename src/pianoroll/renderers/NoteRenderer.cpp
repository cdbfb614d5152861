/*
 * Paints one layer of the note display per call to draw, chosen by the pass. Frames and pitches
 * become pixels in geometryOf, while samplesFor picks the audio whose loudness shapes a note.
 * Bodies and hover boxes pass both to envelopeFor, which rebuilds a shape only when its inputs
 * differ from the cached ones. The caches live from paint to paint, while the path and the
 * envelope builder are scratch objects reused from note to note. Mapper and project must be set,
 * or draw paints nothing.
 */
#include "pianoroll/renderers/NoteRenderer.h"

#include "model/Project.h"
#include "pianoroll/BoxSelector.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/PitchEditor.h"
#include "pianoroll/SelectHandler.h"
#include "pianoroll/SplitHandler.h"
#include "pianoroll/renderers/NoteGradientColours.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kSecondsPerFrame = CoordinateMapper::secondsPerFrame;
constexpr float kMinimumWidth = 4.0f;
const juce::Colour kPreviewDim = juce::Colours::white.withAlpha((juce::uint8) 0x33);
const juce::Colour kOutline = juce::Colours::white.withAlpha((juce::uint8) 0xb8);
const juce::Colour kHoverGlow = juce::Colours::white.withAlpha((juce::uint8) 0x14);
const juce::Colour kLabelBox(0xff2e2e2d);
const juce::Colour kLabelText(0xffefefef);
} // namespace

// Scrolling is not subtracted here. MIDI 89 is the top row and a positive pitchOffset moves the
// note up: with 20 px per semitone, note 60 offset by 0.5 gets cy = 580 + 10 - 10 = 580 and top =
// 570.
NoteRenderer::Geometry NoteRenderer::geometryOf(const Note& note) const
{
    const float p = coordinateMapper->pixelsPerSecond;
    const float s = coordinateMapper->pixelsPerSemitone;
    Geometry geo {};
    geo.x = p * kSecondsPerFrame * (float) note.startFrame;
    geo.w = p * kSecondsPerFrame * (float) (note.endFrame - note.startFrame);
    // The true width w still drives the loudness shape; drawnW only keeps very short notes
    // visible.
    geo.drawnW = std::max(geo.w, kMinimumWidth);
    geo.cy = s * (89.0f - note.midiNote) + s / 2.0f - s * note.pitchOffset;
    geo.top = geo.cy - s / 2.0f;
    return geo;
}

// A note's own clip wins and is used whole. Otherwise the note's frames select a stretch of the
// project's audio, if the caller allows that. Samples left empty make the callers fall back to a
// plain one-row box.
NoteRenderer::Samples NoteRenderer::samplesFor(const Note& note, bool allowProjectWaveform) const
{
    Samples samples;
    if (! note.clipWaveform.empty())
    {
        samples.data = note.clipWaveform.data();
        samples.length = samples.end = (int) note.clipWaveform.size();
        return samples;
    }
    const auto& waveform = project->audioData.waveform;
    const int n = waveform.getNumSamples();
    if (! allowProjectWaveform || n < 1 || waveform.getNumChannels() < 1)
        return samples;
    const double spf = project->audioData.sampleRate * (double) kSecondsPerFrame;
    samples.data = waveform;
    samples.length = n;
    // Keeps at least one sample in range even for a note past the end of the audio: with n = 1000
    // and a note over samples 1200 to 1500, start becomes 999 and end 1000.
    samples.start = std::max(std::min(n - 1, (int) (spf * note.startFrame)), 0);
    samples.end = std::max(std::min(n, (int) (spf * note.endFrame)), samples.start + 1);
    return samples;
}

bool NoteRenderer::isInPreview(const Note& note) const
{
    // Both ranges exclude their end frame, so a note that ends exactly where the preview starts is
    // not part of it.
    return previewPlaying && note.endFrame > previewStartFrame && note.startFrame < previewEndFrame;
}

bool NoteRenderer::isVisible(const Note& note, double visibleStart, double visibleEnd) const
{
    return ! note.rest && ! (note.startFrame * (double) kSecondsPerFrame > visibleEnd)
           && ! (note.endFrame * (double) kSecondsPerFrame < visibleStart);
}

// Two selected notes are enough, so counting stops there. A single one is outlined only while the
// box selector is active or its lastFoundNotes is set.
bool NoteRenderer::shouldOutlineSelection() const
{
    int selected = 0;
    for (const auto& note : project->notes)
        if (! note.rest && note.selected && ++selected >= 2)
            return true;
    return selected == 1 && boxSelector != nullptr && (boxSelector->active || boxSelector->lastFoundNotes);
}

void NoteRenderer::invalidateEnvelopes()
{
    bodyEnvelopes.clear();
    boxEnvelopes.clear();
}

// Bodies and hover boxes ask for different point counts for the same note id, so one shared map
// would make them evict each other's entries. The returned reference points into the cache: use it
// before the next call, which may clear the map or rebuild the entry. The samples must span at
// least one value.
const std::vector<float>& NoteRenderer::envelopeFor(const Note& note, const Samples& samples, int points, float width,
                                                    bool forBody)
{
    auto& cache = forBody ? bodyEnvelopes : boxEnvelopes;
    if (project != nullptr && cache.size() > 2 * project->notes.size() + 64)
        cache.clear(); // ids of deleted notes pile up otherwise

    // Sixteen evenly spaced samples and the last one stand in for the whole range. The weights 1
    // to 16 make the sum depend on order as well as on values. A span of 1600 is read at offsets
    // 0, 100 and so on to 1500, then 1599; the 64-bit product keeps long spans from overflowing.
    float probe = 0.0f;
    const int span = samples.end - samples.start;
    for (int k = 0; k < 16; ++k)
        probe += samples.data[samples.start + (int) ((int64_t) span * k / 16)] * (float) (k + 1);
    probe += samples.data[samples.end - 1];

    const float pps = coordinateMapper->pixelsPerSecond;
    const double rate = (double) project->audioData.sampleRate;
    auto& entry = cache[note.id];
    // A newly inserted entry has points = 0, while both callers ask for at least 2, so it cannot
    // match by accident.
    if (entry.data == samples.data && entry.length == samples.length && entry.start == samples.start
        && entry.end == samples.end && entry.points == points && entry.width == width && entry.pixelsPerSecond == pps
        && entry.sampleRate == rate && entry.probe == probe)
        return entry.values;

    // The builder is shared by all notes, so the entry keeps its own copy of the values.
    envelope.build(samples.data, samples.length, samples.start, samples.end, points, width, rate, pps, true);
    entry = { samples.data, samples.length, samples.start, samples.end, points, width, pps, probe, rate, envelope.values };
    return entry.values;
}

void NoteRenderer::draw(juce::Graphics& g, Pass pass, bool splitMode, int viewWidth)
{
    if (coordinateMapper == nullptr || project == nullptr)
        return;
    if ((pass == Pass::HoverHighlight || pass == Pass::HoveredBody) && hoveredNote == nullptr)
        return;
    const bool dragging = (selectHandler != nullptr && selectHandler->isDragging)
                          || (pitchEditor != nullptr && pitchEditor->isMultiNoteDragging);
    if (pass == Pass::HoverHighlight && dragging)
        return;

    // Pixels divided by pixels per second give seconds: scrollX 500 and a view of 1000 px at 100
    // px per second cover 5 to 15 s.
    const double p = coordinateMapper->pixelsPerSecond;
    const double visibleStart = coordinateMapper->scrollX / p;
    const double visibleEnd = (coordinateMapper->scrollX + viewWidth) / p;

    switch (pass)
    {
        case Pass::Bodies:
        {
            // Worked out once per pass, since it walks the note list itself.
            const bool outline = shouldOutlineSelection();
            for (const auto& note : project->notes)
                if (isVisible(note, visibleStart, visibleEnd))
                    drawBody(g, note, outline && note.selected);
            break;
        }
        // A note under preview is skipped because its dimmed fill is translucent, and a second
        // coat over the first would brighten it.
        case Pass::HoveredBody:
            if (isVisible(*hoveredNote, visibleStart, visibleEnd) && ! isInPreview(*hoveredNote))
                drawBody(g, *hoveredNote, shouldOutlineSelection() && hoveredNote->selected);
            break;
        case Pass::HoverHighlight:
            for (const auto& note : project->notes)
            {
                if (&note != hoveredNote || ! isVisible(note, visibleStart, visibleEnd))
                    continue;
                if (! isInPreview(note))
                {
                    g.setColour(kHoverGlow);
                    g.fillRoundedRectangle(hoverBox(note, true).toFloat(), 3.0f);
                }
                break;
            }
            break;
        case Pass::Overlays:
        {
            Note* selectDragged = selectHandler != nullptr && selectHandler->isDragging
                                      ? selectHandler->getDraggedNote()
                                      : nullptr;
            // In a multi-note drag only the note under the cursor gets a label, and only if it is
            // itself among the dragged ones.
            Note* editorNote = nullptr;
            if (pitchEditor != nullptr && pitchEditor->isMultiNoteDragging)
                if (auto* under = pitchEditor->getNoteUnderCursor())
                {
                    const auto dragged = pitchEditor->getDraggedNotes();
                    if (std::find(dragged.begin(), dragged.end(), under) != dragged.end())
                        editorNote = under;
                }
            // One test covers both kinds of drag, so a note that matches both is still labelled
            // once.
            for (const auto& note : project->notes)
                if (isVisible(note, visibleStart, visibleEnd) && (&note == selectDragged || &note == editorNote))
                    drawOffsetLabel(g, note);
            if (splitMode)
                drawSplitGuide(g);
            break;
        }
    }
}

// Builds either a closed loudness outline or a plain rounded box, then fills it in one go, or in
// two layers while the note is being previewed.
void NoteRenderer::drawBody(juce::Graphics& g, const Note& note, bool outline)
{
    const float s = coordinateMapper->pixelsPerSemitone;
    const auto geo = geometryOf(note);
    const auto colours = getNoteGradientColours(note.midiNote + note.pitchOffset, project->pitchReferenceHz);
    const auto samples = samplesFor(note, true);

    const std::vector<float>* shape = nullptr;
    if (! samples.data.empty() && geo.w > 2.0f && samples.end > samples.start)
    {
        // About two points per pixel, between 2 and 2048: a note 100 px wide gets 201, one 2000 px
        // wide gets 2048.
        const int points = juce::jlimit(1, 2047, (int) std::ceil(2.0f * geo.w)) + 1;
        shape = &envelopeFor(note, samples, points, geo.w, true);
    }
    const bool shaped = shape != nullptr && shape->size() >= 2;

    juce::Rectangle<float> bounds;
    if (shaped)
    {
        const auto& e = *shape;
        const int m = (int) e.size();
        const float step = geo.w / (float) (m - 1);
        // Indices past either end repeat the end value, so the first and last segments also have
        // four points to work with.
        auto value = [&e, m](int i) { return e[(size_t) juce::jlimit(0, m - 1, i)]; };
        // Catmull-Rom through the envelope, four straight pieces per segment.
        auto curve = [&](int k, float t) {
            const float e0 = value(k - 2), e1 = value(k - 1), e2 = value(k), e3 = value(k + 1);
            // The factor 0.75 is the spline's one half times the 1.5 rows that a loudness of 1
            // reaches. At t = 0 the result is 1.5 * s * e1 and at t = 1 it is 1.5 * s * e2, so
            // neighbouring segments meet.
            return 0.75f * s
                   * (2.0f * e1 + (e2 - e0) * t + (2.0f * e0 - 5.0f * e1 + 4.0f * e2 - e3) * t * t
                      + (3.0f * e1 - e0 - 3.0f * e2 + e3) * t * t * t);
        };
        static constexpr float pieces[] = { 0.25f, 0.5f, 0.75f, 1.0f };
        body.clear();
        body.preallocateSpace(m * 16 + 16);
        // The upper edge runs left to right and the lower one back right to left, so closing the
        // path yields a single outline.
        body.startNewSubPath(geo.x, geo.cy - 1.5f * s * e[0]);
        for (int k = 1; k < m; ++k)
            for (float t : pieces)
                body.lineTo(geo.x + ((float) (k - 1) + t) * step, geo.cy - curve(k, t));
        body.lineTo(geo.x + geo.w, geo.cy + 1.5f * s * e[(size_t) m - 1]);
        for (int k = m - 1; k >= 1; --k)
            for (float t : { 0.75f, 0.5f, 0.25f, 0.0f })
                body.lineTo(geo.x + ((float) (k - 1) + t) * step, geo.cy + curve(k, t));
        body.closeSubPath();
        bounds = body.getBounds();
    }
    else
    {
        bounds = { geo.x, geo.top, geo.drawnW, s };
    }

    auto fillBody = [&] {
        if (shaped)
            g.fillPath(body);
        else
            g.fillRoundedRectangle(bounds, 2.0f);
    };

    if (isInPreview(note))
    {
        // The whole note is laid down dim first; the played part is then painted over it in full
        // colour.
        g.setColour(kPreviewDim);
        fillBody();
        const float px = juce::jlimit(geo.x, geo.x + geo.drawnW,
                                      (float) (previewPosition * coordinateMapper->pixelsPerSecond));
        if (px > geo.x)
        {
            // Restores the clip at the end of the block; without it the outline below would be cut
            // off at the play position.
            juce::Graphics::ScopedSaveState state(g);
            // A loudness of 1 reaches from one row above top to two rows below it. The clip spans
            // two above to three below, so the shape's height is not cut.
            const auto clip = shaped ? juce::Rectangle<float>(geo.x - 2.0f, geo.top - 2.0f * s, px - geo.x + 2.0f, 5.0f * s)
                                           .getSmallestIntegerContainer()
                                     : juce::Rectangle<int>((int) geo.x, (int) geo.top, (int) (px - geo.x), (int) s);
            g.reduceClipRegion(clip);
            setNoteGradientFill(g, bounds, geo.cy, colours);
            fillBody();
        }
    }
    else
    {
        setNoteGradientFill(g, bounds, geo.cy, colours);
        fillBody();
    }

    if (outline)
    {
        // Grown by 1 px on each side so that the line surrounds the fill.
        g.setColour(kOutline);
        g.drawRoundedRectangle(bounds.getX() - 1.0f, bounds.getY() - 1.0f, std::max(bounds.getWidth() + 2.0f, 0.0f),
                               std::max(bounds.getHeight() + 2.0f, 0.0f), 2.0f, 1.5f);
    }
}

// The box around the note's loudest point, with a 4 px margin, rounded outwards to whole pixels.
// One envelope point per pixel is enough here, as only the largest value counts.
juce::Rectangle<int> NoteRenderer::hoverBox(const Note& note, bool allowProjectWaveform)
{
    const float s = coordinateMapper->pixelsPerSemitone;
    const auto geo = geometryOf(note);
    float top = geo.top;
    float height = s;
    const auto samples = samplesFor(note, allowProjectWaveform);
    if (! samples.data.empty() && geo.w >= 2.0f && samples.end > samples.start)
    {
        const int points = juce::jlimit(1, 511, (int) std::ceil(geo.w)) + 1;
        float largest = 0.0f;
        for (float v : envelopeFor(note, samples, points, geo.w, false))
            largest = std::max(largest, v);
        top = geo.cy - 1.5f * s * largest;
        height = 3.0f * s * largest;
    }
    return juce::Rectangle<float>(geo.x - 4.0f, top - 4.0f, std::max(geo.drawnW + 8.0f, 0.0f),
                                  std::max(height + 8.0f, 0.0f))
        .getSmallestIntegerContainer();
}

void NoteRenderer::drawOffsetLabel(juce::Graphics& g, const Note& note)
{
    const auto geo = geometryOf(note);
    // Passing false leaves out the project's audio, so only a note with its own clip gets a box of
    // loudness height; for others the label sits above the plain row.
    const auto box = hoverBox(note, false);
    const juce::String text = (note.pitchOffset > 0.0f ? "+" : "") + juce::String(note.pitchOffset, 1) + " st";
    // Centred on the note. It starts 15 px above the box and is 20 px high, so the two overlap by
    // 5 px.
    const juce::Rectangle<float> label(geo.x + geo.drawnW / 2.0f - 30.0f, (float) box.getY() - 15.0f, 60.0f, 20.0f);
    g.setColour(kLabelBox);
    g.fillRoundedRectangle(label, 4.0f);
    g.setColour(kLabelText);
    g.setFont(juce::Font("Montserrat", "Regular", 11.0f).withPointHeight(11.0f));
    g.drawFittedText(text, label.toType<int>(), juce::Justification::centred, 1, 0.0f);
}

void NoteRenderer::drawSplitGuide(juce::Graphics& g)
{
    if (splitHandler == nullptr)
        return;
    const Note* note = splitHandler->getGuideNote();
    const float guideX = splitHandler->guideX;
    if (note == nullptr || guideX < 0.0f)
        return;
    const auto geo = geometryOf(*note);
    // The guide must be more than 5 px from both ends, so a note 10 px wide or less shows none.
    if (! (guideX > geo.x + 5.0f && guideX < geo.x + geo.w - 5.0f))
        return;
    const float s = coordinateMapper->pixelsPerSemitone;
    const float top = s * (89.0f - (note->midiNote + note->pitchOffset));
    g.setColour(APP_COLOR_SECONDARY);
    // Dashes of 4 px with gaps of 4 px, the last one cut at the row's lower edge: a row of 18 px
    // gets dashes at 0, 8 and 16, the last only 2 px long.
    for (float h = 0.0f; h < s; h += 8.0f)
        g.drawLine(guideX, top + h, guideX, top + h + std::min(s - h, 4.0f), 2.0f);
}
