#pragma once

// The take's waveform drawn faintly behind the notes, from a cached image that is redrawn only
// when the scroll moves by a pixel, the zoom or the size changes, or the audio changes; it can
// also grow a second waveform while audio is recorded live.

#include "pianoroll/renderers/VisualWaveformEnvelope.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_graphics/juce_graphics.h>

struct CoordinateMapper;
class Project;

class WaveformBackgroundRenderer
{
public:
    explicit WaveformBackgroundRenderer(CoordinateMapper* mapper = nullptr) : coordinateMapper(mapper) {}

    void draw(juce::Graphics& g, const juce::Rectangle<int>& area);
    void setProject(Project* newProject);
    void beginLiveWaveform(double sampleRate, double startSeconds);
    void appendLiveWaveform(const juce::AudioBuffer<float>& block);
    void invalidate() { cachedScrollX = -1.0; }

    CoordinateMapper* coordinateMapper = nullptr;
    Project* project = nullptr;
    juce::Image cachedImage;
    // The part of cachedImage the band touches; the rest is transparent and not worth blending.
    juce::Rectangle<int> cachedBandArea;
    double cachedScrollX = -1.0;
    float cachedPixelsPerSecond = -1.0f;
    int cachedWidth = 0;
    int cachedHeight = 0;
    juce::AudioBuffer<float> liveBuffer;
    int liveSampleCount = 0;
    double liveSampleRate = 0.0;
    double liveStartSeconds = 0.0;

private:
    juce::Rectangle<int> drawBand(juce::Graphics& g, EnvelopeSamples samples, int sampleCount, double rate,
                                  double startSeconds, int width, int height);
    void drawCachedImage(juce::Graphics& g, const juce::Rectangle<int>& area) const;

    VisualWaveformEnvelope envelope;
};
