// Helpers for the analysis tests: fixture models, the application log as the detectors write it,
// and test signals.
#pragma once

#include "model/Project.h"
#include "services/AppLogger.h"
#include "support/HostTools.h"
#include "support/ScopedWindowsProfile.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstdlib>
#include <vector>

namespace analysis_test
{
inline juce::File pitchFixture(const char* name)
{
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("pitch").getChildFile(name);
}

// Puts the samples into the project as its only channel, the original kept beside it as a load does.
inline void setTake(Project& project, const std::vector<float>& samples, int sampleRate)
{
    auto& audio = project.audioData;
    audio.waveform.setSize(1, static_cast<int>(samples.size()));
    audio.waveform.writeRange(0, 0, samples.data(), static_cast<int64_t>(samples.size()));
    audio.originalWaveform = audio.waveform;
    audio.sampleRate = sampleRate;
}

// The log goes to a private folder for the whole test run, so tests can read what the
// detectors wrote without touching the user's log.
inline void redirectLogOnce()
{
    static const bool done = [] {
        const auto folder = juce::File::getSpecialLocation(juce::File::tempDirectory)
                                .getChildFile("vocalith-analysis-tests-" + juce::Uuid().toString()); // unique per process: ctest runs tests in parallel
        folder.createDirectory();
#if JUCE_WINDOWS
        // The Windows log folder follows the profile's application-data folder, for the whole run.
        static ScopedWindowsProfile profile(folder);
#else
        setenv("XDG_STATE_HOME", folder.getFullPathName().toRawUTF8(), 1);
#endif
        return true;
    }();
    (void) done;
}

// The lines appended to the application log since construction.
class LogWatcher
{
public:
    LogWatcher()
    {
        redirectLogOnce();
        start = AppLogger::getLogFile().getSize();
    }

    juce::StringArray newLines() const
    {
        const auto text = AppLogger::getLogFile().loadFileAsString();
        juce::StringArray lines;
        lines.addLines(text.substring(static_cast<int>(start)));
        lines.removeEmptyStrings();
        return lines;
    }

    int countContaining(const juce::String& part) const
    {
        int n = 0;
        for (const auto& line : newLines())
            n += line.contains(part) ? 1 : 0;
        return n;
    }

private:
    juce::int64 start = 0;
};

inline std::vector<float> tone(double hz, int sampleRate, int count, float amplitude = 0.5f)
{
    std::vector<float> x(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i)
        x[static_cast<size_t>(i)] = amplitude * static_cast<float>(std::sin(2.0 * juce::MathConstants<double>::pi * hz * i / sampleRate));
    return x;
}

// Salience bin of an F0 value as both detectors' default tables place it (20 cents a bin from
// 1997.3794 cents); -1 for an unvoiced frame.
inline int rmvpeBinOf(float hz)
{
    if (hz <= 0.0f)
        return -1;
    return static_cast<int>(std::lround((1200.0 * std::log2(hz / 10.0) - 1997.3794) / 20.0));
}

inline float hzOfCents(double cents)
{
    return static_cast<float>(10.0 * std::exp2(cents / 1200.0));
}

// Centre of band i of an HTK-scale triangle bank with 130 points from lowHz to highHz.
inline double htkBandCentre(int band, double lowHz, double highHz)
{
    auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const double step = (mel(highHz) - mel(lowHz)) / 129.0;
    return 700.0 * (std::pow(10.0, (mel(lowHz) + (band + 1) * step) / 2595.0) - 1.0);
}
} // namespace analysis_test
