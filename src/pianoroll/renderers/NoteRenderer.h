#pragma once

// Draws the roll's notes: loudness-shaped blobs on their pitch rows, filled with the tuning
// colours, with the outline of a multiple selection, the glow behind the hovered note, the offset
// label of a dragged note, the dashed guide of Split mode and the progress of a region preview.
// Paints in content coordinates; the roll refreshes the hover and preview fields before each pass.

#include "pianoroll/renderers/VisualWaveformEnvelope.h"

#include <juce_graphics/juce_graphics.h>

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
    void setProject(Project* newProject) { project = newProject; }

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
        const float* data = nullptr;
        int length = 0;
        int start = 0;
        int end = 0;
    };

    Geometry geometryOf(const Note& note) const;
    Samples samplesFor(const Note& note, bool allowProjectWaveform) const;
    bool isInPreview(const Note& note) const;
    bool isVisible(const Note& note, double visibleStart, double visibleEnd) const;
    bool shouldOutlineSelection() const;
    void drawBody(juce::Graphics& g, const Note& note, bool outline);
    juce::Rectangle<int> hoverBox(const Note& note, bool allowProjectWaveform);
    void drawOffsetLabel(juce::Graphics& g, const Note& note);
    void drawSplitGuide(juce::Graphics& g);

    VisualWaveformEnvelope envelope;
    juce::Path body;
};
