// A take for the piano roll's paint tests and benchmarks: evenly spaced notes over a slowly
// bending pitch curve, with the curves rebuilt from it; optionally a sounding waveform.
#pragma once

#include "curves/PitchCurveProcessor.h"
#include "model/Project.h"

#include <cmath>
#include <memory>
#include <vector>

inline std::unique_ptr<Project> makeRollTake(int frames, int notes, bool sounding)
{
    auto project = std::make_unique<Project>();
    project->audioData.melSpectrogram.edit().assign((size_t) frames, std::vector<float>(128, 0.0f));
    project->audioData.waveform.setSize(1, frames * 512);
    if (sounding)
    {
        std::vector<float> samples((size_t) frames * 512);
        for (int i = 0; i < frames * 512; ++i)
            samples[(size_t) i] = 0.3f * std::sin(0.03f * (float) i) * (0.5f + 0.5f * std::sin(0.00002f * (float) i));
        project->audioData.waveform.writeRange(0, 0, samples.data(), (int64_t) samples.size());
    }
    project->audioData.voicedMask.assign((size_t) frames, true);
    const int slot = frames / notes;
    for (int i = 0; i < notes; ++i)
        project->addNote(Note(i * slot + 1, (i + 1) * slot, 55.0f + (float) (i % 12)));
    std::vector<float> f0((size_t) frames);
    for (int i = 0; i < frames; ++i)
        f0[(size_t) i] = 220.0f * std::exp2(0.5f * std::sin(0.01f * (float) i));
    PitchCurveProcessor::rebuildCurvesFromSource(*project, f0);
    return project;
}
