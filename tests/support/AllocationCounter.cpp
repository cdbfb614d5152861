/*
 * Routes the binary's new and delete through functions that can count or refuse a request. Each
 * operator new reaches allocate, which calls note before it touches the heap; note updates the
 * counters and throws if a size limit applies. The scope classes only adjust the depths and limits
 * that note reads, then report differences between counter values. Depths and per-thread limits
 * are thread-local, so those objects must be destroyed on the thread that created them.
 */
#include "support/AllocationCounter.h"

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

namespace
{
// These variables all have constant initialisers, so they are ready even when another file's
// static constructor allocates first.
thread_local int markDepth = 0;
thread_local int countDepth = 0;
thread_local std::uint64_t threadCount = 0;
std::atomic<std::uint64_t> markedCount { 0 };
// The maximum value stands for no limit.
std::atomic<std::size_t> failFrom { std::numeric_limits<std::size_t>::max() };
std::atomic<std::uint64_t> refusedCount { 0 };
thread_local std::size_t threadFailFrom = std::numeric_limits<std::size_t>::max();
thread_local std::uint64_t threadRefusedCount = 0;

// Counting comes before refusal, so a refused request still counts as an allocation. The
// process-wide limit is tested first; a request that breaks both limits is added to refusedCount
// alone.
void note(std::size_t size)
{
    if (markDepth > 0)
        markedCount.fetch_add(1, std::memory_order_relaxed);
    // Tests for depth above zero instead of adding the depth, so nested counters still count an
    // allocation once.
    if (countDepth > 0)
        ++threadCount;
    if (size >= failFrom.load(std::memory_order_relaxed))
    {
        refusedCount.fetch_add(1, std::memory_order_relaxed);
        throw std::bad_alloc();
    }
    if (size >= threadFailFrom)
    {
        ++threadRefusedCount;
        throw std::bad_alloc();
    }
}

// An alignment of 0 marks the forms of new that take none.
void* allocate(std::size_t size, std::size_t alignment)
{
    note(size);
    // malloc(0) may return null, which would look like a failure below. note has already seen the
    // original 0, so a limit of 1 lets an empty request through.
    if (size == 0)
        size = 1;
    void* p = nullptr;
#if defined(_WIN32)
    // Windows' C runtime has no posix_memalign, and its aligned blocks must go back through
    // _aligned_free: every aligned form takes that road, whatever the alignment.
    if (alignment != 0)
        p = ::_aligned_malloc(size, alignment);
    else
        p = std::malloc(size);
#else
    // malloc already satisfies smaller alignments. Those above it also meet posix_memalign's
    // demand for a multiple of the pointer size.
    if (alignment > alignof(std::max_align_t))
    {
        // posix_memalign reports failure by its return value and need not leave p null.
        if (::posix_memalign(&p, alignment, size) != 0)
            p = nullptr;
    }
    else
    {
        p = std::malloc(size);
    }
#endif
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

// Turns a refusal or a real shortage into null, as the nothrow forms require; the counters have
// moved all the same.
void* allocateNoThrow(std::size_t size, std::size_t alignment) noexcept
{
    try
    {
        return allocate(size, alignment);
    }
    catch (...)
    {
        return nullptr;
    }
}

void releaseAligned(void* p) noexcept
{
#if defined(_WIN32)
    ::_aligned_free(p);
#else
    // On POSIX systems free accepts blocks from both malloc and posix_memalign.
    std::free(p);
#endif
}
} // namespace

namespace alloc_counter
{
// A running total that is not reset; compare two readings to measure a stretch of work.
std::uint64_t markedThreadAllocations() noexcept { return markedCount.load(); }

AudioThreadMark::AudioThreadMark() noexcept { ++markDepth; }
AudioThreadMark::~AudioThreadMark() { --markDepth; }

// threadCount only grows, so each object remembers where it began: a start of 10 and a value of 13
// give a count of 3.
ScopedAllocationCount::ScopedAllocationCount() noexcept : start(threadCount) { ++countDepth; }
ScopedAllocationCount::~ScopedAllocationCount() { --countDepth; }
std::uint64_t ScopedAllocationCount::count() const noexcept { return threadCount - start; }

ScopedAllocationFailure::ScopedAllocationFailure(std::size_t minBytes) noexcept : refusedAtStart(refusedCount.load())
{
    failFrom.store(minBytes);
}
// Removes the limit altogether instead of restoring an earlier one, so keep only one of these
// alive at a time.
ScopedAllocationFailure::~ScopedAllocationFailure() { failFrom.store(std::numeric_limits<std::size_t>::max()); }
std::uint64_t ScopedAllocationFailure::refused() const noexcept { return refusedCount.load() - refusedAtStart; }

// Saves the previous limit, so these nest. With 100 outside and 1000 inside, a 500-byte request
// passes until the inner object ends, then is refused again.
ScopedThreadAllocationFailure::ScopedThreadAllocationFailure(std::size_t minBytes) noexcept
    : previousMinBytes(threadFailFrom), refusedAtStart(threadRefusedCount)
{
    threadFailFrom = minBytes;
}
ScopedThreadAllocationFailure::~ScopedThreadAllocationFailure() { threadFailFrom = previousMinBytes; }
std::uint64_t ScopedThreadAllocationFailure::refused() const noexcept { return threadRefusedCount - refusedAtStart; }
} // namespace alloc_counter

// The replaceable forms, all routed through one pair so new/delete always match.
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocateNoThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateNoThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return allocateNoThrow(size, static_cast<std::size_t>(a));
}
// Must match the malloc branch of allocate. The sized forms ignore the size, as free does not need
// it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Aligned blocks need their own release because Windows takes them from _aligned_malloc, whose
// memory must not go to free.
void operator delete(void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { releaseAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { releaseAligned(p); }
