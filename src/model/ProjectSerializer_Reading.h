// What the project file's reader shares with the binary archive's reader, which reads the same
// JSON and then the data the JSON leaves out.
#pragma once

#include "model/Project.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace ProjectSerializerReading
{
inline bool isObject(const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

// ProjectSerializer::fromJson without its copy and memory guard, also telling the archive reader
// which note objects were kept (one entry per object element of "notes", in order).
bool readProjectJson(Project& project, const juce::var& json, std::vector<char>* keptNotes);

// The formant shift the notes' clips carry, as the archive writer records it: a number, null
// while a render was pending; none in older archives and states, whose clips carry no shift.
inline constexpr const char* clipsFormantShiftKey = "clipsFormantShift";
// Shifts this close render alike (the project's own tolerance for a neutral voice).
inline constexpr double formantShiftTolerance = 0.001;
// Whether the clips of a project read from `json` are known to carry `formantShift`.
bool clipsCarryFormantShift(const juce::var& json, float formantShift);
} // namespace ProjectSerializerReading
