#include "plugin/PreparedStateArchive.h"

#include <utility>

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
    std::shared_ptr<const Writer> writer;
    std::uint64_t wanted = 0;
    {
        std::unique_lock<std::mutex> lock(mutex);
        written.wait(lock, [this] { return readyGeneration == generation || writingGeneration != generation; });
        if (readyGeneration == generation && ready != nullptr)
            return ready;
        writer = newest;
        wanted = generation;
    }
    if (writer == nullptr)
        return std::make_shared<const Archive>();

    auto archive = write(*writer);
    std::shared_ptr<const Archive> replaced;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (wanted == generation && wanted > readyGeneration)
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

bool PreparedStateArchive::isPrepared() const
{
    const std::lock_guard<std::mutex> lock(mutex);
    return readyGeneration == generation;
}

void PreparedStateArchive::setWriteHook(std::function<void()> hook)
{
    const std::lock_guard<std::mutex> lock(mutex);
    writeHook = std::move(hook);
}

void PreparedStateArchive::writeNewest()
{
    std::shared_ptr<const Writer> writer;
    std::uint64_t wanted = 0;
    std::shared_ptr<const Archive> stale;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        if (readyGeneration == generation || writingGeneration == generation || newest == nullptr)
            return; // written already, or by an earlier job of this thread
        writer = newest;
        wanted = generation;
        writingGeneration = wanted;
        // Never served again: let go of before the new one is written, which keeps one at a time.
        stale = std::move(ready);
        readyGeneration = 0;
    }
    stale.reset();

    auto archive = write(*writer);
    std::shared_ptr<const Archive> replaced;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        writingGeneration = 0;
        if (wanted == generation && wanted > readyGeneration)
        {
            replaced = std::exchange(ready, std::move(archive));
            readyGeneration = wanted;
        }
        written.notify_all();
    }
    // `replaced` and an archive no longer wanted go here, on this thread.
}

std::shared_ptr<const PreparedStateArchive::Archive> PreparedStateArchive::write(const Writer& writer) const
{
    std::function<void()> hook;
    {
        const std::lock_guard<std::mutex> lock(mutex);
        hook = writeHook;
    }
    if (hook)
        hook();
    auto archive = std::make_shared<Archive>();
    archive->written = writer(archive->bytes);
    if (! archive->written)
        archive->bytes.reset();
    return archive;
}
