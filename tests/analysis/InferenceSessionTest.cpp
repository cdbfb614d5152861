#include "analysis/FCPEPitchDetector.h"
#include "analysis/InferenceSession.h"
#include "analysis/RMVPEPitchDetector.h"
#include "analysis/AnalysisTestSupport.h"

#include <gtest/gtest.h>

using namespace analysis_test;

TEST(InferenceSession, CpuSessionsUseHalfTheHardwareThreadsButAtLeastTwo)
{
    const struct { unsigned hardware; int expected; } cases[] = {
        { 0, 2 }, { 1, 2 }, { 3, 2 }, { 4, 2 }, { 5, 2 }, { 8, 4 }, { 12, 6 }, { 13, 6 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(InferenceSession::cpuIntraOpThreads(c.hardware), c.expected) << c.hardware << " hardware threads";
}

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

TEST(InferenceSession, SettingsDeviceNamesMapExactly)
{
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
        const auto provider = *gpuProviderFromDeviceName(device);
        const bool substitute = provider != GPUProvider::CPU;
        const auto providerName = InferenceSession::getProviderName(provider);

        LogWatcher log;
        RMVPEPitchDetector rmvpe;
        ASSERT_TRUE(rmvpe.loadModel(pitchFixture("rmvpe_mel_bands_first.onnx"), provider, 0));
        EXPECT_EQ(rmvpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.03f).size(), 101u);

        FCPEPitchDetector fcpe;
        ASSERT_TRUE(fcpe.loadModel(pitchFixture("fcpe_argmax.onnx"), {}, {}, provider, 0));
        EXPECT_EQ(fcpe.extractF0(take.data(), static_cast<int>(take.size()), 16000, 0.05f).size(), 100u);

        const auto lines = log.newLines();
        int rmvpeNotes = 0, fcpeNotes = 0;
        for (const auto& line : lines)
        {
            if (!line.contains("using CPU"))
                continue;
            EXPECT_TRUE(line.contains(providerName)) << line;
            rmvpeNotes += line.contains("RMVPE") ? 1 : 0;
            fcpeNotes += line.contains("FCPE") ? 1 : 0;
        }
        EXPECT_EQ(rmvpeNotes, substitute ? 1 : 0);
        EXPECT_EQ(fcpeNotes, substitute ? 1 : 0);
    }
}
