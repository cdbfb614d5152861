// The saved state: "VLST" layout, round trips, damaged states, the older JSON forms, a golden
// state, and state calls from a host thread while the view edits.

#include "plugin/PluginTestSupport.h"

#include "model/PitchUndoManager.h"
#include "model/UndoableAction.h"
#include "engine/ScriptedPlayHead.h"
#include "engine/VocoderTestSupport.h"
#include "services/PlatformPaths.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace plugin_test;

namespace
{
std::unique_ptr<VocalithAudioProcessor> createProcessor()
{
    juce::MessageManager::getInstance();
    return std::unique_ptr<VocalithAudioProcessor>(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
}

juce::MemoryBlock stateOf(VocalithAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    return block;
}

void restore(VocalithAudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation(block.getData(), static_cast<int>(block.getSize()));
}

juce::uint64 readUInt64(const juce::MemoryBlock& block, size_t offset)
{
    return static_cast<juce::uint64>(juce::ByteOrder::littleEndianInt64(static_cast<const char*>(block.getData()) + offset));
}

// Builds a state from its fields (the layout the processor writes).
juce::MemoryBlock buildState(juce::uint32 magic, int version, juce::uint64 xmlLength, const juce::String& xml,
                             juce::uint64 projectLength, const juce::MemoryBlock& project)
{
    juce::MemoryOutputStream out;
    out.writeInt(static_cast<int>(magic));
    out.writeInt(version);
    out.writeInt64(static_cast<juce::int64>(xmlLength));
    out.write(xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    out.writeInt64(static_cast<juce::int64>(projectLength));
    out.write(project.getData(), project.getSize());
    return out.getMemoryBlock();
}

juce::String parameterXml(float pitchOffset)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VocalithParameters>\r\n"
           "  <PARAM id=\"pitchOffset\" value=\""
           + juce::String(pitchOffset) + "\"/>\r\n</VocalithParameters>\r\n";
}

struct CountingStep : UndoableAction
{
    void undo() override {}
    void redo() override {}
    juce::String getName() const override { return "step"; }
};
} // namespace

TEST(PluginState, StartsWithTheLittleEndianMagicAndRoundTrips)
{
    auto source = createProcessor();
    setParameter(*source, "outputGain", -3.0f);
    setParameter(*source, "dryWet", 40.0f);
    auto project = makeAnalysedProject(0.5);
    project.globalPitchOffset = 1.25f;
    const auto archive = archiveOf(project);
    ASSERT_TRUE(source->restorePersistentProjectState(archive.getData(), archive.getSize()));

    const auto state = stateOf(*source);
    const auto* bytes = static_cast<const juce::uint8*>(state.getData());
    ASSERT_GT(state.getSize(), 24u);
    EXPECT_EQ(bytes[0], 0x54);
    EXPECT_EQ(bytes[1], 0x53);
    EXPECT_EQ(bytes[2], 0x4C);
    EXPECT_EQ(bytes[3], 0x56);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 4), 1u);
    const auto xmlLength = readUInt64(state, 8);
    const auto projectLength = readUInt64(state, 16 + xmlLength);
    EXPECT_EQ(24 + xmlLength + projectLength, state.getSize());
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(bytes + 24 + xmlLength), 0x564C4152u); // a "VLAR" archive
    const auto xml = juce::String::fromUTF8(static_cast<const char*>(state.getData()) + 16, static_cast<int>(xmlLength));
    EXPECT_TRUE(xml.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"));
    EXPECT_TRUE(xml.contains("<VocalithParameters>"));

    auto target = createProcessor();
    restore(*target, state);
    EXPECT_FLOAT_EQ(rawParameter(*target, "outputGain"), -3.0f);
    EXPECT_FLOAT_EQ(rawParameter(*target, "dryWet"), 40.0f);
    ASSERT_NE(target->getRestoredProject(), nullptr);
    EXPECT_EQ(target->getRestoredProject()->audioData.waveform.getNumSamples(), project.audioData.waveform.getNumSamples());
    EXPECT_FLOAT_EQ(target->getRestoredProject()->globalPitchOffset, 1.25f);
    EXPECT_TRUE(target->hasAnalyzedRestoredProjectFlag());
    EXPECT_EQ(stateOf(*target), state);
}

