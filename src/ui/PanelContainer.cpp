/*
 * Keeps panels in a map by id, their display order in a list and the shown ids in a set. Adding
 * does not show a panel; showPanel changes the set, and updateLayout then gives the whole area to
 * the first shown id in the order. Removing and resizing lay out again as well.
 */
#include "ui/PanelContainer.h"

#include <algorithm>

PanelContainer::PanelContainer()
{
    // Holds because paint fills the whole area.
    setOpaque(true);
}

PanelContainer::~PanelContainer() = default;

void PanelContainer::addPanel(std::unique_ptr<DraggablePanel> panel)
{
    if (panel == nullptr)
        return;

    const auto id = panel->getId();
    panel->container = this;
    addChildComponent(panel.get());

    auto existing = panels.find(id);
    if (existing != panels.end())
    {
        // Detached before the assignment below deletes it.
        removeChildComponent(existing->second.get());
        existing->second = std::move(panel);
    }
    else
    {
        panels.emplace(id, std::move(panel));
    }

    order.push_back(id);
}

void PanelContainer::removePanel(const juce::String& id)
{
    auto found = panels.find(id);
    if (found == panels.end())
        return;

    removeChildComponent(found->second.get());
    panels.erase(found);
    // Drops every copy of the id, since addPanel may have appended it more than once.
    order.erase(std::remove(order.begin(), order.end(), id), order.end());
    visibleIds.erase(id);
    updateLayout();
}

void PanelContainer::showPanel(const juce::String& id, bool visible)
{
    auto* panel = getPanel(id);
    if (panel == nullptr)
        return;

    if (visible)
        visibleIds.insert(id);
    else
        visibleIds.erase(id);

    panel->setVisible(visible);
    updateLayout();
}

bool PanelContainer::isPanelVisible(const juce::String& id) const
{
    return visibleIds.count(id) > 0;
}

DraggablePanel* PanelContainer::getPanel(const juce::String& id) const
{
    auto found = panels.find(id);
    return found != panels.end() ? found->second.get() : nullptr;
}

void PanelContainer::updateLayout()
{
    for (const auto& id : order)
    {
        auto* panel = getPanel(id);
        if (panel != nullptr && isPanelVisible(id))
        {
            // With order a, b, c and b and c shown, b gets the area and the search ends.
            panel->setBounds(0, 0, getWidth(), getHeight());
            return;
        }
    }
}

void PanelContainer::resized()
{
    updateLayout();
}

void PanelContainer::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff232323));
}

void PanelContainer::paintOverChildren(juce::Graphics& g)
{
    g.setColour(juce::Colour(0xff3c3c3c));
    // Drawn after the children, because the panel covers the whole area and would hide the border.
    g.drawRect(getLocalBounds(), 1);
}
