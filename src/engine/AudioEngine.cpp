#include "engine/AudioEngine.h"

#include "engine/JackConnectionWatch.h"

#include <algorithm>
#include <cmath>

namespace
{
// Reports reach the message thread at about the rate of a screen refresh.
constexpr int reportIntervalMs = 10;

// A NaN or an infinity in a render or a take would stay in the interpolator's history and reach
// the device, which may turn it into full-scale noise: such samples play as silence.
void silenceNonFinite(juce::AudioBuffer<float>& buffer, int start, int end)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
    {
        auto* x = buffer.getWritePointer(ch);
        for (int i = start; i < end; ++i)
            if (! std::isfinite(x[i]))
                x[i] = 0.0f;
    }
}
} // namespace

// Turns what the audio thread left in atomics into callbacks on the message thread.
class AudioEngine::ReportTimer : private juce::Timer
{
public:
    explicit ReportTimer(AudioEngine& e) : engine(e) {}
    ~ReportTimer() override { stopTimer(); }

    void start()
    {
        if (! isTimerRunning())
            startTimer(reportIntervalMs);
    }

private:
    void timerCallback() override { engine.deliverReports(); }

    AudioEngine& engine;
};

AudioEngine::AudioEngine()
    : positionState(std::make_shared<PositionUpdateState>()),
      reportTimer(std::make_unique<ReportTimer>(*this))
{
}

AudioEngine::~AudioEngine()
{
    shutdownAudio();
    reportTimer.reset();
}

void AudioEngine::initializeAudio()
{
    deviceManager.initialiseWithDefaultDevices(0, 2);
    deviceManager.addAudioCallback(&sourcePlayer);
    sourcePlayer.setSource(this);
    jackWatch = std::make_unique<JackConnectionWatch>(deviceManager);
}

void AudioEngine::shutdownAudio()
{
    jackWatch.reset();
    sourcePlayer.setSource(nullptr);
    deviceManager.removeAudioCallback(&sourcePlayer);
    deviceManager.closeAudioDevice();
}

void AudioEngine::prepareToPlay(int, double sampleRate)
{
    // Called while the device is not calling back, so waiting for the lock costs nothing.
    const juce::SpinLock::ScopedLockType sl(lock);
    deviceSampleRate.store(sampleRate);
    speedRatio = sampleRate > 0.0 ? static_cast<double>(bufferSampleRate) / sampleRate : 1.0;
    interpolator.reset();
}

std::int64_t AudioEngine::loadedLength() const noexcept
{
    return audioBuffer != nullptr && audioBuffer->getNumChannels() > 0 ? audioBuffer->getNumSamples() : 0;
}

std::int64_t AudioEngine::secondsToSample(double seconds) const
{
    if (std::isnan(seconds))
        return 0;
    const auto n = static_cast<double>(loadedLength());
    return static_cast<std::int64_t>(juce::jlimit(0.0, n, seconds * static_cast<double>(bufferSampleRate)));
}

void AudioEngine::clampLoopToBuffer(std::int64_t numSamples)
{
    if (! loopEnabled.load())
        return;
    const auto begin = juce::jlimit<std::int64_t>(0, numSamples, loopBeginSample.load());
    const auto end = juce::jlimit<std::int64_t>(0, numSamples, loopEndSample.load());
    loopBeginSample.store(begin);
    loopEndSample.store(end);
    if (end <= begin)
        loopEnabled.store(false);
}

void AudioEngine::loadWaveform(const juce::AudioBuffer<float>& buffer, int sampleRate, bool keepPosition)
{
    if (sampleRate <= 0)
    {
        jassertfalse;
        return;
    }

    // The copy is made before the lock is taken, so the audio thread keeps playing meanwhile.
    auto fresh = std::make_unique<Buffer>(buffer);
    silenceNonFinite(*fresh, 0, fresh->getNumSamples());

    if (! keepPosition)
        playing.store(false);

    {
        const juce::SpinLock::ScopedLockType sl(lock);
        std::swap(audioBuffer, fresh);
        bufferSampleRate = sampleRate;
        const auto deviceRate = deviceSampleRate.load();
        speedRatio = deviceRate > 0.0 ? static_cast<double>(sampleRate) / deviceRate : 1.0;
        // Playing on from the same sample, the interpolator's history is what was just played:
        // emptying it would drop two samples to silence, a click at every reload.
        if (! keepPosition)
        {
            positionSamples.store(0);
            interpolator.reset();
        }
    }

    // The spare no longer matches what is played; both old buffers go here, off the audio thread.
    spareBuffer.reset();
    fresh.reset();

    clampLoopToBuffer(loadedLength());
}

