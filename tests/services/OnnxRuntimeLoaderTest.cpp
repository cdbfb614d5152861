// The runtime loader: one load however many threads ask first, clean statuses for a missing or
// unusable library, and the copy beside our module even when another one is on the search path,
// in the working folder or already loaded by the host. The process-wide cases run in a separate
// process of this same executable (LD_LIBRARY_PATH is read only at process start).
#include "services/OnnxRuntimeLoader.h"

#include "analysis/FCPEPitchDetector.h"
#include "engine/Vocoder.h"
#include "support/ChildTestRun.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#if JUCE_WINDOWS
 #ifndef NOMINMAX
  #define NOMINMAX
 #endif
 #include <windows.h>
#else
 #include <dlfcn.h>
 #include <unistd.h>
#endif

namespace
{
const char* const childVariable = "VOCALITH_LOADER_CHILD";

juce::File programFolder()
{
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory();
}

juce::File bundledRuntime()
{
    return programFolder().getChildFile(OnnxRuntimeLoader::getLibraryFileName());
}

bool isChild(const char* role)
{
    const char* value = std::getenv(childVariable);
    return value != nullptr && juce::String(value) == role;
}

// Opens a library the way the loader does on this system; the error text on failure.
void* openForTest(const juce::File& library, juce::String& error)
{
#if JUCE_WINDOWS
    auto* handle = ::LoadLibraryExW(library.getFullPathName().toWideCharPointer(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (handle == nullptr)
        error = "LoadLibraryExW failed with error " + juce::String(static_cast<int>(::GetLastError()));
    return reinterpret_cast<void*>(handle);
#else
    void* handle = ::dlopen(library.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        error = ::dlerror();
    return handle;
#endif
}

#if ! JUCE_WINDOWS
// Runs one test of this executable in a new process from `workingFolder`, with `libraryPath` as
// LD_LIBRARY_PATH; whether that test ran and passed.
::testing::AssertionResult runChild(const juce::File& executable, const char* test, const char* role,
                                    const juce::File& workingFolder, const juce::String& libraryPath)
{
    const auto command = "cd " + workingFolder.getFullPathName().quoted('\'') + " && LD_LIBRARY_PATH="
                       + libraryPath.quoted('\'') + " " + childVariable + "=" + role + " exec "
                       + executable.getFullPathName().quoted('\'') + " --gtest_filter=" + test;
    return childTestPassed({ "/bin/sh", "-c", command });
}

// Which file holds `address`.
juce::String fileHolding(const void* address)
{
    Dl_info info {};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr)
        return {};
    return juce::File(info.dli_fname).getLinkedTarget().getFullPathName();
}
#endif
} // namespace

TEST(OnnxRuntimeLoader, RacingFirstCallsOpenTheLibraryOnce)
{
    std::atomic<int> opens { 0 };
    OnnxRuntimeLoader loader(programFolder(), [&opens](const juce::File& library, juce::String& error) -> void* {
        ++opens;
        return openForTest(library, error);
    });

    constexpr int threadCount = 8;
    std::atomic<bool> go { false };
    std::vector<const OnnxRuntimeLoader::Result*> seen(threadCount, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
            while (! go.load())
                std::this_thread::yield();
            seen[static_cast<size_t>(i)] = &loader.load();
        });
    go = true;
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(opens.load(), 1);
    for (const auto* result : seen)
    {
        ASSERT_EQ(result, seen.front());
        EXPECT_TRUE(result->isLoaded()) << result->error;
        EXPECT_NE(result->api, nullptr);
    }
    EXPECT_EQ(seen.front()->library, bundledRuntime());
}

TEST(OnnxRuntimeLoader, AFailedLoadIsAStatusAndIsNotRetried)
{
    struct Case
    {
        const char* name;
        std::function<void(const juce::File& folder)> prepare;
        OnnxRuntimeLoader::Status expected;
        const char* errorPart;
    };
    const std::vector<Case> cases {
        { "no library", [](const juce::File&) {}, OnnxRuntimeLoader::Status::missing, "no " },
        { "a folder in its place", [](const juce::File& folder) { folder.getChildFile(OnnxRuntimeLoader::getLibraryFileName()).createDirectory(); },
          OnnxRuntimeLoader::Status::missing, "no " },
        { "not a library", [](const juce::File& folder) { folder.getChildFile(OnnxRuntimeLoader::getLibraryFileName()).replaceWithText("not ELF"); },
          OnnxRuntimeLoader::Status::unusable, "" },
        { "another library", [](const juce::File& folder) {
              // A real shared library without the runtime's entry point.
#if JUCE_WINDOWS
              ASSERT_TRUE(programFolder().getChildFile("onnxruntime_providers_shared.dll").copyFileTo(
                  folder.getChildFile(OnnxRuntimeLoader::getLibraryFileName())));
#else
              void* zlib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
              ASSERT_NE(zlib, nullptr);
              ASSERT_TRUE(juce::File(fileHolding(::dlsym(zlib, "zlibVersion"))).copyFileTo(
                  folder.getChildFile(OnnxRuntimeLoader::getLibraryFileName())));
#endif
          },
          OnnxRuntimeLoader::Status::unusable, "no OrtGetApiBase" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        TemporaryFolder folder;
        c.prepare(folder.path());
        int opens = 0;
        OnnxRuntimeLoader loader(folder.path(), [&opens](const juce::File& library, juce::String& error) -> void* {
            ++opens;
            return openForTest(library, error);
        });
        const auto& first = loader.load();
        EXPECT_EQ(first.status, c.expected);
        EXPECT_EQ(first.api, nullptr);
        EXPECT_TRUE(first.error.contains(c.errorPart)) << first.error;
        EXPECT_TRUE(OnnxRuntimeLoader::describe(first).startsWith("ONNX Runtime could not be loaded")) << first.error;
        EXPECT_EQ(&loader.load(), &first);
        EXPECT_LE(opens, 1);
    }

    OnnxRuntimeLoader unknownFolder { juce::File() };
    EXPECT_EQ(unknownFolder.load().status, OnnxRuntimeLoader::Status::missing);
}

#if JUCE_WINDOWS
// A copy of this test program in a folder without the runtime starts, reports it and fails the
// model loads. (The Linux form's search-path decoys and sonames have no Windows counterpart here:
// LoadLibraryExW is given the full path.)
TEST(OnnxRuntimeLoader, AProgramWithoutTheRuntimeStartsAndReportsIt)
{
    TemporaryFolder lonely;
    const auto executable = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto copy = lonely / executable.getFileName();
    ASSERT_TRUE(executable.copyFileTo(copy));
    ::_putenv_s(childVariable, "missing");
    const auto passed = childTestPassed({ copy.getFullPathName(), "--gtest_filter=OnnxRuntimeLoaderChild.ReportsAMissingRuntime" });
    ::_putenv_s(childVariable, "");
    EXPECT_TRUE(passed);
}
#else
TEST(OnnxRuntimeLoader, BindsTheCopyBesideTheProgramOverDecoysAndAHostsCopy)
{
    // Working copies of the runtime, upstream and ours, on the search path and in the working folder.
    TemporaryFolder decoys;
    const auto source = juce::File(VOCALITH_SOURCE_DIR).getChildFile(".cache/onnxruntime-0.4.9/lib/libonnxruntime.so.1");
    ASSERT_TRUE(source.existsAsFile());
    ASSERT_TRUE(source.copyFileTo(decoys / "libonnxruntime.so.1"));
    ASSERT_TRUE(bundledRuntime().copyFileTo(decoys / OnnxRuntimeLoader::getLibraryFileName()));

    // Once with a copy of ours loaded by another module first, once with a host loading the
    // upstream runtime after us.
    for (const char* role : { "copy-first", "host-later" })
    {
        SCOPED_TRACE(role);
        EXPECT_TRUE(runChild(juce::File::getSpecialLocation(juce::File::currentExecutableFile),
                             "OnnxRuntimeLoaderChild.LoadsBesideTheProgram", role, decoys.path(),
                             decoys.path().getFullPathName()));
    }
}

TEST(OnnxRuntimeLoader, AProgramWithoutTheRuntimeStartsAndReportsIt)
{
    // The same test program, linked into a folder of its own without the runtime beside it.
    TemporaryFolder lonely;
    const auto executable = juce::File::getSpecialLocation(juce::File::currentExecutableFile);
    const auto copy = programFolder().getSiblingFile("loader-test-" + juce::Uuid().toString()).getChildFile(executable.getFileName());
    ASSERT_TRUE(copy.getParentDirectory().createDirectory());
    // A hard link: /proc/self/exe then names the new folder (a symbolic link would resolve back).
    ASSERT_EQ(::link(executable.getFullPathName().toRawUTF8(), copy.getFullPathName().toRawUTF8()), 0);

    const auto passed = runChild(copy, "OnnxRuntimeLoaderChild.ReportsAMissingRuntime", "missing", lonely.path(), {});
    copy.getParentDirectory().deleteRecursively();
    EXPECT_TRUE(passed);
}

#endif

// The bodies of the two process-wide cases; they run only when started by the cases above.
#if ! JUCE_WINDOWS
TEST(OnnxRuntimeLoaderChild, LoadsBesideTheProgram)
{
    const bool copyFirst = isChild("copy-first");
    if (! copyFirst && ! isChild("host-later"))
        GTEST_SKIP() << "runs in a process started by BindsTheCopyBesideTheProgramOverDecoysAndAHostsCopy";

    const auto decoyFolder = juce::File::getCurrentWorkingDirectory().getFullPathName();
    if (copyFirst)
    {
        // Another module got there first with a copy of ours (same soname), found on the search path.
        void* earlierCopy = ::dlopen(OnnxRuntimeLoader::getLibraryFileName(), RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(earlierCopy, nullptr) << ::dlerror();
        ASSERT_TRUE(fileHolding(::dlsym(earlierCopy, "OrtGetApiBase")).startsWith(decoyFolder));
    }

    constexpr int threadCount = 6;
    std::atomic<bool> go { false };
    std::vector<const OnnxRuntimeLoader::Result*> seen(threadCount, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < threadCount; ++i)
        threads.emplace_back([&, i] {
            while (! go.load())
                std::this_thread::yield();
            seen[static_cast<size_t>(i)] = &OnnxRuntimeLoader::ensureLoaded();
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    for (const auto* result : seen)
        ASSERT_EQ(result, seen.front());

    const auto& runtime = *seen.front();
    ASSERT_TRUE(runtime.isLoaded()) << runtime.error;
    EXPECT_EQ(runtime.library, bundledRuntime());
    EXPECT_EQ(fileHolding(runtime.api), bundledRuntime().getFullPathName());
    EXPECT_EQ(&Ort::GetApi(), runtime.api);
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "loader-test");
    EXPECT_TRUE(runtime.version.startsWith("1.")) << runtime.version;

    if (! copyFirst)
    {
        // A host loading the upstream runtime afterwards gets its own, not ours: our soname is private.
        void* hostCopy = ::dlopen("libonnxruntime.so.1", RTLD_NOW | RTLD_GLOBAL);
        ASSERT_NE(hostCopy, nullptr) << ::dlerror();
        EXPECT_TRUE(fileHolding(::dlsym(hostCopy, "OrtGetApiBase")).startsWith(decoyFolder));
    }
}

#endif

TEST(OnnxRuntimeLoaderChild, ReportsAMissingRuntime)
{
    if (! isChild("missing"))
        GTEST_SKIP() << "runs in a process started by AProgramWithoutTheRuntimeStartsAndReportsIt";

    const auto& runtime = OnnxRuntimeLoader::ensureLoaded();
    EXPECT_EQ(runtime.status, OnnxRuntimeLoader::Status::missing);
    EXPECT_TRUE(runtime.error.contains(OnnxRuntimeLoader::getLibraryFileName())) << runtime.error;
    EXPECT_THROW(OnnxRuntimeLoader::requireLoaded(), Ort::Exception);

    // The runtime's users fail their loads instead of crashing.
    Vocoder vocoder;
    EXPECT_FALSE(vocoder.loadModel(juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder/vocoder_sine.onnx")));
    EXPECT_FALSE(vocoder.isLoaded());
    FCPEPitchDetector detector;
    const auto models = juce::File(VOCALITH_MODELS_DIR);
    EXPECT_FALSE(detector.loadModel(models.getChildFile("fcpe.onnx"), models.getChildFile("mel_filterbank.bin"),
                                    models.getChildFile("cent_table.bin"), GPUProvider::CPU, 0));
    EXPECT_FALSE(detector.isLoaded());
}
