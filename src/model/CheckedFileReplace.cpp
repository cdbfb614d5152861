#include "model/CheckedFileReplace.h"

#include <algorithm>
#include <cerrno>

#if ! JUCE_WINDOWS
 #include <fcntl.h>
 #include <sys/file.h>
 #include <unistd.h>
#endif

namespace
{
// Temporary files are hidden, named after their target and end in this, so that what a killed
// writer left behind can be told from anything else in the folder.
const char* const temporarySuffix = ".vocalith-partial";

// A writer holds a lock on its temporary file for as long as it writes. One that is not locked
// was left by a writer that has ended; the age rule covers the moment between a file's creation
// and its lock, and file systems where locks are not shared between machines.
const juce::RelativeTime staleAfter = juce::RelativeTime::minutes(5);

// The temporary file of one write, created exclusively and locked until this object goes.
class LockedTemporary
{
public:
    explicit LockedTemporary(const juce::File& target)
    {
        // Long target names are cut so the temporary name stays within the file system's limit.
        const auto stem = "." + target.getFileName().substring(0, 100) + ".";
        for (int attempt = 0; attempt < 8 && !created; ++attempt)
        {
            file = target.getSiblingFile(stem + juce::String::toHexString(juce::Random::getSystemRandom().nextInt64())
                                         + temporarySuffix);
#if JUCE_WINDOWS
            created = !file.exists() && file.create().wasOk(); // an open file cannot be deleted there
#else
            descriptor = ::open(file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            created = descriptor >= 0;
            if (created)
                ::flock(descriptor, LOCK_EX | LOCK_NB);
            else if (errno != EEXIST)
                break;
#endif
        }
    }

    ~LockedTemporary()
    {
        if (created && !movedIntoPlace)
            for (int attempt = 0; attempt < 5 && file.exists() && !file.deleteFile(); ++attempt)
                juce::Thread::sleep(50);
#if ! JUCE_WINDOWS
        if (descriptor >= 0)
            ::close(descriptor);
#endif
    }

    bool wasCreated() const noexcept { return created; }
    const juce::File& getFile() const noexcept { return file; }

    bool moveOnto(const juce::File& target)
    {
        // A few attempts, for systems where a reader of the target briefly blocks the rename.
        for (int attempt = 0; attempt < 5 && !movedIntoPlace; ++attempt)
        {
            movedIntoPlace = file.replaceFileIn(target);
            if (!movedIntoPlace)
                juce::Thread::sleep(100);
        }
        return movedIntoPlace;
    }

private:
    juce::File file;
    bool created = false;
    bool movedIntoPlace = false;
#if ! JUCE_WINDOWS
    int descriptor = -1;
#endif

    JUCE_DECLARE_NON_COPYABLE(LockedTemporary)
};

bool isHeldByAWriter(const juce::File& file)
{
#if JUCE_WINDOWS
    juce::ignoreUnused(file);
    return false;
#else
    const int descriptor = ::open(file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return true; // cannot tell: leave it alone
    const bool held = ::flock(descriptor, LOCK_EX | LOCK_NB) != 0;
    ::close(descriptor);
    return held;
#endif
}

// Removes the temporary files of earlier writes into `folder` that no writer holds any more.
void removeAbandonedTemporaries(const juce::File& folder)
{
    const auto now = juce::Time::getCurrentTime();
    for (const auto& entry :
         juce::RangedDirectoryIterator(folder, false, juce::String("*") + temporarySuffix, juce::File::findFiles))
    {
        const auto file = entry.getFile();
        if (!file.getFileName().startsWithChar('.') || file.isSymbolicLink())
            continue;
        const auto age = now - file.getLastModificationTime();
        if (age > staleAfter && !isHeldByAWriter(file))
            file.deleteFile();
    }
}

// Hands the writer's bytes on to the file and keeps its own account of them: where the content
// ends and whether any write failed. A short write (a full disk, a file-size limit) can leave the
// file stream's status clean and its position at what actually arrived, so neither tells a writer
// that ignores its results that bytes went missing.
class AccountedStream final : public juce::OutputStream
{
public:
    explicit AccountedStream(juce::OutputStream& fileStream) : file(fileStream) {}

    void flush() override { file.flush(); }

    bool setPosition(juce::int64 newPosition) override
    {
        if (!file.setPosition(newPosition))
            return false;
        position = newPosition;
        return true;
    }

    juce::int64 getPosition() override { return position; }

    bool write(const void* data, size_t size) override
    {
        const bool ok = file.write(data, size);
        failed = failed || !ok;
        position += static_cast<juce::int64>(size);
        end = std::max(end, position);
        return ok;
    }

    bool anyWriteFailed() const { return failed; }
    juce::int64 contentSize() const { return end; }

private:
    juce::OutputStream& file;
    juce::int64 position = 0;
    juce::int64 end = 0;
    bool failed = false;
};
} // namespace

bool CheckedFileReplace::replaceWithText(const juce::File& target, const juce::String& text, const char* lineEndings)
{
    return replaceWith(target, [&](juce::OutputStream& out) { return out.writeText(text, false, false, lineEndings); });
}

bool CheckedFileReplace::replaceWith(const juce::File& target, const Writer& writer)
{
    if (target == juce::File() || target.isDirectory() || !target.getParentDirectory().isDirectory())
        return false;

    removeAbandonedTemporaries(target.getParentDirectory());

    // Deleted when it goes out of scope, unless it has replaced the target.
    LockedTemporary temporary(target);
    if (!temporary.wasCreated())
        return false;

    juce::int64 expectedSize = 0;
    {
        juce::FileOutputStream fileStream(temporary.getFile());
        if (fileStream.failedToOpen())
            return false;
        AccountedStream out(fileStream);
        const bool wrote = writer(out);
        out.flush();
        if (!wrote || out.anyWriteFailed() || fileStream.getStatus().failed())
            return false;
        expectedSize = out.contentSize();
    }
    // The final flush reports no short write, so the bytes on disk are counted.
    if (temporary.getFile().getSize() != expectedSize)
        return false;
    return temporary.moveOnto(target);
}
