// The settings page and its overlay, headless: device and adapter lists from fake sources, the
// refused switch, audio set-ups on a device type of the test's own, the layout formulas, and the
// overlay's layout, keys and presses.

#include "services/SettingsManager.h"
#include "support/ScopedEnvironment.h"
#include "support/ScopedWindowsProfile.h"
#include "support/TemporaryFolder.h"
#include "ui/SettingsComponent.h"
#include "ui/SettingsOverlay.h"

#include <gtest/gtest.h>

namespace
{
// An output device whose rates, sizes and open errors the test chooses.
struct FakeDeviceShape
{
    juce::String name;
    juce::Array<double> rates { 44100.0, 48000.0 };
    juce::Array<int> sizes { 256, 512 };
    // The count belongs to the shape and not to the device, so it carries over when the manager
    // deletes one device and creates another for the same name.
    int failuresLeft = 0; // opens that fail before one succeeds
};

// Stands in for an output device without producing sound: start ignores its callback and isPlaying
// stays false. It keeps a reference to its shape, so a test can change how the next open behaves
// after the device has been created, and the shape must outlive the device.
class FakeDevice : public juce::AudioIODevice
{
public:
    FakeDevice(FakeDeviceShape& shape) : juce::AudioIODevice(shape.name, "Fake"), shape(shape) {}

