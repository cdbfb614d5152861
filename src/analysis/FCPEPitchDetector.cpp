#include "analysis/FCPEPitchDetector.h"

#include "analysis/InferenceSession.h"
#include "analysis/PitchDetectorInput.h"
#include "services/AppLogger.h"

#include "analysis/RealSpectrum.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
constexpr int kBands = 128;
constexpr int kFftSize = 1024;
constexpr int kBins = kFftSize / 2 + 1;
constexpr int kHop = 160;
constexpr int kPad = 432;
constexpr int kSalienceBins = 360;
constexpr size_t kFilterbankBytes = kBands * kBins * sizeof(float);
constexpr size_t kCentTableBytes = kSalienceBins * sizeof(float);

bool isReadableTableFile(const juce::File& file)
{
    return file.getFullPathName().isNotEmpty() && file.existsAsFile();
}

// The first and last of the bins 0 .. kBins - 1 that a filter row covers; false when it covers none.
template <typename Covers>
bool findBinRange(Covers covers, int& first, int& last)
{
    first = -1;
    last = -1;
    for (int j = 0; j < kBins; ++j)
    {
        if (covers(j))
        {
            if (first < 0)
                first = j;
            last = j;
        }
    }
    return first >= 0;
}

// Reads up to maxBytes from the file's start into whole little-endian float32 values; a value
// the file ends inside of is not delivered.
std::vector<float> readFloats(const juce::File& file, size_t maxBytes, bool& opened)
{
    std::vector<float> values;
    juce::FileInputStream stream(file);
    opened = stream.openedOk();
    if (!opened)
        return values;

    juce::HeapBlock<char> bytes(maxBytes, true);
    const auto got = stream.read(bytes.getData(), static_cast<int>(maxBytes));
    const size_t count = got > 0 ? static_cast<size_t>(got) / sizeof(float) : 0;
    values.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        const auto bits = juce::ByteOrder::littleEndianInt(bytes.getData() + i * sizeof(float));
        std::memcpy(&values[i], &bits, sizeof(float));
    }
    return values;
}
} // namespace

FCPEPitchDetector::FCPEPitchDetector()
{
    initMelFilterbank();
    initHannWindow();
    initCentTable();
}

FCPEPitchDetector::~FCPEPitchDetector()
{
    inputValues.clear();
    melBuffer.clear();
    inputNamePtrs.clear();
    outputNamePtrs.clear();
    inputNames.clear();
    outputNames.clear();
    allocator.reset();
    session.reset();
    env.reset();
}

void FCPEPitchDetector::initMelFilterbank()
{
    const float melMax = 2595.0f * std::log10(1.0f + 8000.0f / 700.0f);
    const float step = melMax / 129.0f;
    float points[kBands + 2];
    for (int k = 0; k < kBands + 2; ++k)
        points[k] = 700.0f * std::pow(10.0f, static_cast<float>(k) * step / 2595.0f) - 700.0f;

    melBands.assign(kBands, MelBand {});
    for (int i = 0; i < kBands; ++i)
    {
        const float lower = points[i];
        const float centre = points[i + 1];
        const float upper = points[i + 2];
        auto& band = melBands[static_cast<size_t>(i)];

        int first = -1;
        int last = -1;
        if (!findBinRange([&](int j) {
                const float f = static_cast<float>(j) * 15.625f;
                return f >= lower && f <= upper;
            }, first, last))
            continue;

        band.firstBin = first;
        band.endBin = last + 1;
        for (int j = first; j <= last; ++j)
        {
            const float f = static_cast<float>(j) * 15.625f;
            if (f < centre)
                band.weights.push_back(2.0f * (f - lower) / ((centre - lower) * (upper - lower)));
            else
                band.weights.push_back(2.0f * (upper - f) / ((upper - centre) * (upper - lower)));
        }
    }
}

void FCPEPitchDetector::initHannWindow()
{
    window = PitchDetectorInput::hannWindow1024();
}

void FCPEPitchDetector::initCentTable()
{
    centTable.resize(kSalienceBins);
    for (int i = 0; i < kSalienceBins; ++i)
        centTable[static_cast<size_t>(i)] = 2051.1489f + 19.77755f * static_cast<float>(i);
}

void FCPEPitchDetector::readFilterbankFile(const juce::File& file, std::vector<MelBand>& bands)
{
    if (!isReadableTableFile(file))
        return;
    bool opened = false;
    const auto values = readFloats(file, kFilterbankBytes, opened);
    if (!opened)
        return;

    std::vector<float> matrix(static_cast<size_t>(kBands * kBins), 0.0f);
    std::copy(values.begin(), values.end(), matrix.begin());

    for (int b = 0; b < kBands; ++b)
    {
        const float* row = matrix.data() + b * kBins;
        auto& band = bands[static_cast<size_t>(b)];
        band = MelBand {};
        int first = -1;
        int last = -1;
        if (!findBinRange([row](int j) { return row[j] != 0.0f; }, first, last))
            continue;
        band.firstBin = first;
        band.endBin = last + 1;
        band.weights.assign(row + first, row + last + 1);
    }
}

