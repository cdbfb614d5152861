// The ARA document archive through the fake host: the byte layout, store and restore round trips,
// the raw form, ID remapping, the failure table and the bounds on sizes read from the archive.

#include "FakeAraHost.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>

using namespace ara_test;

namespace
{
juce::File dataFile(const char* name)
{
    // The path hangs off a source directory fixed at build time, so the tests find their data
    // whatever the working directory is.
    return juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/ara/data").getChildFile(name);
}

void setArchive(const VocalithAudioModification& m, const juce::String& key, const char* bytes)
{
    // strlen leaves out the terminator, so "P0" is stored as exactly two bytes. The bytes need not
    // be a readable project, which lets the byte layout tests use short markers.
    m.setProjectArchiveForRegion(key, bytes, std::strlen(bytes));
}

juce::AudioBuffer<float> samples(std::initializer_list<std::initializer_list<float>> channels)
{
    // The first channel sets the length of the buffer, so the list needs at least one channel and
    // no later channel may be longer than the first.
    const int n = static_cast<int>(channels.begin()->size());
    juce::AudioBuffer<float> b(static_cast<int>(channels.size()), n);
    int c = 0;
    for (const auto& ch : channels)
    {
        int i = 0;
        for (float v : ch)
            b.setSample(c, i++, v);
        ++c;
    }
    return b;
}

// Writes archives field by field, so a test can put any value where the layout has a field.
struct ArchiveWriter
{
    // The layout the tests build is: magic, version and base size, the base bytes, an int64
    // modification count, then for each modification its ID and an int32 entry count. An entry is
    // an int32 slot, an int64 project size, the project bytes and an int32 audio flag. If the flag
    // is 1, a double rate, an int64 start, int32 channels, int32 samples and the floats follow.
    juce::MemoryBlock data;
    template <typename Write>
    ArchiveWriter& put(Write&& write)
    {
        // True makes the stream append; with false each field would overwrite the ones before it.
        // The stream may grow the block beyond what was written and trims it when destroyed, so
        // data has its exact size only after put has returned.
        juce::MemoryOutputStream out(data, true);
        write(out);
        return *this;
    }
    ArchiveWriter& i64(juce::int64 v) { return put([v](auto& o) { o.writeInt64(v); }); }
    ArchiveWriter& i32(int v) { return put([v](auto& o) { o.writeInt(v); }); }
    ArchiveWriter& f64(double v) { return put([v](auto& o) { o.writeDouble(v); }); }
    // JUCE writes the text as UTF-8 with a terminating zero, so "modA" takes five bytes. A test
    // that wants an ID without its end has to use bytes instead.
    ArchiveWriter& str(const char* s) { return put([s](auto& o) { o.writeString(s); }); }
    ArchiveWriter& bytes(const void* d, size_t n) { return put([d, n](auto& o) { o.write(d, n); }); }
    ArchiveWriter& bytes(const juce::MemoryBlock& b) { return bytes(b.getData(), b.getSize()); }
    ArchiveWriter& floats(int n, float v)
    {
        return put([n, v](auto& o) {
            for (int i = 0; i < n; ++i)
                o.writeFloat(v);
        });
    }
    // The header takes 8 + 4 + 8 = 20 bytes. It only declares the base size: the caller appends
    // the base bytes, or none for size 0, and then the modification count.
    ArchiveWriter& header(juce::int64 baseSize) { return i64(VocalithDocumentController::archiveMagic).i32(3).i64(baseSize); }
    // Returns a copy, so the result outlives the temporary writer that most chains are built on.
    juce::MemoryBlock block() const { return data; }
};

// Two modifications with two regions each, whose keys are the modification ID and the slot number.
// Tests rely on this order: regions[0] is "modA:0", regions[1] is "modA:1", regions[2] is "modB:1"
// and regions[3] is "modB:2".
struct TwoModificationDocument
{
    FakeAraHost host;
    FakeAraProcessor processor;
    ara::ARARegionSequence* sequence = nullptr;
    VocalithAudioModification* a = nullptr;
    VocalithAudioModification* b = nullptr;
    std::vector<ara::ARAPlaybackRegion*> regions;

    TwoModificationDocument()
    {
        sequence = host.addSequence();
        auto* sourceA = host.addSource("srcA", 44100.0, ramp(1, 44100));
        auto* sourceB = host.addSource("srcB", 44100.0, ramp(2, 44100));
        a = host.addModification(sourceA, "modA");
        b = host.addModification(sourceB, "modB");
        regions.push_back(host.addRegion(a, sequence, 0.0, 0.5));
        regions.push_back(host.addRegion(a, sequence, 0.5, 0.5));
        // Takes slot 0 of modB before its regions are added, so their slots start at 1. Without it
        // a mix-up between a region's slot and its place among the existing regions would go
        // unnoticed.
        host.lib().appendEmptyRegionSlot(b);
        regions.push_back(host.addRegion(b, sequence, 1.0, 0.5));
        regions.push_back(host.addRegion(b, sequence, 1.5, 0.5));
    }
};
} // namespace

