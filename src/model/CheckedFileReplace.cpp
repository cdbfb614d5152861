#include "model/CheckedFileReplace.h"

#include <algorithm>

namespace
{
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

    // Deletes the temporary file when it goes out of scope, unless it has replaced the target.
    juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);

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
    return temporary.overwriteTargetFileWithTemporary();
}
