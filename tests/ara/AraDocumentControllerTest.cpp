// The document controller on the fake host: region keys, which region it follows, sample access,
// the base project's hand-over, host notifications, and keys that stay with their regions when the
// host removes one.

#include "FakeAraHost.h"

#include <gtest/gtest.h>

using namespace ara_test;

// A key is the modification's persistent ID, a colon and the region's index within that
// modification. Projects, archives and processed audio are looked up by it, so an empty key has to
// mean "no usable region".
TEST(AraRegionKeys, PersistentIdColonIndexAndEmptyWhenUnknown)
{
    EXPECT_EQ(vocalithRegionKeyForIndex("abc", 12), "abc:12");
    EXPECT_EQ(vocalithRegionKeyForIndex("abc", 0), "abc:0");
    // A negative index or an empty ID gives an empty key rather than a partial one such as ":3".
    EXPECT_EQ(vocalithRegionKeyForIndex("abc", -1), "");
    EXPECT_EQ(vocalithRegionKeyForIndex("", 3), "");

    FakeAraHost host;
    auto* seq = host.addSequence();
    auto* source = host.addSource("s", 44100.0, ramp(1, 100));
    auto* named = host.addModification(source, "abc");
    // Twelve empty slots take indexes 0 to 11, so the next region gets 12. Slots without a region
    // still count, and the index may have more than one digit.
    for (int i = 0; i < 12; ++i)
        host.lib().appendEmptyRegionSlot(named);
    auto* twelfth = host.addRegion(named, seq, 0.0, 1.0);
    EXPECT_EQ(vocalithRegionKey(twelfth), "abc:12");
    auto* unnamed = host.addModification(source, "");
    // This region has a valid index, but its modification has no ID, so the key is still empty.
    EXPECT_EQ(vocalithRegionKey(host.addRegion(unnamed, seq, 1.0, 1.0)), "");
    EXPECT_EQ(vocalithRegionKey(nullptr), "");

    // Non-ASCII IDs are taken as UTF-8.
    auto* utf8 = host.addModification(source, "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(vocalithRegionKey(host.addRegion(utf8, seq, 2.0, 1.0)), juce::String::fromUTF8("\xc3\xa9t\xc3\xa9") + ":0");
}

// The followed sequence and the tracked region are separate state: the sequence stays followed
// after its region leaves, and it decides which later region may be taken.
TEST(AraDocumentController, FollowsTheFirstRegionOfASequenceUntilItLeaves)
{
    FakeAraHost host;
    auto& dc = host.controller();
    auto* seq = host.addSequence("one");
    auto* other = host.addSequence("two");
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");

    auto* first = host.addRegion(m, seq, 0.0, 1.0);
    auto* second = host.addRegion(m, seq, 1.0, 1.0);
    EXPECT_EQ(dc.activePlaybackRegion, first);
    // Both regions lie on the followed sequence, yet only the first is tracked; a later arrival
    // does not displace it.
    EXPECT_EQ(dc.trackedPlaybackRegions, std::vector<ara::ARAPlaybackRegion*>{ first });
    EXPECT_EQ(dc.activeRegionSequence, seq);

    // Updates of an untracked region change nothing.
    host.moveRegion(second, 3.0, 1.0);
    EXPECT_EQ(dc.activePlaybackRegion, first);

    host.removeRegion(first);
    // The second region is still on the sequence but is not promoted. Only a region added later
    // fills the gap.
    EXPECT_TRUE(dc.trackedPlaybackRegions.empty());
    EXPECT_EQ(dc.activePlaybackRegion, nullptr);

    // While the list is empty a region on another sequence is ignored; the next on the followed one is taken.
    auto* elsewhere = host.addRegion(m, other, 5.0, 1.0);
    EXPECT_EQ(dc.activePlaybackRegion, nullptr);
    // Besides the add, a move of the region on the other sequence must not let it claim the empty
    // place.
    host.moveRegion(elsewhere, 6.0, 1.0);
    EXPECT_EQ(dc.activePlaybackRegion, nullptr);
    host.removeRegion(elsewhere);
    EXPECT_EQ(dc.activeRegionSequence, seq);
    auto* third = host.addRegion(m, seq, 7.0, 1.0);
    EXPECT_EQ(dc.activePlaybackRegion, third);
    EXPECT_EQ(dc.trackedPlaybackRegions, std::vector<ara::ARAPlaybackRegion*>{ third });
}

TEST(AraDocumentController, RemovingTheActiveRegionClearsThePreviewAtOnce)
{
    FakeAraHost host;
    auto& dc = host.controller();
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
    auto* region = host.addRegion(m, seq, 0.0, 1.0);
    dc.previewStartSeconds.store(0.1);
    dc.previewEndSeconds.store(0.4);
    // The preview holds a raw pointer to the region, so it must be cleared before the region goes
    // away.
    dc.previewRegion.store(region);

    host.removeRegion(region);
    // No message loop runs between the removal and this check, so the clearing has to happen
    // within the removal itself.
    EXPECT_EQ(dc.previewRegion.load(), nullptr);
    EXPECT_EQ(dc.activePlaybackRegion, nullptr);
}

TEST(AraDocumentController, DestroyingTheFollowedSequenceOrSourceDropsIt)
{
    FakeAraHost host;
    auto& dc = host.controller();
    auto* seq = host.addSequence();
    auto* source = host.addSource("s", 44100.0, ramp(1, 44100));
    auto* m = host.addModification(source, "m");
    host.addRegion(m, seq, 0.0, 1.0);
    // The source is destroyed while its region is still tracked, so the controller must let go of
    // the region without a separate region removal by the test.
    host.lib().destroyAudioSource(source);
    EXPECT_TRUE(dc.trackedPlaybackRegions.empty());
    EXPECT_EQ(dc.activePlaybackRegion, nullptr);
    // The sequence is still followed after the source has gone; its pointer is dropped only with
    // the sequence itself.
    host.lib().destroyRegionSequence(seq);
    EXPECT_EQ(dc.activeRegionSequence, nullptr);
}

TEST(AraDocumentController, EnablingSampleAccessRestoresAStoredProjectWithoutAnalysisOnce)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    auto* seq = host.addSequence();
    auto* source = host.addSource("s", 44100.0, ramp(1, 44100), false);
    auto* m = host.addModification(source, "m");
    auto* region = host.addRegion(m, seq, 0.0, 1.0);
    const auto stored = archiveOf(regionProject(20, 61.0f));
    // The archive goes on the modification, not into the processor's store, and must be there
    // before access is enabled, because enabling is what looks for it. "m:0" is the key of the
    // first region of "m".
    m->setProjectArchiveForRegion("m:0", stored.getData(), stored.getSize());

    host.lib().enableAudioSourceSamplesAccess(source, true);
    EXPECT_EQ(host.controller().activePlaybackRegion, region);
    ASSERT_TRUE(processor.store.hasProject("m:0"));
    // Archiving the restored project again gives the same bytes, which covers the whole serialised
    // content and not just a name.
    EXPECT_EQ(archiveOf(*processor.store.find("m:0")), stored);
    EXPECT_EQ(host.controller().getCanvasAnalysisRequestCount(), 0);

    // A second enable finds the project already held and does nothing.
    processor.store.put("m:0", regionProject(5, 40.0f));
    host.lib().enableAudioSourceSamplesAccess(source, true);
    EXPECT_EQ(processor.store.find("m:0")->audioData.f0.size(), 5u);
    EXPECT_EQ(host.controller().getCanvasAnalysisRequestCount(), 0);

    // Disabling does nothing; a source without a stored project asks for analysis.
    host.lib().enableAudioSourceSamplesAccess(source, false);
    FakeAraHost bare;
    FakeAraProcessor p2;
    bare.bind(p2);
    auto* s2 = bare.addSource("s", 44100.0, ramp(1, 44100), false);
    bare.addRegion(bare.addModification(s2, "m"), bare.addSequence(), 0.0, 1.0);
    bare.lib().enableAudioSourceSamplesAccess(s2, true);
    // Same steps as above but with no archive on the modification, so enabling access ends in
    // exactly one analysis request.
    EXPECT_EQ(bare.controller().getCanvasAnalysisRequestCount(), 1);
}