TEST(AraDocumentArchive, StoreWritesTheGoldenBytesOfTwoModifications)
{
    TwoModificationDocument doc;
    doc.processor.persistent.replaceAll("BASE", 4);
    doc.host.bind(doc.processor);

    setArchive(*doc.a, "modA:0", "P0");
    doc.a->setProcessedAudioForRegion("modA:0", samples({ { 0.5f, -0.25f, 1.0f } }), 44100.0, 10);
    setArchive(*doc.a, "modA:1", "P1xyz");
    doc.a->setProcessedAudioForRegion("modA:1", samples({ { 1.0f } }), 0.0, 0); // rate 0: written as no audio
    setArchive(*doc.b, "modB:1", "Q"); // slot 0 of modB is empty; its region at 2 has no project
    // Four different values in two channels make the comparison sensitive to the order in which
    // channels and samples are written.
    doc.b->setProcessedAudioForRegion("modB:1", samples({ { 1.0f, 2.0f }, { 3.0f, 4.0f } }), 48000.0, -5);

    const auto archive = doc.host.store({ doc.a, doc.b });

    juce::MemoryBlock golden;
    // An assertion rather than an expectation, since a file that could not be read would leave
    // golden empty and make the comparison below misleading.
    ASSERT_TRUE(dataFile("two-modifications.vara").loadFileAsData(golden));
    EXPECT_EQ(archive, golden);
}

TEST(AraDocumentArchive, StoreAndRestoreGiveBackProjectsAndFloatSamplesBitForBit)
{
    TwoModificationDocument doc;
    const Project base = regionProject(40, 57.0f);
    doc.processor.persistent = archiveOf(base);
    doc.host.bind(doc.processor);

    // These projects are put only into the processor's store, not into the modifications, so the
    // archive can contain them only if the store operation fetches them from the processor.
    const Project p0 = regionProject(30, 60.0f);
    const Project p2 = regionProject(20, 64.0f);
    doc.processor.store.put("modA:0", p0);
    doc.processor.store.put("modB:1", p2);
    // The fixed seed gives the same samples on each run, so a failure can be repeated.
    juce::Random random(7);
    juce::AudioBuffer<float> audio(2, 1000);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 1000; ++i)
            audio.setSample(c, i, random.nextFloat() * 2.0f - 1.0f);
    // The smallest denormal would be lost by any step that flushes denormals to zero or converts
    // the samples to a coarser format.
    audio.setSample(0, 3, std::numeric_limits<float>::denorm_min());
    // The start is above 2^32, so a writer or reader that narrowed it to 32 bits would give back
    // another value.
    doc.b->setProcessedAudioForRegion("modB:1", audio, 48000.0, 123456789012LL);

    const auto archive = doc.host.store({ doc.a, doc.b });
    // Projects that came from the processor are cached in their modification by the store.
    juce::MemoryBlock cached;
    EXPECT_TRUE(doc.a->copyProjectArchiveForRegion("modA:0", cached));
    EXPECT_EQ(cached, archiveOf(p0));

    TwoModificationDocument fresh;
    FakeAraProcessor& target = fresh.processor;
    fresh.host.bind(target);
    ASSERT_TRUE(fresh.host.restore(archive));

    ASSERT_EQ(target.restoredStates.size(), 1u);
    // The base project reaches the processor once, and as the same bytes that the source processor
    // held.
    EXPECT_EQ(target.restoredStates[0], archiveOf(base));
    ASSERT_TRUE(target.store.hasProject("modA:0"));
    ASSERT_TRUE(target.store.hasProject("modB:1"));
    EXPECT_EQ(archiveOf(*target.store.find("modA:0")), archiveOf(p0));
    EXPECT_EQ(archiveOf(*target.store.find("modB:1")), archiveOf(p2));
    // modA:1 had neither a project nor audio in the source, so the restore must not invent an
    // entry for it.
    EXPECT_FALSE(target.store.hasProject("modA:1"));

    // The record belongs to the modification and is looked up and read under its lock. The lock
    // stays held to the end of the test, and juce::SpinLock is not re-entrant, so nothing below
    // may take it again.
    const juce::SpinLock::ScopedLockType hold(fresh.b->getLock());
    const auto* record = fresh.b->findProcessedAudioLocked("modB:1");
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->sampleRate, 48000.0);
    EXPECT_EQ(record->startSample, 123456789012LL);
    ASSERT_EQ(record->audio.getNumChannels(), 2);
    ASSERT_EQ(record->audio.getNumSamples(), 1000);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(std::memcmp(record->audio.getReadPointer(c), audio.getReadPointer(c), sizeof(float) * 1000), 0);

    // The restored modifications tell their regions, not the host, that samples changed.
    ASSERT_FALSE(fresh.b->getContentChangeNotifications().empty());
    EXPECT_EQ(fresh.b->getContentChangeNotifications().back().scopeFlags, 30);
    EXPECT_FALSE(fresh.b->getContentChangeNotifications().back().notifyHost);
    EXPECT_FALSE(fresh.regions[2]->getContentChangeNotifications().empty());
}

