/*
 * Finds the notes of a mono take with four ONNX models that run one after another: encoder,
 * segmenter, bd2dur and estimator. A take is brought to the models' rate, split at silences into
 * chunks, and each chunk passes through the four models, whose durations and scores become note
 * events in project frames of 512 samples at 44100 Hz. loadModels has to succeed first; until then
 * detection returns nothing. Sessions, settings and lastChunks are shared under runLock. The
 * public methods take it and call helpers such as inferChunk, splitAtSilences and resample, which
 * expect it to be held already, since the mutex cannot be locked twice by one thread.
 */
#include "analysis/GAMEDetector.h"

#include "analysis/FiniteSample.h"
#include "analysis/InferenceSession.h"
#include "model/ProjectJsonParser.h"
#include "services/AppLogger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace
{
constexpr int64_t kProjectSampleRate = 44100;
constexpr int64_t kProjectHop = 512;
// The quotient is exact in binary, so converting seconds to frames adds no error from the constant
// itself.
constexpr double kProjectFramesPerSecond = 86.1328125; // 44100 / 512
// The highest the silence floor can get, however loud the take is.
constexpr float kSilenceRms = 0.01f;
// A quiet take's floor lies as far under its loudest frame as a loud take's does (-26 dB), so the
// level it was recorded at does not decide what is silence.
constexpr float kSilenceShareOfLoudest = 0.05f;
constexpr float kSilenceRmsLowest = 1.0e-6f; // digital silence stays silence

using Clock = std::chrono::steady_clock;

juce::String elapsedMs(Clock::time_point since)
{
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - since).count();
    return juce::String(ms, 1);
}

// Saturates at the int32 limits, so an extreme position stays at the end of the range and does not
// wrap to a negative one.
int32_t clampToInt32(int64_t value)
{
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

// Model-rate sample positions in project samples. Exact integer arithmetic, so at 44100 Hz the
// positions come back unchanged.
int32_t toProjectSampleFloor(int64_t modelSample, int64_t modelRate)
{
    return clampToInt32(modelSample * kProjectSampleRate / modelRate);
}

// Rounds up where toProjectSampleFloor rounds down, so a converted range covers the whole model
// range. At 16000 Hz sample 1001 lies at 2759.006: the floor gives 2759, this gives 2760.
// modelRate must be above 0.
int32_t toProjectSampleCeil(int64_t modelSample, int64_t modelRate)
{
    return clampToInt32((modelSample * kProjectSampleRate + modelRate - 1) / modelRate);
}

// Project frame of a chunk's first sample; truncates like chunkStart / 512 does at 44100 Hz.
int64_t chunkFrameOffset(int64_t chunkStartSample, int64_t modelRate)
{
    // Multiplying first and dividing once truncates only once. At 44100 Hz sample 100000 gives
    // 100000 / 512 = frame 195; at 16000 Hz sample 16000 gives frame 86.
    return chunkStartSample * kProjectSampleRate / (modelRate * kProjectHop);
}

// Seconds to whole project frames, halves away from zero. Durations that no take could reach
// (or NaN) are pinned so the frame arithmetic stays within int range.
int64_t secondsToFrames(double seconds)
{
    // 2^30 frames leaves room to add a chunk's offset in 64 bits before the sum is clamped to
    // int32.
    constexpr double limit = 1 << 30;
    const double frames = seconds * kProjectFramesPerSecond;
    if (std::isnan(frames))
        return 0;
    return std::llround(std::clamp(frames, -limit, limit));
}

// Analysis frame length of the silence search; 0 when the timestep and rate give less than a
// sample (or nonsense).
int64_t silenceFrameSize(float timestep, int32_t sampleRate)
{
    const float size = timestep * static_cast<float>(sampleRate);
    // Written as a negated comparison so that a NaN is turned away too. A timestep of 0.01 at
    // 44100 Hz gives 441 samples.
    if (!(size >= 1.0f))
        return 0;
    if (size >= 2147483648.0f)
        return std::numeric_limits<int32_t>::max();
    return static_cast<int64_t>(size);
}

// Tensors over caller-owned buffers. The runtime wants a real address even for zero elements.
template <typename T>
T* nonNull(T* data)
{
    // An empty vector may hand out a null data pointer; the static stands in for it and is not
    // read, as the tensor then has no elements.
    static T placeholder {};
    return data != nullptr ? data : &placeholder;
}

// The tensor wraps the caller's buffer without copying, so the buffer must outlive it, and later
// writes to the buffer are seen by the next run. Rank 0 makes a scalar; the shape pointer then
// only has to be a real address.
Ort::Value floatTensor(float* data, size_t count, const int64_t* shape, size_t rank)
{
    static const int64_t scalarShape[1] = { 1 };
    return Ort::Value::CreateTensor<float>(InferenceSession::cpuMemoryInfo(), nonNull(data), count, rank > 0 ? shape : scalarShape, rank);
}

Ort::Value int64Tensor(int64_t* data, size_t count, const int64_t* shape, size_t rank)
{
    static const int64_t scalarShape[1] = { 1 };
    return Ort::Value::CreateTensor<int64_t>(InferenceSession::cpuMemoryInfo(), nonNull(data), count, rank > 0 ? shape : scalarShape, rank);
}

// This overload takes the size in bytes, which equals count because a boolean element is stored as
// one byte.
Ort::Value boolTensor(uint8_t* data, size_t count, const int64_t* shape, size_t rank)
{
    return Ort::Value::CreateTensor(InferenceSession::cpuMemoryInfo(), nonNull(data), count, shape, rank, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL);
}

// Pairs an input name with a function that builds its tensor. The function is called only if the
// model declares that name, so values a model does not ask for cost nothing.
struct InputSource
{
    const char* name;
    std::function<Ort::Value()> make;
};

// One tensor per input the model declares, in its order; a name we have no value for ends the chunk.
bool makeInputs(const GAMEDetector::ModelSession& model, const char* label, const std::vector<InputSource>& sources,
                std::vector<Ort::Value>& values)
{
    // Callers reuse one vector for all four models, so this also releases the tensors of the
    // previous stage.
    values.clear();
    values.reserve(model.inputNames.size());
    for (const auto& name : model.inputNames)
    {
        const auto source = std::find_if(sources.begin(), sources.end(),
                                         [&name](const InputSource& s) { return name == s.name; });
        if (source == sources.end())
        {
            AppLogger::log(juce::String("GAME ") + label + ": unexpected input '" + juce::String::fromUTF8(name.c_str()) + "'");
            return false;
        }
        values.push_back(source->make());
    }
    return true;
}

// Requests all the model's outputs in the order of outputNames, which is why an index from
// findOutput or outputOrFirst can be used directly on the result.
std::vector<Ort::Value> run(GAMEDetector::ModelSession& model, const std::vector<Ort::Value>& inputs)
{
    return model.session->Run(InferenceSession::defaultRunOptions(), model.inputNamePtrs.data(), inputs.data(), inputs.size(),
                              model.outputNamePtrs.data(), model.outputNamePtrs.size());
}

// The first `needed` values of an output, after checking that it is a tensor of the expected
// element type holding at least that many values.
template <typename T>
const T* readOutput(const Ort::Value& value, ONNXTensorElementDataType type, int64_t needed, const char* model,
                    const std::string& name)
{
    const auto info = value.GetTensorTypeAndShapeInfo();
    const auto prefix = juce::String("GAME ") + model + ": output '" + juce::String::fromUTF8(name.c_str()) + "' ";
    if (info.GetElementType() != type)
    {
        AppLogger::log(prefix + "has an unexpected element type");
        return nullptr;
    }
    const auto count = static_cast<int64_t>(info.GetElementCount());
    // A negative size can come from a product of dimensions and is refused here, before a caller
    // turns it into a buffer length.
    if (needed < 0 || count < needed)
    {
        AppLogger::log(prefix + "holds " + juce::String(count) + " values, " + juce::String(needed) + " needed");
        return nullptr;
    }
    static const T placeholder {};
    // The pointer leads into the output value itself and is valid only as long as that value. Zero
    // needed values still give a non-null pointer, because callers take null as failure.
    return needed == 0 ? &placeholder : static_cast<const T*>(value.GetTensorRawData());
}

// Size taken from an output's shape: its second dimension, or its first when it has only one.
bool slotDimension(const Ort::Value& value, const char* model, const std::string& name, int64_t& dimension)
{
    const auto shape = value.GetTensorTypeAndShapeInfo().GetShape();
    if (shape.empty())
    {
        AppLogger::log(juce::String("GAME ") + model + ": output '" + juce::String::fromUTF8(name.c_str())
                       + "' has no dimensions");
        return false;
    }
    // A shape of { 1, 200 } and a shape of { 200 } both give 200.
    dimension = shape.size() >= 2 ? shape[1] : shape[0];
    return true;
}

// The output of that name, else the model's first output; -1 when the model has none.
int outputOrFirst(const GAMEDetector::ModelSession& model, const std::string& name)
{
    const int index = model.findOutput(name);
    if (index >= 0)
        return index;
    return model.outputNames.empty() ? -1 : 0;
}
} // namespace

