#pragma once

// A small JUCE host for the built plug-ins: loads the VST3 bundle through VST3PluginFormat (across
// the binary boundary, as a DAW does), plays blocks under a play head of its own, and lists the
// shared objects the process has loaded.

#include <juce_audio_processors/juce_audio_processors.h>

#include <climits>
#include <cstdlib>
#include <link.h>

#include <memory>
#include <string>
#include <vector>

namespace plugin_host
{
inline juce::File vst3Bundle()
{
    return juce::File(VOCALITH_PLUGIN_VST3);
}

inline std::unique_ptr<juce::AudioPluginInstance> loadVst3(double rate, int block, juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, vst3Bundle().getFullPathName());
    if (found.isEmpty())
    {
        error = "no plug-in found in " + vst3Bundle().getFullPathName();
        return nullptr;
    }
    return format.createInstanceFromDescription(*found.getFirst(), rate, block, error);
}

// A transport that plays from the start at 120 bpm in 4/4, advanced by the caller, who may also
// move it and stop it.
class ScriptedPlayHead : public juce::AudioPlayHead
{
public:
    explicit ScriptedPlayHead(double rateToUse) : rate(rateToUse) {}

    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying(playing);
        info.setBpm(120.0);
        info.setTimeSignature(TimeSignature { 4, 4 });
        info.setTimeInSamples(samples);
        info.setTimeInSeconds(double(samples) / rate);
        info.setPpqPosition(double(samples) / rate * 2.0);
        return info;
    }

    void advance(int count) { samples += count; }
    void moveTo(juce::int64 position) { samples = position; }
    void setPlaying(bool shouldPlay) { playing = shouldPlay; }

private:
    double rate;
    juce::int64 samples = 0;
    bool playing = true;
};

// The files of every shared object in this process.
inline std::vector<std::string> loadedObjects()
{
    std::vector<std::string> names;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            // Some names are bare (the vDSO); the rest are resolved to compare as files.
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
            {
                char resolved[PATH_MAX];
                static_cast<std::vector<std::string>*>(data)->push_back(
                    ::realpath(info->dlpi_name, resolved) != nullptr ? resolved : info->dlpi_name);
            }
            return 0;
        },
        &names);
    return names;
}

inline bool isLoaded(const juce::File& file)
{
    char resolved[PATH_MAX];
    if (::realpath(file.getFullPathName().toRawUTF8(), resolved) == nullptr)
        return false;
    const std::string wanted = resolved;
    for (const auto& name : loadedObjects())
        if (name == wanted)
            return true;
    return false;
}
} // namespace plugin_host
