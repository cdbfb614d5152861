// The parameter panel: what it shows, how it normalises, the Beats/Time and tempo rules, its
// layout, and its two menus (items, ticks, results, and results that arrive after it is gone).
#include "ui/ParameterPanel.h"

#include "model/Project.h"
#include "style/StyleTestSupport.h"
#include "support/MessageLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace
{
// Holds what the panel passed to launchMenu, so a test can read the items and options and later
// play the user's answer through the callback with no menu on screen. The path is the same
// throughout: openMenu clicks a button, the panel calls launchMenu, the fixture stores one of
// these in menus, and the test calls callback with an item identifier, or 0 for a dismissal.
struct CapturedMenu
{
    juce::PopupMenu menu;
    juce::PopupMenu::Options options;
    std::function<void(int)> callback;
};

// Gives each test a fresh 300 x 400 panel with every outgoing callback wired to a recorder. A test
// drives the panel through its child controls or setters, then compares calls with the exact list
// of reports it expects; an empty list proves silence. The project starts unbound, so a test that
// needs one calls setProject itself.
struct PanelFixture : public ::testing::Test
{
    void SetUp() override { makePanel(); }

    void makePanel()
    {
        // Held by pointer so that a test can destroy the panel early, while callbacks it handed
        // out are still around.
        panel = std::make_unique<ParameterPanel>();
        panel->setBounds(0, 0, 300, 400);
        // Modes and grid divisions are recorded as the integer value of their enumerator, which is
        // why sixteenths are expected later as "grid:16" and a whole note as "grid:1".
        panel->onTimelineDisplayModeChanged = [this](TimelineDisplayMode mode)
        { calls.push_back("mode:" + std::to_string((int) mode)); };
        panel->onTimelineBeatSignatureChanged = [this](int n, int d)
        { calls.push_back("beat:" + std::to_string(n) + "/" + std::to_string(d)); };
        panel->onTimelineTempoChanged = [this](double bpm)
        { calls.push_back("tempo:" + juce::String(bpm, 2).toStdString()); };
        panel->onTimelineGridDivisionChanged = [this](TimelineGridDivision division)
        { calls.push_back("grid:" + std::to_string((int) division)); };
        panel->onTimelineSnapCycleChanged = [this](bool on)
        { calls.push_back(std::string("snap:") + (on ? "1" : "0")); };
        // Takes the place of showing the menu. The menu and options arrive by reference, so they
        // are copied to stay readable after the click has returned.
        panel->launchMenu = [this](juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                                   std::function<void(int)> callback)
        { menus.push_back({ menu, options, std::move(callback) }); };
    }

    juce::Button& buttonWithText(const juce::String& text)
    {
        for (auto* c : panel->getChildren())
            if (auto* b = dynamic_cast<juce::Button*>(c); b != nullptr && b->getButtonText() == text)
                return *b;
        // The function returns a reference and so has no way to say "not found". The failure names
        // the missing text, and the throw ends the test before anything uses a bad reference.
        ADD_FAILURE() << "no button " << text;
        throw std::runtime_error("missing button");
    }

    CompactSelectionButton& selectionButton(int index)
    {
        int seen = 0;
        // seen only advances once the cast has succeeded, because && stops early, so index counts
        // selection buttons alone, in child order. The accessors below rely on the beat button
        // coming before the grid button among the panel's children.
        for (auto* c : panel->getChildren())
            if (auto* b = dynamic_cast<CompactSelectionButton*>(c); b != nullptr && seen++ == index)
                return *b;
        throw std::runtime_error("missing selection button");
    }

    CompactSelectionButton& beatButton() { return selectionButton(0); }
    CompactSelectionButton& gridButton() { return selectionButton(1); }

    SliderBox& tempoBox()
    {
        for (auto* c : panel->getChildren())
            if (auto* s = dynamic_cast<SliderBox*>(c))
                return *s;
        throw std::runtime_error("missing tempo box");
    }

    // The label sits inside the tempo box, not directly in the panel. Setting its text with a
    // notification stands in for typing a tempo.
    juce::Label& tempoText()
    {
        for (auto* c : tempoBox().getChildren())
            if (auto* l = dynamic_cast<juce::Label*>(c))
                return *l;
        throw std::runtime_error("missing tempo text");
    }

    void click(juce::Button& b)
    {
        // triggerClick only posts a message. Draining the loop lets the click handlers run, so
        // callers can check results straight away.
        b.triggerClick();
        message_loop::drain();
    }

    CapturedMenu openMenu(juce::Button& b)
    {
        // Emptied first, so that a size of 1 afterwards means this very click opened exactly one
        // menu.
        menus.clear();
        click(b);
        EXPECT_EQ(menus.size(), 1u);
        // EXPECT_EQ carries on after a failure, so the empty case must be handled here: back() on
        // an empty vector is undefined. The result is a copy, and stays valid when the next
        // openMenu clears the list.
        return menus.empty() ? CapturedMenu {} : menus.back();
    }

    // Must stay the first member. Members are built in order and destroyed in reverse, so JUCE is
    // up before the panel exists and shuts down only after the panel and the captured menus are
    // gone.
    juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<ParameterPanel> panel;
    Project project;
    std::vector<std::string> calls;
    std::vector<CapturedMenu> menus;
};

struct MenuEntry
{
    int id;
    juce::String text;
    // Read from the painted pixels, not from a flag on the item, so it shows what the user would
    // see.
    bool tickPainted;
};

// Items as the user sees them: identifier, title, and whether the dot of the current choice is drawn.
std::vector<MenuEntry> entriesOf(const juce::PopupMenu& menu)
{
    std::vector<MenuEntry> entries;
    for (juce::PopupMenu::MenuItemIterator it(menu); it.next();)
    {
        auto& item = it.getItem();
        bool tick = false;
        if (auto* custom = item.customComponent.get())
        {
            int w = 0, h = 0;
            // Outside a real menu nothing has laid the item out, so it gets its ideal size here;
            // with no size there would be nothing to paint.
            custom->getIdealSize(w, h);
            custom->setSize(w, h);
            const auto image = styletest::paintComponent(*custom);
            // Samples one pixel, 11 from the left at half height; an item 22 high is read at (11,
            // 11). The colour must match exactly, so moving or recolouring the dot means changing
            // this line too.
            tick = image.getPixelAt(11, h / 2) == juce::Colour(0xffefefef);
        }
        entries.push_back({ item.itemID, item.text, tick });
    }
    return entries;
}

// Returns all ticked identifiers, so comparing with a one-element list also proves that no second
// entry is ticked.
std::vector<int> tickedIds(const juce::PopupMenu& menu)
{
    std::vector<int> ids;
    for (const auto& e : entriesOf(menu))
        if (e.tickPainted)
            ids.push_back(e.id);
    return ids;
}
} // namespace

