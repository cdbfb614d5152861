/*
 * Frames a borrowed component and hides it when collapsed. The fill is painted below the content
 * and the border above it, so the content cannot cover the outline. A change of the collapsed
 * state is passed to the container, if one is set, so that it can lay out its panels again.
 */
#include "ui/DraggablePanel.h"

#include "style/Theme.h"
#include "ui/PanelContainer.h"

#include <algorithm>

namespace
{
constexpr float panelCornerRadius = 8.0f;
const juce::Colour panelFill(0xff232323);
} // namespace

DraggablePanel::DraggablePanel(const juce::String& panelId, const juce::String& panelTitle)
    : id(panelId), title(panelTitle)
{
    setOpaque(false);
}

DraggablePanel::~DraggablePanel() = default;

void DraggablePanel::setContentComponent(juce::Component* newContent)
{
    if (content != nullptr)
        removeChildComponent(content);

    content = newContent;

    if (content != nullptr)
    {
        content->setVisible(!collapsed);
        // Unlike addAndMakeVisible this leaves visibility alone, so content given to a collapsed
        // panel stays hidden.
        addChildComponent(content);
        // The panel's own size has not changed, so JUCE would not call this and the new content
        // would keep its old bounds.
        resized();
    }
}

void DraggablePanel::setCollapsed(bool shouldBeCollapsed)
{
    if (collapsed == shouldBeCollapsed)
        return;

    collapsed = shouldBeCollapsed;
    if (content != nullptr)
        content->setVisible(!collapsed);

    // Called after the new state is stored, so getPreferredHeight already answers for it.
    if (container != nullptr)
        container->updateLayout();

    repaint();
}

int DraggablePanel::getPreferredHeight() const
{
    if (collapsed)
        return 0;
    if (content == nullptr)
        return 400;
    if (content->getHeight() <= 0)
        return 416;
    return content->getHeight() + 16;
}

void DraggablePanel::resized()
{
    // Leaves a 10-pixel margin all round; a panel 15 pixels high gives the content height 0, not
    // -5.
    if (content != nullptr)
        content->setBounds(10, 10, std::max(getWidth() - 20, 0), std::max(getHeight(), 20) - 20);
}

void DraggablePanel::paint(juce::Graphics& g)
{
    juce::Path frame;
    frame.addRoundedRectangle(getLocalBounds().toFloat(), panelCornerRadius);
    // The clip rounds the corners of the fill and also of whatever a subclass draws in
    // paintContent.
    g.reduceClipRegion(frame);
    g.fillAll(panelFill);
    paintContent(g, getLocalBounds());
}

void DraggablePanel::paintOverChildren(juce::Graphics& g)
{
    g.setColour(APP_COLOR_BORDER.withAlpha((juce::uint8) 0x80));
    g.drawRoundedRectangle(0.5f, 0.5f, (float) std::max(getWidth() - 1, 0), (float) std::max(getHeight() - 1, 0),
                           panelCornerRadius, 0.75f);
}
