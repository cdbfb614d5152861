// Host parameter changes (Pitch Offset automation, a preset's parameters) that overlap other
// asynchronous work of the instance without ARA: a render held on its worker, a save waiting for
// the state's writer, a restore on another thread; and two restores from two threads at once.
// Each is held at a gate where the overlap happens; at the end the parameter, the project, what
// plays and what a save holds agree.

#include "plugin/CaptureHost.h"

#include "engine/IncrementalSynthesizer.h"
#include "engine/VocoderTestSupport.h"
#include "model/PitchUndoManager.h"
#include "services/PlatformPaths.h"
#include "support/Gate.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace plugin_test;

namespace
{
constexpr int takeFrames = 300;
constexpr int noteStart = 100, noteEnd = 150;

// A take the fixture vocoder renders as a sine at the note's pitch moved by the offset: one note
// on A3 over a steady 220 Hz voice.
Project voiceTake(float pitchOffset, int frames = takeFrames)
{
    Project project;
    vocoder_test::fillSineTake(project.audioData, frames, true);
    project.audioData.basePitch.assign(static_cast<size_t>(frames), 57.0f);
    project.audioData.deltaPitch.assign(static_cast<size_t>(frames), 0.0f);
    project.addNote(Note(noteStart, noteEnd, 57.0f));
    project.assignMissingNoteIds();
    project.globalPitchOffset = pitchOffset;
    return project;
}

double hzOf(float pitchOffset)
{
    return 220.0 * std::exp2(pitchOffset / 12.0);
}

// The frequency of `samples` in the middle of the note.
double noteFrequency(const std::vector<float>& samples)
{
    return vocoder_test::measureFrequency(samples, (noteStart + 10) * vocoder_test::hop, (noteEnd - 10) * vocoder_test::hop);
}

juce::MemoryBlock parameterState(float pitchOffset, const juce::MemoryBlock& project = {})
{
    const juce::String xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<VocalithParameters>\r\n"
                             "  <PARAM id=\"pitchOffset\" value=\""
                             + juce::String(pitchOffset) + "\"/>\r\n</VocalithParameters>\r\n";
    juce::MemoryOutputStream out;
    out.writeInt(static_cast<int>(VocalithAudioProcessor::stateMagic));
    out.writeInt(VocalithAudioProcessor::stateVersion);
    out.writeInt64(static_cast<juce::int64>(xml.getNumBytesAsUTF8()));
    out.write(xml.toRawUTF8(), xml.getNumBytesAsUTF8());
    out.writeInt64(static_cast<juce::int64>(project.getSize()));
    out.write(project.getData(), project.getSize());
    return out.getMemoryBlock();
}

// What a saved state holds: its Pitch Offset parameter and its project's (NaN without one), and
// the project's length in frames.
struct Saved
{
    float parameter = 0.0f;
    float project = std::nanf("");
    size_t frames = 0;
};

// The instance as a host drives it: blocks of a steady input at a host position, the state calls.
struct Host
{
    Host()
    {
        juce::MessageManager::getInstance();
        processor.reset(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(44100.0, 512);
    }
    // One stopped block on the calling thread (the host's audio thread): the parameters are read.
    void block()
    {
        playHead.info.setIsPlaying(false);
        auto buffer = constantBuffer(2, 512, 0.0f);
        juce::MidiBuffer midi;
        processor->processBlock(buffer, midi);
    }
    // What the instance plays of the note's span with the transport rolling, once the player holds
    // the newest project.
    std::vector<float> played()
    {
        EXPECT_TRUE(message_loop::pumpUntil([this] {
            const auto& player = processor->getRealtimeProcessor();
            return player.isReady() && ! player.isRebuildPending();
        }));
        std::vector<float> out(static_cast<size_t>(takeFrames * vocoder_test::hop), 0.0f);
        playHead.info.setIsPlaying(true);
        for (int at = noteStart * vocoder_test::hop; at < noteEnd * vocoder_test::hop; at += 512)
        {
            playHead.info.setTimeInSamples(at);
            auto buffer = constantBuffer(2, 512, 0.0f);
            juce::MidiBuffer midi;
            processor->processBlock(buffer, midi);
            std::copy(buffer.getReadPointer(0), buffer.getReadPointer(0) + 512, out.begin() + at);
        }
        block();
        return out;
    }
    void restoreState(const juce::MemoryBlock& state)
    {
        processor->setStateInformation(state.getData(), static_cast<int>(state.getSize()));
    }
    juce::MemoryBlock save()
    {
        juce::MemoryBlock state;
        processor->getStateInformation(state);
        return state;
    }
    float parameter() { return rawParameter(*processor, "pitchOffset"); }
    // Whether the project holds `pitchOffset` rendered (nothing left marked for a render).
    bool rendered(float pitchOffset)
    {
        const auto* project = processor->getRestoredProject();
        return project != nullptr && project->globalPitchOffset == pitchOffset && ! project->hasF0DirtyRange()
               && ! processor->getHeadlessController()->getIncrementalSynthesizer()->isRunning();
    }

    FixedPlayHead playHead;
    std::unique_ptr<VocalithAudioProcessor> processor;
};

Saved readSaved(const juce::MemoryBlock& state)
{
    Host reader;
    reader.restoreState(state);
    message_loop::drain();
    Saved saved;
    saved.parameter = reader.parameter();
    if (const auto* project = reader.processor->getRestoredProject())
    {
        saved.project = project->globalPitchOffset;
        saved.frames = project->audioData.f0.size();
    }
    return saved;
}

// A view that renders and files its project when the host's parameters change it, as the editor's
// view does.
class RenderingView : public FakeMainView
{
public:
    explicit RenderingView(VocalithAudioProcessor& p) : processor(p) {}
    void triggerResynthesis() override
    {
        FakeMainView::triggerResynthesis();
        processor.requestPluginProjectRender(*getProject());
        processor.updateProjectStateFromEditor(*getProject());
    }

private:
    VocalithAudioProcessor& processor;
};

// The fixture vocoder stands in for the installed one; no other model is read.
class PluginParameterOverlap : public ::testing::Test
{
protected:
    PluginParameterOverlap()
    {
        env.set("XDG_DATA_DIRS", folder.makeFolder("share").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
        const auto models = folder.makeFolder("bin/Resources/models");
        EXPECT_TRUE(vocoder_test::fixture("vocoder_sine.onnx").copyFileTo(models.getChildFile("pc_nsf_hifigan.onnx")));
        PlatformPaths::setExecutableDirectoryForTesting(folder / "bin");
    }
    ~PluginParameterOverlap() override { PlatformPaths::setExecutableDirectoryForTesting({}); }

    // The instance holds the take, restored as a session load does, and has its player bound.
    static void load(Host& host, const Project& take)
    {
        host.restoreState(parameterState(take.globalPitchOffset, archiveOf(take)));
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->getRestoredProject() != nullptr; }));
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->isStateArchivePrepared(); }, 60000));
    }

    // A loaded instance and a view that files as the editor's does, open in the editor or not; the
    // instance lets go of the view before either ends.
    struct ViewedHost
    {
        explicit ViewedHost(bool editorOpen)
        {
            load(host, voiceTake(0.0f));
            view.emplace(*host.processor);
            if (editorOpen)
                host.processor->setMainComponent(&*view);
        }
        ~ViewedHost() { host.processor->setMainComponent(nullptr); }

        Host host;
        std::optional<RenderingView> view;
    };

    TemporaryFolder folder;
    ScopedEnvironment env;
};
} // namespace

