// libFuzzer target for the binary archive reader: arbitrary bytes as a "VLAR" archive. A failed
// read must leave the project as it was; an accepted one must write back out and read again.
#include "model/ProjectSerializer.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
Project startingProject()
{
    Project project;
    project.name = "before";
    project.audioData.f0 = { 220.0f, 0.0f };
    project.notes.emplace_back(1, 4, 60.0f);
    project.assignMissingNoteIds();
    return project;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Project project = startingProject();
    if (!ProjectSerializer::fromBinaryArchive(project, data, size))
    {
        if (project.name != "before" || project.notes.size() != 1 || project.audioData.f0.size() != 2)
            std::abort();
        return 0;
    }

    juce::MemoryBlock block;
    Project again;
    if (!ProjectSerializer::toBinaryArchive(project, block)
        || !ProjectSerializer::fromBinaryArchive(again, block.getData(), block.getSize())
        || again.notes.size() != project.notes.size())
        std::abort();
    return 0;
}
