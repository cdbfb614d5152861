/*
 * Plays a prepared take in place of the host's input, at the host's timeline position, and passes
 * the input through while none is ready. Audio arrives by three routes: invalidate converts the
 * project's waveform on the calling thread, invalidateFrom leaves a snapshot to a rebuild thread
 * whose result comes back through deliverRebuild, and compute renders with the vocoder on a thread
 * of its own. The routes meet in publish, which swaps the buffer without a lock on the audio
 * thread's side. A generation counter drops rebuilds that something newer has overtaken.
 */
#include "engine/RealtimePitchProcessor.h"

#include "engine/Vocoder.h"
#include "model/Project.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <limits>
#include <utility>

namespace
{
void passThrough(const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output)
{
    // A host may process in place, with one buffer as both input and output; then there is nothing
    // to copy. The flag asks JUCE to reuse the output's memory where it is large enough.
    if (&input != &output)
        output.makeCopyOf(input, true);
}
} // namespace

RealtimePitchProcessor::~RealtimePitchProcessor()
{
    // Closed first: a delivery that is running ends here and a queued one no longer starts, so
    // neither meets members that are being torn down.
    postedResults.close();
    {
        // Set under the mutex, so the worker cannot check its condition, miss the flag and then
        // sleep through the notification.
        const std::lock_guard<std::mutex> guard(rebuildMutex);
        rebuildStop = true;
    }
    rebuildWake.notify_all();
    if (rebuildWorker != nullptr && rebuildWorker->joinable())
        rebuildWorker->join();
    // The flag is looked at between the steps of a computation, so an inference in progress is
    // waited for in the join.
    cancelled.store(true);
    if (worker != nullptr && worker->joinable())
        worker->join();
}

//==============================================================================
void RealtimePitchProcessor::setProject(Project* newProject)
{
    {
        // The lock ends before invalidate() so that it is not held through publish(), which may
        // wait for an audio block.
        const juce::ScopedLock sl(lock);
        project = newProject;
    }
    invalidate();
}

void RealtimePitchProcessor::setVocoder(Vocoder* newVocoder)
{
    const juce::ScopedLock sl(lock);
    // Nothing is invalidated, since the converted waveform does not depend on the vocoder; the
    // next computation picks up the new one.
    vocoder = newVocoder;
}

void RealtimePitchProcessor::bind(Project* newProject, Vocoder* newVocoder)
{
    {
        // Both pointers change under one lock, so a computation starting meanwhile does not pair
        // the new project with the old vocoder.
        const juce::ScopedLock sl(lock);
        project = newProject;
        vocoder = newVocoder;
    }
    invalidate();
}

void RealtimePitchProcessor::bindInBackground(Project* newProject, Vocoder* newVocoder)
{
    {
        const juce::ScopedLock sl(lock);
        project = newProject;
        vocoder = newVocoder;
    }
    invalidateInBackground();
}

void RealtimePitchProcessor::prepareToPlay(double sampleRate, int)
{
    // A rate that is not finite or does not fit an int leaves the previous one in force. The
    // published audio is not converted here; that takes a rebuild.
    if (std::isfinite(sampleRate) && sampleRate >= 1.0 && sampleRate <= std::numeric_limits<int>::max())
        hostSampleRate.store(sampleRate);
    nextSample = 0;
    wasPlaying = false;
    lastHostOffsetKnown = false;
    fadeRemaining = 0;
}

bool RealtimePitchProcessor::refreshIfRequested()
{
    // The exchange takes the request before the rebuild, so one made during it stays set for the
    // next call, and several made before it cost one rebuild.
    if (! refreshRequested.exchange(false, std::memory_order_acq_rel))
        return false;
    invalidate();
    return true;
}

