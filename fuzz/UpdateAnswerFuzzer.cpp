// libFuzzer target for the update check's answer: arbitrary bytes (within the check's size cap) as
// the service's reply. Whatever it offers must be a plain version newer than this build, with a
// changelog inside its cap.
#include "services/UpdateCheck.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > static_cast<size_t>(UpdateCheck::maxAnswerBytes))
        return 0;

    // As the check turns the bytes it read into text.
    const auto result = UpdateCheck::parseAnswer(juce::MemoryBlock(data, size).toString());
    if (result.available
        && (!UpdateCheck::isPlainVersion(result.version)
            || UpdateCheck::compareVersionStrings(result.version, UpdateCheck::currentVersion) <= 0
            || result.log.length() > UpdateCheck::maxLogLength))
        std::abort();
    if (!result.available && (result.version.isNotEmpty() || result.log.isNotEmpty()))
        std::abort();
    return 0;
}