TEST(AraDocumentController, PersistenceCallbacksTakeAParkedBaseProjectOnlyWhenTheyAcceptIt)
{
    FakeAraHost host;
    auto& dc = host.controller();
    const Project base = regionProject(10, 50.0f);
    const auto bytes = archiveOf(base);
    juce::MemoryOutputStream raw;
    // The raw form of a document archive is a 64-bit byte count followed by that many bytes of
    // project archive.
    raw.writeInt64(static_cast<juce::int64>(bytes.getSize()));
    raw.write(bytes.getData(), bytes.getSize());
    ASSERT_TRUE(host.restore(raw.getMemoryBlock()));
    // No persistence callbacks are set yet, so the controller keeps the bytes pending for whoever
    // registers later.
    ASSERT_EQ(dc.getPendingProjectState(), bytes);

    int calls = 0;
    // Registering offers the pending bytes to the restore callback at once. Returning false leaves
    // them parked for the next registration.
    dc.setPersistenceCallbacks([](juce::MemoryBlock&) { return false; }, [&calls](const void*, size_t) { ++calls; return false; });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(dc.getPendingProjectState(), bytes);
    // The bytes are offered again even though the save callback is empty. Returning true hands
    // them over, and the pending copy is cleared.
    dc.setPersistenceCallbacks({}, [&calls](const void*, size_t) { ++calls; return true; });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(dc.getPendingProjectState().isEmpty());
}

