#pragma once

// Draws the roll's notes: loudness-shaped blobs on their pitch rows, filled with the tuning
// colours, with the outline of a multiple selection, the glow behind the hovered note, the offset
// label of a dragged note, the dashed guide of Split mode and the progress of a region preview.
// Paints in content coordinates; the roll refreshes the hover and preview fields before each pass.

#include "pianoroll/renderers/VisualWaveformEnvelope.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

struct CoordinateMapper;
class BoxSelector;
class Note;
class PitchEditor;
class Project;
class SelectHandler;
class SplitHandler;

class NoteRenderer
{
public:
    enum class Pass
    {
        Bodies = 0,
        Overlays = 1,
        HoverHighlight = 2,
        HoveredBody = 3
    };

    NoteRenderer(CoordinateMapper* mapper, SelectHandler* select, SplitHandler* split, PitchEditor* editor,
                 BoxSelector* boxes)
        : coordinateMapper(mapper), selectHandler(select), splitHandler(split), pitchEditor(editor), boxSelector(boxes)
    {
    }

    void draw(juce::Graphics& g, Pass pass, bool splitMode, int viewWidth);
    void setProject(Project* newProject)
    {
        project = newProject;
        invalidateEnvelopes();
    }
    // Forgets the notes' loudness shapes; call when audio changes under notes that keep their place.
    void invalidateEnvelopes();

    CoordinateMapper* coordinateMapper = nullptr;
    Project* project = nullptr;
    SelectHandler* selectHandler = nullptr;
    SplitHandler* splitHandler = nullptr;
    PitchEditor* pitchEditor = nullptr;
    BoxSelector* boxSelector = nullptr;

    Note* hoveredNote = nullptr;
    bool previewPlaying = false;
    int previewStartFrame = 0;
    int previewEndFrame = 0;
    double previewPosition = 0.0;

private:
    struct Geometry
    {
        float x, w, drawnW, cy, top;
    };
    struct Samples
    {
        EnvelopeSamples data;
        int length = 0;
        int start = 0;
        int end = 0;
    };

    Geometry geometryOf(const Note& note) const;
    Samples samplesFor(const Note& note, bool allowProjectWaveform) const;
    bool isInPreview(const Note& note) const;
    bool isVisible(const Note& note, double visibleStart, double visibleEnd) const;
    bool shouldOutlineSelection() const;
    const std::vector<float>& envelopeFor(const Note& note, const Samples& samples, int points, float width,
                                          bool forBody);
    void drawBody(juce::Graphics& g, const Note& note, bool outline);
    juce::Rectangle<int> hoverBox(const Note& note, bool allowProjectWaveform);
    void drawOffsetLabel(juce::Graphics& g, const Note& note);
    void drawSplitGuide(juce::Graphics& g);

    // A note's envelope depends only on its samples and the horizontal zoom, so paints that merely
    // scroll, drag pitches or hover reuse it. Kept by note id; the key and a few probed samples
    // catch moved notes and replaced clips, invalidateEnvelopes() any other change of the audio.
    struct CachedEnvelope
    {
        EnvelopeSamples data;
        int length = 0, start = 0, end = 0, points = 0;
        float width = 0.0f, pixelsPerSecond = 0.0f, probe = 0.0f;
        double sampleRate = 0.0;
        std::vector<float> values;
    };
    std::unordered_map<uint64_t, CachedEnvelope> bodyEnvelopes, boxEnvelopes;
    VisualWaveformEnvelope envelope;
    juce::Path body;
};