// The host moves Pitch Offset to +2 and the take is rendered with it; while that render is held
// mid-way the parameter moves on to +5: automation on the host's message thread or its audio
// thread, or a preset of parameters alone restored on a host thread; with the editor closed or
// open. Once the render lands, the parameter, the project, its rendered and played audio and the
// saved state are all at +5.
TEST_F(PluginParameterOverlap, AParameterChangedWhileARenderIsHeldIsWhatEverythingEndsWith)
{
    enum class Change
    {
        messageThreadAutomation,
        audioThreadAutomation,
        presetOnAHostThread
    };
    struct Row
    {
        const char* name;
        Change change;
        bool editorOpen;
    };
    const Row rows[] = {
        { "automation on the message thread", Change::messageThreadAutomation, false },
        { "automation on the audio thread", Change::audioThreadAutomation, false },
        { "a preset restored on a host thread", Change::presetOnAHostThread, false },
        { "automation on the audio thread, editor open", Change::audioThreadAutomation, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ViewedHost viewed(row.editorOpen);
        auto& host = viewed.host;
        auto& view = *viewed.view;

        HeldRender held(*host.processor->getHeadlessController());
        setParameter(*host.processor, "pitchOffset", 2.0f);
        host.block();
        host.processor->deliverViewReports();
        ASSERT_TRUE(held.started()) << "the parameter started no render";

        switch (row.change)
        {
            case Change::messageThreadAutomation:
                setParameter(*host.processor, "pitchOffset", 5.0f);
                host.block();
                break;
            case Change::audioThreadAutomation:
                std::thread([&] {
                    setParameter(*host.processor, "pitchOffset", 5.0f);
                    host.block();
                }).join();
                break;
            case Change::presetOnAHostThread:
                std::thread([&] { host.restoreState(parameterState(5.0f)); }).join();
                host.block();
                break;
        }
        host.processor->deliverViewReports();
        held.open();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.rendered(5.0f); }, 180000))
            << "the project ended at " << host.processor->getRestoredProject()->globalPitchOffset;
        message_loop::drain();

        EXPECT_FLOAT_EQ(host.parameter(), 5.0f);
        const auto* project = host.processor->getRestoredProject();
        EXPECT_NEAR(noteFrequency(project->audioData.waveform.channelSamples(0)), hzOf(5.0f), 2.0) << "rendered";
        EXPECT_NEAR(noteFrequency(host.played()), hzOf(5.0f), 2.0) << "played";
        if (row.editorOpen)
        {
            EXPECT_FLOAT_EQ(view.getProject()->globalPitchOffset, 5.0f);
        }
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->isStateArchivePrepared(); }, 60000));
        const auto saved = readSaved(host.save());
        EXPECT_FLOAT_EQ(saved.parameter, 5.0f);
        EXPECT_FLOAT_EQ(saved.project, 5.0f);
    }
}

