// The toolbar: layout across widths with and without the record button, time text, progress
// values, what each click reports, and which programs may drag their window from it.
#include "ui/ToolbarComponent.h"

#include "style/StyleTestSupport.h"
#include "support/MessageLoop.h"

#include "BinaryData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace
{
// Drives a real toolbar without a window or a mouse and records what it reports. SetUp hooks the
// callbacks so that each appends a short string to calls, and a test compares that list with the
// clicks it made, so extra, missing and misordered reports fail alike. Controls are looked up by
// component ID or name, clicks go through JUCE's message queue, and hand-built mouse events go
// straight to the toolbar's handlers. The parameterised layout tests reuse this setup and resize
// the toolbar to the width of their case.
struct ToolbarFixture : public ::testing::Test
{
    void SetUp() override
    {
        toolbar.setBounds(0, 0, 1000, 60);
        toolbar.onPlay = [this] { calls.push_back("play"); };
        toolbar.onPause = [this] { calls.push_back("pause"); };
        toolbar.onStop = [this] { calls.push_back("stop"); };
        toolbar.onBackward = [this] { calls.push_back("backward"); };
        toolbar.onForward = [this] { calls.push_back("forward"); };
        // The value is cut to a whole number, so 321.0 is recorded as "zoom:321".
        toolbar.onZoomChanged = [this](float value) { calls.push_back("zoom:" + std::to_string((int) value)); };
        // Modes are recorded by enum number, so reordering EditMode changes the strings the tests
        // expect.
        toolbar.onEditModeChanged = [this](EditMode mode)
        { calls.push_back("editMode:" + std::to_string((int) mode)); };
        toolbar.onLoopToggled = [this](bool on) { calls.push_back(std::string("loop:") + (on ? "1" : "0")); };
        toolbar.onUndo = [this] { calls.push_back("undo"); };
        toolbar.onRedo = [this] { calls.push_back("redo"); };
        toolbar.onRecordArmChanged = [this](bool on)
        { calls.push_back(std::string("recordArm:") + (on ? "1" : "0")); };
        toolbar.onParametersToggled = [this](bool on)
        { calls.push_back(std::string("parameters:") + (on ? "1" : "0")); };
    }

    // Searches direct children only and returns the first whose ID or name matches. A miss records
    // a non-fatal failure and returns the toolbar itself, because a function that returns a
    // reference cannot use gtest's fatal macros.
    juce::Component& child(const juce::String& id)
    {
        for (auto* c : toolbar.getChildren())
            if (c->getComponentID() == id || c->getName() == id)
                return *c;
        ADD_FAILURE() << "no child " << id;
        return toolbar;
    }

    // The reference cast throws std::bad_cast when the child found is not a button, which ends the
    // test rather than going on with a wrong object.
    juce::Button& button(const juce::String& id) { return dynamic_cast<juce::Button&>(child(id)); }

    // triggerClick only posts a message, so the queue has to be drained before the callback has
    // run. JUCE drops the click if the button is disabled by then, but does not ask whether it is
    // visible, so hidden buttons can be clicked too.
    void click(const juce::String& id)
    {
        button(id).triggerClick();
        message_loop::drain();
    }

    // Builds a left-button event whose positions are relative to the toolbar. It counts as a drag
    // exactly when the position differs from the press position.
    juce::MouseEvent mouseEvent(juce::Point<float> position, juce::Point<float> downPosition)
    {
        auto source = juce::Desktop::getInstance().getMainMouseSource();
        const auto now = juce::Time::getCurrentTime();
        return juce::MouseEvent(source, position, juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), 0.0f,
                                0.0f, 0.0f, 0.0f, 0.0f, &toolbar, &toolbar, now, downPosition, now, 1,
                                position != downPosition);
    }

    // Declared before the toolbar so that JUCE is running before the first component is built and
    // shuts down after the last one is destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    ToolbarComponent toolbar;
    std::vector<std::string> calls;
};