void FCPEPitchDetector::readCentTableFile(const juce::File& file, std::vector<float>& table)
{
    if (!isReadableTableFile(file))
        return;
    bool opened = false;
    const auto values = readFloats(file, kCentTableBytes, opened);
    if (!opened)
        return;
    table.resize(kSalienceBins);
    std::copy(values.begin(), values.end(), table.begin());
}

bool FCPEPitchDetector::loadModel(const juce::File& modelFile, const juce::File& melFilterbankFile,
                                  const juce::File& centTableFile, GPUProvider provider, int gpuDeviceId)
{
    // Tables, environment and session are built aside while an extraction may still run on the
    // old ones, then swapped in under the lock it holds. Declared before the session, the
    // environment is released after it.
    std::vector<MelBand> newMelBands;
    std::vector<float> newCentTable;
    {
        const std::lock_guard<std::mutex> guard(runLock);
        newMelBands = melBands;
        newCentTable = centTable;
    }
    readFilterbankFile(melFilterbankFile, newMelBands);
    readCentTableFile(centTableFile, newCentTable);

    std::unique_ptr<Ort::Env> newEnv;
    std::unique_ptr<Ort::Session> newSession;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> newAllocator;
    std::vector<std::string> newInputNames;
    std::vector<std::string> newOutputNames;
    std::vector<const char*> newInputNamePtrs;
    std::vector<const char*> newOutputNamePtrs;
    bool ok = false;
    try
    {
        newEnv = InferenceSession::createEnvironment("FCPEPitchDetector");
        if (InferenceSession::runsOnCpuInstead(provider))
            AppLogger::log(InferenceSession::describeCpuSubstitute("FCPE", provider));
        auto options = InferenceSession::createSessionOptions(provider, gpuDeviceId,
            [](GPUProvider failed, const juce::String& message) {
                AppLogger::log("FCPE " + InferenceSession::getProviderName(failed) + " provider setup failed: " + message);
            });
        newSession = InferenceSession::openSession(*newEnv, modelFile, provider, options, "FCPE");
        newAllocator = std::make_unique<Ort::AllocatorWithDefaultOptions>();
        InferenceSession::readNames(*newSession, *newAllocator, newInputNames, newOutputNames, newInputNamePtrs,
                                    newOutputNamePtrs);
        ok = true;
    }
    catch (const std::exception& e)  // Ort::Exception is a std::exception
    {
        AppLogger::log("FCPE model load failed for " + modelFile.getFullPathName() + ": " + juce::String::fromUTF8(e.what()));
    }

    if (!ok)
        newSession.reset();

    const std::lock_guard<std::mutex> guard(runLock);
    std::swap(melBands, newMelBands);
    std::swap(centTable, newCentTable);
    std::swap(env, newEnv);
    std::swap(session, newSession);
    std::swap(allocator, newAllocator);
    std::swap(inputNames, newInputNames);
    std::swap(outputNames, newOutputNames);
    std::swap(inputNamePtrs, newInputNamePtrs);
    std::swap(outputNamePtrs, newOutputNamePtrs);
    inputValues.reserve(1);
    loaded = ok;
    return ok;
}

int FCPEPitchDetector::getNumFrames(int numSamples, int sampleRate) const
{
    const int m = static_cast<int>(numSamples * 16000.0 / sampleRate);
    return (m + std::max(kPad, 592 - m) - 592) / kHop + 1;
}

float FCPEPitchDetector::getTimeForFrame(int frame) const
{
    return static_cast<float>(frame) * 160.0f * (1.0f / 16000.0f);
}

int FCPEPitchDetector::getHopSizeForSampleRate(int sampleRate) const
{
    return static_cast<int>(sampleRate * 0.01);
}

