#pragma once

// Pieces the transport and realtime-playback tests share: a message-loop pump with a deadline, a
// clock the tests move by hand, and an audio thread that runs blocks at the pace of 48 kHz.

#include "support/AllocationCounter.h"
#include "support/MessageLoop.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace transport_test
{
constexpr double hostRate = 48000.0;

using message_loop::pumpUntil;

// Runs every message posted so far (messages are delivered in order).
inline void drainMessageQueue() { message_loop::drain(); }

struct ManualClock
{
    std::shared_ptr<std::atomic<juce::uint32>> now = std::make_shared<std::atomic<juce::uint32>>(1000);
    std::function<juce::uint32()> function() const
    {
        return [n = now] { return n->load(); };
    }
    void set(juce::uint32 ms) const { now->store(ms); }
};

// Calls `block(index)` on a thread of its own, marked as the audio thread, once per block period
// of `blockSize` samples at 48 kHz, until `blocks` blocks ran and keepRunning() is false.
class AudioThread
{
public:
    AudioThread(int blockSize, int blocks, std::function<void(int)> block, std::function<bool()> keepRunning = {})
        : thread([=] { run(blockSize, blocks, block, keepRunning); })
    {
    }
    ~AudioThread() { join(); }

    void join()
    {
        if (thread.joinable())
            thread.join();
    }
    bool finished() const { return done.load(); }
    int blocksRun() const { return ran.load(); }
    std::uint64_t allocations() const { return allocated.load(); }

private:
    void run(int blockSize, int blocks, const std::function<void(int)>& block, const std::function<bool()>& keepRunning)
    {
        const alloc_counter::AudioThreadMark mark;
        const auto period = std::chrono::duration<double>(blockSize / hostRate);
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < blocks || (keepRunning && keepRunning()); ++i)
        {
            {
                const alloc_counter::ScopedAllocationCount count;
                block(i);
                allocated.fetch_add(count.count());
            }
            ran.store(i + 1);
            // The pace of a real device; not a wait for a condition.
            std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * (i + 1)));
        }
        done.store(true);
    }

    std::atomic<bool> done { false };
    std::atomic<int> ran { 0 };
    std::atomic<std::uint64_t> allocated { 0 };
    std::thread thread;
};
} // namespace transport_test
