#pragma once

// Where tests that show a window keep their pictures: <build>/gallery, beside the fixtures. Look
// at them after a run.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace gallery
{
inline juce::File folder()
{
    return juce::File(VOCALITH_FIXTURES_DIR).getParentDirectory().getChildFile("gallery");
}

// The component as it is painted, into <build>/gallery/<fileName> (a .png name).
inline void save(juce::Component& component, const juce::String& fileName)
{
    const auto image = component.createComponentSnapshot(component.getLocalBounds(), true, 1.0f);
    const auto file = folder().getChildFile(fileName);
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk());
    EXPECT_TRUE(juce::PNGImageFormat().writeImageToStream(image, out));
}
} // namespace gallery
