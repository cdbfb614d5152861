/*
 * Runs a model folder's ONNX file on the CPU and reports failures as a null result with the Error
 * filled in. Data goes from MultiArray::create through FeatureProvider::fromDictionary to
 * Model::predict, which lends the input buffers to the session and copies the float outputs into
 * new arrays. Those three calls first consult a mutex-guarded, process-wide list of injected
 * failures; Model::load does not. An Ort::Exception raised in load or predict becomes an Error,
 * while other exception types pass through to the caller.
 */
#include "platform/CoreMLStandIn.h"

#include "services/OnnxRuntimeLoader.h"

#include <onnxruntime_cxx_api.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace
{
struct PendingFailure
{
    CoreMLStandIn::Call call;
    std::string description;
    // Matching calls still to let through before this entry fires.
    int skip;
};

// Built on first use, so the order in which static objects are initialised doesn't matter.
std::mutex& failureMutex()
{
    static std::mutex m;
    return m;
}

std::vector<PendingFailure>& pendingFailures()
{
    static std::vector<PendingFailure> failures;
    return failures;
}

// The injected failure for this call, if one is due now.
std::optional<std::string> takeFailure(CoreMLStandIn::Call call)
{
    const std::lock_guard<std::mutex> guard(failureMutex());
    auto& failures = pendingFailures();
    for (auto it = failures.begin(); it != failures.end(); ++it)
    {
        if (it->call != call)
            continue;
        // Just the first entry of the kind is touched per call, so entries of one kind take turns.
        // With predict queued at skip 1 and then at skip 0, call one lowers the first to 0, call
        // two fires it and call three fires the second.
        if (it->skip > 0)
        {
            --it->skip;
            return std::nullopt;
        }
        // Moved out before erase destroys the entry. The description may be empty, so callers must
        // test the optional and not the text.
        auto description = std::move(it->description);
        failures.erase(it);
        return description;
    }
    return std::nullopt;
}

Ort::Env& standInEnvironment()
{
    // One environment for the whole process, like the framework's own shared state.
    static Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "CoreMLStandIn");
    return env;
}
} // namespace

std::shared_ptr<CoreMLStandIn::MultiArray> CoreMLStandIn::MultiArray::create(const std::vector<std::int64_t>& shape,
                                                                              Error& error)
{
    if (auto injected = takeFailure(Call::createMultiArray))
    {
        error.localizedDescription = *injected;
        return nullptr;
    }
    if (shape.empty())
    {
        error.localizedDescription = "Multi-array shape is empty";
        return nullptr;
    }
    std::size_t total = 1;
    for (auto dim : shape)
    {
        // Checked before the cast below, which would turn -1 into a huge unsigned count. A shape
        // of {1, 80, 100} gives 8000 zeroed values.
        if (dim < 1)
        {
            error.localizedDescription = "Multi-array dimension " + std::to_string(dim) + " is not positive";
            return nullptr;
        }
        total *= static_cast<std::size_t>(dim);
    }
    // The constructor is private, which rules out std::make_shared here.
    std::shared_ptr<MultiArray> array(new MultiArray());
    array->shape = shape;
    array->values.assign(total, 0.0f);
    return array;
}

std::shared_ptr<CoreMLStandIn::FeatureProvider> CoreMLStandIn::FeatureProvider::fromDictionary(
    std::map<std::string, MultiArrayPtr> features, Error& error)
{
    if (auto injected = takeFailure(Call::createFeatureProvider))
    {
        error.localizedDescription = *injected;
        return nullptr;
    }
    for (const auto& [name, value] : features)
    {
        // One bad entry rejects the whole dictionary; an empty dictionary is accepted.
        if (name.empty() || value == nullptr)
        {
            error.localizedDescription = "Feature '" + name + "' has no multi-array value";
            return nullptr;
        }
    }
    std::shared_ptr<FeatureProvider> provider(new FeatureProvider());
    provider->features = std::move(features);
    return provider;
}

CoreMLStandIn::MultiArrayPtr CoreMLStandIn::FeatureProvider::featureValue(const std::string& name) const
{
    const auto it = features.find(name);
    return it == features.end() ? nullptr : it->second;
}

// Defined here to keep ONNX Runtime types out of the header.
struct CoreMLStandIn::Model::Runtime
{
    std::unique_ptr<Ort::Session> session;
    std::vector<std::string> inputNames;
    std::vector<std::string> outputNames;
};

// Defaulted after Runtime is complete, because the unique_ptr member needs the full type to delete
// it.
CoreMLStandIn::Model::~Model() = default;

