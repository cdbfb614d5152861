#pragma once

// Replaces the global operator new/delete of each test and benchmark binary (one definition per
// binary, in AllocationCounter.cpp) so tests can count what a thread allocates and make large
// allocations fail.
//
//  - AudioThreadMark marks the current thread; allocations made on marked threads are counted.
//  - ScopedAllocationFailure makes every allocation of at least `minBytes` bytes, on any thread,
//    throw std::bad_alloc while it lives (for failure paths on worker threads).
//  - ScopedThreadAllocationFailure does the same for the calling thread alone, for checks that one
//    thread makes no such allocation while workers go on making theirs.

#include <cstddef>
#include <cstdint>

namespace alloc_counter
{
// Allocations made on marked threads since the process started.
std::uint64_t markedThreadAllocations() noexcept;

// Marks the calling thread for its lifetime (nests).
class AudioThreadMark
{
public:
    AudioThreadMark() noexcept;
    ~AudioThreadMark();
    AudioThreadMark(const AudioThreadMark&) = delete;
    AudioThreadMark& operator=(const AudioThreadMark&) = delete;
};

// Counts the allocations the calling thread makes while this object lives, whether or not
// the thread is marked.
class ScopedAllocationCount
{
public:
    ScopedAllocationCount() noexcept;
    ~ScopedAllocationCount();
    std::uint64_t count() const noexcept;
    ScopedAllocationCount(const ScopedAllocationCount&) = delete;
    ScopedAllocationCount& operator=(const ScopedAllocationCount&) = delete;

private:
    std::uint64_t start;
};

class ScopedAllocationFailure
{
public:
    explicit ScopedAllocationFailure(std::size_t minBytes) noexcept;
    ~ScopedAllocationFailure();
    // Allocations refused so far by this object.
    std::uint64_t refused() const noexcept;
    ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
    ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;

private:
    std::uint64_t refusedAtStart;
};

class ScopedThreadAllocationFailure
{
public:
    explicit ScopedThreadAllocationFailure(std::size_t minBytes) noexcept;
    ~ScopedThreadAllocationFailure();
    // Allocations of the calling thread refused so far by this object.
    std::uint64_t refused() const noexcept;
    ScopedThreadAllocationFailure(const ScopedThreadAllocationFailure&) = delete;
    ScopedThreadAllocationFailure& operator=(const ScopedThreadAllocationFailure&) = delete;

private:
    std::size_t previousMinBytes;
    std::uint64_t refusedAtStart;
};
} // namespace alloc_counter
