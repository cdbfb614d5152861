#include "engine/RealtimePitchProcessor.h"

#include "engine/Vocoder.h"
#include "model/Project.h"

#include <cmath>
#include <limits>
#include <utility>

namespace
{
void passThrough(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
{
    if (&input != &output)
        output.makeCopyOf(input, true);
}
} // namespace

RealtimePitchProcessor::~RealtimePitchProcessor()
{
    cancelled.store(true);
    if (worker != nullptr && worker->joinable())
        worker->join();
}

//==============================================================================
void RealtimePitchProcessor::setProject(Project* newProject)
{
    {
        const juce::ScopedLock sl(lock);
        project = newProject;
    }
    invalidate();
}

void RealtimePitchProcessor::setVocoder(Vocoder* newVocoder)
{
    const juce::ScopedLock sl(lock);
    vocoder = newVocoder;
}

void RealtimePitchProcessor::bind(Project* newProject, Vocoder* newVocoder)
{
    {
        const juce::ScopedLock sl(lock);
        project = newProject;
        vocoder = newVocoder;
    }
    invalidate();
}

void RealtimePitchProcessor::prepareToPlay(double sampleRate, int)
{
    if (std::isfinite(sampleRate) && sampleRate >= 1.0 && sampleRate <= std::numeric_limits<int>::max())
        hostSampleRate.store(sampleRate);
    nextSample = 0;
    wasPlaying = false;
}

bool RealtimePitchProcessor::refreshIfRequested()
{
    if (! refreshRequested.exchange(false, std::memory_order_acq_rel))
        return false;
    invalidate();
    return true;
}

//==============================================================================
juce::AudioBuffer<float> RealtimePitchProcessor::convertToHostRate(const juce::AudioBuffer<float>& source, int sourceRate,
                                                                   double hostRate)
{
    // A rate that no int holds (NaN, infinite, huge) is no rate to convert to.
    if (sourceRate < 1 || ! (hostRate >= 1.0 && hostRate <= std::numeric_limits<int>::max()))
        return source;
    const int hostRateInt = static_cast<int>(hostRate);
    if (sourceRate == hostRateInt)
        return source;

    const double ratio = static_cast<double>(sourceRate) / hostRateInt;
    const auto oldLength = static_cast<juce::int64>(source.getNumSamples());
    const double newLengthExact = static_cast<double>(oldLength) / ratio;
    const int newLength = hostRateInt < 1 || ! std::isfinite(newLengthExact)
                              ? 0
                              : static_cast<int>(juce::jmin(newLengthExact, static_cast<double>(std::numeric_limits<int>::max())));

    juce::AudioBuffer<float> result(source.getNumChannels(), newLength);
    for (int ch = 0; ch < source.getNumChannels(); ++ch)
    {
        const float* x = source.getReadPointer(ch);
        float* y = result.getWritePointer(ch);
        for (int j = 0; j < newLength; ++j)
        {
            const double p = ratio * j;
            const auto i = static_cast<juce::int64>(p);
            if (i + 1 < oldLength)
                y[j] = static_cast<float>(x[i] + (static_cast<double>(x[i + 1]) - x[i]) * (p - static_cast<double>(i)));
            else if (i == oldLength - 1)
                y[j] = x[i];
            else
                y[j] = 0.0f;
        }
    }
    return result;
}

void RealtimePitchProcessor::invalidate()
{
    std::unique_ptr<juce::AudioBuffer<float>> fresh;
    try
    {
        const juce::ScopedLock sl(lock);
        if (project == nullptr || project->audioData.waveform.getNumChannels() == 0
            || project->audioData.waveform.getNumSamples() == 0)
        {
            ready.store(false);
            publishedShape.reset();
            return;
        }
        const auto& audio = project->audioData;
        const Shape shape { audio.waveform.getNumChannels(), audio.waveform.getNumSamples(), audio.sampleRate,
                            hostSampleRate.load(), audio.timelineOffsetSeconds };
        // While the new audio is built, audio of the same shape (an edit's previous render) keeps
        // playing: the listener hears the previous edit rather than the unedited input.
        if (! publishedShape.has_value() || ! (*publishedShape == shape))
        {
            ready.store(false);
            publishedShape.reset();
        }
        fresh = std::make_unique<juce::AudioBuffer<float>>(
            convertToHostRate(audio.waveform, audio.sampleRate, hostSampleRate.load()));
        publishedShape = shape;
    }
    catch (const std::bad_alloc&)
    {
        // No room for the converted take: the host's input keeps passing through.
        ready.store(false);
        const juce::ScopedLock sl(lock);
        publishedShape.reset();
        return;
    }

    publish(std::move(fresh));
}

void RealtimePitchProcessor::publish(std::unique_ptr<juce::AudioBuffer<float>> audio)
{
    {
        const juce::SpinLock::ScopedLockType sl(audioLock);
        playedAudio.store(audio.get());
        std::swap(renderedAudio, audio);
        ready.store(true);
    }
    // `audio` now holds the previous buffer: freed here, off the audio thread, once a block that
    // may still read it has ended (the count is odd while a block runs).
    const auto count = audioBlockCount.load();
    if ((count & 1u) != 0)
        while (audioBlockCount.load() == count)
            std::this_thread::yield();
}

//==============================================================================
bool RealtimePitchProcessor::hostSamplePosition(const juce::AudioPlayHead::PositionInfo& position, double sampleRate,
                                                juce::int64& samples) noexcept
{
    if (const auto timeInSamples = position.getTimeInSamples())
    {
        samples = *timeInSamples;
        return true;
    }
    if (const auto seconds = position.getTimeInSeconds())
    {
        const double exact = *seconds * sampleRate;
        if (std::isfinite(exact) && std::abs(exact) < 9.0e18)
        {
            samples = std::llround(exact);
            return true;
        }
    }
    return false;
}

bool RealtimePitchProcessor::processBlock(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                                          const juce::AudioPlayHead::PositionInfo* position)
{
    juce::int64 hostPosition = 0;
    const bool hasHostPosition = position != nullptr
        && hostSamplePosition(*position, hostSampleRate.load(std::memory_order_relaxed), hostPosition);

    if (! ready.load(std::memory_order_acquire))
    {
        passThrough(input, output);
        wasPlaying = false;
        return false;
    }

    const int blockSize = input.getNumSamples();
    juce::int64 start = 0;
    if (position != nullptr && position->getIsPlaying())
    {
        if (! hasHostPosition)
            start = wasPlaying ? nextSample : 0;
        else if (wasPlaying && std::abs(hostPosition - nextSample) <= continuityToleranceSamples(blockSize))
            start = nextSample; // host jitter: keep the stream continuous
        else
            start = hostPosition;
        nextSample = start + blockSize;
        wasPlaying = true;
    }
    else
    {
        start = hasHostPosition ? hostPosition : (wasPlaying ? nextSample : 0);
        wasPlaying = false;
    }

    // No lock: the buffer read here stays alive until this block has ended (see publish()).
    const BlockScope scope(audioBlockCount);
    const auto* rendered = playedAudio.load();
    const juce::int64 length = rendered != nullptr ? rendered->getNumSamples() : 0;
    if (length == 0 || start < 0 || start >= length)
    {
        passThrough(input, output);
        return false;
    }

    if (output.getNumSamples() != blockSize)
        output.setSize(output.getNumChannels(), blockSize, false, false, true);

    const int count = static_cast<int>(juce::jmin<juce::int64>(length - start, blockSize));
    const int renderedChannels = rendered->getNumChannels();
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
    {
        // A mono take goes to every output channel; otherwise channel by channel.
        const int source = renderedChannels == 1 ? 0 : ch;
        if (source >= renderedChannels)
        {
            output.clear(ch, 0, blockSize);
            continue;
        }
        output.copyFrom(ch, 0, *rendered, source, static_cast<int>(start), count);
        if (count < blockSize)
            output.clear(ch, count, blockSize - count);
    }
    return true;
}

//==============================================================================
void RealtimePitchProcessor::startComputation()
{
    cancelled.store(true);
    auto previous = std::move(worker);
    if (previous != nullptr && ! previous->joinable())
        previous.reset();
    cancelled.store(false);
    computing.store(true);
    worker = std::make_unique<std::thread>(
        [this, previous = std::move(previous)]() mutable
        {
            if (previous != nullptr)
                previous->join();
            if (cancelled.load())
                computing.store(false);
            else
                compute();
        });
}

void RealtimePitchProcessor::compute()
{
    try
    {
        std::vector<std::vector<float>> mel;
        std::vector<float> f0;
        int channels = 0;
        float volumeDb = 0.0f;
        Vocoder* voice = nullptr;
        {
            const juce::ScopedLock sl(lock);
            if (project == nullptr)
            {
                computing.store(false);
                return;
            }
            mel = project->audioData.melSpectrogram;
            channels = project->audioData.waveform.getNumChannels();
            volumeDb = project->volume;
            f0 = project->getAdjustedF0();
            voice = vocoder;
        }

        std::vector<float> samples;
        if (voice != nullptr && voice->isLoaded() && ! mel.empty() && ! f0.empty() && mel.size() == f0.size()
            && ! cancelled.load())
            samples = voice->infer(mel, f0);

        if (! cancelled.load() && ! samples.empty())
        {
            auto audio = std::make_unique<juce::AudioBuffer<float>>(juce::jmax(channels, 1), static_cast<int>(samples.size()));
            const float gain = volumeDb != 0.0f ? std::pow(10.0f, volumeDb / 20.0f) : 1.0f;
            for (int ch = 0; ch < audio->getNumChannels(); ++ch)
            {
                audio->copyFrom(ch, 0, samples.data(), static_cast<int>(samples.size()));
                if (gain != 1.0f)
                    audio->applyGain(ch, 0, audio->getNumSamples(), gain);
            }
            if (! cancelled.load())
            {
                {
                    const juce::ScopedLock sl(lock);
                    publishedShape.reset();
                }
                publish(std::move(audio));
            }
        }
    }
    catch (...)
    {
        // The previous audio stays in place.
    }
    computing.store(false);
}
