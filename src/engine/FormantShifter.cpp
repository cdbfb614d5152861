#include "engine/FormantShifter.h"

#include "analysis/MelSpectrogram.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float kLowHz = 40.0f;
constexpr float kHighHz = 16000.0f;
constexpr float kNeutralSemitones = 0.001f;

// The smoothing's Gaussian width is half the harmonic spacing: that leaves under 1 % of the
// harmonics' ripple in the envelope, and the envelope stays as sharp as the harmonics sample it.
constexpr float kWidthPerF0 = 0.5f;
constexpr float kLowestF0 = 80.0f;     // pitches are taken as at least this...
constexpr float kHighestF0 = 1100.0f;  // ...and at most this
constexpr float kUnvoicedF0 = 200.0f;  // the spacing assumed where there is no pitch
constexpr int kStepsPerOctave = 4;

// Rounds of smoothing whose input is the frame where it lies above the envelope: the envelope
// rises to the harmonic peaks instead of averaging them with the valleys between.
constexpr int kEnvelopeRounds = 8;

int smoothingCount()
{
    return static_cast<int>(std::ceil(std::log2(kHighestF0 / kLowestF0) * kStepsPerOctave)) + 1;
}
} // namespace

FormantShifter::FormantShifter(float semitones) : neutral(! (std::abs(semitones) > kNeutralSemitones))
{
    if (neutral)
        return;

    const auto points = MelSpectrogram::bandPointsHz(bands, kLowHz, kHighHz);
    std::vector<double> centre(bands), width(bands);
    for (std::size_t b = 0; b < static_cast<std::size_t>(bands); ++b)
    {
        centre[b] = points[b + 1];
        width[b] = 0.5 * (static_cast<double>(points[b + 2]) - points[b]);
    }

    // Each band's Gaussian neighbourhood in Hz, weighted by the bands' widths so that the narrow
    // low bands do not outweigh the wide high ones; cut at three standard deviations.
    for (int step = 0; step < smoothingCount(); ++step)
    {
        const double sigma = kWidthPerF0 * kLowestF0 * std::exp2(static_cast<double>(step) / kStepsPerOctave);
        Smoothing s;
        for (std::size_t b = 0; b < centre.size(); ++b)
        {
            std::size_t first = b, last = b;
            while (first > 0 && centre[b] - centre[first - 1] <= 3.0 * sigma)
                --first;
            while (last + 1 < centre.size() && centre[last + 1] - centre[b] <= 3.0 * sigma)
                ++last;
            std::vector<float> w;
            double sum = 0.0;
            for (auto j = first; j <= last; ++j)
            {
                const double d = (centre[j] - centre[b]) / sigma;
                const double v = std::exp(-0.5 * d * d) * width[j];
                w.push_back(static_cast<float>(v));
                sum += v;
            }
            for (auto& v : w)
                v = static_cast<float>(v / sum);
            s.firstBand.push_back(first);
            s.weights.push_back(std::move(w));
        }
        smoothings.push_back(std::move(s));
    }

    // Band b takes the envelope found at its centre divided by the factor (clamped to the layout).
    const double factor = std::exp2(static_cast<double>(semitones) / 12.0);
    for (std::size_t b = 0; b < centre.size(); ++b)
    {
        const double at = centre[b] / factor;
        const auto above = static_cast<std::size_t>(std::upper_bound(centre.begin(), centre.end(), at) - centre.begin());
        if (above == 0)
        {
            sourceBand.push_back(0);
            sourceFraction.push_back(0.0f);
        }
        else if (above >= centre.size())
        {
            sourceBand.push_back(centre.size() - 2);
            sourceFraction.push_back(1.0f);
        }
        else
        {
            sourceBand.push_back(above - 1);
            sourceFraction.push_back(static_cast<float>((at - centre[above - 1]) / (centre[above] - centre[above - 1])));
        }
    }
}

const FormantShifter::Smoothing& FormantShifter::smoothingFor(float f0Hz) const
{
    const float hz = f0Hz > 0.0f && std::isfinite(f0Hz) ? std::clamp(f0Hz, kLowestF0, kHighestF0) : kUnvoicedF0;
    const auto step = static_cast<int>(std::lround(std::log2(hz / kLowestF0) * kStepsPerOctave));
    return smoothings[static_cast<std::size_t>(std::clamp(step, 0, static_cast<int>(smoothings.size()) - 1))];
}

void FormantShifter::smooth(const Smoothing& s, const std::vector<float>& in, std::vector<float>& out)
{
    for (std::size_t b = 0; b < out.size(); ++b)
    {
        const float* x = in.data() + s.firstBand[b];
        const auto& w = s.weights[b];
        float sum = 0.0f;
        for (std::size_t j = 0; j < w.size(); ++j)
            sum += w[j] * x[j];
        out[b] = sum;
    }
}

void FormantShifter::envelopeOf(const std::vector<float>& frame, float f0Hz, std::vector<float>& envelope,
                                std::vector<float>& scratch) const
{
    const auto& s = smoothingFor(f0Hz);
    smooth(s, frame, envelope);
    for (int round = 0; round < kEnvelopeRounds; ++round)
    {
        for (std::size_t b = 0; b < frame.size(); ++b)
            scratch[b] = std::max(frame[b], envelope[b]);
        smooth(s, scratch, envelope);
    }
}

void FormantShifter::apply(std::vector<std::vector<float>>& mel, const std::vector<float>& f0) const
{
    if (neutral)
        return;
    std::vector<float> envelope(bands), scratch(bands);
    for (std::size_t t = 0; t < mel.size(); ++t)
    {
        auto& frame = mel[t];
        if (frame.size() != static_cast<std::size_t>(bands)
            || ! std::all_of(frame.begin(), frame.end(), [](float v) { return std::isfinite(v); }))
            continue;
        envelopeOf(frame, t < f0.size() ? f0[t] : 0.0f, envelope, scratch);
        // The frame keeps its deviation from the envelope and takes the moved envelope.
        for (std::size_t b = 0; b < frame.size(); ++b)
        {
            const auto from = sourceBand[b];
            const float moved = envelope[from] + (envelope[from + 1] - envelope[from]) * sourceFraction[b];
            scratch[b] = frame[b] + (moved - envelope[b]);
        }
        frame.swap(scratch);
    }
}
