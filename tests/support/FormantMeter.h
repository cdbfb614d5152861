#pragma once

// Measures where a voice's formants lie in tests (44.1 kHz mono): the spectral envelope by linear
// prediction on the signal brought down to 11,025 Hz, averaged in dB over frames, and its peaks.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

class FormantMeter
{
public:
    static constexpr double stepHz = 5.0;   // the envelope's resolution
    static constexpr double topHz = 5000.0; // and its range, from 0 Hz

    // The average envelope (dB, one value per stepHz) of the frames centred on the given samples.
    static std::vector<double> envelopeDb(const std::vector<float>& x, const std::vector<std::size_t>& centres)
    {
        const auto low = decimated(x);
        const auto points = static_cast<std::size_t>(topHz / stepHz) + 1;
        std::vector<double> sum(points, 0.0);
        int frames = 0;
        for (const auto centre : centres)
        {
            const auto middle = centre / factor;
            if (middle < frame / 2 || middle + frame / 2 > low.size())
                continue;
            std::vector<double> w(frame);
            for (std::size_t j = 0; j < frame; ++j)
            {
                const auto n = middle - frame / 2 + j;
                const double emphasised = low[n] - (n > 0 ? 0.9 * low[n - 1] : 0.0);
                w[j] = emphasised * (0.54 - 0.46 * std::cos(2.0 * juce::MathConstants<double>::pi * static_cast<double>(j) / (frame - 1)));
            }
            const auto a = predictor(w);
            if (a.empty())
                continue;
            for (std::size_t k = 0; k < points; ++k)
            {
                const double omega = 2.0 * juce::MathConstants<double>::pi * static_cast<double>(k) * stepHz / lowRate;
                double re = 0.0, im = 0.0;
                for (std::size_t i = 0; i < a.size(); ++i)
                {
                    re += a[i] * std::cos(omega * static_cast<double>(i));
                    im -= a[i] * std::sin(omega * static_cast<double>(i));
                }
                sum[k] -= 10.0 * std::log10(re * re + im * im + 1.0e-30);
            }
            ++frames;
        }
        if (frames == 0)
            return {};
        for (auto& v : sum)
            v /= frames;
        return sum;
    }

    // The envelope's peaks between 150 Hz and 4.5 kHz, lowest first.
    // The average envelope of a played stretch: frames every 512 samples, from 1024 on.
    static std::vector<double> envelopeOfPlayed(const std::vector<float>& played)
    {
        std::vector<std::size_t> centres;
        for (std::size_t c = 1024; c + 1024 <= played.size(); c += 512)
            centres.push_back(c);
        return envelopeDb(played, centres);
    }

    // How far the formants of one played stretch lie from another's, in semitones.
    static double semitonesMoved(const std::vector<float>& from, const std::vector<float>& to)
    {
        return 12.0 * std::log2(stretchOf(envelopeOfPlayed(from), envelopeOfPlayed(to)));
    }

    static std::vector<double> peaksHz(const std::vector<double>& envelope)
    {
        std::vector<double> peaks;
        for (std::size_t k = 1; k + 1 < envelope.size(); ++k)
        {
            const double hz = static_cast<double>(k) * stepHz;
            if (hz >= 150.0 && hz <= 4500.0 && envelope[k] > envelope[k - 1] && envelope[k] >= envelope[k + 1])
                peaks.push_back(hz);
        }
        return peaks;
    }

    // The factor by which `moved` is `reference` stretched along frequency: the one (0.5 to 2, in
    // steps of a tenth of a semitone) that best matches the two from 250 Hz to 4 kHz, levels aside.
    static double stretchOf(const std::vector<double>& reference, const std::vector<double>& moved)
    {
        double best = 1.0, bestError = 1.0e300;
        for (int tenth = -120; tenth <= 120; ++tenth)
        {
            const double ratio = std::exp2(tenth / 120.0);
            std::vector<double> differences;
            for (double hz = 250.0; hz <= 4000.0; hz += stepHz)
                differences.push_back(at(moved, hz) - at(reference, hz / ratio));
            double mean = 0.0;
            for (const auto d : differences)
                mean += d;
            mean /= static_cast<double>(differences.size());
            double error = 0.0;
            for (const auto d : differences)
                error += (d - mean) * (d - mean);
            if (error < bestError)
            {
                bestError = error;
                best = ratio;
            }
        }
        return best;
    }

private:
    static constexpr std::size_t factor = 4;
    static constexpr double lowRate = 44100.0 / factor;
    static constexpr std::size_t frame = 512; // 46 ms at the low rate
    static constexpr std::size_t order = 14;

    static double at(const std::vector<double>& envelope, double hz)
    {
        const double position = std::clamp(hz / stepHz, 0.0, static_cast<double>(envelope.size() - 1));
        const auto k = std::min(static_cast<std::size_t>(position), envelope.size() - 2);
        const double t = position - static_cast<double>(k);
        return envelope[k] + (envelope[k + 1] - envelope[k]) * t;
    }

    // Low-passed at 4.5 kHz (a Blackman-windowed sinc) and every fourth sample kept.
    static std::vector<double> decimated(const std::vector<float>& x)
    {
        constexpr int half = 64;
        std::vector<double> h(2 * half + 1);
        const double cutoff = 4500.0 / 44100.0;
        for (int i = -half; i <= half; ++i)
        {
            const double sinc = i == 0 ? 2.0 * cutoff : std::sin(2.0 * juce::MathConstants<double>::pi * cutoff * i) / (juce::MathConstants<double>::pi * i);
            const double phase = juce::MathConstants<double>::pi * (i + half) / half;
            h[static_cast<std::size_t>(i + half)] = sinc * (0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase));
        }
        std::vector<double> y(x.size() / factor);
        for (std::size_t m = 0; m < y.size(); ++m)
        {
            double sum = 0.0;
            for (int i = -half; i <= half; ++i)
            {
                const auto n = static_cast<long>(m * factor) + i;
                if (n >= 0 && n < static_cast<long>(x.size()))
                    sum += h[static_cast<std::size_t>(i + half)] * x[static_cast<std::size_t>(n)];
            }
            y[m] = sum;
        }
        return y;
    }

    // The prediction polynomial 1 + a1 z^-1 + ... (Levinson-Durbin on the autocorrelation); empty
    // for a silent frame.
    static std::vector<double> predictor(const std::vector<double>& w)
    {
        std::vector<double> r(order + 1, 0.0);
        for (std::size_t lag = 0; lag <= order; ++lag)
            for (std::size_t j = lag; j < w.size(); ++j)
                r[lag] += w[j] * w[j - lag];
        if (r[0] <= 1.0e-12)
            return {};
        r[0] *= 1.0 + 1.0e-9;
        std::vector<double> a(order + 1, 0.0), previous;
        a[0] = 1.0;
        double error = r[0];
        for (std::size_t i = 1; i <= order; ++i)
        {
            double acc = r[i];
            for (std::size_t j = 1; j < i; ++j)
                acc += a[j] * r[i - j];
            const double k = -acc / error;
            previous = a;
            for (std::size_t j = 1; j < i; ++j)
                a[j] = previous[j] + k * previous[i - j];
            a[i] = k;
            error *= 1.0 - k * k;
            if (error <= 0.0)
                return {};
        }
        return a;
    }
};
