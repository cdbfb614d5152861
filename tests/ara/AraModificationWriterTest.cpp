// A modification's writer thread against what the host does on its own thread meanwhile: destroying
// the modification, cloning it, storing it, restoring the document. The writer is held at a gate
// in the middle of a write; each host call must return without waiting for that write (a whole
// take's archive or audio, which would freeze the host), and what the held write makes is let go
// of, or reaches whoever still needs it, once it ends. Run under ASan, a write that lands in a
// destroyed modification shows.

#include "FakeAraHost.h"
#include "support/Gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace ara_test;

namespace
{
using Record = VocalithAudioModification::ProcessedRegionData;

// Generous: a call that waits for the held writer never returns before the gate opens.
constexpr auto hostCallTimeout = std::chrono::seconds(30);
constexpr auto writerTimeout = std::chrono::seconds(60);

bool isReady(std::future<void>& f, std::chrono::seconds timeout)
{
    return f.wait_for(timeout) == std::future_status::ready;
}

// A region's processed audio, told apart by its start.
std::shared_ptr<const Record> record(juce::int64 startSample, const std::function<void()>& onRelease = {})
{
    auto* made = new Record();
    made->audio = ramp(1, 64);
    made->sampleRate = 1000.0;
    made->startSample = startSample;
    return std::shared_ptr<const Record>(made, [onRelease](const Record* r) {
        delete r;
        if (onRelease)
            onRelease();
    });
}

juce::int64 startOfRecord(const VocalithAudioModification& m, const juce::String& key)
{
    const juce::SpinLock::ScopedLockType hold(m.getLock());
    const auto* found = m.findProcessedAudioLocked(key);
    return found != nullptr ? found->startSample : -1;
}

float firstNoteOfArchive(const VocalithAudioModification& m, const juce::String& key)
{
    const auto archive = m.findProjectArchive(key);
    Project read;
    if (archive == nullptr || !ProjectSerializer::fromBinaryArchive(read, archive->getData(), archive->getSize())
        || read.notes.empty())
        return -1.0f;
    return read.notes[0].midiNote;
}

// The first note of the region project `key` as a new document restored from `stored` holds it;
// -1 when the restore fails or holds no such note.
float firstNoteRestoredFrom(const juce::MemoryBlock& stored, const juce::String& key)
{
    FakeAraHost other;
    FakeAraProcessor target;
    other.bind(target);
    if (!other.restore(stored))
        return -1.0f;
    const auto* project = target.store.find(key);
    return project != nullptr && !project->notes.empty() ? project->notes[0].midiNote : -1.0f;
}

// Holds the first archive write at the gate, on the writer's thread; a host call that needs the
// archive meanwhile writes it itself and is not held.
void holdTheWritersFirstWrite(VocalithAudioModification& m, Gate& writer)
{
    const auto writerThread = std::make_shared<std::atomic<std::thread::id>>();
    m.setArchiveWritingGateForTesting([&writer, writerThread] {
        if (writerThread->load() == std::thread::id())
        {
            writerThread->store(std::this_thread::get_id());
            writer.wait();
        }
    });
}
} // namespace

TEST(AraModificationWriter, DestroyingItWhileItsWriterHoldsAWriteReturnsAndTheWriteEndsOnItsOwn)
{
    struct Case
    {
        const char* name;
        bool heldInArchiveWrite; // otherwise held while the writer makes a slice of processed audio
    };
    for (const Case c : { Case { "archive write", true }, Case { "processed audio slice", false } })
    {
        SCOPED_TRACE(c.name);
        Gate writer;
        std::promise<void> released; // what the held write worked from, let go of by the writer
        auto writeEnded = released.get_future();
        const auto onRelease = [&released] { released.set_value(); };
        FakeAraHost host;
        auto* source = host.addSource("s", 1000.0, ramp(1, 4000));
        auto* m = host.addModification(source, "m");
        host.addRegion(m, host.addSequence(), 0.0, 2.0);
        std::future<void> destroying;
        const juce::ScopeGuard openAtLast { [&] { writer.open(); } };

        if (c.heldInArchiveWrite)
        {
            m->setArchiveWritingGateForTesting([&] { writer.wait(); });
            m->fileProjectForRegion("m:0", std::shared_ptr<const Project>(new Project(regionProject(40, 60.0f)),
                                                                          [onRelease](const Project* p) {
                                                                              delete p;
                                                                              onRelease();
                                                                          }));
        }
        else
        {
            m->fileProcessedAudioForRegion("m:0", [&writer, made = record(9, onRelease)](auto) {
                writer.wait();
                return made;
            });
        }
        ASSERT_TRUE(writer.waitUntilReached());

        destroying = std::async(std::launch::async, [&] { host.removeModification(m); });
        EXPECT_TRUE(isReady(destroying, hostCallTimeout)) << "destroying the modification waited for its writer";
        writer.open();
        EXPECT_TRUE(isReady(destroying, writerTimeout));
        EXPECT_TRUE(isReady(writeEnded, writerTimeout)) << "the held write never ended, or kept what it wrote";
    }
}

