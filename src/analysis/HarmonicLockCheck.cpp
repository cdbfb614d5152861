#include "analysis/HarmonicLockCheck.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace
{
constexpr int kHop = 512;
constexpr float kLowestHz = 50.0f;       // the longest period looked for
constexpr double kWindowSeconds = 0.025; // the stretch of audio compared with itself
// Only periods from 2.5 times the one read: a harmonic from the third up. A lag of twice the
// period read also catches a room's ringing or a creaky voice, which an octave down would not mend.
constexpr float kShortestMultiple = 2.5f;
constexpr float kPeakTolerance = 0.05f;  // a shorter peak this close to the best one is the period
// The audio repeats at least this well at the longer period. From 0.75 up, weakly periodic
// speech came down too, and the vocoder rendered more of it periodic than the recording is.
constexpr float kClean = 0.85f;
constexpr float kResidueFactor = 2.0f;   // the longer period leaves at most half the period read's residue
constexpr float kClearMargin = 0.1f;
constexpr float kSteadySemitones = 1.5f; // largest step between frames of one stretch
constexpr float kShare = 0.5f;           // frames of a stretch that must show the longer period
constexpr float kAgreeSemitones = 3.0f;  // a lowered stretch and the voice beside it
constexpr int kMaxGap = 5;               // unvoiced frames between a stretch and the voice beside it

float semitones(float a, float b)
{
    return 12.0f * std::log2(a / b);
}

// Normalised autocorrelation of the audio around one frame, for every lag up to maxLag:
// r(t) = sum x[i] x[i + t] / sqrt(sum x[i]^2 sum x[i + t]^2) over a window of fixed length,
// from one transform of the window and one of the stretch it slides over.
class FrameCorrelation
{
public:
    FrameCorrelation(int windowLength, int longestLag)
        : window(std::max(windowLength, 1)), maxLag(std::max(longestLag, 2))
    {
        int order = 1;
        while ((1 << order) < window + maxLag)
            ++order;
        fft = std::make_unique<juce::dsp::FFT>(order);
        size = 1 << order;
        segment.resize(static_cast<size_t>(window + maxLag));
        energy.resize(segment.size() + 1);
        a.resize(static_cast<size_t>(2 * size));
        b.resize(static_cast<size_t>(2 * size));
        r.resize(static_cast<size_t>(maxLag + 1));
    }

    // Takes the audio around a frame; false when the window holds no signal.
    bool load(const float* x, int64_t n, int64_t centre)
    {
        const int64_t start = centre - window / 2;
        for (size_t i = 0; i < segment.size(); ++i)
        {
            const int64_t s = start + static_cast<int64_t>(i);
            segment[i] = s >= 0 && s < n && std::isfinite(x[s]) ? x[s] : 0.0f;
        }
        energy[0] = 0.0;
        for (size_t i = 0; i < segment.size(); ++i)
            energy[i + 1] = energy[i] + static_cast<double>(segment[i]) * segment[i];
        return energy[static_cast<size_t>(window)] > 1e-12;
    }

    // r at one lag of the loaded audio, summed directly.
    float direct(int lag) const
    {
        lag = std::clamp(lag, 0, maxLag);
        double sum = 0.0;
        for (int i = 0; i < window; ++i)
            sum += static_cast<double>(segment[static_cast<size_t>(i)]) * segment[static_cast<size_t>(i + lag)];
        const double e0 = energy[static_cast<size_t>(window)];
        const double et = energy[static_cast<size_t>(lag + window)] - energy[static_cast<size_t>(lag)];
        return et > 1e-12 ? static_cast<float>(sum / std::sqrt(e0 * et)) : 0.0f;
    }

    // r at every lag of the loaded audio.
    void transform()
    {
        const double e0 = energy[static_cast<size_t>(window)];
        std::fill(a.begin(), a.end(), 0.0f);
        std::fill(b.begin(), b.end(), 0.0f);
        std::copy(segment.begin(), segment.end(), a.begin());
        std::copy(segment.begin(), segment.begin() + window, b.begin());
        fft->performRealOnlyForwardTransform(a.data());
        fft->performRealOnlyForwardTransform(b.data());
        // The stretch's spectrum times the window's conjugate, the negative half mirrored.
        for (int k = 0; k <= size / 2; ++k)
        {
            const auto re = static_cast<size_t>(2 * k), im = re + 1;
            const float ar = a[re], ai = a[im], br = b[re], bi = b[im];
            a[re] = ar * br + ai * bi;
            a[im] = ai * br - ar * bi;
        }
        for (int k = size / 2 + 1; k < size; ++k)
        {
            a[static_cast<size_t>(2 * k)] = a[static_cast<size_t>(2 * (size - k))];
            a[static_cast<size_t>(2 * k + 1)] = -a[static_cast<size_t>(2 * (size - k) + 1)];
        }
        fft->performRealOnlyInverseTransform(a.data());
        for (int t = 0; t <= maxLag; ++t)
        {
            const double et = energy[static_cast<size_t>(t + window)] - energy[static_cast<size_t>(t)];
            r[static_cast<size_t>(t)] = et > 1e-12 ? static_cast<float>(a[static_cast<size_t>(t)] / std::sqrt(e0 * et)) : 0.0f;
        }
    }

    float at(int lag) const { return r[static_cast<size_t>(std::clamp(lag, 0, maxLag))]; }

    float best(int from, int to) const
    {
        from = std::clamp(from, 1, maxLag);
        to = std::clamp(to, from, maxLag);
        return *std::max_element(r.begin() + from, r.begin() + to + 1);
    }

    // The lag of a peak refined between its neighbours.
    double refine(int lag) const
    {
        if (lag <= 0 || lag >= maxLag)
            return lag;
        const double low = at(lag - 1), mid = at(lag), high = at(lag + 1);
        const double curve = low - 2.0 * mid + high;
        return curve < 0.0 ? lag + 0.5 * (low - high) / curve : lag;
    }

    int longestLag() const { return maxLag; }

private:
    int window;
    int maxLag;
    int size = 0;
    std::unique_ptr<juce::dsp::FFT> fft;
    std::vector<float> segment;
    std::vector<double> energy;
    std::vector<float> a, b, r;
};

// The pitch of the period the audio around a frame repeats at clearly better than at the period
// read, from the third harmonic down; 0 when there is none.
float longerPeriodPitch(FrameCorrelation& correlation, const float* x, int64_t n, int64_t centre, float hz, int sampleRate)
{
    const double period = sampleRate / static_cast<double>(hz);
    const int from = static_cast<int>(std::ceil(period * kShortestMultiple));
    if (from >= correlation.longestLag() || !correlation.load(x, n, centre))
        return 0.0f;

    const int readFrom = static_cast<int>(period / 1.06), readTo = static_cast<int>(period * 1.06 + 1.0);
    // r never passes 1, so a period read this clean leaves no room for a clearly better one; the
    // direct sums spare the transform on most frames of a voice read right.
    float atReadDirect = 0.0f;
    for (int t = std::max(readFrom, 1); t <= std::min(readTo, correlation.longestLag()); ++t)
        atReadDirect = std::max(atReadDirect, correlation.direct(t));
    if (atReadDirect > 1.0f - kClearMargin + 1e-3f)
        return 0.0f;
    correlation.transform();

    const float atRead = correlation.best(readFrom, readTo);
    const float overall = correlation.best(from, correlation.longestLag());
    // The shortest peak near the best: a voice repeats nearly as well at twice its period.
    for (int t = from; t < correlation.longestLag(); ++t)
    {
        const float here = correlation.at(t);
        if (here < overall - kPeakTolerance || here < correlation.at(t - 1) || here < correlation.at(t + 1))
            continue;
        const bool clear = here >= kClean && here - atRead >= kClearMargin
                           && 1.0f - atRead >= kResidueFactor * (1.0f - here);
        return clear ? static_cast<float>(sampleRate / correlation.refine(t)) : 0.0f;
    }
    return 0.0f;
}

float median(std::vector<float> values)
{
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}
} // namespace