void AudioEngine::updateWaveformRange(const juce::AudioBuffer<float>& source, int startSample, int numSamples)
{
    if (audioBuffer == nullptr || source.getNumSamples() != audioBuffer->getNumSamples()
        || source.getNumChannels() != audioBuffer->getNumChannels())
    {
        loadWaveform(source, bufferSampleRate, true);
        return;
    }

    const int total = source.getNumSamples();
    const int start = juce::jlimit(0, total, startSample);
    const int end = static_cast<int>(juce::jlimit<std::int64_t>(start, total, static_cast<std::int64_t>(startSample) + numSamples));

    auto copySpan = [](Buffer& dest, const Buffer& from, int begin, int finish) {
        for (int ch = 0; ch < dest.getNumChannels(); ++ch)
            if (finish > begin)
                juce::FloatVectorOperations::copy(dest.getWritePointer(ch, begin), from.getReadPointer(ch, begin), finish - begin);
    };

    // The audio thread only reads the played buffer, so reading it here needs no lock.
    if (spareBuffer == nullptr || spareBuffer->getNumSamples() != total
        || spareBuffer->getNumChannels() != audioBuffer->getNumChannels())
        spareBuffer = std::make_unique<Buffer>(*audioBuffer);
    else
        copySpan(*spareBuffer, *audioBuffer, spareStaleStart, spareStaleEnd);

    copySpan(*spareBuffer, source, start, end);
    silenceNonFinite(*spareBuffer, start, end);

    {
        // The position and the samples around it stay: so does the interpolator's history.
        const juce::SpinLock::ScopedLockType sl(lock);
        std::swap(audioBuffer, spareBuffer);
    }

    spareStaleStart = start;
    spareStaleEnd = end;
}

void AudioEngine::play()
{
    if (loadedLength() > 0)
        playing.store(true);
}

void AudioEngine::pause()
{
    playing.store(false);
}

void AudioEngine::stop()
{
    playing.store(false);
    const juce::SpinLock::ScopedLockType sl(lock);
    positionSamples.store(0);
    interpolator.reset();
}

void AudioEngine::seek(double seconds)
{
    const auto target = secondsToSample(seconds);
    const juce::SpinLock::ScopedLockType sl(lock);
    positionSamples.store(target);
    interpolator.reset();
}

void AudioEngine::setLoopRange(double startSeconds, double endSeconds)
{
    const auto begin = secondsToSample(std::min(startSeconds, endSeconds));
    const auto end = secondsToSample(std::max(startSeconds, endSeconds));
    const juce::SpinLock::ScopedLockType sl(lock);
    loopBeginSample.store(begin);
    loopEndSample.store(end);
    loopEnabled.store(end > begin);
}

void AudioEngine::setLoopEnabled(bool shouldBeEnabled)
{
    loopEnabled.store(shouldBeEnabled && loopEndSample.load() > loopBeginSample.load());
}

void AudioEngine::clearLoopRange()
{
    loopEnabled.store(false);
    loopBeginSample.store(0);
    loopEndSample.store(0);
}

double AudioEngine::getPosition() const
{
    return static_cast<double>(positionSamples.load()) / static_cast<double>(bufferSampleRate);
}

double AudioEngine::getDuration() const
{
    const auto n = loadedLength();
    return n > 0 ? static_cast<double>(n) / static_cast<double>(bufferSampleRate) : 0.0;
}

void AudioEngine::setVolumeDb(float dB)
{
    if (std::isnan(dB))
        return;
    gain.store(juce::Decibels::decibelsToGain(juce::jlimit(-12.0f, 12.0f, dB), -1000.0f));
}

float AudioEngine::getVolumeDb() const
{
    const auto g = gain.load();
    if (g <= 0.0f)
        return -60.0f;
    return std::max(20.0f * std::log10(g), -60.0f);
}

