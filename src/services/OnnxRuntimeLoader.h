#pragma once

// Loads ONNX Runtime once per process by full path from the folder of our own module (the
// program's folder, or the plug-in bundle's) and binds the C++ API's function table from that
// handle. Nothing links the runtime, so a missing or unusable copy is a status and a log line
// rather than a failed start, and a host's own copy of the runtime is never picked up.

#include <juce_core/juce_core.h>
#include <onnxruntime_c_api.h>

#include <functional>
#include <mutex>

class OnnxRuntimeLoader
{
public:
    enum class Status
    {
        notTried,
        loaded,
        missing,   // no library file in the module's folder
        unusable   // the file is there but cannot be opened or offers no matching API
    };

    struct Result
    {
        Status status = Status::notTried;
        juce::File library;
        juce::String error;              // empty when loaded
        const OrtApi* api = nullptr;     // set when loaded
        juce::String version;            // the runtime's own version text, when it has one

        bool isLoaded() const noexcept { return status == Status::loaded; }
    };

    // Opens a library file and returns its handle, or null with the reason in `error`.
    using Opener = std::function<void*(const juce::File& library, juce::String& error)>;

    // A loader for the runtime in `folder`; the default opener is the system's.
    explicit OnnxRuntimeLoader(juce::File folder, Opener opener = {});

    // Loads at most once; racing first calls wait for the one that loads. Never unloads.
    const Result& load();

    // The process-wide load from getCurrentModuleDirectory(). The first call decides; on success
    // the C++ API is bound to the loaded copy, on failure one line goes to the application log.
    static const Result& ensureLoaded();

    // For every path to a runtime object: throws Ort::Exception when the runtime is not loaded,
    // so callers' existing runtime error handling reports it.
    static void requireLoaded();

    // The folder of the executable or shared library holding this code, symlinks resolved;
    // an invalid File when it cannot be found.
    static juce::File getCurrentModuleDirectory();

    // The runtime's file name in our module's folder. The Linux copy carries a soname of its
    // own, so a host's libonnxruntime.so.1 and ours never stand in for each other.
    static const char* getLibraryFileName() noexcept;

    // The user-facing sentence for a failed load.
    static juce::String describe(const Result& result);

private:
    juce::File folder;
    Opener opener;
    std::once_flag once;
    Result result;

    JUCE_DECLARE_NON_COPYABLE(OnnxRuntimeLoader)
};
