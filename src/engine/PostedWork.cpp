#include "engine/PostedWork.h"

#include <juce_events/juce_events.h>

void PostedWork::post(std::function<void()> function)
{
    juce::MessageManager::callAsync([state = state, function = std::move(function)]
                                    {
                                        const std::lock_guard<std::mutex> lock(state->mutex);
                                        if (state->open)
                                            function();
                                    });
}

void PostedWork::close()
{
    std::unique_lock<std::mutex> lock(state->mutex, std::try_to_lock);
    if (! lock.owns_lock())
    {
        if (state->waitHook)
            state->waitHook();
        lock.lock();
    }
    state->open = false;
}

void PostedWork::setWaitHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->waitHook = std::move(hook);
}