//==============================================================================
bool GAMEDetector::ModelSession::load(Ort::Env& environment, const juce::File& file, const Ort::SessionOptions& options)
{
    try
    {
        const auto path = InferenceSession::getRuntimePath(file);
        session = std::make_unique<Ort::Session>(environment, path.c_str(), options);
        Ort::AllocatorWithDefaultOptions allocator;
        InferenceSession::readNames(*session, allocator, inputNames, outputNames, inputNamePtrs, outputNamePtrs);
        return true;
    }
    catch (const std::exception& e)
    {
        AppLogger::log("ONNX load failed for " + file.getFileName() + ": " + juce::String::fromUTF8(e.what()));
    }
    // Names may already be partly filled when the exception comes; dropping the session makes the
    // failure plain and lets the same object be loaded again.
    session.reset();
    return false;
}

int GAMEDetector::ModelSession::findInput(const std::string& name) const
{
    const auto it = std::find(inputNames.begin(), inputNames.end(), name);
    return it == inputNames.end() ? -1 : static_cast<int>(it - inputNames.begin());
}

int GAMEDetector::ModelSession::findOutput(const std::string& name) const
{
    const auto it = std::find(outputNames.begin(), outputNames.end(), name);
    return it == outputNames.end() ? -1 : static_cast<int>(it - outputNames.begin());
}

//==============================================================================
GAMEDetector::GAMEDetector() = default;

GAMEDetector::~GAMEDetector()
{
    // The sessions are released before the environment they were created in.
    bd2dur.session.reset();
    estimator.session.reset();
    segmenter.session.reset();
    encoder.session.reset();
    env.reset();
}

Ort::SessionOptions GAMEDetector::createSessionOptions(GPUProvider provider, int gpuDeviceId)
{
    // A provider the runtime refuses is dropped silently; the session then runs on the CPU.
    return InferenceSession::createSessionOptions(provider, gpuDeviceId);
}

