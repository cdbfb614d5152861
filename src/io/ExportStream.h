// Where exported files are written: through the checked replace, so the target changes only once
// the whole new file has arrived. Tests can put a wrapper between the writer and the file's stream
// (a stream that fails part-way) to prove that a failed export leaves the previous file untouched.
#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

class ExportStream
{
public:
    ExportStream() = delete;

    using Writer = std::function<bool(juce::OutputStream&)>;
    using Wrapper = std::function<std::unique_ptr<juce::OutputStream>(juce::OutputStream& fileStream)>;

    // Writes the target's new content through `writer`; false (target untouched) when it fails.
    static bool replace(const juce::File& target, const Writer& writer);

    // Hands every write on to a stream it does not own, for JUCE writers that delete their stream.
    class Borrowed final : public juce::OutputStream
    {
    public:
        explicit Borrowed(juce::OutputStream& target) : out(target) {}
        void flush() override { out.flush(); }
        bool setPosition(juce::int64 position) override { return out.setPosition(position); }
        juce::int64 getPosition() override { return out.getPosition(); }
        bool write(const void* data, size_t size) override { return out.write(data, size); }

    private:
        juce::OutputStream& out;
    };

    // While it lives, every export writes through the wrapper's stream.
    class ScopedWrapperForTesting
    {
    public:
        explicit ScopedWrapperForTesting(Wrapper wrapper);
        ~ScopedWrapperForTesting();
        ScopedWrapperForTesting(const ScopedWrapperForTesting&) = delete;
        ScopedWrapperForTesting& operator=(const ScopedWrapperForTesting&) = delete;
    };
};
