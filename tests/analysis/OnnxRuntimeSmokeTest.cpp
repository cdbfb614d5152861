// Proves the ONNX Runtime copy beside the program loads and starts: the analysis code builds on it.
#include "services/OnnxRuntimeLoader.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <iostream>

TEST(OnnxRuntime, LoadsBesideTheProgramAndCreatesAnEnvironment)
{
    const auto& runtime = OnnxRuntimeLoader::ensureLoaded();
    ASSERT_TRUE(runtime.isLoaded()) << OnnxRuntimeLoader::describe(runtime);
    EXPECT_EQ(runtime.library.getParentDirectory(),
              juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory());

    Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "Vocalith");
    std::cout << OnnxRuntimeLoader::describe(runtime) << std::endl;
    EXPECT_FALSE(runtime.version.isEmpty());
}