// Fills config only once the sample rate has been accepted, so a false result leaves it as it came
// in. A file holding a bare value that is not an object also returns true and changes nothing.
bool GAMEDetector::readConfig(const juce::File& file, Config& config)
{
    if (file.getFullPathName().isEmpty() || !file.existsAsFile())
        return false;

    // Our own depth-limited parser: JUCE's recurses once per bracket and reads past a trailing
    // minus sign. It takes only an object or an array at the top, so the text is wrapped in one
    // to read a bare value as before.
    juce::var wrapped;
    // An empty file turns into an empty array, which parses well but has no first element, hence
    // the size check.
    if (!ProjectJsonParser::parse("[" + file.loadFileAsString() + "\n]", wrapped) || wrapped.size() < 1)
        return false;
    const auto json = wrapped[0];
    if (json.isVoid())
        return false;

    if (auto* object = json.getDynamicObject())
    {
        // Without a usable rate every chunk would be empty and the detector would find nothing
        // while claiming to be loaded.
        const auto rate = object->getProperty("samplerate");
        const bool isNumber = rate.isInt() || rate.isInt64() || rate.isDouble();
        const double rateValue = isNumber ? static_cast<double>(rate) : 0.0;
        // The negated test refuses NaN as well, and the upper bound keeps the cast to int32 within
        // range. A string or a boolean counts as 0 and is refused; 22050.7 is accepted and becomes
        // 22050.
        if (!(rateValue >= 1.0 && rateValue < 2147483648.0))
        {
            AppLogger::log("GAME config: samplerate must be a number above 0, got "
                           + (object->hasProperty("samplerate") ? juce::JSON::toString(rate, true) : juce::String("nothing")));
            return false;
        }

        config.modelSampleRate = static_cast<int32_t>(rateValue);
        // A missing property reads as 0 or false. Without a timestep the silence search has no
        // frames, so splitAtSilences returns the take as one chunk.
        config.timestep = static_cast<float>(static_cast<double>(object->getProperty("timestep")));
        config.loop = static_cast<bool>(object->getProperty("loop"));
        config.embeddingDim = static_cast<int>(object->getProperty("embedding_dim"));
    }

    AppLogger::log("GAME config: sr=" + juce::String(config.modelSampleRate) + " timestep="
                   + juce::String(static_cast<double>(config.timestep)) + " loop=" + (config.loop ? "true" : "false")
                   + " dim=" + juce::String(config.embeddingDim));
    return true;
}

GAMEDetector::Config GAMEDetector::currentConfig() const
{
    const std::lock_guard<std::mutex> guard(runLock);
    return { modelSampleRate, timestep, loop, embeddingDim };
}

// The caller must hold runLock, since a detection reads these fields throughout its run.
void GAMEDetector::applyConfig(const Config& config)
{
    modelSampleRate = config.modelSampleRate;
    timestep = config.timestep;
    loop = config.loop;
    embeddingDim = config.embeddingDim;
}

bool GAMEDetector::loadConfig(const juce::File& file)
{
    // The file is read without the lock, starting from the current settings. A file that cannot be
    // used leaves those in force; a good one is applied once any running detection has finished.
    auto config = currentConfig();
    if (!readConfig(file, config))
        return false;
    const std::lock_guard<std::mutex> guard(runLock);
    applyConfig(config);
    return true;
}

// There are two kinds of failure. With a missing directory or an unusable config.json the previous
// models stay loaded and usable. Once the config has been read, any later failure goes through
// fail and leaves the detector unloaded.
bool GAMEDetector::loadModels(const juce::File& directory, GPUProvider provider, int gpuDeviceId)
{
    if (directory.getFullPathName().isEmpty() || !directory.isDirectory())
    {
        AppLogger::log("GAME model directory not found: " + directory.getFullPathName());
        return false;
    }
    auto config = currentConfig();
    if (!readConfig(directory.getChildFile("config.json"), config))
    {
        AppLogger::log("Failed to load GAME config.json");
        return false;
    }

    // The new environment and sessions are built aside while a detection may still run on the
    // old ones, and swapped in under the lock that detection holds. Declared before the sessions,
    // the environment is released after them, here and when the old ones leave with these locals.
    std::unique_ptr<Ort::Env> newEnv;
    ModelSession newEncoder;
    ModelSession newSegmenter;
    ModelSession newEstimator;
    ModelSession newBd2dur;
    const auto fail = [&] {
        const std::lock_guard<std::mutex> guard(runLock);
        applyConfig(config);
        loaded = false;
        std::swap(env, newEnv);
        // The old sessions are dropped here, under the lock, while the environment they used still
        // lives in newEnv until the function returns.
        for (auto* model : { &encoder, &segmenter, &estimator, &bd2dur })
            model->session.reset();
        return false;
    };

    // These start as empty handles because creating real options can throw, and that has to happen
    // inside the try block. They must outlive the entries below, which point to them.
    Ort::SessionOptions setA { nullptr };
    Ort::SessionOptions setB { nullptr };
#if JUCE_WINDOWS
    Ort::SessionOptions cpuSetA { nullptr };
    Ort::SessionOptions cpuSetB { nullptr };
#endif
    try
    {
        newEnv = InferenceSession::createEnvironment("GAMEDetector");
        if (InferenceSession::runsOnCpuInstead(provider))
            AppLogger::log(InferenceSession::describeCpuSubstitute("GAME", provider));
        setA = createSessionOptions(provider, gpuDeviceId);
        setB = createSessionOptions(provider, gpuDeviceId);
        // The estimator and bd2dur use setB and so run each operator on a single thread; the
        // encoder and segmenter keep the thread settings of createSessionOptions.
        setB.SetIntraOpNumThreads(1);
#if JUCE_WINDOWS
        cpuSetA = createSessionOptions(GPUProvider::CPU, 0);
        cpuSetB = createSessionOptions(GPUProvider::CPU, 0);
        cpuSetB.SetIntraOpNumThreads(1);
#endif
    }
    catch (const std::exception& e)
    {
        AppLogger::log("GAME model load error: " + juce::String::fromUTF8(e.what()));
        return fail();
    }

    // One row per model file: where to load it, with which options, and the CPU options for a
    // second attempt. cpuTwin is null on platforms other than Windows, where no retry is compiled
    // in.
    struct Entry
    {
        ModelSession* model;
        const char* fileName;
        const Ort::SessionOptions* options;
        const Ort::SessionOptions* cpuTwin;
    };
#if JUCE_WINDOWS
    const Entry entries[] = { { &newEncoder, "encoder.onnx", &setA, &cpuSetA },
                              { &newSegmenter, "segmenter.onnx", &setA, &cpuSetA },
                              { &newEstimator, "estimator.onnx", &setB, &cpuSetB },
                              { &newBd2dur, "bd2dur.onnx", &setB, &cpuSetB } };
#else
    const Entry entries[] = { { &newEncoder, "encoder.onnx", &setA, nullptr },
                              { &newSegmenter, "segmenter.onnx", &setA, nullptr },
                              { &newEstimator, "estimator.onnx", &setB, nullptr },
                              { &newBd2dur, "bd2dur.onnx", &setB, nullptr } };
#endif

    // Stops at the first file that is missing or does not load. Nothing is visible to a detection
    // until all four sessions exist, so it cannot meet a mix of old and new models.
    for (const auto& entry : entries)
    {
        const auto file = directory.getChildFile(entry.fileName);
        if (!file.existsAsFile())
        {
            AppLogger::log("GAME model not found: " + file.getFullPathName());
            return fail();
        }

        bool ok = entry.model->load(*newEnv, file, *entry.options);
#if JUCE_WINDOWS
        // A load that failed on the CPU would only repeat itself, so the second attempt is made
        // for other providers alone. Each model falls back by itself; the others may stay on the
        // GPU.
        if (!ok && provider != GPUProvider::CPU)
        {
            AppLogger::log(juce::String("Retrying GAME ") + entry.fileName + " with CPU");
            ok = entry.model->load(*newEnv, file, *entry.cpuTwin);
        }
#endif
        if (!ok)
            return fail();
        AppLogger::log(juce::String("Loaded GAME ") + entry.fileName + " (inputs="
                       + juce::String(static_cast<int>(entry.model->inputNames.size())) + " outputs="
                       + juce::String(static_cast<int>(entry.model->outputNames.size())) + ")");
    }

    // The guard is the last local declared and so is released first on return. The old sessions,
    // now in the locals, are destroyed after that, followed by their environment.
    const std::lock_guard<std::mutex> guard(runLock);
    applyConfig(config);
    std::swap(env, newEnv);
    std::swap(encoder, newEncoder);
    std::swap(segmenter, newSegmenter);
    std::swap(estimator, newEstimator);
    std::swap(bd2dur, newBd2dur);
    loaded = true;
    return true;
}

