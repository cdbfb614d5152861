// Frame pitch (F0 in Hz per 10 ms, 0 when unvoiced) of a mono take with the RMVPE model
// "rmvpe.onnx". The model takes either a 128-band log-mel spectrogram, computed here, or the
// raw 16 kHz waveform; takes longer than 30 s run in overlapping chunks. A load may run while
// another thread extracts: it swaps the new session in under the lock an extraction holds.
#pragma once

#include "analysis/GPUProvider.h"

#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RMVPEPitchDetector
{
public:
    RMVPEPitchDetector();
    ~RMVPEPitchDetector();

    RMVPEPitchDetector(const RMVPEPitchDetector&) = delete;
    RMVPEPitchDetector& operator=(const RMVPEPitchDetector&) = delete;

    bool loadModel(const juce::File& modelFile, GPUProvider provider, int gpuDeviceId);

    // m / 160 + 1 values for the m samples of the take at 16 kHz (frame k at k x 10 ms), or
    // empty on failure.
    std::vector<float> extractF0(const float* samples, int numSamples, int sampleRate, float threshold);
    std::vector<float> extractF0WithProgress(const float* samples, int numSamples, int sampleRate, float threshold,
                                             std::function<void(double)> progress);

    bool isLoaded() const { return loaded; }

    static int getNumFrames(int numSamples, int sampleRate);
    static float getTimeForFrame(int frame);
    static int getHopSizeForSampleRate(int sampleRate);

    void initHannWindow();

private:
    void initMelFilterbank();
    std::vector<std::vector<float>> extractMel(const std::vector<float>& audio16k);
    std::vector<float> extractF0Chunk(const float* audio16k, int numSamples, float threshold);
    static std::vector<float> decodeF0(const float* salience, int numFrames, float threshold);
    std::vector<float> runChunks(const std::vector<float>& audio16k, float threshold,
                                 const std::function<void(double)>* progress);

    std::mutex runLock;
    std::atomic<bool> loaded { false };
    bool melInput = false;
    bool bandsFirst = true;
    std::vector<std::vector<float>> filterbank;  // 128 rows of 513 bins
    std::vector<float> filterbankByBin;          // the same, bin-major, so the band sums vectorise
    std::vector<float> window;
    std::unique_ptr<Ort::Env> env;
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> allocator;
    std::vector<const char*> inputNamePtrs;
    std::vector<const char*> outputNamePtrs;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    int64_t waveformShape[2] = { 1, 0 };
    int64_t melShape[3] = { 1, 128, 0 };
    int64_t thresholdShape[1] = { 1 };
    float thresholdValue = 0.03f;
    std::vector<float> melBuffer;
    std::vector<float> salienceBuffer;
    std::vector<Ort::Value> inputValues;
};
