// The analysed audio of a take: the played and the recorded waveform, the per-frame curves and
// masks, and what note detection produced per chunk. A value type: the waveforms and the mel
// share their storage between copies and clone only what a copy writes.
#pragma once

#include "model/SampleBlocks.h"
#include "model/SharedMel.h"

#include <cstdint>
#include <utility>
#include <vector>

struct AudioData
{
    struct SegmentDebugEvent
    {
        int32_t startFrame = 0;
        int32_t endFrame = 0;
        int32_t attachedStartFrame = 0;
        float midiNote = 0.0f;
        bool isRest = false;
        float durationSeconds = 0.0f;
        int32_t durationFrames = 0;
    };

    struct SegmentDebugChunk
    {
        int32_t chunkIndex = 0;
        int32_t startFrame = 0;
        int32_t endFrame = 0;
        int32_t shortRestThreshold = 0;
        std::vector<SegmentDebugEvent> events;
    };

    SampleBlocks waveform;
    SampleBlocks originalWaveform;
    int32_t sampleRate = 44100;
    double timelineOffsetSeconds = 0.0;
    std::vector<std::pair<double, double>> playbackRegionRanges;
    SharedMel melSpectrogram;
    std::vector<float> f0;
    std::vector<float> baseF0;
    std::vector<float> basePitch;
    std::vector<float> deltaPitch;
    std::vector<bool> voicedMask;
    std::vector<bool> vadMask;
    std::vector<std::pair<int32_t, int32_t>> segmentChunkRanges;
    std::vector<SegmentDebugChunk> segmentDebugChunks;
};
