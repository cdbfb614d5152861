// The workspace's slide, its panel bookkeeping, and the side panels and their container.

#include "ui/DraggablePanel.h"
#include "ui/PanelContainer.h"
#include "ui/WorkspaceComponent.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <utility>
#include <vector>

namespace
{
// Runs the workspace on a hand-set clock, so a slide can be checked at exact milliseconds without
// waiting. The constructor installs the clock, the main content and two counting callbacks, then
// sizes the workspace to 1000 x 500. A test adds or shows a panel at time 1000 and calls stepTo,
// which moves the clock and advances the animation once. Panel events and layout changes gather in
// the fixture, while the container and the plain panel are also tested alone further down.
class WorkspaceTest : public ::testing::Test
{
protected:
    WorkspaceTest()
    {
        workspace.setClock([this] { return now; });
        workspace.setMainContent(&mainContent);
        workspace.onPanelVisibilityChanged = [this](const juce::String& id, bool visible) {
            visibilityEvents.emplace_back(id, visible);
        };
        workspace.onLayoutChanged = [this] { ++layoutChanges; };
        workspace.setSize(1000, 500);
    }

    // The fixture owns the content, so it is detached before the members are destroyed.
    ~WorkspaceTest() override { workspace.setMainContent(nullptr); }

    // The clock must move first, because the step works out its progress from the time it reads.
    void stepTo(juce::uint32 milliseconds)
    {
        now = milliseconds;
        workspace.advanceAnimation();
    }

    // The side column keeps its full 250 pixels and slides in from the right, so its x position
    // tells how much shows: at x 781 it is 1000 - 781 = 219.
    int sideShownWidth() { return workspace.getWidth() - workspace.getPanelContainer().getX(); }

    juce::ScopedJuceInitialiser_GUI gui;
    juce::uint32 now = 1000;
    juce::Component mainContent;
    juce::Component parameters;
    WorkspaceComponent workspace;
    std::vector<std::pair<juce::String, bool>> visibilityEvents;
    int layoutChanges = 0;
};
} // namespace

TEST_F(WorkspaceTest, AddingAVisiblePanelOpensAtOnceAndSizesItsContent)
{
    // An odd starting position makes sure that the final (10, 10) comes from the panel's layout.
    parameters.setTopLeftPosition(3, 4);
    workspace.addPanel("parameters", "Parameters", &parameters, true);

    // Adding a panel as visible skips the slide: progress is 1 with no step taken.
    EXPECT_FLOAT_EQ(workspace.getAnimationProgress(), 1.0f);
    EXPECT_FALSE(workspace.isAnimating());
    EXPECT_TRUE(workspace.getPanelContainer().isVisible());
    EXPECT_EQ(workspace.getPanelContainer().getBounds(), juce::Rectangle<int>(750, 0, 250, 500));
    EXPECT_EQ(workspace.getMainCard().getBounds(), juce::Rectangle<int>(0, 0, 750, 500));
    EXPECT_EQ(mainContent.getBounds(), juce::Rectangle<int>(0, 0, 750, 500));
    // The panel lays its content out inside its frame.
    EXPECT_EQ(parameters.getBounds(), juce::Rectangle<int>(10, 10, 230, 480));
    // Opening without a slide still reports the change, once.
    ASSERT_EQ(visibilityEvents.size(), 1u);
    EXPECT_EQ(visibilityEvents[0], std::make_pair(juce::String("parameters"), true));
}

TEST_F(WorkspaceTest, AddingAHiddenPanelLeavesTheColumnClosedAndSilent)
{
    workspace.addPanel("parameters", "Parameters", &parameters, false);

    // The content is attached to its panel even while hidden, so showing it later needs no further
    // setup.
    EXPECT_EQ(parameters.getParentComponent(), workspace.getPanelContainer().getPanel("parameters"));
    EXPECT_FALSE(workspace.getPanelContainer().isVisible());
    EXPECT_FALSE(workspace.isPanelVisible("parameters"));
    EXPECT_EQ(workspace.getMainCard().getBounds(), juce::Rectangle<int>(0, 0, 1000, 500));
    EXPECT_TRUE(visibilityEvents.empty());
    // The constructor's setSize ran with the callback already in place, so zero also shows that
    // resizing alone is not reported as a layout change.
    EXPECT_EQ(layoutChanges, 0);
}