// One toolbar width with the x positions expected there. The right-hand buttons sit 42, 78 and 110
// pixels in from the right edge, so 1000 gives 958, 922 and 890.
struct LayoutCase
{
    int width;
    bool record;
    int sidePanelX, redoX, undoX, plateX, plateWidth;
};

class ToolbarLayout : public ToolbarFixture, public ::testing::WithParamInterface<LayoutCase>
{
};
} // namespace

// The plate is 30 pixels of padding plus the cells: five cells and four 6-pixel gaps give 204, six
// cells and five gaps give 240. The wide plate is centred, (1000 - 240) / 2 = 380. Without record
// the left edge moves in by one 36-pixel step to 416 and the right edge stays at 620, so the other
// buttons do not shift.
TEST_P(ToolbarLayout, RightButtonsPlateCellsAndProgressLine)
{
    const auto c = GetParam();
    toolbar.setRecordControlVisible(c.record);
    toolbar.showProgress("working");
    // Resizing after the two setters shows that layout takes the record state and the progress
    // line into account at the new width.
    toolbar.setBounds(0, 0, c.width, 60);

    EXPECT_EQ(child("sidePanel").getBounds(), juce::Rectangle<int>(c.sidePanelX, 15, 30, 30));
    EXPECT_EQ(child("redo").getBounds(), juce::Rectangle<int>(c.redoX, 15, 30, 30));
    EXPECT_EQ(child("undo").getBounds(), juce::Rectangle<int>(c.undoX, 15, 30, 30));

    const juce::Rectangle<int> plate(c.plateX, 11, c.plateWidth, 38);
    EXPECT_EQ(toolbar.getTransportPlateBounds(), plate);
    // The plate ends at 11 + 38 = 49, so the line covers its last two rows.
    EXPECT_EQ(child("progress").getBounds(), juce::Rectangle<int>(c.plateX, 47, c.plateWidth, 2));

    // Buttons keep their own size (30 without an image) centred in 30-pixel cells 36 apart.
    std::vector<juce::String> order { "stop", "back", "play", "forward", "loop" };
    if (c.record)
        order.insert(order.begin(), "record");
    for (size_t i = 0; i < order.size(); ++i)
    {
        SCOPED_TRACE(order[i].toStdString());
        const auto& b = child(order[i]);
        EXPECT_TRUE(b.isVisible());
        // The first cell starts 15 pixels inside the plate; i counts from record when it is shown,
        // otherwise from stop.
        const int cellX = c.plateX + 15 + 36 * (int) i;
        // Integer halves matter here: a 15-pixel stop button in the cell at 431 lands at 431 + 7 =
        // 438, and at y 11 + 11 = 22.
        EXPECT_EQ(b.getX(), cellX + (30 - b.getWidth()) / 2);
        EXPECT_EQ(b.getY(), 11 + (38 - b.getHeight()) / 2);
        EXPECT_GT(b.getWidth(), 0);
    }
    EXPECT_EQ(child("record").isVisible(), c.record);

    // These controls exist as children but stay hidden at every width, and other tests still reach
    // them by name.
    for (const char* hidden : { "time", "Select", "Split", "Follow", "zoom" })
        EXPECT_FALSE(child(hidden).isVisible()) << hidden;
}

// Narrow widths do not squeeze or wrap anything: at 100 the plate and undo start left of zero, and
// at 250 the plate runs beneath the right-hand buttons.
INSTANTIATE_TEST_SUITE_P(Widths, ToolbarLayout,
                         ::testing::Values(LayoutCase { 100, false, 58, 22, -10, -34, 204 },
                                           LayoutCase { 100, true, 58, 22, -10, -70, 240 },
                                           LayoutCase { 250, false, 208, 172, 140, 41, 204 },
                                           LayoutCase { 250, true, 208, 172, 140, 5, 240 },
                                           LayoutCase { 1000, false, 958, 922, 890, 416, 204 },
                                           LayoutCase { 1000, true, 958, 922, 890, 380, 240 }));

