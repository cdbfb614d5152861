/*
 * Runs an export's writer inside the checked file replace, on the file's own stream or, while a
 * test wrapper is set, on the stream that wrapper returns.
 */
#include "io/ExportStream.h"

#include "model/CheckedFileReplace.h"

#include <mutex>

namespace
{
std::mutex wrapperMutex;
ExportStream::Wrapper testWrapper;

ExportStream::Wrapper currentWrapper()
{
    const std::lock_guard<std::mutex> lock(wrapperMutex);
    return testWrapper;
}
} // namespace

bool ExportStream::replace(const juce::File& target, const Writer& writer)
{
    // Working on a copy means the mutex is not held while the writer runs.
    const auto wrapper = currentWrapper();
    return CheckedFileReplace::replaceWith(target, [&](juce::OutputStream& out) {
        if (!wrapper)
            return writer(out);
        auto wrapped = wrapper(out);
        // A wrapper that returns no stream counts as a failed write.
        return wrapped != nullptr && writer(*wrapped);
    });
}

ExportStream::ScopedWrapperForTesting::ScopedWrapperForTesting(Wrapper wrapper)
{
    const std::lock_guard<std::mutex> lock(wrapperMutex);
    testWrapper = std::move(wrapper);
}

ExportStream::ScopedWrapperForTesting::~ScopedWrapperForTesting()
{
    const std::lock_guard<std::mutex> lock(wrapperMutex);
    testWrapper = nullptr;
}