// The panel and its container become visible as the slide starts, before any step, as otherwise
// there would be nothing to see moving.
TEST_F(WorkspaceTest, OpeningSlideFollowsTheCubicEaseOut)
{
    workspace.addPanel("parameters", "Parameters", &parameters, false);
    workspace.showPanel("parameters", true);
    EXPECT_TRUE(workspace.getPanelContainer().isVisible());
    EXPECT_TRUE(workspace.getPanelContainer().isPanelVisible("parameters"));
    EXPECT_TRUE(workspace.isAnimating());

    struct Step
    {
        juce::uint32 elapsed;
        float progress;
        int shown;
    };
    // At t = 0.5: 1 - 0.5^3 = 0.875, round(218.75) = 219 pixels.
    const Step steps[] = {{0, 0.0f, 0}, {110, 0.875f, 219}, {176, 0.992f, 248}, {220, 1.0f, 250}};
    for (const auto& step : steps)
    {
        stepTo(1000 + step.elapsed);
        EXPECT_NEAR(workspace.getAnimationProgress(), step.progress, 1e-6f) << step.elapsed << " ms";
        // With nothing showing yet, only the main card is checked; the container's position is
        // left open.
        if (step.shown > 0)
        {
            EXPECT_EQ(sideShownWidth(), step.shown) << step.elapsed << " ms";
            EXPECT_EQ(workspace.getPanelContainer().getWidth(), 250);
            EXPECT_EQ(workspace.getMainCard().getWidth(), 1000 - step.shown);
        }
        else
        {
            EXPECT_EQ(workspace.getMainCard().getWidth(), 1000);
        }
    }
    EXPECT_FALSE(workspace.isAnimating());
}

// The workspace reports the panel as closed at once, while the container keeps showing it until
// the slide is over. The two isPanelVisible methods therefore disagree during a close.
TEST_F(WorkspaceTest, ClosingKeepsThePanelUntilTheSlideEnds)
{
    workspace.addPanel("parameters", "Parameters", &parameters, true);
    visibilityEvents.clear();

    workspace.showPanel("parameters", false);
    EXPECT_FALSE(workspace.isPanelVisible("parameters"));
    ASSERT_EQ(visibilityEvents.size(), 1u);
    EXPECT_EQ(visibilityEvents[0], std::make_pair(juce::String("parameters"), false));

    // One millisecond before the end the progress is (1/220)^3, about 0.0000001, far less than a
    // pixel, yet nothing may be hidden so soon.
    stepTo(1000 + 219);
    auto* panel = workspace.getPanelContainer().getPanel("parameters");
    ASSERT_NE(panel, nullptr);
    EXPECT_TRUE(panel->isVisible());
    EXPECT_TRUE(workspace.getPanelContainer().isVisible());
    EXPECT_GT(sideShownWidth(), 0);

    stepTo(1000 + 220);
    EXPECT_FALSE(workspace.isAnimating());
    // The panel is only hidden, not deleted, so the pointer taken earlier is still good.
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(workspace.getPanelContainer().isVisible());
    EXPECT_FALSE(workspace.getPanelContainer().isPanelVisible("parameters"));
    EXPECT_EQ(workspace.getMainCard().getBounds(), juce::Rectangle<int>(0, 0, 1000, 500));
}

TEST_F(WorkspaceTest, ReversingMidSlideStartsFromTheCurrentProgress)
{
    workspace.addPanel("parameters", "Parameters", &parameters, true);
    workspace.showPanel("parameters", false);
    stepTo(1100);
    const float reached = workspace.getAnimationProgress();
    // Closing runs the same curve downwards, which reduces to (1 - t)^3. After 100 of 220 ms that
    // is (120/220)^3, about 0.162, or 41 pixels.
    const float expected = 1.0f - (1.0f - std::pow(1.0f - 100.0f / 220.0f, 3.0f));
    EXPECT_NEAR(reached, expected, 1e-6f);

    workspace.showPanel("parameters", true);
    EXPECT_NEAR(workspace.getAnimationProgress(), reached, 1e-6f) << "no jump when the slide reverses";
    const int widthAtReversal = sideShownWidth();

    // One millisecond covers about 1.4 percent of the remaining 0.838, nearly 3 pixels. A slide
    // restarted from 0 or jumping to 1 would break one of these two limits.
    stepTo(1101);
    EXPECT_GE(sideShownWidth(), widthAtReversal);
    EXPECT_LE(sideShownWidth() - widthAtReversal, 3);
    // The reversed slide is timed from the reversal, not from the first close, and the panel must
    // not be hidden when the abandoned close would have ended.
    stepTo(1100 + 220);
    EXPECT_FLOAT_EQ(workspace.getAnimationProgress(), 1.0f);
    EXPECT_TRUE(workspace.getPanelContainer().getPanel("parameters")->isVisible());
    EXPECT_TRUE(workspace.getPanelContainer().isVisible());
}