// Silent means that recordArm:0 is not reported, so a caller that hides the button has to handle
// the disarming itself.
TEST_F(ToolbarFixture, HidingTheRecordButtonDisarmsItSilentlyAndNarrowsThePlate)
{
    toolbar.setRecordControlVisible(true);
    toolbar.setRecordArmed(true);
    EXPECT_TRUE(button("record").getToggleState());
    toolbar.setRecordControlVisible(false);
    EXPECT_FALSE(button("record").getToggleState());
    EXPECT_EQ(toolbar.getTransportPlateBounds().getWidth(), 204);
    EXPECT_TRUE(calls.empty());
}

// A huge finite time is capped at the largest int, 2147483647 seconds, which is 35791394 minutes
// and 7 seconds. NaN and infinity become zero instead.
TEST(ToolbarTime, FormatTime)
{
    const struct
    {
        double seconds;
        const char* text;
    } cases[] = {
        { 0.0, "00:00.000" },
        { 61.5, "01:01.500" },
        { 3725.25, "62:05.250" }, // minutes are not wrapped into hours
        { 59.9995, "00:59.999" }, // milliseconds are cut, not rounded
        // A broken position must not reach an undefined cast.
        { std::numeric_limits<double>::quiet_NaN(), "00:00.000" },
        { std::numeric_limits<double>::infinity(), "00:00.000" },
        { 1.0e300, "35791394:07.000" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToolbarComponent::formatTime(c.seconds), juce::String(c.text)) << c.seconds;
}

// The two setters can be called separately, and the label joins their latest values. The label is
// filled in although it is hidden.
TEST_F(ToolbarFixture, TimeDisplayShowsCurrentAndTotal)
{
    toolbar.setCurrentTime(61.5);
    toolbar.setTotalTime(3725.25);
    EXPECT_EQ(dynamic_cast<juce::Label&>(child("time")).getText(), "01:01.500 / 62:05.250");
}

// Values above 1 are cut to 1, while negative values and NaN become -1, which JUCE's progress bar
// shows as activity without a known end. The inputs that pass through are exact in binary, so
// plain equality is enough.
TEST_F(ToolbarFixture, ProgressValueIsClampedOrIndeterminate)
{
    const struct
    {
        float in;
        double stored;
    } cases[] = {
        { 1.7f, 1.0 }, { 1.0f, 1.0 }, { 0.25f, 0.25 }, { 0.0f, 0.0 }, { -0.5f, -1.0 },
        { std::numeric_limits<float>::quiet_NaN(), -1.0 },
    };
    for (const auto& c : cases)
    {
        toolbar.setProgress(c.in);
        EXPECT_EQ(toolbar.getProgressValue(), c.stored) << c.in;
    }

    toolbar.showProgress("x");
    EXPECT_EQ(toolbar.getProgressValue(), -1.0);
    EXPECT_TRUE(child("progress").isVisible());
    toolbar.hideProgress();
    EXPECT_FALSE(child("progress").isVisible());
    EXPECT_FALSE(toolbar.isShowingProgress());
}

// The cases share one toolbar, so every click leaves its state behind for the later checks. Split
// comes before Select so that the Select click is a change from mode 2 back to 0.
TEST_F(ToolbarFixture, EachButtonReportsItsOwnCallback)
{
    toolbar.setRecordControlVisible(true);
    // Both start disabled, and their clicks would be dropped without this.
    toolbar.setUndoRedoEnabled(true, true);

    const struct
    {
        const char* id;
        std::vector<std::string> expected;
    } cases[] = {
        { "stop", { "stop" } },
        { "back", { "backward" } },
        { "forward", { "forward" } },
        { "undo", { "undo" } },
        { "redo", { "redo" } },
        { "record", { "recordArm:1" } },
        { "sidePanel", { "parameters:1" } },
        { "loop", { "loop:1" } },
        { "Split", { "editMode:2" } },
        { "Select", { "editMode:0" } },
        { "Follow", {} }, // no callback: the view reads the state
    };
    for (const auto& c : cases)
    {
        calls.clear();
        click(c.id);
        EXPECT_EQ(calls, c.expected) << c.id;
    }
    EXPECT_FALSE(toolbar.isFollowEnabled());
    EXPECT_TRUE(toolbar.areParametersVisible());

    // A second click on each toggle must report the opposite value, which works only because the
    // loop above left all three on.
    calls.clear();
    click("loop");
    click("record");
    click("sidePanel");
    EXPECT_EQ(calls, (std::vector<std::string> { "loop:0", "recordArm:0", "parameters:0" }));
}

// The button's lit state follows setPlaying alone. A click only sends a request, play when stopped
// and pause when playing, and the light stays as it was until the view answers.
TEST_F(ToolbarFixture, PlayAsksTheViewAndShowsOnlyWhatTheViewAnswers)
{
    click("play");
    EXPECT_EQ(calls, std::vector<std::string> { "play" });
    EXPECT_FALSE(button("play").getToggleState());

    toolbar.setPlaying(true);
    EXPECT_TRUE(button("play").getToggleState());
    calls.clear();
    click("play");
    EXPECT_EQ(calls, std::vector<std::string> { "pause" });
    EXPECT_TRUE(button("play").getToggleState());
}

// Everything up to the empty check must leave calls untouched: clicks on disabled buttons as well
// as setters. A setter that reported back could send the view round in a loop.
TEST_F(ToolbarFixture, SettersFireNothingAndDisabledButtonsStayQuiet)
{
    // Undo and redo start disabled; the transport can be switched off as a group.
    click("undo");
    click("redo");
    toolbar.setTransportEnabled(false);
    for (const char* id : { "stop", "play", "back", "forward", "loop" })
    {
        EXPECT_FALSE(child(id).isEnabled()) << id;
        click(id);
    }
    toolbar.setZoom(250.0f);
    toolbar.setLoopEnabled(true);
    toolbar.setParametersVisible(true);
    toolbar.setEditMode(EditMode::Split);
    EXPECT_TRUE(calls.empty());

    EXPECT_TRUE(button("loop").getToggleState());
    EXPECT_TRUE(button("sidePanel").getToggleState());
    EXPECT_TRUE(dynamic_cast<ToolButton&>(child("Split")).isActive);

    // Draw has no button among those checked, so choosing it must unlight both Select and Split.
    toolbar.setEditMode(EditMode::Draw);
    EXPECT_FALSE(dynamic_cast<ToolButton&>(child("Select")).isActive);
    EXPECT_FALSE(dynamic_cast<ToolButton&>(child("Split")).isActive);

    // The loop state set by the view is what the next click inverts.
    toolbar.setTransportEnabled(true);
    click("loop");
    EXPECT_EQ(calls, std::vector<std::string> { "loop:0" });
}

TEST_F(ToolbarFixture, ZoomSliderReportsItsValue)
{
    // The synchronous notification calls the toolbar before setValue returns, so there is no queue
    // to drain.
    dynamic_cast<juce::Slider&>(child("zoom")).setValue(321.0, juce::sendNotificationSync);
    EXPECT_EQ(calls, std::vector<std::string> { "zoom:321" });
}

// The cases run in order on one toolbar, so the third starts with plug-in mode still on and shows
// that passing false restores dragging.
TEST_F(ToolbarFixture, OnlyTheStandaloneProgramDragsItsWindowFromTheBackground)
{
    const struct
    {
        const char* name;
        int pluginModeCalls; // -1: never called (the standalone view does not call it)
        bool moves;
    } cases[] = {
        { "standalone", -1, true },
        { "plug-in", 1, false },
        { "standalone after plug-in", 0, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        // The host's window holds the editor, which holds the toolbar.
        juce::Component window;
        window.setBounds(100, 100, 1000, 700);
        window.addAndMakeVisible(toolbar);
        if (c.pluginModeCalls == 1)
            toolbar.setPluginMode(true);
        else if (c.pluginModeCalls == 0)
            toolbar.setPluginMode(false);

        const juce::Point<float> down(5.0f, 5.0f);
        toolbar.mouseDown(mouseEvent(down, down));
        // The pointer moves by (40, 20), which takes a window at (100, 100) to (140, 120). In
        // plug-in mode the host owns the window and it must stay put.
        toolbar.mouseDrag(mouseEvent({ 45.0f, 25.0f }, down));
        toolbar.mouseDoubleClick(mouseEvent(down, down));

        // Checked after the double-click, so that event must not move the window either.
        EXPECT_EQ(window.getPosition(), c.moves ? juce::Point<int>(140, 120) : juce::Point<int>(100, 100));
        // The window has to move as a whole; the toolbar must not slide inside it.
        EXPECT_EQ(toolbar.getPosition(), juce::Point<int>(0, 0));
        window.removeChildComponent(&toolbar);
    }
}

TEST_F(ToolbarFixture, PaintsBackgroundLogoAndPlateWithTheEmbeddedArtwork)
{
    // Image buttons take half their artwork's size: stop.png is 30 x 90 in three frames.
    EXPECT_EQ(child("stop").getBounds().getWidth(), 15);
    EXPECT_EQ(child("stop").getBounds().getHeight(), 15);

    // Calling paint directly draws the toolbar's own background without its child buttons, so the
    // sampled pixels cannot be covered by one.
    const auto image = styletest::paintInto(1000, 60, [this](juce::Graphics& g) { toolbar.paint(g); });
    const auto plate = toolbar.getTransportPlateBounds();
    EXPECT_EQ(image.getPixelAt(5, 5), juce::Colour(0xff0d0b0b));
    // Four pixels in is still within the 15-pixel padding, and four pixels past the right edge is
    // bare background again.
    EXPECT_EQ(image.getPixelAt(plate.getX() + 4, plate.getCentreY()), juce::Colour(0xff191818));
    EXPECT_EQ(image.getPixelAt(plate.getRight() + 4, plate.getCentreY()), juce::Colour(0xff0d0b0b));

    // logo.png is 220 x 43, drawn at half size from x 17, centred vertically.
    int logoPixels = 0;
    // The scan stops at x 200, well left of the plate at 416, so a pixel that differs from the
    // background can only belong to the logo.
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 200; ++x)
            if (image.getPixelAt(x, y) != juce::Colour(0xff0d0b0b))
            {
                ++logoPixels;
                EXPECT_GE(x, 17);
                EXPECT_LT(x, 17 + 110);
                EXPECT_GE(y, 19);
                EXPECT_LT(y, 19 + 22);
            }
    // Without a minimum count the bounds checks would pass on a logo that was never drawn.
    EXPECT_GT(logoPixels, 50);
}

// JUCE's image cache runs a timer while it holds images, and a host that quits with the editor
// open has JUCE's shutdown delete that running timer off the message thread (an assertion in
// Debug builds): the toolbar's artwork stays out of the cache.
TEST_F(ToolbarFixture, TheArtworkStaysOutOfJucesImageCache)
{
    for (const char* name : { "stop_png", "backward_png", "forward_png", "undo_png", "redo_png", "record_png", "play_png",
                              "cycle_png", "logo_png" })
    {
        SCOPED_TRACE(name);
        int size = 0;
        const char* data = BinaryData::getNamedResource(name, size);
        // An unknown name returns null, and looking up a null key would find nothing and pass for
        // the wrong reason.
        ASSERT_NE(data, nullptr);
        // ImageCache::getFromMemory uses the data's address as its key, so the same key finds any
        // image loaded that way. The fixture has already built the toolbar, so its artwork has
        // been loaded by now.
        const auto hashCode = static_cast<juce::int64>(reinterpret_cast<juce::pointer_sized_int>(data));
        EXPECT_FALSE(juce::ImageCache::getFromHashCode(hashCode).isValid());
    }
}