TEST_F(PanelFixture, NewPanelShowsDefaultsAndRefreshFromProjectFiresNothing)
{
    EXPECT_TRUE(buttonWithText("Beats").getToggleState());
    EXPECT_FALSE(buttonWithText("Time").getToggleState());
    EXPECT_EQ(beatButton().getButtonText(), "4/4");
    EXPECT_EQ(gridButton().getButtonText(), "1/4");
    EXPECT_EQ(tempoText().getText(), "120.00");
    EXPECT_FALSE(buttonWithText("Snap Cycle").getToggleState());

    // Apart from the denominator, each value differs from the default checked above, so a control
    // that setProject failed to refresh would show its old value.
    project.timelineBeatNumerator = 3;
    project.timelineBeatDenominator = 4;
    project.timelineTempoBpm = 97.5;
    project.timelineGridDivision = TimelineGridSixteenth;
    project.timelineDisplayMode = TimelineDisplayClockTime;
    project.timelineSnapCycle = true;
    panel->setProject(&project);

    EXPECT_EQ(beatButton().getButtonText(), "3/4");
    EXPECT_EQ(gridButton().getButtonText(), "1/16");
    EXPECT_EQ(tempoText().getText(), "97.50");
    EXPECT_FALSE(buttonWithText("Beats").getToggleState());
    EXPECT_TRUE(buttonWithText("Time").getToggleState());
    EXPECT_TRUE(buttonWithText("Snap Cycle").getToggleState());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(project.isModified());

    // Unbinding returns to the defaults without touching the project.
    panel->setProject(nullptr);
    EXPECT_EQ(beatButton().getButtonText(), "4/4");
    EXPECT_EQ(panel->getTempoBpm(), 120.0);
    EXPECT_EQ(project.timelineTempoBpm, 97.5);
}

