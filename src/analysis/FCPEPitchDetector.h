// Frame pitch (F0 in Hz per 10 ms, 0 when unvoiced) of a mono take with the FCPE model
// "fcpe.onnx": a mel front end of its own feeds the model, and the 360-bin salience is decoded
// through a cent table. A long take runs in pieces of a bounded number of frames, each seeing a
// second of its neighbours, so memory does not grow with the take. "mel_filterbank.bin" and
// "cent_table.bin" may replace the built-in filterbank and cent table. A load may run while
// another thread extracts: it swaps the new session and tables in under the lock an extraction
// holds.
#pragma once

#include "analysis/GPUProvider.h"
#include "analysis/MelSpectrogram.h"

#include <juce_core/juce_core.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class FCPEPitchDetector
{
public:
    // One sparse filter row, of the same form as the vocoder's mel front end uses.
    using MelBand = MelSpectrogram::MelBand;

    FCPEPitchDetector();
    ~FCPEPitchDetector();

    FCPEPitchDetector(const FCPEPitchDetector&) = delete;
    FCPEPitchDetector& operator=(const FCPEPitchDetector&) = delete;

    bool loadModel(const juce::File& modelFile, const juce::File& melFilterbankFile, const juce::File& centTableFile,
                   GPUProvider provider, int gpuDeviceId);

    std::vector<float> extractF0(const float* samples, int numSamples, int sampleRate, float threshold);

    // Unlike extractF0, runtime errors leave this as exceptions.
    std::vector<float> extractF0WithProgress(const float* samples, int numSamples, int sampleRate, float threshold,
                                             std::function<void(double)> progress);

    bool isLoaded() const { return loaded; }

    // Mel frames each run keeps (defaultFramesPerRun unless set); 0 or less runs the whole take
    // at once, the reference the pieces are checked against.
    void setFramesPerRun(int frames);

    // 5 s: a piece's tensors take about 28 MiB with the default model, taken for each run and
    // handed back after it, so a take of any length costs one piece's memory at a time.
    static constexpr int defaultFramesPerRun = 500;

    // Mel frames of context each run sees on either side of the frames it keeps.
    static constexpr int contextFrames = 100;

    int getNumFrames(int numSamples, int sampleRate) const;
    float getTimeForFrame(int frame) const;
    int getHopSizeForSampleRate(int sampleRate) const;

    void initMelFilterbank();
    void initHannWindow();
    void initCentTable();

private:
    // Frames first .. end - 1 of the mel of a take of n samples at 16 kHz, frame after frame, into
    // melBuffer. piece holds the take's samples from pieceFirst on, those samplesForFrames names.
    void extractMel(const float* piece, int pieceFirst, int n, int firstFrame, int endFrame);
    // The span of the take's samples that frames first .. end - 1 read, edge reflections included.
    static std::pair<int, int> samplesForFrames(int n, int firstFrame, int endFrame);
    static int melFrameCount(int samples16k);
    std::vector<float> decodeF0(const float* salience, int numFrames, float threshold);
    static void readFilterbankFile(const juce::File& file, std::vector<MelBand>& bands);
    static void readCentTableFile(const juce::File& file, std::vector<float>& table);
    std::vector<float> runModel(const float* samples, int numSamples, int sampleRate, float threshold,
                                const char* logPrefix, const std::function<void(double)>* progress);

    std::mutex runLock;
    int framesPerRun = defaultFramesPerRun;
    std::atomic<bool> loaded { false };
    std::vector<MelBand> melBands;
    std::vector<float> window;
    std::vector<float> centTable;
    std::unique_ptr<Ort::Env> env;
    std::unique_ptr<Ort::Session> session;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> allocator;
    std::vector<const char*> inputNamePtrs;
    std::vector<const char*> outputNamePtrs;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
    std::vector<float> melBuffer;
    int64_t inputShape[3] = { 1, 0, 128 };
    std::vector<Ort::Value> inputValues;
};
