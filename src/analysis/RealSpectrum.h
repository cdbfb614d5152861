// Magnitude spectrum of one real frame, |X[k]| = sqrt(1e-9 + re^2 + im^2) for bins 0 .. N/2 of
// the unnormalised DFT. The frame is packed into a complex transform of half its length
// (juce::dsp::FFT), which is more than twice as fast as JUCE's full-length real transform.
#pragma once

#include <juce_dsp/juce_dsp.h>

#include <memory>
#include <vector>

class RealSpectrum
{
public:
    // Transform size 2^order.
    explicit RealSpectrum(int order);

    int getSize() const { return size; }

    // input: getSize() samples; magnitudes: getSize() / 2 + 1 values.
    void computeMagnitudes(const float* input, float* magnitudes);

private:
    int size;
    std::unique_ptr<juce::dsp::FFT> halfTransform;
    std::vector<juce::dsp::Complex<float>> packed;
    std::vector<juce::dsp::Complex<float>> transformed;
    std::vector<juce::dsp::Complex<float>> twiddles;  // e^(-2 pi i k / N), k = 0 .. N/2
};
