#include "engine/AudioEngine.h"

#include "engine/JackConnectionWatch.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// Reports reach the message thread at about the rate of a screen refresh.
constexpr int reportIntervalMs = 10;

// The interpolator's input is gathered in pieces of this many samples at most.
constexpr int scratchSamples = 8192;

// A NaN or an infinity in a render or a take would stay in the interpolator's history and reach
// the device, which may turn it into full-scale noise: a block holding one is played from a copy
// where such samples are silent. Blocks the take already knows to be finite (searched on the
// worker that made them) are not searched again here.
SampleBlocks::BlockPtr playable(const SampleBlocks::BlockPtr& block, bool knownFinite)
{
    if (block == nullptr || knownFinite || SampleBlocks::isFinite(*block))
        return block;
    auto copy = std::make_shared<SampleBlocks::Block>(*block);
    for (auto& x : copy->samples)
        if (! std::isfinite(x))
            x = 0.0f;
    return copy;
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
    : scratch(static_cast<size_t>(scratchSamples)),
      positionState(std::make_shared<PositionUpdateState>()),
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
    return snapshot != nullptr ? snapshot->length : 0;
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

void AudioEngine::loadWaveform(const SampleBlocks& buffer, int sampleRate, bool keepPosition)
{
    if (sampleRate <= 0)
    {
        jassertfalse;
        return;
    }

    // Built before the lock is taken, so the audio thread keeps playing meanwhile. Blocks the
    // playing snapshot already holds at the same place were searched then.
    auto fresh = std::make_unique<Snapshot>();
    if (buffer.getNumChannels() > 0 && buffer.getNumSamples() > 0)
    {
        fresh->source = buffer.blocksOf(0);
        fresh->start = buffer.startOffset();
        fresh->length = buffer.getNumSamples();
        const bool aligned = snapshot != nullptr && snapshot->start == fresh->start;
        fresh->played.reserve(fresh->source.size());
        for (size_t i = 0; i < fresh->source.size(); ++i)
        {
            const bool known = aligned && i < snapshot->source.size() && snapshot->source[i] == fresh->source[i];
            fresh->played.push_back(known ? snapshot->played[i] : playable(fresh->source[i], buffer.isKnownFinite(0, i)));
        }
    }

    if (! keepPosition)
        playing.store(false);

    {
        const juce::SpinLock::ScopedLockType sl(lock);
        std::swap(snapshot, fresh);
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

    // The old snapshot, and any block only it held, is released here, off the audio thread.
    fresh.reset();

    clampLoopToBuffer(loadedLength());
}

void AudioEngine::updateWaveformRange(const SampleBlocks& source, int startSample, int numSamples)
{
    // Blocks outside the span are the loaded ones: the snapshot reuses them by pointer.
    juce::ignoreUnused(startSample, numSamples);
    loadWaveform(source, bufferSampleRate, true);
}

void AudioEngine::gather(const Snapshot& s, std::int64_t from, int count, float* dest) noexcept
{
    while (count > 0)
    {
        const std::int64_t p = s.start + from;
        const std::int64_t inBlock = p & (SampleBlocks::kBlockSize - 1);
        const int n = static_cast<int>(std::min<std::int64_t>(count, SampleBlocks::kBlockSize - inBlock));
        const auto index = static_cast<size_t>(p >> SampleBlocks::kBlockBits);
        const auto* block = index < s.played.size() ? s.played[index].get() : nullptr;
        if (block != nullptr)
            std::memcpy(dest, block->samples + inBlock, static_cast<size_t>(n) * sizeof(float));
        else
            std::fill_n(dest, n, 0.0f);
        dest += n;
        from += n;
        count -= n;
    }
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

    const std::int64_t n = snapshot->length;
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
    float* dest = out->getWritePointer(0, start);
    // Outputs per piece, so that the input they read fits the scratch.
    const int piece = std::max(1, static_cast<int>(static_cast<double>(scratchSamples - 8) / std::max(speedRatio, 1e-9)));
    int filled = 0;
    while (filled < count)
    {
        const auto available = t < limit ? static_cast<std::int64_t>(static_cast<double>(limit - t) / speedRatio) : 0;
        if (available > 0)
        {
            const int want = static_cast<int>(std::min<std::int64_t>({ available, count - filled, piece }));
            const auto reads = static_cast<std::int64_t>(static_cast<double>(want) * speedRatio) + 8;
            const int input = static_cast<int>(std::min<std::int64_t>({ limit - t, reads, scratchSamples }));
            gather(*snapshot, t, input, scratch.data());
            t += interpolator.process(speedRatio, scratch.data(), dest + filled, want, input, 0);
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
