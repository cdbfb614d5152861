// The job queue's promises to its owners: order and the thread the jobs run on, what stopping
// waits for, and that destroying it mid-job neither waits nor runs what was not started.

#include "engine/SerialJobQueue.h"

#include "support/Gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace
{
// What a job did and where, written by jobs on the queue's thread.
struct Record
{
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> ran;
    std::vector<std::thread::id> threads;
    std::thread::id droppedOn;
    bool dropped = false;

    void add(int job)
    {
        const std::lock_guard<std::mutex> hold(mutex);
        ran.push_back(job);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitUntilDropped()
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(60), [this] { return dropped; });
    }
};

// Held by a job: says where the job was let go of.
struct DropProbe
{
    explicit DropProbe(std::shared_ptr<Record> r) : record(std::move(r)) {}
    std::shared_ptr<Record> record;
    ~DropProbe()
    {
        const std::lock_guard<std::mutex> hold(record->mutex);
        record->dropped = true;
        record->droppedOn = std::this_thread::get_id();
        record->changed.notify_all();
    }
};
} // namespace

TEST(SerialJobQueue, RunsJobsInTheOrderQueuedOffTheCallersThreadAgainAfterItWentIdle)
{
    auto record = std::make_shared<Record>();
    SerialJobQueue jobs;
    for (int round = 0; round < 2; ++round) // the thread ends when idle; the next job starts another
    {
        for (int i = 0; i < 50; ++i)
            jobs.queue([record, job = round * 50 + i] { record->add(job); });
        jobs.waitUntilIdle();
    }
    const std::lock_guard<std::mutex> hold(record->mutex);
    ASSERT_EQ(record->ran.size(), 100u);
    for (size_t i = 0; i < record->ran.size(); ++i)
    {
        EXPECT_EQ(record->ran[i], static_cast<int>(i));
        EXPECT_NE(record->threads[i], std::this_thread::get_id());
    }
}

// For an owner whose jobs use the owner: stopping returns only once the running job has ended.
// (What was not started is dropped as on destruction, below.)
TEST(SerialJobQueue, StopAndWaitReturnsOnceTheRunningJobHasEnded)
{
    auto record = std::make_shared<Record>();
    auto gate = std::make_shared<Gate>();
    SerialJobQueue jobs;
    jobs.queue([record, gate] {
        gate->wait();
        record->add(1);
    });
    ASSERT_TRUE(gate->waitUntilReached());

    std::thread opener([gate] { gate->open(); });
    jobs.stopAndWait();
    {
        const std::lock_guard<std::mutex> hold(record->mutex);
        EXPECT_EQ(record->ran, std::vector<int> { 1 }) << "stopping returned while the job ran";
    }
    opener.join();
}

// An owner whose jobs hold what they use is not held up by a long job when it goes; what it
// queued is let go of on the queue's thread, as it was queued to be (a whole take, say).
TEST(SerialJobQueue, DestroyedMidJobReturnsAtOnceAndLetsGoOfTheRestOnItsThread)
{
    auto record = std::make_shared<Record>();
    auto gate = std::make_shared<Gate>();
    std::thread::id jobThread;
    {
        SerialJobQueue jobs;
        jobs.queue([record, gate, &jobThread] {
            jobThread = std::this_thread::get_id();
            gate->wait();
        });
        jobs.queue([record, probe = std::make_shared<DropProbe>(record)] { record->add(2); });
        ASSERT_TRUE(gate->waitUntilReached());
    } // returns with the first job still held
    gate->open();
    ASSERT_TRUE(record->waitUntilDropped());
    const std::lock_guard<std::mutex> hold(record->mutex);
    EXPECT_TRUE(record->ran.empty()) << "a job not started ran after the queue was gone";
    EXPECT_EQ(record->droppedOn, jobThread);
}
