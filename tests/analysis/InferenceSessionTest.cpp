/*
 * Pins down how a requested compute provider and a hardware thread count become session options,
 * and what the detectors log when the provider cannot be used. The first tests ask for a plan with
 * made-up thread counts; later ones open real sessions through the RMVPE, FCPE and GAME detectors
 * on fixture models. Expectations split by platform: on Windows a provider is attempted and its
 * failure reported or retried on the CPU, elsewhere the CPU options are used and flagged as a
 * substitute. Log checks create their LogWatcher before the load they observe, because they count
 * the lines written after it.
 */
#include "analysis/FCPEPitchDetector.h"
#include "analysis/InferenceSession.h"
#include "analysis/RMVPEPitchDetector.h"
#include "analysis/AnalysisTestSupport.h"
#include "analysis/GameFixtures.h"

#include "support/ForkedChild.h"

#include <gtest/gtest.h>

#if JUCE_LINUX
 #include <sched.h>
#endif

using namespace analysis_test;

TEST(InferenceSession, CpuSessionsUseHalfTheHardwareThreadsButAtLeastTwo)
{
    // Half is rounded down, so 13 gives 6, and anything that would fall below 2 is raised to it:
    // 0, 1 and 3 would give 0, 0 and 1.
    const struct { unsigned hardware; int expected; } cases[] = {
        { 0, 2 }, { 1, 2 }, { 3, 2 }, { 4, 2 }, { 5, 2 }, { 8, 4 }, { 12, 6 }, { 13, 6 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(InferenceSession::cpuIntraOpThreads(c.hardware), c.expected) << c.hardware << " hardware threads";
}

// A pool thread that busy-waits between jobs takes the core from the thread that would give it
// the next one, unless there are more cores than pool threads.
TEST(InferenceSession, CpuPoolThreadsSpinOnlyWithCoresToSpare)
{
    // Spinning needs strictly more hardware threads than pool threads. With 2 and 2 there is no
    // core to spare, while 3 against 2 leaves one.
    const struct { unsigned hardware; int threads; bool spin; } cases[] = {
        { 1, 2, false }, { 2, 2, false }, { 3, 2, true }, { 4, 2, true }, { 8, 4, true },
    };
    for (const auto& c : cases)
    {
        // The hardware count is passed in, so the plan can be checked for machines other than the
        // one running the test.
        const auto plan = InferenceSession::planOptions(GPUProvider::CPU, c.hardware);
        EXPECT_EQ(plan.intraOpThreads, c.threads) << c.hardware << " hardware threads";
        EXPECT_EQ(plan.spinWait, c.spin) << c.hardware << " hardware threads";
    }
}

#if JUCE_WINDOWS
TEST(InferenceSession, OnWindowsAProviderGetsOneThreadEachAndTheCpuTheHardwareRule)
{
    for (auto provider : { GPUProvider::CPU, GPUProvider::CUDA, GPUProvider::DirectML, GPUProvider::CoreML })
    {
        SCOPED_TRACE(InferenceSession::getProviderName(provider).toStdString());
        const bool cpu = provider == GPUProvider::CPU;
        // With 12 hardware threads the CPU rule gives 6, which cannot be mistaken for the single
        // thread expected with the other providers.
        const auto plan = InferenceSession::planOptions(provider, 12);
        EXPECT_EQ(plan.intraOpThreads, cpu ? 6 : 1);
        // Zero leaves the inter-op count to ONNX Runtime's own default, whereas 1 is a fixed
        // limit.
        EXPECT_EQ(plan.interOpThreads, cpu ? 0 : 1);
        EXPECT_EQ(plan.memoryPattern, cpu);
        EXPECT_FALSE(plan.cpuSubstitute);
    }
}

// The runtime we ship has no DirectML provider: its lookup fails, the failure is handed to the
// caller, and the options are used as they stand (on the CPU).
TEST(InferenceSession, ADirectMLLookupThatFailsIsReportedAndTheOptionsStillWork)
{
    int failures = 0;
    juce::String message;
    // The callback has to run before createSessionOptions returns, since the counter and message
    // it fills through references are checked right after.
    auto options = InferenceSession::createSessionOptions(GPUProvider::DirectML, 0, [&](GPUProvider failed, const juce::String& text) {
        EXPECT_EQ(failed, GPUProvider::DirectML);
        message = text;
        ++failures;
    });
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(message.isEmpty());

    auto env = InferenceSession::createEnvironment("DirectMLTest");
    // Reusing the options from the failed lookup shows that the failure leaves them fit for a
    // session. The environment is declared first, so it is destroyed after the session that runs
    // on it.
    const auto session = InferenceSession::openSession(*env, pitchFixture("rmvpe_mel_bands_first.onnx"),
                                                       GPUProvider::DirectML, options, "RMVPE");
    ASSERT_NE(session, nullptr);
    EXPECT_GT(session->GetInputCount(), 0u);

    // The counter still holds the DirectML failure, so it is cleared before the CUDA request. The
    // returned options are dropped because only the callback matters here.
    failures = 0;
    InferenceSession::createSessionOptions(GPUProvider::CUDA, 0, [&](GPUProvider, const juce::String&) { ++failures; });
    EXPECT_EQ(failures, 0) << "no provider is added for CUDA, so nothing can fail";
}

TEST(InferenceSession, DirectMLRequestsLoadEveryDetectorOnTheCpuAndOnlyFcpeLogsTheSetupFailure)
{
    // One second at 16 kHz, for which RMVPE returns 101 frames and FCPE 100. Checking these sizes
    // proves that inference ran, not only that the models loaded.
    const auto take = tone(1000.0, 16000, 16000);
    LogWatcher log;
    RMVPEPitchDetector rmvpe;
    ASSERT_TRUE(rmvpe.loadModel(pitchFixture("rmvpe_mel_bands_first.onnx"), GPUProvider::DirectML, 0));
    EXPECT_EQ(rmvpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.03f).size(), 101u);
    // Has to be checked before FCPE loads: the setup failure it logs contains "provider" too, and
    // the same watcher counts lines for the whole test.
    EXPECT_EQ(log.countContaining("provider"), 0) << log.newLines().joinIntoString("\n");

    FCPEPitchDetector fcpe;
    ASSERT_TRUE(fcpe.loadModel(pitchFixture("fcpe_argmax.onnx"), {}, {}, GPUProvider::DirectML, 0));
    EXPECT_EQ(fcpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.05f).size(), 100u);
    EXPECT_EQ(log.countContaining("FCPE DirectML provider setup failed: "), 1);

    game_test::GameFolder folder;
    GAMEDetector game;
    EXPECT_TRUE(game.loadModels(folder.path(), GPUProvider::DirectML, 0));
    // The GAME sessions open at the first attempt despite the DirectML request, so no retry line
    // may appear.
    EXPECT_EQ(log.countContaining("Retrying GAME"), 0);
    EXPECT_EQ(log.countContaining("Loaded GAME "), 4);
}

