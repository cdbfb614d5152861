/*
 * Shows and edits the timeline settings: display mode, beat signature, tempo, grid and snapping.
 * The panel keeps its own copy of these values. Clicks, the tempo box and the two popup menus all
 * end in one setter per value, which updates that copy and the control, passes a change to the
 * project and then tells the owner through a callback. Values from the host reach the project too,
 * but without the callback, and updateGlobalSliders reloads everything from the project. The menus
 * answer later, by item id, so they reach the panel through a safe pointer.
 */
#include "ui/ParameterPanel.h"

#include "model/Project.h"
#include "style/AppFont.h"
#include "style/Theme.h"

#include <algorithm>
#include <cmath>

namespace
{
struct BeatOption
{
    int numerator;
    int denominator;
    const char* label;
};

// The index is added to kBeatMenuFirstId to make the item id, so the handler can read the choice
// back from the same table. The table limits what the menu offers, not what the panel can hold: a
// host signature of 2/4 shows on the button with no entry ticked.
constexpr BeatOption kTimelineBeatOptions[] = {
    { 3, 4, "3/4" }, { 4, 4, "4/4" }, { 5, 4, "5/4" }, { 6, 8, "6/8" }, { 7, 8, "7/8" }, { 12, 8, "12/8" },
};

struct GridOption
{
    TimelineGridDivision division;
    const char* label;
};

constexpr GridOption kTimelineGridOptions[] = {
    { TimelineGridWhole, "1/1" },  { TimelineGridHalf, "1/2" },       { TimelineGridQuarter, "1/4" },
    { TimelineGridEighth, "1/8" }, { TimelineGridSixteenth, "1/16" }, { TimelineGridThirtySecond, "1/32" },
};

// The ids run from 7500 to 7505 here and from 7600 to 7605 for the grid. They must not be 0, which
// JUCE reports when a menu is closed without a choice.
constexpr int kBeatMenuFirstId = 7500;
constexpr int kGridMenuFirstId = 7600;

int normaliseNumerator(int numerator)
{
    return std::clamp(numerator, 1, 32);
}

// Nearest power of two within 1..32; a value halfway between two takes the larger.
int normaliseDenominator(int denominator)
{
    // Clamping first keeps the doubling below bounded: upper ends at the first power of two not
    // below value, 32 at most.
    const int value = std::clamp(denominator, 1, 32);
    int upper = 1;
    while (upper < value)
        upper *= 2;
    const int lower = std::max(upper / 2, 1);
    // For 5 the neighbours are 4 and 8, and 1 < 3 gives 4; for 6 both are 2 away, so the test
    // fails and 8 is taken. A power of two is its own upper: 8 gives 8. Zero and negative values
    // are clamped to 1 and give 1.
    return (value - lower) < (upper - value) ? lower : upper;
}

double normaliseTempo(double bpm)
{
    // NaN is caught first because clamp's comparisons are false for it and would let it through.
    // Infinities are clamped like other values, so +inf becomes 300.
    return std::isnan(bpm) ? 20.0 : std::clamp(bpm, 20.0, 300.0);
}

juce::String getTimelineBeatLabel(int numerator, int denominator)
{
    return juce::String(normaliseNumerator(numerator)) + "/" + juce::String(normaliseDenominator(denominator));
}

juce::String getTimelineGridLabel(TimelineGridDivision division)
{
    for (const auto& option : kTimelineGridOptions)
        if (option.division == division)
            return option.label;
    return "1/4";
}

//==============================================================================
// One look for both menus: a rounded dark plate without JUCE's frame.
class PitchPopupLookAndFeel : public juce::LookAndFeel_V4
{
public:
    PitchPopupLookAndFeel()
    {
        // Lets the corners outside the rounded plate stay clear.
        setColour(juce::PopupMenu::backgroundColourId, juce::Colours::transparentBlack);
        setColour(juce::PopupMenu::textColourId, APP_COLOR_TEXT_PRIMARY);
        setColour(juce::PopupMenu::highlightedTextColourId, APP_COLOR_TEXT_PRIMARY);
        setColour(juce::PopupMenu::highlightedBackgroundColourId, juce::Colour(0xff171717));
    }