//==============================================================================
juce::AudioBuffer<float> RealtimePitchProcessor::convertToHostRate(juce::AudioBuffer<float> source, int sourceRate,
                                                                   double hostRate)
{
    // A rate that no int holds (NaN, infinite, huge) is no rate to convert to.
    if (sourceRate < 1 || ! (hostRate >= 1.0 && hostRate <= std::numeric_limits<int>::max()))
        return source;
    const int hostRateInt = static_cast<int>(hostRate);
    if (sourceRate == hostRateInt)
        return source;

    // Source samples per host sample. From 22050 to 44100 Hz it is 0.5, so 4 samples become 8:
    // output 3 reads position 1.5, midway between samples 1 and 2, and output 7 reads 3.5, past
    // the last pair, and repeats sample 3.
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

RealtimePitchProcessor::Shape RealtimePitchProcessor::shapeOf(const Project& source, double hostRate)
{
    const auto& audio = source.audioData;
    // These values decide where the audio sits on the timeline and how long it lasts; when they
    // are equal, old audio can go on playing in its place until the new buffer arrives.
    return { audio.waveform.getNumChannels(), audio.waveform.getNumSamples(), audio.sampleRate, hostRate,
             audio.timelineOffsetSeconds };
}

bool RealtimePitchProcessor::isBoundTo(const Project* candidate) const
{
    const juce::ScopedLock sl(lock);
    return project == candidate;
}

void RealtimePitchProcessor::invalidate()
{
    // A rebuild from a snapshot asked for earlier is older than this one.
    ++rebuildGeneration;
    pendingRebuild.store(0);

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
        const Shape shape = shapeOf(*project, hostSampleRate.load());
        // While the new audio is built, audio of the same shape (an edit's previous render) keeps
        // playing: the listener hears the previous edit rather than the unedited input.
        if (! publishedShape.has_value() || ! (*publishedShape == shape))
        {
            ready.store(false);
            publishedShape.reset();
        }
        // Converted with the lock held, because the waveform is read straight from the project.
        fresh = std::make_unique<juce::AudioBuffer<float>>(
            convertToHostRate(audio.waveform.toBuffer(), audio.sampleRate, hostSampleRate.load()));
        publishedShape = shape;
    }
    catch (const std::bad_alloc&)
    {
        // No room for the converted take: the host's input keeps passing through.
        ready.store(false);
        // Leaving the try block released its lock, so it is taken again for the shape.
        const juce::ScopedLock sl(lock);
        publishedShape.reset();
        return;
    }

    publish(std::move(fresh));
}

void RealtimePitchProcessor::invalidateInBackground()
{
    // The rebuild reads only the waveform, its rate and its place; the rest of the project stays.
    std::shared_ptr<Project> source;
    try
    {
        const juce::ScopedLock sl(lock);
        if (project != nullptr)
        {
            source = std::make_shared<Project>();
            source->audioData.waveform = project->audioData.waveform;
            source->audioData.sampleRate = project->audioData.sampleRate;
            source->audioData.timelineOffsetSeconds = project->audioData.timelineOffsetSeconds;
        }
    }
    catch (const std::bad_alloc&)
    {
        source.reset();
    }
    // Without a project, or without memory for the copy, the work falls to invalidate(), which
    // lets the input pass for a missing project and otherwise tries the conversion on this thread.
    if (source == nullptr)
        invalidate();
    else
        invalidateFrom(std::move(source));
}

