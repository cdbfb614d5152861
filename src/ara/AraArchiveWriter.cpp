#include "ara/AraArchiveWriter.h"

AraArchiveWriter::~AraArchiveWriter()
{
    std::thread ending;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        jobs.clear();
        ending = std::move(thread);
    }
    if (ending.joinable())
        ending.join();
}

void AraArchiveWriter::queue(std::function<void()> job)
{
    const std::lock_guard<std::mutex> hold(mutex);
    jobs.push_back(std::move(job));
    if (running)
        return;
    // The thread that ran the last jobs has left its loop (it cleared `running` as its last step
    // under the lock), so it is joined at once.
    if (thread.joinable())
        thread.join();
    running = true;
    thread = std::thread([this] { run(); });
}

void AraArchiveWriter::waitUntilIdle()
{
    std::unique_lock<std::mutex> hold(mutex);
    idle.wait(hold, [this] { return !running; });
}

void AraArchiveWriter::run()
{
    for (;;)
    {
        std::function<void()> job;
        {
            const std::lock_guard<std::mutex> hold(mutex);
            if (jobs.empty())
            {
                running = false;
                idle.notify_all();
                return;
            }
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        job();
    }
}
