/*
 * Checks where PlatformPaths puts per-user files and where it looks for resources and models, by
 * laying out a small machine in a temporary folder and comparing the returned paths. The fixture
 * redirects the environment (or the Windows profile), the working folder and the executable
 * folder, so a lookup depends on what the test itself has created. Since those are process-wide
 * settings, they have to be in place before a lookup and released afterwards. The build-tree tests
 * drop the pretend executable folder and use the real one, and the last of them starts this
 * program again to run the other in a child process.
 */
#include "services/Localization.h"
#include "services/PlatformPaths.h"

#include "ScopedEnvironment.h"
#include "support/ChildTestRun.h"
#include "support/ScopedWindowsProfile.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
// The per-user folder below the temporary home where the log folder is made by default.
#if JUCE_WINDOWS
constexpr const char* userLogBase = "home/AppData/Roaming";
#else
// Matches where logs go only while XDG_STATE_HOME is unset and HOME is the temporary home, which
// is how SetUp leaves them.
constexpr const char* userLogBase = "home/.local/state";
#endif

// The executable's own file, as the system names it.
juce::File runningExecutable()
{
#if JUCE_WINDOWS
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile);
#else
    // The kernel's link names the real file however the program was started, so a relative or bare
    // command name gives the same absolute path.
    return juce::File ("/proc/self/exe").getLinkedTarget();
#endif
}

// A machine laid out in a temporary folder: home (XDG folders, or the Windows profile's
// application data), an installed resources folder, an executable nested nine folders deep and a
// working folder.
class PlatformPathsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
#if JUCE_WINDOWS
        profile = std::make_unique<ScopedWindowsProfile> (temp / "home/AppData/Roaming", temp / "share");
#else
        env.set ("HOME", (temp / "home").getFullPathName().toStdString());
        // Unset rather than left alone: a value inherited from the user's session would send the
        // config and log folders outside the temporary home.
        env.set ("XDG_CONFIG_HOME", std::nullopt);
        env.set ("XDG_STATE_HOME", std::nullopt);
        // Nothing is created under share here, so an installed tree exists only in the tests that
        // make one.
        env.set ("XDG_DATA_DIRS", (temp / "share").getFullPathName().toStdString());
#endif
        // Counting from bin as 0, a8 is ancestor 1, a7 is 2, a2 is 7 and a1 is 8. The walk for
        // models looks at 0 to 7, so this depth leaves exactly one folder, a1, just out of its
        // reach.
        exeFolder = temp.makeFolder ("a1/a2/a3/a4/a5/a6/a7/a8/bin");
        PlatformPaths::setExecutableDirectoryForTesting (exeFolder);
    }

    // The override is static and outlives the fixture. An empty file clears it; without this the
    // build-tree tests, which expect the real executable folder, would see the last fixture's
    // path.
    void TearDown() override { PlatformPaths::setExecutableDirectoryForTesting ({}); }

    // The path only; a test that needs the folder has to create it.
    juce::File installed() const { return temp / "share/Kestrel Forge/Vocalith"; }

    // The n-th ancestor of the executable folder (0 = the folder itself).
    juce::File ancestor (int n) const
    {
        auto folder = exeFolder;
        for (int i = 0; i < n; ++i)
            folder = folder.getParentDirectory();
        return folder;
    }

    // Declared first because cwd is initialised from it. Members are destroyed in reverse order,
    // so the temporary folder also outlives the environment, profile and working folder objects
    // that point into it.
    TemporaryFolder temp;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    std::unique_ptr<ScopedWindowsProfile> profile;
#endif
    ScopedWorkingFolder cwd { temp / "cwd" };
    juce::File exeFolder;
};

#if JUCE_WINDOWS
TEST_F (PlatformPathsTest, PerUserFoldersAreInTheShellsApplicationDataFolder)
{
    // Asking for the path creates the Vocalith folder but not the file, so a caller can write
    // straight away and can still tell a first run from a later one.
    const auto config = PlatformPaths::getConfigFile ("config.json");
    EXPECT_EQ (config, temp / "home/AppData/Roaming/Vocalith/config.json");
    EXPECT_TRUE (config.getParentDirectory().isDirectory());
    EXPECT_FALSE (config.exists());

    const auto log = PlatformPaths::getLogFile ("debug_x.log");
    EXPECT_EQ (log, temp / "home/AppData/Roaming/Vocalith/Logs/debug_x.log");
    EXPECT_TRUE (log.getParentDirectory().isDirectory());
    EXPECT_FALSE (log.exists());
}