//==============================================================================
std::vector<GAMEDetector::ChunkRange> GAMEDetector::findSilenceChunks(const std::vector<float>& samples) const
{
    // Both the samples and the returned ranges are at the models' rate, not in project samples.
    const std::lock_guard<std::mutex> guard(runLock);
    return splitAtSilences(samples.data(), static_cast<int64_t>(samples.size()));
}

// Measures the level of each analysis frame, marks long quiet stretches, and returns the parts
// between them as half-open sample ranges, with short parts merged and long ones cut. Must be
// called with runLock held. An empty input gives no chunk.
std::vector<GAMEDetector::ChunkRange> GAMEDetector::splitAtSilences(const float* samples, int64_t count) const
{
    struct Interval
    {
        int64_t first;
        int64_t end;
    };
    using VoicedSeg = Interval;

    const auto n = count;
    if (n <= 0)
        return {};

    const int64_t f = silenceFrameSize(timestep, modelSampleRate);
    // Rounds up, so a last partial frame is counted; its level is divided by its own length and
    // not by f.
    const int64_t h = f > 0 ? (n + f - 1) / f : 0;

    std::vector<float> rms(static_cast<size_t>(h));
    for (int64_t i = 0; i < h; ++i)
    {
        const int64_t begin = i * f;
        const int64_t end = std::min(begin + f, n);
        double sum = 0.0;
        for (int64_t j = begin; j < end; ++j)
        {
            const double x = FiniteSample::of(samples[j]);
            sum += x * x;
        }
        rms[static_cast<size_t>(i)] = static_cast<float>(std::sqrt(sum / static_cast<double>(end - begin)));
    }

    const float loudest = rms.empty() ? 0.0f : *std::max_element(rms.begin(), rms.end());
    // A loudest frame of 0.1 gives a floor of 0.005; one of 0.5 would give 0.025 and is held at
    // 0.01. For a take of zeros the floor is 1e-6, so its frames still count as silent.
    const float floor = std::clamp(loudest * kSilenceShareOfLoudest, kSilenceRmsLowest, kSilenceRms);

    const int64_t rate = modelSampleRate;
    // Converts milliseconds to analysis frames. With 441-sample frames at 44100 Hz the shortest
    // silence is 44100 * 200 / 441000 = 20 frames, the margin 10 and the shortest segment 100. A
    // frame size of 0 would divide by zero, so all three become 0.
    const int64_t unit = f * 1000;
    const int64_t minSilence = unit != 0 ? rate * 200 / unit : 0;
    const int64_t margin = unit != 0 ? rate * 100 / unit : 0;
    const int64_t minSegment = unit != 0 ? rate * 1000 / unit : 0;

    std::vector<Interval> silences;
    bool inSilence = false;
    int64_t silenceStart = 0;
    // Runs one step past the last frame, where silent is false, so that a silence reaching the end
    // of the take is closed and recorded too.
    for (int64_t i = 0; i <= h; ++i)
    {
        const bool silent = i < h && !(rms[static_cast<size_t>(i)] >= floor);
        if (silent)
        {
            if (!inSilence)
            {
                inSilence = true;
                silenceStart = i;
            }
        }
        else if (inSilence)
        {
            // A shorter pause is forgotten and stays inside the voiced segment around it.
            if (i - silenceStart >= minSilence)
                silences.push_back({ silenceStart, i });
            inSilence = false;
        }
    }

    // The segments are what the silences leave over. A silence at frame 0 adds no segment before
    // it, and one that reaches h adds none after it.
    std::vector<VoicedSeg> segments;
    int64_t position = 0;
    for (const auto& silence : silences)
    {
        if (position < silence.first)
            segments.push_back({ position, silence.first });
        position = silence.end;
    }
    if (position < h)
        segments.push_back({ position, h });

    // Reached when all frames are silent or when there are no analysis frames. The take then goes
    // to the models as a single chunk, and the length limit below is not applied.
    if (segments.empty())
        return { { 0, static_cast<int32_t>(n) } };

    // A short segment grows forward over the silence after it; only a short last one merges back.
    if (segments.size() >= 2)
    {
        std::vector<VoicedSeg> merged;
        merged.reserve(segments.size());
        auto current = segments.front();
        for (size_t k = 1; k < segments.size(); ++k)
        {
            // With a minimum of 100 frames, segments 0-40 and 70-300 become 0-300. For 0-300 and
            // 330-360 the short last one has nothing after it, so the step below the loop extends
            // the first to 0-360.
            if (current.end - current.first < minSegment)
            {
                current.end = segments[k].end;
            }
            else
            {
                merged.push_back(current);
                current = segments[k];
            }
        }
        merged.push_back(current);
        if (merged.size() >= 2 && merged.back().end - merged.back().first < minSegment)
        {
            merged[merged.size() - 2].end = merged.back().end;
            merged.pop_back();
        }
        segments = std::move(merged);
    }

    // 5000 analysis frames, which is 50 s at a timestep of 0.01.
    const int64_t longest = f * 5000;
    std::vector<ChunkRange> chunks;
    for (const auto& segment : segments)
    {
        // Each side gets a margin of the silence, within the take's bounds. The margin is at most
        // half the shortest silence, so neighbouring chunks can touch but do not overlap.
        int64_t a = std::max<int64_t>(segment.first - margin, 0) * f;
        const int64_t b = std::min((segment.end + margin) * f, n);
        if (b - a <= longest)
        {
            chunks.push_back({ static_cast<int32_t>(a), static_cast<int32_t>(b) });
            continue;
        }
        // Long stretches are cut in the quietest frame between 25 s and 50 s after each piece's start.
        while (a < b)
        {
            if (b - a <= longest)
            {
                chunks.push_back({ static_cast<int32_t>(a), static_cast<int32_t>(b) });
                break;
            }
            // Searches frames 2500 to 4999 after the piece's start. If there is none to search,
            // the cut falls at exactly 5000 frames.
            const int64_t from = (a + 2500 * f) / f;
            const int64_t to = std::min(h, (a + 5000 * f) / f);
            int64_t cut = a + 5000 * f;
            if (from < to)
            {
                int64_t quietest = from;
                for (int64_t k = from + 1; k < to; ++k)
                    if (rms[static_cast<size_t>(k)] < rms[static_cast<size_t>(quietest)])
                        quietest = k;
                // Cuts in the middle of the quietest frame: frame 3100 of 441 samples gives 3100 *
                // 441 + 220 = 1367320. The cut lies after a and less than 5000 frames from it, so
                // the loop advances and no piece exceeds the limit.
                cut = quietest * f + f / 2;
            }
            const int64_t end = std::min(b, cut);
            chunks.push_back({ static_cast<int32_t>(a), static_cast<int32_t>(end) });
            a = end;
        }
    }
    return chunks;
}

