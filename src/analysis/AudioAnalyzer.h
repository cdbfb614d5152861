// A complete analysis of one take as a self-contained pipeline: mel spectrogram, frame pitch with
// the chosen pitch detector checked against the take, smoothing, a loudness (VAD) mask, notes from
// the GAME detector or from the pitch alone, and the curve rebuild; on the calling thread or on a
// worker of its own.
// Detectors are either its own (initialize) or lent by the owner, who keeps them alive.
#pragma once

#include "services/PitchDetectorType.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include <juce_core/juce_core.h>

class FCPEPitchDetector;
class RMVPEPitchDetector;
class GAMEDetector;
class Project;
struct AudioData;

class AudioAnalyzer
{
public:
    using ProgressCallback = std::function<void(double, const juce::String&)>;

    AudioAnalyzer();
    ~AudioAnalyzer();

    AudioAnalyzer(const AudioAnalyzer&) = delete;
    AudioAnalyzer& operator=(const AudioAnalyzer&) = delete;

    // Loads detectors of its own from the models folder, on the CPU.
    void initialize();

    bool isFCPEAvailable() const;
    bool isRMVPEAvailable() const;

    void analyze(Project& project, ProgressCallback progress, std::function<void()> done);
    // Does nothing while a run is in progress, which lasts until done has returned. Callbacks run
    // on the worker. A run that fails (an exception on the worker) is logged and ends without done.
    void analyzeAsync(std::shared_ptr<Project> project, ProgressCallback progress, std::function<void()> done);

    void extractF0WithFCPE(AudioData& audio, int numFrames);
    void extractF0WithRMVPE(AudioData& audio, int numFrames);
    void computeVadMask(AudioData& audio);

    void segmentIntoNotes(Project& project);
    void segmentWithGAME(Project& project);
    void segmentFallback(Project& project);
    void extendNoteBoundariesWithVad(Project& project);

    bool isAnalyzing() const { return busy.load(); }

private:
    std::unique_ptr<FCPEPitchDetector> ownFcpeDetector;
    std::unique_ptr<RMVPEPitchDetector> ownRmvpeDetector;
    std::unique_ptr<GAMEDetector> ownGameDetector;

public:
    // Lent by the owner; never freed here. Used when there is no detector of its own.
    FCPEPitchDetector* fcpeDetector = nullptr;
    RMVPEPitchDetector* rmvpeDetector = nullptr;
    GAMEDetector* gameDetector = nullptr;

    PitchDetectorType pitchDetectorType = PitchDetectorType::FCPE;

private:
    FCPEPitchDetector* fcpe() const;
    RMVPEPitchDetector* rmvpe() const;
    GAMEDetector* game() const;
    bool isGAMEAvailable() const;

    std::atomic<bool> cancel { false };
    std::atomic<bool> busy { false };
    std::thread worker;
};