TEST(PluginState, FreshInstanceSavesParametersOnly)
{
    auto processor = createProcessor();
    const auto state = stateOf(*processor);
    const auto xmlLength = readUInt64(state, 8);
    EXPECT_EQ(readUInt64(state, 16 + xmlLength), 0u);
    EXPECT_EQ(state.getSize(), 24 + xmlLength);

    auto target = createProcessor();
    setParameter(*target, "dryWet", 10.0f);
    restore(*target, state);
    EXPECT_FLOAT_EQ(rawParameter(*target, "dryWet"), 100.0f);
    EXPECT_EQ(target->getRestoredProject(), nullptr);
}

TEST(PluginState, DamagedStatesChangeOnlyWhatTheyCanRead)
{
    const auto archive = archiveOf(makeAnalysedProject(0.25));
    const auto xml = parameterXml(5.0f);
    const auto xmlLength = static_cast<juce::uint64>(xml.getNumBytesAsUTF8());
    struct Row
    {
        const char* what;
        juce::MemoryBlock state;
        bool parametersRestored;
        bool projectRestored;
        bool historyCleared;
    };
    juce::MemoryBlock shortProject(archive.getData(), archive.getSize() - 1);
    const Row table[] = {
        { "intact", buildState(0x564C5354, 1, xmlLength, xml, archive.getSize(), archive), true, true, true },
        { "version 2", buildState(0x564C5354, 2, xmlLength, xml, archive.getSize(), archive), false, false, false },
        { "big-endian magic", buildState(0x54534C56, 1, xmlLength, xml, archive.getSize(), archive), false, false, false },
        { "project one byte short", buildState(0x564C5354, 1, xmlLength, xml, archive.getSize(), shortProject), true, false, true },
        { "no project", buildState(0x564C5354, 1, xmlLength, xml, 0, {}), true, false, true },
        // N above 2^31-1: the XML counts as empty and M follows N directly.
        { "huge N", buildState(0x564C5354, 1, 0x80000000ull, {}, archive.getSize(), archive), false, true, true },
        { "XML that does not parse", buildState(0x564C5354, 1, 5, "<abc>", archive.getSize(), archive), false, true, true },
    };
    for (const auto& row : table)
    {
        SCOPED_TRACE(row.what);
        auto processor = createProcessor();
        processor->getUndoManager()->setProject(nullptr);
        processor->getUndoManager()->addAction(std::make_unique<CountingStep>());
        restore(*processor, row.state);
        EXPECT_FLOAT_EQ(rawParameter(*processor, "pitchOffset"), row.parametersRestored ? 5.0f : 0.0f);
        EXPECT_EQ(processor->getRestoredProject() != nullptr, row.projectRestored);
        EXPECT_EQ(! processor->getUndoManager()->canUndo(), row.historyCleared);
    }
}

TEST(PluginState, NonFiniteParameterValuesTakeTheDefault)
{
    struct Row
    {
        const char* id;
        const char* text;
        float expected;
    };
    const Row table[] = {
        { "outputGain", "nan", 0.0f },     { "dryWet", "inf", 100.0f },
        { "pitchOffset", "-inf", 0.0f },   { "formantShift", "100", 12.0f }, // finite: clamped as before
    };
    juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VocalithParameters>\r\n";
    for (const auto& row : table)
        xml << "  <PARAM id=\"" << row.id << "\" value=\"" << row.text << "\"/>\r\n";
    xml << "</VocalithParameters>\r\n";
    const auto state = buildState(0x564C5354, 1, static_cast<juce::uint64>(xml.getNumBytesAsUTF8()), xml, 0, {});

    auto processor = createProcessor();
    for (const auto& row : table)
        setParameter(*processor, row.id, 1.0f);
    restore(*processor, state);
    for (const auto& row : table)
        EXPECT_FLOAT_EQ(rawParameter(*processor, row.id), row.expected) << row.id << " = " << row.text;

    // What the instance saves next holds no non-finite value either.
    const auto saved = stateOf(*processor);
    const juce::String text(static_cast<const char*>(saved.getData()) + 16, static_cast<size_t>(readUInt64(saved, 8)));
    EXPECT_FALSE(text.containsIgnoreCase("nan")) << text;
    EXPECT_FALSE(text.containsIgnoreCase("inf")) << text;
}

