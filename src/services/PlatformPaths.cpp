/*
 * Builds the paths of the settings, log, resource and model files from each platform's folder
 * conventions and, for models, from what exists on disk. The settings and log lookups create their
 * folder before returning a path in it; the resource and model lookups create nothing. A model
 * lookup tries the models folder, then the working folder, then the executable folder and its
 * ancestors, and falls back to a path that may not exist, so callers have to test the result. The
 * only state kept between calls is the executable folder override, guarded by a mutex.
 */
#include "services/PlatformPaths.h"

#include <mutex>

#if JUCE_WINDOWS
 #include <windows.h>
 #include <shlobj.h>
#elif ! JUCE_MAC
 #include <dlfcn.h>
#endif

namespace
{
// The start folder counts as one of the eight: from /a/b/c/d/e/f/g/h/i the last folder tested is
// /a/b.
constexpr int maxWalkFolders = 8;

// Function-local statics, here and below, exist from the first call on, even when that call comes
// from another file's static initialiser.
std::mutex& executableOverrideMutex()
{
    static std::mutex m;
    return m;
}

// Touched only with executableOverrideMutex() held. A default File means that no override is set.
juce::File& executableOverride()
{
    static juce::File folder;
    return folder;
}

// Calls visit(folder) for the executable folder and its ancestors, 8 folders at most, until
// visit returns true; stops early at an empty path, a missing folder or the root.
template <typename Visitor>
bool walkUp (const juce::File& start, Visitor&& visit)
{
    auto folder = start;
    for (int i = 0; i < maxWalkFolders; ++i)
    {
        // Tested before each visit, so a visitor gets only existing folders. A missing start
        // folder ends the walk at once, even if its parent exists.
        if (folder.getFullPathName().isEmpty() || ! folder.exists())
            return false;
        if (visit (folder))
            return true;
        // The root is its own parent; without the comparison the remaining rounds would visit it
        // again.
        const auto parent = folder.getParentDirectory();
        if (parent == folder)
            return false;
        folder = parent;
    }
    return false;
}

// Like File::createDirectory, but when another thread or process creates one of the folders at the
// same moment this still ends with the whole path in place instead of giving up half-way.
bool makeFolder (const juce::File& folder)
{
    if (folder.isDirectory())
        return true;
    // Ancestors come first: with only /home/u in place, /home/u/.config/Vocalith makes .config and
    // then Vocalith. The root is its own parent, which ends the recursion there.
    const auto parent = folder.getParentDirectory();
    if (parent != folder && ! makeFolder (parent))
        return false;
    // The call's own result is not used, because it can report a failure when someone else has
    // just made the folder. What counts is whether the folder stands afterwards.
    folder.createDirectory();
    return folder.isDirectory();
}

juce::File workingFolder()
{
    return juce::File::getCurrentWorkingDirectory();
}

#if JUCE_WINDOWS
// Without the shell's folder the empty path is the base.
juce::File shellFolder (int csidl)
{
    // Zero-filled and one longer than MAX_PATH, so the text is terminated. FALSE in the call below
    // asks for the path without creating the folder.
    WCHAR buffer[MAX_PATH + 1] = {};
    if (SHGetSpecialFolderPathW (nullptr, buffer, csidl, FALSE))
        return juce::File (juce::String (buffer));
    return {};
}
#elif ! JUCE_MAC
// XDG base directories: an unset, empty or relative variable means the default.
juce::File xdgHome (const char* variable, const char* defaultBelowHome)
{
    // XDG_CONFIG_HOME=conf therefore gives ~/.config, not a folder below the current working
    // folder.
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
    if (value.startsWithChar ('/'))
        return juce::File (value);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (defaultBelowHome);
}

juce::File xdgFirstDataDir()
{
    // The first absolute entry is taken without testing that it exists:
    // "share:/opt/share:/usr/share" gives /opt/share, and the later entries are not searched.
    const auto value = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_DIRS", {});
    for (const auto& entry : juce::StringArray::fromTokens (value, ":", {}))
        if (entry.startsWithChar ('/'))
            return juce::File (entry);
    return juce::File ("/usr/local/share");
}

// The file of the module holding this code: the plug-in's own library inside a host, else the
// program. The loader reports the program by the name it was started with, which may be relative
// to a working folder that has changed since, or no path at all when it was found on PATH; the
// kernel's link names the program exactly.
juce::File currentModuleFile()
{
    // Asks the loader which module contains this function's own address, which also works for a
    // library loaded into a host.
    Dl_info info {};
    if (dladdr (reinterpret_cast<void*> (&currentModuleFile), &info) != 0 && info.dli_fname != nullptr
        && info.dli_fname[0] == '/')
        return juce::File (juce::CharPointer_UTF8 (info.dli_fname));

    // When the running binary has been deleted, Linux appends " (deleted)" to the link's text;
    // existsAsFile() then turns it down and JUCE's own answer is used.
    const auto program = juce::File ("/proc/self/exe").getLinkedTarget();
    if (program.existsAsFile())
        return program;
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
}
#endif

#if JUCE_MAC
juce::File applicationBundle()
{
    return juce::File::getSpecialLocation (juce::File::currentApplicationFile);
}
#endif
} // namespace

