// The plug-in editor bound to an ARA document of the fake host, on a display: ARA mode with the
// view attached to the document controller, the AAX-only play-head poll, note-region previews
// clipped to one playback region, and the region chosen from the host's selection.

#include "ara/AraPreviewAudio.h"
#include "ara/FakeAraHost.h"
#include "ara/VocalithPlaybackRenderer.h"
#include "plugin/PluginTestSupport.h"
#include "plugin/VocalithAudioProcessorEditor.h"
#include "support/MessageLoop.h"
#include "ui/MainComponent.h"

#include <gtest/gtest.h>

using namespace ara_test;

namespace
{
using plugin_test::FixedPlayHead;
using plugin_test::StandaloneLike;

// Lays three playback regions of one 10 s source over two sequences: r1 spans 1 to 3 s and r2 5 to
// 6 s on the first, r3 0 to 10 s on the second, so r3 overlaps in time whatever the other two do.
// SetUp leaves the processor bound and prepared without an editor; a test opens one itself, after
// any change the editor must see from its start.
struct AraEditorFixture : testing::Test
{
    void SetUp() override
    {
        juce::MessageManager::getInstance();
        sequence = host.addSequence("one");
        other = host.addSequence("two");
        auto* source = host.addSource("s", 48000.0, ramp(1, 48000 * 10));
        modification = host.addModification(source, "m");
        r1 = host.addRegion(modification, sequence, 1.0, 2.0);
        r2 = host.addRegion(modification, sequence, 5.0, 1.0, 4.0);
        r3 = host.addRegion(modification, other, 0.0, 10.0);
        processor = std::make_unique<VocalithAudioProcessor>();
        // Binding comes before any editor is created, since the tests expect the editor to be in
        // ARA mode from the moment it opens.
        processor->bindToARA(host.lib(), true, true, true);
        processor->setPlayHead(&playHead);
        processor->prepareToPlay(48000.0, 512);
        message_loop::drain();
    }
    void TearDown() override
    {
        // The editor goes before the processor that created it, and the messages still queued run
        // while that processor exists.
        editor.reset();
        message_loop::drain();
        processor->setPlayHead(nullptr);
        processor.reset();
    }

    // The fixture owns the editor, so the returned reference is good until the next reset or
    // openEditor call. The desktop window needs a display, and draining lets the work queued by
    // opening finish before a test looks at the result.
    VocalithAudioProcessorEditor& openEditor()
    {
        editor.reset(dynamic_cast<VocalithAudioProcessorEditor*>(processor->createEditor()));
        editor->addToDesktop(juce::ComponentPeer::windowHasTitleBar);
        editor->setVisible(true);
        message_loop::drain();
        return *editor;
    }

    StandaloneLike standaloneLike;
    juce::ScopedJuceInitialiser_GUI gui;
    FakeAraHost host;
    FixedPlayHead playHead;
    ara::ARARegionSequence* sequence = nullptr;
    ara::ARARegionSequence* other = nullptr;
    VocalithAudioModification* modification = nullptr;
    ara::ARAPlaybackRegion *r1 = nullptr, *r2 = nullptr, *r3 = nullptr;
    std::unique_ptr<VocalithAudioProcessor> processor;
    std::unique_ptr<VocalithAudioProcessorEditor> editor;
};
} // namespace

TEST_F(AraEditorFixture, OpensInAraModeAndPollsTheHostOnlyUnderAax)
{
    auto& dc = host.controller();
    {
        auto& e = openEditor();
        EXPECT_TRUE(e.isInAraMode());
        EXPECT_EQ(dc.attachedView.load(), e.getMainView());
        EXPECT_EQ(processor->araDocumentController.load(), &dc);
        EXPECT_FALSE(e.isPollingHostPlayHead());
        // No selection has been sent at this point, yet a region is already active.
        EXPECT_NE(dc.activePlaybackRegion, nullptr);
    }
    // Closing the editor must detach its view, or the document controller would keep a pointer to
    // a destroyed component.
    editor.reset();
    EXPECT_EQ(dc.attachedView.load(), nullptr);

    // Replaced while no editor is open, so that the second editor is created under the changed
    // answer.
    processor->isAaxHost = [] { return true; };
    auto& e = openEditor();
    EXPECT_TRUE(e.isPollingHostPlayHead());
    playHead.info.setIsPlaying(true);
    playHead.info.setTimeInSeconds(2.0);
    auto* view = dynamic_cast<MainComponent*>(e.getMainView());
    ASSERT_NE(view, nullptr);
    // No audio block is processed in this test, so the playing state can reach the view only
    // through the editor's poll.
    ASSERT_TRUE(message_loop::pumpUntil([&] { return view->isPlayingNow(); }));
}

