#pragma once

// A thread of its own for writing region project archives off the message thread. Jobs run one
// at a time in the order queued; the thread starts with a job and ends when none is left, so an
// idle owner holds no thread. Destroying the writer drops the jobs not started and waits for the
// one running.

#include <condition_variable>
#include <deque>
#include <functional>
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

private:
    void run();

    std::mutex mutex;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    std::thread thread;
};
