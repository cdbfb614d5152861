/*
 * Feeds random signals of 2 to 2048 samples through the spectrum class and compares its magnitudes
 * with two separate references, so an error shared with one of them still shows against the other.
 */
#include "analysis/RealSpectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

// Against a direct DFT in double precision and JUCE's full-length real transform.
TEST(RealSpectrum, MatchesTheDirectTransform)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (const int order : { 1, 2, 3, 6, 10, 11 })
    {
        const int n = 1 << order;
        std::vector<float> x(static_cast<size_t>(n));
        for (auto& v : x)
            v = dist(rng);

        RealSpectrum spectrum(order);
        std::vector<float> ours(static_cast<size_t>(n / 2 + 1));
        spectrum.computeMagnitudes(x.data(), ours.data());

        // JUCE transforms in place and needs room for 2n floats, with the real input in the first
        // half.
        std::vector<float> juceBuffer(static_cast<size_t>(2 * n), 0.0f);
        std::copy(x.begin(), x.end(), juceBuffer.begin());
        juce::dsp::FFT(order).performRealOnlyForwardTransform(juceBuffer.data(), false);

        for (int k = 0; k <= n / 2; ++k)
        {
            std::complex<double> sum = 0.0;
            for (int t = 0; t < n; ++t)
                sum += static_cast<double>(x[static_cast<size_t>(t)]) * std::polar(1.0, -2.0 * juce::MathConstants<double>::pi * k * t / n);
            // The 1e-9 under the root is part of the expected magnitude, so an empty bin reads
            // about 3.2e-5, not 0.
            const double exact = std::sqrt(1e-9 + std::norm(sum));
            const float re = juceBuffer[static_cast<size_t>(2 * k)], im = juceBuffer[static_cast<size_t>(2 * k + 1)];
            const double viaJuce = std::sqrt(1e-9f + re * re + im * im);
            // Grows with the root of n, as the magnitudes of noise do: about 3.2e-4 at order 10.
            const double tolerance = 1e-5 * std::sqrt(static_cast<double>(n));
            ASSERT_NEAR(ours[static_cast<size_t>(k)], exact, tolerance) << "order " << order << " bin " << k;
            ASSERT_NEAR(ours[static_cast<size_t>(k)], viaJuce, tolerance) << "order " << order << " bin " << k;
        }
    }
}