// A session that cannot be created with the requested provider is tried once more on the CPU;
// with the CPU requested there is no second try. A file no runtime can read fails both.
TEST(InferenceSession, ASessionThatFailsWithAProviderIsRetriedOnTheCpuOnce)
{
    TemporaryFolder folder;
    const auto broken = folder.write("broken.onnx", "not a model");
    auto env = InferenceSession::createEnvironment("RetryTest");
    for (auto provider : { GPUProvider::DirectML, GPUProvider::CPU })
    {
        SCOPED_TRACE(InferenceSession::getProviderName(provider).toStdString());
        // A new watcher for each provider keeps the retry line of the DirectML pass out of the CPU
        // pass, which expects none.
        LogWatcher log;
        // An empty callback is passed on purpose: the DirectML lookup fails here with nobody to
        // report to, and must still yield options.
        auto options = InferenceSession::createSessionOptions(provider, 0, {});
        // The file is unreadable on the CPU as well, so the exception reaches the caller even
        // after the retry.
        EXPECT_THROW(InferenceSession::openSession(*env, broken, provider, options, "RMVPE"), Ort::Exception);
        EXPECT_EQ(log.countContaining("RMVPE session creation failed with requested provider: "),
                  provider == GPUProvider::CPU ? 0 : 1);
        EXPECT_EQ(log.countContaining("; retrying with CPU"), provider == GPUProvider::CPU ? 0 : 1);
    }

    // GAME decides per file: a broken estimator is retried on the CPU and then fails the load,
    // after the encoder and segmenter loaded with the requested provider.
    game_test::GameFolder game;
    // Overwritten once the folder is complete, so the encoder and segmenter beside it stay
    // loadable.
    game.file("estimator.onnx").replaceWithText("not a model");
    for (auto provider : { GPUProvider::DirectML, GPUProvider::CPU })
    {
        SCOPED_TRACE(InferenceSession::getProviderName(provider).toStdString());
        LogWatcher log;
        GAMEDetector detector;
        // Unlike openSession, which throws, the detector turns the failure into a false return.
        EXPECT_FALSE(detector.loadModels(game.path(), provider, 0));
        EXPECT_EQ(log.countContaining("Retrying GAME estimator.onnx with CPU"), provider == GPUProvider::CPU ? 0 : 1);
        EXPECT_EQ(log.countContaining("Loaded GAME encoder.onnx"), 1);
        EXPECT_EQ(log.countContaining("Loaded GAME segmenter.onnx"), 1);
        EXPECT_EQ(log.countContaining("Loaded GAME estimator.onnx"), 0);
    }
}
#else
// Built wherever JUCE_WINDOWS is not set. The thread counts and memory pattern are the same for
// each provider, and cpuSubstitute alone tells a real CPU request from a replaced one.
TEST(InferenceSession, EveryProviderGetsTheCpuOptionsOnLinux)
{
    for (auto provider : { GPUProvider::CPU, GPUProvider::CUDA, GPUProvider::DirectML, GPUProvider::CoreML })
    {
        SCOPED_TRACE(InferenceSession::getProviderName(provider).toStdString());
        const auto plan = InferenceSession::planOptions(provider, 12);
        EXPECT_EQ(plan.intraOpThreads, 6);
        EXPECT_EQ(plan.interOpThreads, 0);
        EXPECT_TRUE(plan.memoryPattern);
        EXPECT_EQ(plan.cpuSubstitute, provider != GPUProvider::CPU);
    }
}
#endif

