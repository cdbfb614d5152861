#pragma once

// What applying the settings drives: the device a model runs on and the reload that puts a new
// choice into effect. The vocoder implements it; the settings store only borrows one.

#include <juce_core/juce_core.h>

class ExecutionDeviceTarget
{
public:
    virtual ~ExecutionDeviceTarget() = default;

    // Take effect at the next load or reload.
    virtual void setExecutionDevice(const juce::String& newDevice) = 0;
    virtual void setExecutionDeviceId(int id) = 0;

    virtual bool isLoaded() const noexcept = 0;
    // Rebuilds a loaded model whose device settings differ from the current ones, on the target's
    // own worker (the caller may be a host's GUI thread); one built with them is kept.
    virtual void reloadModelAsync() = 0;
};
