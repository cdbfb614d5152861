// Proves the ONNX Runtime library links and starts: the analysis code builds on it.
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <iostream>

TEST(OnnxRuntime, CreatesAnEnvironmentAndReportsItsVersion)
{
    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "Vocalith");
    const std::string version = Ort::GetVersionString();
    std::cout << "ONNX Runtime " << version << std::endl;
    EXPECT_FALSE(version.empty());
    EXPECT_GE(OrtGetApiBase()->GetApi(ORT_API_VERSION) != nullptr, true);
}