void RealtimePitchProcessor::invalidateFrom(std::shared_ptr<const Project> snapshot)
{
    if (snapshot == nullptr || snapshot->audioData.waveform.getNumChannels() == 0
        || snapshot->audioData.waveform.getNumSamples() == 0)
    {
        // An empty snapshot gives the worker nothing to convert; the bound project is read afresh
        // instead.
        invalidate();
        return;
    }

    // The number ties a result to its request: once request 6 follows request 5, the worker or the
    // delivery finds the counter at 6 and drops 5.
    const auto generation = ++rebuildGeneration;
    pendingRebuild.store(generation);
    {
        // Audio of another shape would play at the wrong place: the input passes until the swap.
        const juce::ScopedLock sl(lock);
        if (! publishedShape.has_value() || ! (*publishedShape == shapeOf(*snapshot, hostSampleRate.load())))
        {
            ready.store(false);
            publishedShape.reset();
        }
    }
    {
        const std::lock_guard<std::mutex> guard(rebuildMutex);
        // There is a single slot, so a newer snapshot replaces one the worker has not picked up.
        // The thread is created at the first request, under the same mutex, and then serves the
        // later ones.
        rebuildRequest = RebuildRequest { std::move(snapshot), generation };
        if (rebuildWorker == nullptr)
            rebuildWorker = std::make_unique<std::thread>([this] { runRebuildWorker(); });
    }
    rebuildWake.notify_one();
}

void RealtimePitchProcessor::runRebuildWorker()
{
    for (;;)
    {
        RebuildRequest request;
        {
            std::unique_lock<std::mutex> guard(rebuildMutex);
            // The condition also covers a request made before the wait began. Stop is tested
            // first, so a request still in the slot at shutdown is left undone.
            rebuildWake.wait(guard, [this] { return rebuildStop || rebuildRequest.has_value(); });
            if (rebuildStop)
                return;
            request = std::move(*rebuildRequest);
            rebuildRequest.reset();
        }
        if (request.generation != rebuildGeneration.load())
            continue; // already superseded
        if (rebuildHook)
            rebuildHook();

        // Read once, so that the shape and the conversion agree on the rate even if the host
        // changes it meanwhile; deliverRebuild compares it with the current one.
        const double rate = hostSampleRate.load();
        const Shape shape = shapeOf(*request.snapshot, rate);
        std::unique_ptr<juce::AudioBuffer<float>> audio;
        try
        {
            audio = std::make_unique<juce::AudioBuffer<float>>(
                convertToHostRate(request.snapshot->audioData.waveform.toBuffer(), request.snapshot->audioData.sampleRate, rate));
        }
        catch (const std::bad_alloc&)
        {
            audio.reset(); // delivered as a failure: the input passes rather than stale audio of another shape
        }
        request.snapshot.reset();

        auto* messageManager = juce::MessageManager::getInstanceWithoutCreating();
        if (messageManager == nullptr)
        {
            // Without a message loop to post to, the swap is made on this worker thread.
            deliverRebuild(request.generation, std::move(audio), shape);
        }
        else
        {
            // std::function needs a copyable callable, which a captured unique_ptr would prevent;
            // the shared pointer around it makes the lambda copyable.
            auto result = std::make_shared<std::unique_ptr<juce::AudioBuffer<float>>>(std::move(audio));
            postedResults.post([this, generation = request.generation, result, shape]
                               { deliverRebuild(generation, std::move(*result), shape); });
        }
        ++rebuildsHandedOn;
    }
}

void RealtimePitchProcessor::deliverRebuild(juce::uint64 generation, std::unique_ptr<juce::AudioBuffer<float>> audio,
                                            const Shape& shape)
{
    // Only the newest rebuild's audio is swapped in; an older one is freed here.
    if (generation != rebuildGeneration.load())
        return;
    // Clears the pending number only if it is still this one, so a newer request's number
    // survives. A copy is passed because a failed exchange overwrites it.
    auto expected = generation;
    pendingRebuild.compare_exchange_strong(expected, 0);
    if (audio == nullptr)
    {
        // No memory for it: rebuild from the project itself (which lets the input pass if it fails).
        invalidate();
        return;
    }
    if (shape.hostRate != hostSampleRate.load())
    {
        // The host rate changed meanwhile: converted again, off this thread too.
        invalidateInBackground();
        return;
    }
    {
        const juce::ScopedLock sl(lock);
        publishedShape = shape;
    }
    publish(std::move(audio));
}