TEST(AraDocumentController, UnreadableBaseBytesKeepTheDocumentProjectAndJsonIsRead)
{
    FakeAraHost host;
    auto& dc = host.controller();
    const Project base = regionProject(10, 50.0f);
    dc.setDocumentProjectSnapshot(base, false);
    // 13 is the length of the text without its terminating zero. The failed read must leave the
    // earlier snapshot in place instead of clearing it.
    dc.restoreProjectStateToDocument("not a project", 13);
    ASSERT_NE(dc.documentProject, nullptr);
    EXPECT_EQ(dc.documentProject->name, base.name);

    const auto json = juce::JSON::toString(ProjectSerializer::toJson(regionProject(6, 70.0f), false, true)).toStdString();
    dc.restoreProjectStateToDocument(json.data(), json.size());
    // regionProject names the project after its pitch, so "region 70" shows that the JSON replaced
    // the base project, whose pitch was 50.
    EXPECT_EQ(dc.documentProject->name, "region 70");
}

TEST(AraDocumentController, ASnapshotWithNotificationTellsTheHostThatOnlySamplesChanged)
{
    FakeAraHost host;
    auto& dc = host.controller();
    auto* seq = host.addSequence("one");
    auto* other = host.addSequence("two");
    auto* source = host.addSource("s", 44100.0, ramp(1, 44100));
    auto* onSequence = host.addModification(source, "a");
    auto* offSequence = host.addModification(source, "b");
    auto* region = host.addRegion(onSequence, seq, 0.0, 1.0);
    // This region is on the second sequence, which is not followed, so its modification serves as
    // the control that must hear nothing.
    host.addRegion(offSequence, other, 0.0, 1.0);

    dc.setDocumentProjectSnapshot(regionProject(4, 60.0f), false);
    // With false as the second argument the snapshot is stored silently.
    EXPECT_TRUE(onSequence->getContentChangeNotifications().empty());
    dc.setDocumentProjectSnapshot(regionProject(4, 60.0f), true);
    ASSERT_EQ(onSequence->getContentChangeNotifications().size(), 1u);
    // In ARA, a set scope flag marks what stays unchanged. 30 is 2 + 4 + 8 + 16, for notes,
    // timing, tuning and harmonies; the bit of value 1, for the signal, is clear, so only the
    // samples count as changed.
    EXPECT_EQ(onSequence->getContentChangeNotifications()[0].scopeFlags, 30);
    EXPECT_TRUE(onSequence->getContentChangeNotifications()[0].notifyHost);
    ASSERT_EQ(region->getContentChangeNotifications().size(), 1u);
    EXPECT_EQ(region->getContentChangeNotifications()[0].scopeFlags, 30);
    EXPECT_TRUE(offSequence->getContentChangeNotifications().empty());
    EXPECT_TRUE(ara::ARAContentUpdateScopes::samplesAreAffected().affectSamples());
}

