#pragma once

// What the settings page offers for inference: the device names for the runtime's execution
// providers, and the adapter list of a device. Adapters come from an adapter source (DXGI on
// Windows; tests hand in their own), so the list rules are the same code on every platform.

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

class InferenceDeviceList
{
public:
    struct Adapter
    {
        juce::String description;
        bool software = false;
    };

    using AdapterSource = std::function<std::vector<Adapter>()>;
    using ProviderSource = std::function<juce::StringArray()>;

    // The runtime's available execution providers ("CPUExecutionProvider", ...).
    static juce::StringArray getRuntimeProviders();

    // The system's graphics adapters where DirectML exists (Windows); an empty source elsewhere.
    static AdapterSource getSystemAdapterSource();

    // "CPU" first, then "CUDA", "DirectML", "CoreML", "TensorRT" for the providers offered;
    // never "CUDA" on Windows.
    static juce::StringArray devicesForProviders(const juce::StringArray& providers, bool windows);

    // Hardware adapters in enumeration order; software renderers are left out.
    static juce::StringArray getDirectMLAdapterNames(const AdapterSource& source);

    // Items of the GPU box for a device. With an adapter source "DirectML" lists its adapters
    // (four numbered entries when it has none); without one the single-entry form is used.
    static juce::StringArray gpuItemsFor(const juce::String& device, const AdapterSource& source);

    // Combo id for a stored adapter index: index + 1 when that item exists, else 1.
    static int gpuSelectionId(int adapterIndex, int itemCount);
};