TEST_F(AraEditorFixture, PreviewsAreClippedToTheFirstRegionTheyOverlap)
{
    auto& e = openEditor();
    auto& dc = host.controller();
    // Limits previews to r1 and r2. With r3's sequence active, the range 3.5 to 4.5 s would hit a
    // region instead of falling between two.
    dc.activeRegionSequence = sequence;
    struct Case
    {
        const char* name;
        double start, end;
        ara::ARAPlaybackRegion* const* region; // null: nothing changes
        double clippedStart, clippedEnd;
    };
    const Case cases[] = {
        { "enters the first region", 0.0, 2.0, &r1, 1.0, 2.0 },
        { "leaves the first region", 2.5, 4.0, &r1, 2.5, 3.0 },
        { "only touches its end", 3.0, 4.0, nullptr, 0, 0 },
        { "between regions", 3.5, 4.5, nullptr, 0, 0 },
        { "the second region", 5.5, 7.0, &r2, 5.5, 6.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Clears the preview of the case before, so a request that overlaps nothing is seen to
        // leave the region null.
        dc.stopPreview();
        e.requestAraPreview(c.start, c.end);
        if (c.region == nullptr)
        {
            EXPECT_EQ(dc.previewRegion.load(), nullptr);
            continue;
        }
        EXPECT_EQ(dc.previewRegion.load(), *c.region);
        EXPECT_DOUBLE_EQ(dc.previewStartSeconds.load(), c.clippedStart);
        EXPECT_DOUBLE_EQ(dc.previewEndSeconds.load(), c.clippedEnd);
        ASSERT_NE(dc.getPublishedPreview(), nullptr);
        // The published audio covers the clipped range, not the requested one: 2.5 to 4.0 s is cut
        // to 2.5 to 3.0 s, which is 24000 samples at 48 kHz.
        EXPECT_EQ(dc.getPublishedPreview()->audio.getNumSamples(),
                  juce::roundToInt((c.clippedEnd - c.clippedStart) * 48000.0));
    }
}

TEST_F(AraEditorFixture, TheSelectionPrefersARegionThePlaybackRendererPlays)
{
    auto* renderer = processor->getPlaybackRenderer<VocalithPlaybackRenderer>();
    auto& e = openEditor();
    struct Case
    {
        const char* name;
        std::vector<ara::ARAPlaybackRegion*> played;
        std::vector<ara::ARAPlaybackRegion*> selected;
        std::vector<ara::ARARegionSequence*> sequences;
        ara::ARAPlaybackRegion* const* chosen;
    };
    // In the first case r1 is selected ahead of r2, but r2 wins because the renderer plays it. In
    // the last one the renderer plays only r3, which is not selected, so the choice falls back to
    // r1.
    const Case cases[] = {
        { "a selected region that is played", { r2 }, { r1, r2 }, {}, &r2 },
        { "nothing played: the first selected", {}, { r1, r2 }, {}, &r1 },
        { "a region of the selected sequence that is played", { r3 }, {}, { other }, &r3 },
        { "none played: the first selected", { r3 }, { r1 }, {}, &r1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The cases share one renderer, so what an earlier case added has to go before this case's
        // regions are set.
        for (auto* r : { r1, r2, r3 })
            renderer->removePlaybackRegion(r);
        for (auto* r : c.played)
            renderer->addPlaybackRegion(r);
        e.onNewSelection(ara::ARAViewSelection(c.selected, c.sequences));
        EXPECT_EQ(host.controller().activePlaybackRegion, *c.chosen);
        // The processor's own region store must follow the controller's choice, under the key
        // derived from the same region.
        EXPECT_EQ(processor->getAraRegions().getActiveKey(), vocalithRegionKey(*c.chosen));
    }
    // An empty selection changes nothing.
    e.onNewSelection(ara::ARAViewSelection());
    EXPECT_EQ(host.controller().activePlaybackRegion, r1);
}