juce::File PlatformPaths::getExecutableDirectory()
{
    {
        // The copy to return is made before the guard lets go, and the block ends early so that
        // the platform lookup runs without the lock.
        const std::lock_guard<std::mutex> guard (executableOverrideMutex());
        if (executableOverride() != juce::File())
            return executableOverride();
    }
#if JUCE_WINDOWS || JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
#else
    return currentModuleFile().getParentDirectory();
#endif
}

// Affects later calls only; a search already under way keeps the folder it has copied.
void PlatformPaths::setExecutableDirectoryForTesting (const juce::File& folder)
{
    const std::lock_guard<std::mutex> guard (executableOverrideMutex());
    executableOverride() = folder;
}

juce::File PlatformPaths::getProjectResourcesDirectory()
{
#if JUCE_WINDOWS
    return shellFolder (CSIDL_COMMON_APPDATA).getChildFile ("Kestrel Forge\\Vocalith");
#elif JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::commonApplicationDataDirectory)
        .getChildFile ("Application Support/Kestrel Forge/Vocalith");
#else
    return xdgFirstDataDir().getChildFile ("Kestrel Forge/Vocalith");
#endif
}

juce::File PlatformPaths::getConfigFile (const juce::String& name)
{
#if JUCE_WINDOWS
    const auto folder = shellFolder (CSIDL_APPDATA).getChildFile ("Vocalith");
#elif JUCE_MAC
    const auto folder = juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Vocalith");
#else
    const auto folder = xdgHome ("XDG_CONFIG_HOME", ".config").getChildFile ("Vocalith");
#endif
    // The outcome is not looked at: a path comes back even when the folder could not be made, and
    // the failure shows when the file is opened.
    makeFolder (folder);
    return folder.getChildFile (name);
}

juce::File PlatformPaths::getLogFile (const juce::String& name)
{
#if JUCE_WINDOWS
    const auto folder = shellFolder (CSIDL_APPDATA).getChildFile ("Vocalith\\Logs");
#elif JUCE_MAC
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("Library/Logs/Vocalith");
#else
    // With the variable unset, logs go to ~/.local/state/Vocalith/Logs, apart from the settings in
    // ~/.config/Vocalith.
    const auto folder = xdgHome ("XDG_STATE_HOME", ".local/state").getChildFile ("Vocalith/Logs");
#endif
    makeFolder (folder);
    return folder.getChildFile (name);
}