std::shared_ptr<CoreMLStandIn::Model> CoreMLStandIn::Model::load(const juce::File& compiledModelFolder,
                                                                 const Configuration& configuration, Error& error)
{
    if (! compiledModelFolder.isDirectory())
    {
        error.localizedDescription = "No compiled model folder at " + compiledModelFolder.getFullPathName().toStdString();
        return nullptr;
    }
    const auto runnable = compiledModelFolder.getChildFile(runnableModelName());
    if (! runnable.existsAsFile())
    {
        error.localizedDescription = "The compiled model folder has no " + std::string(runnableModelName());
        return nullptr;
    }

    try
    {
        // Has to precede the first Ort object, since even creating the session options calls into
        // the runtime.
        OnnxRuntimeLoader::requireLoaded();
        auto runtime = std::make_unique<Runtime>();
        Ort::SessionOptions options;
        options.SetIntraOpNumThreads(1);
        runtime->session = std::make_unique<Ort::Session>(standInEnvironment(),
                                                          runnable.getFullPathName().toRawUTF8(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        // Each name comes back in an owning pointer that frees it at the end of the statement, so
        // emplace_back copies the text first.
        for (std::size_t i = 0; i < runtime->session->GetInputCount(); ++i)
            runtime->inputNames.emplace_back(runtime->session->GetInputNameAllocated(i, allocator).get());
        for (std::size_t i = 0; i < runtime->session->GetOutputCount(); ++i)
            runtime->outputNames.emplace_back(runtime->session->GetOutputNameAllocated(i, allocator).get());

        // Created once the session and names are ready, so a failed load never yields a half-built
        // model. The configuration is just stored for getConfiguration; its compute units don't
        // change the session options.
        std::shared_ptr<Model> model(new Model());
        model->runtime = std::move(runtime);
        model->configuration = configuration;
        return model;
    }
    catch (const Ort::Exception& e)
    {
        error.localizedDescription = e.what();
        return nullptr;
    }
}

std::shared_ptr<CoreMLStandIn::FeatureProvider> CoreMLStandIn::Model::predict(const FeatureProvider& input,
                                                                               Error& error)
{
    if (auto injected = takeFailure(Call::predict))
    {
        error.localizedDescription = *injected;
        return nullptr;
    }

    try
    {
        const auto memoryInfo = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
        std::vector<Ort::Value> inputs;
        std::vector<const char*> inputNames;
        for (const auto& name : runtime->inputNames)
        {
            // Inputs are gathered in the model's own order, and features it doesn't declare are
            // ignored.
            auto array = input.featureValue(name);
            if (array == nullptr)
            {
                error.localizedDescription = "Feature '" + name + "' is required but not present";
                return nullptr;
            }
            const auto& shape = array->getShape();
            // The tensor wraps the array's memory without copying. The buffer outlives this loop's
            // local pointer because the input provider still holds the array until Run has
            // finished. A shape the model rejects surfaces as an Ort::Exception from Run.
            inputs.push_back(Ort::Value::CreateTensor<float>(memoryInfo, array->dataPointer(), array->count(),
                                                             shape.data(), shape.size()));
            inputNames.push_back(name.c_str());
        }
        std::vector<const char*> outputNames;
        for (const auto& name : runtime->outputNames)
            outputNames.push_back(name.c_str());

        auto outputs = runtime->session->Run(Ort::RunOptions {}, inputNames.data(), inputs.data(), inputs.size(),
                                             outputNames.data(), outputNames.size());

        std::map<std::string, MultiArrayPtr> features;
        for (std::size_t i = 0; i < outputs.size(); ++i)
        {
            // Outputs that aren't float tensors are left out without an error, so asking the
            // result for one gives null. The tensor test comes first because the type query below
            // expects a tensor.
            if (! outputs[i].IsTensor())
                continue;
            const auto info = outputs[i].GetTensorTypeAndShapeInfo();
            if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
                continue;
            // Filled directly instead of through create, so a scalar output (empty shape, one
            // value) or a zero-sized one is accepted, and no injected createMultiArray failure is
            // used up.
            std::shared_ptr<MultiArray> array(new MultiArray());
            array->shape = info.GetShape();
            const auto* data = outputs[i].GetTensorData<float>();
            // Copied because the runtime's output values are released when this function returns.
            array->values.assign(data, data + info.GetElementCount());
            features.emplace(runtime->outputNames[i], std::move(array));
        }
        std::shared_ptr<FeatureProvider> result(new FeatureProvider());
        result->features = std::move(features);
        return result;
    }
    catch (const Ort::Exception& e)
    {
        error.localizedDescription = e.what();
        return nullptr;
    }
}

void CoreMLStandIn::failNextCallForTesting(Call call, const std::string& description, int skip)
{
    const std::lock_guard<std::mutex> guard(failureMutex());
    // A negative skip counts as 0; a skip of 2 lets two calls through and fails the third.
    pendingFailures().push_back({ call, description, std::max(0, skip) });
}

void CoreMLStandIn::clearFailuresForTesting()
{
    const std::lock_guard<std::mutex> guard(failureMutex());
    pendingFailures().clear();
}
