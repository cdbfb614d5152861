// The loop strip's drags through the roll's context, at component positions on the strip.
#include "model/Project.h"
#include "pianoroll/LoopDragHandler.h"
#include "pianoroll/PianoRollComponent.h"

#include <gtest/gtest.h>

namespace
{
// A ten-second take with a loop from 2 s to 4 s. Time zero lies at x 30, so at 100 px per second
// the loop's edges are at x 230 and 430. Members are destroyed in reverse order: the handler goes
// before the roll whose context it uses, and the roll before its project.
struct LoopFixture : public ::testing::Test
{
    void SetUp() override
    {
        project.audioData.waveform.setSize(1, 441000); // 10 s
        project.audioData.originalWaveform = project.audioData.waveform;
        roll.setBounds(0, 0, 1030, 600);
        roll.setProject(&project);
        roll.setPixelsPerSecond(100.0f, false);
        roll.setScrollX(0.0);
        // With snapping off, the tests can expect the exact time under the pointer.
        roll.setTimelineSnapCycle(false);
        roll.onLoopRangeChanged = [this](const LoopRange& r) { reports.push_back(r); };
        project.loopRangeStart = 2.0;
        project.loopRangeEnd = 4.0;
        project.loopEnabled = true;
    }

    // The event gives its own position as the mouse-down position too, so a drag or release does
    // not tell where the gesture began; the handler has to remember that from the press.
    juce::MouseEvent at(float x)
    {
        const juce::Point<float> p(x, 25.0f);
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, {}, 0.0f, 0.0f, 0.0f, 0.0f,
                                0.0f, &roll, &roll, juce::Time(), p, juce::Time(), 1, false);
    }

    // A failed assertion here leaves just this helper, and the calling test runs on.
    void gesture(float from, float to)
    {
        ASSERT_TRUE(loop.mouseDown(at(from), 0, 0));
        loop.mouseDrag(at(to), 0, 0);
        loop.mouseUp(at(to), 0, 0);
    }

    Project project;
    PianoRollComponent roll;
    LoopDragHandler loop { roll.getInteractionContext() };
    std::vector<LoopRange> reports;
};
} // namespace

TEST_F(LoopFixture, PressPicksTheModeByDistanceToTheEdges)
{
    using M = LoopDragHandler::DragMode;
    struct Case { float x; M mode; };
    // 231 and 424 are 1 and 6 px from an edge and grab it; 237 is 7 px away and inside the loop,
    // so it moves the loop; 500 is outside.
    for (const auto& c : { Case { 231.0f, M::StartEdge }, Case { 237.0f, M::Move }, Case { 424.0f, M::EndEdge },
                           Case { 500.0f, M::NewRange } })
    {
        ASSERT_TRUE(loop.mouseDown(at(c.x), 0, 0));
        EXPECT_EQ(loop.dragMode, c.mode) << c.x;
        loop.cancel();
    }
    // Off the strip nothing is taken.
    const juce::Point<float> below(300.0f, 40.0f);
    EXPECT_FALSE(loop.mouseDown(juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), below, {}, 0, 0, 0,
                                                 0, 0, &roll, &roll, juce::Time(), below, juce::Time(), 1, false),
                                0, 0));
    // Edges within reach of each other: the start wins.
    project.loopRangeEnd = 2.04;
    // The edges are now at x 230 and 234, and the press is 2 px from both.
    ASSERT_TRUE(loop.mouseDown(at(232.0f), 0, 0));
    EXPECT_EQ(loop.dragMode, M::StartEdge);
}

TEST_F(LoopFixture, ClicksKeepTheLoopAndLeftwardDragsCreateOne)
{
    // Two pixels of travel still count as a click, even outside the loop where a drag makes a new
    // range.
    gesture(600.0f, 602.0f);
    EXPECT_EQ(project.loopRangeStart, 2.0);
    EXPECT_EQ(project.loopRangeEnd, 4.0);
    EXPECT_TRUE(reports.empty());

    gesture(630.0f, 530.0f); // 6 s back to 5 s
    EXPECT_NEAR(project.loopRangeStart, 5.0, 1e-6);
    EXPECT_NEAR(project.loopRangeEnd, 6.0, 1e-6);
    EXPECT_TRUE(project.loopEnabled);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NEAR(reports[0].end, 6.0, 1e-6);
}

TEST_F(LoopFixture, MovedLoopKeepsItsLengthInsideTheTake)
{
    // Unclamped, the loop would run from -1 s to 1 s; it stops at zero with its 2 s intact.
    gesture(330.0f, 30.0f); // 3 s to the left from a loop at 2 s
    EXPECT_NEAR(project.loopRangeStart, 0.0, 1e-6);
    EXPECT_NEAR(project.loopRangeEnd, 2.0, 1e-6);

    // Starts from the loop the first gesture left at 0 to 2 s, with x 130 at 1 s inside it. A
    // shift of 10 s would end at 12 s, so the end stops at 10 s and the start at 8 s.
    gesture(130.0f, 1130.0f); // far past the end of the 10 s take
    EXPECT_NEAR(project.loopRangeStart, 8.0, 1e-5);
    EXPECT_NEAR(project.loopRangeEnd, 10.0, 1e-5);
}
