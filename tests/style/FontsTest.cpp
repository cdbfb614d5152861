/*
 * Exercises how the timecode font is searched for on disk and how its holder is counted, through
 * initializeUiResources and shutdownUiResources. The TimecodeFont and AppFont holders are
 * process-wide, so the fixture brings both back to zero before and after each test. It also
 * redirects the search paths into a temporary tree, where tests put a real font, damaged bytes or
 * a folder at chosen places. They then initialise and inspect the holders' count, flags and
 * typeface.
 */
#include "services/PlatformPaths.h"
#include "style/AppFont.h"
#include "style/TimecodeFont.h"
#include "style/UiResources.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace
{
#if JUCE_WINDOWS
// Wine maps the host's root to Z:.
const juce::File kStandInFont("Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSans.ttf");
#else
// Its family name, DejaVu Sans, is what the tests compare to prove that the typeface came from the
// placed file and not from a fallback.
const juce::File kStandInFont("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf");
#endif

// Gives back whatever earlier tests still hold. It relies on shutdownUiResources lowering a count
// by one and clearing the flags at zero; otherwise the loop would not end.
void releaseAll()
{
    while (TimecodeFont::getInstance().refCount > 0 || AppFont::getInstance().refCount > 0
           || TimecodeFont::getInstance().initialised || AppFont::getInstance().initialised)
        shutdownUiResources();
}

// Points the resources folder and the executable folder into a temporary tree, so the four
// font locations can be filled one by one.
class UiResourcesTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Skipping leaves the smart pointers null. TearDown still runs afterwards, and resetting a
        // null pointer does nothing.
        if (!kStandInFont.existsAsFile())
            GTEST_SKIP() << "needs fonts-dejavu-core as a stand-in font file";

        folder = std::make_unique<TemporaryFolder>("vocalith-style-fonts-");
        root = folder->path();
        ASSERT_TRUE(root.isDirectory());

        environment = std::make_unique<ScopedEnvironment>();
        // Candidate 0 lies under this data folder, so the variable must be set before the first
        // search.
        environment->set("XDG_DATA_DIRS", root.getChildFile("data").getFullPathName().toStdString());
        environment->set("XDG_STATE_HOME", root.getChildFile("state").getFullPathName().toStdString());
#if JUCE_WINDOWS
        profile = std::make_unique<ScopedWindowsProfile>(root.getChildFile("state"), root.getChildFile("data"));
#endif
        // The other three candidates are found relative to app/bin: two below it and one in its
        // sibling app/Resources.
        PlatformPaths::setExecutableDirectoryForTesting(root.getChildFile("app/bin"));
        // Drops anything loaded from real paths, so the next taking has to search the temporary
        // tree.
        releaseAll();
    }

    void TearDown() override
    {
        // The holders are emptied while the temporary font files still exist.
        releaseAll();
        // The empty File replaces the temporary path, so later tests do not look inside a deleted
        // tree.
        PlatformPaths::setExecutableDirectoryForTesting(juce::File());
#if JUCE_WINDOWS
        profile.reset();
#endif
        environment.reset();
        // The folder goes last because the environment and the profile refer to paths inside it.
        folder.reset();
    }

    // The search order: resources folder, then beside the executable in three layouts.
    juce::File candidate(int index) const
    {
        // The array order is the search order the tests depend on; index must be 0 to 3.
        const char* const folders[] = { "data/Kestrel Forge/Vocalith/fonts", "app/bin/Resources/fonts",
                                        "app/Resources/fonts", "app/bin/fonts" };
        return root.getChildFile(folders[index]).getChildFile("Sarasa-UI-Music-Regular.ttf");
    }

    // A failed ASSERT ends this helper and marks the test as failed, but the calling test goes on
    // to its next statement.
    void placeFont(int index) const
    {
        const auto target = candidate(index);
        ASSERT_TRUE(target.getParentDirectory().createDirectory());
        ASSERT_TRUE(kStandInFont.copyFileTo(target));
    }

    void placeBytes(int index, const juce::MemoryBlock& bytes) const
    {
        const auto target = candidate(index);
        ASSERT_TRUE(target.getParentDirectory().createDirectory());
        ASSERT_TRUE(target.replaceWithData(bytes.getData(), bytes.getSize()));
    }

    // Declared first and so destroyed last, which keeps the tree alive for the members that point
    // into it even without TearDown.
    std::unique_ptr<TemporaryFolder> folder;
#if JUCE_WINDOWS
    std::unique_ptr<ScopedWindowsProfile> profile;
#endif
    juce::File root;
    std::unique_ptr<ScopedEnvironment> environment;
};
} // namespace

