#include "plugin/PreparedStateArchive.h"

#include <utility>

PreparedStateArchive::~PreparedStateArchive()
{
    writerThread.stopAndWait();
}

void PreparedStateArchive::changed(Writer writer)
{
    {
        const std::lock_guard<std::mutex> lock(mutex);
        ++generation;
        newest = std::make_shared<const Writer>(std::move(writer));
        written.notify_all(); // a save waiting for an older write writes this one itself
    }
    writerThread.queue([this] { writeNewest(); });
}

std::shared_ptr<const PreparedStateArchive::Archive> PreparedStateArchive::current()
{
    return newestArchive();
}

std::shared_ptr<PreparedStateArchive::Archive> PreparedStateArchive::take()
{
    auto archive = newestArchive();
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (ready != archive)
            return archive; // a newer change came meanwhile: its write is queued
        ready.reset();
        readyGeneration = 0;
        // Claimed for the writer: a save meanwhile waits for it. Not while the writer still writes
        // an older change (a restore replaced it): a save then writes the bytes itself rather than
        // wait for that write to end first.
        if (writingGeneration == 0)
            writingGeneration = generation;
    }
    writerThread.queue([this] { writeNewest(); });
    return archive;
}

bool PreparedStateArchive::isPrepared() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return readyGeneration == generation && (ready != nullptr || newest == nullptr);
}

void PreparedStateArchive::waitWhileTheNewestIsWritten()
{
    std::unique_lock<std::mutex> lock(mutex);
    written.wait(lock, [this] { return ! newestIsBeingWritten(); });
}

void PreparedStateArchive::setWriteHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(mutex);
    writeHook = std::move(hook);
}

std::shared_ptr<PreparedStateArchive::Archive> PreparedStateArchive::newestArchive()
{
    std::shared_ptr<const Writer> writer;
    std::uint64_t wanted = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait(lock, [this] { return ! newestIsBeingWritten(); });
        if (readyGeneration == generation && ready != nullptr)
            return ready;
        writer = newest;
        wanted = generation;
    }
    if (writer == nullptr)
        return std::make_shared<Archive>();

    auto archive = write(*writer);
    std::shared_ptr<Archive> replaced;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (wanted == generation && (readyGeneration != wanted || ready == nullptr))
        {
            replaced = std::exchange(ready, archive);
            readyGeneration = wanted;
            written.notify_all();
        }
    }
    if (replaced != nullptr)
        writerThread.queue([replaced] {}); // let go of there
    return archive;
}

void PreparedStateArchive::writeNewest()
{
    std::shared_ptr<const Writer> writer;
    std::uint64_t wanted = 0;
    std::shared_ptr<Archive> stale;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if ((readyGeneration == generation && ready != nullptr) || newest == nullptr)
            return; // written already (by an earlier job of this thread, or by a save)
        writer = newest;
        wanted = generation;
        writingGeneration = wanted;
        // Never served again: let go of before the new bytes are written, which keeps one at a time.
        stale = std::move(ready);
        readyGeneration = 0;
    }
    stale.reset();

    auto archive = write(*writer);
    std::shared_ptr<Archive> replaced;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        writingGeneration = 0;
        if (wanted == generation && (readyGeneration != wanted || ready == nullptr))
        {
            replaced = std::exchange(ready, std::move(archive));
            readyGeneration = wanted;
        }
        written.notify_all();
    }
    // `replaced` and bytes no longer wanted go here, on this thread.
}

std::shared_ptr<PreparedStateArchive::Archive> PreparedStateArchive::write(const Writer& writer) const
{
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        hook = writeHook;
    }
    if (hook)
        hook();
    auto archive = std::make_shared<Archive>();
    archive->written = writer(*archive);
    if (! archive->written)
        archive->bytes.setSize(archive->archiveStart);
    return archive;
}
