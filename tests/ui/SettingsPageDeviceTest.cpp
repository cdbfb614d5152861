// The settings page's audio output on JUCE's real device manager, over a JACK server on its dummy
// driver: choosing the output opens it and unlocks the rate and size boxes, which then offer only
// what the server runs at; "System Default" follows the system again and locks them.

#include "engine/JackTestSupport.h"
#include "services/SettingsManager.h"
#include "ui/SettingsComponent.h"

#include <gtest/gtest.h>

namespace
{
constexpr int serverRate = 48000;
constexpr int serverBlock = 256;

class SettingsPageDevice : public ::testing::Test
{
protected:
    SettingsPageDevice()
    {
        env.set("XDG_CONFIG_HOME", folder.makeFolder("config").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    }

    juce::var savedConfig() const
    {
        return juce::JSON::parse(folder.path().getChildFile("config/Vocalith/config.json"));
    }

    static juce::StringArray itemsOf(juce::ComboBox& box)
    {
        juce::StringArray items;
        for (int i = 0; i < box.getNumItems(); ++i)
            items.add(box.getItemText(i));
        return items;
    }

    const juce::ScopedJuceInitialiser_GUI juceInit;
    TemporaryFolder folder;
    ScopedEnvironment env;
    jack_test::DummyServer server { serverRate, serverBlock };
    SettingsManager settings;
    juce::AudioDeviceManager manager;
};
} // namespace

TEST_F(SettingsPageDevice, ChoosingTheJackOutputOpensItAndSystemDefaultLocksTheBoxes)
{
    ASSERT_TRUE(server.isReady());
    ASSERT_TRUE(manager.initialise(0, 2, nullptr, false).isEmpty());
    manager.setCurrentAudioDeviceType("JACK", true);
    SettingsComponent page(&settings, &manager, SettingsComponent::systemSources());

    EXPECT_EQ(page.getDriverBox().getText(), "JACK");
    const auto outputs = itemsOf(page.getOutputBox());
    ASSERT_GE(outputs.size(), 2) << outputs.joinIntoString(", ");
    EXPECT_EQ(outputs[0], "System Default");
    EXPECT_EQ(page.getOutputBox().getSelectedId(), 1);
    EXPECT_FALSE(page.getSampleRateBox().isEnabled());
    EXPECT_FALSE(page.getBufferSizeBox().isEnabled());

    // The server's own output: opened, saved, and the boxes offer what the server runs at.
    const auto chosen = outputs[1];
    page.getOutputBox().setSelectedId(2, juce::sendNotificationSync);
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getName(), chosen);
    EXPECT_TRUE(manager.getCurrentAudioDevice()->isOpen());
    EXPECT_FALSE((bool) savedConfig()["followSystemAudioOutput"]);
    EXPECT_EQ(savedConfig()["preferredAudioOutputDevice"].toString(), chosen);
    EXPECT_TRUE(page.getSampleRateBox().isEnabled());
    EXPECT_TRUE(page.getBufferSizeBox().isEnabled());
    EXPECT_EQ(itemsOf(page.getSampleRateBox()), juce::StringArray(juce::String(serverRate) + " Hz"));
    EXPECT_EQ(itemsOf(page.getBufferSizeBox()), juce::StringArray(juce::String(serverBlock) + " samples"));
    EXPECT_EQ(page.getSampleRateBox().getSelectedId(), 1);
    EXPECT_EQ(page.getBufferSizeBox().getSelectedId(), 1);

    // Back to the system's choice: followed, saved, and the boxes locked again.
    page.getOutputBox().setSelectedId(1, juce::sendNotificationSync);
    EXPECT_TRUE((bool) savedConfig()["followSystemAudioOutput"]);
    EXPECT_TRUE(page.isFollowingSystemOutput());
    EXPECT_EQ(page.getOutputBox().getSelectedId(), 1);
    EXPECT_FALSE(page.getSampleRateBox().isEnabled());
    EXPECT_FALSE(page.getBufferSizeBox().isEnabled());
    EXPECT_FALSE(page.getChannelsBox().isEnabled());
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE(manager.getCurrentAudioDevice()->isOpen());
}