TEST(AraModificationWriter, ACloneMadeWhileASliceIsPendingTakesTheNewestEdit)
{
    // The other's newest slice of processed audio (start 9) is still on its writer, behind an
    // older one filed before (start 3): the clone returns at once and, once the slice is made,
    // plays it, not the older one.
    struct Case
    {
        const char* name;
        bool heldInItsBuild; // otherwise queued behind a held archive write
    };
    for (const Case c : { Case { "the writer is making the slice", true },
                          Case { "the slice waits behind an archive write", false } })
    {
        SCOPED_TRACE(c.name);
        Gate writer;
        FakeAraHost host;
        auto* source = host.addSource("s", 1000.0, ramp(1, 4000));
        auto* m = host.addModification(source, "m");
        host.addRegion(m, host.addSequence(), 0.0, 2.0);
        m->setProcessedAudioForRegion("m:0", ramp(1, 64), 1000.0, 3);
        std::future<void> cloning;
        const juce::ScopeGuard openAtLast { [&] { writer.open(); } };

        if (c.heldInItsBuild)
        {
            m->fileProcessedAudioForRegion("m:0", [&writer](auto) {
                writer.wait();
                return record(9);
            });
        }
        else
        {
            m->setArchiveWritingGateForTesting([&] { writer.wait(); });
            m->fileProjectForRegion("m:0", std::make_shared<const Project>(regionProject(40, 62.0f)));
            m->fileProcessedAudioForRegion("m:0", [](auto) { return record(9); });
        }
        ASSERT_TRUE(writer.waitUntilReached());

        VocalithAudioModification* clone = nullptr;
        cloning = std::async(std::launch::async, [&] { clone = host.addModification(source, "c", m); });
        EXPECT_TRUE(isReady(cloning, hostCallTimeout)) << "cloning waited for the other's writer";
        writer.open();
        ASSERT_TRUE(isReady(cloning, writerTimeout));
        ASSERT_NE(clone, nullptr);

        clone->waitForArchiveWrites();
        m->waitForArchiveWrites();
        EXPECT_EQ(startOfRecord(*clone, "m:0"), 9) << "the clone plays an older edit";
        EXPECT_EQ(startOfRecord(*m, "m:0"), 9);
        if (!c.heldInItsBuild)
        {
            EXPECT_FLOAT_EQ(firstNoteOfArchive(*clone, "m:0"), 62.0f);
        }
    }
}