void RealtimePitchProcessor::publish(std::unique_ptr<juce::AudioBuffer<float>> audio)
{
    {
        // Keeps publishing threads apart, such as a computation and the message thread; the audio
        // thread does not take it. The pointer is stored before ready, so a block that sees ready
        // finds a buffer.
        const juce::SpinLock::ScopedLockType sl(audioLock);
        playedAudio.store(audio.get());
        std::swap(renderedAudio, audio);
        ready.store(true);
    }
    // `audio` now holds the previous buffer: freed here, off the audio thread, once a block that
    // may still read it has ended (the count is odd while a block runs).
    const auto count = audioBlockCount.load();
    // A change of the count is enough, since a block that starts later loads the new pointer: at 7
    // the loop ends with 8, and at 8 no block was running and nothing is waited for.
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
        // The bound lies just under the largest 64-bit integer, about 9.22e18, so the rounding
        // cannot overflow. At 44100 Hz, 1.5 s gives sample 66150.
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

    // The stream state is reset with the pass-through, so when audio becomes ready again the take
    // starts from the host's position instead of a stale nextSample.
    if (! ready.load(std::memory_order_acquire))
    {
        passThrough(input, output);
        wasPlaying = false;
        lastHostOffsetKnown = false;
        return false;
    }

    const int blockSize = input.getNumSamples();
    juce::int64 start = 0;
    if (position != nullptr && position->getIsPlaying())
    {
        // Say the stream expects 1000, the host reports 1100, and 100 is within tolerance: 1000 is
        // played and 100 remembered. With 512-sample blocks the next pair is 1512 and 1612; the
        // same offset again means a real move, so playback jumps to 1612. Had the host reported
        // 1512, the offset would be 0 and the stream would simply go on.
        const juce::int64 offset = hostPosition - nextSample;
        // One block off is jitter; a host that goes on from where it moved has moved, however
        // little: kept as jitter, the take would play that far off the timeline until the stop.
        const bool keptMove = lastHostOffsetKnown && offset != 0 && offset == lastHostOffset;
        if (! hasHostPosition)
            start = wasPlaying ? nextSample : 0;
        else if (wasPlaying && ! keptMove && std::abs(offset) <= continuityToleranceSamples(blockSize))
            start = nextSample; // host jitter: keep the stream continuous
        else
            start = hostPosition;
        lastHostOffsetKnown = hasHostPosition;
        // Zero when the host was followed, the tolerated offset when the stream was kept.
        lastHostOffset = hostPosition - start;
        // A locate while playing: the stream that was playing fades out under the new one.
        if (wasPlaying && start != nextSample)
        {
            fadeOutFrom = nextSample;
            fadeLength = fadeSamplesAt(hostSampleRate.load(std::memory_order_relaxed));
            fadeRemaining = fadeLength;
        }
        // Advances by the full block even where the take ends inside it, to stay comparable with
        // the host's next position.
        nextSample = start + blockSize;
        wasPlaying = true;
    }
    else
    {
        // Without a host position, the first stopped block goes on from the stream's place, and
        // the ones after it read from the start.
        start = hasHostPosition ? hostPosition : (wasPlaying ? nextSample : 0);
        wasPlaying = false;
        lastHostOffsetKnown = false;
        fadeRemaining = 0;
    }

    // No lock: the buffer read here stays alive until this block has ended (see publish()).
    const BlockScope scope(audioBlockCount);
    // Loaded after the scope has raised the count. The other way round, publish() could see an
    // even count and free the buffer between this load and its use.
    const auto* rendered = playedAudio.load();
    const juce::int64 length = rendered != nullptr ? rendered->getNumSamples() : 0;
    // A position before the take or past its end gets the input, and a fade still under way is
    // dropped, as there is no take in the output to blend with.
    if (length == 0 || start < 0 || start >= length)
    {
        passThrough(input, output);
        fadeRemaining = 0;
        return false;
    }

    // Not reached when input and output are one buffer, whose sizes agree; that matters because
    // the resize does not preserve the contents.
    if (output.getNumSamples() != blockSize)
        output.setSize(output.getNumChannels(), blockSize, false, false, true);

    // With a take of 1000 samples, a start of 900 and a block of 512, 100 samples are copied and
    // the other 412 cleared.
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
    crossfadeFromPreviousStream(*rendered, output, blockSize);
    return true;
}

