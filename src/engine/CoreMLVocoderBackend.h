#pragma once

// Runs the compiled Core ML form of the vocoder model, one chunk of already prepared inputs per
// call. It knows nothing of chunking, input clamping or fallbacks: the Vocoder owns those. Errors
// come back as text for the Vocoder's log. On macOS it calls Core ML itself; elsewhere it runs over
// the stand-in layer in platform/ so the same paths are built and tested.

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <vector>

class CoreMLVocoderBackend
{
public:
    CoreMLVocoderBackend();
    ~CoreMLVocoderBackend();

    // Loads a compiled model folder; on failure returns false with `error` set and keeps any
    // model loaded before.
    bool load(const juce::File& modelDirectory, std::string& error);

    // One prediction. `mel` holds bins x frames values laid out band-major, `f0` one value per
    // frame; `hop` is the number of samples per frame the caller expects. Samples come back
    // clamped to [-1, 1] (non-finite ones as 0) and cut to frames x hop when longer; empty with
    // `error` set on failure.
    std::vector<float> infer(const std::vector<float>& mel, const std::vector<float>& f0, std::size_t frames, int bins,
                             int hop, std::string& error);

private:
    struct Impl;
    std::unique_ptr<Impl> impl;

    JUCE_DECLARE_NON_COPYABLE(CoreMLVocoderBackend)
};