// Keys contain the index, so removing region 0 renumbers the ones behind it. Everything stored by
// key has to move down with them, or region 1 would pick up the removed region's project and
// audio.
TEST(AraDocumentController, RemovingRegionZeroLeavesRegionOneItsProjectAndAudio)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 44100)), "m");
    auto* r0 = host.addRegion(m, seq, 0.0, 1.0);
    auto* r1 = host.addRegion(m, seq, 1.0, 1.0);
    auto* r2 = host.addRegion(m, seq, 2.0, 1.0);

    // Each project differs in length and pitch, so a mix-up between keys is visible.
    const Project p0 = regionProject(10, 50.0f), p1 = regionProject(11, 60.0f), p2 = regionProject(12, 70.0f);
    int i = 0;
    for (const auto* p : { &p0, &p1, &p2 })
    {
        const auto key = "m:" + juce::String(i);
        processor.store.put(key, *p);
        const auto bytes = archiveOf(*p);
        m->setProjectArchiveForRegion(key, bytes.getData(), bytes.getSize());
        // The audio lengths are 100, 101 and 102 samples for indexes 0 to 2, so a length tells
        // which region the audio came from.
        m->setProcessedAudioForRegion(key, ramp(1, 100 + i), 44100.0, i);
        ++i;
    }
    processor.store.setActiveKey("m:2");
    processor.store.activeModification = m;

    host.removeRegion(r0);

    // The later checks rely on these new keys, hence ASSERT: r1 has gone from "m:1" to "m:0" and
    // r2 from "m:2" to "m:1".
    ASSERT_EQ(vocalithRegionKey(r1), "m:0");
    ASSERT_EQ(vocalithRegionKey(r2), "m:1");
    EXPECT_EQ(processor.store.find("m:0")->name, p1.name);
    EXPECT_EQ(processor.store.find("m:1")->name, p2.name);
    // The last old key must disappear; a leftover would be a second copy of r2's project under a
    // key no region has.
    EXPECT_FALSE(processor.store.hasProject("m:2"));
    // The active key follows its region, r2, and not the text "m:2".
    EXPECT_EQ(processor.store.getActiveKey(), "m:1");
    juce::MemoryBlock bytes;
    ASSERT_TRUE(m->copyProjectArchiveForRegion("m:0", bytes));
    EXPECT_EQ(bytes, archiveOf(p1));
    EXPECT_FALSE(m->copyProjectArchiveForRegion("m:2", bytes));
    {
        // The lookup expects the caller to hold the modification's lock. juce::SpinLock is not
        // re-entrant, so the scope ends before the next removal.
        const juce::SpinLock::ScopedLockType hold(m->getLock());
        ASSERT_NE(m->findProcessedAudioLocked("m:0"), nullptr);
        // 101 samples is the audio stored for r1 under "m:1", now found under "m:0".
        EXPECT_EQ(m->findProcessedAudioLocked("m:0")->audio.getNumSamples(), 101);
        EXPECT_EQ(m->findProcessedAudioLocked("m:1")->audio.getNumSamples(), 102);
        EXPECT_EQ(m->findProcessedAudioLocked("m:2"), nullptr);
    }

    // Removing the active region itself ends the active region.
    host.removeRegion(r2);
    EXPECT_EQ(processor.store.getActiveKey(), "");
    EXPECT_EQ(processor.store.activeModification, nullptr);
}

