#include "engine/SerialJobQueue.h"

#include <system_error>
#include <utility>
#include <vector>

namespace
{
// Threads of destroyed queues still ending their last job. Each is joined once it has left its
// loop, at the latest when the library's statics go, so no thread runs our code past that.
class RetiredThreads
{
public:
    static RetiredThreads& get()
    {
        static RetiredThreads retired;
        return retired;
    }

    ~RetiredThreads()
    {
        for (auto& entry : threads)
            entry.second.join();
    }

    void adopt(std::shared_ptr<SerialJobQueue::Jobs> jobs, std::thread thread)
    {
        std::vector<std::thread> ended;
        {
            const std::lock_guard<std::mutex> hold(mutex);
            for (auto it = threads.begin(); it != threads.end();)
            {
                if (hasLeftItsLoop(*it->first))
                {
                    ended.push_back(std::move(it->second));
                    it = threads.erase(it);
                }
                else
                    ++it;
            }
            threads.emplace_back(std::move(jobs), std::move(thread));
        }
        for (auto& t : ended)
            t.join(); // past its last step under its lock: returns at once
    }

private:
    static bool hasLeftItsLoop(SerialJobQueue::Jobs& jobs)
    {
        const std::lock_guard<std::mutex> hold(jobs.mutex);
        return !jobs.running;
    }

    std::mutex mutex;
    std::vector<std::pair<std::shared_ptr<SerialJobQueue::Jobs>, std::thread>> threads;
};
} // namespace

SerialJobQueue::~SerialJobQueue()
{
    std::thread ending;
    bool running = false;
    {
        const std::lock_guard<std::mutex> hold(jobs->mutex);
        jobs->abandoned = true;
        running = jobs->running;
        ending = std::move(thread);
    }
    if (!ending.joinable())
        return;
    if (running)
        RetiredThreads::get().adopt(jobs, std::move(ending)); // drops the jobs queued, ends the running one
    else
        ending.join(); // past its last step under the lock: returns at once
}

void SerialJobQueue::queue(std::function<void()> job)
{
    bool dropped = false;
    {
        const std::lock_guard<std::mutex> hold(jobs->mutex);
        jobs->queued.push_back(std::move(job));
        if (jobs->running)
            return;
        // The thread that ran the last jobs has left its loop (it cleared `running` as its last
        // step under the lock), so it is joined at once.
        if (thread.joinable())
            thread.join();
        try
        {
            thread = std::thread([shared = jobs] { run(*shared); });
            jobs->running = true;
            return;
        }
        catch (const std::system_error&)
        {
            // The queue was empty, as no thread ran: the job is the only one.
            job = std::move(jobs->queued.front());
            jobs->queued.clear();
            dropped = jobs->abandoned;
        }
    }
    if (! dropped)
        job();
}

void SerialJobQueue::waitUntilIdle()
{
    std::unique_lock<std::mutex> hold(jobs->mutex);
    jobs->idle.wait(hold, [this] { return !jobs->running; });
}

void SerialJobQueue::stopAndWait()
{
    std::thread ending;
    {
        const std::lock_guard<std::mutex> hold(jobs->mutex);
        jobs->abandoned = true;
        ending = std::move(thread);
    }
    if (ending.joinable())
        ending.join();
}

void SerialJobQueue::run(Jobs& jobs)
{
    for (;;)
    {
        // Each job, and the jobs an abandoned queue dropped, are freed at the end of the
        // round, after the lock and before the thread counts as ended.
        std::function<void()> job;
        std::deque<std::function<void()>> dropped;
        {
            const std::lock_guard<std::mutex> hold(jobs.mutex);
            if (jobs.queued.empty())
            {
                jobs.running = false;
                jobs.idle.notify_all();
                return;
            }
            if (jobs.abandoned)
                dropped.swap(jobs.queued);
            else
            {
                job = std::move(jobs.queued.front());
                jobs.queued.pop_front();
            }
        }
        if (job)
            job();
    }
}