// The host saves on a thread of its own while the state's writer is held on the write of a Pitch
// Offset of +2, and the host moves the parameter to +5 meanwhile: delivered to the project before
// the writer goes on, or not yet when the save returns (the host saved between its automation and
// the instance's next report). The save holds one value in its parameters and its project, the
// host is told the state changed once +5 is in the project, and the save after that holds +5 in
// both.
TEST_F(PluginParameterOverlap, AParameterChangedWhileASaveWaitsForTheWriterIsSavedWhole)
{
    for (const bool deliveredBeforeTheWrite : { true, false })
    {
        SCOPED_TRACE(deliveredBeforeTheWrite ? "delivered while the write is held" : "delivered after the save");
        Host host;
        load(host, voiceTake(0.0f));
        auto writes = std::make_shared<StateArchiveWrites>();
        host.processor->setStateArchiveWriteHook([writes] { writes->hook(); });
        GateOpenedOnExit heldWrite;
        writes->holdNext(heldWrite.gate);
        HeldRender heldRender(*host.processor->getHeadlessController()); // the renders land after the saves
        setParameter(*host.processor, "pitchOffset", 2.0f);
        host.block();
        host.processor->deliverViewReports();
        ASSERT_TRUE(heldWrite.gate->waitUntilReached()) << "the change is not written on the writer's thread";

        // The host hears that the state changed once +5 is in the project, and saves again.
        StateChangeCounter notices;
        host.processor->addListener(&notices);
        HostThreadSave save(*host.processor);
        while (! save.started.load())
            std::this_thread::yield();
        std::thread([&] {
            setParameter(*host.processor, "pitchOffset", 5.0f);
            host.block();
        }).join();
        if (deliveredBeforeTheWrite)
            host.processor->deliverViewReports();
        // The message thread delivers nothing more until the save has returned: it waits for it.
        heldWrite.gate->open();
        save.thread.join();
        const auto first = readSaved(save.state);
        EXPECT_EQ(first.parameter, first.project) << "a mix of two values";
        EXPECT_TRUE(first.parameter == 2.0f || first.parameter == 5.0f) << first.parameter;

        host.processor->deliverViewReports();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->getRestoredProject()->globalPitchOffset == 5.0f; }));
        host.processor->removeListener(&notices);
        EXPECT_GT(notices.changes.load(), 0) << "the host was not told the state changed";
        const auto next = readSaved(host.save());
        EXPECT_FLOAT_EQ(next.parameter, 5.0f);
        EXPECT_FLOAT_EQ(next.project, 5.0f);
        heldRender.open();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.rendered(5.0f); }, 180000));
    }
}