TEST(InferenceSession, SettingsDeviceNamesMapExactly)
{
    // Matching is case-sensitive, and an unknown name gives nullopt instead of falling back to the
    // CPU, which leaves that decision to the caller.
    const struct { const char* name; std::optional<GPUProvider> provider; } cases[] = {
        { "CPU", GPUProvider::CPU },
        { "", GPUProvider::CPU },
        { "CUDA", GPUProvider::CUDA },
        { "DirectML", GPUProvider::DirectML },
        { "CoreML", GPUProvider::CoreML },
        { "cpu", std::nullopt },
        { "TensorRT", std::nullopt },
        { "directml", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(gpuProviderFromDeviceName(c.name), c.provider) << '"' << c.name << '"';
}

TEST(InferenceSession, EachDetectorRunsAnyRequestedDeviceOnTheCpuAndSaysSoOnce)
{
    const auto take = tone(1000.0, 16000, 16000);
    for (const char* device : { "CPU", "", "CUDA", "DirectML", "CoreML" })
    {
        SCOPED_TRACE(device);
        // The optional is dereferenced unchecked, which is valid because these five names map to a
        // provider in the test above. A device added here needs its mapping first.
        const auto provider = *gpuProviderFromDeviceName(device);
        // Windows attaches the providers it has (and logs their failures): no substitute notice there.
#if JUCE_WINDOWS
        const bool substitute = false;
#else
        const bool substitute = provider != GPUProvider::CPU;
#endif
        const auto providerName = InferenceSession::getProviderName(provider);

        LogWatcher log;
        RMVPEPitchDetector rmvpe;
        ASSERT_TRUE(rmvpe.loadModel(pitchFixture("rmvpe_mel_bands_first.onnx"), provider, 0));
        EXPECT_EQ(rmvpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.03f).size(), 101u);

        FCPEPitchDetector fcpe;
        ASSERT_TRUE(fcpe.loadModel(pitchFixture("fcpe_argmax.onnx"), {}, {}, provider, 0));
        EXPECT_EQ(fcpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.05f).size(), 100u);

        // Read once after both detectors have loaded and run, so a notice repeated during
        // extraction would raise the counts below.
        const auto lines = log.newLines();
        int rmvpeNotes = 0, fcpeNotes = 0;
        for (const auto& line : lines)
        {
            if (!line.contains("using CPU"))
                continue;
            // The notice must name the provider that was asked for, not just say that the CPU is
            // in use.
            EXPECT_TRUE(line.contains(providerName)) << line;
            rmvpeNotes += line.contains("RMVPE") ? 1 : 0;
            fcpeNotes += line.contains("FCPE") ? 1 : 0;
        }
        EXPECT_EQ(rmvpeNotes, substitute ? 1 : 0);
        EXPECT_EQ(fcpeNotes, substitute ? 1 : 0);
    }
}