std::vector<float> HarmonicLockCheck::correct(const std::vector<float>& f0, const float* samples, int64_t numSamples,
                                              int sampleRate)
{
    std::vector<float> result(f0);
    if (samples == nullptr || numSamples <= 0 || sampleRate <= 0 || f0.empty())
        return result;

    FrameCorrelation correlation(static_cast<int>(sampleRate * kWindowSeconds),
                                 static_cast<int>(std::ceil(sampleRate / kLowestHz)));
    const int frames = static_cast<int>(f0.size());
    const auto at = [&](int j) { return f0[static_cast<size_t>(j)]; };
    const auto voiced = [&](int j) { return j >= 0 && j < frames && at(j) > 0.0f; };

    // The voice beside a stretch, stepping from `from` by `step` over at most kMaxGap unvoiced
    // frames; 0 when there is none. A frame the step to project frames blended from the stretch's
    // edge and the voice beyond it is passed over.
    const auto beside = [&](int from, int step, float edge) {
        int j = from;
        for (int gap = 0; !voiced(j) && gap < kMaxGap && j >= 0 && j < frames; ++gap)
            j += step;
        if (!voiced(j))
            return 0.0f;
        if (voiced(j + step))
        {
            const float v = std::log(at(j));
            if ((v - std::log(edge)) * (v - std::log(at(j + step))) < 0.0f)
                return at(j + step);
        }
        return at(j);
    };

    for (int first = 0; first < frames;)
    {
        if (!voiced(first))
        {
            ++first;
            continue;
        }
        int end = first + 1;
        while (voiced(end) && std::abs(semitones(at(end), at(end - 1))) < kSteadySemitones)
            ++end;
        const int length = end - first;
        const int next = end;

        // Only down to the voice beside it: a stretch with none stays as read.
        const float before = beside(first - 1, -1, at(first));
        const float after = beside(end, 1, at(end - 1));
        const float needed = kShare * static_cast<float>(length);
        std::vector<float> ratios;
        for (int j = first; j < end && length > 1 && (before > 0.0f || after > 0.0f); ++j)
        {
            // Stop comparing once too few frames are left to show the longer period.
            if (static_cast<float>(ratios.size() + static_cast<size_t>(end - j)) < needed)
                break;
            const float lower = longerPeriodPitch(correlation, samples, numSamples, static_cast<int64_t>(j) * kHop,
                                                  at(j), sampleRate);
            if (lower > 0.0f)
                ratios.push_back(lower / at(j));
        }
        if (length < 2 || ratios.empty() || static_cast<float>(ratios.size()) < needed)
        {
            first = next;
            continue;
        }

        // Every side there is agrees with the lowered stretch.
        const float ratio = median(ratios);
        const auto agrees = [&](float side) {
            return side <= 0.0f || std::abs(semitones(at(first) * ratio, side)) <= kAgreeSemitones;
        };
        if (agrees(before) && agrees(after))
        {
            for (int j = first; j < end; ++j)
                result[static_cast<size_t>(j)] = at(j) * ratio;
            // A frame blended from the stretch and the voice beside it is blended from the lowered one.
            const auto reblend = [&](int edge, int blend, int side) {
                if (!voiced(blend) || !voiced(side))
                    return;
                const float from = std::log(at(edge)), to = std::log(at(side));
                const float t = (std::log(at(blend)) - from) / (to - from);
                if (!(t > 0.0f && t < 1.0f))
                    return;
                const float lowered = from + std::log(ratio);
                result[static_cast<size_t>(blend)] = std::exp(lowered + (to - lowered) * t);
            };
            reblend(first, first - 1, first - 2);
            reblend(end - 1, end, end + 1);
        }
        first = next;
    }
    return result;
}