//==============================================================================
std::vector<GAMEDetector::NoteEvent> GAMEDetector::processChunk(const std::vector<float>& samples, int chunkStartSample,
                                                                std::function<void(double)> progress,
                                                                double progressBase, double progressSpan)
{
    // Takes the lock that inferChunk relies on. samples and chunkStartSample are at the models'
    // rate, and progress is called with the lock held, so it must not call back into a method that
    // locks.
    const std::lock_guard<std::mutex> guard(runLock);
    return inferChunk(samples, chunkStartSample, progress, progressBase, progressSpan);
}

// Runs one chunk through the four models and returns its notes in frames of the whole take. Any
// failure is logged and gives an empty list, so the caller can go on with the next chunk. The
// reported progress runs from progressBase to progressBase + progressSpan.
std::vector<GAMEDetector::NoteEvent> GAMEDetector::inferChunk(const std::vector<float>& samples, int chunkStartSample,
                                                              const std::function<void(double)>& progress,
                                                              double progressBase, double progressSpan)
{
    if (!loaded)
        return {};

    const auto report = [&](double fraction) {
        if (progress)
            progress(progressBase + progressSpan * fraction);
    };

    // Kept up to date from model to model so that the catch block can say which one threw.
    const char* stage = "encoder";
    try
    {
        const auto L = static_cast<int64_t>(samples.size());
        // The chunk's length in seconds. It is given to the encoder here and to bd2dur later, each
        // time as a tensor over this variable, so it must stay alive and unchanged until then.
        float duration = static_cast<float>(L) / static_cast<float>(modelSampleRate);
        const int64_t offset = chunkFrameOffset(chunkStartSample, std::max<int64_t>(modelSampleRate, 1));

        // Encoder
        int64_t waveformShape[2] = { 1, L };
        int64_t durationShape[1] = { 1 };
        std::vector<Ort::Value> inputs;
        // The const_cast is there because tensors are created from non-const pointers; the samples
        // are passed as input only.
        if (!makeInputs(encoder, "encoder",
                        { { "waveform", [&] { return floatTensor(const_cast<float*>(samples.data()), samples.size(), waveformShape, 2); } },
                          { "duration", [&] { return floatTensor(&duration, 1, durationShape, 1); } } },
                        inputs))
            return {};
        auto started = Clock::now();
        auto encoded = run(encoder, inputs);
        AppLogger::log("GAME encoder: " + elapsedMs(started) + " ms (L=" + juce::String(L) + ")");
        report(0.15);

        const int segIndex = encoder.findOutput("x_seg");
        const int estIndex = encoder.findOutput("x_est");
        const int maskIndex = encoder.findOutput("maskT");
        if (segIndex < 0 || estIndex < 0 || maskIndex < 0)
        {
            AppLogger::log("GAME encoder outputs not found (x_seg/x_est/maskT)");
            return {};
        }
        const auto& segOut = encoded[static_cast<size_t>(segIndex)];
        const auto& estOut = encoded[static_cast<size_t>(estIndex)];
        const auto& maskOut = encoded[static_cast<size_t>(maskIndex)];

        int64_t T = 0;
        if (!slotDimension(maskOut, "encoder", "maskT", T))
            return {};
        const auto segShape = segOut.GetTensorTypeAndShapeInfo().GetShape();
        // The feature size comes from the model's own output if it has three dimensions; the
        // configured embeddingDim is used only otherwise. For x_seg of shape { 1, 200, 256 }, T =
        // 200 and C = 256, so 51200 values are needed.
        const int64_t C = segShape.size() >= 3 ? segShape[2] : embeddingDim;
        if (C < 0)
        {
            AppLogger::log("GAME encoder: feature size " + juce::String(C) + " is not usable");
            return {};
        }

        const auto* segData = readOutput<float>(segOut, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, T * C, "encoder", "x_seg");
        if (segData == nullptr)
            return {};
        // Held to the same size as x_seg, since both are later wrapped with one feature shape.
        const auto* estData = readOutput<float>(estOut, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, T * C, "encoder", "x_est");
        if (estData == nullptr)
            return {};
        const auto* maskData = readOutput<uint8_t>(maskOut, ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, T, "encoder", "maskT");
        if (maskData == nullptr)
            return {};

        const auto frames = static_cast<size_t>(T);
        const auto features = static_cast<size_t>(T * C);
        // Copies are taken so that the encoder's outputs can be released before the segmenter
        // runs. segOut, estOut, maskOut and the data pointers must not be used after the clear
        // below.
        std::vector<float> xSeg(segData, segData + features);
        std::vector<float> xEst(estData, estData + features);
        std::vector<uint8_t> maskT(frames);
        for (size_t i = 0; i < frames; ++i)
            maskT[i] = maskData[i] != 0 ? 1 : 0;
        encoded.clear();

        // Segmenter: its tensors wrap the buffers, so each pass only rewrites the time value and
        // the boundaries in place.
        stage = "segmenter";
        float timeValue = 0.0f;
        int64_t radius = segmenterRadius;
        int64_t language = 0;
        float segThreshold = segmenterThreshold;
        // Starts without any boundary and is fed back as prev_boundaries, so each pass works on
        // the result of the one before. knownBoundaries stays zero throughout.
        std::vector<uint8_t> boundaries(frames, 0);
        std::vector<uint8_t> knownBoundaries(frames, 0);
        int64_t featureShape[3] = { 1, T, C };
        int64_t frameShape[2] = { 1, T };
        int64_t oneShape[1] = { 1 };
        if (!makeInputs(segmenter, "segmenter",
                        { { "x_seg", [&] { return floatTensor(xSeg.data(), features, featureShape, 3); } },
                          { "maskT", [&] { return boolTensor(maskT.data(), frames, frameShape, 2); } },
                          { "t", [&] { return floatTensor(&timeValue, 1, oneShape, 1); } },
                          { "radius", [&] { return int64Tensor(&radius, 1, nullptr, 0); } },
                          { "language", [&] { return int64Tensor(&language, 1, oneShape, 1); } },
                          { "threshold", [&] { return floatTensor(&segThreshold, 1, nullptr, 0); } },
                          { "prev_boundaries", [&] { return boolTensor(boundaries.data(), frames, frameShape, 2); } },
                          { "known_boundaries", [&] { return boolTensor(knownBoundaries.data(), frames, frameShape, 2); } } },
                        inputs))
            return {};

        const int passes = loop ? segmenterSteps : 1;
        started = Clock::now();
        for (int pass = 0; pass < passes; ++pass)
        {
            // Written to the variable the "t" tensor wraps, so the next run sees it. With 8 passes
            // it takes 0, 0.125 and so on up to 0.875; a model that does not loop gets one pass at
            // 0.
            timeValue = loop ? static_cast<float>(pass) * (1.0f / static_cast<float>(passes)) : 0.0f;
            auto segmented = run(segmenter, inputs);
            const int index = outputOrFirst(segmenter, "boundaries");
            if (index < 0)
            {
                AppLogger::log("GAME segmenter: the model has no output");
                return {};
            }
            const auto* found = readOutput<uint8_t>(segmented[static_cast<size_t>(index)], ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL,
                                                    T, "segmenter", segmenter.outputNames[static_cast<size_t>(index)]);
            if (found == nullptr)
                return {};
            // Overwrites the input of the next pass, which is possible because Run has returned.
            // The copy has to be made now, as found dies with segmented at the end of the pass.
            for (size_t i = 0; i < frames; ++i)
                boundaries[i] = found[i] != 0 ? 1 : 0;
            // The passes share the span from 0.15 to 0.65 evenly.
            report(0.15 + 0.5 * static_cast<double>(pass + 1) / passes);
        }
        AppLogger::log("GAME segmenter (" + juce::String(passes) + " steps): " + elapsedMs(started) + " ms");

        // Boundaries to durations
        stage = "bd2dur";
        // Turns the boundary marks of the last pass into one duration in seconds per note slot.
        // The number of slots, N, is known only from the shape of the result.
        if (!makeInputs(bd2dur, "bd2dur",
                        { { "boundaries", [&] { return boolTensor(boundaries.data(), frames, frameShape, 2); } },
                          { "maskT", [&] { return boolTensor(maskT.data(), frames, frameShape, 2); } },
                          { "duration", [&] { return floatTensor(&duration, 1, durationShape, 1); } } },
                        inputs))
            return {};
        started = Clock::now();
        auto timed = run(bd2dur, inputs);
        AppLogger::log("GAME bd2dur: " + elapsedMs(started) + " ms");
        report(0.7);

        const int durationsIndex = outputOrFirst(bd2dur, "durations");
        if (durationsIndex < 0)
        {
            AppLogger::log("GAME bd2dur: the model has no output");
            return {};
        }
        const auto& durationsName = bd2dur.outputNames[static_cast<size_t>(durationsIndex)];
        int64_t N = 0;
        if (!slotDimension(timed[static_cast<size_t>(durationsIndex)], "bd2dur", durationsName, N))
            return {};
        const auto* durationsData = readOutput<float>(timed[static_cast<size_t>(durationsIndex)],
                                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, N, "bd2dur", durationsName);
        if (durationsData == nullptr)
            return {};
        const auto slots = static_cast<size_t>(N);
        std::vector<float> durations(durationsData, durationsData + slots);

        const int bdMaskIndex = bd2dur.findOutput("maskN");
        // Without a maskN output all slots count as valid, so the estimator still gets a mask of
        // the right length.
        std::vector<uint8_t> noteMask(slots, 1);
        if (bdMaskIndex >= 0)
        {
            const auto* mask = readOutput<uint8_t>(timed[static_cast<size_t>(bdMaskIndex)], ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL,
                                                   N, "bd2dur", "maskN");
            if (mask == nullptr)
                return {};
            for (size_t k = 0; k < slots; ++k)
                noteMask[k] = mask[k] != 0 ? 1 : 0;
        }
        // The durations and the mask have been copied by now, so the outputs can go before the
        // last model runs.
        timed.clear();

        // Estimator
        stage = "estimator";
        float estThreshold = estimatorThreshold;
        int64_t slotShape[2] = { 1, N };
        if (!makeInputs(estimator, "estimator",
                        { { "x_est", [&] { return floatTensor(xEst.data(), features, featureShape, 3); } },
                          { "maskT", [&] { return boolTensor(maskT.data(), frames, frameShape, 2); } },
                          { "maskN", [&] { return boolTensor(noteMask.data(), slots, slotShape, 2); } },
                          { "boundaries", [&] { return boolTensor(boundaries.data(), frames, frameShape, 2); } },
                          { "threshold", [&] { return floatTensor(&estThreshold, 1, nullptr, 0); } } },
                        inputs))
            return {};
        started = Clock::now();
        auto estimated = run(estimator, inputs);
        AppLogger::log("GAME estimator: " + elapsedMs(started) + " ms");
        report(0.85);

        // Looked up by name only, without falling back to the first output, because the estimator
        // may also return presence and maskN and those must not be read as pitches.
        const int scoresIndex = estimator.findOutput("scores");
        if (scoresIndex < 0)
        {
            AppLogger::log("GAME estimator: 'scores' output not found");
            return {};
        }
        int64_t M = 0;
        if (!slotDimension(estimated[static_cast<size_t>(scoresIndex)], "estimator", "scores", M))
            return {};
        const auto* scores = readOutput<float>(estimated[static_cast<size_t>(scoresIndex)], ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                               M, "estimator", "scores");
        if (scores == nullptr)
            return {};

        // A note needs both a duration and a score, so slots that only one of the two models
        // delivered are left out.
        const int64_t K = std::min(M, N);
        const uint8_t* presence = nullptr;
        if (const int index = estimator.findOutput("presence"); index >= 0)
        {
            presence = readOutput<uint8_t>(estimated[static_cast<size_t>(index)], ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, K,
                                           "estimator", "presence");
            if (presence == nullptr)
                return {};
        }
        // The estimator's own mask comes first and the one from bd2dur second. With neither, the
        // pointer stays null and all K slots are used.
        const uint8_t* stopMask = nullptr;
        if (const int index = estimator.findOutput("maskN"); index >= 0)
        {
            stopMask = readOutput<uint8_t>(estimated[static_cast<size_t>(index)], ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL, K,
                                           "estimator", "maskN");
            if (stopMask == nullptr)
                return {};
        }
        else if (bdMaskIndex >= 0)
        {
            stopMask = noteMask.data();
        }

        // Durations accumulate from the chunk's start, so consecutive notes share their boundary frame.
        std::vector<NoteEvent> events;
        events.reserve(static_cast<size_t>(std::max<int64_t>(K, 0)));
        double elapsed = 0.0;
        for (int64_t k = 0; k < K; ++k)
        {
            const auto slot = static_cast<size_t>(k);
            // The first masked slot ends the list, so any slots after it are ignored even if they
            // are marked valid.
            if (stopMask != nullptr && stopMask[slot] == 0)
                break;
            const int64_t a = secondsToFrames(elapsed);
            // Seconds are summed and each total is rounded, so rounding errors do not add up from
            // note to note. Two durations of 0.5 s in a chunk at frame 195 give 195-238 and
            // 238-281, since 43.07 and 86.13 frames round to 43 and 86.
            elapsed += static_cast<double>(durations[slot]);
            const int64_t b = secondsToFrames(elapsed);

            NoteEvent event;
            // Held one below the int32 maximum so that an end frame after it still fits.
            event.startFrame = clampToInt32(std::min<int64_t>(offset + a, std::numeric_limits<int32_t>::max() - 1));
            // A slot that rounds to no length, or has a negative duration, still gets one frame,
            // so endFrame is greater than startFrame in each event.
            event.endFrame = clampToInt32(std::max<int64_t>(b > a ? offset + b : offset + a + 1, int64_t { event.startFrame } + 1));
            event.midiNote = scores[slot];
            // Rests stay in the list with their flag set and are not dropped. A model without a
            // presence output yields no rests.
            event.isRest = presence != nullptr ? presence[slot] == 0 : false;
            events.push_back(event);
        }

        report(1.0);
        return events;
    }
    catch (const std::exception& e)
    {
        AppLogger::log(juce::String("GAME ") + stage + " failed: " + juce::String::fromUTF8(e.what()));
    }
    return {};
}

