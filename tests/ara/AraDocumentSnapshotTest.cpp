// The document's base project follows the processor's own project: after every path that installs
// or changes that project, the document controller holds it and the host hears that the
// document's samples changed. Of two restores that overlap, the one that started last is what
// the processor, its view, the document and the saved state hold.

#include "FakeAraHost.h"
#include "plugin/PluginTestSupport.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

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

// A document archive (its raw form) holding `project` as the base project.
juce::MemoryBlock documentArchive(const Project& project)
{
    const auto base = plugin_test::archiveOf(project);
    juce::MemoryOutputStream out;
    out.writeInt64(static_cast<juce::int64>(base.getSize()));
    out.write(base.getData(), base.getSize());
    return out.getMemoryBlock();
}

// The name of the project a save of `processor` holds, as a new instance reads it back.
juce::String savedProjectName(VocalithAudioProcessor& processor)
{
    juce::MemoryBlock state;
    processor.getStateInformation(state);
    VocalithAudioProcessor reader;
    reader.setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    message_loop::drain();
    return reader.getRestoredProject() != nullptr ? reader.getRestoredProject()->name : juce::String("(none)");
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

// A restore on a host thread returns with its install waiting for the message thread, where
// another restore runs meanwhile: a document archive restored by the host (its base project) or
// the host's saved state of the instance, in each order; with the editor closed or open. The
// restore that started last is installed, and nothing of the older one lands after it.
TEST(AraDocumentSnapshot, OfTwoOverlappingRestoresTheOneThatStartedLastIsHeld)
{
    enum class Restore
    {
        documentArchive,
        hostState
    };
    struct Case
    {
        const char* name;
        Restore older;
        Restore newer;
    };
    const Case cases[] {
        { "a document archive on a host thread, then a host state", Restore::documentArchive, Restore::hostState },
        { "a document archive on a host thread, then another archive", Restore::documentArchive, Restore::documentArchive },
        { "a host state on a host thread, then a document archive", Restore::hostState, Restore::documentArchive },
    };
    // The bytes of each restore, made before any runs.
    const auto bytesOf = [](Restore kind, const Project& project) {
        return kind == Restore::documentArchive ? documentArchive(project) : savedState(project);
    };
    const auto restore = [](Fixture& f, Restore kind, const juce::MemoryBlock& bytes) {
        if (kind == Restore::documentArchive)
            EXPECT_TRUE(f.host.restore(bytes));
        else
            f.processor->setStateInformation(bytes.getData(), static_cast<int>(bytes.getSize()));
    };

    const auto run = [&](const Case& c, bool editorOpen) {
        Fixture f;
        const auto olderBytes = bytesOf(c.older, namedProject("older", 0.5, 0.0f));
        const auto newerBytes = bytesOf(c.newer, namedProject("newer", 0.75, 0.0f));
        if (editorOpen)
            f.processor->setMainComponent(&f.view);
        std::thread([&] { restore(f, c.older, olderBytes); }).join();
        restore(f, c.newer, newerBytes);
        message_loop::drain();

        ASSERT_NE(f.processor->getRestoredProject(), nullptr);
        EXPECT_EQ(f.processor->getRestoredProject()->name.toStdString(), "newer") << "the processor";
        if (editorOpen)
        {
            EXPECT_EQ(f.view.getProject()->name.toStdString(), "newer") << "the view";
        }
        auto& dc = f.host.controller();
        ASSERT_NE(dc.documentProject, nullptr);
        EXPECT_EQ(dc.documentProject->name.toStdString(), "newer") << "the document";
        EXPECT_EQ(savedProjectName(*f.processor).toStdString(), "newer") << "the saved state";
    };
    for (const bool editorOpen : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(editorOpen ? "editor open" : "editor closed");
            run(c, editorOpen);
        }
}
