// Applying the settings hands the device choice to whatever runs the models, through the store's
// own small interface: the order of the calls is what the vocoder relies on (the device and its
// index first, then the reload that uses them), all on the caller's thread.

#include "services/ExecutionDeviceTarget.h"
#include "services/SettingsManager.h"

#include "support/ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"
#include "support/TemporaryFolder.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
class RecordingTarget : public ExecutionDeviceTarget
{
public:
    explicit RecordingTarget(bool isLoadedNow) : loaded(isLoadedNow) {}

    void setExecutionDevice(const juce::String& device) override { record("device " + device); }
    void setExecutionDeviceId(int id) override { record("id " + juce::String(id)); }
    bool isLoaded() const noexcept override { return loaded; }
    void reloadModelAsync() override { record("reload"); }

    void record(const juce::String& call)
    {
        calls.add(call);
        threads.push_back(std::this_thread::get_id());
    }

    const bool loaded;
    juce::StringArray calls;
    std::vector<std::thread::id> threads;
};
} // namespace

TEST(SettingsManagerApply, HandsDeviceThenIndexThenReloadsOnlyALoadedTarget)
{
    TemporaryFolder folder;
    ScopedEnvironment environment;
    environment.set("XDG_CONFIG_HOME", folder.path().getFullPathName().toStdString());
#if JUCE_WINDOWS
    ScopedWindowsProfile profile { folder.path() };
#endif

    SettingsManager settings;
    settings.device = "CUDA";
    settings.gpuDeviceId = 2;
    settings.saveConfig();

    const struct
    {
        bool loaded;
        const char* calls;
    } cases[] = {
        { false, "device CUDA|id 2|applied" },
        { true, "device CUDA|id 2|reload|applied" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.calls);
        RecordingTarget target { c.loaded };
        settings.vocoder = &target;
        settings.onSettingsApplied = [&] { target.record("applied"); };
        settings.applySettings();

        EXPECT_EQ(target.calls.joinIntoString("|"), c.calls);
        for (const auto& id : target.threads)
            EXPECT_EQ(id, std::this_thread::get_id());
    }
    settings.vocoder = nullptr;
}
