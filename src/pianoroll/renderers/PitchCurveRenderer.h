#pragma once

// Draws the edited pitch curve over the notes, and on request the dashed base-pitch curve of the
// notes, the raw detected F0 and the edited curve by analysis chunk (both for debugging). The
// notes' base-pitch curve is computed once and kept until the notes change.

#include <juce_graphics/juce_graphics.h>

#include <cstddef>
#include <unordered_set>
#include <vector>

struct CoordinateMapper;
class Note;
class PitchEditor;
class Project;
class SelectHandler;

class PitchCurveRenderer
{
public:
    struct Params
    {
        bool showDeltaPitch = true;
        bool showBasePitch = false;
        bool showUvInterpolationDebug = false;
        bool showActualF0Debug = false;
        int viewWidth = 0;
    };

    PitchCurveRenderer(CoordinateMapper* mapper, SelectHandler* select, PitchEditor* editor)
        : coordinateMapper(mapper), selectHandler(select), pitchEditor(editor)
    {
    }

    void draw(juce::Graphics& g, const Params& params);
    void setProject(Project* newProject) { project = newProject; }
    void invalidateBasePitchCache();
    void updateBasePitchCacheIfNeeded();

    CoordinateMapper* coordinateMapper = nullptr;
    Project* project = nullptr;
    SelectHandler* selectHandler = nullptr;
    PitchEditor* pitchEditor = nullptr;
    std::vector<float> basePitchCache;
    size_t cachedNoteCount = 0;
    int cachedFrameCount = 0;
    bool cacheDirty = true;

private:
    bool isDragRunning() const;
    bool isBeingDragged(const Note& note) const;
    void collectDraggedNotes();
    float baseAt(int frame) const;
    void drawEditedCurve(juce::Graphics& g, int firstFrame, int endFrame, bool byChunk, double visibleStart,
                         double visibleEnd);
    void drawActualF0(juce::Graphics& g, int firstFrame, int endFrame);
    void drawBasePitch(juce::Graphics& g, int firstFrame, int endFrame);

    juce::Path path;
    std::unordered_set<const Note*> draggedNotes; // of the paint under way
};
