// Note detection with the four GAME models (encoder, segmenter, boundary-to-duration, estimator)
// of the model folder "GAME": the take is brought to the models' sample rate, cut into chunks at
// its silences, and each chunk's note slots become note events in project frames (512 samples at
// 44100 Hz). A load may run while another thread detects: it builds the new sessions aside and
// swaps them in under the detector's lock, which a detection holds throughout.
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

class GAMEDetector
{
public:
    struct NoteEvent
    {
        int32_t startFrame = 0;
        int32_t endFrame = 0;   // exclusive, always after startFrame
        float midiNote = 0.0f;
        bool isRest = false;
    };

    // A piece of the take, end exclusive. findSilenceChunks works in samples at the model rate;
    // lastChunks holds the same pieces in project samples (44100 Hz).
    struct ChunkRange
    {
        int32_t startSample = 0;
        int32_t endSample = 0;
    };

    // One loaded model with its tensor names in the model's order.
    struct ModelSession
    {
        std::unique_ptr<Ort::Session> session;
        std::vector<std::string> inputNames;
        std::vector<std::string> outputNames;
        std::vector<const char*> inputNamePtrs;
        std::vector<const char*> outputNamePtrs;

        bool load(Ort::Env& env, const juce::File& file, const Ort::SessionOptions& options);
        int findInput(const std::string& name) const;
        int findOutput(const std::string& name) const;
    };

    GAMEDetector();
    ~GAMEDetector();

    GAMEDetector(const GAMEDetector&) = delete;
    GAMEDetector& operator=(const GAMEDetector&) = delete;

    bool loadModels(const juce::File& directory, GPUProvider provider, int gpuDeviceId);
    bool isLoaded() const { return loaded; }
    bool loadConfig(const juce::File& file);
    Ort::SessionOptions createSessionOptions(GPUProvider provider, int gpuDeviceId);

    // Chunks in samples of the take at the model sample rate.
    std::vector<ChunkRange> findSilenceChunks(const std::vector<float>& samples) const;

    // samples: one chunk at the model sample rate; chunkStartSample: its first sample in the
    // resampled take. Empty on any failure of the chunk (logged).
    std::vector<NoteEvent> processChunk(const std::vector<float>& samples, int chunkStartSample,
                                        std::function<void(double)> progress, double progressBase,
                                        double progressSpan);

    std::vector<NoteEvent> detectNotesWithProgress(const float* samples, int count, int sampleRate,
                                                   std::function<void(double)> progress);
    std::vector<NoteEvent> detectNotes(const float* samples, int count, int sampleRate);

    std::vector<float> resampleToModelRate(const float* samples, int count, int sampleRate) const;

private:
    // The four values "config.json" sets, read aside before they are applied under the lock.
    struct Config
    {
        int32_t modelSampleRate;
        float timestep;
        bool loop;
        int32_t embeddingDim;
    };

    static bool readConfig(const juce::File& file, Config& config);
    Config currentConfig() const;
    void applyConfig(const Config& config);

    // The bodies of the public calls of the same purpose, run with the lock held.
    std::vector<ChunkRange> splitAtSilences(const float* samples, int64_t count) const;
    std::vector<NoteEvent> inferChunk(const std::vector<float>& samples, int chunkStartSample,
                                      const std::function<void(double)>& progress, double progressBase,
                                      double progressSpan);
    std::vector<float> resample(const float* samples, int count, int sampleRate) const;

    mutable std::mutex runLock;
    std::atomic<bool> loaded { false };
    int32_t segmenterSteps = 2;
    float segmenterThreshold = 0.2f;
    int32_t segmenterRadius = 2;
    float estimatorThreshold = 0.2f;
    int32_t modelSampleRate = 44100;
    float timestep = 0.01f;
    bool loop = true;
    int32_t embeddingDim = 256;

public:
    // Chunks of the latest detection on a loaded detector, in project samples (44100 Hz).
    std::vector<ChunkRange> lastChunks;

private:
    std::unique_ptr<Ort::Env> env;
    ModelSession encoder;
    ModelSession segmenter;
    ModelSession estimator;
    ModelSession bd2dur;
};
