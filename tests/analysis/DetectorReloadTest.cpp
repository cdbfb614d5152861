// Each detector may be reloaded on one thread while another runs it: the reload swaps its new
// sessions in only between runs, so every run sees one whole model and gives the full result.
// Run in the sanitizer build as well.
#include "analysis/FCPEPitchDetector.h"
#include "analysis/GameFixtures.h"
#include "analysis/RMVPEPitchDetector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

// Global, where the standard comparisons of vectors find it.
static bool operator==(const GAMEDetector::NoteEvent& a, const GAMEDetector::NoteEvent& b)
{
    return a.startFrame == b.startFrame && a.endFrame == b.endFrame && a.midiNote == b.midiNote && a.isRest == b.isRest;
}

using namespace analysis_test;
using namespace game_test;

namespace
{
constexpr int kReloads = 20;

// Reloads on a second thread while this one runs the detector; returns how many runs there were.
// Every run must give the first run's result.
template <typename Detector, typename Reload, typename Run>
int runWhileReloading(Detector& detector, Reload reload, Run run)
{
    const auto expected = run(detector);
    EXPECT_FALSE(expected.empty());

    std::atomic<bool> reloading { true };
    auto reloader = std::async(std::launch::async, [&] {
        int failures = 0;
        for (int i = 0; i < kReloads; ++i)
            failures += reload(detector) ? 0 : 1;
        reloading = false;
        return failures;
    });

    int runs = 0;
    while (reloading || runs < 3)
    {
        const auto result = run(detector);
        ++runs;
        if (result != expected)
        {
            ADD_FAILURE() << "run " << runs << " differs from the first";
            break;
        }
    }
    EXPECT_EQ(reloader.get(), 0) << "reloads that failed";
    EXPECT_TRUE(detector.isLoaded());
    return runs;
}

} // namespace

TEST(DetectorReload, RmvpeExtractsWhileReloading)
{
    redirectLogOnce();
    RMVPEPitchDetector detector;
    const auto model = pitchFixture("rmvpe_wave_echo.onnx");
    ASSERT_TRUE(detector.loadModel(model, GPUProvider::CPU, 0));
    const auto take = tone(220.0, 44100, 44100);
    runWhileReloading(
        detector, [&](RMVPEPitchDetector& d) { return d.loadModel(model, GPUProvider::CPU, 0); },
        [&](RMVPEPitchDetector& d) { return d.extractF0(take.data(), static_cast<int>(take.size()), 44100, 0.03f); });
}

TEST(DetectorReload, FcpeExtractsWhileReloading)
{
    redirectLogOnce();
    FCPEPitchDetector detector;
    const auto model = pitchFixture("fcpe_argmax.onnx");
    ASSERT_TRUE(detector.loadModel(model, {}, {}, GPUProvider::CPU, 0));
    const auto take = tone(220.0, 44100, 44100);
    runWhileReloading(
        detector, [&](FCPEPitchDetector& d) { return d.loadModel(model, {}, {}, GPUProvider::CPU, 0); },
        [&](FCPEPitchDetector& d) { return d.extractF0(take.data(), static_cast<int>(take.size()), 44100, 0.05f); });
}

TEST(DetectorReload, GameDetectsWhileReloading)
{
    redirectLogOnce();
    GameFolder folder;
    GAMEDetector detector;
    ASSERT_TRUE(detector.loadModels(folder.path(), GPUProvider::CPU, 0));
    const auto take = twoPhrases(44100);
    runWhileReloading(
        detector, [&](GAMEDetector& d) { return d.loadModels(folder.path(), GPUProvider::CPU, 0); },
        [&](GAMEDetector& d) {
            auto events = d.detectNotes(take.data(), take.size(), take.sampleRate());
            EXPECT_EQ(d.lastChunks.size(), 2u);
            return events;
        });
}
