// Saving the settings file when the write cannot complete: the old "config.json" stays whole.

#include "services/SettingsManager.h"

#include "support/ForkedChild.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

TEST(SettingsSave, AWriteCutShortKeepsTheOldFile)
{
    FORKED_CHILD_REQUIRED();
    TemporaryFolder folder;
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", folder.path().getFullPathName().toStdString());
    const auto config = folder.write("Vocalith/config.json", "{\"language\": \"ja\"}");

    SettingsManager settings;
    ASSERT_EQ(settings.language, "ja");
    for (int i = 0; i < 200; ++i)
        settings.recentFiles.add("/projects/a long folder name/take " + juce::String(i) + ".vqlm");

    const auto outcome = forked_child::run([&] {
        // The limit holds in the child alone, so the parent can still save below. Each recent file
        // path is at least 40 characters long, so 200 of them need over 8000 bytes and the write
        // has to break off at 1024.
        if (!forked_child::limitFileSize(1024))
            return std::int64_t(-1);
        settings.saveConfig();
        return std::int64_t(0);
    });
    ASSERT_TRUE(outcome.exited);
    EXPECT_EQ(config.loadFileAsString(), "{\"language\": \"ja\"}");
    // The folder still holds one entry, "config.json" itself: a save that failed must not leave a
    // half-written or temporary file beside it.
    EXPECT_EQ(config.getParentDirectory().findChildFiles(juce::File::findFilesAndDirectories, false, "*").size(), 1);

    // Without the limit the same save goes through.
    settings.saveConfig();
    EXPECT_TRUE(config.loadFileAsString().contains("take 199.vqlm"));
}