TEST_F(WorkspaceTest, TheTimerRunsOnlyWhileSliding)
{
    workspace.addPanel("parameters", "Parameters", &parameters, true);
    workspace.showPanel("parameters", false);
    EXPECT_TRUE(workspace.isAnimating());
    // Counted after showPanel, so that only the steps are measured.
    const int before = layoutChanges;
    // A step far past the 220 ms finishes the slide in one go and lays out once.
    stepTo(2000);
    EXPECT_FALSE(workspace.isAnimating());
    EXPECT_EQ(layoutChanges, before + 1);
    stepTo(3000);
    EXPECT_EQ(layoutChanges, before + 1) << "no steps once the slide has ended";
}

// The container owns its panels through unique_ptr, and a newly added panel takes no space until
// it is shown. Panel a comes first in the order but is not shown, so b gets the whole area.
TEST(PanelContainer, ShowsTheFirstVisiblePanelInOrderAndReplacesByIdentifier)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    PanelContainer container;
    container.setSize(250, 400);

    container.addPanel(std::make_unique<DraggablePanel>("a", "A"));
    container.addPanel(std::make_unique<DraggablePanel>("b", "B"));
    container.showPanel("b", true);
    EXPECT_EQ(container.getPanel("b")->getBounds(), juce::Rectangle<int>(0, 0, 250, 400));
    EXPECT_TRUE(container.getPanel("a")->getBounds().isEmpty());

    // An unknown id is ignored and creates no entry.
    container.showPanel("missing", true);
    EXPECT_FALSE(container.isPanelVisible("missing"));

    // Same id again: the first panel is deleted and the id listed twice.
    juce::Component::SafePointer<DraggablePanel> first(container.getPanel("a"));
    container.addPanel(std::make_unique<DraggablePanel>("a", "A again"));
    // A SafePointer turns null when its component is deleted, which proves that the replaced panel
    // is gone.
    EXPECT_EQ(first.getComponent(), nullptr);
    EXPECT_EQ(container.getPanel("a")->getTitle(), "A again");
    EXPECT_EQ(container.getPanelOrder(), (std::vector<juce::String>{"a", "b", "a"}));
    EXPECT_EQ(container.getNumChildComponents(), 2);

    // Removal drops every listing of the id, the double one included.
    container.removePanel("a");
    EXPECT_EQ(container.getPanel("a"), nullptr);
    EXPECT_EQ(container.getPanelOrder(), (std::vector<juce::String>{"b"}));
    container.removePanel("a"); // harmless
}

TEST(DraggablePanel, PreferredHeightAndCollapsing)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        bool withContent;
        int contentHeight;
        bool collapsed;
        int expected;
    };
    // Without content the height is a fixed 400. With content it is the content's height plus 16,
    // so 520 gives 536; a content height of zero falls back to 400 and gives 416. Collapsing
    // overrides all of this with 0.
    const Case cases[] = {
        {false, 0, false, 400}, {true, 0, false, 416}, {true, 520, false, 536}, {true, 520, true, 0},
    };
    for (const auto& c : cases)
    {
        DraggablePanel panel("p", "P");
        // The frame takes 10 pixels on each side, so the extra 20 gives the content exactly
        // contentHeight once it is attached.
        panel.setSize(250, c.contentHeight + 20);
        juce::Component content;
        if (c.withContent)
            panel.setContentComponent(&content);
        panel.setCollapsed(c.collapsed);
        EXPECT_EQ(panel.getPreferredHeight(), c.expected);
        if (c.withContent)
        {
            EXPECT_EQ(content.isVisible(), !c.collapsed);
        }
        // The content is declared after the panel and so destroyed first; detaching it keeps the
        // panel from holding a dead pointer.
        panel.setContentComponent(nullptr);
    }

    // A collapsed panel takes new content hidden; the content never gets a negative size.
    DraggablePanel panel("p", "P");
    juce::Component content;
    panel.setCollapsed(true);
    panel.setContentComponent(&content);
    EXPECT_FALSE(content.isVisible());
    // Taking the 20-pixel frame from 12 x 8 would give -8 x -12, which is cut to zero while the
    // corner stays at (10, 10). Layout runs even while the panel is collapsed.
    panel.setSize(12, 8);
    EXPECT_EQ(content.getBounds(), juce::Rectangle<int>(10, 10, 0, 0));
    panel.setContentComponent(nullptr);
}