TEST_F (PlatformPathsTest, ResourcesFolderIsInTheMachinesApplicationDataFolder)
{
    EXPECT_EQ (PlatformPaths::getProjectResourcesDirectory(), temp / "share/Kestrel Forge/Vocalith");
    // Only looked at, never created.
    EXPECT_FALSE ((temp / "share/Kestrel Forge").exists());
}

// An installed tree keeps the program in ...\Contents\Windows\x64 and its models beside Contents.
TEST_F (PlatformPathsTest, WithoutModelsTheFolderBesideContentsIsTaken)
{
    // From x64 (0) the walk passes Windows (1) and reaches Contents (2). No models folder exists,
    // so the result is a path for one that is not there yet.
    const auto x64 = temp.makeFolder ("Plug-In.vst3/Contents/Windows/x64");
    PlatformPaths::setExecutableDirectoryForTesting (x64);
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), temp / "Plug-In.vst3/Contents/Resources/models");

    // Here contents is the sixth ancestor of bin, still within the walk, and it has to match in
    // spite of its lower-case spelling.
    const auto lowerCase = temp.makeFolder ("b1/contents/b3/b4/b5/b6/b7/bin");
    PlatformPaths::setExecutableDirectoryForTesting (lowerCase);
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), temp / "b1/contents/Resources/models");

    // "Contents" as the eighth ancestor is beyond the walk: the module's own folder.
    const auto deep = temp.makeFolder ("c0/Contents/c2/c3/c4/c5/c6/c7/c8/bin");
    PlatformPaths::setExecutableDirectoryForTesting (deep);
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), deep.getChildFile ("Resources/models"));
}
#else

struct XdgCase
{
    const char* variable;
    // No value means the variable is unset, which is a different case from set but empty.
    std::optional<std::string> value; // relative to the temporary folder when it starts with "@"
    const char* expectedBelowTemp;    // expected folder, relative to the temporary folder
};

TEST_F (PlatformPathsTest, PerUserFoldersFollowTheXdgVariables)
{
    // Empty and relative values count as unset and fall back to the default below HOME. "~/cfg"
    // belongs with the relative ones, because the tilde is expanded by a shell and not by the
    // system.
    const XdgCase cases[] = {
        { "XDG_CONFIG_HOME", std::nullopt, "home/.config/Vocalith" },
        { "XDG_CONFIG_HOME", std::string ("@cfg"), "cfg/Vocalith" },
        { "XDG_CONFIG_HOME", std::string (""), "home/.config/Vocalith" },
        { "XDG_CONFIG_HOME", std::string ("relative/cfg"), "home/.config/Vocalith" },
        { "XDG_CONFIG_HOME", std::string ("~/cfg"), "home/.config/Vocalith" },
        { "XDG_STATE_HOME", std::nullopt, "home/.local/state/Vocalith/Logs" },
        { "XDG_STATE_HOME", std::string ("@st"), "st/Vocalith/Logs" },
        { "XDG_STATE_HOME", std::string (""), "home/.local/state/Vocalith/Logs" },
        { "XDG_STATE_HOME", std::string ("relative/st"), "home/.local/state/Vocalith/Logs" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.variable) + "=" + c.value.value_or ("<unset>"));
        auto value = c.value;
        // "@cfg" becomes the absolute path of cfg in the temporary folder, which is not known when
        // the table is written. Values without the mark go through untouched, so the relative ones
        // stay relative.
        if (value && ! value->empty() && (*value)[0] == '@')
            value = (temp / value->substr (1)).getFullPathName().toStdString();
        env.set (c.variable, value);

        const bool isConfig = std::string (c.variable) == "XDG_CONFIG_HOME";
        const auto file = isConfig ? PlatformPaths::getConfigFile ("config.json") : PlatformPaths::getLogFile ("debug_x.log");
        const auto expectedFolder = temp / c.expectedBelowTemp;
        EXPECT_EQ (file, expectedFolder.getChildFile (isConfig ? "config.json" : "debug_x.log"));
        // Several cases share one default folder. The first of them shows that the lookup creates
        // it, the later ones that an existing folder is accepted.
        EXPECT_TRUE (expectedFolder.isDirectory());
        EXPECT_FALSE (file.exists());
    }
}