TEST(PluginState, DamagedTextIsNotParsed)
{
    // Found by the state fuzzer: parameter XML whose UTF-8 is broken made JUCE's XML parser read
    // past the end of its text. Such XML, and such JSON, now count as unreadable.
    juce::MemoryBlock fuzzed;
    ASSERT_TRUE(juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/invalid-utf8-state.vlst").loadFileAsData(fuzzed));
    auto processor = createProcessor();
    setParameter(*processor, "dryWet", 10.0f);
    restore(*processor, fuzzed);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "dryWet"), 10.0f);

    // Also found by the fuzzer: damaged XML (a NUL byte, a declaration inside an element) kept
    // JUCE's XML parser looping forever.
    for (const char* name : { "nul-in-xml-state.vlst", "looping-xml-state.vlst" })
    {
        juce::MemoryBlock damaged;
        ASSERT_TRUE(juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data").getChildFile(name).loadFileAsData(damaged));
        restore(*processor, damaged);
        EXPECT_FLOAT_EQ(rawParameter(*processor, "dryWet"), 10.0f) << name;
    }

    // And a JSON number too long for 64 bits overflowed inside JUCE's JSON parser.
    juce::MemoryBlock longNumber;
    ASSERT_TRUE(juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/long-number-state.json").loadFileAsData(longNumber));
    restore(*processor, longNumber);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "dryWet"), 10.0f);

    const char brokenJson[] = "{\"pluginStateVersion\": 1, \"parametersXml\": \"<a>\xC3\"}\xE2";
    restore(*processor, juce::MemoryBlock(brokenJson, sizeof(brokenJson) - 1));
    EXPECT_FLOAT_EQ(rawParameter(*processor, "dryWet"), 10.0f);
}

TEST(PluginState, ReadsTheOlderJsonForms)
{
    auto project = makeAnalysedProject(0.25);
    project.globalPitchOffset = 2.0f;
    const auto projectJson = juce::JSON::toString(ProjectSerializer::toJson(project, false, true));

    {
        SCOPED_TRACE("bare project");
        auto processor = createProcessor();
        const juce::MemoryBlock state(projectJson.toRawUTF8(), projectJson.getNumBytesAsUTF8());
        restore(*processor, state);
        EXPECT_FLOAT_EQ(rawParameter(*processor, "pitchOffset"), 2.0f);
        ASSERT_NE(processor->getRestoredProject(), nullptr);
        // The next save writes a binary archive.
        const auto saved = stateOf(*processor);
        const auto xmlLength = readUInt64(saved, 8);
        ASSERT_GE(saved.getSize(), 28 + xmlLength);
        EXPECT_EQ(juce::ByteOrder::littleEndianInt(static_cast<const char*>(saved.getData()) + 24 + xmlLength), 0x564C4152u);
    }
    // Some hosts stored the wrapper's text with its terminating NUL.
    for (const bool withNul : { false, true })
    {
        SCOPED_TRACE(withNul ? "legacy wrapper ending in a NUL" : "legacy wrapper");
        auto processor = createProcessor();
        auto wrapper = std::make_unique<juce::DynamicObject>();
        wrapper->setProperty("pluginStateVersion", 1);
        wrapper->setProperty("parametersXml", parameterXml(-4.0f));
        wrapper->setProperty("projectState", juce::JSON::parse(projectJson));
        const auto text = juce::JSON::toString(juce::var(wrapper.release()));
        restore(*processor, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8() + (withNul ? 1 : 0)));
        EXPECT_FLOAT_EQ(rawParameter(*processor, "pitchOffset"), -4.0f); // from the XML, not the project
        ASSERT_NE(processor->getRestoredProject(), nullptr);
        EXPECT_FLOAT_EQ(processor->getRestoredProject()->globalPitchOffset, 2.0f);
    }
    {
        SCOPED_TRACE("JSON that is not an object");
        auto processor = createProcessor();
        const juce::String text = "[1, 2, 3]";
        restore(*processor, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()));
        EXPECT_EQ(processor->getRestoredProject(), nullptr);
    }
}

