/*
 * Reads a file's size and modification time into one value and later compares it with a fresh
 * reading; anything that is not a readable regular file leaves the size at -1, which stands for
 * unknown.
 */
#include "model/FileStamp.h"

#if ! JUCE_WINDOWS
 #include <sys/stat.h>
#endif

FileStamp FileStamp::of(const juce::File& file)
{
    FileStamp stamp;
#if JUCE_WINDOWS
    if (file.existsAsFile())
    {
        stamp.size = file.getSize();
        stamp.modifiedNs = file.getLastModificationTime().toMilliseconds() * 1000000;
    }
#else
    // Whole seconds are too coarse: a take rewritten within a second keeps its size easily.
    struct stat info {};
    if (::stat(file.getFullPathName().toRawUTF8(), &info) == 0 && S_ISREG(info.st_mode))
    {
        stamp.size = static_cast<int64_t>(info.st_size);
       #if JUCE_MAC
        const auto& modified = info.st_mtimespec;
       #else
        const auto& modified = info.st_mtim;
       #endif
        stamp.modifiedNs = static_cast<int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    }
#endif
    return stamp;
}

bool FileStamp::matches(const juce::File& file) const
{
    // An unknown stamp matches nothing, not even a missing file, whose fresh stamp would be just
    // as unknown.
    return size >= 0 && *this == of(file);
}
