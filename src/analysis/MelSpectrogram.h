// Log-magnitude mel spectrogram of a mono take (Slaney mel scale and area normalisation), the
// representation the vocoder is driven by. Built as a local for one computation.
#pragma once

#include "analysis/RealSpectrum.h"

#include <memory>
#include <vector>

class MelSpectrogram
{
public:
    // One sparse filter row: weights for bins firstBin .. endBin - 1. An empty band has
    // firstBin == endBin == 0.
    struct MelBand
    {
        int firstBin = 0;
        int endBin = 0;
        std::vector<float> weights;
    };

    MelSpectrogram(int sampleRate, int fftSize, int hopSize, int melBands, float fMin, float fMax);
    ~MelSpectrogram();

    MelSpectrogram(const MelSpectrogram&) = delete;
    MelSpectrogram& operator=(const MelSpectrogram&) = delete;

    // Frames x bands, natural-log values; count must be at least 1.
    std::vector<std::vector<float>> compute(const float* samples, int count);

    const std::vector<MelBand>& getFilterbank() const { return filterbank; }

    // The melBands + 2 corner frequencies of the bands in Hz: band i rises from point i, peaks at
    // point i + 1 (its centre) and falls to point i + 2.
    static std::vector<float> bandPointsHz(int melBands, float fMin, float fMax);

private:
    void createMelFilterbank();

    int sampleRate;
    int fftSize;
    int hopSize;
    int numMelBands;
    float fMin;
    float fMax;
    std::vector<float> window;
    std::vector<MelBand> filterbank;
    std::unique_ptr<RealSpectrum> spectrum;

    // Reused across frames of one computation.
    std::vector<float> fftBuffer;
    std::vector<float> magnitudes;
};