TEST(AraDocumentArchive, RawFormWhenTheFilterNamesNothingAndEmptyArchiveWhenThereIsNoProject)
{
    FakeAraHost host;
    // No project anywhere: exactly int64 0, and restoring it succeeds and changes nothing.
    const auto empty = host.storeWholeDocument();
    // The eight zero bytes are the raw form with length 0: no magic, no version and no
    // modification count.
    EXPECT_EQ(empty, ArchiveWriter().i64(0).block());
    EXPECT_TRUE(host.restore(empty));
    EXPECT_EQ(host.controller().documentProject, nullptr);

    // A document project and a store of the whole (empty) document: the raw form.
    const Project base = regionProject(10, 50.0f);
    host.controller().setDocumentProjectSnapshot(base, false);
    const auto raw = host.storeWholeDocument();
    const auto bytes = archiveOf(base);
    // The raw form is just a length and the project bytes. A reader tells it from the versioned
    // form by the first int64, which holds either a length or the magic.
    EXPECT_EQ(raw, ArchiveWriter().i64(static_cast<juce::int64>(bytes.getSize())).bytes(bytes).block());

    // Restoring it into another document without a processor parks the base project.
    FakeAraHost other;
    ASSERT_TRUE(other.restore(raw));
    ASSERT_NE(other.controller().documentProject, nullptr);
    EXPECT_EQ(archiveOf(*other.controller().documentProject), bytes);
    // The bytes are kept next to the parsed project, so a processor bound later receives exactly
    // what the archive held and not a project serialised again.
    EXPECT_EQ(other.controller().getPendingProjectState(), bytes);
    FakeAraProcessor processor;
    other.bind(processor);
    // Binding hands the parked bytes over and clears them, so they are not kept for another
    // delivery.
    EXPECT_TRUE(other.controller().getPendingProjectState().isEmpty());
    ASSERT_EQ(processor.restoredStates.size(), 1u);
    EXPECT_EQ(processor.restoredStates[0], bytes);
}

// Nothing edited outside the regions (no base project): the regions' projects are stored all the
// same, so an analysed region is not analysed again after a reload.
TEST(AraDocumentArchive, RegionProjectsAreStoredWithoutABaseProject)
{
    TwoModificationDocument doc;
    // The processor's persistent state is left untouched here, so the document has a region
    // project but no base.
    doc.host.bind(doc.processor);
    const Project p0 = regionProject(30, 60.0f);
    doc.processor.store.put("modA:0", p0);
    const auto archive = doc.host.store({ doc.a, doc.b });

    TwoModificationDocument fresh;
    fresh.host.bind(fresh.processor);
    ASSERT_TRUE(fresh.host.restore(archive));
    // Without a base the processor must not get a state at all; an empty one would count as a
    // delivery here.
    EXPECT_TRUE(fresh.processor.restoredStates.empty());
    ASSERT_TRUE(fresh.processor.store.hasProject("modA:0"));
    EXPECT_EQ(archiveOf(*fresh.processor.store.find("modA:0")), archiveOf(p0));
    // The region already has its restored project, so this request must end without an analysis
    // reaching the processor.
    fresh.host.controller().requestRegionCanvasAnalysis(fresh.regions[0]);
    EXPECT_TRUE(fresh.processor.canvasAnalyses.empty());
}

// Processed audio the reader would refuse (here a start beyond the bound a host's region may
// give) is stored as no audio: its region keeps its project, and the records after it restore.
TEST(AraDocumentArchive, TheStoreWritesNoAudioRecordTheRestoreRefuses)
{
    TwoModificationDocument doc;
    doc.processor.persistent.replaceAll("BASE", 4);
    doc.host.bind(doc.processor);
    setArchive(*doc.a, "modA:0", "P0");
    // One past the limit is the smallest start that has to be refused, so this also pins the edge
    // of the range.
    doc.a->setProcessedAudioForRegion("modA:0", samples({ { 0.5f } }), 44100.0,
                                      VocalithDocumentController::maxArchivedStartSample + 1);
    // This entry comes after the one whose audio is left out. It restores only if the omitted
    // record left no stray bytes that would shift the fields behind it.
    setArchive(*doc.b, "modB:1", "Q");
    const auto archive = doc.host.store({ doc.a, doc.b });

    TwoModificationDocument fresh;
    fresh.host.bind(fresh.processor);
    ASSERT_TRUE(fresh.host.restore(archive));
    EXPECT_EQ(fresh.a->getProjectArchiveKeys(), juce::StringArray({ "modA:0" }));
    EXPECT_FALSE(fresh.a->hasProcessedAudioForRegion("modA:0"));
    EXPECT_EQ(fresh.b->getProjectArchiveKeys(), juce::StringArray({ "modB:1" }));
}