TEST(PluginState, GoldenStateStillRestores)
{
    const auto file = juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/golden-state.vlst");
    juce::MemoryBlock golden;
    ASSERT_TRUE(file.loadFileAsData(golden)) << file.getFullPathName();

    auto processor = createProcessor();
    restore(*processor, golden);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "outputGain"), -6.0f);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "dryWet"), 75.0f);
    EXPECT_FLOAT_EQ(rawParameter(*processor, "pitchOffset"), 1.5f);
    ASSERT_NE(processor->getRestoredProject(), nullptr);
    EXPECT_EQ(processor->getRestoredProject()->audioData.waveform.getNumSamples(), 2205);
    EXPECT_FLOAT_EQ(processor->getRestoredProject()->globalPitchOffset, 1.5f);

    // Saving the same instance writes the same bytes again.
    EXPECT_EQ(stateOf(*processor), golden);
}

TEST(PluginState, StateCallsFromAHostThreadWhileTheViewEdits)
{
    auto processor = createProcessor();
    FakeMainView view;
    const auto archive = archiveOf(makeAnalysedProject(0.5));
    ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    processor->setMainComponent(&view);

    std::atomic<bool> stop { false };
    std::atomic<int> saves { 0 };
    std::thread host([&] {
        while (! stop.load())
        {
            juce::MemoryBlock block;
            processor->getStateInformation(block);
            processor->setStateInformation(block.getData(), static_cast<int>(block.getSize()));
            ++saves;
        }
    });
    for (int i = 0; i < 200 || saves.load() < 20; ++i)
    {
        view.getProject()->globalPitchOffset = static_cast<float>(i % 7);
        processor->updateProjectStateFromEditor(*view.getProject());
        juce::MessageManager::getInstance()->runDispatchLoopUntil(1);
    }
    stop.store(true);
    host.join();
    message_loop::drain();
    processor->setMainComponent(nullptr);
    EXPECT_NE(processor->getRestoredProject(), nullptr);
}

// Ardour saves on its GUI thread and backs the session up every two minutes: a long take's archive
// written there held its window for seconds. The archive is written on a worker after each change;
// a save copies it when it holds the newest change, waits for the write of the newest change when
// that one runs, and writes the archive itself only when neither is so (a save right after an edit
// holds the edit).
TEST(PluginState, AHostSaveLeavesTheArchiveToItsWorkerUnlessAnEditIsNewer)
{
    const auto savedPitch = [](const juce::MemoryBlock& state) {
        auto restored = createProcessor();
        restore(*restored, state);
        message_loop::drain();
        const auto* project = restored->getRestoredProject();
        EXPECT_NE(project, nullptr);
        EXPECT_GE(project != nullptr ? project->audioData.waveform.getNumSamples() : 0, 20 * 44100) << "no take saved";
        return project != nullptr && ! project->notes.empty() ? project->notes.front().pitchOffset : -1.0f;
    };

    enum class Row
    {
        unchanged,
        editBeingWritten,
        editNewerThanTheWrite
    };
    for (const auto row : { Row::unchanged, Row::editBeingWritten, Row::editNewerThanTheWrite })
    {
        SCOPED_TRACE(static_cast<int>(row));
        auto processor = createProcessor();
        auto writes = std::make_shared<StateArchiveWrites>();
        processor->setStateArchiveWriteHook([writes] { writes->hook(); });
        auto project = makeAnalysedProject(20.0);
        project.addNote(Note(0, 40, 60.0f));
        const auto archive = archiveOf(project);
        ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
        FakeMainView view;
        processor->setMainComponent(&view);
        message_loop::drain();
        const auto prepared = [&processor] { return processor->isStateArchivePrepared(); };
        ASSERT_TRUE(message_loop::pumpUntil(prepared, 60000));
        const auto self = std::this_thread::get_id();
        const auto edit = [&](float pitch) {
            view.getProject()->notes.front().setPitchOffset(pitch);
            processor->updateProjectStateFromEditor(*view.getProject());
        };

        if (row == Row::unchanged)
        {
            // The restore and the view's binding were written off this thread.
            EXPECT_GT(writes->total(), writes->on(self)) << "no archive was written on a worker";
            edit(2.0f);
            ASSERT_TRUE(message_loop::pumpUntil(prepared, 60000));
            const auto before = writes->on(self);
            const auto first = stateOf(*processor);
            const auto second = stateOf(*processor); // a backup with nothing changed
            setParameter(*processor, "outputGain", -6.0f); // the parameters are read by the save
            const auto third = stateOf(*processor);
            EXPECT_EQ(writes->on(self), before) << "the save wrote the archive on the host's thread";
            EXPECT_EQ(first, second);
            EXPECT_FLOAT_EQ(savedPitch(first), 2.0f);
            auto restored = createProcessor();
            restore(*restored, third);
            EXPECT_FLOAT_EQ(restored->getParameters().getRawParameterValue("outputGain")->load(), -6.0f);
            EXPECT_FLOAT_EQ(savedPitch(third), 2.0f);
            message_loop::drain();
        }
        else
        {
            auto gate = std::make_shared<Gate>();
            writes->holdNext(gate);
            edit(1.0f);
            const bool reached = gate->waitUntilReached();
            if (! reached)
                gate->open();
            ASSERT_TRUE(reached) << "the edit's archive is not written on a worker";
            if (row == Row::editBeingWritten)
            {
                HostThreadSave save(*processor);
                while (! save.started.load())
                    std::this_thread::yield();
                gate->open();
                save.thread.join();
                EXPECT_EQ(writes->on(save.id), 0u) << "the save wrote the archive while its worker was writing it";
                EXPECT_FLOAT_EQ(savedPitch(save.state), 1.0f);
            }
            else
            {
                edit(3.0f);
                HostThreadSave save(*processor);
                // Not behind the write of the older edit, which is still held.
                const bool saved = message_loop::pumpUntil([&] { return save.done.load(); }, 60000);
                gate->open();
                save.thread.join();
                EXPECT_TRUE(saved) << "the save waited for the write of an older edit";
                EXPECT_FLOAT_EQ(savedPitch(save.state), 3.0f);
            }
        }
        processor->setMainComponent(nullptr);
        message_loop::drain();
    }
}

