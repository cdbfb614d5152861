// libFuzzer target for the plug-in's saved state: arbitrary bytes given to setStateInformation,
// as a host would restore a damaged session. Whatever was accepted must save and restore again,
// and the parameters must stay inside their ranges.
#include "plugin/VocalithAudioProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(std::numeric_limits<int>::max()))
        return 0;

    // One instance for the whole run: restoring over earlier restores is what hosts do too.
    static auto* processor = dynamic_cast<VocalithAudioProcessor*>(createPluginFilter());

    processor->setStateInformation(data, static_cast<int>(size));

    juce::MemoryBlock saved;
    processor->getStateInformation(saved);
    processor->setStateInformation(saved.getData(), static_cast<int>(saved.getSize()));

    for (auto* parameter : processor->getParameters().processor.getParameters())
    {
        const float value = parameter->getValue();
        if (! (value >= 0.0f && value <= 1.0f))
            std::abort();
    }
    return 0;
}
