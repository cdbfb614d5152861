/*
 * Holds the model's working parts: content notifications that are only recorded, a region's start
 * as a sample position, and a reader serving a source's in-memory buffer. A reader copies the
 * source's format and enters itself in the source's shared reader list, through which the host
 * side later switches its access or cuts it off. The list's mutex guards membership, while each
 * reader's own lock guards its source pointer and access flag against reads on other threads.
 */
#include "platform/AraStandInModel.h"

#include <algorithm>
#include <atomic>
#include <cmath>

namespace ara
{
ARAAudioModification::ARAAudioModification(ARAAudioSource* source, ARAAudioModificationHostRef,
                                           const ARAAudioModification*)
    : audioSource(source)
{
}

void ARAAudioModification::notifyContentChanged(ARAContentUpdateScopes scopes, bool notifyARAHost)
{
    notifications.push_back({ scopes.getFlags(), notifyARAHost });
}

int64_t ARAPlaybackRegion::getStartInAudioModificationSamples() const noexcept
{
    const auto* source = audioModification != nullptr ? audioModification->getAudioSource() : nullptr;
    const double rate = source != nullptr ? source->getSampleRate() : 0.0;
    // Halves round upwards, also below zero: 2.5 samples give 3 and -2.5 give -2. Without a
    // modification or source the rate is 0, and so is the result.
    return static_cast<int64_t>(std::floor(properties.startInModificationTime * rate + 0.5));
}

void ARAPlaybackRegion::notifyContentChanged(ARAContentUpdateScopes scopes, bool notifyARAHost)
{
    notifications.push_back({ scopes.getFlags(), notifyARAHost });
}

namespace
{
// Shared by all readers in the process, and atomic because reads may run on other threads.
std::atomic<bool> readsFail { false };
}

ARAAudioSourceReader::ARAAudioSourceReader(ARAAudioSource* audioSource)
    : juce::AudioFormatReader(nullptr, "ARAAudioSourceReader"), source(audioSource)
{
    // Makes the int channel pointers passed to readSamples() carry floats.
    usesFloatingPointData = true;
    if (source != nullptr)
    {
        sampleRate = source->getSampleRate();
        // A negative count would wrap to a huge unsigned value.
        numChannels = static_cast<unsigned int>(juce::jmax(0, source->getChannelCount()));
        lengthInSamples = source->getSampleCount();
        bitsPerSample = 32;
        beforeEachRead = source->properties.beforeEachRead;
        registry = source->readers;
        const std::lock_guard<std::mutex> guard(registry->lock);
        // Read under the same lock as joining the list, so an access change made under that lock
        // can't fall between the two.
        hostReader = source->isSampleAccessEnabled();
        registry->list.push_back(this);
    }
}

ARAAudioSourceReader::~ARAAudioSourceReader()
{
    // Null when the reader was built without a source, so it never joined a list.
    if (registry == nullptr)
        return;
    const std::lock_guard<std::mutex> guard(registry->lock);
    auto& list = registry->list;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void ARAAudioSourceReader::setSampleAccess(bool enabled)
{
    const juce::ScopedWriteLock writing(lock);
    // After invalidate() the source is null, so enabling access can't revive the reader.
    hostReader = enabled && source != nullptr;
}

void ARAAudioSourceReader::invalidate()
{
    const juce::ScopedWriteLock writing(lock);
    hostReader = false;
    source = nullptr;
}

void ARAAudioSourceReader::setReadsFailForTesting(bool fail) noexcept
{
    readsFail.store(fail);
}

bool ARAAudioSourceReader::readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer,
                                       juce::int64 startSampleInFile, int numSamples)
{
    // Runs before the lock is tried, so a host edit isn't held up while this call blocks.
    if (beforeEachRead)
        beforeEachRead();
    // A read meeting a change (another thread holding the lock to write) fails, as JUCE's does.
    const juce::ScopedTryReadLock reading(lock);
    // A failed read leaves the destination as it was.
    if (!reading.isLocked() || source == nullptr || !hostReader || readsFail.load())
        return false;

    const auto* samples = source->properties.samples.get();
    const int available = samples != nullptr ? samples->getNumSamples() : 0;
    for (int c = 0; c < numDestChannels; ++c)
    {
        auto* dest = reinterpret_cast<float*>(destSamples[c]);
        if (dest == nullptr)
            continue;
        dest += startOffsetInDestBuffer;
        const bool hasChannel = samples != nullptr && c < samples->getNumChannels();
        for (int i = 0; i < numSamples; ++i)
        {
            const auto pos = startSampleInFile + i;
            // Bounded by the buffer, not the declared length: reading 8 samples from 96 of a
            // 100-sample buffer copies four and zeroes four, and still succeeds.
            dest[i] = (hasChannel && pos >= 0 && pos < available) ? samples->getSample(c, static_cast<int>(pos)) : 0.0f;
        }
    }
    return true;
}
} // namespace ara
