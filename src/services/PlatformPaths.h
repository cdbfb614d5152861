#pragma once

// Where the program's files live: the machine-wide resources folder, the per-user settings and
// log folders, and the model files, which are searched in several places so that an installed
// program, a build tree and a plug-in bundle all find them. Stateless; every call looks at the
// file system again.

#include <juce_core/juce_core.h>

class PlatformPaths
{
public:
    PlatformPaths() = delete;

    // Machine-wide resources folder (models, fonts, lang); neither tested nor created.
    static juce::File getProjectResourcesDirectory();

    // Per-user settings folder (created when missing) + name.
    static juce::File getConfigFile(const juce::String& name);

    // Per-user log folder (created when missing) + name.
    static juce::File getLogFile(const juce::String& name);

    static juce::File getModelsDirectory();

    // One model file or model folder by name; when found nowhere, the models folder + name.
    static juce::File getModelFile(const juce::String& name);

    // A model sub-folder; with a non-empty requiredFile only a folder holding that file counts.
    static juce::File getModelSubDir(const juce::String& subDirName, const juce::String& requiredFile);

    // The vocoder model to load (the compiled Core ML folder on macOS when installed).
    static juce::File getVocoderModelFile();

    // Folder of the running executable (of the plug-in's own module inside a host).
    static juce::File getExecutableDirectory();

    // Test seam: pretends the executable lives in the given folder (a default File restores it).
    static void setExecutableDirectoryForTesting(const juce::File& folder);
};