TEST(AraDocumentController, AMovedActiveRegionMovesItsProject)
{
    FakeAraHost host;
    FakeAraProcessor processor;
    host.bind(processor);
    auto* seq = host.addSequence();
    auto* m = host.addModification(host.addSource("s", 44100.0, ramp(1, 441000)), "m");
    auto* region = host.addRegion(m, seq, 1.0, 2.0);
    processor.store.put("m:0", regionProject(10, 50.0f));
    processor.store.setActiveKey("m:0");

    // The arguments are start 4.0, duration 3.0 and an offset of 0.5 s into the source, so the
    // region ends at 7.0.
    host.moveRegion(region, 4.0, 3.0, 0.5);
    EXPECT_EQ(processor.store.activeStartSeconds, 4.0);
    EXPECT_EQ(processor.store.activeEndSeconds, 7.0);
    // The start in samples comes from the offset into the source, 0.5 × 44100 = 22050, not from
    // the timeline position.
    EXPECT_EQ(processor.store.activeStartSamples, 22050);
    // The test set only the active key; the move fills in the modification.
    EXPECT_EQ(processor.store.activeModification, m);
    const auto& audio = processor.store.find("m:0")->audioData;
    // The stored project's own timeline data moves too, so it agrees with the store's active
    // range.
    EXPECT_EQ(audio.timelineOffsetSeconds, 4.0);
    ASSERT_EQ(audio.playbackRegionRanges.size(), 1u);
    EXPECT_EQ(audio.playbackRegionRanges[0], std::make_pair(4.0, 7.0));

    // A region starting before 0 starts at 0 and ends at max(0, start + duration).
    host.moveRegion(region, -2.0, 1.5);
    EXPECT_EQ(processor.store.activeStartSeconds, 0.0);
    // -2.0 + 1.5 is -0.5, which is raised to 0, so the region has no length left; the duration is
    // not carried over to the new start.
    EXPECT_EQ(processor.store.activeEndSeconds, 0.0);
}

TEST(AraStandIn, HostPlaybackControllerRecordsRequestsAndMayBeAbsent)
{
    FakeAraHost host;
    auto* controller = host.controller().getDocumentController()->getHostPlaybackController();
    ASSERT_NE(controller, nullptr);
    controller->requestSetPlaybackPosition(2.5);
    controller->requestStartPlayback();
    ASSERT_EQ(controller->getRequests().size(), 2u);
    EXPECT_EQ(controller->getRequests()[0].time, 2.5);

    FakeAraHost without(false);
    // The accessor can return null, so code that asks the host to play or seek has to check it
    // first.
    EXPECT_EQ(without.controller().getDocumentController()->getHostPlaybackController(), nullptr);
}

TEST(AraStandIn, FactoryCarriesTheIdentity)
{
    const auto factory = VocalithAraFactory::create(VocalithAraFactory::aax);
    EXPECT_EQ(factory.factoryID, "com.kestrelforge.vocalith.arafactory.0.1.0");
    // Hosts use the archive ID to match a saved document to a plug-in that can read it, so the
    // exact string matters to existing documents.
    EXPECT_EQ(factory.documentArchiveID, "com.kestrelforge.vocalith.aradocumentarchive.1");
    EXPECT_EQ(factory.analyzeableContentTypes, std::vector<int>{ 10 });
    EXPECT_EQ(VocalithAraFactory::create().version, "1.0.0");
}