    juce::StringArray getOutputChannelNames() override { return { "L", "R" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override { return shape.rates; }
    juce::Array<int> getAvailableBufferSizes() override { return shape.sizes; }
    int getDefaultBufferSize() override { return shape.sizes[0]; }
    // Follows JUCE's contract: an empty string means success and any other text is the error. A
    // refused open uses up one failure and leaves the channels, rate, size and open flag as they
    // were.
    juce::String open(const juce::BigInteger&, const juce::BigInteger& outputs, double rate, int size) override
    {
        if (shape.failuresLeft > 0)
        {
            --shape.failuresLeft;
            return "refused by the test";
        }
        activeOutputs = outputs;
        // A rate or size of zero asks for the device's default, which here is the first entry of
        // its list. With the standard shape, open(0, 0) therefore runs at 44100 Hz and 256
        // samples.
        currentRate = rate > 0 ? rate : shape.rates[0];
        currentSize = size > 0 ? size : shape.sizes[0];
        isOpenNow = true;
        return {};
    }
    void close() override { isOpenNow = false; }
    bool isOpen() override { return isOpenNow; }
    void start(juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return currentSize; }
    double getCurrentSampleRate() override { return currentRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return {}; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    FakeDeviceShape& shape;
    juce::BigInteger activeOutputs;
    double currentRate = 0;
    int currentSize = 0;
    bool isOpenNow = false;
};

// Offers one output device for each shape in the caller's vector and no inputs. The vector is held
// by reference, so it has to stay alive, and must not reallocate, while devices created from it
// are in use.
class FakeDeviceType : public juce::AudioIODeviceType
{
public:
    explicit FakeDeviceType(std::vector<FakeDeviceShape>& specs, juce::String typeName = "Fake")
        : juce::AudioIODeviceType(typeName), specs(specs)
    {
    }
    // Nothing to do, because getDeviceNames reads the shapes each time it is called and keeps no
    // list that could go stale.
    void scanForDevices() override {}
    juce::StringArray getDeviceNames(bool input) const override
    {
        juce::StringArray names;
        if (!input)
            for (auto& s : specs)
                names.add(s.name);
        return names;
    }
    int getDefaultDeviceIndex(bool) const override { return 0; }
    // The condition covers both a null device and any question about inputs, and both give -1.
    // Otherwise the device is found by name, so the names in one list must differ.
    int getIndexOfDevice(juce::AudioIODevice* d, bool input) const override
    {
        return d == nullptr || input ? -1 : getDeviceNames(false).indexOf(d->getName());
    }
    bool hasSeparateInputsAndOutputs() const override { return true; }
    // Matches the output name exactly and gives nullptr for an unknown one. The caller owns the
    // returned device, as JUCE expects of a device type.
    juce::AudioIODevice* createDevice(const juce::String& output, const juce::String&) override
    {
        for (auto& s : specs)
            if (s.name == output)
                return new FakeDevice(s);
        return nullptr;
    }

private:
    std::vector<FakeDeviceShape>& specs;
};

class SettingsPage : public ::testing::Test
{
protected:
    SettingsPage()
    {
        env.set("XDG_CONFIG_HOME", folder.makeFolder("config").getFullPathName().toStdString());
        env.set("XDG_STATE_HOME", folder.makeFolder("state").getFullPathName().toStdString());
    }

    // Builds the page's sources from fixed values. The provider list is copied into the lambda, so
    // a temporary list may be passed. Leaving out the adapters gives an empty function, which is a
    // different case from a function that returns no adapters.
    static SettingsComponent::Sources sources(juce::StringArray providers,
                                              InferenceDeviceList::AdapterSource adapters = {}, bool windows = false)
    {
        return { [providers] { return providers; }, std::move(adapters), windows };
    }

    juce::var savedConfig() const
    {
        return juce::JSON::parse(folder.path().getChildFile("config/Vocalith/config.json"));
    }

    // A device manager with only the test's type, opened on its first device.
    void openFakeManager()
    {
        // Filled before the type is added and not resized afterwards, since the fake devices keep
        // references to these elements.
        devices = { { "Speakers" }, { "Headphones" } };
        manager.addAudioDeviceType(std::make_unique<FakeDeviceType>(devices));
        manager.setCurrentAudioDeviceType("Fake", true);
        juce::AudioDeviceManager::AudioDeviceSetup setup;
        setup.outputDeviceName = "Speakers";
        setup.useDefaultOutputChannels = true;
        // A fatal assertion needs a function that returns void. On failure it leaves only this
        // helper, and the calling test carries on.
        ASSERT_TRUE(manager.setAudioDeviceSetup(setup, true).isEmpty());
    }

    TemporaryFolder folder;
    ScopedEnvironment env;
#if JUCE_WINDOWS
    // Windows keeps config and logs below the profile's application-data folder.
    ScopedWindowsProfile profile { folder / "config" };
#endif
    SettingsManager settings;
    // Must be declared before the manager. Members are destroyed in reverse order, so the manager
    // closes its device and drops the fake type before the shapes they refer to disappear.
    std::vector<FakeDeviceShape> devices;
    juce::AudioDeviceManager manager;
};

// Lists the texts in display order. Comparing whole lists checks the order and the absence of
// extra entries along with the texts.
juce::StringArray itemsOf(juce::ComboBox& box)
{
    juce::StringArray items;
    for (int i = 0; i < box.getNumItems(); ++i)
        items.add(box.getItemText(i));
    return items;
}
} // namespace

TEST(InferenceDevices, ProvidersMapToDeviceNamesInAFixedOrder)
{
    // Listed in the reverse of the expected order, so the test fails if the result merely follows
    // the runtime's order.
    const juce::StringArray all { "TensorrtExecutionProvider", "CoreMLExecutionProvider", "DmlExecutionProvider",
                                  "CUDAExecutionProvider", "CPUExecutionProvider" };
    struct Case
    {
        juce::StringArray providers;
        bool windows;
        juce::StringArray expected;
    };
    // The rows show that CPU is offered even when no provider is reported, and that the Windows
    // flag removes CUDA, leaving CPU alone when CUDA was the only provider.
    for (const auto& c : { Case { { "CPUExecutionProvider" }, false, { "CPU" } },
                           Case { {}, false, { "CPU" } },
                           Case { all, false, { "CPU", "CUDA", "DirectML", "CoreML", "TensorRT" } },
                           Case { all, true, { "CPU", "DirectML", "CoreML", "TensorRT" } },
                           Case { { "CUDAExecutionProvider" }, true, { "CPU" } } })
        EXPECT_EQ(InferenceDeviceList::devicesForProviders(c.providers, c.windows), c.expected)
            << c.providers.joinIntoString(",") << " windows " << c.windows;

    // This machine's runtime offers the CPU alone.
    EXPECT_EQ(InferenceDeviceList::devicesForProviders(InferenceDeviceList::getRuntimeProviders(), false),
              juce::StringArray { "CPU" });
}

TEST(InferenceDevices, AdapterListSkipsSoftwareAndFallsBackToFourNumberedEntries)
{
    const InferenceDeviceList::AdapterSource twoAndSoftware = [] {
        return std::vector<InferenceDeviceList::Adapter> {
            { "Radeon", false }, { "Basic Render Driver", true }, { "GeForce", false } };
        };
    // A source that finds nothing gives four numbered DirectML entries, whereas an empty source
    // function gives just one.
    const InferenceDeviceList::AdapterSource none = [] { return std::vector<InferenceDeviceList::Adapter> {}; };

    EXPECT_EQ(InferenceDeviceList::gpuItemsFor("DirectML", twoAndSoftware),
              (juce::StringArray { "Radeon (DirectML)", "GeForce (DirectML)" }));
    EXPECT_EQ(InferenceDeviceList::gpuItemsFor("DirectML", none),
              (juce::StringArray { "GPU 0 (DirectML)", "GPU 1 (DirectML)", "GPU 2 (DirectML)", "GPU 3 (DirectML)" }));
    // Without an adapter source (this platform) the single-entry forms.
    EXPECT_EQ(InferenceDeviceList::gpuItemsFor("DirectML", {}), juce::StringArray { "GPU 0 (DirectML)" });
    // The adapter names are used for DirectML only: CUDA gets its single numbered entry although
    // the same source is passed, and CPU gets no GPU entry at all.
    EXPECT_EQ(InferenceDeviceList::gpuItemsFor("CUDA", twoAndSoftware), juce::StringArray { "GPU 0 (CUDA)" });
    EXPECT_TRUE(InferenceDeviceList::gpuItemsFor("CPU", twoAndSoftware).isEmpty());
    EXPECT_EQ(InferenceDeviceList::gpuItemsFor("TensorRT", {}), juce::StringArray { "Default GPU" });

    struct Case
    {
        int index, count, id;
    };
    // Turns a zero-based stored index into a combo box id, which starts at 1 because JUCE uses 0
    // for no selection. Index 3 of 4 gives 4, while 5 of 2 and -1 of 4 are out of range and fall
    // back to 1.
    for (auto c : { Case { 0, 2, 1 }, Case { 1, 2, 2 }, Case { 5, 2, 1 }, Case { -1, 4, 1 }, Case { 3, 4, 4 } })
        EXPECT_EQ(InferenceDeviceList::gpuSelectionId(c.index, c.count), c.id) << c.index << " of " << c.count;
}

TEST_F(SettingsPage, AStoredDeviceThatIsNotOfferedIsSavedAsCpuAtConstruction)
{
    settings.device = "CUDA";
    // Writes CUDA to the file first, so that reading CPU back later proves that constructing the
    // page saved the correction.
    settings.saveConfig();

    // CUDA is among the providers, but the last argument asks for the Windows rules, under which
    // it is not offered.
    SettingsComponent page(&settings, nullptr, sources({ "CPUExecutionProvider", "CUDAExecutionProvider" }, {}, true));

    EXPECT_EQ(itemsOf(page.getDeviceBox()), juce::StringArray { "CPU" });
    EXPECT_EQ(page.getCurrentDevice(), "CPU");
    EXPECT_EQ(savedConfig()["device"].toString(), "CPU");
    EXPECT_EQ(page.getDescriptionLabel().getText(), "CPU: Uses your processor for inference.\nMost compatible, moderate speed.");
    EXPECT_EQ(page.getWidth(), 720);
    EXPECT_EQ(page.getHeight(), 420);
}

TEST_F(SettingsPage, AStoredAdapterIndexBeyondTheListSelectsTheFirstAdapter)
{
    settings.device = "DirectML";
    // Without the software adapter the list has two entries, A and B, so index 5 is out of range
    // and the first one, id 1, is selected.
    settings.gpuDeviceId = 5;
    settings.saveConfig();
    const InferenceDeviceList::AdapterSource adapters = [] {
        return std::vector<InferenceDeviceList::Adapter> { { "A", false }, { "Soft", true }, { "B", false } };
    };

    SettingsComponent page(&settings, nullptr, sources({ "DmlExecutionProvider" }, adapters, true));

    EXPECT_TRUE(page.getGpuBox().isVisible());
    EXPECT_EQ(itemsOf(page.getGpuBox()), (juce::StringArray { "A (DirectML)", "B (DirectML)" }));
    EXPECT_EQ(page.getGpuBox().getSelectedId(), 1);
}

TEST_F(SettingsPage, ARefusedSwitchKeepsTheSelectionShowsTheRefusalAndSavesNothing)
{
    SettingsComponent page(&settings, nullptr, sources({ "CUDAExecutionProvider" }));
    int reported = 0;
    page.onDeviceSettingsChanged = [&] { ++reported; };
    // Asked before a switch takes effect. While it returns false, the box goes back to its old
    // entry, and neither the save nor the report happens.
    page.canChangeDevice = [] { return false; };
    const auto before = savedConfig();

    // Synchronous notification runs the page's handler before this call returns, so the results
    // can be checked without running the message loop.
    page.getDeviceBox().setSelectedId(2, juce::sendNotificationSync); // "CUDA"

    EXPECT_EQ(page.getDeviceBox().getText(), "CPU");
    EXPECT_EQ(page.getCurrentDevice(), "CPU");
    EXPECT_EQ(page.getDescriptionLabel().getText(), SettingsComponent::refusalText);
    EXPECT_FALSE(page.getGpuBox().isVisible());
    EXPECT_EQ(reported, 0);
    // Compared as text because two parsed JSON objects are separate instances, and juce::var
    // compares objects by identity.
    EXPECT_EQ(juce::JSON::toString(savedConfig()), juce::JSON::toString(before));

    // Allowed again: the switch goes through, is saved and reported.
    page.canChangeDevice = [] { return true; };
    page.getDeviceBox().setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(savedConfig()["device"].toString(), "CUDA");
    EXPECT_TRUE(page.getGpuBox().isVisible());
    EXPECT_EQ(reported, 1);
}

TEST_F(SettingsPage, PitchDetectorAndDebugTogglesSaveAndReport)
{
    SettingsComponent page(&settings, nullptr, sources({}));
    // Both start empty, so a callback that never fires cannot be mistaken for one that reported a
    // default value.
    std::optional<PitchDetectorType> pitch;
    std::optional<bool> uv;
    page.onPitchDetectorChanged = [&](PitchDetectorType t) { pitch = t; };
    page.onShowUvInterpolationChanged = [&](bool v) { uv = v; };

    page.getPitchBox().setSelectedId(1, juce::sendNotificationSync);
    page.getDebugToggle(2).triggerClick();
    // The combo box above notified synchronously, but triggerClick posts its click, so the loop
    // has to run for the toggle's handler to be called.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);

    EXPECT_EQ(pitch, PitchDetectorType::RMVPE);
    EXPECT_EQ(uv, true);
    EXPECT_EQ(savedConfig()["pitchDetector"].toString(), "RMVPE");
    EXPECT_TRUE((bool) savedConfig()["showUvInterpolationDebug"]);
}

TEST_F(SettingsPage, ApplyingAnOutputSucceedsRetriesWithDefaultsOrSavesNothing)
{
    openFakeManager();
    SettingsComponent page(&settings, &manager, sources({}));
    // With a device manager the page is 820 x 620. Without one, as in the construction test above,
    // it is 720 x 420.
    EXPECT_EQ(page.getWidth(), 820);
    EXPECT_EQ(page.getHeight(), 620);
    EXPECT_EQ(itemsOf(page.getOutputBox()), (juce::StringArray { "System Default", "Speakers", "Headphones" }));
    EXPECT_EQ(page.getOutputBox().getSelectedId(), 1);
    EXPECT_FALSE(page.getSampleRateBox().isEnabled());

    // Choosing a device: opened, following off, saved.
    page.getOutputBox().setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getName(), "Headphones");
    EXPECT_FALSE((bool) savedConfig()["followSystemAudioOutput"]);
    EXPECT_EQ(savedConfig()["preferredAudioOutputDevice"].toString(), "Headphones");
    EXPECT_TRUE(page.getSampleRateBox().isEnabled());
    EXPECT_EQ(itemsOf(page.getSampleRateBox()), (juce::StringArray { "44100 Hz", "48000 Hz" }));
    EXPECT_EQ(itemsOf(page.getBufferSizeBox()), (juce::StringArray { "256 samples", "512 samples" }));

    // A rate the driver refuses once: the retry with its defaults succeeds and is saved.
    devices[1].failuresLeft = 1;
    // Changed in memory only. Finding Headphones in the file afterwards proves that the successful
    // retry set the name again before saving, and that the file is not just left over from the
    // previous step.
    settings.preferredAudioOutputDevice = "stale";
    page.getSampleRateBox().setSelectedId(2, juce::sendNotificationSync);
    ASSERT_NE(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_EQ(manager.getCurrentAudioDevice()->getCurrentSampleRate(), 44100.0);
    EXPECT_EQ(savedConfig()["preferredAudioOutputDevice"].toString(), "Headphones");

    // Refused twice: nothing saved, the lists show the manager's real state.
    const auto before = juce::JSON::toString(savedConfig());
    // Two failures use up both the first attempt and the retry with defaults. The manager is then
    // left without a device, so the file must stay as it was and the rate box can no longer offer
    // the two rates.
    devices[0].failuresLeft = 2;
    page.getOutputBox().setSelectedId(2, juce::sendNotificationSync);
    EXPECT_EQ(juce::JSON::toString(savedConfig()), before);
    EXPECT_EQ(manager.getCurrentAudioDevice(), nullptr);
    EXPECT_TRUE(page.getSampleRateBox().getNumItems() <= 1);
}

TEST_F(SettingsPage, TheAsioDriverIsListedFirst)
{
    // The types need no devices, since only the driver names are compared. ASIO is added last and
    // must come first, while ALSA and JACK keep the order in which they were added.
    std::vector<FakeDeviceShape> none;
    manager.addAudioDeviceType(std::make_unique<FakeDeviceType>(none, "ALSA"));
    manager.addAudioDeviceType(std::make_unique<FakeDeviceType>(none, "JACK"));
    manager.addAudioDeviceType(std::make_unique<FakeDeviceType>(none, "ASIO"));
    SettingsComponent page(&settings, &manager, sources({}));
    EXPECT_EQ(itemsOf(page.getDriverBox()), (juce::StringArray { "ASIO", "ALSA", "JACK" }));
}

TEST(SettingsPageLayout, ColumnsFollowThePageWidth)
{
    struct Case
    {
        int width, labelWidth, controlX, controlWidth;
    };
    // c = W - 32 below 602 keeps controls at 190; above, a third of a = W - 64 up to 300.
    for (auto c : { Case { 633, 320, 411, 190 },  // c 601: controls 190
                    Case { 634, 320, 412, 190 },  // c 602: a third of a 570
                    Case { 720, 320, 470, 218 },  // a third of a 656
                    Case { 820, 320, 536, 252 },
                    Case { 1200, 320, 868, 300 }, // a third capped at 300
                    Case { 500, 222, 278, 190 },  // a - l 246: label a - l - 24
                    Case { 400, 180, 212, 156 },  // a - l 146: label 180, control what is left of a 336
                    Case { 64, 0, 32, 0 } })      // c 32: nothing fits
    {
        // In each row controlX + controlWidth equals the width less 32, so the controls end at the
        // right margin. For 720, a is 656, a third of it rounds down to 218, and controlX is 720 -
        // 32 - 218 = 470.
        const auto columns = SettingsComponent::computeColumns(c.width);
        EXPECT_EQ(columns.labelWidth, c.labelWidth) << c.width;
        EXPECT_EQ(columns.controlX, c.controlX) << c.width;
        EXPECT_EQ(columns.controlWidth, c.controlWidth) << c.width;
    }
}

namespace
{
// Reuses the page fixture's folders, settings and fake manager, and adds a way to make mouse
// presses without a real pointer.
class Overlay : public SettingsPage
{
protected:
    // The point is in the target's own coordinates. It serves as both the current and the
    // mouse-down position, with one click and no drag, so the event reads as a plain press.
    juce::MouseEvent press(juce::Component& target, juce::Point<int> at)
    {
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at.toFloat(), {}, 1.0f, 0, 0, 0, 0, &target, &target, juce::Time::getCurrentTime(),
                                at.toFloat(), juce::Time::getCurrentTime(), 1, false);
    }
};
} // namespace

TEST_F(Overlay, PageIsCentredAndLimitedAndGrowsBackWithTheView)
{
    struct Case
    {
        bool withManager;
        int w, h;
        juce::Rectangle<int> page, close;
    };
    openFakeManager();
    // The page is centred at its own size, limited to the view less 80 each way but never below
    // 420 x 320. A 300 x 300 view is smaller than that minimum, so x is (300 - 420) / 2 = -60 and
    // y is -10. The close button sits 34 left of the page's right edge and 8 below its top: 90 +
    // 820 - 34 = 876 and 40 + 8 = 48.
    for (auto c : { Case { true, 1000, 628, { 90, 40, 820, 548 }, { 876, 48, 24, 24 } },
                    Case { false, 1200, 900, { 240, 240, 720, 420 }, { 926, 248, 24, 24 } },
                    Case { false, 300, 300, { -60, -10, 420, 320 }, { 326, -2, 24, 24 } } })
    {
        SettingsOverlay overlay(&settings, c.withManager ? &manager : nullptr, sources({}));
        overlay.setSize(c.w, c.h);
        EXPECT_EQ(overlay.getPageBounds(), c.page) << c.w << "x" << c.h;
        EXPECT_EQ(overlay.getSettingsComponent().getBounds(), c.page);
        EXPECT_EQ(overlay.getCloseButton().getBounds(), c.close);
    }

    // Shrunk, then grown again: the page returns to its own size.
    SettingsOverlay overlay(&settings, nullptr, sources({}));
    // 500 - 80 = 420, so the page is narrowed here. The same overlay is then enlarged, which would
    // show a page that took its limited size as its new preferred size.
    overlay.setSize(500, 400);
    EXPECT_EQ(overlay.getPageBounds().getWidth(), 420);
    overlay.setSize(1200, 900);
    EXPECT_EQ(overlay.getPageBounds(), juce::Rectangle<int>(240, 240, 720, 420));
}

TEST_F(Overlay, EscapeAloneAndPressesOutsideThePageClose)
{
    SettingsOverlay overlay(&settings, nullptr, sources({}));
    overlay.setSize(1200, 900);
    int closes = 0;

    // No callback yet: nothing happens, and Escape is still consumed.
    EXPECT_TRUE(overlay.keyPressed(juce::KeyPress(juce::KeyPress::escapeKey)));
    overlay.onCloseRequested = [&] { ++closes; };

    struct KeyCase
    {
        juce::KeyPress key;
        bool consumed;
    };
    // Escape counts only without modifiers. The other keys must return false, which in JUCE lets
    // the press travel on to parent components.
    for (const auto& k : { KeyCase { juce::KeyPress(juce::KeyPress::escapeKey), true },
                           KeyCase { juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::shiftModifier, 0), false },
                           KeyCase { juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::commandModifier, 0), false },
                           KeyCase { juce::KeyPress(juce::KeyPress::escapeKey, juce::ModifierKeys::altModifier, 0), false },
                           KeyCase { juce::KeyPress('a'), false },
                           KeyCase { juce::KeyPress(juce::KeyPress::returnKey), false } })
    {
        // The counter runs on through the loop, so each key is judged by the difference it makes:
        // one close for a consumed key, none otherwise.
        const int before = closes;
        EXPECT_EQ(overlay.keyPressed(k.key), k.consumed) << k.key.getTextDescription();
        EXPECT_EQ(closes - before, k.consumed ? 1 : 0) << k.key.getTextDescription();
    }

    closes = 0;
    // In a 1200 x 900 view the page covers x 240 to 960 and y 240 to 660, so (10, 10) is outside
    // it and (400, 300) inside. The handler is called directly, so the overlay has to tell the two
    // apart by position.
    overlay.mouseDown(press(overlay, { 10, 10 }));    // dim area
    EXPECT_EQ(closes, 1);
    overlay.mouseDown(press(overlay, { 400, 300 }));  // on the page
    EXPECT_EQ(closes, 1);
    // The close button reaches the same callback as Escape and the outside press, but its click is
    // posted, so the count rises only once the loop has run.
    overlay.getCloseButton().triggerClick();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(closes, 2);
}