//==============================================================================
std::vector<float> GAMEDetector::resampleToModelRate(const float* samples, int count, int sampleRate) const
{
    const std::lock_guard<std::mutex> guard(runLock);
    return resample(samples, count, sampleRate);
}

// Converts by linear interpolation between neighbouring samples, with NaN and infinity read as 0.
// Must be called with runLock held, since it reads modelSampleRate. Missing input, a rate of 0 or
// less, or a result too long to index gives an empty vector.
std::vector<float> GAMEDetector::resample(const float* samples, int count, int sampleRate) const
{
    if (samples == nullptr || count <= 0)
        return {};
    if (sampleRate == modelSampleRate)
    {
        std::vector<float> copy(static_cast<size_t>(count));
        std::transform(samples, samples + count, copy.begin(), FiniteSample::of);
        return copy;
    }
    if (sampleRate <= 0 || modelSampleRate <= 0)
        return {};

    const double ratio = static_cast<double>(modelSampleRate) / sampleRate;
    const double outLength = ratio * count;
    // The limit of 2^31 samples keeps the casts below in range; the negated form also turns away a
    // NaN.
    if (!(outLength < 2147483648.0))
        return {};
    const auto outCount = static_cast<uint32_t>(outLength);

    std::vector<float> out(outCount, 0.0f);
    const double step = 1.0 / ratio;
    for (uint32_t i = 0; i < outCount; ++i)
    {
        // Computed from i each time rather than by adding step, so no error builds up over a long
        // take. From 22050 to 44100 Hz step is 0.5, and output 3 at position 1.5 is halfway
        // between samples 1 and 2.
        const double position = static_cast<double>(i) * step;
        const auto j = static_cast<int64_t>(position);
        const double u = position - static_cast<double>(j);
        if (j + 1 < count)
        {
            const double left = FiniteSample::of(samples[j]);
            out[i] = static_cast<float>(std::fma(static_cast<double>(FiniteSample::of(samples[j + 1])) - left, u, left));
        }
        else if (j < count)
        {
            out[i] = FiniteSample::of(samples[j]);
        }
    }
    return out;
}

