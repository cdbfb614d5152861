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
} // namespace ProjectSerializerReading