// What a saved state restores: the take's length, its first note's pitch offset, the output gain.
struct SavedState
{
    int samples = 0;
    float pitch = -1.0f;
    float gain = 1.0f;
};

static SavedState readBack(const juce::MemoryBlock& state)
{
    auto restored = createProcessor();
    restore(*restored, state);
    message_loop::drain();
    SavedState read;
    read.gain = rawParameter(*restored, "outputGain");
    if (const auto* project = restored->getRestoredProject())
    {
        read.samples = project->audioData.waveform.getNumSamples();
        read.pitch = project->notes.empty() ? -1.0f : project->notes.front().pitchOffset;
    }
    return read;
}

// A host restores a state (a session reloaded, a snapshot or a preset recalled) while the state of
// the last edit is still being written on its own thread, and saves around it. The restore wins:
// a save that waited for the held write, a save while it is still held and a save after it hold
// the restored take and parameters, none of them waits for the held write, and that older write,
// once let go, replaces nothing. Ardour and JUCE's plug-in host call the state on their message
// thread; other VST3 hosts restore from a thread of their own; ARA restores the project alone.
TEST(PluginState, ARestoreWhileTheStateWriterHoldsAWriteWinsOverIt)
{
    enum class Restore
    {
        stateOnTheMessageThread,
        stateOnAHostThread,
        projectOnTheMessageThread
    };
    auto restoredTake = makeAnalysedProject(5.0);
    restoredTake.addNote(Note(0, 40, 60.0f));
    restoredTake.notes.front().setPitchOffset(4.0f);
    const auto restoredArchive = archiveOf(restoredTake);
    juce::MemoryBlock restoredState;
    {
        auto source = createProcessor();
        ASSERT_TRUE(source->restorePersistentProjectState(restoredArchive.getData(), restoredArchive.getSize()));
        message_loop::drain();
        setParameter(*source, "outputGain", -6.0f);
        restoredState = stateOf(*source);
    }
    auto ownTake = makeAnalysedProject(3.0);
    ownTake.addNote(Note(0, 40, 60.0f));
    const auto ownArchive = archiveOf(ownTake);

    for (const auto row : { Restore::stateOnTheMessageThread, Restore::stateOnAHostThread, Restore::projectOnTheMessageThread })
    {
        SCOPED_TRACE(static_cast<int>(row));
        auto processor = createProcessor();
        auto writes = std::make_shared<StateArchiveWrites>();
        processor->setStateArchiveWriteHook([writes] { writes->hook(); });
        ASSERT_TRUE(processor->restorePersistentProjectState(ownArchive.getData(), ownArchive.getSize()));
        FakeMainView view;
        processor->setMainComponent(&view);
        const auto prepared = [&processor] { return processor->isStateArchivePrepared(); };
        ASSERT_TRUE(message_loop::pumpUntil(prepared, 60000));

        GateOpenedOnExit held;
        const auto gate = held.gate;
        writes->holdNext(gate);
        view.getProject()->notes.front().setPitchOffset(2.0f);
        processor->updateProjectStateFromEditor(*view.getProject());
        ASSERT_TRUE(gate->waitUntilReached()) << "the edit's state is not written on its own thread";

        HostThreadSave waiting(*processor); // waits for the held write: it holds the newest change
        while (! waiting.started.load())
            std::this_thread::yield();
        switch (row)
        {
            case Restore::stateOnTheMessageThread:
                restore(*processor, restoredState);
                break;
            case Restore::stateOnAHostThread:
                std::thread([&] { restore(*processor, restoredState); }).join();
                break;
            case Restore::projectOnTheMessageThread:
                ASSERT_TRUE(processor->restorePersistentProjectState(restoredArchive.getData(), restoredArchive.getSize()));
                break;
        }
        const bool waitingReturned = message_loop::pumpUntil([&] { return waiting.done.load(); }, 60000);
        const bool installed = message_loop::pumpUntil([&] {
            const auto* p = processor->getRestoredProject();
            return p != nullptr && p->audioData.waveform.getNumSamples() == 5 * 44100;
        });
        HostThreadSave whileHeld(*processor);
        const bool returnedWhileHeld = message_loop::pumpUntil([&] { return whileHeld.done.load(); }, 60000);
        gate->open();
        waiting.thread.join();
        whileHeld.thread.join();
        EXPECT_TRUE(waitingReturned) << "a save waited for the held write of an older edit";
        EXPECT_TRUE(returnedWhileHeld) << "a save after the restore waited for the held write of an older edit";
        EXPECT_TRUE(installed) << "the restored take was not installed";
        ASSERT_TRUE(message_loop::pumpUntil(prepared, 60000));
        const auto after = stateOf(*processor);

        const float gain = row == Restore::projectOnTheMessageThread ? 0.0f : -6.0f;
        const std::pair<const char*, const juce::MemoryBlock*> saves[] {
            { "the save that waited", &waiting.state }, { "a save while the write was held", &whileHeld.state },
            { "a save after it", &after } };
        for (const auto& [name, state] : saves)
        {
            SCOPED_TRACE(name);
            const auto read = readBack(*state);
            EXPECT_EQ(read.samples, 5 * 44100) << "not the restored take";
            EXPECT_FLOAT_EQ(read.pitch, 4.0f);
            EXPECT_FLOAT_EQ(read.gain, gain);
        }
        ASSERT_NE(view.getProject(), nullptr);
        EXPECT_EQ(view.getProject()->audioData.waveform.getNumSamples(), 5 * 44100);
        processor->setMainComponent(nullptr);
        message_loop::drain();
    }
}

