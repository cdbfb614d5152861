#pragma once

// The persistent project's archive, written on a thread of its own after each change, so that a
// host's save (on its GUI thread, and Ardour's backup every two minutes) copies bytes already
// written instead of writing a whole take there. Each change gets a generation: the archive of the
// newest one is served; a save that comes while that archive is being written waits for it, and a
// save after a change no write has started on writes the archive itself (it holds the edit).
//
// Threads: `changed` and `current` may be called from any thread. An archive replaced by a newer
// one is let go of on the writer's thread.

#include "ara/AraArchiveWriter.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class PreparedStateArchive
{
public:
    // Writes the archive of one change into the block; false when there is nothing to store. It
    // holds by value everything it reads, as it runs on another thread.
    using Writer = std::function<bool(juce::MemoryBlock&)>;

    struct Archive
    {
        juce::MemoryBlock bytes;
        bool written = false;
    };

    PreparedStateArchive() = default;
    PreparedStateArchive(const PreparedStateArchive&) = delete;
    PreparedStateArchive& operator=(const PreparedStateArchive&) = delete;

    // The persistent project changed: `writer` writes its archive, on the writer's thread.
    void changed(Writer writer);
    // The archive of the newest change (never null).
    std::shared_ptr<const Archive> current();
    // Whether the archive of the newest change is written.
    bool isPrepared() const;

    // Test seam: runs on the thread that writes an archive, before it writes.
    void setWriteHook(std::function<void()> hook);

private:
    void writeNewest();
    std::shared_ptr<const Archive> write(const Writer& writer) const;

    mutable std::mutex mutex;
    std::condition_variable written;
    std::uint64_t generation = 0;
    std::shared_ptr<const Writer> newest;
    std::uint64_t writingGeneration = 0; // the writer thread's, 0 when it writes none
    std::shared_ptr<const Archive> ready;
    std::uint64_t readyGeneration = 0;
    std::function<void()> writeHook;
    // Last: destroyed first, so a write still running ends before the members it uses.
    AraArchiveWriter writerThread;
};
