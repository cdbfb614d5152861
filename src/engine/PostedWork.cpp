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
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->open = false;
}
