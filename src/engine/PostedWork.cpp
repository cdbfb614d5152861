/*
 * Lets callbacks run for an owner that may be destroyed on another thread. Tokens share a State
 * with the owner; run() counts itself in under the mutex if the State is still open, and close()
 * shuts it and waits for the count to reach zero.
 */
#include "engine/PostedWork.h"

#include <juce_events/juce_events.h>

void PostedWork::Token::post(std::function<void()> function) const
{
    // The token is copied into the message, which keeps the State alive after the owner has gone;
    // whether it is open is asked at the run, not at the post.
    juce::MessageManager::callAsync([token = *this, function = std::move(function)] { token.run(function); });
}

bool PostedWork::Token::run(const std::function<void()>& function) const
{
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        if (! state->open)
            return false;
        ++state->running;
        state->runningOn = std::this_thread::get_id();
    }
    // Counts the run out in a destructor, so a function that throws cannot leave close() waiting.
    struct Ended
    {
        State& state;
        ~Ended()
        {
            const std::lock_guard<std::mutex> lock(state.mutex);
            if (--state.running == 0)
                state.runningOn = {};
            state.idle.notify_all();
        }
    } ended { *state };
    // Called without the mutex, so the function may itself post, run or close.
    function();
    return true;
}

std::unique_ptr<juce::MessageManagerLock> PostedWork::Token::holdMessageThread() const
{
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->currentThreadHasLockedMessageManager())
        return nullptr;
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(state->mutex);
        hook = state->waitHook;
    }
    if (hook)
        hook();
    return std::make_unique<juce::MessageManagerLock>();
}

void PostedWork::close()
{
    std::unique_lock<std::mutex> lock(state->mutex);
    state->open = false;
    if (state->running == 0 || state->runningOn == std::this_thread::get_id())
        return;
    if (auto hook = state->waitHook)
    {
        // Unlocked for the hook, during which the work may end; the wait below checks its
        // condition first and then returns at once.
        lock.unlock();
        hook();
        lock.lock();
    }
    state->idle.wait(lock, [this] { return state->running == 0; });
}

void PostedWork::releaseTimer(std::unique_ptr<juce::Timer> timer)
{
    if (timer == nullptr)
        return;
    timer->stopTimer();
    auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
    if (messageManager == nullptr || messageManager->isThisTheMessageThread())
        return;
    // JUCE calls a timer it took from its list after unlocking it, so a stop from this thread does
    // not keep that call from coming: the timer is deleted after it, behind it on the message thread.
    std::shared_ptr<juce::Timer> owned(std::move(timer));
    juce::MessageManager::callAsync([owned] {});
}

void PostedWork::setWaitHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(state->mutex);
    state->waitHook = std::move(hook);
}