TEST_F(PanelFixture, HostSignatureAndTempoAreNormalisedStoredAndNotReported)
{
    panel->setProject(&project);
    // Numerators are held to 1..32 and tempo to 20..300. Denominators become a power of two from 1
    // to 32, with midpoints going up: 3 gives 4, 6 gives 8, 12 gives 16 and 24 gives 32, while 5
    // falls to 4. So 500 bpm with 12/12 is stored as 300 bpm with 12/16.
    const struct
    {
        double bpm;
        int numerator, denominator;
        const char* label;
        double storedBpm;
    } cases[] = {
        { 140.0, 6, 8, "6/8", 140.0 },   { 140.0, 0, 5, "1/4", 140.0 },   { 140.0, 40, 3, "32/4", 140.0 },
        { 10.0, 6, 6, "6/8", 20.0 },     { 500.0, 12, 12, "12/16", 300.0 }, { 90.0, 4, 24, "4/32", 90.0 },
        { 90.0, 4, 0, "4/1", 90.0 },     { 90.0, 4, 64, "4/32", 90.0 },     { 90.0, -3, 2, "1/2", 90.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.label);
        panel->setHostTimelineState(c.bpm, c.numerator, c.denominator);
        EXPECT_EQ(beatButton().getButtonText(), c.label);
        EXPECT_EQ(juce::String(panel->getBeatNumerator()) + "/" + juce::String(panel->getBeatDenominator()),
                  c.label);
        EXPECT_EQ(juce::String(project.timelineBeatNumerator) + "/" + juce::String(project.timelineBeatDenominator),
                  c.label);
        EXPECT_EQ(panel->getTempoBpm(), c.storedBpm);
        EXPECT_EQ(project.timelineTempoBpm, c.storedBpm);
        EXPECT_EQ(tempoText().getText(), juce::String(c.storedBpm, 2));
    }
    EXPECT_TRUE(calls.empty());
    // Values from the host do mark the project as modified, even though no callback fires.
    EXPECT_TRUE(project.isModified());
}

TEST_F(PanelFixture, BeatsAndTimeNeverEndBothOff)
{
    panel->setProject(&project);
    // In all four rows the result is the mode that was not selected at the start, whichever of the
    // two buttons is clicked.
    const struct
    {
        TimelineDisplayMode start;
        const char* clicked;
        TimelineDisplayMode result;
    } cases[] = {
        { TimelineDisplayBarsBeats, "Time", TimelineDisplayClockTime },
        { TimelineDisplayClockTime, "Time", TimelineDisplayBarsBeats }, // the selected one selects the other
        { TimelineDisplayBarsBeats, "Beats", TimelineDisplayClockTime },
        { TimelineDisplayClockTime, "Beats", TimelineDisplayBarsBeats },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.clicked) + " from " + std::to_string((int) c.start));
        project.timelineDisplayMode = c.start;
        project.setModified(false);
        // The project field was written directly, so the panel has to read it again before the
        // click. Clearing the modified flag and calls as well ties the checks below to the click
        // alone.
        panel->updateGlobalSliders();
        calls.clear();

        click(buttonWithText(c.clicked));

        EXPECT_EQ(panel->getTimelineDisplayMode(), c.result);
        EXPECT_EQ(project.timelineDisplayMode, c.result);
        EXPECT_TRUE(project.isModified());
        EXPECT_EQ(calls, std::vector<std::string> { "mode:" + std::to_string((int) c.result) });
        EXPECT_EQ(buttonWithText("Beats").getToggleState(), c.result == TimelineDisplayBarsBeats);
        EXPECT_EQ(buttonWithText("Time").getToggleState(), c.result != TimelineDisplayBarsBeats);
    }
}