TEST_F (PlatformPathsTest, ResourcesFolderIsTheFirstUsableDataDir)
{
    struct Case { std::optional<std::string> value; juce::String expectedBase; };
    const auto a = (temp / "a").getFullPathName().toStdString();
    const auto b = (temp / "b").getFullPathName().toStdString();
    // The first absolute entry wins, even though a and b are never created: existence is not
    // required. Empty and relative entries are skipped, a trailing slash is dropped, and with
    // nothing set the answer is the first of the standard default folders.
    const Case cases[] = {
        { std::nullopt, "/usr/local/share" },
        { std::string (""), "/usr/local/share" },
        { a + ":" + b, a },
        { a + "/:" + b, a },
        { ":" + b, b },
        { "relative:" + b, b },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.value.value_or ("<unset>"));
        env.set ("XDG_DATA_DIRS", c.value);
        EXPECT_EQ (PlatformPaths::getProjectResourcesDirectory(),
                   juce::File (c.expectedBase).getChildFile ("Kestrel Forge").getChildFile ("Vocalith"));
    }
    // Only looked at, never created.
    EXPECT_FALSE ((temp / "a/Kestrel Forge").exists());
}
#endif

TEST_F (PlatformPathsTest, ThreadsCreatingTheSameFoldersAtOnceAllGetThem)
{
    for (int round = 0; round < 20; ++round)
    {
        // A new base each round means that every level, from the round folder down to Logs, is
        // missing again when the threads start.
        const auto base = temp / ("round" + juce::String (round) + "/deep/state");
#if JUCE_WINDOWS
        // The old profile must be gone before the new one is built. Assignment alone would
        // construct the new one first and run the old destructor after it.
        profile.reset();
        profile = std::make_unique<ScopedWindowsProfile> (base, temp / "share");
#else
        env.set ("XDG_STATE_HOME", base.getFullPathName().toStdString());
#endif
        // Each thread counts itself in and spins until all eight have arrived, so that the folder
        // creation really overlaps. Failures are only counted in the threads and checked after the
        // joins, which also keep the captured references valid.
        std::atomic<int> ready { 0 }, missing { 0 };
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back ([&]
            {
                ++ready;
                while (ready.load() < 8) {}
                if (! PlatformPaths::getLogFile ("x.log").getParentDirectory().isDirectory())
                    ++missing;
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ (missing.load(), 0) << "round " << round;
    }
}

TEST_F (PlatformPathsTest, AnExistingLogFolderIsLeftAsItIs)
{
    // This file makes the log folder exist before the lookup. Its unchanged text afterwards shows
    // that the folder was reused and not cleared or recreated.
    const auto earlier = temp.write (juce::String (userLogBase) + "/Vocalith/Logs/debug_earlier.log", "kept");
    EXPECT_EQ (PlatformPaths::getLogFile ("debug_now.log").getParentDirectory(), earlier.getParentDirectory());
    EXPECT_EQ (earlier.loadFileAsString(), "kept");
}

TEST_F (PlatformPathsTest, ModelsDirectoryPrefersTheInstalledFolderThenWalksUpEightFolders)
{
    // Nothing anywhere: the unchecked fallback beside the executable.
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), exeFolder.getChildFile ("Resources/models"));

    temp.makeFolder ("a1/Resources/models"); // the eighth ancestor: beyond the walk
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), exeFolder.getChildFile ("Resources/models"));

    // Ancestor 7 is a2, the last folder the walk examines, so this and the step before pin the
    // limit from both sides.
    const auto seventh = ancestor (7).getChildFile ("Resources/models");
    seventh.createDirectory();
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), seventh);

    // The folder in a2 is still there; the one in a7 wins because the walk starts at the
    // executable and stops at the first match.
    const auto nearer = ancestor (2).getChildFile ("Resources/models");
    nearer.createDirectory();
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), nearer);

    // A file with the folder's name does not count.
    installed().createDirectory();
    temp.write ("share/Kestrel Forge/Vocalith/models");
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), nearer);
    installed().getChildFile ("models").deleteFile();

    // Both folders found by the walk still exist, so this shows that the installed folder is asked
    // first.
    const auto installedModels = temp.makeFolder ("share/Kestrel Forge/Vocalith/models");
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), installedModels);
}

TEST_F (PlatformPathsTest, WalkStopsAtAMissingExecutableFolder)
{
    // This folder is only two levels above the missing bin, well within the walk's range. It must
    // still not be found, because the walk ends at the first folder that does not exist.
    temp.makeFolder ("a1/a2/Resources/models");
    const auto missing = temp / "a1/a2/gone/bin";
    PlatformPaths::setExecutableDirectoryForTesting (missing);
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), missing.getChildFile ("Resources/models"));
    EXPECT_EQ (PlatformPaths::getModelFile ("rmvpe.onnx"), missing.getChildFile ("Resources/models/rmvpe.onnx"));
}

