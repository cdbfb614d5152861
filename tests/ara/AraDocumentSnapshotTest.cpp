// The document's base project follows the processor's own project: after every path that installs
// or changes that project, the document controller holds it and the host hears that the
// document's samples changed.

#include "FakeAraHost.h"
#include "plugin/PluginTestSupport.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <functional>

using namespace ara_test;

namespace
{
struct Fixture
{
    juce::ScopedJuceInitialiser_GUI gui; // a message loop that delivers from the first post
    FakeAraHost host;
    VocalithAudioModification* modification = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    plugin_test::FakeMainView view;

    Fixture()
    {
        modification = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
        host.addRegion(modification, host.addSequence(), 0.0, 1.0);
        processor = std::make_unique<VocalithAudioProcessor>();
        processor->bindToARA(host.lib(), true, true, true);
        message_loop::drain();
    }

    ~Fixture()
    {
        if (processor != nullptr && processor->getMainComponent() != nullptr)
            processor->setMainComponent(nullptr);
    }

    void restore(const juce::MemoryBlock& bytes)
    {
        ASSERT_TRUE(processor->restorePersistentProjectState(bytes.getData(), bytes.getSize()));
        message_loop::drain();
    }
};

Project namedProject(const char* name, double seconds, float pitchOffset)
{
    Project p = plugin_test::makeAnalysedProject(seconds);
    p.name = name;
    p.globalPitchOffset = pitchOffset;
    return p;
}

juce::MemoryBlock jsonBytes(const Project& project)
{
    const auto text = juce::JSON::toString(ProjectSerializer::toJson(project, false, true));
    return { text.toRawUTF8(), text.getNumBytesAsUTF8() };
}

juce::MemoryBlock savedState(const Project& project)
{
    VocalithAudioProcessor source;
    const auto bytes = plugin_test::archiveOf(project);
    EXPECT_TRUE(source.restorePersistentProjectState(bytes.getData(), bytes.getSize()));
    juce::MemoryBlock state;
    source.getStateInformation(state);
    return state;
}
} // namespace

TEST(AraDocumentSnapshot, EveryPathThatChangesTheProcessorsProjectHandsItToTheDocument)
{
    struct Case
    {
        const char* name;
        std::function<void(Fixture&)> arrange;
        std::function<void(Fixture&)> act;
        juce::String expectedName;
        float expectedPitchOffset;
        int expectedSamples;
    };
    const auto saved = namedProject("saved", 1.0, 0.0f);
    const auto restored = namedProject("restored", 0.5, 1.0f);
    const auto attach = [](Fixture& f) { f.processor->setMainComponent(&f.view); };
    const auto nothing = [](Fixture&) {};

    const Case cases[] {
        { "a view attached to the saved project takes the host's pitch offset",
          [&](Fixture& f) {
              f.restore(plugin_test::archiveOf(saved));
              plugin_test::setParameter(*f.processor, "pitchOffset", 3.0f);
          },
          attach, "saved", 3.0f, 44100 },
        { "archive restored without a view", nothing,
          [&](Fixture& f) { f.restore(plugin_test::archiveOf(restored)); }, "restored", 1.0f, 22050 },
        { "archive restored with a view open", attach,
          [&](Fixture& f) { f.restore(plugin_test::archiveOf(restored)); }, "restored", 1.0f, 22050 },
        { "JSON restored without a view", nothing,
          [&](Fixture& f) { f.restore(jsonBytes(restored)); }, "restored", 1.0f, 0 },
        { "JSON restored with a view open", attach,
          [&](Fixture& f) { f.restore(jsonBytes(restored)); }, "restored", 1.0f, 0 },
        { "saved state restored by the host", nothing,
          [&](Fixture& f) {
              const auto state = savedState(restored);
              f.processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
              message_loop::drain();
          },
          "restored", 1.0f, 22050 },
        { "an edit reported by the view",
          [&](Fixture& f) {
              f.restore(plugin_test::archiveOf(saved));
              f.processor->setMainComponent(&f.view);
          },
          [&](Fixture& f) {
              auto& edited = *f.view.getProject();
              edited.name = "edited";
              edited.globalPitchOffset = -2.0f;
              f.processor->updateProjectStateFromEditor(edited);
          },
          "edited", -2.0f, 44100 },
    };

    // Checked in a function of its own, so a failed row does not end the table.
    const auto run = [](const Case& c) {
        Fixture f;
        auto& dc = f.host.controller();
        ASSERT_EQ(f.processor->araDocumentController.load(), &dc);
        c.arrange(f);
        dc.documentProject.reset();
        const auto notificationsBefore = f.modification->getContentChangeNotifications().size();

        c.act(f);

        ASSERT_NE(dc.documentProject, nullptr);
        EXPECT_EQ(dc.documentProject->name, c.expectedName);
        EXPECT_FLOAT_EQ(dc.documentProject->globalPitchOffset, c.expectedPitchOffset);
        EXPECT_EQ(dc.documentProject->audioData.waveform.getNumSamples(), c.expectedSamples);
        // The document holds the project the processor now plays and saves.
        ASSERT_NE(f.processor->getRestoredProject(), nullptr);
        EXPECT_EQ(dc.documentProject->name, f.processor->getRestoredProject()->name);
        if (f.processor->getMainComponent() != nullptr)
        {
            EXPECT_FLOAT_EQ(dc.documentProject->globalPitchOffset, f.view.getProject()->globalPitchOffset);
        }

        const auto& notifications = f.modification->getContentChangeNotifications();
        ASSERT_GT(notifications.size(), notificationsBefore);
        EXPECT_EQ(notifications.back().scopeFlags, 30);
        EXPECT_TRUE(notifications.back().notifyHost);
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

TEST(AraDocumentSnapshot, TheDocumentStoresTheLastEditAfterTheProcessorHasGone)
{
    Fixture f;
    f.restore(plugin_test::archiveOf(namedProject("saved", 1.0, 0.0f)));
    f.processor->setMainComponent(&f.view);
    f.view.getProject()->name = "edited";
    f.processor->updateProjectStateFromEditor(*f.view.getProject());
    f.processor->setMainComponent(nullptr);
    const auto expected = plugin_test::archiveOf(*f.processor->getRestoredProject());
    f.processor.reset();

    // With no processor to ask, the archive's base project is the document's own.
    const auto archive = f.host.storeWholeDocument();
    juce::MemoryInputStream in(archive, false);
    ASSERT_EQ(in.readInt64(), VocalithDocumentController::archiveMagic);
    in.readInt(); // version
    ASSERT_EQ(in.readInt64(), static_cast<juce::int64>(expected.getSize()));
    juce::MemoryBlock base;
    in.readIntoMemoryBlock(base, static_cast<ssize_t>(expected.getSize()));
    EXPECT_EQ(base, expected);
}
