/*
 * Feeds one chunk of mel and pitch values to a loaded model and returns its audio as plain floats.
 * The steps are written twice: the macOS half calls Core ML directly, the other half calls a layer
 * of like-named types, so a change to one half usually has to be made in the other. load() has to
 * succeed before infer() can give samples; both keep the model in Impl, and both halves pass their
 * output through finishOutput. Failures return early with the text in `error`, which a success
 * leaves untouched.
 */
#include "engine/CoreMLVocoderBackend.h"

#include <algorithm>
#include <cmath>
#include <cstring>

// The macOS form is Objective-C++ (this file is compiled as such there) and uses manual
// reference counting, as JUCE's own sources do.
#if JUCE_MAC
 #import <CoreML/CoreML.h>
 #import <Foundation/Foundation.h>
#else
 #include "platform/CoreMLStandIn.h"
#endif

namespace
{
constexpr const char* unknownError = "unknown error";

// Non-finite samples would pass a plain clamp as NaN, or as a full-scale click: they become silence.
float clampSample(float value) noexcept
{
    if (! std::isfinite(value))
        return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
}

// Clamps first and cuts second, so the result keeps to the requested length when the model gives
// more than was asked for. With 10 frames and a hop of 512, 6000 samples are cut to 5120, while
// 5000 come back as 5000: a short output is not filled up. A hop of 0 or less makes the expected
// length 0, which means no cut rather than an empty result.
std::vector<float> finishOutput(std::vector<float> samples, std::size_t frames, int hop)
{
    for (auto& s : samples)
        s = clampSample(s);
    const auto expected = frames * static_cast<std::size_t>(std::max(0, hop));
    if (expected != 0 && expected < samples.size())
        samples.resize(expected);
    return samples;
}

#if JUCE_MAC
std::string describe(NSError* error)
{
    // A nil error, a nil description and an empty one give the same fixed text, since building a
    // std::string from a null UTF8String would be undefined.
    if (error == nil || error.localizedDescription == nil || error.localizedDescription.length == 0)
        return unknownError;
    return std::string(error.localizedDescription.UTF8String);
}
#else
std::string describe(const CoreMLStandIn::Error& error)
{
    return error.localizedDescription.empty() ? std::string(unknownError) : error.localizedDescription;
}
#endif
} // namespace

#if JUCE_MAC

struct CoreMLVocoderBackend::Impl
{
    MLModel* model = nil; // retained

    // Sending release to nil does nothing, so an Impl that holds no model needs no test.
    ~Impl() { [model release]; }
};

CoreMLVocoderBackend::CoreMLVocoderBackend() : impl(std::make_unique<Impl>()) {}
CoreMLVocoderBackend::~CoreMLVocoderBackend() = default;

// The model comes back autoreleased, so it is retained before the pool ends. The old model is
// released after the new one is known to have loaded, and with the retain ahead of the release the
// order holds even if both are the same object.
bool CoreMLVocoderBackend::load(const juce::File& modelDirectory, std::string& error)
{
    @autoreleasepool
    {
        const auto path = modelDirectory.getFullPathName();
        if (path.isEmpty() || ! modelDirectory.isDirectory())
        {
            error = "Core ML model bundle not found: " + path.toStdString();
            return false;
        }

        NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:path.toRawUTF8()] isDirectory:YES];
        MLModelConfiguration* configuration = [[[MLModelConfiguration alloc] init] autorelease];
        configuration.computeUnits = MLComputeUnitsAll;

        NSError* nsError = nil;
        MLModel* loaded = [MLModel modelWithContentsOfURL:url configuration:configuration error:&nsError];
        if (loaded == nil)
        {
            error = "Failed to load Core ML model: " + describe(nsError);
            return false;
        }
        [loaded retain];
        [impl->model release];
        impl->model = loaded;
        return true;
    }
}

