#pragma once

// Lets go of large values (a whole take's buffer) on a thread of its own. Freeing a recorded take
// unmaps every page of it: for a 5-minute take that held the message thread for 6-17 ms, a share
// of the host's window that grows with the take. The thread starts with the first value, since
// most plug-in instances never record.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class BackgroundRelease
{
public:
    BackgroundRelease() = default;
    // Lets go of what is still queued, then ends the thread.
    ~BackgroundRelease();

    // Any thread but the audio thread: `value` is dropped on the release thread (where it is the
    // last reference, its memory is freed there).
    void release(std::shared_ptr<const void> value);

    // Called on the release thread with each value before it is dropped (tests hold it there).
    void setHookForTesting(std::function<void(const std::shared_ptr<const void>&)> hook);

private:
    void run();

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<const void>> queue;
    std::function<void(const std::shared_ptr<const void>&)> hook;
    bool quitting = false;
    std::thread thread;

    BackgroundRelease(const BackgroundRelease&) = delete;
    BackgroundRelease& operator=(const BackgroundRelease&) = delete;
};