std::vector<std::vector<float>> FCPEPitchDetector::extractMel(const std::vector<float>& audio16k)
{
    const int n = static_cast<int>(audio16k.size());
    const int right = std::max(kPad, 592 - n);
    const int paddedLength = n + kPad + right;

    std::vector<float> padded(static_cast<size_t>(paddedLength), 0.0f);
    if (right < n)
    {
        // Reflection without repeating the edge sample.
        for (int i = 0; i < kPad; ++i)
            padded[static_cast<size_t>(i)] = audio16k[static_cast<size_t>(kPad - i)];
        for (int i = 0; i < right; ++i)
            padded[static_cast<size_t>(kPad + n + i)] = audio16k[static_cast<size_t>(n - 2 - i)];
    }
    std::copy(audio16k.begin(), audio16k.end(), padded.begin() + kPad);

    const int frames = std::max(0, (paddedLength - kFftSize) / kHop) + 1;
    std::vector<std::vector<float>> mel(static_cast<size_t>(frames), std::vector<float>(kBands, 0.0f));

    RealSpectrum spectrum(10);
    std::vector<float> buffer(kFftSize);
    std::vector<float> magnitude(kBins);

    for (int i = 0; i < frames; ++i)
    {
        const float* x = padded.data() + i * kHop;
        for (int t = 0; t < kFftSize; ++t)
            buffer[static_cast<size_t>(t)] = x[t] * window[static_cast<size_t>(t)];
        spectrum.computeMagnitudes(buffer.data(), magnitude.data());

        auto& out = mel[static_cast<size_t>(i)];
        for (int b = 0; b < kBands; ++b)
        {
            const auto& band = melBands[static_cast<size_t>(b)];
            float sum = 0.0f;
            for (int j = band.firstBin; j < band.endBin; ++j)
                sum += magnitude[static_cast<size_t>(j)] * band.weights[static_cast<size_t>(j - band.firstBin)];
            out[static_cast<size_t>(b)] = std::log(std::max(sum, 1e-5f));
        }
    }
    return mel;
}

std::vector<float> FCPEPitchDetector::decodeF0(const float* salience, int numFrames, float threshold)
{
    std::vector<float> f0(static_cast<size_t>(std::max(numFrames, 0)), 0.0f);
    for (int t = 0; t < numFrames; ++t)
    {
        const float* row = salience + static_cast<size_t>(t) * kSalienceBins;
        int peak = 0;
        float maxValue = row[0];
        for (int j = 1; j < kSalienceBins; ++j)
        {
            if (row[j] > maxValue)
            {
                maxValue = row[j];
                peak = j;
            }
        }
        if (maxValue <= threshold)
            continue;

        float weightSum = 0.0f;
        float centsSum = 0.0f;
        for (int j = std::max(0, peak - 4); j <= std::min(kSalienceBins - 1, peak + 4); ++j)
        {
            weightSum += row[j];
            centsSum += row[j] * centTable[static_cast<size_t>(j)];
        }
        if (weightSum > 1e-9f)
            f0[static_cast<size_t>(t)] = 10.0f * std::exp2((centsSum * (1.0f / 1200.0f)) / weightSum);
    }
    return f0;
}

std::vector<float> FCPEPitchDetector::runModel(const float* samples, int numSamples, int sampleRate, float threshold,
                                               const char* logPrefix, const std::function<void(double)>* progress)
{
    auto report = [progress](double value) {
        if (progress != nullptr && *progress)
            (*progress)(value);
    };

    report(0.1);
    const auto audio16k = PitchDetectorInput::resampleTo16k(samples, numSamples, sampleRate);
    report(0.3);
    const auto mel = extractMel(audio16k);
    report(0.5);

    const auto frames = static_cast<int64_t>(mel.size());
    melBuffer.resize(mel.size() * kBands);
    for (int64_t t = 0; t < frames; ++t)
        std::copy(mel[static_cast<size_t>(t)].begin(), mel[static_cast<size_t>(t)].end(), melBuffer.begin() + t * kBands);
    inputShape[1] = frames;

    inputValues.clear();
    inputValues.push_back(Ort::Value::CreateTensor<float>(InferenceSession::cpuMemoryInfo(), melBuffer.data(), melBuffer.size(), inputShape, 3));
    report(0.6);

    if (inputNamePtrs.empty() || outputNamePtrs.empty())
        return {};

    const double startMs = juce::Time::getMillisecondCounterHiRes();
    auto outputs = session->Run(InferenceSession::defaultRunOptions(), inputNamePtrs.data(), inputValues.data(), 1, outputNamePtrs.data(), 1);
    const double elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    AppLogger::log(juce::String(logPrefix) + juce::String(elapsedMs, 1) + " ms");
    report(0.8);

    if (outputs.empty() || !outputs[0].IsTensor())
        return {};
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return {};
    const size_t count = info.GetElementCount();
    if (count < kSalienceBins)
        return {};

    report(0.9);
    auto f0 = decodeF0(outputs[0].GetTensorData<float>(), static_cast<int>(count / kSalienceBins), threshold);
    report(1.0);
    return f0;
}

std::vector<float> FCPEPitchDetector::extractF0(const float* samples, int numSamples, int sampleRate, float threshold)
{
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};
    try
    {
        return runModel(samples, numSamples, sampleRate, threshold, "FCPE inference: ", nullptr);
    }
    catch (const std::exception&)  // includes Ort::Exception
    {
    }
    return {};
}

std::vector<float> FCPEPitchDetector::extractF0WithProgress(const float* samples, int numSamples, int sampleRate,
                                                            float threshold, std::function<void(double)> progress)
{
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};
    return runModel(samples, numSamples, sampleRate, threshold, "FCPE inference (progress): ", &progress);
}