// Session loads: the host restores the state on a thread of its own, the take is installed on the
// message thread, and the host may destroy the instance or render offline right after.
static juce::MemoryBlock stateWithTake(double seconds)
{
    auto source = createProcessor();
    const auto archive = archiveOf(makeAnalysedProject(seconds));
    EXPECT_TRUE(source->restorePersistentProjectState(archive.getData(), archive.getSize()));
    return stateOf(*source);
}

// Ardour destroys an instance within a few milliseconds of restoring it when a session load is
// abandoned; the install of the restored take may then be running on the message thread.
TEST(PluginState, DestroyedWhileTheRestoredTakeIsInstalled)
{
    const auto state = stateWithTake(20.0);
    auto processor = createProcessor();
    std::atomic<bool> installing { false }, destroyed { false };
    bool destroyedDuringInstall = false;
    processor->getUndoManager()->onStateChanged = [&] {
        // The install has begun (it clears the undo history first): let the host destroy the
        // instance now, and give the destruction time to run while the install is held here.
        installing.store(true);
        const auto until = juce::Time::getMillisecondCounter() + 300;
        while (! destroyed.load() && juce::Time::getMillisecondCounter() < until)
            std::this_thread::yield();
        destroyedDuringInstall = destroyed.load();
    };

    std::thread host([&] {
        processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        const auto until = juce::Time::getMillisecondCounter() + 20000;
        while (! installing.load() && juce::Time::getMillisecondCounter() < until)
            std::this_thread::yield();
        processor.reset();
        destroyed.store(true);
    });
    EXPECT_TRUE(message_loop::pumpUntil([&] { return destroyed.load(); }, 40000));
    host.join();
    EXPECT_TRUE(installing.load());
    EXPECT_FALSE(destroyedDuringInstall);
    message_loop::drain();
}