    void drawPopupMenuBackground(juce::Graphics& g, int width, int height) override
    {
        juce::Path plate;
        // The half-pixel inset keeps the 1 px outline wholly inside the menu's area; max keeps
        // tiny sizes from going negative.
        plate.addRoundedRectangle(0.5f, 0.5f, std::max((float) width - 1.0f, 0.0f),
                                  std::max((float) height - 1.0f, 0.0f), 9.0f);
        g.setColour(juce::Colour(0xff30302e));
        g.fillPath(plate);
        g.setColour(juce::Colour(0xff3e3e3e));
        g.strokePath(plate, juce::PathStrokeType(1.0f));
    }

    void drawResizableFrame(juce::Graphics&, int, int, const juce::BorderSize<int>&) override {}
};

PitchPopupLookAndFeel& getPitchPopupLookAndFeel()
{
    // Made on first use and kept, because a menu only refers to its look-and-feel and is still
    // open after the method that built it has returned.
    static PitchPopupLookAndFeel instance;
    return instance;
}

// A menu entry with a dot for the current choice and a rounded highlight under the pointer.
class HoverMenuItemComponent : public juce::PopupMenu::CustomComponent
{
public:
    HoverMenuItemComponent(juce::String itemText, bool isTicked)
        : juce::PopupMenu::CustomComponent(true), text(std::move(itemText)), ticked(isTicked)
    {
        setOpaque(false);
    }

    void paint(juce::Graphics& g) override
    {
        const int w = getWidth();
        const int h = getHeight();

        if (isItemHighlighted())
        {
            g.setColour(juce::Colour(0xff171717));
            g.fillRoundedRectangle(2.0f, 1.0f, (float) std::max(w - 4, 0), (float) std::max(h - 2, 0), 5.0f);
        }

        if (ticked)
        {
            g.setColour(juce::Colour(0xffefefef));
            g.fillEllipse(8.0f, (float) h / 2.0f - 3.5f, 7.0f, 7.0f);
        }

        g.setColour(APP_COLOR_TEXT_PRIMARY);
        g.setFont(AppFont::getFont(14.0f));
        g.drawText(text, juce::Rectangle<int>(22, 0, std::max(w - 22, 0), h), juce::Justification::centredLeft,
                   true);
    }

    void getIdealSize(int& idealWidth, int& idealHeight) override
    {
        // Rounded up so the text is not cut short, plus 22 px on each side: a text 30.2 wide asks
        // for 31 + 44 = 75.
        idealWidth = (int) std::ceil(AppFont::getFont(14.0f).getStringWidthFloat(text)) + 44;
        idealHeight = 26;
    }

private:
    juce::String text;
    bool ticked;
};

void addMenuItem(juce::PopupMenu& menu, int id, const juce::String& text, bool ticked)
{
    menu.addCustomItem(id, std::make_unique<HoverMenuItemComponent>(text, ticked), nullptr, text);
}

// The launcher the constructor puts into launchMenu. When it returns early the callback is not
// called, so the panel's values stay as they are.
void showMenuOnScreen(juce::PopupMenu& menu, const juce::PopupMenu::Options& options,
                      std::function<void(int)> callback)
{
    // JUCE places a menu against the screen it is on; without any screen there is nowhere to
    // show it, and nothing was chosen.
    if (juce::Desktop::getInstance().getDisplays().displays.isEmpty())
        return;
    menu.showMenuAsync(options, std::move(callback));
}
} // namespace