TEST(AraDocumentArchive, OtherVersionsAndNonPositiveLengthsRestoreNothingAndSucceed)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    const auto project = archiveOf(regionProject(10, 50.0f));
    // The three cases are the magic with version 2 instead of 3, a raw length of -3 in front of a
    // real project, and a raw length of 0. All count as nothing to restore, which is a success and
    // not a failure.
    for (const auto& archive : { ArchiveWriter().i64(VocalithDocumentController::archiveMagic).i32(2).i64(4).bytes("BASE", 4).block(),
                                 ArchiveWriter().i64(-3).bytes(project).block(), ArchiveWriter().i64(0).block() })
    {
        EXPECT_TRUE(host.restore(archive));
        EXPECT_TRUE(processor.restoredStates.empty());
        EXPECT_EQ(host.controller().documentProject, nullptr);
    }
}

TEST(AraDocumentArchive, UnknownModificationStillDeliversItsProjectsAndSkipsItsAudio)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    const auto project = archiveOf(regionProject(12, 55.0f));
    // No base, one modification "gone" with one entry in slot 4, and audio of 2 channels by 3
    // samples, hence the 6 floats or 24 bytes. No modification in the document can take that
    // audio.
    const auto archive = ArchiveWriter()
                             .header(0)
                             .i64(1)
                             .str("gone")
                             .i32(1)
                             .i32(4)
                             .i64(static_cast<juce::int64>(project.getSize()))
                             .bytes(project)
                             .i32(1)
                             .f64(44100.0)
                             .i64(0)
                             .i32(2)
                             .i32(3)
                             .floats(6, 0.5f)
                             .block();
    EXPECT_TRUE(host.restore(archive));
    // The key is made from the archived ID and slot, "gone" and 4, because there is no
    // modification to take an ID from.
    EXPECT_TRUE(processor.store.hasProject("gone:4"));
}

TEST(AraDocumentArchive, RestoreWithIdRemappingKeysEntriesByTheTargetModification)
{
    TwoModificationDocument source;
    source.processor.persistent.replaceAll("BASE", 4);
    source.host.bind(source.processor);
    source.processor.store.put("modA:1", regionProject(16, 62.0f));
    source.a->setProcessedAudioForRegion("modA:1", ramp(1, 64), 44100.0, 5);
    const auto archive = source.host.store({ source.a });

    // Another document whose host maps the archived "modA" onto its modification "copyA".
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "copyA");
    // This region takes slot 0, so that the next one gets slot 1 and matches the archived
    // "modA:1". Remapping replaces the ID and keeps the slot.
    host.addRegion(m, seq, 0.0, 0.5);
    auto* region = host.addRegion(m, seq, 0.5, 0.5);
    ASSERT_TRUE(host.restore(archive, { { "modA", "copyA" } }));

    // The edits are found under the region's own key.
    const auto key = vocalithRegionKey(region);
    EXPECT_EQ(key, "copyA:1");
    EXPECT_TRUE(processor.store.hasProject(key));
    EXPECT_TRUE(m->hasProcessedAudioForRegion(key));
    juce::MemoryBlock bytes;
    EXPECT_TRUE(m->copyProjectArchiveForRegion(key, bytes));
    // Nothing may remain under the archived ID, or the project would be held twice, once under a
    // key that no region of this document has.
    EXPECT_FALSE(processor.store.hasProject("modA:1"));
}

TEST(AraDocumentArchive, RestoreBeforeAProcessorIsBoundParksRegionProjectsAndDeliversThemOnceInOrder)
{
    TwoModificationDocument source;
    source.processor.persistent.replaceAll("BASE", 4);
    source.host.bind(source.processor);
    source.processor.store.put("modB:2", regionProject(10, 70.0f));
    source.processor.store.put("modA:0", regionProject(10, 60.0f));
    // The filter names b before a, against their order in the document, so the parked order
    // checked below can only come from the archive.
    const auto archive = source.host.store({ source.b, source.a });

    TwoModificationDocument target;
    // No processor is bound yet, so the region projects have nowhere to go and must wait in the
    // controller.
    ASSERT_TRUE(target.host.restore(archive));
    const auto& parked = target.host.controller().getPendingRegionProjects();
    ASSERT_EQ(parked.size(), 2u);
    EXPECT_EQ(parked[0].regionKey, "modB:2");
    EXPECT_EQ(parked[1].regionKey, "modA:0");

    target.host.bind(target.processor);
    EXPECT_TRUE(target.host.controller().getPendingRegionProjects().empty());
    EXPECT_TRUE(target.processor.store.hasProject("modB:2"));
    EXPECT_TRUE(target.processor.store.hasProject("modA:0"));
    // Exactly the two archived keys arrived; nothing was delivered under another key.
    EXPECT_EQ(target.processor.store.size(), 2u);
}