// A host may destroy the instance while the state written after its restore is still being
// written on its own thread; that write reads the instance's parameters, so the destruction ends it
// first instead of leaving it to run on freed memory.
TEST(PluginState, DestroyedWhileItsStateIsWrittenEndsTheWriteFirst)
{
    const auto state = stateWithTake(5.0);
    auto processor = createProcessor();
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> held { false };
    processor->setStateArchiveWriteHook([gate, &held] {
        if (! held.exchange(true))
            gate->wait(); // only the first write: the restore's
    });
    processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    ASSERT_TRUE(message_loop::pumpUntil([&] { return held.load(); }, 60000)) << "the restore wrote no state";
    ASSERT_TRUE(gate->waitUntilReached());

    std::atomic<bool> gateOpened { false }, destroyed { false };
    bool destroyedWhileTheWriteWasHeld = false;
    std::thread host([&] {
        processor.reset();
        destroyedWhileTheWriteWasHeld = ! gateOpened.load();
        destroyed.store(true);
    });
    // A destruction that waits for the write cannot end while it is held: open it after a while.
    message_loop::pumpUntil([&] { return destroyed.load(); }, 1000);
    gateOpened.store(true);
    gate->open();
    EXPECT_TRUE(message_loop::pumpUntil([&] { return destroyed.load(); }, 60000));
    host.join();
    EXPECT_FALSE(destroyedWhileTheWriteWasHeld) << "the instance was destroyed while its state was being written";
    message_loop::drain();
}

