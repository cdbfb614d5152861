#pragma once

// Helpers for the vocoder tests: fixture models, inputs, a few measurements of rendered audio and
// a log folder of the test's own.

#include "engine/Vocoder.h"
#include "model/AudioData.h"
#include "support/MessageLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vocoder_test
{
constexpr int hop = 512;
constexpr double sampleRate = 44100.0;

// Frozen F0 markers of the faulty fixture models (see tools/fixtures/make_vocoder_fixtures.py).
constexpr float emptyOutputMarker = 1234.5f;
constexpr float runErrorMarker = 1500.25f;
constexpr float nanMarker = 777.0f;
constexpr float posInfMarker = 888.0f;
constexpr float negInfMarker = 999.0f;

using message_loop::pumpUntil;

inline juce::File fixture(const juce::String& name)
{
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("vocoder").getChildFile(name);
}

using Mel = std::vector<std::vector<float>>;

inline Mel flatMel(std::size_t frames, float value = 0.0f)
{
    return Mel(frames, std::vector<float>(128, value));
}

// A take the fixture vocoder can render: a 220 Hz sine over `frames` frames, its recording kept as
// the original, a flat mel and F0 at 220 Hz, every frame voiced or none.
inline void fillSineTake(AudioData& audio, int frames, bool voiced)
{
    audio.waveform.setSize(1, frames * hop);
    for (int i = 0; i < audio.waveform.getNumSamples(); ++i)
        audio.waveform.setSample(0, i, 0.1f * std::sin(0.0313f * static_cast<float>(i)));
    audio.originalWaveform = audio.waveform;
    audio.melSpectrogram = flatMel(static_cast<std::size_t>(frames), -4.0f);
    audio.f0.assign(static_cast<std::size_t>(frames), 220.0f);
    audio.voicedMask.assign(static_cast<std::size_t>(frames), voiced);
}

inline std::vector<float> constantF0(std::size_t frames, float hz)
{
    return std::vector<float>(frames, hz);
}

// A slow glide, so neighbouring chunks render visibly different audio.
inline std::vector<float> glideF0(std::size_t frames, float fromHz, float toHz)
{
    std::vector<float> f0(frames);
    for (std::size_t i = 0; i < frames; ++i)
        f0[i] = fromHz + (toHz - fromHz) * static_cast<float>(i) / static_cast<float>(std::max<std::size_t>(1, frames - 1));
    return f0;
}

// Frequency from the positive-going zero crossings in [begin, end), interpolated between samples.
inline double measureFrequency(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    std::vector<double> crossings;
    end = std::min(end, x.size());
    for (std::size_t i = begin + 1; i < end; ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            crossings.push_back(static_cast<double>(i - 1) + (-x[i - 1]) / static_cast<double>(x[i] - x[i - 1]));
    if (crossings.size() < 2)
        return 0.0;
    return static_cast<double>(crossings.size() - 1) * sampleRate / (crossings.back() - crossings.front());
}

inline float peak(const std::vector<float>& x, std::size_t begin, std::size_t end)
{
    float p = 0.0f;
    for (std::size_t i = begin; i < std::min(end, x.size()); ++i)
        p = std::max(p, std::abs(x[i]));
    return p;
}

// Sends the vocoder log of everything constructed in this scope to a fresh folder and reads it.
class ScopedVocoderLog
{
public:
    ScopedVocoderLog() { environment.set("XDG_STATE_HOME", folder.path().getFullPathName().toStdString()); }

    juce::String text() const { return Vocoder::getLogFile().loadFileAsString(); }

    bool contains(const juce::String& fragment) const { return text().contains(fragment); }

    int count(const juce::String& fragment) const
    {
        const auto all = text();
        int n = 0;
        for (int at = all.indexOf(fragment); at >= 0; at = all.indexOf(at + fragment.length(), fragment))
            ++n;
        return n;
    }

    // The message part of every log line (after "hh:mm:ss.mmm | ").
    juce::StringArray messages() const
    {
        juce::StringArray result;
        for (const auto& line : juce::StringArray::fromLines(text()))
            if (line.indexOf(" | ") == 12)
                result.add(line.substring(15));
        return result;
    }

    const juce::File& path() const { return folder.path(); }

private:
    TemporaryFolder folder;
    ScopedEnvironment environment;
#if JUCE_WINDOWS
    ScopedWindowsProfile profile { folder.path() }; // the Windows log folder follows the profile
#endif
};
} // namespace vocoder_test
