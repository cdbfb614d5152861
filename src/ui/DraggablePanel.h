#pragma once

// One side panel of the workspace: a dark rounded frame around a borrowed content component.
// Panels have no header, so they cannot be dragged to reorder; the name stays for the container's
// keyed list.

#include <juce_gui_basics/juce_gui_basics.h>

class PanelContainer;

class DraggablePanel : public juce::Component
{
public:
    DraggablePanel(const juce::String& panelId, const juce::String& panelTitle);
    ~DraggablePanel() override;

    // The previous content is only removed from the children, never deleted.
    void setContentComponent(juce::Component* newContent);
    juce::Component* getContentComponent() const noexcept { return content; }

    void setCollapsed(bool shouldBeCollapsed);
    bool isCollapsed() const noexcept { return collapsed; }

    int getPreferredHeight() const;

    const juce::String& getId() const noexcept { return id; }
    const juce::String& getTitle() const noexcept { return title; }

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;

    // For subclasses that draw inside the frame.
    virtual void paintContent(juce::Graphics&, juce::Rectangle<int>) {}

private:
    friend class PanelContainer;

    juce::String id;
    juce::String title;
    juce::Component* content = nullptr;
    PanelContainer* container = nullptr;
    bool collapsed = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(DraggablePanel)
};