// A host restores a session state (parameter and project at +4) on a thread of its own while the
// message thread applies automation to +5, in both orders: the automation comes while the
// restored take's install waits for the message thread, or while that install runs (held in it).
// Either way the automation came after the restore began: nothing of it is lost, and parameter,
// project and saved state end at +5 on the restored take, never mixed with the take before.
TEST_F(PluginParameterOverlap, AParameterChangedWhileAHostRestoreRunsIsAppliedAfterIt)
{
    auto restoredTake = voiceTake(4.0f, 200);
    const auto restoredState = parameterState(4.0f, archiveOf(restoredTake));
    for (const bool duringTheInstall : { false, true })
    {
        SCOPED_TRACE(duringTheInstall ? "automation while the install runs" : "automation before the install runs");
        Host host;
        load(host, voiceTake(0.0f));
        if (duringTheInstall)
        {
            // The install clears the undo history first: the host's audio thread automates there.
            std::atomic<bool> once { false };
            host.processor->getUndoManager()->onStateChanged = [&] {
                if (! once.exchange(true))
                    std::thread([&] {
                        setParameter(*host.processor, "pitchOffset", 5.0f);
                        host.block();
                    }).join();
            };
            std::thread([&] { host.restoreState(restoredState); }).join();
            ASSERT_TRUE(message_loop::pumpUntil([&] { return once.load(); }));
            host.processor->getUndoManager()->onStateChanged = nullptr;
        }
        else
        {
            std::thread([&] { host.restoreState(restoredState); }).join();
            setParameter(*host.processor, "pitchOffset", 5.0f);
            host.block();
            host.processor->deliverViewReports();
        }
        // The host's blocks go on.
        ASSERT_TRUE(message_loop::pumpUntil(
            [&] {
                host.block();
                return host.rendered(5.0f);
            },
            180000))
            << "the project ended at " << host.processor->getRestoredProject()->globalPitchOffset;
        message_loop::drain();
        EXPECT_FLOAT_EQ(host.parameter(), 5.0f);
        EXPECT_EQ(host.processor->getRestoredProject()->audioData.f0.size(), 200u) << "not the restored take";
        EXPECT_NEAR(noteFrequency(host.played()), hzOf(5.0f), 2.0);
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->isStateArchivePrepared(); }, 60000));
        const auto saved = readSaved(host.save());
        EXPECT_FLOAT_EQ(saved.parameter, 5.0f);
        EXPECT_FLOAT_EQ(saved.project, 5.0f);
        EXPECT_EQ(saved.frames, 200u);
    }
}