TEST(AppFont, GivesMontserratMediumAndABoldVariantOfTheSameFont)
{
    // The fonts must be available with no holder taken, since nothing is initialised after this
    // release.
    releaseAll();
    for (float height : { 12.0f, 13.5f, 14.0f, 18.0f })
    {
        const auto plain = AppFont::getFont(height);
        EXPECT_EQ(plain.getTypefaceName(), "Montserrat");
        EXPECT_EQ(plain.getTypefaceStyle(), "Medium");
        EXPECT_FLOAT_EQ(plain.getHeight(), height);
        EXPECT_FALSE(plain.isBold());

        const auto bold = AppFont::getBoldFont(height);
        EXPECT_EQ(bold.getTypefaceName(), "Montserrat");
        EXPECT_FLOAT_EQ(bold.getHeight(), height);
        EXPECT_TRUE(bold.isBold());
    }
}

TEST(TimecodeFont, WithoutALoadedTypefaceFallsBackToTheBoldDefaultSans)
{
    releaseAll();
    // With nothing loaded, the caller still gets a bold font of the requested height instead of a
    // failure.
    const auto font = TimecodeFont::getBoldFont(20.0f);
#if JUCE_WINDOWS
    EXPECT_EQ(font.getTypefaceName(), "Yu Gothic UI");
#else
    EXPECT_EQ(font.getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
#endif
    EXPECT_TRUE(font.isBold());
    EXPECT_FLOAT_EQ(font.getHeight(), 20.0f);
}

TEST_F(UiResourcesTest, WithoutAFontFileTheHoldersAreTakenButStayEmpty)
{
    initializeUiResources();

    const auto& timecode = TimecodeFont::getInstance();
    // The count rises even when no file was found, so each taking still needs its give-back. The
    // initialised flag records that the search was made, and loaded records that it succeeded.
    EXPECT_EQ(timecode.refCount, 1);
    EXPECT_TRUE(timecode.initialised);
    EXPECT_FALSE(timecode.loaded);
    EXPECT_EQ(timecode.typeface, nullptr);

    const auto& app = AppFont::getInstance();
    EXPECT_EQ(app.refCount, 1);
    EXPECT_TRUE(app.initialised);
    EXPECT_EQ(app.typeface, nullptr);

#if JUCE_WINDOWS
    EXPECT_EQ(TimecodeFont::getBoldFont(16.0f).getTypefaceName(), "Yu Gothic UI");
#else
    EXPECT_EQ(TimecodeFont::getBoldFont(16.0f).getTypefaceName(), juce::Font::getDefaultSansSerifFontName());
#endif
}

TEST_F(UiResourcesTest, FindsTheFontInEachOfTheFourLocations)
{
    for (int index = 0; index < 4; ++index)
    {
        SCOPED_TRACE(index);
        // Just one location holds a font in each round, so a success at index 2 proves that the
        // third location is searched.
        placeFont(index);
        initializeUiResources();

        const auto& holder = TimecodeFont::getInstance();
        ASSERT_TRUE(holder.loaded);
        ASSERT_NE(holder.typeface, nullptr);
        EXPECT_EQ(holder.typeface->getName(), "DejaVu Sans");

        const auto font = TimecodeFont::getBoldFont(20.0f);
        // The font must wrap the very typeface the holder owns, not another one matched by name.
        EXPECT_EQ(font.getTypefacePtr(), holder.typeface);
        EXPECT_FLOAT_EQ(font.getHeight(), 20.0f);

        // Without this release the next round would keep the typeface already held and never look
        // at the new location. The file is deleted as well, because an earlier location would win
        // over a later one.
        shutdownUiResources();
        ASSERT_TRUE(candidate(index).deleteFile());
    }
}

TEST_F(UiResourcesTest, SkipsFilesThatAreNotUsableFontsAndTakesTheNextOne)
{
    juce::MemoryBlock font;
    ASSERT_TRUE(kStandInFont.loadFileAsData(font));

    // Keeps the first 1000 bytes, which still begin like a real font.
    juce::MemoryBlock truncated(font.getData(), 1000);
    juce::MemoryBlock garbage;
    // 4096 repeats of 11 bytes make 45056 bytes, so this file is not short, just meaningless.
    for (int i = 0; i < 4096; ++i)
        garbage.append("not a font ", 11);

    placeBytes(0, garbage);              // not a font at all
    placeBytes(1, juce::MemoryBlock());  // empty
    placeBytes(2, truncated);            // a font cut short: tables point past the end
    placeFont(3);

    initializeUiResources();

    const auto& holder = TimecodeFont::getInstance();
    ASSERT_TRUE(holder.loaded);
    // The good font sits in the last location, so getting its name proves that the search went
    // past the three before it.
    EXPECT_EQ(holder.typeface->getName(), "DejaVu Sans");
}

TEST_F(UiResourcesTest, ADamagedFontAheadOfAGoodOneIsSkippedWithoutACrash)
{
    // A sound table directory over garbage tables: FreeType refuses the face, and JUCE's loader
    // went on to read the face it never got.
    juce::MemoryBlock damaged;
    ASSERT_TRUE(kStandInFont.loadFileAsData(damaged));
    auto* bytes = static_cast<uint8_t*>(damaged.getData());
    // A TrueType file starts with a 12-byte header, followed by 16 bytes for each table; the table
    // count is big-endian in bytes 4 and 5. With 19 tables, for example, the directory ends at 12
    // + 16 * 19 = 316.
    const size_t directoryEnd = 12 + 16 * static_cast<size_t>((bytes[4] << 8) | bytes[5]);
    // Overwrites everything after the directory with a fixed pattern, so the damage is the same on
    // each run. Byte 316, for instance, becomes 316 * 131 + 7 modulo 256, which is 187.
    for (size_t i = directoryEnd; i < damaged.getSize(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 131 + 7);
    placeBytes(0, damaged);
    placeFont(1);

    // Looks the holder up afresh, so it works in the child and in this process. The child reports
    // the result as exit code 0 or 1 through _Exit, which skips exit handlers and static
    // destructors.
    const auto goodFontLoaded = []
    {
        const auto& holder = TimecodeFont::getInstance();
        return holder.hasLoadedTypeface() && holder.typeface->getName() == "DejaVu Sans";
    };

    // In a child first, so that a crash fails this test rather than ending the run.
    ASSERT_EXIT(
        {
            initializeUiResources();
            std::_Exit(goodFontLoaded() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");

    // What the child loaded is lost with it, so this process has to initialise for itself.
    initializeUiResources();
    EXPECT_TRUE(goodFontLoaded());
}

TEST_F(UiResourcesTest, AFolderWithTheFontsNameIsSkipped)
{
    // Creates a directory at the full path of the font file, so the name exists but is not a file.
    // The other locations stay empty and nothing may load.
    ASSERT_TRUE(candidate(0).createDirectory());
    initializeUiResources();
    EXPECT_FALSE(TimecodeFont::getInstance().loaded);
}

TEST_F(UiResourcesTest, TheTypefaceLivesUntilTheLastUserGivesItBack)
{
    placeFont(1);
    // These refer to the holders, not to the typeface, so they can still be read after the
    // release.
    auto& timecode = TimecodeFont::getInstance();
    auto& app = AppFont::getInstance();

    initializeUiResources();
    initializeUiResources();
    EXPECT_EQ(timecode.refCount, 2);
    EXPECT_EQ(app.refCount, 2);

    shutdownUiResources();
    EXPECT_EQ(timecode.refCount, 1);
    // The first of two give-backs lowers the count and leaves the typeface usable for the
    // remaining user.
    EXPECT_TRUE(timecode.loaded);
    EXPECT_NE(timecode.typeface, nullptr);

    shutdownUiResources();
    EXPECT_EQ(timecode.refCount, 0);
    EXPECT_FALSE(timecode.loaded);
    EXPECT_FALSE(timecode.initialised);
    EXPECT_EQ(timecode.typeface, nullptr);
    EXPECT_EQ(app.refCount, 0);
    EXPECT_FALSE(app.initialised);

    // Extra give-backs are harmless and never make a count negative.
    shutdownUiResources();
    EXPECT_EQ(timecode.refCount, 0);
    EXPECT_EQ(app.refCount, 0);
    EXPECT_FALSE(timecode.initialised);
}

TEST_F(UiResourcesTest, OnlyTheFirstTakingOfARoundReadsTheDisk)
{
    auto& timecode = TimecodeFont::getInstance();

    initializeUiResources();
    EXPECT_FALSE(timecode.loaded);

    // A font that appears later is not picked up while the round lasts...
    placeFont(0);
    // This second taking raises the count to 2 without a new search, even though a font is now in
    // place.
    initializeUiResources();
    EXPECT_FALSE(timecode.loaded);

    // ...but the first taking after a full release loads it.
    shutdownUiResources();
    // Two takings need two give-backs. After just one the round would still be open, and the next
    // taking would not search again.
    shutdownUiResources();
    initializeUiResources();
    EXPECT_TRUE(timecode.loaded);
}
