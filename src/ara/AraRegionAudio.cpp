/*
 * Maps a timeline block onto a region and brings in the matching samples, either read from the
 * source or added from processed audio. Both paths first find the overlap with computeSpan(), then
 * copy directly when the rates match or resample in pieces that fit the scratch. With a resampling
 * state, continueOrReset() decides whether a block carries on from the last one, and the end of
 * each successful resampling pass records where the next block has to start. Without a state, each
 * call uses its own interpolators and scratch.
 */
#include "ara/AraRegionAudio.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace
{
// Input samples read past what the ratio asks for, for the interpolator's reach.
constexpr int interpolatorMargin = 16;
// No resampling scratch grows past this many samples a channel: a span that needs more input is
// resampled in pieces.
constexpr int maxInputScratchSamples = 1 << 18;

// Input samples that `outputs` samples at `ratio` read; in double, so no ratio overflows an int.
double inputSamplesFor(double ratio, int outputs)
{
    // At ratio 2, 512 outputs need 1024 + 16 = 1040 input samples.
    return std::ceil(ratio * outputs) + interpolatorMargin;
}

// The input samples one read of a span takes: all it needs up to what the scratch can hold
// (`room`: a reserved scratch's size, else the cap).
int inputSamplesPerRead(double ratio, int outputs, int room)
{
    // The limit is applied while the value is still a double, so the cast cannot overflow.
    return static_cast<int>(std::min(inputSamplesFor(ratio, outputs), static_cast<double>(room)));
}

// The output samples a read of `inputs` input samples serves at `ratio` (0 when not even one).
int outputsPerRead(double ratio, int inputs)
{
    // The inverse of inputSamplesFor(): 1040 inputs at ratio 2 serve (1040 - 16) / 2 = 512
    // outputs. The upper limit keeps a very small ratio from overflowing the cast.
    return static_cast<int>(std::min(std::floor((inputs - interpolatorMargin) / ratio), static_cast<double>(1 << 30)));
}
} // namespace

void AraResamplingState::reserve(int channels, int maxBlockSamples, double maxRatio)
{
    const int block = std::max(maxBlockSamples, 1);
    const double ratio = std::isfinite(maxRatio) && maxRatio > 0.0 ? maxRatio : 1.0;
    const int ch = std::max(channels, 1);
    inputScratch.setSize(ch, inputSamplesPerRead(ratio, block, maxInputScratchSamples), false, true, true);
    outputScratch.setSize(ch, block, false, true, true);
    // Reserves capacity without creating interpolators; continueOrReset() resizes the vector
    // later, within this capacity for up to this many channels.
    interpolators.reserve(static_cast<size_t>(ch));
}