void RealtimePitchProcessor::crossfadeFromPreviousStream(const juce::AudioBuffer<float>& rendered,
                                                         juce::AudioBuffer<float>& output, int blockSize) noexcept
{
    if (fadeRemaining <= 0)
        return;
    // A fade may span blocks: with a length of 400 and blocks of 256, the first block covers 256
    // samples and the second the remaining 144.
    const int n = juce::jmin(fadeRemaining, blockSize);
    const int done = fadeLength - fadeRemaining;
    const juce::int64 length = rendered.getNumSamples();
    const int renderedChannels = rendered.getNumChannels();
    for (int ch = 0; ch < output.getNumChannels(); ++ch)
    {
        const int source = renderedChannels == 1 ? 0 : ch;
        float* out = output.getWritePointer(ch);
        const float* previous = source < renderedChannels ? rendered.getReadPointer(source) : nullptr;
        for (int i = 0; i < n; ++i)
        {
            // The new stream's weight rises in equal steps without touching 0 or 1: for a fade
            // length of 99 it runs from 0.01 to 0.99, and the old stream gets the rest.
            const float in = static_cast<float>(done + i + 1) / static_cast<float>(fadeLength + 1);
            const juce::int64 at = fadeOutFrom + i;
            // Where the old stream runs off either end of the take, or the take lacks this
            // channel, it counts as silence.
            const float old = previous != nullptr && at >= 0 && at < length ? previous[at] : 0.0f;
            out[i] = old * (1.0f - in) + out[i] * in;
        }
    }
    fadeOutFrom += n;
    fadeRemaining -= n;
}

//==============================================================================
void RealtimePitchProcessor::startComputation()
{
    cancelled.store(true);
    // The old thread moves into the new one, which joins it before computing. This call therefore
    // does not wait, and two computations do not overlap.
    auto previous = std::move(worker);
    if (previous != nullptr && ! previous->joinable())
        previous.reset();
    cancelled.store(false);
    computing.store(true);
    worker = std::make_unique<std::thread>(
        [this, previous = std::move(previous)]() mutable
        {
            // Joined even if this computation is cancelled, because destroying a joinable
            // std::thread ends the program. Joining the newest worker thus waits for its
            // predecessors too.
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
            // The inputs are copied under the lock so that the inference can run without it. The
            // vocoder is borrowed, not copied, and has to outlive the computation that took it.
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
        // The mel frames and the pitch values must match one to one; if the counts differ or an
        // input is missing, samples stays empty and the audio in place goes on playing.
        if (voice != nullptr && voice->isLoaded() && ! mel.empty() && ! f0.empty() && mel.size() == f0.size()
            && ! cancelled.load())
            samples = voice->infer(mel, f0);

        if (! cancelled.load() && ! samples.empty())
        {
            auto audio = std::make_unique<juce::AudioBuffer<float>>(juce::jmax(channels, 1), static_cast<int>(samples.size()));
            // Decibels to a linear factor: -20 dB gives 0.1, and 0 dB skips the multiplication.
            // The single rendered voice is copied to as many channels as the take has, at least
            // one.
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
                    // Rendered audio carries no shape, so a later invalidation does not take it
                    // for a matching take and lets the input pass until its own buffer is in.
                    publishedShape.reset();
                }
                // A rebuild from a snapshot asked for earlier must not replace the rendered voice.
                ++rebuildGeneration;
                pendingRebuild.store(0);
                publish(std::move(audio));
            }
        }
    }
    catch (...)
    {
        // The previous audio stays in place.
    }
    // Reached after an exception as well, so a failed render does not leave the processor marked
    // as computing.
    computing.store(false);
}
