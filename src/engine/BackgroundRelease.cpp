/*
 * Values given to release() wait in a queue that one thread, started on first use, empties in
 * order; the destructor lets that thread drain the queue before joining it. The mutex guards the
 * queue, the hook, the quitting flag and the start of the thread.
 */
#include "engine/BackgroundRelease.h"

#include <system_error>

BackgroundRelease::~BackgroundRelease()
{
    {
        const std::lock_guard<std::mutex> guard(mutex);
        quitting = true;
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void BackgroundRelease::release(std::shared_ptr<const void> value)
{
    if (value == nullptr)
        return;
    {
        const std::lock_guard<std::mutex> guard(mutex);
        if (! thread.joinable())
        {
            try
            {
                thread = std::thread([this] { run(); });
            }
            catch (const std::system_error&)
            {
                return; // no thread to be had: `value` goes here
            }
        }
        queue.push_back(std::move(value));
    }
    wake.notify_one();
}

void BackgroundRelease::setHookForTesting(std::function<void(const std::shared_ptr<const void>&)> newHook)
{
    const std::lock_guard<std::mutex> guard(mutex);
    hook = std::move(newHook);
}

void BackgroundRelease::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;)
    {
        wake.wait(lock, [this] { return quitting || ! queue.empty(); });
        if (queue.empty())
            return; // quitting with nothing left
        auto value = std::move(queue.front());
        queue.pop_front();
        const auto held = hook;
        lock.unlock();
        if (held)
            held(value);
        // The reset runs with the mutex unlocked, so freeing a large value does not hold up a
        // caller in release().
        value.reset();
        lock.lock();
    }
}
