#pragma once

// The workspace's side column: owns the side panels under string ids and shows the first visible
// one in display order over its whole area.

#include "ui/DraggablePanel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

class PanelContainer : public juce::Component
{
public:
    PanelContainer();
    ~PanelContainer() override;

    // A panel already stored under the same id is deleted and replaced; the id is appended to the
    // display order either way.
    void addPanel(std::unique_ptr<DraggablePanel> panel);
    void removePanel(const juce::String& id);
    void showPanel(const juce::String& id, bool visible);
    bool isPanelVisible(const juce::String& id) const;
    DraggablePanel* getPanel(const juce::String& id) const;
    const std::vector<juce::String>& getPanelOrder() const noexcept { return order; }

    void updateLayout();

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

private:
    std::map<juce::String, std::unique_ptr<DraggablePanel>> panels;
    std::vector<juce::String> order;
    std::set<juce::String> visibleIds;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(PanelContainer)
};
