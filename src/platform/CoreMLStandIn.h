#pragma once

// A small stand-in for the few Core ML calls the compiled vocoder backend makes, for machines
// without Core ML: load a compiled model folder, wrap float buffers in named multi-arrays, run one
// prediction and read an output feature by name. A compiled model folder of this layer holds its
// runnable form as "model.onnx", run on the CPU through ONNX Runtime. Errors come back as an
// Error value whose description may be empty, as the framework's may be.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class CoreMLStandIn
{
public:
    CoreMLStandIn() = delete;

    struct Error
    {
        std::string localizedDescription; // empty when the failure carries no description
    };

    enum class ComputeUnits
    {
        cpuOnly = 0,
        cpuAndGPU = 1,
        all = 2
    };

    struct Configuration
    {
        ComputeUnits computeUnits = ComputeUnits::all;
    };

    class Model;

    // A dense float32 array in row-major order.
    class MultiArray
    {
    public:
        // Fails (null, error set) for an empty shape or a dimension below 1.
        static std::shared_ptr<MultiArray> create(const std::vector<std::int64_t>& shape, Error& error);

        const std::vector<std::int64_t>& getShape() const noexcept { return shape; }
        std::size_t count() const noexcept { return values.size(); }
        float* dataPointer() noexcept { return values.data(); }
        const float* dataPointer() const noexcept { return values.data(); }

    private:
        friend class CoreMLStandIn::Model;
        MultiArray() = default;
        std::vector<std::int64_t> shape;
        std::vector<float> values;
    };

    using MultiArrayPtr = std::shared_ptr<MultiArray>;

    // Named features, as a prediction's input or output.
    class FeatureProvider
    {
    public:
        // Fails when a feature has an empty name or no array.
        static std::shared_ptr<FeatureProvider> fromDictionary(std::map<std::string, MultiArrayPtr> features,
                                                               Error& error);

        // Null when there is no feature of that name.
        MultiArrayPtr featureValue(const std::string& name) const;

        const std::map<std::string, MultiArrayPtr>& getFeatures() const noexcept { return features; }

    private:
        friend class CoreMLStandIn::Model;
        FeatureProvider() = default;
        std::map<std::string, MultiArrayPtr> features;
    };

    using FeatureProviderPtr = std::shared_ptr<FeatureProvider>;

    class Model
    {
    public:
        ~Model();

        // Loads a compiled model folder; null with the error set when it is missing or unusable.
        static std::shared_ptr<Model> load(const juce::File& compiledModelFolder, const Configuration& configuration,
                                           Error& error);

        // One prediction: every input the model declares must be present with its shape; every
        // output of the model becomes a feature of the result.
        std::shared_ptr<FeatureProvider> predict(const FeatureProvider& input, Error& error);

        const Configuration& getConfiguration() const noexcept { return configuration; }

    private:
        struct Runtime;
        Model() = default;
        std::unique_ptr<Runtime> runtime;
        Configuration configuration;
    };

    // Name of the runnable model inside a compiled model folder.
    static const char* runnableModelName() noexcept { return "model.onnx"; }

    // The layer's calls that a test can make fail once.
    enum class Call
    {
        createMultiArray,
        createFeatureProvider,
        predict
    };

    // Test seam: the next `skip`+1-th call of that kind fails with this description (may be empty);
    // later calls succeed again.
    static void failNextCallForTesting(Call call, const std::string& description, int skip = 0);
    static void clearFailuresForTesting();
};