TEST(AraDocumentArchive, AFailedWriteFailsTheStore)
{
    TwoModificationDocument doc;
    doc.processor.persistent.replaceAll("BASE", 4);
    doc.host.bind(doc.processor);
    setArchive(*doc.a, "modA:0", "P0");
    doc.a->setProcessedAudioForRegion("modA:0", ramp(1, 100), 44100.0, 0);

    juce::MemoryBlock full;
    const auto filter = doc.host.lib().makeStoreFilter({ doc.a });
    // A complete store comes first: it shows that the filter and the content are fine, and its
    // size gives the position of the last byte for the loop.
    ASSERT_TRUE(doc.host.lib().storeObjectsToArchive(full, &filter));
    // The cuts hit the first write, the end of the magic, a field inside a record and the very
    // last byte. With 20 bytes of header, 4 of base, 8 of modification count and 5 of ID, the
    // entry count starts at byte 37, so 40 falls inside it.
    for (size_t cut : { size_t(0), size_t(8), size_t(40), full.getSize() - 1 })
    {
        juce::MemoryBlock archive;
        EXPECT_FALSE(doc.host.lib().storeObjectsToArchive(archive, &filter, cut)) << cut;
    }
}

namespace
{
struct FailureCase
{
    // Not only a label for the trace: a name that starts with "base" selects the expectations for
    // a fault before anything was applied. Keep that prefix for faults in the base and off all
    // others.
    const char* name;
    // A function rather than a finished block, so that a case can embed a valid region project
    // that is made after the table.
    std::function<juce::MemoryBlock(const juce::MemoryBlock& project)> archive;
};

// A first modification that restores fine, then a second one with the fault.
ArchiveWriter goodFirstRecord(const juce::MemoryBlock& project)
{
    ArchiveWriter w;
    // The count already says two modifications, so the result is incomplete until the caller
    // appends a second one. The first has key "modA:0", a project and four mono samples.
    w.header(4).bytes("BASE", 4).i64(2).str("modA").i32(1).i32(0).i64(static_cast<juce::int64>(project.getSize()))
        .bytes(project).i32(1).f64(44100.0).i64(0).i32(1).i32(4).floats(4, 0.25f);
    return w;
}

ArchiveWriter secondRecordUpToAudio(const juce::MemoryBlock& project)
{
    auto w = goodFirstRecord(project);
    // Ends right after the audio flag 1. The caller goes on with rate, start, channels, samples
    // and floats, which belong to the key "modB:1".
    w.str("modB").i32(1).i32(1).i64(static_cast<juce::int64>(project.getSize())).bytes(project).i32(1);
    return w;
}
} // namespace

