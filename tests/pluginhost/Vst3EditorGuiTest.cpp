// The built VST3 plug-in's editor opened by a JUCE host on the X screen (a foreign window embedded
// into the host's), with a screenshot of the screen in <build>/gallery/.

#include "pluginhost/PluginHostSupport.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <set>

TEST(Vst3EditorOnScreen, OpensInAHostWindowAndIsShown)
{
    // As the standalone program does, so JUCE installs its X error handlers: a bare X server
    // without a window manager otherwise ends the process on a BadAtom error.
    juce::JUCEApplicationBase::createInstance = []() -> juce::JUCEApplicationBase* { return nullptr; };
    const juce::ScopedJuceInitialiser_GUI gui;
    ASSERT_FALSE(juce::Desktop::getInstance().getDisplays().displays.isEmpty());

    juce::String error;
    auto plugin = plugin_host::loadVst3(48000.0, 512, error);
    ASSERT_NE(plugin, nullptr) << error;
    ASSERT_TRUE(plugin->hasEditor());

    std::unique_ptr<juce::AudioProcessorEditor> editor(plugin->createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_GT(editor->getWidth(), 200);
    EXPECT_GT(editor->getHeight(), 200);

    juce::DocumentWindow window("Vocalith VST3", juce::Colours::black, 0, true);
    window.setUsingNativeTitleBar(false);
    window.setContentNonOwned(editor.get(), true);
    window.setTopLeftPosition(0, 0);
    window.setVisible(true);
    ASSERT_TRUE(message_loop::pumpUntil([&] { return window.isOnDesktop() && editor->isShowing(); }, 20000));
    // The plug-in paints into its own window: shoot the screen until the editor's area shows a
    // picture rather than a blank.
    const auto gallery = juce::File(VOCALITH_GALLERY_DIR);
    gallery.createDirectory();
    const auto shot = gallery.getChildFile("plugin-vst3-editor.png");
    const auto area = editor->getScreenBounds();
    const auto painted = [&] {
        shot.deleteFile();
        juce::ChildProcess import;
        if (! import.start(juce::StringArray { "import", "-window", "root", shot.getFullPathName() }))
            return false;
        import.readAllProcessOutput();
        const auto image = juce::ImageFileFormat::loadFrom(shot);
        if (! image.isValid())
            return false;
        std::set<juce::uint32> colours;
        for (int y = area.getY(); y < area.getBottom(); y += 7)
            for (int x = area.getX(); x < area.getRight(); x += 7)
                colours.insert(image.getPixelAt(x, y).getARGB());
        return colours.size() > 8;
    };
    EXPECT_TRUE(message_loop::pumpUntil(painted, 30000)) << "the editor's area stayed blank in " << shot.getFullPathName();

    // Closing the editor before the plug-in goes, as hosts do.
    window.clearContentComponent();
    window.setVisible(false);
    editor.reset();
    message_loop::drain();
}