// The first existing folder wins, even an empty one, and the machine-wide one goes before those
// around the executable. From /src/build/bin with only /src/Resources/models in place, the walk
// tests bin, build and then src.
juce::File PlatformPaths::getModelsDirectory()
{
    const auto installed = getProjectResourcesDirectory().getChildFile ("models");
    if (installed.isDirectory())
        return installed;

    const auto exeFolder = getExecutableDirectory();
    juce::File found;
    if (walkUp (exeFolder, [&found] (const juce::File& folder)
                {
                    const auto candidate = folder.getChildFile ("Resources/models");
                    if (! candidate.isDirectory())
                        return false;
                    found = candidate;
                    return true;
                }))
        return found;

#if JUCE_WINDOWS
    // An installed tree keeps its resources beside a "Contents" folder somewhere above the module.
    juce::File contents;
    // Reached only when the walk above found no models, so this picks the path to report for them.
    // It matches by folder name alone and takes the nearest: a module in
    // X.vst3\Contents\x86_64-win gives X.vst3\Contents\Resources\models.
    if (walkUp (exeFolder, [&contents] (const juce::File& folder)
                {
                    if (! folder.getFileName().equalsIgnoreCase ("Contents"))
                        return false;
                    contents = folder;
                    return true;
                }))
        return contents.getChildFile ("Resources/models");
    return exeFolder.getChildFile ("Resources/models");
#elif JUCE_MAC
    return applicationBundle().getChildFile ("Contents/Resources/models");
#else
    return exeFolder.getChildFile ("Resources/models");
#endif
}

juce::File PlatformPaths::getModelFile (const juce::String& name)
{
    const auto modelsFolder = getModelsDirectory();
    // exists() accepts folders as well as files, which a compiled Core ML model needs.
    if (modelsFolder.getChildFile (name).exists())
        return modelsFolder.getChildFile (name);

    const auto inWorkingFolder = workingFolder().getChildFile ("Resources/models").getChildFile (name);
    if (inWorkingFolder.exists())
        return inWorkingFolder;

    juce::File found;
    if (walkUp (getExecutableDirectory(), [&found, &name] (const juce::File& folder)
                {
                    // Both layouts are tried at one level before going up, so nearness decides:
                    // bin/Resources/models/x is taken before ../models/x.
                    for (const char* below : { "models", "Resources/models" })
                    {
                        const auto candidate = folder.getChildFile (below).getChildFile (name);
                        if (candidate.exists())
                        {
                            found = candidate;
                            return true;
                        }
                    }
                    return false;
                }))
        return found;

    return modelsFolder.getChildFile (name);
}

juce::File PlatformPaths::getModelSubDir (const juce::String& subDirName, const juce::String& requiredFile)
{
    // Used at all three search stages, so a folder lacking requiredFile does not end the search; a
    // complete one further on is still found.
    const auto accepted = [&requiredFile] (const juce::File& candidate)
    {
        return candidate.isDirectory()
               && (requiredFile.isEmpty() || candidate.getChildFile (requiredFile).existsAsFile());
    };

    const auto inModelsFolder = getModelsDirectory().getChildFile (subDirName);
    if (accepted (inModelsFolder))
        return inModelsFolder;

    const auto inWorkingFolder = workingFolder().getChildFile ("Resources/models").getChildFile (subDirName);
    if (accepted (inWorkingFolder))
        return inWorkingFolder;

    juce::File found;
    if (walkUp (getExecutableDirectory(), [&] (const juce::File& folder)
                {
                    for (const char* below : { "models", "Resources/models" })
                    {
                        const auto candidate = folder.getChildFile (below).getChildFile (subDirName);
                        if (accepted (candidate))
                        {
                            found = candidate;
                            return true;
                        }
                    }
                    return false;
                }))
        return found;

    // No candidate was accepted, so this folder may be missing or lack requiredFile. The returned
    // path alone does not prove a usable model.
    return inModelsFolder;
}

juce::File PlatformPaths::getVocoderModelFile()
{
#if JUCE_MAC
    // The folder test is needed because getModelFile() returns a path even when it finds nothing;
    // the ONNX file is used then.
    const auto compiled = getModelFile ("pc_nsf_hifigan.mlmodelc");
    if (compiled.isDirectory())
        return compiled;
#endif
    return getModelFile ("pc_nsf_hifigan.onnx");
}
