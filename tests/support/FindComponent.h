#pragma once

// The component with this component ID in a tree of components, or nullptr.

#include <juce_gui_basics/juce_gui_basics.h>

inline juce::Component* findById(juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        return &root;
    for (auto* child : root.getChildren())
        if (auto* found = findById(*child, id))
            return found;
    return nullptr;
}