// Holds runLock for the whole detection, so a load that finishes meanwhile waits to swap its
// models in. The progress callback runs under that lock and must not call a method that takes it.
// Without loaded models the result is empty and no progress is reported.
std::vector<GAMEDetector::NoteEvent> GAMEDetector::detectNotesWithProgress(const float* samples, int count, int sampleRate,
                                                                           std::function<void(double)> progress)
{
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};

    const auto report = [&progress](double value) {
        if (progress)
            progress(value);
    };

    report(0.02);
    // A take at the models' rate is read in place, a chunk at a time: a whole-take copy would be
    // the analysis' largest allocation.
    std::vector<float> resampled;
    const float* atModelRate = samples;
    // A null pointer or a negative count becomes a length of 0, which leads to no chunks and an
    // empty result.
    int64_t modelCount = samples != nullptr ? std::max(count, 0) : 0;
    if (sampleRate != modelSampleRate)
    {
        resampled = resample(samples, count, sampleRate);
        // Points into resampled, which therefore has to live until the chunk loop is done.
        atModelRate = resampled.data();
        modelCount = static_cast<int64_t>(resampled.size());
    }
    report(0.05);

    const auto chunks = splitAtSilences(atModelRate, modelCount);
    // The owner reads these as project samples (44100 Hz), whatever rate the models run at.
    lastChunks.clear();
    lastChunks.reserve(chunks.size());
    for (const auto& chunk : chunks)
        lastChunks.push_back({ toProjectSampleFloor(chunk.startSample, modelSampleRate),
                               toProjectSampleCeil(chunk.endSample, modelSampleRate) });

    AppLogger::log("GAME: split audio into " + juce::String(static_cast<int>(chunks.size())) + " chunks (total "
                   + juce::String(modelCount) + " samples)");

    std::vector<NoteEvent> events;
    // The chunks share the span from 0.05 to 0.95 equally, whatever their lengths: three chunks
    // get 0.3 each and start at 0.05, 0.35 and 0.65. With no chunks the division is skipped.
    const double share = chunks.empty() ? 0.0 : 0.9 / static_cast<double>(chunks.size());
    std::vector<float> chunkSamples;
    for (size_t i = 0; i < chunks.size(); ++i)
    {
        const auto& chunk = chunks[i];
        // One buffer serves all chunks in turn. It can be refilled because the tensors wrapping it
        // are gone when inferChunk returns.
        chunkSamples.resize(static_cast<size_t>(chunk.endSample - chunk.startSample));
        // Bad samples are replaced here as well, because a take already at the models' rate has
        // not passed through resample.
        std::transform(atModelRate + chunk.startSample, atModelRate + chunk.endSample, chunkSamples.begin(),
                       FiniteSample::of);
        // A chunk that fails adds no notes, and the others are still processed. Chunks are handled
        // in time order, so the notes are appended in that order.
        const auto found = inferChunk(chunkSamples, chunk.startSample, progress, 0.05 + share * static_cast<double>(i), share);
        events.insert(events.end(), found.begin(), found.end());
    }

    report(1.0);
    AppLogger::log("GAME detection complete: " + juce::String(static_cast<int>(events.size())) + " notes");
    return events;
}

std::vector<GAMEDetector::NoteEvent> GAMEDetector::detectNotes(const float* samples, int count, int sampleRate)
{
    // The empty callback turns progress reports off. The lock is left to the called method,
    // because taking it here as well would block.
    return detectNotesWithProgress(samples, count, sampleRate, {});
}