void AudioEngine::setPositionCallback(std::function<void(double)> callback)
{
    const bool set = static_cast<bool>(callback);
    std::atomic_store(&positionCallback, set ? std::make_shared<std::function<void(double)>>(std::move(callback)) : nullptr);
    hasPositionCallback.store(set);
    startReportTimer();
}

void AudioEngine::setFinishCallback(std::function<void()> callback)
{
    const bool set = static_cast<bool>(callback);
    std::atomic_store(&finishCallback, set ? std::make_shared<std::function<void()>>(std::move(callback)) : nullptr);
    hasFinishCallback.store(set);
    startReportTimer();
}

void AudioEngine::startReportTimer()
{
    if (juce::MessageManager::getInstanceWithoutCreating() != nullptr)
        reportTimer->start();
}

void AudioEngine::deliverReports()
{
    // Everything is gathered first: a callback may destroy this engine.
    const auto reached = endsReached.load();
    const auto finishes = reached - endsDelivered;
    endsDelivered = reached;
    const bool hasPosition = positionState->pending.exchange(false);
    const double seconds = positionState->positionSeconds.load();
    const auto onFinish = std::atomic_load(&finishCallback);
    const auto onPosition = std::atomic_load(&positionCallback);

    if (onFinish != nullptr)
        for (std::uint32_t i = 0; i < finishes; ++i)
            (*onFinish)();
    if (hasPosition && onPosition != nullptr)
        (*onPosition)(seconds);
}

void AudioEngine::getNextAudioBlock(const juce::AudioSourceChannelInfo& info)
{
    auto* out = info.buffer;
    const int start = info.startSample;
    const int count = info.numSamples;
    if (out == nullptr || count <= 0 || out->getNumChannels() == 0)
        return;

    if (! playing.load())
    {
        info.clearActiveBufferRegion();
        return;
    }

    const juce::SpinLock::ScopedTryLockType sl(lock);
    if (! sl.isLocked() || loadedLength() == 0)
    {
        info.clearActiveBufferRegion();
        return;
    }

    auto reachEnd = [this] {
        playing.store(false);
        positionSamples.store(0);
        interpolator.reset();
        if (hasFinishCallback.load())
            endsReached.fetch_add(1);
    };

    const std::int64_t n = audioBuffer->getNumSamples();
    std::int64_t t = positionSamples.load();
    const auto s = juce::jlimit<std::int64_t>(0, n, loopBeginSample.load());
    const auto e = juce::jlimit<std::int64_t>(0, n, loopEndSample.load());
    const bool looping = loopEnabled.load() && e > s;

    if (! looping && t >= n)
    {
        info.clearActiveBufferRegion();
        reachEnd();
        return;
    }

    info.clearActiveBufferRegion();
    if (looping && t >= e)
    {
        interpolator.reset();
        t = s;
    }

    const std::int64_t limit = looping ? e : n;
    const float* input = audioBuffer->getReadPointer(0);
    float* dest = out->getWritePointer(0, start);
    int filled = 0;
    while (filled < count)
    {
        const auto available = t < limit ? static_cast<std::int64_t>(static_cast<double>(limit - t) / speedRatio) : 0;
        if (available > 0)
        {
            const int want = static_cast<int>(std::min<std::int64_t>(available, count - filled));
            t += interpolator.process(speedRatio, input + t, dest + filled, want, static_cast<int>(limit - t), 0);
            filled += want;
            if (looping && t >= e)
            {
                interpolator.reset();
                t = s;
            }
        }
        else if (looping && t != s)
        {
            interpolator.reset();
            t = s;
        }
        else
        {
            // The end of the buffer, or a loop too short to yield one sample: the rest stays silent.
            break;
        }
    }

    const auto g = gain.load();
    if (std::abs(g - 1.0f) > 0.0001f)
        juce::FloatVectorOperations::multiply(dest, g, count);

    positionSamples.store(t);
    for (int ch = 1; ch < out->getNumChannels(); ++ch)
        juce::FloatVectorOperations::copy(out->getWritePointer(ch, start), dest, count);

    if (! looping && filled < count)
        reachEnd();

    if (hasPositionCallback.load())
    {
        positionState->positionSeconds.store(static_cast<double>(positionSamples.load()) / static_cast<double>(bufferSampleRate));
        positionState->pending.store(true);
    }
}