TEST_F(PanelFixture, TypedTempoIsClampedAndTinyChangesCountAsNone)
{
    panel->setProject(&project);
    // The rows build on each other. 300.0000001 is typed while the tempo is already 300 from the
    // row before, so it ends at the same value and reports nothing.
    const struct
    {
        const char* typed;
        const char* shown;
        std::vector<std::string> fired;
    } cases[] = {
        { "10", "20.00", { "tempo:20.00" } },
        { "500", "300.00", { "tempo:300.00" } },
        { "300.0000001", "300.00", {} },
        { "97.5", "97.50", { "tempo:97.50" } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.typed);
        calls.clear();
        // The synchronous notification runs the label's listeners before setText returns, so no
        // draining is needed.
        tempoText().setText(c.typed, juce::sendNotificationSync);
        EXPECT_EQ(tempoText().getText(), c.shown);
        EXPECT_EQ(calls, c.fired);
        EXPECT_EQ(project.timelineTempoBpm, panel->getTempoBpm());
    }
}

TEST_F(PanelFixture, SnapCycleIsWrittenAndReported)
{
    panel->setProject(&project);
    click(buttonWithText("Snap Cycle"));
    click(buttonWithText("Snap Cycle"));
    EXPECT_EQ(calls, (std::vector<std::string> { "snap:1", "snap:0" }));
    EXPECT_FALSE(project.timelineSnapCycle);
    // Two clicks bring the value back to where it began, yet the project stays modified.
    EXPECT_TRUE(project.isModified());
}

TEST_F(PanelFixture, PluginModeLeavesOnlyGridAndSnapCycleForTheUser)
{
    // Turning the mode off again in the second pass proves that the disabled controls come back.
    for (const bool plugin : { true, false })
    {
        panel->setPluginMode(plugin);
        EXPECT_EQ(beatButton().isEnabled(), !plugin);
        EXPECT_EQ(tempoBox().isEnabled(), !plugin);
        EXPECT_TRUE(gridButton().isEnabled());
        EXPECT_TRUE(buttonWithText("Snap Cycle").isEnabled());
    }
}

TEST_F(PanelFixture, LayoutWithRoomAndWithout)
{
    // These numbers follow from the 300 x 400 size set in makePanel. The card keeps 5 pixels free
    // on each side, and the tempo box and Snap Cycle both end at x = 285, 10 inside the card's
    // right edge at 295.
    EXPECT_EQ(panel->getTimeCardBounds(), juce::Rectangle<int>(5, 6, 290, 138));
    EXPECT_EQ(beatButton().getBounds(), juce::Rectangle<int>(55, 81, 40, 22));
    EXPECT_EQ(gridButton().getBounds(), juce::Rectangle<int>(55, 112, 40, 22));
    EXPECT_EQ(tempoBox().getBounds(), juce::Rectangle<int>(157, 81, 128, 22));
    EXPECT_EQ(buttonWithText("Snap Cycle").getBounds(), juce::Rectangle<int>(107, 110, 178, 26));
    EXPECT_EQ(buttonWithText("Time").getBounds(), juce::Rectangle<int>(103, 41, 82, 32));

    // Calls the panel's own paint, which leaves out its children. That matters because the Time
    // button covers (150, 70), where the card's background is expected; (150, 200) lies below the
    // card and must stay transparent.
    const auto image = styletest::paintInto(300, 400, [this](juce::Graphics& g) { panel->paint(g); });
    EXPECT_EQ(image.getPixelAt(150, 70), juce::Colour(0xff171717));
    EXPECT_EQ(image.getPixelAt(150, 200).getAlpha(), 0);

    // Too small for anything: no size comes out negative.
    panel->setSize(20, 12);
    for (auto* c : panel->getChildren())
    {
        EXPECT_GE(c->getWidth(), 0);
        EXPECT_GE(c->getHeight(), 0);
    }
    EXPECT_GE(panel->getTimeCardBounds().getWidth(), 0);
}

