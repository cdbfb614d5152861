// The built VST3 plug-in as a host sees it: loaded from its bundle through JUCE's VST3 hosting, with
// the bundle's own ONNX Runtime bound although the host loaded one of the same soname first; its
// buses, parameters and saved state, and a test signal played under the host's play head.

#include "pluginhost/PluginHostSupport.h"

#include <gtest/gtest.h>

#include <cmath>

#include <dlfcn.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

juce::File bundledRuntime()
{
    return plugin_host::vst3Bundle().getChildFile("Contents/x86_64-linux").getChildFile(VOCALITH_ORT_RUNTIME_NAME);
}

// The plug-in's own state inside the host's VST3 state (its IComponent part).
juce::MemoryBlock componentState(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), int(hostState.getSize())))
        if (auto* part = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(part->getAllSubText());
    return component;
}

class Vst3HostTest : public ::testing::Test
{
protected:
    const juce::ScopedJuceInitialiser_GUI gui;
};
} // namespace

TEST_F(Vst3HostTest, BindsTheBundlesRuntimeEvenWhenTheHostLoadedOneFirst)
{
    ASSERT_TRUE(bundledRuntime().existsAsFile());

    // The host (or another plug-in) got there first: the upstream runtime and a copy of ours
    // (the same soname as the bundle's), both loaded globally.
    ASSERT_NE(::dlopen(VOCALITH_UPSTREAM_ORT, RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    const auto otherCopy = juce::File::getSpecialLocation(juce::File::currentExecutableFile)
                               .getSiblingFile(VOCALITH_ORT_RUNTIME_NAME);
    ASSERT_TRUE(otherCopy.existsAsFile());
    ASSERT_NE(::dlopen(otherCopy.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_GLOBAL), nullptr) << ::dlerror();
    ASSERT_FALSE(plugin_host::isLoaded(bundledRuntime()));

    juce::String error;
    auto plugin = plugin_host::loadVst3(rate, block, error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_TRUE(plugin_host::isLoaded(bundledRuntime())) << "the processor's vocoder bound another copy";
}

TEST_F(Vst3HostTest, ShowsItsBusesParametersAndState)
{
    juce::String error;
    auto plugin = plugin_host::loadVst3(rate, block, error);
    ASSERT_NE(plugin, nullptr) << error;

    EXPECT_EQ(plugin->getName(), "Vocalith");
    EXPECT_EQ(plugin->getPluginDescription().version, "0.1.0");
    ASSERT_EQ(plugin->getBusCount(true), 1);
    ASSERT_EQ(plugin->getBusCount(false), 1);
    EXPECT_EQ(plugin->getChannelCountOfBus(true, 0), 2);
    EXPECT_EQ(plugin->getChannelCountOfBus(false, 0), 2);

    juce::StringArray names;
    for (auto* parameter : plugin->getParameters())
        names.add(parameter->getName(64));
    for (const char* expected : { "Bypass", "Output Gain", "Dry/Wet", "Pitch Offset", "Formant Shift" })
        EXPECT_TRUE(names.contains(expected)) << expected << " in " << names.joinIntoString(", ");
    // One bypass: ours serves as the host's, the wrapper adds none of its own.
    int bypasses = 0;
    for (const auto& name : names)
        bypasses += name.containsIgnoreCase("bypass") ? 1 : 0;
    EXPECT_EQ(bypasses, 1) << names.joinIntoString(", ");

    // A state with no project: the magic 'VLST' written little-endian, and it survives a round
    // trip through a second instance, parameters included.
    auto* gain = plugin->getParameters()[names.indexOf("Output Gain")];
    gain->setValueNotifyingHost(0.25f);
    juce::MemoryBlock state;
    plugin->getStateInformation(state);
    const auto own = componentState(state);
    ASSERT_GE(own.getSize(), 4u);
    EXPECT_EQ(juce::String::fromUTF8(static_cast<const char*>(own.getData()), 4), "TSLV");

    auto second = plugin_host::loadVst3(rate, block, error);
    ASSERT_NE(second, nullptr) << error;
    second->setStateInformation(state.getData(), int(state.getSize()));
    EXPECT_NEAR(second->getParameters()[names.indexOf("Output Gain")]->getValue(), 0.25f, 1e-4f);
    juce::MemoryBlock again;
    second->getStateInformation(again);
    EXPECT_EQ(componentState(again), own);
}

TEST_F(Vst3HostTest, PlaysATestSignalUnderTheHostsPlayHead)
{
    juce::String error;
    auto plugin = plugin_host::loadVst3(rate, block, error);
    ASSERT_NE(plugin, nullptr) << error;

    plugin_host::ScriptedPlayHead playHead(rate);
    plugin->setPlayHead(&playHead);
    plugin->setRateAndBufferSizeDetails(rate, block);
    plugin->prepareToPlay(rate, block);

    // Two seconds of a tone; with no project the plug-in passes its input through unchanged.
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    double maxDifference = 0.0, energy = 0.0;
    for (int b = 0; b < int(2.0 * rate) / block; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                buffer.setSample(ch, i, 0.5f * std::sin(2.0f * juce::MathConstants<float>::pi * 440.0f
                                                        * float(b * block + i) / float(rate)));
        juce::AudioBuffer<float> input;
        input.makeCopyOf(buffer);
        plugin->processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
            {
                const double out = buffer.getSample(ch, i);
                ASSERT_TRUE(std::isfinite(out));
                maxDifference = std::max(maxDifference, std::abs(out - input.getSample(ch, i)));
                energy += out * out;
            }
        playHead.advance(block);
    }
    plugin->releaseResources();
    plugin->setPlayHead(nullptr);

    EXPECT_GT(energy, 1000.0);
    EXPECT_LT(maxDifference, 1e-6);
}
