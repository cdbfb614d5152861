#pragma once

// A pitch estimator for measuring rendered or loaded audio in tests (44.1 kHz mono).

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

// YIN (cumulative mean normalised difference, threshold 0.15, parabolic refinement) over 1024
// samples centred on a frame, 60 to 1000 Hz. The difference function comes from an FFT-based
// cross-correlation of the window with the lagged signal; both spectra come out of one complex
// transform (window as real part, lagged signal as imaginary part).
class PitchTracker
{
public:
    PitchTracker() : packed(fftSize), spectrum(fftSize), correlation(fftSize), prefix(window + maxLag + 1), cmnd(maxLag + 1) {}

    double estimate(const std::vector<float>& x, std::size_t centre)
    {
        dip = 1.0;
        if (centre < window / 2 || centre - window / 2 + window + maxLag > x.size())
            return 0.0;
        const auto start = centre - window / 2;
        std::fill(packed.begin(), packed.end(), std::complex<float>());
        for (std::size_t j = 0; j < window + maxLag; ++j)
        {
            packed[j] = { j < window ? x[start + j] : 0.0f, x[start + j] };
            prefix[j + 1] = prefix[j] + static_cast<double>(x[start + j]) * x[start + j];
        }
        // window + maxLag < fftSize, so the circular correlation does not wrap for lags up to maxLag.
        fft.perform(packed.data(), spectrum.data(), false);
        for (std::size_t k = 0; k < fftSize; ++k)
        {
            const auto z = spectrum[k];
            const auto mirrored = std::conj(spectrum[(fftSize - k) % fftSize]);
            const auto ofWindow = 0.5f * (z + mirrored);
            const auto ofSignal = std::complex<float>(0.0f, -0.5f) * (z - mirrored);
            correlation[k] = std::conj(ofWindow) * ofSignal;
        }
        fft.perform(correlation.data(), packed.data(), true);

        double running = 0.0;
        for (std::size_t lag = 1; lag <= maxLag; ++lag)
        {
            const double d = prefix[window] + (prefix[lag + window] - prefix[lag]) - 2.0 * packed[lag].real();
            running += d;
            cmnd[lag] = running > 0.0 ? d * static_cast<double>(lag) / running : 1.0;
        }
        std::size_t best = 0;
        for (std::size_t lag = minLag; lag < maxLag; ++lag)
        {
            if (cmnd[lag] < 0.15)
            {
                while (lag + 1 < maxLag && cmnd[lag + 1] < cmnd[lag])
                    ++lag;
                best = lag;
                break;
            }
        }
        if (best == 0)
            best = static_cast<std::size_t>(std::min_element(cmnd.begin() + minLag, cmnd.begin() + maxLag) - cmnd.begin());
        dip = cmnd[best];
        const double l = cmnd[best - 1], c = cmnd[best], h = cmnd[best + 1];
        const double curvature = l - 2.0 * c + h;
        const double shift = std::abs(curvature) > 1e-12 ? 0.5 * (l - h) / curvature : 0.0;
        return 44100.0 / (static_cast<double>(best) + shift);
    }

    // The normalised difference at the latest estimate's period: near 0 for a periodic window,
    // near 1 for noise.
    double aperiodicity() const { return dip; }

private:
    static constexpr std::size_t window = 1024;
    static constexpr std::size_t minLag = 44;  // 1000 Hz
    static constexpr std::size_t maxLag = 735; // 60 Hz
    static constexpr std::size_t fftSize = 2048;
    juce::dsp::FFT fft { 11 };
    std::vector<std::complex<float>> packed, spectrum, correlation;
    std::vector<double> prefix, cmnd;
    double dip = 1.0;
};