namespace AraRegionAudio
{
namespace
{
// The room a resampling read may use: the state's reserved scratch when it holds what one output
// sample needs (so a prepared renderer never grows it), else the cap.
int scratchRoom(const juce::AudioBuffer<float>* kept, double ratio)
{
    const int reserved = kept != nullptr ? kept->getNumSamples() : 0;
    // Without a kept scratch the size counts as 0, which serves no output, so the cap is taken.
    return outputsPerRead(ratio, reserved) >= 1 ? reserved : maxInputScratchSamples;
}

juce::int64 roundAway(double v) noexcept
{
    return static_cast<juce::int64>(std::round(v));
}

struct Span
{
    double overlapStart = 0.0;
    double regionStart = 0.0;
    int destOffset = 0;
    int count = 0;
};

// Finds which samples of the block the region fills. Returns false when they do not overlap or
// when the overlap rounds to less than one sample; `span` is then left as it was.
bool computeSpan(const ara::ARAPlaybackRegion& region, double outputRate, juce::int64 outputStartSample,
                 int blockLength, Span& span)
{
    const double blockStart = static_cast<double>(outputStartSample) / outputRate;
    const double blockEnd = std::max(blockStart, static_cast<double>(outputStartSample + blockLength) / outputRate);
    const double regionStart = region.getStartInPlaybackTime();
    const double regionEnd = std::max(regionStart, regionStart + region.getDurationInPlaybackTime());
    const double overlapStart = std::max(regionStart, blockStart);
    const double overlapEnd = std::max(overlapStart, std::min(blockEnd, regionEnd));
    if (!(overlapEnd > overlapStart))
        return false;

    // For a 512-sample block at sample 48000 and 48 kHz, with a region starting at 1.005 s, the
    // offset is 240 and the count 272, up to the block's end.
    const auto destOffset = roundAway(outputRate * (overlapStart - blockStart));
    // Offset and length are rounded separately, so their sum could pass the block's end by a
    // sample; the limit prevents a write beyond the buffer.
    const auto count = std::min(static_cast<juce::int64>(blockLength) - destOffset,
                                roundAway(outputRate * (overlapEnd - overlapStart)));
    if (destOffset < 0 || count < 1)
        return false;
    span = { overlapStart, regionStart, static_cast<int>(destOffset), static_cast<int>(count) };
    return true;
}

// The source sample at the span's first sample.
juce::int64 sourceSampleAt(const ara::ARAPlaybackRegion& region, double sourceRate, const Span& span)
{
    // The region's start is already counted in source samples, so just the time into the region is
    // converted: 0.5 s into it at 44100 Hz adds 22050 samples.
    return region.getStartInAudioModificationSamples() + roundAway(sourceRate * (span.overlapStart - span.regionStart));
}

// Continues the state when this block starts where the last one ended at the same ratio; else
// resets it to start reading at `freshSource`. Returns the input position to read from.
juce::int64 continueOrReset(AraResamplingState& state, double ratio, juce::int64 outputPosition, int channels,
                            juce::int64 freshSource)
{
    // A state serves blocks of one channel count; another count starts it afresh.
    const size_t wanted = static_cast<size_t>(std::max(channels, 1));
    // A jump, a gap or a repeated block fails the position test. Carrying on regardless would read
    // from the old place and blend in samples remembered from there.
    if (state.valid && areEqualRates(state.ratio, ratio) && outputPosition == state.expectedOutputSample
        && state.interpolators.size() == wanted)
        return state.nextSourceSample;

    state.interpolators.resize(wanted);
    for (auto& interpolator : state.interpolators)
        interpolator.reset();
    state.nextSourceSample = freshSource;
    state.expectedOutputSample = outputPosition;
    state.ratio = ratio;
    state.valid = true;
    return freshSource;
}

// A cleared scratch of the given shape, reusing the state's storage when there is one.
juce::AudioBuffer<float>& scratchFor(juce::AudioBuffer<float>* kept, juce::AudioBuffer<float>& local, int channels,
                                     int samples)
{
    auto& buffer = kept != nullptr ? *kept : local;
    buffer.setSize(channels, samples, false, false, true);
    // Callers may fill just the front of the buffer; clearing makes the rest silence instead of
    // samples from an earlier block.
    buffer.clear();
    return buffer;
}
} // namespace

bool areEqualRates(double a, double b) noexcept
{
    // Subtracting two equal infinities gives NaN, which would fail the tests below, so non-finite
    // values are compared directly.
    if (!std::isfinite(a) || !std::isfinite(b))
        return a == b;
    const double diff = std::abs(a - b);
    return diff <= std::numeric_limits<double>::min()
           || diff <= std::max(std::abs(a), std::abs(b)) * std::numeric_limits<double>::epsilon();
}

bool planSourceRateRead(const ara::ARAPlaybackRegion& region, juce::int64 outputStartSample, int blockLength,
                        SourceSpan& read)
{
    const auto* modification = region.getAudioModification();
    const auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    const double sourceRate = source != nullptr ? source->getSampleRate() : 0.0;
    Span span;
    // The source's own rate serves as the output rate, so block samples and source samples
    // correspond one to one and neither a ratio nor a state is needed.
    if (!(sourceRate > 0.0) || !computeSpan(region, sourceRate, outputStartSample, blockLength, span))
        return false;
    read = { sourceSampleAt(region, sourceRate, span), span.destOffset, span.count, source->getChannelCount() > 1 };
    return true;
}

// Overwrites the samples of the block that the region overlaps and leaves those around them alone.
// Returns false when there is no source, no valid rate or no overlap, or when the reader fails.
bool readPlaybackRegionIntoBlock(const ara::ARAPlaybackRegion* region, juce::AudioFormatReader& reader,
                                 double outputRate, juce::int64 outputStartSample, juce::AudioBuffer<float>& block,
                                 AraResamplingState* state)
{
    if (region == nullptr || outputRate <= 0.0)
        return false;
    const auto* modification = region->getAudioModification();
    const auto* source = modification != nullptr ? modification->getAudioSource() : nullptr;
    if (source == nullptr)
        return false;
    const double sourceRate = source->getSampleRate();
    if (!(sourceRate > 0.0))
        return false;

    Span span;
    if (!computeSpan(*region, outputRate, outputStartSample, block.getNumSamples(), span))
        return false;

    const juce::int64 sourceStart = sourceSampleAt(*region, sourceRate, span);
    const bool useRight = source->getChannelCount() > 1;

    // Equal rates read straight into the block, and the resampling state is neither used nor
    // updated.
    if (areEqualRates(sourceRate, outputRate))
        return reader.read(&block, span.destOffset, span.count, sourceStart, true, useRight);

    const double ratio = sourceRate / outputRate;
    const int room = scratchRoom(state != nullptr ? &state->inputScratch : nullptr, ratio);
    // A ratio so large that the scratch cannot serve a single output sample is refused here,
    // before the loop divides the work by it.
    if (!std::isfinite(ratio) || outputsPerRead(ratio, room) < 1)
        return false;
    const int channels = block.getNumChannels();
    // The state is keyed to the first sample actually written, not to the block's start, because a
    // region may begin in the middle of a block.
    juce::int64 position = state != nullptr
                               ? continueOrReset(*state, ratio, outputStartSample + span.destOffset, channels, sourceStart)
                               : sourceStart;

    // Stays empty when a state is given, so it allocates nothing on that path.
    std::vector<juce::LagrangeInterpolator> fresh;
    if (state == nullptr)
        fresh.resize(static_cast<size_t>(std::max(channels, 1)));
    auto& interpolators = state != nullptr ? state->interpolators : fresh;

    juce::AudioBuffer<float> localScratch;
    // Each pass resamples as much as the scratch allows. With ratio 2, room for 1040 inputs and
    // 1000 outputs wanted, the first pass makes 512, and the second makes 488 from 992 inputs.
    for (int done = 0; done < span.count;)
    {
        const int need = inputSamplesPerRead(ratio, span.count - done, room);
        // The lower limit of 1 keeps the loop moving should rounding bring the share of the last
        // sample down to 0.
        const int count = std::min(span.count - done, std::max(1, outputsPerRead(ratio, need)));
        auto& scratch = scratchFor(state != nullptr ? &state->inputScratch : nullptr, localScratch, channels, need);
        if (!reader.read(&scratch, 0, need, position, true, useRight))
            return false;
        int used = 0;
        for (int c = 0; c < channels; ++c)
        {
            const auto* in = scratch.getReadPointer(std::min(c, scratch.getNumChannels() - 1));
            used = std::max(used, interpolators[static_cast<size_t>(c)].process(
                                      ratio, in, block.getWritePointer(c, span.destOffset + done), count));
        }
        // Advances by what the interpolators consumed, not by what was read, so the margin samples
        // are read again for the next piece.
        position += used;
        done += count;
    }
    if (state != nullptr)
    {
        state->nextSourceSample = position;
        state->expectedOutputSample = outputStartSample + span.destOffset + span.count;
    }
    return true;
}

// Adds to the output instead of replacing it. Each false return comes before the first write, so
// the caller can then use the source for the whole span.
bool mixProcessedRegionAudio(juce::AudioBuffer<float>& output, const ara::ARAPlaybackRegion* region,
                             const juce::AudioBuffer<float>& processed, double processedRate,
                             juce::int64 processedStartSample, double modificationRate, double outputRate,
                             juce::int64 outputStartSample, AraResamplingState* state, int* coveredEndInBlock)
{
    if (region == nullptr || processedRate <= 0.0 || outputRate <= 0.0 || processed.getNumSamples() < 1)
        return false;

    Span span;
    if (!computeSpan(*region, outputRate, outputStartSample, output.getNumSamples(), span))
        return false;

    // Seconds from the start of the processed audio to the region's start. With the region at
    // sample 88200, the processed audio at 44100 and a rate of 44100 Hz this is 1 s, or index
    // 48000 in processed audio at 48 kHz. Without a modification rate the two starts are taken to
    // coincide.
    const double regionOffset = modificationRate > 0.0
                                    ? static_cast<double>(region->getStartInAudioModificationSamples() - processedStartSample)
                                          / modificationRate
                                    : 0.0;
    const juce::int64 length = processed.getNumSamples();
    juce::int64 index = roundAway(processedRate * (regionOffset + span.overlapStart - span.regionStart));
    // The processed audio has to contain the first sample of the span; if it begins later or has
    // already ended, nothing is mixed.
    if (index < 0 || index >= length)
        return false;

    const int channels = output.getNumChannels();
    const int processedChannels = processed.getNumChannels();

    if (areEqualRates(processedRate, outputRate))
    {
        const auto n = static_cast<int>(std::min(length - index, static_cast<juce::int64>(span.count)));
        if (n < 1)
            return false;
        if (coveredEndInBlock != nullptr)
            *coveredEndInBlock = span.destOffset + n;
        // Silent processed audio still counts as covering the region, so the result is true and
        // the caller does not put the source in its place.
        if (channels == 0 || processedChannels == 0 || processed.hasBeenCleared())
            return true;
        // addFrom copies into a buffer marked clear and clears the mark.
        for (int c = 0; c < channels; ++c)
            output.addFrom(c, span.destOffset, processed, std::min(c, processedChannels - 1), static_cast<int>(index), n);
        return true;
    }

    const double ratio = processedRate / outputRate;
    const int room = scratchRoom(state != nullptr ? &state->inputScratch : nullptr, ratio);
    if (!std::isfinite(ratio) || outputsPerRead(ratio, room) < 1)
        return false;
    if (state != nullptr)
    {
        index = continueOrReset(*state, ratio, outputStartSample + span.destOffset, channels, index);
        // Checked again because a continued state supplies its own position, which may have run
        // past the end since the last block.
        if (index < 0 || index >= length)
            return false;
    }
    // Worked out before the loop moves `index`. With 1000 input samples left at ratio 2, 500
    // outputs are covered, even if the span asks for 512.
    if (coveredEndInBlock != nullptr)
        *coveredEndInBlock = span.destOffset
                             + static_cast<int>(std::min(static_cast<double>(span.count),
                                                         std::ceil(static_cast<double>(length - index) / ratio)));

    std::vector<juce::LagrangeInterpolator> fresh;
    if (state == nullptr)
        fresh.resize(static_cast<size_t>(std::max(channels, 1)));
    auto& interpolators = state != nullptr ? state->interpolators : fresh;

    juce::AudioBuffer<float> localIn;
    juce::AudioBuffer<float> localOut;
    const int inChannels = std::max(processedChannels, 1);
    for (int done = 0; done < span.count;)
    {
        const int need = inputSamplesPerRead(ratio, span.count - done, room);
        // The same split into pieces as in readPlaybackRegionIntoBlock().
        const int count = std::min(span.count - done, std::max(1, outputsPerRead(ratio, need)));
        // Past the processed audio's end the interpolators read silence.
        const auto avail = static_cast<int>(juce::jlimit<juce::int64>(0, need, length - index));
        auto& in = scratchFor(state != nullptr ? &state->inputScratch : nullptr, localIn, inChannels, need);
        if (processedChannels > 0 && avail > 0)
            for (int c = 0; c < inChannels; ++c)
                in.copyFrom(c, 0, processed, std::min(c, processedChannels - 1), static_cast<int>(index), avail);
        // process() overwrites its destination, so the result goes to a scratch first and is then
        // added to what the output already holds.
        auto& out = scratchFor(state != nullptr ? &state->outputScratch : nullptr, localOut, channels, count);

        int used = 0;
        for (int c = 0; c < channels; ++c)
            used = std::max(used, interpolators[static_cast<size_t>(c)].process(
                                      ratio, in.getReadPointer(std::min(c, in.getNumChannels() - 1)), out.getWritePointer(c),
                                      count));
        for (int c = 0; c < channels; ++c)
            output.addFrom(c, span.destOffset + done, out, c, 0, count);
        index += used;
        done += count;
    }

    if (state != nullptr)
    {
        state->nextSourceSample = index;
        // Points to the end of the span, so a following block has to carry on at exactly this
        // sample to keep the interpolators.
        state->expectedOutputSample = outputStartSample + span.destOffset + span.count;
    }
    return true;
}
} // namespace AraRegionAudio