//==============================================================================
ParameterPanel::ParameterPanel() : launchMenu(showMenuOnScreen)
{
    timeLabel.setColour(juce::Label::textColourId, juce::Colour(0xff9b9b9b));
    timeLabel.setFont(AppFont::getBoldFont(16.0f));
    addAndMakeVisible(timeLabel);

    for (auto* radio : { &beatsButton, &timeButton })
    {
        radio->setMouseCursor(juce::MouseCursor::PointingHandCursor);
        radio->addListener(this);
        addAndMakeVisible(radio);
    }

    for (auto* label : { &beatLabel, &tempoLabel, &gridLabel })
    {
        label->setColour(juce::Label::textColourId, juce::Colour(0xffe6e6e6));
        label->setFont(AppFont::getFont(16.0f));
    }

    addAndMakeVisible(beatLabel);
    setupTextButton(beatButton);
    beatButton.addListener(this);
    addAndMakeVisible(beatButton);

    addAndMakeVisible(tempoLabel);
    tempoBox.setName("Tempo");
    tempoBox.setRange(20.0, 300.0, 0.01);
    tempoBox.setNumDecimalPlacesToDisplay(2);
    tempoBox.setTextBoxStyle(juce::Slider::TextBoxLeft, false, 54, 22);
    tempoBox.setColour(juce::Slider::backgroundColourId, juce::Colour(0xff30302e));
    tempoBox.setColour(juce::Slider::trackColourId, juce::Colour(0xff30302e));
    tempoBox.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colours::transparentBlack);
    tempoBox.setColour(juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    tempoBox.setColour(juce::Slider::textBoxTextColourId, juce::Colour(0xffe6e6e6));
    tempoBox.setValue(tempoBpm, juce::dontSendNotification);
    // While updateGlobalSliders loads values, updating is set and nothing here counts as an edit.
    // The setter writes the box back without notification, so this does not call itself.
    tempoBox.onValueChange = [this]
    {
        if (!updating)
            setTimelineTempoBpmInternal(tempoBox.getValue(), true);
    };
    addAndMakeVisible(tempoBox);

    addAndMakeVisible(gridLabel);
    setupTextButton(gridButton);
    gridButton.addListener(this);
    addAndMakeVisible(gridButton);

    snapCycleToggle.applyStyle();
    snapCycleToggle.addListener(this);
    addAndMakeVisible(snapCycleToggle);

    beatButton.setButtonText(getTimelineBeatLabel(beatNumerator, beatDenominator));
    gridButton.setButtonText(getTimelineGridLabel(gridDivision));
    snapCycleToggle.setToggleState(snapCycle, juce::dontSendNotification);
    refreshTimelineModeToggles();
}

ParameterPanel::~ParameterPanel()
{
    // Cleared before the members are destroyed, so that neither control is left pointing at a
    // look-and-feel that goes first.
    snapCycleToggle.setLookAndFeel(nullptr);
    tempoBox.setLookAndFeel(nullptr);
}

