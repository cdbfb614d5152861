// The round handles of the pitch tools (tilt, variance, smoothing) shown for the selection:
// placement, hit test and drawing, in content pixels of the roll.
#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <vector>

struct CoordinateMapper;
class Note;

class PitchToolHandles
{
public:
    enum HandleType : int
    {
        TiltLeft = 0,
        TiltRight = 1,
        Variance = 2,
        SmoothLeft = 3,
        SmoothRight = 4,
        None = 5
    };

    struct Handle
    {
        HandleType type = None;
        juce::Rectangle<float> bounds;
        // The note the handle sits on, by id (the tools act on the whole selection anyway).
        uint64_t noteId = 0;
        juce::Colour colour;
    };

    static constexpr float handleSize = 10.0f;
    // Press and hover radius around a handle's centre.
    static constexpr float hitRadius = 12.0f;
    // How far the tilt and smoothing handles stand off the outer ends of the selection, and the
    // variance handle above it: far enough that no press radius reaches into a note's box.
    static constexpr float endGap = 14.0f;
    static constexpr float verticalGap = 14.0f;

    PitchToolHandles();

    // One set for the selection: tilt beside the outer ends of the leftmost and rightmost
    // selected notes, smoothing below those ends, variance above the selection's centre. A handle
    // whose press radius would reach into the box of any of allNotes (selected or not) is left
    // out, so that a press on a note body always selects and drags that note.
    void updateHandles(const std::vector<Note*>& selectedNotes, const std::vector<Note>& allNotes,
                       const CoordinateMapper& mapper);
    void addHandle(HandleType type, float x, float y, Note* note);
    void clear();
    int hitTest(float x, float y, float radius) const;
    void draw(juce::Graphics& g) const;
    juce::Colour getColorForType(HandleType type) const;

    std::vector<Handle> handles;
    int hoveredIndex = -1;
};
