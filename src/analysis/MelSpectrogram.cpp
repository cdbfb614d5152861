/*
 * Turns audio into a log-mel spectrogram, one row of band values per hop. The constructor prepares
 * what does not depend on the audio: a Hann window and one triangular filter per band, stored as a
 * range of bins with their weights. Each frame is then centred on a multiple of the hop, windowed,
 * transformed to magnitudes, summed through the filters and put on a natural log scale. The work
 * buffers are members that every computation overwrites, so one object must not compute on two
 * threads at once.
 */
#include "analysis/MelSpectrogram.h"

#include "analysis/FiniteSample.h"

#include <algorithm>
#include <cmath>

namespace
{
// Linear below 1000 Hz and logarithmic from there, meeting at 15 mel: 500 Hz gives 7.5 and 2000 Hz
// about 25.08.
float hzToMel(float hz)
{
    if (hz >= 1000.0f)
        return 15.000001f + 14.545079f * std::log(hz * 0.001f);
    return hz * 0.015000001f;
}

// The inverse of hzToMel, with reciprocal constants. At 15 mel the exponent is about 0, giving
// 1000 Hz; 25.08 mel leads back to about 2000 Hz. A change to one function needs the matching
// change in the other.
float melToHz(float mel)
{
    if (mel >= 15.000001f)
        return 1000.0f * std::exp(mel * 0.068751775f - 1.0312767f);
    return mel * 66.666664f;
}

int fftOrderFor(int size)
{
    // The cast rounds down: 2048 gives 11, while 1000 gives 9, a transform of 512.
    return size > 0 ? static_cast<int>(std::log2(static_cast<double>(size))) : 0;
}
} // namespace

// The sizes are raised to at least 1 because later code divides by them. A size of 0 or less gets
// order 0, which fits the raised size of 1. The filterbank is built last, from the members set
// here.
MelSpectrogram::MelSpectrogram(int sampleRateIn, int fftSizeIn, int hopSizeIn, int melBands, float fMinIn, float fMaxIn)
    : sampleRate(sampleRateIn),
      fftSize(std::max(1, fftSizeIn)),
      hopSize(std::max(1, hopSizeIn)),
      numMelBands(std::max(0, melBands)),
      fMin(fMinIn),
      fMax(fMaxIn),
      spectrum(std::make_unique<RealSpectrum>(fftOrderFor(fftSizeIn)))
{
    window.resize(static_cast<size_t>(fftSize));
    // Dividing by fftSize, not fftSize - 1, makes the window periodic: size 4 gives 0, 0.5, 1,
    // 0.5.
    for (int n = 0; n < fftSize; ++n)
        window[static_cast<size_t>(n)] = 0.5f - 0.5f * std::cos(6.2831855f * static_cast<float>(n) / static_cast<float>(fftSize));

    createMelFilterbank();
}

MelSpectrogram::~MelSpectrogram() = default;

// The points lie evenly on the mel scale, two more than there are bands, because band i spans
// points i to i + 2 and so overlaps its neighbours. Three bands from 0 to 1000 Hz give 0, 250,
// 500, 750 and 1000 Hz.
std::vector<float> MelSpectrogram::bandPointsHz(int melBands, float fMin, float fMax)
{
    const int numPoints = std::max(melBands, 0) + 2;
    const float melLow = hzToMel(fMin);
    const float melHigh = hzToMel(fMax);
    const float step = 1.0f / static_cast<float>(numPoints - 1);

    std::vector<float> hzPoints(static_cast<size_t>(numPoints));
    for (int k = 0; k < numPoints; ++k)
        hzPoints[static_cast<size_t>(k)] = melToHz(melLow + (melHigh - melLow) * static_cast<float>(k) * step);
    return hzPoints;
}