TEST(AraModificationWriter, WhileTheWriterHoldsAWriteTheHostClonesStoresAndDestroysAndEachKeepsTheNewestEdit)
{
    // The writer is held writing the newest project's archive (first note 62), with its slice of
    // processed audio (start 9) queued behind. The host clones the modification, stores it (the
    // store writes the archive and makes the slice itself), then destroys it; none of it waits
    // for the held write, and the clone ends with the newest project and audio.
    Gate writer;
    FakeAraHost host;
    auto* source = host.addSource("s", 1000.0, ramp(1, 4000));
    auto* m = host.addModification(source, "m");
    host.addRegion(m, host.addSequence(), 0.0, 2.0);
    m->setProjectArchiveForRegion("m:0", archiveOf(regionProject(40, 60.0f)));
    m->setProcessedAudioForRegion("m:0", ramp(1, 64), 1000.0, 3);
    std::future<void> cloning, storing, destroying;
    const juce::ScopeGuard openAtLast { [&] { writer.open(); } };

    holdTheWritersFirstWrite(*m, writer);
    m->fileProjectForRegion("m:0", std::make_shared<const Project>(regionProject(40, 62.0f)));
    m->fileProcessedAudioForRegion("m:0", [](auto) { return record(9); });
    ASSERT_TRUE(writer.waitUntilReached());

    VocalithAudioModification* clone = nullptr;
    cloning = std::async(std::launch::async, [&] { clone = host.addModification(source, "c", m); });
    ASSERT_TRUE(isReady(cloning, hostCallTimeout)) << "cloning waited for the other's writer";
    ASSERT_NE(clone, nullptr);

    juce::MemoryBlock stored;
    storing = std::async(std::launch::async, [&] { stored = host.store({ m }); });
    ASSERT_TRUE(isReady(storing, hostCallTimeout)) << "the store waited for the held writer";
    EXPECT_FLOAT_EQ(firstNoteRestoredFrom(stored, "m:0"), 62.0f);
    EXPECT_EQ(startOfRecord(*m, "m:0"), 9) << "the store left the newest slice behind the writer";

    destroying = std::async(std::launch::async, [&] { host.removeModification(m); });
    EXPECT_TRUE(isReady(destroying, hostCallTimeout)) << "destroying the modification waited for its writer";

    writer.open();
    ASSERT_TRUE(isReady(destroying, writerTimeout));
    clone->waitForArchiveWrites();
    EXPECT_EQ(startOfRecord(*clone, "m:0"), 9) << "the clone plays an older edit";
    EXPECT_FLOAT_EQ(firstNoteOfArchive(*clone, "m:0"), 62.0f);
}

TEST(AraModificationWriter, ARestoreWhileTheWriterHoldsAnOlderWriteWinsOverIt)
{
    // The writer is held writing an edit's archive (first note 62) when the host restores the
    // document (a snapshot recalled) with that region's project at note 64, then stores it. The
    // restore and the store return without waiting for the held write, and once that write ends
    // the modification and a store still hold the restored project.
    juce::MemoryBlock restoredDocument;
    {
        FakeAraHost saved;
        auto* m = saved.addModification(saved.addSource("s", 1000.0, ramp(1, 4000)), "m");
        saved.addRegion(m, saved.addSequence(), 0.0, 2.0);
        m->setProjectArchiveForRegion("m:0", archiveOf(regionProject(40, 64.0f)));
        restoredDocument = saved.store({ m });
    }
    Gate writer;
    FakeAraHost host;
    auto* m = host.addModification(host.addSource("s", 1000.0, ramp(1, 4000)), "m");
    host.addRegion(m, host.addSequence(), 0.0, 2.0);
    m->setProjectArchiveForRegion("m:0", archiveOf(regionProject(40, 60.0f)));
    const juce::ScopeGuard openAtLast { [&] { writer.open(); } };
    holdTheWritersFirstWrite(*m, writer);
    m->fileProjectForRegion("m:0", std::make_shared<const Project>(regionProject(40, 62.0f)));
    ASSERT_TRUE(writer.waitUntilReached());

    std::future<bool> restoring = std::async(std::launch::async, [&] { return host.restore(restoredDocument); });
    ASSERT_EQ(restoring.wait_for(hostCallTimeout), std::future_status::ready) << "the restore waited for the held writer";
    EXPECT_TRUE(restoring.get());
    EXPECT_FLOAT_EQ(firstNoteOfArchive(*m, "m:0"), 64.0f);
    juce::MemoryBlock stored;
    std::future<void> storing = std::async(std::launch::async, [&] { stored = host.store({ m }); });
    ASSERT_TRUE(isReady(storing, hostCallTimeout)) << "the store waited for the held writer";

    writer.open();
    m->waitForArchiveWrites();
    EXPECT_FLOAT_EQ(firstNoteOfArchive(*m, "m:0"), 64.0f) << "the held write of the older edit replaced the restored project";
    EXPECT_FLOAT_EQ(firstNoteRestoredFrom(stored, "m:0"), 64.0f);
}