TEST_F (PlatformPathsTest, WalkEndsAtTheRoot)
{
    // The parent of a root is the root itself, which ends this loop. A walk that waited for an
    // empty parent would never finish. The expected path is the same whether the folder is found
    // or is the fallback.
    auto root = temp.path();
    while (root.getParentDirectory() != root)
        root = root.getParentDirectory();
    PlatformPaths::setExecutableDirectoryForTesting (root);
    EXPECT_EQ (PlatformPaths::getModelsDirectory(), root.getChildFile ("Resources/models"));
}

TEST_F (PlatformPathsTest, ModelFileSearchOrder)
{
    // Every place holds a copy; removing the winner each time reveals the next place in order.
    const juce::String name = "rmvpe.onnx";
    // Listed in the order of the search: installed, working folder, then upwards from the
    // executable. Beside the executable, models comes before Resources/models.
    const juce::File places[] = {
        installed().getChildFile ("models").getChildFile (name),
        (temp / "cwd/Resources/models").getChildFile (name),
        exeFolder.getChildFile ("models").getChildFile (name),
        exeFolder.getChildFile ("Resources/models").getChildFile (name),
        ancestor (3).getChildFile ("models").getChildFile (name),
        ancestor (7).getChildFile ("Resources/models").getChildFile (name),
    };
    // All copies are made before the first lookup; otherwise a match would show only that a place
    // is searched and not that it comes before the others.
    for (const auto& place : places)
    {
        place.getParentDirectory().createDirectory();
        place.replaceWithText ("model");
    }
    for (const auto& place : places)
    {
        SCOPED_TRACE (place.getFullPathName());
        EXPECT_EQ (PlatformPaths::getModelFile (name), place);
        // Only the file goes. The installed models folder stays and so becomes the base of the
        // fallback path below.
        place.deleteFile();
    }
    // Found nowhere: the models folder (the installed one, still there) + name, not existing.
    const auto fallback = PlatformPaths::getModelFile (name);
    EXPECT_EQ (fallback, installed().getChildFile ("models").getChildFile (name));
    EXPECT_FALSE (fallback.exists());
}

TEST_F (PlatformPathsTest, ModelFileAcceptsAFolder)
{
    // A compiled Core ML model is a directory, so a lookup that accepted only regular files would
    // miss it.
    const auto folder = temp.makeFolder ("a1/a2/a3/a4/a5/a6/a7/a8/bin/models/pc_nsf_hifigan.mlmodelc");
    EXPECT_EQ (PlatformPaths::getModelFile ("pc_nsf_hifigan.mlmodelc"), folder);
}

TEST_F (PlatformPathsTest, ModelSubDirNeedsTheRequiredFile)
{
    // The installed models folder exists but has no GAME in it yet, so the search has to go on
    // past it.
    const auto models = temp.makeFolder ("share/Kestrel Forge/Vocalith/models");
    const auto withoutEncoder = temp.makeFolder ("cwd/Resources/models/GAME");
    // A plain file called GAME must not pass for the sub-folder. The helper takes a path relative
    // to the temporary folder, hence the conversion.
    temp.write (ancestor (1).getChildFile ("models/GAME").getRelativePathFrom (temp.path())); // a file
    ancestor (1).getChildFile ("Resources/models/GAME").createDirectory();
    const auto withEncoder = ancestor (2).getChildFile ("models/GAME");
    temp.write (withEncoder.getChildFile ("encoder.onnx").getRelativePathFrom (temp.path()));
    withEncoder.getChildFile ("segmenter.onnx").createDirectory(); // the right name, but a folder

    // Passed over on the way: the working folder's GAME without an encoder, the file in a8/models
    // and the empty folder in a8/Resources/models. The match is in a7/models.
    EXPECT_EQ (PlatformPaths::getModelSubDir ("GAME", "encoder.onnx"), withEncoder);
    // With no required file the folder alone is enough, so the working folder's GAME, earlier in
    // the order, now wins.
    EXPECT_EQ (PlatformPaths::getModelSubDir ("GAME", {}), withoutEncoder);
    // Nothing qualifies: the models folder + the name, unchecked.
    EXPECT_EQ (PlatformPaths::getModelSubDir ("GAME", "segmenter.onnx"), models.getChildFile ("GAME"));

    // The installed models folder wins when its sub-folder qualifies.
    temp.write ("share/Kestrel Forge/Vocalith/models/GAME/encoder.onnx");
    EXPECT_EQ (PlatformPaths::getModelSubDir ("GAME", "encoder.onnx"), models.getChildFile ("GAME"));
}

