#pragma once

// The saved state's bytes, written on a thread of its own after each change of the persistent
// project, so that a host's save (on its GUI thread, and Ardour's backup every two minutes) takes
// bytes already written instead of writing a whole take there. Each change gets a generation: the
// bytes of the newest one are served; a save that comes while they are being written waits for
// them, and a save after a change no write has started on writes them itself (it holds the
// edit). Bytes a save takes away are written again for the next save.
//
// Threads: every call may come from any thread. Bytes replaced by newer ones are let go of on the
// writer's thread.

#include "engine/SerialJobQueue.h"

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class PreparedStateArchive
{
public:
    // The bytes of one change: a head its writer chose, then the project's archive.
    struct Archive
    {
        juce::MemoryBlock bytes;
        size_t archiveStart = 0;
        bool written = false; // false: no project to store (the bytes hold the head alone)
        // The project's Pitch Offset and Formant Shift, which a save writes as those parameters:
        // one the host changed after this project was filed reaches the project (and the next
        // save) only once it is delivered. Unset when no project is archived.
        std::optional<std::pair<float, float>> voice;
    };

    // Writes the bytes of one change. It holds by value what it reads of the project, as it runs on
    // another thread.
    using Writer = std::function<bool(Archive&)>;

    PreparedStateArchive() = default;
    // Waits for a write still running: its writer reads the owner's parameters.
    ~PreparedStateArchive();
    PreparedStateArchive(const PreparedStateArchive&) = delete;
    PreparedStateArchive& operator=(const PreparedStateArchive&) = delete;

    // The persistent project changed: `writer` writes its bytes, on the writer's thread.
    void changed(Writer writer);
    // The bytes of the newest change (never null), kept for the next call.
    std::shared_ptr<const Archive> current();
    // The bytes of the newest change (never null) for the caller to keep; written again for the
    // next call. The caller may move the bytes out when it holds the only reference.
    std::shared_ptr<Archive> take();
    // Whether the bytes of the newest change are written and kept.
    bool isPrepared() const;
    // Returns once the writer's thread writes the newest change no longer (a newer change came,
    // or its bytes are written), as current() and take() wait, without taking them.
    void waitWhileTheNewestIsWritten();

    // Test seam: runs on the thread that writes, before it writes.
    void setWriteHook(std::function<void()> hook);

private:
    // Callers hold `mutex`.
    bool newestIsBeingWritten() const { return readyGeneration != generation && writingGeneration == generation; }
    std::shared_ptr<Archive> newestArchive();
    void writeNewest();
    std::shared_ptr<Archive> write(const Writer& writer) const;

    mutable std::mutex mutex;
    std::condition_variable written;
    std::uint64_t generation = 0;
    std::shared_ptr<const Writer> newest;
    std::uint64_t writingGeneration = 0; // the writer thread's, 0 when it writes none
    std::shared_ptr<Archive> ready;
    std::uint64_t readyGeneration = 0;
    std::function<void()> writeHook;
    SerialJobQueue writerThread;
};
