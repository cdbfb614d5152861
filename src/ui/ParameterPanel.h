#pragma once

// The side panel with the project's timeline settings: bars and beats or clock time, beat
// signature, tempo, grid division and snap cycle. It keeps its own copy of every setting, writes
// changes into the bound project through the project's setters and reports each change made by the
// user through one callback per setting. Refreshing from the project fires none of them.

#include "model/ModelTypes.h"
#include "style/Buttons.h"
#include "style/Sliders.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class Note;
class Project;

class ParameterPanel : public juce::Component,
                       public juce::Button::Listener
{
public:
    std::function<void(TimelineDisplayMode)> onTimelineDisplayModeChanged;
    std::function<void(int numerator, int denominator)> onTimelineBeatSignatureChanged;
    std::function<void(double bpm)> onTimelineTempoChanged;
    std::function<void(TimelineGridDivision)> onTimelineGridDivisionChanged;
    std::function<void(bool)> onTimelineSnapCycleChanged;

    // Shows a built menu and later calls back with the chosen item's id (0 when dismissed).
    // Tests replace it to read the items and to answer in place of a user.
    using MenuLauncher =
        std::function<void(juce::PopupMenu&, const juce::PopupMenu::Options&, std::function<void(int)>)>;
    MenuLauncher launchMenu;

    ParameterPanel();
    ~ParameterPanel() override;

    // The view owns the project and keeps it alive while it is bound; null unbinds.
    void setProject(Project* project);
    void updateGlobalSliders();
    // Plug-ins take tempo and signature from the host, so those controls are disabled there.
    void setPluginMode(bool pluginMode);
    void setHostTimelineState(double bpm, int numerator, int denominator);
    void setSelectedNote(Note* note);

    TimelineDisplayMode getTimelineDisplayMode() const { return displayMode; }
    int getBeatNumerator() const { return beatNumerator; }
    int getBeatDenominator() const { return beatDenominator; }
    double getTempoBpm() const { return tempoBpm; }
    TimelineGridDivision getGridDivision() const { return gridDivision; }
    bool getSnapCycle() const { return snapCycle; }
    juce::Rectangle<int> getTimeCardBounds() const { return timeCard; }

    void paint(juce::Graphics& g) override;
    void resized() override;
    void buttonClicked(juce::Button* button) override;

private:
    void setTimelineDisplayModeInternal(TimelineDisplayMode mode, bool notify);
    void setTimelineBeatSignatureInternal(int numerator, int denominator, bool notify);
    void setTimelineTempoBpmInternal(double bpm, bool notify);
    void setTimelineGridDivisionInternal(TimelineGridDivision division, bool notify);
    void setTimelineSnapCycleInternal(bool snap, bool notify);
    void refreshTimelineModeToggles();
    void setupTextButton(juce::TextButton& button);
    void showTimelineBeatMenu();
    void showTimelineGridMenu();

    Project* project = nullptr;
    Note* selectedNote = nullptr;
    bool updating = false;

    juce::Label timeLabel { {}, "Time" };
    juce::Rectangle<int> timeCard;
    RadioButton beatsButton { "Beats" };
    RadioButton timeButton { "Time" };
    juce::Label beatLabel { {}, "Beat" };
    CompactSelectionButton beatButton { "4/4" };
    juce::Label tempoLabel { {}, "Tempo" };
    SliderBox tempoBox { "Tempo" };
    juce::Label gridLabel { {}, "Grid" };
    CompactSelectionButton gridButton { "1/4" };
    StyledToggleButton snapCycleToggle { "Snap Cycle" };

    TimelineDisplayMode displayMode = TimelineDisplayBarsBeats;
    int beatNumerator = 4;
    int beatDenominator = 4;
    double tempoBpm = 120.0;
    TimelineGridDivision gridDivision = TimelineGridQuarter;
    bool snapCycle = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(ParameterPanel)
};