TEST_F (PlatformPathsTest, VocoderIsTheOnnxFileEvenBesideACompiledModel)
{
    const auto models = temp.makeFolder ("share/Kestrel Forge/Vocalith/models");
    models.getChildFile ("pc_nsf_hifigan.mlmodelc").createDirectory();
    // The .onnx file does not exist here; its path is returned all the same, and the compiled
    // folder beside it has no influence.
    EXPECT_EQ (PlatformPaths::getVocoderModelFile(), models.getChildFile ("pc_nsf_hifigan.onnx"));
}

// The build's output folder, as the test executable really runs from it: models, fonts and
// language files are all found beside the executable with nothing installed.
TEST (PlatformPathsBuildTree, BuildOutputFolderSatisfiesTheLookups)
{
    const auto exe = runningExecutable().getParentDirectory();

    TemporaryFolder temp;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    ScopedWindowsProfile profile (temp / "home", temp / "share");
#else
    // Points at a folder with nothing installed. A copy installed on the machine running the tests
    // would otherwise be found before the build's own models.
    env.set ("XDG_DATA_DIRS", (temp / "share").getFullPathName().toStdString());
#endif
    // The working folder's Resources/models is searched before the executable's folders, so it
    // must be an empty place too.
    ScopedWorkingFolder cwd (temp / "cwd");

    ASSERT_EQ (PlatformPaths::getExecutableDirectory(), exe);
    // The next test relies on this name when it starts the program as "bin/" plus the file name.
    ASSERT_EQ (exe.getFileName(), "bin");
    const auto resources = exe.getChildFile ("Resources");

    EXPECT_EQ (PlatformPaths::getModelsDirectory(), resources.getChildFile ("models"));
    EXPECT_TRUE (resources.getChildFile ("fonts").isDirectory());

    // A language file of our own (an unlisted code) in the build's lang folder. Windows looks for
    // language files in a "lang" folder beside the program, not in Resources.
    const juce::String code = "qq-buildtree-" + juce::String (juce::Time::currentTimeMillis());
#if JUCE_WINDOWS
    const auto langFile = exe.getChildFile ("lang").getChildFile (code + ".json");
    langFile.getParentDirectory().createDirectory();
#else
    const auto langFile = resources.getChildFile ("lang").getChildFile (code + ".json");
#endif
    // The time in the code keeps the name from meeting a file already in the real build folder,
    // where this one is written and then deleted again.
    ASSERT_TRUE (langFile.replaceWithText ("{}"));
    EXPECT_EQ (Localization::findLanguageFile (code), langFile);
    langFile.deleteFile();

    const auto modelName = "probe-" + code + ".onnx";
    const auto modelFile = resources.getChildFile ("models").getChildFile (modelName);
    ASSERT_TRUE (modelFile.replaceWithText ("x"));
    EXPECT_EQ (PlatformPaths::getModelFile (modelName), modelFile);
    modelFile.deleteFile();
}
// The same lookups in a program started by a relative path and by a bare name found on PATH,
// which is how a shell usually starts it.
TEST (PlatformPathsBuildTree, StartedByARelativePathOrFromPath)
{
    // A process that already carries the variable must not start children of its own, or each
    // would start more.
    if (std::getenv ("VOCALITH_SERVICES_CHILD") != nullptr)
        GTEST_SKIP() << "already the child";

    // Taken as an absolute path before the working folder changes.
    const auto exeFile = runningExecutable();
    const auto bin = exeFile.getParentDirectory();
    const juce::String filter = "--gtest_filter=PlatformPathsBuildTree.BuildOutputFolderSatisfiesTheLookups";

    ScopedEnvironment env;
    env.set ("VOCALITH_SERVICES_CHILD", std::string ("1"));
#if JUCE_WINDOWS
    env.set ("PATH", bin.getFullPathName().toStdString() + ";" + juce::SystemStats::getEnvironmentVariable ("PATH", {}).toStdString());
#else
    // The bin folder comes first so that the bare name leads to this executable and not to a
    // namesake in a system folder.
    env.set ("PATH", bin.getFullPathName().toStdString() + ":/usr/bin:/bin");
#endif
    // From the parent of bin, "bin/" plus the file name is a valid relative path, while the bare
    // name matches nothing here and has to be found through PATH.
    ScopedWorkingFolder cwd (bin.getParentDirectory());

    const juce::StringArray relative { "bin/" + exeFile.getFileName(), filter };
    const juce::StringArray bareName { exeFile.getFileName(), filter };
    // How a program was started is fixed for the life of its process, so each form needs a new
    // one. The child repeats the build-folder test, which fails if the executable folder is worked
    // out wrongly from the command name.
    for (const auto& command : { relative, bareName })
    {
        SCOPED_TRACE (command[0]);
        EXPECT_TRUE (childTestPassed (command, 60000));
    }
}
} // namespace
