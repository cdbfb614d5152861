// libFuzzer target for the project-file reader: arbitrary bytes as a ".vqlm" file. Whatever the
// reader accepts must write back out and read again.
#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"
#include "model/ProjectSerializer.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace
{
const juce::File& scratchFile()
{
    static const juce::File file = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                       .getChildFile("vocalith-fuzz-" + juce::String(juce::Random::getSystemRandom().nextInt64())
                                                     + ".vqlm");
    static const bool cleanUp = [] { return std::atexit([] { scratchFile().deleteFile(); }) == 0; }();
    juce::ignoreUnused(cleanUp);
    return file;
}

// Starting with audio in the project exercises the loop clamp and the members a file leaves alone.
Project startingProject()
{
    Project project;
    project.audioData.waveform.setSize(1, 441);
    project.audioData.waveform.clear();
    project.audioData.f0 = { 220.0f, 0.0f, 230.0f };
    return project;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& file = scratchFile();
    if (!file.replaceWithData(data, size))
        return 0;

    Project project = startingProject();
    if (!ProjectSerializer::loadFromFile(project, file))
        return 0;

    // Both spacings of the written document must parse and be accepted again. Text for millions
    // of derived frames takes long under the sanitizers, so large results skip this check.
    size_t values = 0;
    for (const auto& note : project.notes)
        values += note.originalDeltaPitch.size() + note.clipWaveform.size() + note.synthWaveform.size();
    values += project.audioData.f0.size() * 4 + static_cast<size_t>(project.audioData.waveform.getNumSamples());
    if (values > 200000)
        return 0;

    const auto json = ProjectSerializer::toJson(project, true, true);
    for (const auto spacing : { ProjectJsonWriter::Spacing::singleLine, ProjectJsonWriter::Spacing::multiLine })
    {
        juce::var reparsed;
        Project again;
        if (!ProjectJsonParser::parse(ProjectJsonWriter::toText(json, spacing), reparsed)
            || !ProjectSerializer::fromJson(again, reparsed) || again.notes.size() != project.notes.size())
            std::abort();
    }
    return 0;
}
