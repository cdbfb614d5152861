#include "ui/RepaintFallback.h"

#if JUCE_WINDOWS
 #include <dxgi.h>
 #ifdef _MSC_VER
  #pragma comment(lib, "dxgi.lib")
 #endif
#endif

namespace
{
constexpr int repaintsPerSecond = 60;
} // namespace

RepaintFallback::RepaintFallback(bool needed)
{
    if (needed)
        startTimerHz(repaintsPerSecond);
}

RepaintFallback::~RepaintFallback()
{
    stopTimer();
}

bool RepaintFallback::systemLacksVerticalBlank()
{
#if JUCE_WINDOWS
    IDXGIFactory* factory = nullptr;
    if (FAILED(CreateDXGIFactory(__uuidof(IDXGIFactory), reinterpret_cast<void**>(&factory))) || factory == nullptr)
        return true;
    bool attached = false; // and giving its vertical blank
    IDXGIAdapter* adapter = nullptr;
    for (UINT a = 0; !attached && factory->EnumAdapters(a, &adapter) != DXGI_ERROR_NOT_FOUND; ++a)
    {
        IDXGIOutput* output = nullptr;
        for (UINT o = 0; !attached && adapter->EnumOutputs(o, &output) != DXGI_ERROR_NOT_FOUND; ++o)
        {
            // Wine lists an output but does not wait for its blank: JUCE gets none from it either.
            DXGI_OUTPUT_DESC desc {};
            attached = SUCCEEDED(output->GetDesc(&desc)) && desc.AttachedToDesktop && output->WaitForVBlank() == S_OK;
            output->Release();
        }
        adapter->Release();
    }
    factory->Release();
    return !attached;
#else
    return false;
#endif
}

void RepaintFallback::timerCallback()
{
    // Painting may close a window, which removes its peer: count down.
    for (int i = juce::ComponentPeer::getNumPeers(); --i >= 0;)
        if (i < juce::ComponentPeer::getNumPeers())
            if (auto* peer = juce::ComponentPeer::getPeer(i))
                peer->performAnyPendingRepaintsNow();
}