std::vector<float> CoreMLVocoderBackend::infer(const std::vector<float>& mel, const std::vector<float>& f0,
                                               std::size_t frames, int bins, int hop, std::string& error)
{
    // The arrays, the feature provider and the prediction are autoreleased; the pool lets go of
    // them at the end of each call, so they do not pile up over a run of chunks. The samples are
    // copied into a vector before that.
    @autoreleasepool
    {
        if (impl->model == nil)
        {
            error = "Core ML model is not loaded";
            return {};
        }

        NSError* nsError = nil;
        MLMultiArray* melArray = [[[MLMultiArray alloc] initWithShape:@[ @1, @(bins), @(frames) ]
                                                              dataType:MLMultiArrayDataTypeFloat32
                                                                 error:&nsError] autorelease];
        if (melArray == nil)
        {
            error = "Failed to allocate Core ML mel input: " + describe(nsError);
            return {};
        }
        nsError = nil;
        MLMultiArray* f0Array = [[[MLMultiArray alloc] initWithShape:@[ @1, @(frames) ]
                                                             dataType:MLMultiArrayDataTypeFloat32
                                                                error:&nsError] autorelease];
        if (f0Array == nil)
        {
            error = "Failed to allocate Core ML f0 input: " + describe(nsError);
            return {};
        }

        // Never more than the arrays hold, whatever the caller passed.
        if (! mel.empty())
            std::memcpy(melArray.dataPointer, mel.data(),
                        std::min(mel.size(), static_cast<std::size_t>(melArray.count)) * sizeof(float));
        if (! f0.empty())
            std::memcpy(f0Array.dataPointer, f0.data(),
                        std::min(f0.size(), static_cast<std::size_t>(f0Array.count)) * sizeof(float));

        nsError = nil;
        MLDictionaryFeatureProvider* features =
            [[[MLDictionaryFeatureProvider alloc] initWithDictionary:@{ @"mel" : melArray, @"f0" : f0Array }
                                                               error:&nsError] autorelease];
        if (features == nil)
        {
            error = "Failed to create Core ML feature provider: " + describe(nsError);
            return {};
        }

        nsError = nil;
        id<MLFeatureProvider> prediction = [impl->model predictionFromFeatures:features error:&nsError];
        if (prediction == nil)
        {
            error = "Core ML inference failed: " + describe(nsError);
            return {};
        }

        MLMultiArray* audio = [prediction featureValueForName:@"audio"].multiArrayValue;
        if (audio == nil)
        {
            error = "Core ML inference returned no audio output";
            return {};
        }

        const auto count = static_cast<std::size_t>(audio.count);
        std::vector<float> samples(count);
        if (audio.dataType == MLMultiArrayDataTypeFloat32)
        {
            // An empty vector may return a null data(), which memcpy must not be given even for a
            // count of 0.
            if (count > 0)
                std::memcpy(samples.data(), audio.dataPointer, count * sizeof(float));
        }
        else
        {
            // Another element type: read through the array's own conversion rather than past its end.
            for (std::size_t i = 0; i < count; ++i)
                samples[i] = [audio objectAtIndexedSubscript:(NSInteger) i].floatValue;
        }
        return finishOutput(std::move(samples), frames, hop);
    }
}

#else

struct CoreMLVocoderBackend::Impl
{
    std::shared_ptr<CoreMLStandIn::Model> model;
};

CoreMLVocoderBackend::CoreMLVocoderBackend() : impl(std::make_unique<Impl>()) {}
CoreMLVocoderBackend::~CoreMLVocoderBackend() = default;

bool CoreMLVocoderBackend::load(const juce::File& modelDirectory, std::string& error)
{
    const auto path = modelDirectory.getFullPathName();
    if (path.isEmpty() || ! modelDirectory.isDirectory())
    {
        error = "Core ML model bundle not found: " + path.toStdString();
        return false;
    }

    CoreMLStandIn::Configuration configuration;
    configuration.computeUnits = CoreMLStandIn::ComputeUnits::all;
    CoreMLStandIn::Error standInError;
    auto loaded = CoreMLStandIn::Model::load(modelDirectory, configuration, standInError);
    if (loaded == nullptr)
    {
        error = "Failed to load Core ML model: " + describe(standInError);
        return false;
    }
    // Assigned after the check for failure, so the model loaded before stays in use when a load
    // fails; the assignment drops this object's share of it.
    impl->model = std::move(loaded);
    return true;
}

std::vector<float> CoreMLVocoderBackend::infer(const std::vector<float>& mel, const std::vector<float>& f0,
                                               std::size_t frames, int bins, int hop, std::string& error)
{
    if (impl->model == nullptr)
    {
        error = "Core ML model is not loaded";
        return {};
    }

    CoreMLStandIn::Error standInError;
    // The leading 1 adds no elements: 128 bins and 100 frames make an array of 12800 values, and
    // the pitch array below gets 100.
    auto melArray = CoreMLStandIn::MultiArray::create({ 1, bins, static_cast<std::int64_t>(frames) }, standInError);
    if (melArray == nullptr)
    {
        error = "Failed to allocate Core ML mel input: " + describe(standInError);
        return {};
    }
    // Cleared before each further step, so that describe() cannot report text left from an earlier
    // one.
    standInError = {};
    auto f0Array = CoreMLStandIn::MultiArray::create({ 1, static_cast<std::int64_t>(frames) }, standInError);
    if (f0Array == nullptr)
    {
        error = "Failed to allocate Core ML f0 input: " + describe(standInError);
        return {};
    }

    // Never more than the arrays hold, whatever the caller passed.
    if (! mel.empty())
        std::memcpy(melArray->dataPointer(), mel.data(), std::min(mel.size(), melArray->count()) * sizeof(float));
    if (! f0.empty())
        std::memcpy(f0Array->dataPointer(), f0.data(), std::min(f0.size(), f0Array->count()) * sizeof(float));

    standInError = {};
    // The names have to match the model's own inputs, and the output is looked up as "audio"
    // further down. The macOS half uses the same three names.
    auto features = CoreMLStandIn::FeatureProvider::fromDictionary({ { "mel", melArray }, { "f0", f0Array } },
                                                                   standInError);
    if (features == nullptr)
    {
        error = "Failed to create Core ML feature provider: " + describe(standInError);
        return {};
    }

    standInError = {};
    auto prediction = impl->model->predict(*features, standInError);
    if (prediction == nullptr)
    {
        error = "Core ML inference failed: " + describe(standInError);
        return {};
    }

    auto audio = prediction->featureValue("audio");
    if (audio == nullptr)
    {
        error = "Core ML inference returned no audio output";
        return {};
    }

    // Copies the samples out, so the returned vector does not depend on the lifetime of the
    // prediction or its array.
    std::vector<float> samples(audio->dataPointer(), audio->dataPointer() + audio->count());
    return finishOutput(std::move(samples), frames, hop);
}

#endif