void ParameterPanel::setupTextButton(juce::TextButton& button)
{
    button.setColour(juce::TextButton::buttonColourId, APP_COLOR_SURFACE_ALT);
    button.setColour(juce::TextButton::buttonOnColourId, APP_COLOR_SURFACE_RAISED);
    button.setColour(juce::TextButton::textColourOffId, APP_COLOR_TEXT_PRIMARY);
    button.setColour(juce::TextButton::textColourOnId, APP_COLOR_TEXT_PRIMARY);
    button.setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

//==============================================================================
void ParameterPanel::setProject(Project* newProject)
{
    // Kept as a plain pointer that the setters write through: call this with null before the
    // project is deleted.
    project = newProject;
    updateGlobalSliders();
}

void ParameterPanel::updateGlobalSliders()
{
    // Tells the tempo box and buttonClicked to ignore whatever the loading below sets off.
    updating = true;

    if (project != nullptr)
    {
        displayMode = project->timelineDisplayMode;
        beatNumerator = project->timelineBeatNumerator;
        beatDenominator = project->timelineBeatDenominator;
        tempoBpm = project->timelineTempoBpm;
        gridDivision = project->timelineGridDivision;
        snapCycle = project->timelineSnapCycle;
    }
    else
    {
        // Fixed defaults, so no values of the previous project remain on show once it is gone.
        displayMode = TimelineDisplayBarsBeats;
        beatNumerator = 4;
        beatDenominator = 4;
        tempoBpm = 120.0;
        gridDivision = TimelineGridQuarter;
        snapCycle = false;
    }

    beatButton.setButtonText(getTimelineBeatLabel(beatNumerator, beatDenominator));
    gridButton.setButtonText(getTimelineGridLabel(gridDivision));
    tempoBox.setValue(tempoBpm, juce::dontSendNotification);
    snapCycleToggle.setToggleState(snapCycle, juce::dontSendNotification);
    refreshTimelineModeToggles();

    updating = false;
}

void ParameterPanel::setPluginMode(bool pluginMode)
{
    // In a plug-in, signature and tempo arrive through setHostTimelineState, so their controls are
    // locked; the grid stays the user's choice.
    beatButton.setEnabled(!pluginMode);
    beatButton.setMouseCursor(pluginMode ? juce::MouseCursor::NormalCursor : juce::MouseCursor::PointingHandCursor);
    tempoBox.setEnabled(!pluginMode);
    gridButton.setEnabled(true);
    gridButton.setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void ParameterPanel::setHostTimelineState(double bpm, int numerator, int denominator)
{
    const double clamped = normaliseTempo(bpm);
    // A tolerance, so a host that repeats its tempo with rounding noise does not cause a write to
    // the project each time.
    const bool tempoChanged = std::abs(clamped - tempoBpm) > 1e-6;
    tempoBpm = clamped;
    tempoBox.setValue(tempoBpm, juce::dontSendNotification);
    if (tempoChanged && project != nullptr)
        project->setTimelineTempoBpm(tempoBpm);

    setTimelineBeatSignatureInternal(numerator, denominator, false);
}

void ParameterPanel::setSelectedNote(Note* note)
{
    selectedNote = note;
}

//==============================================================================
void ParameterPanel::setTimelineDisplayModeInternal(TimelineDisplayMode mode, bool notify)
{
    // The five setters share this pattern. notify is true for a user's edit: an unchanged value
    // then still refreshes the control, while an unchanged silent call returns at once. A real
    // change goes to the project before the callback, so a listener that reads the project finds
    // the new value there.
    const bool changed = mode != displayMode;
    if (!changed && !notify)
        return;

    displayMode = mode;
    refreshTimelineModeToggles();

    if (changed && project != nullptr)
        project->setTimelineDisplayMode(mode);
    if (changed && notify && onTimelineDisplayModeChanged)
        onTimelineDisplayModeChanged(mode);
}

void ParameterPanel::setTimelineBeatSignatureInternal(int numerator, int denominator, bool notify)
{
    // Normalised before comparing, so that 4/6 arriving while 4/8 is set becomes 4/8 and counts as
    // unchanged.
    const int num = normaliseNumerator(numerator);
    const int den = normaliseDenominator(denominator);
    const bool changed = num != beatNumerator || den != beatDenominator;
    if (!changed && !notify)
        return;

    beatNumerator = num;
    beatDenominator = den;
    beatButton.setButtonText(getTimelineBeatLabel(num, den));

    if (changed && project != nullptr)
        project->setTimelineBeatSignature(num, den);
    if (changed && notify && onTimelineBeatSignatureChanged)
        onTimelineBeatSignatureChanged(num, den);
}

void ParameterPanel::setTimelineTempoBpmInternal(double bpm, bool notify)
{
    const double clamped = normaliseTempo(bpm);
    const bool changed = std::abs(clamped - tempoBpm) > 1e-6;
    if (!changed && !notify)
        return;

    tempoBpm = clamped;
    tempoBox.setValue(clamped, juce::dontSendNotification);

    if (changed && project != nullptr)
        project->setTimelineTempoBpm(clamped);
    if (changed && notify && onTimelineTempoChanged)
        onTimelineTempoChanged(clamped);
}

void ParameterPanel::setTimelineGridDivisionInternal(TimelineGridDivision division, bool notify)
{
    const bool changed = division != gridDivision;
    if (!changed && !notify)
        return;

    gridDivision = division;
    gridButton.setButtonText(getTimelineGridLabel(division));

    if (changed && project != nullptr)
        project->setTimelineGridDivision(division);
    if (changed && notify && onTimelineGridDivisionChanged)
        onTimelineGridDivisionChanged(division);
}

void ParameterPanel::setTimelineSnapCycleInternal(bool snap, bool notify)
{
    const bool changed = snap != snapCycle;
    if (!changed && !notify)
        return;

    snapCycle = snap;
    snapCycleToggle.setToggleState(snap, juce::dontSendNotification);

    if (changed && project != nullptr)
        project->setTimelineSnapCycle(snap);
    if (changed && notify && onTimelineSnapCycleChanged)
        onTimelineSnapCycleChanged(snap);
}

void ParameterPanel::refreshTimelineModeToggles()
{
    // The two buttons are set from one value, so exactly one is on. Without notification, neither
    // reports this as a click.
    beatsButton.setToggleState(displayMode == TimelineDisplayBarsBeats, juce::dontSendNotification);
    timeButton.setToggleState(displayMode != TimelineDisplayBarsBeats, juce::dontSendNotification);
}

//==============================================================================
void ParameterPanel::buttonClicked(juce::Button* button)
{
    if (updating)
        return;

    if (button == &beatButton)
    {
        showTimelineBeatMenu();
    }
    else if (button == &gridButton)
    {
        showTimelineGridMenu();
    }
    else if (button == &snapCycleToggle)
    {
        // JUCE flips a toggle before it calls listeners, so this is already the new state.
        setTimelineSnapCycleInternal(snapCycleToggle.getToggleState(), true);
    }
    else if (button == &beatsButton)
    {
        // Clicking the selected mode selects the other one, so the two are never both off.
        if (beatsButton.getToggleState())
            setTimelineDisplayModeInternal(TimelineDisplayBarsBeats, true);
        else if (!timeButton.getToggleState())
            setTimelineDisplayModeInternal(TimelineDisplayClockTime, true);
    }
    else if (button == &timeButton)
    {
        // Mirrors the case above: clicking the lit clock button turns it off, leaving both off, so
        // bars and beats takes over and refreshTimelineModeToggles lights its button.
        if (timeButton.getToggleState())
            setTimelineDisplayModeInternal(TimelineDisplayClockTime, true);
        else if (!beatsButton.getToggleState())
            setTimelineDisplayModeInternal(TimelineDisplayBarsBeats, true);
    }
}

void ParameterPanel::showTimelineBeatMenu()
{
    juce::PopupMenu menu;
    menu.setLookAndFeel(&getPitchPopupLookAndFeel());
    for (int i = 0; i < (int) std::size(kTimelineBeatOptions); ++i)
    {
        const auto& option = kTimelineBeatOptions[i];
        addMenuItem(menu, kBeatMenuFirstId + i, option.label,
                    option.numerator == beatNumerator && option.denominator == beatDenominator);
    }

    // With the panel as parent the menu opens inside it as a child, not as a window of its own; it
    // is at least as wide as its button.
    const auto options = juce::PopupMenu::Options()
                             .withTargetComponent(&beatButton)
                             .withParentComponent(this)
                             .withMinimumWidth(beatButton.getWidth());

    if (!launchMenu)
        return;
    // Runs after this method has returned, when the panel may already be deleted, hence the safe
    // pointer and values taken from the constant table.
    launchMenu(menu, options, [safePanel = juce::Component::SafePointer<ParameterPanel>(this)](int result)
    {
        if (safePanel == nullptr)
            return;
        // 7503 gives index 3, which is 6/8. A closed menu reports 0, which gives -7500 and fails
        // the range test.
        const int index = result - kBeatMenuFirstId;
        if (index >= 0 && index < (int) std::size(kTimelineBeatOptions))
            safePanel->setTimelineBeatSignatureInternal(kTimelineBeatOptions[index].numerator,
                                                        kTimelineBeatOptions[index].denominator, true);
    });
}

void ParameterPanel::showTimelineGridMenu()
{
    juce::PopupMenu menu;
    menu.setLookAndFeel(&getPitchPopupLookAndFeel());
    for (int i = 0; i < (int) std::size(kTimelineGridOptions); ++i)
    {
        const auto& option = kTimelineGridOptions[i];
        addMenuItem(menu, kGridMenuFirstId + i, option.label, option.division == gridDivision);
    }

    const auto options = juce::PopupMenu::Options()
                             .withTargetComponent(&gridButton)
                             .withParentComponent(this)
                             .withMinimumWidth(gridButton.getWidth());

    if (!launchMenu)
        return;
    launchMenu(menu, options, [safePanel = juce::Component::SafePointer<ParameterPanel>(this)](int result)
    {
        if (safePanel == nullptr)
            return;
        // 7604 gives index 4, the 1/16 grid; a closed menu's 0 falls out of range as before.
        const int index = result - kGridMenuFirstId;
        if (index >= 0 && index < (int) std::size(kTimelineGridOptions))
            safePanel->setTimelineGridDivisionInternal(kTimelineGridOptions[index].division, true);
    });
}

//==============================================================================
void ParameterPanel::resized()
{
    // 5 and 6 px outside the card, then 10 and 8 inside it, so content starts at (15, 14). Each
    // removeFromTop takes a strip and moves the rest down: title 14 to 34, mode row 41 to 73, beat
    // row 79 to 105, grid row 110 to 136, given enough height.
    auto content = getLocalBounds().reduced(5, 6).reduced(10, 8);

    timeLabel.setBounds(content.removeFromTop(20));
    content.removeFromTop(7);

    auto modeRow = content.removeFromTop(32);
    beatsButton.setBounds(modeRow.removeFromLeft(82));
    modeRow.removeFromLeft(6);
    timeButton.setBounds(modeRow.removeFromLeft(82));
    content.removeFromTop(6);

    auto beatRow = content.removeFromTop(26);
    beatLabel.setBounds(beatRow.removeFromLeft(38));
    const auto beatSlot = beatRow.removeFromLeft(44);
    // Centred in its 44 by 26 slot at x = 55, y = 81; the grid button reuses this x so that the
    // two line up.
    const auto beatButtonBounds = beatSlot.withSizeKeepingCentre(40, 22);
    beatButton.setBounds(beatButtonBounds);
    beatRow.removeFromLeft(10);
    const auto tempoLabelBounds = beatRow.removeFromLeft(50);
    tempoLabel.setBounds(tempoLabelBounds);
    tempoBox.setBounds(beatRow.withTrimmedTop(2).withHeight(std::max(beatRow.getHeight() - 4, 0)));
    content.removeFromTop(5);

    auto gridRow = content.removeFromTop(26);
    gridLabel.setBounds(gridRow.removeFromLeft(38));
    gridButton.setBounds(beatButtonBounds.getX(), gridRow.getY() + (gridRow.getHeight() - 22) / 2, 40, 22);
    snapCycleToggle.setBounds(tempoLabelBounds.getX(), gridRow.getY(),
                              std::max(gridRow.getRight() - tempoLabelBounds.getX(), 0), gridRow.getHeight());

    // The height is the grid row's bottom plus 8 px of padding minus the card's top of 6, hence +
    // 2: 136 gives 138 and the card ends at 144.
    timeCard = { 5, 6, std::max(getWidth() - 10, 0), gridRow.getBottom() + 2 };
}

void ParameterPanel::paint(juce::Graphics& g)
{
    // Nothing to draw before the first layout or in a panel too narrow for the card.
    if (timeCard.getWidth() < 1 || timeCard.getHeight() < 1)
        return;

    const auto card = timeCard.toFloat();
    g.setColour(juce::Colour(0xff171717));
    g.fillRoundedRectangle(card, 8.0f);

    g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x66));
    // Half a pixel in, so the outline stays inside the card.
    g.drawRoundedRectangle(card.getX() + 0.5f, card.getY() + 0.5f, std::max(card.getWidth() - 1.0f, 0.0f),
                           std::max(card.getHeight() - 1.0f, 0.0f), 8.0f, 0.75f);
}