#if JUCE_LINUX
// Under a CPU set (taskset, a container's quota of cores) the machine's thread count overstates
// what a run can use: the hardware threads counted are those the process may run on.
TEST(InferenceSession, CpuSessionsCountOnlyTheHardwareThreadsTheProcessMayUse)
{
    // The affinity change below is made in a child process, so the CPU set of the test program,
    // and of the tests after this one, stays as it was.
    FORKED_CHILD_REQUIRED();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // Allowed CPU numbers need not start at 0 or be contiguous, so the real ids are collected and
    // the child picks from them.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);

    for (const int count : { 1, 2, 5 })
    {
        // A machine that allows fewer CPUs than this cannot show the case, so it is skipped rather
        // than failed.
        if (count > static_cast<int>(cpus.size()))
            continue;
        // intra-op threads x 100 + usable threads, from a child held to `count` CPUs.
        const auto seen = forked_child::run([&]() -> std::int64_t {
            cpu_set_t some;
            // CPU_SET only adds bits, so the uninitialised set has to be cleared first.
            CPU_ZERO(&some);
            for (int i = 0; i < count; ++i)
                CPU_SET(cpus[static_cast<size_t>(i)], &some);
            // On failure the child returns -1, and -1 % 100 is -1, which matches none of the
            // counts.
            if (sched_setaffinity(0, sizeof(some), &some) != 0)
                return -1;
            const auto usable = InferenceSession::usableHardwareThreads();
            // Both numbers travel in one integer: 5 CPUs give 2 threads and so 205, which splits
            // into 205 / 100 = 2 and 205 % 100 = 5.
            return InferenceSession::planOptions(GPUProvider::CPU, usable).intraOpThreads * 100 + static_cast<int>(usable);
        });
        ASSERT_TRUE(seen.exited);
        EXPECT_EQ(seen.value % 100, count) << "usable hardware threads on " << count << " CPUs";
        EXPECT_EQ(seen.value / 100, std::max(2, count / 2)) << "intra-op threads on " << count << " CPUs";
    }
    // Back in the parent the full set still counts, which also shows that the children did not
    // narrow it.
    EXPECT_EQ(InferenceSession::usableHardwareThreads(), cpus.size());
}
#endif
