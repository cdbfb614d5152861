/*
 * Finds the folder of the module that holds this code, opens the ONNX Runtime library there and
 * fetches its API table. load() does this once per object and records either the table or the
 * reason for failure; ensureLoaded() wraps one process-wide loader and hands the table to the C++
 * wrappers. Code that uses those wrappers must pass through ensureLoaded() or requireLoaded()
 * first, because that is where their table is set.
 */
#include "services/OnnxRuntimeLoader.h"

#include "services/AppLogger.h"

#include <onnxruntime_cxx_api.h>

#include <climits>
#include <cstdlib>

#if JUCE_WINDOWS
 #include <windows.h>
#else
 #include <dlfcn.h>
 #include <link.h>
#endif

namespace
{
#if JUCE_WINDOWS
void* openLibrary(const juce::File& library, juce::String& error)
{
    // Dependencies next to the runtime are searched in its own folder, not the host's.
    auto* handle = ::LoadLibraryExW(library.getFullPathName().toWideCharPointer(), nullptr,
                                    LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr)
        error = "LoadLibraryExW failed with error " + juce::String(static_cast<int>(::GetLastError()));
    return reinterpret_cast<void*>(handle);
}

void* findSymbol(void* handle, const char* name)
{
    return reinterpret_cast<void*>(::GetProcAddress(reinterpret_cast<HMODULE>(handle), name));
}
#else
void* openLibrary(const juce::File& library, juce::String& error)
{
    // Bound now and kept local: a failure shows here, and our copy's symbols never serve others.
    void* handle = ::dlopen(library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
    {
        // dlerror() clears its state when read and may return null, so it is called once and its
        // answer kept.
        const char* reason = ::dlerror();
        error = reason != nullptr ? juce::String::fromUTF8(reason) : juce::String("dlopen failed");
    }
    return handle;
}

void* findSymbol(void* handle, const char* name)
{
    return ::dlsym(handle, name);
}
#endif

juce::String statusName(OnnxRuntimeLoader::Status status)
{
    switch (status)
    {
        case OnnxRuntimeLoader::Status::notTried: return "not tried";
        case OnnxRuntimeLoader::Status::loaded: return "loaded";
        case OnnxRuntimeLoader::Status::missing: return "missing";
        case OnnxRuntimeLoader::Status::unusable: return "unusable";
    }
    return {};
}
} // namespace

// An empty openerToUse, the default, selects openLibrary. A custom one must return a handle that
// findSymbol accepts, since load() looks up the entry point with the platform call.
OnnxRuntimeLoader::OnnxRuntimeLoader(juce::File folderToUse, Opener openerToUse)
    : folder(std::move(folderToUse)), opener(openerToUse ? std::move(openerToUse) : Opener(openLibrary))
{
}

const OnnxRuntimeLoader::Result& OnnxRuntimeLoader::load()
{
    // Each path fills the local loaded and copies it to result as its last step. If something
    // throws before that, call_once leaves the flag unset and result stays at notTried, so the
    // next call tries again.
    std::call_once(once, [this] {
        Result loaded;
        if (folder == juce::File())
        {
            loaded.status = Status::missing;
            loaded.error = "the folder of this module is unknown";
            result = loaded;
            return;
        }
        loaded.library = folder.getChildFile(getLibraryFileName());
        if (! loaded.library.existsAsFile())
        {
            loaded.status = Status::missing;
            loaded.error = "no " + loaded.library.getFullPathName();
            result = loaded;
            return;
        }

        juce::String error;
        // The handle is neither stored nor closed: loaded.api points into the library, which
        // therefore has to stay mapped.
        void* handle = opener(loaded.library, error);
        if (handle == nullptr)
        {
            loaded.status = Status::unusable;
            loaded.error = error.isNotEmpty() ? error : juce::String("the library could not be opened");
            result = loaded;
            return;
        }

        using GetApiBase = const OrtApiBase* (*)();
        auto getApiBase = reinterpret_cast<GetApiBase>(findSymbol(handle, "OrtGetApiBase"));
        const OrtApiBase* base = getApiBase != nullptr ? getApiBase() : nullptr;
        // GetApi() returns null when the library is older than the headers compiled in: if those
        // asked for version 17, a runtime that stops at 16 would end as unusable.
        const OrtApi* api = base != nullptr ? base->GetApi(ORT_API_VERSION) : nullptr;
        if (base != nullptr)
            loaded.version = juce::String::fromUTF8(base->GetVersionString());
        if (api == nullptr)
        {
            loaded.status = Status::unusable;
            loaded.error = base == nullptr
                             ? juce::String("the library has no OrtGetApiBase")
                             : "the runtime " + loaded.version + " does not offer API version " + juce::String(ORT_API_VERSION);
            result = loaded;
            return;
        }
        loaded.status = Status::loaded;
        loaded.api = api;
        result = loaded;
    });
    return result;
}

const OnnxRuntimeLoader::Result& OnnxRuntimeLoader::ensureLoaded()
{
    static OnnxRuntimeLoader processLoader(getCurrentModuleDirectory());
    // The initializer of this static runs once while other threads wait for it, so no caller gets
    // a successful result before Ort::InitApi has run. The reference stays valid because
    // processLoader is static too.
    static const Result& processResult = [] () -> const Result& {
        const auto& loaded = processLoader.load();
        if (loaded.isLoaded())
            Ort::InitApi(loaded.api);
        else
            AppLogger::log("ONNX Runtime " + statusName(loaded.status) + ": " + loaded.error);
        return loaded;
    }();
    return processResult;
}

void OnnxRuntimeLoader::requireLoaded()
{
    const auto& loaded = ensureLoaded();
    // A failed load is remembered, so each later call throws again without another look at the
    // disk.
    if (! loaded.isLoaded())
        throw Ort::Exception(describe(loaded).toStdString(), ORT_FAIL);
}

juce::String OnnxRuntimeLoader::describe(const Result& loaded)
{
    if (loaded.isLoaded())
        return "ONNX Runtime " + loaded.version + " loaded from " + loaded.library.getFullPathName();
    return "ONNX Runtime could not be loaded (" + statusName(loaded.status) + "): " + loaded.error;
}

const char* OnnxRuntimeLoader::getLibraryFileName() noexcept
{
#if JUCE_WINDOWS
    return "onnxruntime.dll";
#elif JUCE_MAC
    return "libonnxruntime.dylib";
#else
    return "libvocalith_onnxruntime.so";
#endif
}

juce::File OnnxRuntimeLoader::getCurrentModuleDirectory()
{
#if JUCE_WINDOWS
    HMODULE module = nullptr;
    // The address of our own function selects the module: inside a plug-in this gives the
    // plug-in's library, not the host program. The reference count is left unchanged, so there is
    // nothing to release.
    if (! ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               reinterpret_cast<LPCWSTR>(&OnnxRuntimeLoader::getCurrentModuleDirectory), &module)
        || module == nullptr)
        return {};
    std::wstring path(260, L'\0');
    for (;;)
    {
        const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        // A cut name returns the full buffer size. For a 300-character path the first pass returns
        // 260, which is not below 259, so the buffer grows to 520 and the second pass returns 300.
        if (length < path.size() - 1)
        {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2); // the name may have been cut
    }
    return juce::File(juce::String(path.c_str())).getParentDirectory();
#else
    Dl_info info {};
    link_map* map = nullptr;
    if (::dladdr1(reinterpret_cast<void*>(&OnnxRuntimeLoader::getCurrentModuleDirectory), &info,
                  reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0
        || info.dli_fname == nullptr)
        return {};
    // For the main program dladdr reports argv[0], which may be relative or a bare name.
    const bool isMainProgram = map != nullptr && (map->l_name == nullptr || map->l_name[0] == '\0');
    const char* reported = isMainProgram ? "/proc/self/exe" : info.dli_fname;
    char resolved[PATH_MAX];
    // A failure yields an empty File, which load() turns into the status missing.
    if (::realpath(reported, resolved) == nullptr)
        return {};
    return juce::File(juce::String::fromUTF8(resolved)).getParentDirectory();
#endif
}
