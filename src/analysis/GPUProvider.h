// The execution provider a model is asked to run on, and the settings' device names that pick it.
#pragma once

#include <juce_core/juce_core.h>

#include <optional>

enum class GPUProvider : int
{
    CPU = 0,
    CUDA = 1,
    DirectML = 2,
    CoreML = 3
};

// Exact, case-sensitive names as stored in the settings; an empty name means the CPU.
// Returns nothing for a name the settings never write, so the caller can log it before
// falling back to the CPU.
inline std::optional<GPUProvider> gpuProviderFromDeviceName(const juce::String& device)
{
    if (device.isEmpty() || device == "CPU")
        return GPUProvider::CPU;
    if (device == "CUDA")
        return GPUProvider::CUDA;
    if (device == "DirectML")
        return GPUProvider::DirectML;
    if (device == "CoreML")
        return GPUProvider::CoreML;
    return std::nullopt;
}