TEST(AraDocumentArchive, FailureTableStopsTheRestoreAndKeepsWhatWasApplied)
{
    const std::vector<FailureCase> cases {
        { "base size 2^31", [](const auto&) { return ArchiveWriter().header(juce::int64(1) << 31).block(); } },
        { "base size negative", [](const auto&) { return ArchiveWriter().header(-1).bytes("BASE", 4).block(); } },
        { "base short read", [](const auto&) { return ArchiveWriter().header(10).bytes("BASE", 4).block(); } },
        { "archive size 2^31",
          [](const auto& p) {
              auto w = goodFirstRecord(p);
              // 2^31 is one more than the largest int, so a reader that narrowed the size to int
              // before checking it would see a negative number.
              w.str("modB").i32(1).i32(1).i64(juce::int64(1) << 31);
              return w.block();
          } },
        { "archive short read",
          [](const auto& p) {
              auto w = goodFirstRecord(p);
              // Declares one byte more than the archive has left, the smallest possible short
              // read.
              w.str("modB").i32(1).i32(1).i64(static_cast<juce::int64>(p.getSize()) + 1).bytes(p);
              return w.block();
          } },
        { "rate zero", [](const auto& p) { return secondRecordUpToAudio(p).f64(0.0).i64(0).i32(1).i32(2).floats(2, 1.0f).block(); } },
        { "rate negative", [](const auto& p) { return secondRecordUpToAudio(p).f64(-48000.0).i64(0).i32(1).i32(2).floats(2, 1.0f).block(); } },
        { "negative channels", [](const auto& p) { return secondRecordUpToAudio(p).f64(48000.0).i64(0).i32(-1).i32(2).block(); } },
        { "negative samples", [](const auto& p) { return secondRecordUpToAudio(p).f64(48000.0).i64(0).i32(1).i32(-2).block(); } },
        { "short sample data", [](const auto& p) { return secondRecordUpToAudio(p).f64(48000.0).i64(0).i32(2).i32(3).floats(5, 1.0f).block(); } },
        { "33 channels", [](const auto& p) { return secondRecordUpToAudio(p).f64(48000.0).i64(0).i32(33).i32(1).floats(33, 1.0f).block(); } },
        { "truncated header", [](const auto& p) { return secondRecordUpToAudio(p).f64(48000.0).block(); } },
        { "rate infinite",
          [](const auto& p) {
              // Infinity is greater than zero, so a check for positive rates alone lets it
              // through; it takes an upper bound or a test for finite values.
              return secondRecordUpToAudio(p).f64(std::numeric_limits<double>::infinity()).i64(0).i32(1).i32(2).floats(2, 1.0f).block();
          } },
        { "rate NaN",
          [](const auto& p) {
              // Ordered comparisons with NaN are false, so a check written as "rate <= 0 fails"
              // would accept it.
              return secondRecordUpToAudio(p).f64(std::numeric_limits<double>::quiet_NaN()).i64(0).i32(1).i32(2).floats(2, 1.0f).block();
          } },
        { "rate 1e300", [](const auto& p) { return secondRecordUpToAudio(p).f64(1e300).i64(0).i32(1).i32(2).floats(2, 1.0f).block(); } },
        { "start sample lowest int64",
          [](const auto& p) {
              // This value has no positive counterpart in int64, so a bound check that negates the
              // start would overflow.
              return secondRecordUpToAudio(p).f64(48000.0).i64(std::numeric_limits<juce::int64>::min()).i32(1).i32(2).floats(2, 1.0f).block();
          } },
        { "start sample highest int64",
          [](const auto& p) {
              // Adding the two samples to this start overflows int64, so the start has to be
              // checked before an end position is computed from it.
              return secondRecordUpToAudio(p).f64(48000.0).i64(std::numeric_limits<juce::int64>::max()).i32(1).i32(2).floats(2, 1.0f).block();
          } },
    };

    const auto project = archiveOf(regionProject(10, 60.0f));
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A new document for each case, so that projects and audio applied by one case cannot
        // satisfy the expectations of the next.
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        const auto archive = c.archive(project);
        EXPECT_FALSE(doc.host.restore(archive));
        EXPECT_FALSE(doc.b->hasProcessedAudioForRegion("modB:1"));

        // The base is read first, so a fault in it leaves the processor and the document project
        // untouched, and there is no first modification to look for.
        if (juce::String(c.name).startsWith("base"))
        {
            EXPECT_TRUE(doc.processor.restoredStates.empty());
            EXPECT_EQ(doc.host.controller().documentProject, nullptr);
            continue;
        }
        // The base and the first modification were applied before the fault and stay applied.
        EXPECT_EQ(doc.processor.restoredStates.size(), 1u);
        EXPECT_TRUE(doc.processor.store.hasProject("modA:0"));
        EXPECT_TRUE(doc.a->hasProcessedAudioForRegion("modA:0"));
    }
}

TEST(AraDocumentArchive, SizesBeyondTheBytesLeftFailBeforeAnythingIsAllocated)
{
    const auto project = archiveOf(regionProject(10, 60.0f));
    // Two cases aim at products that overflow. 32 channels by 0x7fffffff samples by 4 bytes is
    // about 2^38, and 2 by 0x40000000 by 4 is 2^33, which would wrap to 0 in 32 bits and look like
    // nothing to read. Sizes of 2^31 - 1 fit an int, so only a comparison with the bytes left
    // catches them. Names starting with "raw" select the extra checks at the end.
    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases {
        { "raw length past the end", ArchiveWriter().i64((juce::int64(1) << 31) - 1).bytes("BASE", 4).block() },
        { "raw length huge", ArchiveWriter().i64(std::numeric_limits<juce::int64>::max()).block() },
        { "base size below 2^31", ArchiveWriter().header((juce::int64(1) << 31) - 1).bytes("BASE", 4).block() },
        { "channels times samples", secondRecordUpToAudio(project).f64(48000.0).i64(0).i32(32).i32(0x7fffffff).floats(8, 1.0f).block() },
        { "samples of an unknown modification",
          ArchiveWriter().header(0).i64(1).str("gone").i32(1).i32(0).i64(0).i32(1).f64(48000.0).i64(0).i32(2).i32(0x40000000).block() },
    };
    // No channels: nothing to read however many samples are declared, and nothing allocated for them.
    for (const char* id : { "gone", "modB" })
    {
        SCOPED_TRACE(id);
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        // Armed only after the document is built, so that its own buffers do not count.
        alloc_counter::ScopedAllocationFailure refuseLarge(64 * 1024 * 1024);
        // Zero channels by 0x7fffffff samples is zero bytes, so the record is complete as it
        // stands. It runs once for an ID the document lacks and once for one it has, since either
        // path could try to allocate.
        const auto archive = ArchiveWriter().header(0).i64(1).str(id).i32(1).i32(1).i64(0).i32(1).f64(48000.0).i64(0).i32(0)
                                 .i32(0x7fffffff).block();
        EXPECT_TRUE(doc.host.restore(archive));
        EXPECT_EQ(refuseLarge.refused(), 0u);
        EXPECT_FALSE(doc.b->hasProcessedAudioForRegion("modB:1"));
    }
    for (const auto& [name, archive] : cases)
    {
        SCOPED_TRACE(name);
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        alloc_counter::ScopedAllocationFailure refuseLarge(64 * 1024 * 1024);
        EXPECT_FALSE(doc.host.restore(archive));
        // A false result alone would not show that the size was checked first, because an
        // allocation that failed could also end in false. A count of zero shows that no such block
        // was even asked for.
        EXPECT_EQ(refuseLarge.refused(), 0u);
        EXPECT_FALSE(doc.b->hasProcessedAudioForRegion("modB:1"));
        if (juce::String(name).startsWith("raw"))
        {
            EXPECT_TRUE(doc.processor.restoredStates.empty());
            EXPECT_EQ(doc.host.controller().documentProject, nullptr);
        }
    }
}

