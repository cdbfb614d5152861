// The embedded images and icons: names, order, formats, pixel sizes and frame strips, and the
// generated name lookup.

#include "BinaryData.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

namespace
{
// One expected row. A width above 0 sends it through the PNG checks and an .svg name through the
// drawable check; the JSON table matches neither, so just its presence and size are tested.
struct Resource
{
    const char* identifier;
    const char* fileName;
    int width, height; // 0 for SVGs
    int frames;        // stacked frames (1 for a single image or an SVG)
};

// Index order of the table: file-name order, the English text table last.
const Resource resources[] = {
    {"autozoom_png", "autozoom.png", 32, 96, 3},
    {"backward_png", "backward.png", 47, 78, 3},
    {"cursor_24_filled_svg", "cursor_24_filled.svg", 0, 0, 1},
    {"cycle_png", "cycle.png", 40, 128, 4},
    {"cycle_svg", "cycle.svg", 0, 0, 1},
    {"follow24filled_svg", "follow-24-filled.svg", 0, 0, 1},
    {"forward_png", "forward.png", 47, 78, 3},
    {"icon_png", "icon.png", 1501, 1501, 1},
    {"logo_png", "logo.png", 220, 43, 1},
    {"moveendline_svg", "move-end-line.svg", 0, 0, 1},
    {"movestartline_svg", "move-start-line.svg", 0, 0, 1},
    {"pauseline_svg", "pause-line.svg", 0, 0, 1},
    {"playline_svg", "play-line.svg", 0, 0, 1},
    {"play_png", "play.png", 27, 120, 4},
    {"preview_png", "preview.png", 42, 126, 3},
    {"record_png", "record.png", 30, 120, 4},
    {"redo_png", "redo.png", 34, 102, 3},
    {"scissors_24_filled_svg", "scissors_24_filled.svg", 0, 0, 1},
    {"side_png", "side.png", 34, 136, 4},
    {"stopline_svg", "stop-line.svg", 0, 0, 1},
    {"stop_png", "stop.png", 30, 90, 3},
    {"thumbnail_png", "thumbnail.png", 33, 128, 4},
    {"undo_png", "undo.png", 34, 102, 3},
    {"en_json", "en.json", 0, 0, 1},
};

// Frames are stacked from top to bottom at equal height: a strip 78 pixels high with 3 frames has
// 26 rows each, so frame 1 covers rows 26 to 51. A single pixel more than half opaque counts as
// ink.
bool frameHasInk(const juce::Image& image, int frame, int frames)
{
    const int frameHeight = image.getHeight() / frames;
    for (int y = frame * frameHeight; y < (frame + 1) * frameHeight; ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > 0x80)
                return true;
    return false;
}
} // namespace

TEST(EmbeddedResources, ListsEveryResourceUnderItsNameInTableOrder)
{
    constexpr int count = (int) (sizeof(resources) / sizeof(resources[0]));
    // Stops the test on a mismatch, since the loop indexes the generated arrays by this count and
    // would read past a shorter table.
    ASSERT_EQ(BinaryData::namedResourceListSize, count);
    for (int i = 0; i < count; ++i)
    {
        EXPECT_STREQ(BinaryData::namedResourceList[i], resources[i].identifier) << i;
        EXPECT_STREQ(BinaryData::originalFilenames[i], resources[i].fileName) << i;
        EXPECT_STREQ(BinaryData::getNamedResourceOriginalFilename(resources[i].identifier), resources[i].fileName);
    }
    // The lookup takes identifiers: a file name finds nothing, even that of a resource which
    // exists.
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename("follow-24-filled.svg"), nullptr);
    EXPECT_EQ(BinaryData::getNamedResourceOriginalFilename("nothing_png"), nullptr);
}

TEST(EmbeddedResources, ImagesDecodeAtTheirPixelSizesWithInkInEveryFrame)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    for (const auto& resource : resources)
    {
        SCOPED_TRACE(resource.identifier);
        // Starts negative, so a lookup that returns data without writing the size fails the check
        // below.
        int size = -1;
        const char* data = BinaryData::getNamedResource(resource.identifier, size);
        ASSERT_NE(data, nullptr);
        ASSERT_GT(size, 0);

        if (resource.width > 0)
        {
            ASSERT_GE(size, 8);
            EXPECT_EQ(std::memcmp(data, "\x89PNG\r\n\x1a\n", 8), 0);
            // In a PNG the colour type follows 8 signature bytes, 4 of chunk length, 4 of chunk
            // type, 8 of width and height and 1 of bit depth, which makes it byte 25.
            EXPECT_EQ((unsigned char) data[25], 6) << "colour type RGBA";
            const auto image = juce::ImageFileFormat::loadFrom(data, (size_t) size);
            ASSERT_TRUE(image.isValid());
            EXPECT_EQ(image.getWidth(), resource.width);
            EXPECT_EQ(image.getHeight(), resource.height);
            EXPECT_TRUE(image.hasAlphaChannel());
            for (int frame = 0; frame < resource.frames; ++frame)
                EXPECT_TRUE(frameHasInk(image, frame, resource.frames)) << "frame " << frame;
        }
        else if (juce::String(resource.fileName).endsWith(".svg"))
        {
            const auto drawable = juce::Drawable::createFromImageData(data, (size_t) size);
            ASSERT_NE(drawable, nullptr);
            // An SVG that parses but draws nothing has empty bounds, so a non-null drawable alone
            // is not enough.
            EXPECT_FALSE(drawable->getDrawableBounds().isEmpty());
        }
    }
}

TEST(EmbeddedResources, UnknownEmptyAndNullNamesGiveNothing)
{
    // Besides unknown, empty and null names, this tries a file name in place of an identifier and
    // an identifier in the wrong case: matching is exact.
    for (const char* name : {"nothing_png", "", static_cast<const char*>(nullptr), "preview.png", "Preview_png"})
    {
        // Any value but 0 will do: it shows that a failed lookup resets the size itself.
        int size = 123;
        EXPECT_EQ(BinaryData::getNamedResource(name, size), nullptr) << (name == nullptr ? "null" : name);
        EXPECT_EQ(size, 0);
    }
}
