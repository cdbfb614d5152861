#pragma once

// Runs jobs off the caller's thread, one at a time in the order queued: writing an archive,
// letting go of a whole take (unmapping its pages held a host's message thread for milliseconds),
// handing free memory back to the system. The thread starts with a job and ends when none is left,
// so an idle owner holds no thread (most plug-in instances never record). Destroying the queue drops
// the jobs not started, on its thread, and does not wait for the one running: that job ends on the
// thread, which then ends on its own (and is joined before the library goes). Jobs that may outlive
// their owner hold what they use themselves; an owner whose jobs use the owner calls stopAndWait.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class SerialJobQueue
{
public:
    SerialJobQueue() = default;
    ~SerialJobQueue();
    SerialJobQueue(const SerialJobQueue&) = delete;
    SerialJobQueue& operator=(const SerialJobQueue&) = delete;

    // Any thread but the audio thread. Where no thread can be had the job runs here, at once.
    void queue(std::function<void()> job);
    // Returns once every job queued so far has run.
    void waitUntilIdle();
    // Drops the jobs not started and returns once the running one has ended: for an owner whose
    // jobs use the owner itself, before it goes. Nothing may be queued after it.
    void stopAndWait();

    // What the thread runs from, shared with it so it outlives a queue destroyed mid-job.
    struct Jobs
    {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<void()>> queued;
        bool running = false;
        bool abandoned = false; // the queue is gone or stopped: what is queued is dropped
    };

private:
    static void run(Jobs& jobs);

    const std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    std::thread thread;
};