void MelSpectrogram::createMelFilterbank()
{
    const auto hzPoints = bandPointsHz(numMelBands, fMin, fMax);

    const int numBins = fftSize / 2 + 1;
    const float binScale = 1.0f / static_cast<float>(fftSize);

    filterbank.assign(static_cast<size_t>(numMelBands), MelBand {});
    for (int i = 0; i < numMelBands; ++i)
    {
        const float lower = hzPoints[static_cast<size_t>(i)];
        const float centre = hzPoints[static_cast<size_t>(i + 1)];
        const float upper = hzPoints[static_cast<size_t>(i + 2)];

        auto& band = filterbank[static_cast<size_t>(i)];
        int first = -1;
        int last = -1;
        // Bin frequencies rise with k, so the bins inside a band form one unbroken run and its two
        // ends describe it.
        for (int k = 0; k < numBins; ++k)
        {
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) * binScale;
            if (f >= lower && f <= upper)
            {
                if (first < 0)
                    first = k;
                last = k;
            }
        }
        // A band narrower than the bin spacing can fall between two bins. At 44100 Hz and size
        // 2048 the bins lie 21.5 Hz apart, so a band from 22 to 42 Hz gets no weights.
        if (first < 0)
            continue;

        band.firstBin = first;
        band.endBin = last + 1;
        band.weights.reserve(static_cast<size_t>(band.endBin - band.firstBin));
        for (int k = first; k <= last; ++k)
        {
            const float f = static_cast<float>(sampleRate) * static_cast<float>(k) * binScale;
            // The triangle peaks at 2 / (upper - lower), so its area is 1 whatever its width. For
            // 100, 200 and 300 Hz the weight is 0.005 at 150 Hz and 0.01 at 200 Hz.
            float w = 0.0f;
            if (f < centre)
                w = 2.0f * (f - lower) / ((centre - lower) * (upper - lower));
            else
                w = 2.0f * (upper - f) / ((upper - centre) * (upper - lower));
            band.weights.push_back(w);
        }
    }
}

std::vector<std::vector<float>> MelSpectrogram::compute(const float* samples, int count)
{
    std::vector<std::vector<float>> result;
    if (samples == nullptr || count < 1)
        return result;

    const int n = fftSize;
    const int half = n / 2;
    // Half a window of padding on both sides makes the count independent of the window size,
    // except that an odd size pads one sample less. With an even size and a hop of 512, 1000
    // samples give 2 frames.
    const int numFrames = std::max((count - n % 2) / hopSize, 0) + 1;
    const int numBins = n / 2 + 1;

    // A size that is not a power of two transforms only its first 2^order samples; the bins
    // beyond that transform keep the magnitude floor.
    const int transformBins = std::min(numBins, spectrum->getSize() / 2 + 1);
    fftBuffer.assign(static_cast<size_t>(std::max(n, spectrum->getSize())), 0.0f);
    magnitudes.assign(static_cast<size_t>(std::max(numBins, transformBins)), std::sqrt(1e-9f));
    result.assign(static_cast<size_t>(numFrames), std::vector<float>(static_cast<size_t>(numMelBands), 0.0f));

    // Symmetric padding: the edge sample is repeated (j = -1 reads sample 0).
    auto mirrored = [count](long long j) -> long long {
        // The clamps matter when the input is shorter than the overhang. With 5 samples, -2 reads
        // 1 and 6 reads 3, but -9 would reach 8 and is held at 4.
        if (j < 0)
            return std::min<long long>(-j - 1, count - 1);
        if (j >= count)
            return std::max<long long>(2LL * count - 1 - j, 0);
        return j;
    };

    float* buffer = fftBuffer.data();
    float* mag = magnitudes.data();
    const float* w = window.data();
    for (int frame = 0; frame < numFrames; ++frame)
    {
        // Computed in 64 bits so that a long input cannot overflow the product. Frame 0 starts
        // half a window before the first sample.
        const long long start = static_cast<long long>(frame) * hopSize - half;
        // A frame wholly inside the input needs no mirroring and reads the samples directly.
        if (start >= 0 && start + n <= count)
        {
            const float* x = samples + start;
            for (int t = 0; t < n; ++t)
                buffer[t] = w[t] * FiniteSample::of(x[t]);
        }
        else
        {
            for (int t = 0; t < n; ++t)
                buffer[t] = w[t] * FiniteSample::of(samples[mirrored(start + t)]);
        }

        if (transformBins == numBins)
            spectrum->computeMagnitudes(buffer, mag);
        else
        {
            std::vector<float> partial(static_cast<size_t>(spectrum->getSize() / 2 + 1));
            spectrum->computeMagnitudes(buffer, partial.data());
            std::copy(partial.begin(), partial.begin() + transformBins, mag);
        }

        auto& out = result[static_cast<size_t>(frame)];
        for (int b = 0; b < numMelBands; ++b)
        {
            const auto& band = filterbank[static_cast<size_t>(b)];
            float sum = 0.0f;
            const float* weights = band.weights.data();
            for (int k = band.firstBin; k < band.endBin; ++k)
                sum += weights[k - band.firstBin] * mag[k];
            // The floor keeps the logarithm finite: a sum of 0 gives about -23.03.
            out[static_cast<size_t>(b)] = std::log(std::max(sum, 1e-10f));
        }
    }
    return result;
}