TEST(AraDocumentArchive, AHostReaderThatFailsMidwayFailsTheRestore)
{
    TwoModificationDocument source;
    source.processor.persistent = archiveOf(regionProject(8, 50.0f));
    source.host.bind(source.processor);
    source.processor.store.put("modA:0", regionProject(10, 60.0f));
    source.a->setProcessedAudioForRegion("modA:0", ramp(1, 256), 44100.0, 0);
    const auto archive = source.host.store({ source.a });

    // Byte 4 lies inside the first int64 and byte 20 is where the base begins, right after the
    // header. The last cut loses only the final byte of the audio.
    for (size_t cut : { size_t(4), size_t(20), archive.getSize() / 2, archive.getSize() - 1 })
    {
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        const auto filter = doc.host.lib().makeRestoreFilter({ { "modA", "modA" } });
        EXPECT_FALSE(doc.host.lib().restoreObjectsFromArchive(archive, &filter, cut)) << cut;
        // Holds even when a single byte is missing, so samples must be read completely before the
        // modification gets them.
        EXPECT_FALSE(doc.a->hasProcessedAudioForRegion("modA:0")) << cut;
    }
}

// Project bytes from an archive are outside input: nesting that deep is refused by the parser, not
// recursed into until the host's stack runs out.
TEST(AraDocumentArchive, DeeplyNestedJsonInTheBaseOrARegionProjectIsRefused)
{
    const std::string brackets(200000, '[');
    std::string objects;
    // Each level adds five characters, so 40000 levels give 200000 bytes, the same size as the
    // brackets. Arrays and objects are both tried, as a parser may handle their nesting in
    // separate places.
    for (int i = 0; i < 40000; ++i)
        objects += "{\"a\":";
    // The cast makes both pointers the same type; a braced list of a const and a non-const pointer
    // would not compile here.
    for (const std::string* text : { &brackets, static_cast<const std::string*>(&objects) })
    {
        const juce::MemoryBlock bytes(text->data(), text->size());
        {
            SCOPED_TRACE("base project, raw form");
            FakeAraHost host;
            // The restore succeeds because the length matches the bytes. Whether they parse only
            // decides if there is a document project.
            EXPECT_TRUE(host.restore(ArchiveWriter().i64(static_cast<juce::int64>(bytes.getSize())).bytes(bytes).block()));
            EXPECT_EQ(host.controller().documentProject, nullptr);
            // The bytes are still handed on as they came, to whatever reads them later.
            EXPECT_EQ(host.controller().getPendingProjectState(), bytes);
        }
        {
            SCOPED_TRACE("region project");
            TwoModificationDocument doc;
            doc.host.bind(doc.processor);
            const auto archive = ArchiveWriter().header(0).i64(1).str("modA").i32(1).i32(0)
                                     .i64(static_cast<juce::int64>(bytes.getSize())).bytes(bytes).i32(0).block();
            // A project that cannot be parsed does not fail the restore: its size was right, so
            // the reader still knows where the next field starts.
            EXPECT_TRUE(doc.host.restore(archive));
            EXPECT_FALSE(doc.processor.store.hasProject("modA:0"));
            // The same bytes given directly to the store are refused as well, so the refusal does
            // not depend on the way through the archive.
            EXPECT_FALSE(doc.processor.store.restore("modA:0", bytes.getData(), bytes.getSize()));
        }
    }
}

