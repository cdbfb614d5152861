#pragma once

// A gate a worker's hook can wait on until the test opens it; the test can also wait until the
// worker has reached it.

#include <chrono>
#include <condition_variable>
#include <mutex>

class Gate
{
public:
    void open()
    {
        const std::lock_guard<std::mutex> guard(mutex);
        isOpen = true;
        condition.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        reached = true;
        condition.notify_all();
        condition.wait(lock, [this] { return isOpen; });
    }
    bool waitUntilReached()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return condition.wait_for(lock, std::chrono::seconds(60), [this] { return reached; });
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool isOpen = false;
    bool reached = false;
};
