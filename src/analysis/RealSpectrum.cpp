/*
 * Computes the magnitudes of a real frame through a complex transform of half its length. The
 * constructor prepares the transform, its buffers and the twiddle factors, and computeMagnitudes
 * packs, transforms and separates the result. Each call overwrites the member buffers, so one
 * object cannot serve two threads at once.
 */
#include "analysis/RealSpectrum.h"

#include <cmath>

RealSpectrum::RealSpectrum(int order)
    : size(1 << juce::jlimit(0, 30, order))
{
    // A size of 1 has no half transform; computeMagnitudes handles it separately.
    if (size < 2)
        return;

    const int half = size / 2;
    halfTransform = std::make_unique<juce::dsp::FFT>(juce::jlimit(0, 30, order) - 1);
    packed.resize(static_cast<size_t>(half));
    transformed.resize(static_cast<size_t>(half));
    twiddles.resize(static_cast<size_t>(half + 1));
    for (int k = 0; k <= half; ++k)
    {
        const double phase = -2.0 * juce::MathConstants<double>::pi * k / size;
        twiddles[static_cast<size_t>(k)] = { static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)) };
    }
}

void RealSpectrum::computeMagnitudes(const float* input, float* magnitudes)
{
    if (size < 2)
    {
        magnitudes[0] = std::sqrt(1e-9f + input[0] * input[0]);
        return;
    }

    const int half = size / 2;
    for (int n = 0; n < half; ++n)
        packed[static_cast<size_t>(n)] = { input[2 * n], input[2 * n + 1] };
    halfTransform->perform(packed.data(), transformed.data(), false);

    // Even and odd samples' spectra from Z[k] and conj(Z[N/2 - k]), then X[k] = E[k] + W^k O[k].
    const auto* z = transformed.data();
    // The half transform repeats after N/2 bins, so k = 0 and k = N/2 both read z[0]. For input 1,
    // 2, 3, 4, z[0] = 4 + 6i gives E = 4 and O = 6, hence X[0] = 10 and, with W = -1, X[2] = -2.
    for (int k = 0; k <= half; ++k)
    {
        const auto a = z[k == half ? 0 : k];
        const auto b = std::conj(z[k == 0 ? 0 : half - k]);
        const float evenRe = 0.5f * (a.real() + b.real());
        const float evenIm = 0.5f * (a.imag() + b.imag());
        // O = -i (a - b) / 2
        const float oddRe = 0.5f * (a.imag() - b.imag());
        const float oddIm = -0.5f * (a.real() - b.real());
        const auto w = twiddles[static_cast<size_t>(k)];
        const float re = evenRe + (w.real() * oddRe - w.imag() * oddIm);
        const float im = evenIm + (w.real() * oddIm + w.imag() * oddRe);
        magnitudes[k] = std::sqrt(1e-9f + re * re + im * im);
    }
}