TEST_F(PanelFixture, MenusListTheirItemsAndTickTheCurrentChoice)
{
    // No project is bound yet, so this also shows that host values reach the panel without one.
    // 6/8 is the fourth label, index 3, hence the tick on 7503.
    panel->setHostTimelineState(120.0, 6, 8);
    auto beat = openMenu(beatButton());
    const auto entries = entriesOf(beat.menu);
    const char* labels[] = { "3/4", "4/4", "5/4", "6/8", "7/8", "12/8" };
    ASSERT_EQ(entries.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(entries[(size_t) i].id, 7500 + i);
        EXPECT_EQ(entries[(size_t) i].text, labels[i]);
    }
    EXPECT_EQ(tickedIds(beat.menu), std::vector<int> { 7503 });
    EXPECT_EQ(beat.options.getTargetComponent(), &beatButton());
    // The parent component is what makes the menu open inside the panel instead of in its own
    // window.
    EXPECT_EQ(beat.options.getParentComponent(), panel.get());
    EXPECT_EQ(beat.options.getMinimumWidth(), beatButton().getWidth());

    panel->setHostTimelineState(120.0, 2, 4);
    // 2/4 is a valid signature but not one of the six entries, so nothing is ticked.
    EXPECT_TRUE(tickedIds(openMenu(beatButton()).menu).empty());

    auto grid = openMenu(gridButton());
    const auto gridEntries = entriesOf(grid.menu);
    const char* gridLabels[] = { "1/1", "1/2", "1/4", "1/8", "1/16", "1/32" };
    ASSERT_EQ(gridEntries.size(), 6u);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ(gridEntries[(size_t) i].id, 7600 + i);
        EXPECT_EQ(gridEntries[(size_t) i].text, gridLabels[i]);
    }
    EXPECT_EQ(tickedIds(grid.menu), std::vector<int> { 7602 });
    EXPECT_EQ(grid.options.getTargetComponent(), &gridButton());

    project.timelineGridDivision = TimelineGridSixteenth;
    panel->setProject(&project);
    EXPECT_EQ(tickedIds(openMenu(gridButton()).menu), std::vector<int> { 7604 });
    EXPECT_TRUE(calls.empty());
}

TEST_F(PanelFixture, MenuResultsGoThroughTheSetters)
{
    panel->setProject(&project);
    const struct
    {
        bool beatMenu;
        int result;
        std::vector<std::string> fired;
        const char* beatLabel;
        const char* gridLabel;
    } cases[] = {
        { true, 7505, { "beat:12/8" }, "12/8", "1/4" },
        { true, 7505, {}, "12/8", "1/4" }, // the ticked entry again changes nothing
        { true, 0, {}, "12/8", "1/4" },    // dismissed
        { true, 7600, {}, "12/8", "1/4" }, // not one of this menu's items
        { true, 7506, {}, "12/8", "1/4" },
        { true, 7500, { "beat:3/4" }, "3/4", "1/4" },
        { false, 7604, { "grid:16" }, "3/4", "1/16" },
        { false, 7500, {}, "3/4", "1/16" },
        { false, 7600, { "grid:1" }, "3/4", "1/1" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.result);
        auto menu = openMenu(c.beatMenu ? (juce::Button&) beatButton() : (juce::Button&) gridButton());
        // Cleared after the menu has opened, so that only what the result itself causes is
        // compared.
        calls.clear();
        menu.callback(c.result);
        EXPECT_EQ(calls, c.fired);
        EXPECT_EQ(beatButton().getButtonText(), c.beatLabel);
        EXPECT_EQ(gridButton().getButtonText(), c.gridLabel);
    }
    EXPECT_EQ(project.timelineBeatNumerator, 3);
    EXPECT_EQ(project.timelineBeatDenominator, 4);
    EXPECT_EQ(project.timelineGridDivision, TimelineGridWhole);
}

TEST_F(PanelFixture, AChoiceArrivingAfterThePanelIsGoneIsDropped)
{
    panel->setProject(&project);
    auto beat = openMenu(beatButton());
    auto grid = openMenu(gridButton());
    // Both menus are still waiting for an answer when the panel goes, so their callbacks must
    // notice that it no longer exists.
    panel.reset();

    // Both results are valid choices, 12/8 and 1/32, so if either were applied the project would
    // no longer hold the 4 and the quarter grid checked below.
    beat.callback(7505);
    grid.callback(7605);
    EXPECT_EQ(project.timelineBeatNumerator, 4);
    EXPECT_EQ(project.timelineGridDivision, TimelineGridQuarter);
    EXPECT_FALSE(project.isModified());
    EXPECT_TRUE(calls.empty());
}
