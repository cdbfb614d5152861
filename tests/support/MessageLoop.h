#pragma once

// Runs the JUCE message loop in tests until a condition holds (with a generous deadline), or until
// every message posted so far has run.

#include <juce_events/juce_events.h>

#include <atomic>
#include <functional>
#include <memory>

namespace message_loop
{
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 20000)
{
    auto* mm = juce::MessageManager::getInstance();
    const auto deadline = juce::Time::getMillisecondCounter() + static_cast<juce::uint32>(timeoutMs);
    while (!done() && juce::Time::getMillisecondCounter() < deadline)
        mm->runDispatchLoopUntil(2);
    return done();
}

// Messages are delivered in order, so once a marker posted now has run, so has everything before it.
inline void drain()
{
    auto ran = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([ran] { ran->store(true); });
    pumpUntil([ran] { return ran->load(); });
}
} // namespace message_loop