// The host's archive stream at the end of the data: a short read gives what is left and does not
// mark the stream failed; only the host's reader failing does.
TEST(AraDocumentArchive, TheArchiveStreamReadsShortAtTheEndAndFailsOnlyWhenTheHostReaderFails)
{
    const char bytes[] = "abcdef";
    // The length 6 leaves out the terminator of the literal, so the data ends after 'f'.
    ara::ARAInputStream in(bytes, 6);
    char buffer[8] {};
    EXPECT_EQ(in.read(buffer, 4), 4);
    EXPECT_EQ(in.read(buffer, 4), 2);
    EXPECT_EQ(std::string(buffer, 2), "ef");
    EXPECT_TRUE(in.isExhausted());
    EXPECT_EQ(in.read(buffer, 4), 0);
    // A number read past the end comes back as 0, just like a stored 0, and the stream does not
    // report failure. Code reading an archive therefore has to compare with the bytes left before
    // it trusts a field.
    EXPECT_EQ(in.readInt(), 0);
    EXPECT_FALSE(in.failed());
    // Positions outside the data are clamped to its ends, -3 to 0 and 100 to 6, and still count as
    // success.
    EXPECT_TRUE(in.setPosition(-3));
    EXPECT_EQ(in.getPosition(), 0);
    EXPECT_TRUE(in.setPosition(100));
    EXPECT_EQ(in.getPosition(), 6);

    ara::ARAInputStream failing(bytes, 6);
    failing.failFromByteForTesting(3);
    EXPECT_EQ(failing.read(buffer, 2), 2);
    // The read would cover bytes 2 and 3, and byte 3 fails. The whole read then gives nothing, not
    // even the good byte 2, and the position stays at 2.
    EXPECT_EQ(failing.read(buffer, 2), 0);
    EXPECT_TRUE(failing.failed());
    EXPECT_EQ(failing.getPosition(), 2);
}

// A host stream does not fail at the end of the data, so a cut archive must be caught by the
// restore itself, wherever the cut falls.
TEST(AraDocumentArchive, EveryTruncationOfAnArchiveFailsTheRestore)
{
    TwoModificationDocument source;
    source.processor.persistent.replaceAll("BASE", 4);
    source.host.bind(source.processor);
    source.processor.store.put("modA:0", regionProject(4, 60.0f, 8));
    source.processor.store.put("modB:1", regionProject(4, 62.0f, 8));
    source.a->setProcessedAudioForRegion("modA:0", ramp(2, 3), 44100.0, 7);
    const auto archive = source.host.store({ source.a, source.b });

    TwoModificationDocument whole;
    whole.host.bind(whole.processor);
    // The full archive must restore, or the failures below could have a cause other than the cut.
    ASSERT_TRUE(whole.host.restore(archive));

    // Every cut near both ends, and a stride prime to every field width in between.
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < archive.getSize(); ++cut)
        if (cut < 96 || cut + 96 > archive.getSize() || cut % 13 == 0)
            cuts.push_back(cut);
    for (const auto cut : cuts)
    {
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        // The cut at 0 is an empty archive and must fail too, unlike an archive that holds an
        // int64 0.
        EXPECT_FALSE(doc.host.restore(juce::MemoryBlock(archive.getData(), cut))) << cut << " of " << archive.getSize();
    }
}

// Counts read from the archive are bounded by what the bytes left can hold: a garbage count fails
// at once instead of looping over records that are not there.
TEST(AraDocumentArchive, CountsBeyondTheBytesLeftFailTheRestoreAtOnce)
{
    const auto project = archiveOf(regionProject(4, 60.0f, 8));
    // An entry takes at least 4 + 8 + 4 = 16 bytes, so a million of them need 16 MB while the
    // archive has one. The unterminated ID is bounded in the same way: JUCE ends the string at the
    // end of the stream and returns "modA" as if it were complete, so the restore has to notice
    // that no entry count follows.
    const std::vector<std::pair<const char*, juce::MemoryBlock>> cases {
        { "a million modifications", ArchiveWriter().header(0).i64(1000000).str("modA").i32(0).block() },
        { "int64 max modifications", ArchiveWriter().header(0).i64(std::numeric_limits<juce::int64>::max()).block() },
        { "a million entries", ArchiveWriter().header(0).i64(1).str("modA").i32(1000000).i32(0).i64(0).i32(0).block() },
        { "int max entries", ArchiveWriter().header(0).i64(1).str("modA").i32(std::numeric_limits<int>::max()).block() },
        { "unterminated ID", ArchiveWriter().header(0).i64(1).bytes("modA", 4).block() },
    };
    for (const auto& [name, archive] : cases)
    {
        SCOPED_TRACE(name);
        TwoModificationDocument doc;
        doc.host.bind(doc.processor);
        EXPECT_FALSE(doc.host.restore(archive));
    }
}