// An offline export started right after a session load: the first block must already play the
// restored take, not the dry input.
TEST(PluginState, OfflineRenderAfterALoadWaitsForTheRestoredTake)
{
    const auto state = stateWithTake(2.0);
    auto processor = createProcessor();
    ScriptedPlayHead playHead;
    playHead.setScript({ ScriptedPlayHead::at(0, {}, true) });
    processor->setPlayHead(&playHead);
    processor->prepareToPlay(44100.0, 512);
    processor->setNonRealtime(true);

    auto block = constantBuffer(2, 512, 0.5f);
    std::atomic<bool> rendered { false };
    std::thread host([&] {
        processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
        juce::MidiBuffer midi;
        processor->processBlock(block, midi);
        rendered.store(true);
    });
    // The message thread gets to the install only once the block has begun.
    while (playHead.positionsRead() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(message_loop::pumpUntil([&] { return rendered.load(); }));
    host.join();
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_FLOAT_EQ(block.getSample(ch, 0), 0.25f) << "channel " << ch;
}

// A state whose notes' clips may have been rendered with another formant shift than the one it
// stores (saved before the shift was rendered, or while a render was pending) has the take
// rendered again on restore, with or without a view; one whose clips are known to carry it keeps
// them. Older states hold no record of the clips' shift: theirs were rendered without one.
TEST(PluginState, ClipsNotKnownToCarryTheStoredFormantShiftAreRenderedAgain)
{
    TemporaryFolder folder;
    ScopedEnvironment environment;
    environment.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
    environment.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    const auto models = folder.makeFolder("bin/Resources/models");
    ASSERT_TRUE(vocoder_test::fixture("vocoder_sine.onnx").copyFileTo(models.getChildFile("pc_nsf_hifigan.onnx")));
    PlatformPaths::setExecutableDirectoryForTesting(folder / "bin");

    enum class Record { asWritten, none, number, null, olderJsonForm };
    struct Case
    {
        const char* name;
        float formantShift;
        bool renderPending; // the project is saved with a render still to run
        Record record;      // what the archive says of the clips' shift
        float recorded;
        bool rendersAgain;
    };
    const std::vector<Case> cases {
        { "written with the clips rendered", 4.0f, false, Record::asWritten, 0.0f, false },
        { "written while a render was pending", 4.0f, true, Record::asWritten, 0.0f, true },
        { "an older state with a shift", 4.0f, false, Record::none, 0.0f, true },
        { "an older state without a shift", 0.0f, false, Record::none, 0.0f, false },
        { "clips of the stored shift", 4.0f, false, Record::number, 4.0f, false },
        { "clips of another shift", 4.0f, false, Record::number, 1.0f, true },
        { "clips of an unknown shift", 0.0f, false, Record::null, 0.0f, true },
        { "an older JSON state with a shift", 4.0f, false, Record::olderJsonForm, 0.0f, true },
        { "an older JSON state without a shift", 0.0f, false, Record::olderJsonForm, 0.0f, false },
    };
    const std::vector<float> stale(4096, 0.5f);
    for (const auto& c : cases)
        for (const bool withView : { false, true })
        {
            SCOPED_TRACE(testing::Message() << c.name << (withView ? ", view open" : ", no view"));
            Project project;
            vocoder_test::fillSineTake(project.audioData, 300, true);
            project.audioData.basePitch.assign(300, 57.0f);
            project.audioData.deltaPitch.assign(300, 0.0f);
            project.addNote(Note(100, 150, 57.0f));
            project.assignMissingNoteIds();
            project.notes[0].synthWaveform = stale;
            project.formantShift = c.formantShift;
            if (c.renderPending)
                project.setF0DirtyRange(0, 300);
            auto archive = archiveOf(project);
            if (c.record != Record::asWritten && c.record != Record::olderJsonForm)
                archive = withArchiveJson(archive, [&c](juce::DynamicObject& json) {
                    json.removeProperty("clipsFormantShift");
                    if (c.record == Record::number)
                        json.setProperty("clipsFormantShift", c.recorded);
                    else if (c.record == Record::null)
                        json.setProperty("clipsFormantShift", juce::var());
                });
            const auto xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VocalithParameters>\r\n"
                             "  <PARAM id=\"formantShift\" value=\""
                             + juce::String(c.formantShift) + "\"/>\r\n</VocalithParameters>\r\n";

            auto processor = createProcessor();
            FakeMainView view;
            if (withView)
                processor->setMainComponent(&view);
            if (c.record == Record::olderJsonForm)
            {
                // The whole state is the project's text, clips included.
                const auto text = juce::JSON::toString(ProjectSerializer::toJson(project, true, true));
                restore(*processor, juce::MemoryBlock(text.toRawUTF8(), text.getNumBytesAsUTF8()));
            }
            else
            {
                restore(*processor, buildState(VocalithAudioProcessor::stateMagic, VocalithAudioProcessor::stateVersion,
                                               static_cast<juce::uint64>(xml.getNumBytesAsUTF8()), xml,
                                               archive.getSize(), archive));
            }
            ASSERT_TRUE(message_loop::pumpUntil([&] { return processor->getRestoredProject() != nullptr; }));
            if (withView)
            {
                message_loop::drain();
                EXPECT_EQ(view.resyntheses, c.rendersAgain ? 1 : 0);
                processor->setMainComponent(nullptr);
                continue;
            }
            if (c.rendersAgain)
            {
                EXPECT_TRUE(message_loop::pumpUntil(
                    [&] {
                        const auto* restored = processor->getRestoredProject();
                        return ! restored->hasF0DirtyRange() && restored->notes[0].synthWaveform != stale;
                    },
                    120000));
            }
            else
            {
                message_loop::drain();
                EXPECT_FALSE(processor->getHeadlessController()->isRendering());
                EXPECT_FALSE(processor->getRestoredProject()->hasF0DirtyRange());
                EXPECT_EQ(processor->getRestoredProject()->notes[0].synthWaveform, stale);
            }
        }
    PlatformPaths::setExecutableDirectoryForTesting({});
}

// Writes tests/plugin/data/golden-state.vlst again; run by hand only when the state format is
// meant to change (--gtest_also_run_disabled_tests --gtest_filter=*RegenerateGoldenState).
TEST(PluginState, DISABLED_RegenerateGoldenState)
{
    auto processor = createProcessor();
    setParameter(*processor, "outputGain", -6.0f);
    setParameter(*processor, "dryWet", 75.0f);
    setParameter(*processor, "pitchOffset", 1.5f);
    auto project = makeAnalysedProject(0.05);
    project.globalPitchOffset = 1.5f;
    const auto archive = archiveOf(project);
    ASSERT_TRUE(processor->restorePersistentProjectState(archive.getData(), archive.getSize()));
    const auto file = juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/plugin/data/golden-state.vlst");
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE(file.replaceWithData(stateOf(*processor).getData(), stateOf(*processor).getSize()));
}
