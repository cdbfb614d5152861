/*
 * Builds the texts and ids behind the choice of an inference device and its GPU. Provider names
 * from ONNX Runtime become device names, and a device name together with an adapter source becomes
 * the list of GPU items. The functions share no state: the adapter source is passed in as a
 * callable, and adapters are only enumerated when it is called.
 */
#include "ui/InferenceDeviceList.h"

#include "services/Localization.h"
#include "services/OnnxRuntimeLoader.h"

#include <onnxruntime_cxx_api.h>

#if JUCE_WINDOWS
 #include <dxgi.h>
 #pragma comment(lib, "dxgi.lib")
#endif

juce::StringArray InferenceDeviceList::getRuntimeProviders()
{
    juce::StringArray names;
    try
    {
        // Loading comes before the first Ort call. An Ort::Exception ends in whatever was
        // collected so far, and devicesForProviders still offers "CPU" for an empty list.
        OnnxRuntimeLoader::requireLoaded();
        for (const auto& name : Ort::GetAvailableProviders())
            names.add(juce::String(name));
    }
    catch (const Ort::Exception&)
    {
    }
    return names;
}

InferenceDeviceList::AdapterSource InferenceDeviceList::getSystemAdapterSource()
{
#if JUCE_WINDOWS
    return [] {
        std::vector<Adapter> adapters;
        IDXGIFactory1* factory = nullptr;
        if (FAILED(CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&factory))))
            return adapters;
        // The number of adapters is not known beforehand, so the index runs until DXGI reports
        // that none is left.
        for (UINT i = 0;; ++i)
        {
            IDXGIAdapter1* adapter = nullptr;
            const auto result = factory->EnumAdapters1(i, &adapter);
            if (result == DXGI_ERROR_NOT_FOUND)
                break;
            if (FAILED(result) || adapter == nullptr)
                continue;
            DXGI_ADAPTER_DESC1 desc {};
            if (SUCCEEDED(adapter->GetDesc1(&desc)))
                adapters.push_back({ juce::String(desc.Description), (desc.Flags & DXGI_ADAPTER_FLAG_SOFTWARE) != 0 });
            // Each enumerated adapter carries its own reference; the description has been copied
            // into a juce::String by now.
            adapter->Release();
        }
        factory->Release();
        return adapters;
    };
#else
    return {};
#endif
}

juce::StringArray InferenceDeviceList::devicesForProviders(const juce::StringArray& providers, bool windows)
{
    juce::StringArray devices { "CPU" };
    if (!windows && providers.contains("CUDAExecutionProvider"))
        devices.add("CUDA");
    if (providers.contains("DmlExecutionProvider"))
        devices.add("DirectML");
    if (providers.contains("CoreMLExecutionProvider"))
        devices.add("CoreML");
    if (providers.contains("TensorrtExecutionProvider"))
        devices.add("TensorRT");
    return devices;
}

juce::StringArray InferenceDeviceList::getDirectMLAdapterNames(const AdapterSource& source)
{
    juce::StringArray names;
    if (!source)
        return names;
    for (const auto& adapter : source())
        if (!adapter.software)
            names.add(adapter.description);
    return names;
}

juce::StringArray InferenceDeviceList::gpuItemsFor(const juce::String& device, const AdapterSource& source)
{
    juce::StringArray items;
    if (device == "CPU")
        return items;
    if (device == "CUDA")
        return { "GPU 0 (CUDA)" };
    if (device == "DirectML")
    {
        if (!source)
            return { "GPU 0 (DirectML)" };
        for (const auto& name : getDirectMLAdapterNames(source))
            items.add(name + " (DirectML)");
        // Reached when the source yields no hardware adapter, for example only a software one:
        // "GPU 0" to "GPU 3" are offered.
        if (items.isEmpty())
            for (int n = 0; n < 4; ++n)
                items.add("GPU " + juce::String(n) + " (DirectML)");
        return items;
    }
    const auto fallback = Localization::getInstance().get("settings.default_gpu");
    if (fallback.isNotEmpty())
        items.add(fallback);
    return items;
}

int InferenceDeviceList::gpuSelectionId(int adapterIndex, int itemCount)
{
    // Index 2 of 4 items gives id 3; index 4 or -1 gives 1. Ids start at 1 because a JUCE combo
    // box keeps 0 for no selection.
    return adapterIndex >= 0 && adapterIndex < itemCount ? adapterIndex + 1 : 1;
}
