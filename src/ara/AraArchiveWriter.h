#pragma once

// A thread of its own for writing region project archives off the message thread. Jobs run one
// at a time in the order queued; the thread starts with a job and ends when none is left, so an
// idle owner holds no thread. Destroying the writer drops the jobs not started and does not wait
// for the one running: that job ends on the thread, which then ends on its own (and is joined
// before the library goes). Jobs that may outlive their owner hold what they use themselves.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class AraArchiveWriter
{
public:
    AraArchiveWriter() = default;
    ~AraArchiveWriter();
    AraArchiveWriter(const AraArchiveWriter&) = delete;
    AraArchiveWriter& operator=(const AraArchiveWriter&) = delete;

    void queue(std::function<void()> job);
    // Returns once every job queued so far has run.
    void waitUntilIdle();
    // Drops the jobs not started and returns once the running one has ended: for an owner whose
    // jobs use the owner itself, before it goes. Nothing may be queued after it.
    void stopAndWait();

    // What the thread runs from, shared with it so it outlives a writer destroyed mid-job.
    struct Jobs
    {
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::function<void()>> queued;
        bool running = false;
        bool abandoned = false; // the writer is gone: what is queued is dropped
    };

private:
    static void run(Jobs& jobs);

    const std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
    std::thread thread;
};