// Two restores at once (a host thread loading a session while the message thread recalls a
// snapshot), each started while the other is held: on a host thread with its install waiting for
// the message thread, on the message thread held where its install begins, or on either thread
// still parsing its state; with the editor closed or open. The restore that started last wins
// wholly: its parameter and its take, in the project, the view, the player and the saved state;
// nothing of the other is installed, and no render of it lands afterwards (each take is marked
// for a render, as a state saved while it was rendered is).
TEST_F(PluginParameterOverlap, OfTwoRestoresFromTwoThreadsTheLastToStartWinsWhole)
{
    auto hostTake = voiceTake(3.0f, 200);
    hostTake.setF0DirtyRange(0, 200);
    auto messageTake = voiceTake(-3.0f, 250);
    messageTake.setF0DirtyRange(0, 250);
    const auto hostState = parameterState(3.0f, archiveOf(hostTake));
    const auto messageState = parameterState(-3.0f, archiveOf(messageTake));

    enum class Held
    {
        install, // the host thread's install is posted, or the message thread's runs
        parse
    };
    struct Row
    {
        const char* name;
        Held held;
        bool messageThreadLast;
        bool editorOpen;
    };
    const Row rows[] = {
        { "the host thread's install waits; the message thread restores", Held::install, true, false },
        { "the message thread's install is held; a host thread restores", Held::install, false, false },
        { "a host thread is held in its parse; the message thread restores", Held::parse, true, false },
        { "the message thread is held in its parse; a host thread restores", Held::parse, false, false },
        { "a host thread is held in its parse; the message thread restores, editor open", Held::parse, true, true },
        { "the message thread is held in its parse; a host thread restores, editor open", Held::parse, false, true },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE(row.name);
        ViewedHost viewed(row.editorOpen);
        auto& host = viewed.host;
        auto& view = *viewed.view;

        if (row.held == Held::install && row.messageThreadLast)
        {
            // The host thread's restore returns with its install posted, which the message thread
            // holds back while it restores.
            std::thread([&] { host.restoreState(hostState); }).join();
            host.restoreState(messageState);
        }
        else if (row.held == Held::install)
        {
            // The message thread's install is held where it begins, and the host thread's restore
            // runs meanwhile.
            std::atomic<bool> once { false };
            host.processor->getUndoManager()->onStateChanged = [&] {
                if (! once.exchange(true))
                    std::thread([&] { host.restoreState(hostState); }).join();
            };
            host.restoreState(messageState);
            EXPECT_TRUE(once.load());
            host.processor->getUndoManager()->onStateChanged = nullptr;
        }
        else if (row.messageThreadLast)
        {
            // The host thread's restore is held in its parse while the message thread's runs.
            std::atomic<int> parses { 0 };
            GateOpenedOnExit held;
            host.processor->setStateParseHook([&] {
                if (parses++ == 0)
                    held.gate->wait();
            });
            std::thread older([&] { host.restoreState(hostState); });
            const bool reached = held.gate->waitUntilReached();
            if (reached)
                host.restoreState(messageState);
            held.gate->open();
            older.join();
            host.processor->setStateParseHook({});
            ASSERT_TRUE(reached) << "the host thread's restore never parsed";
        }
        else
        {
            // The message thread's restore is held in its parse while a host thread's runs.
            std::atomic<int> parses { 0 };
            host.processor->setStateParseHook([&] {
                if (parses++ == 0)
                    std::thread([&] { host.restoreState(hostState); }).join();
            });
            host.restoreState(messageState);
            host.processor->setStateParseHook({});
            EXPECT_EQ(parses.load(), 2);
        }
        const float wins = row.messageThreadLast ? -3.0f : 3.0f;
        const size_t frames = row.messageThreadLast ? 250u : 200u;
        ASSERT_TRUE(message_loop::pumpUntil(
            [&] {
                host.block();
                return host.rendered(wins);
            },
            180000))
            << "the project ended at " << host.processor->getRestoredProject()->globalPitchOffset;
        // Anything of the other restore still under way would land by now.
        message_loop::drain();
        for (int i = 0; i < 3; ++i)
            host.block();
        host.processor->deliverViewReports();
        message_loop::drain();
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.rendered(wins); }, 180000));

        EXPECT_FLOAT_EQ(host.parameter(), wins);
        EXPECT_EQ(host.processor->getRestoredProject()->audioData.f0.size(), frames);
        if (row.editorOpen)
        {
            ASSERT_NE(view.getProject(), nullptr);
            EXPECT_FLOAT_EQ(view.getProject()->globalPitchOffset, wins) << "the view";
            EXPECT_EQ(view.getProject()->audioData.f0.size(), frames) << "the view";
        }
        EXPECT_NEAR(noteFrequency(host.played()), hzOf(wins), 2.0);
        ASSERT_TRUE(message_loop::pumpUntil([&] { return host.processor->isStateArchivePrepared(); }, 60000));
        const auto saved = readSaved(host.save());
        EXPECT_FLOAT_EQ(saved.parameter, wins);
        EXPECT_FLOAT_EQ(saved.project, wins);
        EXPECT_EQ(saved.frames, frames);
    }
}
