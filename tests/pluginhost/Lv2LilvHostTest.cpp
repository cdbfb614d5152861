// The built LV2 bundle in a small lilv host: the host's bypass (the lv2:enabled port) and the
// plug-in's Bypass parameter set through patch:Set both work, nothing is written back to the host
// block after block, and a state saved with Bypass on comes back with it on. With the host stopped
// and no take, a played block is silence and a bypassed one is the input; rolling, with no take,
// the input passes.

#include "pluginhost/LilvHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 256;
constexpr float input = 0.5f;

std::unique_ptr<plugin_host::LilvHost> loadPlugin()
{
    return std::make_unique<plugin_host::LilvHost>(VOCALITH_PLUGIN_LV2, VOCALITH_PLUGIN_LV2_URI, rate);
}

// Runs two blocks (the first may fade from the previous state) and tells what the second played.
enum class Heard
{
    input,
    silence,
    other
};
Heard settle(plugin_host::LilvHost& host)
{
    host.run(block, input);
    const auto& out = host.run(block, input);
    if (std::all_of(out.begin(), out.end(), [](float s) { return s == input; }))
        return Heard::input;
    if (std::all_of(out.begin(), out.end(), [](float s) { return s == 0.0f; }))
        return Heard::silence;
    return Heard::other;
}
} // namespace

TEST(Lv2InALilvHost, TheHostsBypassAndTheBypassParameterBothWorkWithoutEchoes)
{
    auto host = loadPlugin();
    ASSERT_TRUE(host->isLoaded());

    EXPECT_EQ(settle(*host), Heard::silence) << "played while stopped";
    host->setEnabled(false);
    EXPECT_EQ(settle(*host), Heard::input) << "the host's bypass";
    host->setEnabled(true);
    EXPECT_EQ(settle(*host), Heard::silence) << "the host's bypass off";

    host->sendParameter("bypass", 1.0f);
    EXPECT_EQ(settle(*host), Heard::input) << "Bypass set by the host";
    host->sendParameter("bypass", 0.0f);
    EXPECT_EQ(settle(*host), Heard::silence) << "Bypass cleared by the host";

    // Nothing changed inside the plug-in: it told the host nothing.
    EXPECT_EQ(host->echoedParameterMessages(), 0);
}

TEST(Lv2InALilvHost, ASessionSavedWithBypassOnComesBackBypassed)
{
    std::string saved;
    {
        auto host = loadPlugin();
        ASSERT_TRUE(host->isLoaded());
        host->sendParameter("bypass", 1.0f);
        EXPECT_EQ(settle(*host), Heard::input);
        saved = host->saveState();
    }
    ASSERT_FALSE(saved.empty());

    auto restored = loadPlugin();
    ASSERT_TRUE(restored->isLoaded());
    ASSERT_TRUE(restored->restoreState(saved));
    EXPECT_EQ(settle(*restored), Heard::input);
    EXPECT_EQ(settle(*restored), Heard::input) << "still bypassed later";
}

TEST(Lv2InALilvHost, BlocksBetweenTheHostsPositionsPlayOn)
{
    // Hosts send time:Position only when the transport changes: the blocks after one that says
    // "rolling" roll on until one says "stopped".
    auto host = loadPlugin();
    ASSERT_TRUE(host->isLoaded());
    host->sendPosition(48000, true);
    EXPECT_EQ(settle(*host), Heard::input) << "the block after the one with the position";
    EXPECT_EQ(settle(*host), Heard::input);
    host->sendPosition(49024, false);
    EXPECT_EQ(settle(*host), Heard::silence);
}
