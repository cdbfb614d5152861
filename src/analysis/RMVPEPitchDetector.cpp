/*
 * Turns a take into a pitch curve by running an ONNX Runtime session over it. Both extract methods
 * take runLock, resample to 16 kHz and hand over to runChunks, which feeds each piece to
 * extractF0Chunk; that builds the tensors, runs the session and passes salience output to
 * decodeF0. loadModel has to succeed first, since it opens the session and settles which input
 * layout is fed. The tensor buffers are members reused from chunk to chunk, so the private steps
 * rely on the lock their caller holds.
 */
#include "analysis/RMVPEPitchDetector.h"

#include "analysis/InferenceSession.h"
#include "analysis/PitchDetectorInput.h"
#include "services/AppLogger.h"

#include "analysis/RealSpectrum.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr int kBands = 128;
constexpr int kFftSize = 1024;
constexpr int kBins = kFftSize / 2 + 1;
// 160 samples are 10 ms at 16 kHz, the spacing of the output frames.
constexpr int kHop = 160;
constexpr int kSalienceBins = 360;
constexpr int kChunkSamples = 480000;
// A chunk is 30 s and the next starts 29 s later, so neighbours share 16000 samples, which are the
// 100 frames of kOverlapFrames. These three values must change together, and the step must stay a
// multiple of kHop (464000 / 160 = 2900) for chunk frames to land on whole global frames.
constexpr int kChunkStep = 464000;
constexpr int kOverlapFrames = 100;

float htkMel(float hz)
{
    return 2595.0f * std::log10(1.0f + hz / 700.0f);
}
} // namespace

RMVPEPitchDetector::RMVPEPitchDetector()
{
    initMelFilterbank();
    initHannWindow();
}

RMVPEPitchDetector::~RMVPEPitchDetector() = default;

void RMVPEPitchDetector::initMelFilterbank()
{
    const float melLow = htkMel(30.0f);
    const float melHigh = htkMel(8000.0f);
    // 128 triangles need 130 corner points, hence 129 equal steps in mel between the two limits.
    const float step = (melHigh - melLow) / 129.0f;

    float points[kBands + 2];
    for (int k = 0; k < kBands + 2; ++k)
        points[k] = 700.0f * std::pow(10.0f, melLow / 2595.0f + static_cast<float>(k) * step / 2595.0f) - 700.0f;

    filterbank.assign(kBands, std::vector<float>(kBins, 0.0f));
    filterbankByBin.assign(static_cast<size_t>(kBins * kBands), 0.0f);
    for (int i = 0; i < kBands; ++i)
    {
        const float lower = points[i];
        const float centre = points[i + 1];
        const float upper = points[i + 2];
        for (int j = 0; j < kBins; ++j)
        {
            // Bin spacing is 16000 / 1024 = 15.625 Hz, so bin 512 lies at 8000 Hz.
            const float f = static_cast<float>(j) * 15.625f;
            float w = 0.0f;
            // Triangles peak at 1 and are not normalised by area. The centre itself belongs to the
            // falling branch, where it gets (upper - centre) / (upper - centre) = 1.
            if (f >= lower && f < centre)
                w = (f - lower) / (centre - lower);
            else if (f >= centre && f <= upper)
                w = (upper - f) / (upper - centre);
            filterbank[static_cast<size_t>(i)][static_cast<size_t>(j)] = w;
            // Bin j, band i sits at j * 128 + i, for example bin 2, band 5 at 261; extractMel
            // walks the table in this order.
            filterbankByBin[static_cast<size_t>(j * kBands + i)] = w;
        }
    }
}

void RMVPEPitchDetector::initHannWindow()
{
    window = PitchDetectorInput::hannWindow1024();
}

bool RMVPEPitchDetector::loadModel(const juce::File& modelFile, GPUProvider provider, int gpuDeviceId)
{
    // Built aside while an extraction may still run on the old session, then swapped in under the
    // lock it holds. Declared before the session, the environment is released after it.
    std::unique_ptr<Ort::Env> newEnv;
    std::unique_ptr<Ort::Session> newSession;
    std::unique_ptr<Ort::AllocatorWithDefaultOptions> newAllocator;
    std::vector<std::string> newInputNames;
    std::vector<std::string> newOutputNames;
    std::vector<const char*> newInputNamePtrs;
    std::vector<const char*> newOutputNamePtrs;
    bool newMelInput = false;
    bool newBandsFirst = true;
    bool ok = false;
    try
    {
        newEnv = InferenceSession::createEnvironment("RMVPEPitchDetector");
        if (InferenceSession::runsOnCpuInstead(provider))
            AppLogger::log(InferenceSession::describeCpuSubstitute("RMVPE", provider));

        // A provider that cannot be attached is not reported: the session then runs on the CPU.
        auto options = InferenceSession::createSessionOptions(provider, gpuDeviceId);
        newSession = InferenceSession::openSession(*newEnv, modelFile, provider, options, "RMVPE");

        newAllocator = std::make_unique<Ort::AllocatorWithDefaultOptions>();
        InferenceSession::readNames(*newSession, *newAllocator, newInputNames, newOutputNames, newInputNamePtrs,
                                    newOutputNamePtrs);

        // The rank of the first input decides what is fed: three dimensions mean a mel
        // spectrogram, anything else the raw waveform.
        if (newSession->GetInputCount() > 0)
        {
            const auto dims = newSession->GetInputTypeInfo(0).GetTensorTypeAndShapeInfo().GetShape();
            if (dims.size() == 3)
            {
                newMelInput = true;
                // Frames come first only when the last dimension is 128 and the middle one is not.
                // {1, -1, 128} is fed frames first, while {1, 128, -1} and the fully dynamic {1,
                // -1, -1} are fed bands first.
                newBandsFirst = dims[1] == kBands || dims[2] != kBands;
            }
        }
        ok = true;
    }
    catch (const Ort::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }

    // A failed load also replaces the previous model: the empty session is swapped in below and
    // loaded turns false, so later extractions return empty.
    if (!ok)
        newSession.reset();

    // Waits for a running extraction to finish. The guard is the last local declared and so is
    // released first; the old session, now held by the locals, is destroyed after the lock is
    // free.
    const std::lock_guard<std::mutex> guard(runLock);
    std::swap(env, newEnv);
    std::swap(session, newSession);
    std::swap(allocator, newAllocator);
    std::swap(inputNames, newInputNames);
    std::swap(outputNames, newOutputNames);
    // Swapping vectors leaves their elements in place, so pointers into the name strings stay
    // valid.
    std::swap(inputNamePtrs, newInputNamePtrs);
    std::swap(outputNamePtrs, newOutputNamePtrs);
    melInput = newMelInput;
    bandsFirst = newBandsFirst;
    // A run feeds at most two tensors, the audio and the threshold.
    inputValues.reserve(2);
    loaded = ok;
    return ok;
}

int RMVPEPitchDetector::getNumFrames(int numSamples, int sampleRate)
{
    // Both divisions truncate, and the added one is the frame at time 0: 44100 samples at 44100 Hz
    // become 16000, giving 100 + 1 = 101 frames.
    return static_cast<int>(numSamples * 16000.0 / sampleRate) / kHop + 1;
}

float RMVPEPitchDetector::getTimeForFrame(int frame)
{
    // 6.25e-5 is 1 / 16000, so frame 100 is at 1 s.
    return static_cast<float>(frame) * 160.0f * 6.25e-5f;
}

int RMVPEPitchDetector::getHopSizeForSampleRate(int sampleRate)
{
    return static_cast<int>(sampleRate * 0.01);
}

std::vector<std::vector<float>> RMVPEPitchDetector::extractMel(const std::vector<float>& audio16k)
{
    const int n = static_cast<int>(audio16k.size());
    const int lastFrame = n / kHop;
    // Rounds the lastFrame + 1 frames up to a multiple of 32: 16000 samples give 101 frames and
    // 128 rows. The extra rows keep the value 0, and runChunks later drops the pitch values they
    // produce.
    const int rows = (lastFrame + 32) / 32 * 32;
    std::vector<std::vector<float>> mel(static_cast<size_t>(rows), std::vector<float>(kBands, 0.0f));

    // Order 10 means 1024 points and has to match kFftSize, which sizes both buffers.
    RealSpectrum spectrum(10);
    std::vector<float> buffer(kFftSize);
    std::vector<float> magnitude(kBins);
    float bands[kBands];

    for (int i = 0; i <= lastFrame; ++i)
    {
        // Centres frame i on sample i * 160. Frame 0 starts at -512, so the first half of its
        // buffer is zero padding; the end of the audio is padded the same way.
        const int start = i * kHop - kFftSize / 2;
        for (int t = 0; t < kFftSize; ++t)
        {
            const int j = start + t;
            buffer[static_cast<size_t>(t)] = (j >= 0 && j < n) ? audio16k[static_cast<size_t>(j)] * window[static_cast<size_t>(t)] : 0.0f;
        }
        spectrum.computeMagnitudes(buffer.data(), magnitude.data());

        // Bin-major accumulation: every band still sums its bins 0..512 in order.
        std::fill(std::begin(bands), std::end(bands), 0.0f);
        const float* weights = filterbankByBin.data();
        for (int k = 0; k < kBins; ++k)
        {
            const float m = magnitude[static_cast<size_t>(k)];
            const float* row = weights + k * kBands;
            for (int b = 0; b < kBands; ++b)
                bands[b] += row[b] * m;
        }

        auto& out = mel[static_cast<size_t>(i)];
        // The floor keeps the logarithm finite for silent bands, at about -11.5.
        for (int b = 0; b < kBands; ++b)
            out[static_cast<size_t>(b)] = std::log(std::max(bands[b], 1e-5f));
    }
    return mel;
}

// Runs one chunk through the session; the caller holds runLock. An empty result means failure,
// which runChunks extends to the whole take.
std::vector<float> RMVPEPitchDetector::extractF0Chunk(const float* audio16k, int numSamples, float threshold)
{
    if (numSamples <= 0 || session == nullptr)
        return {};

    // The tensors below wrap this memory without copying it, so the threshold, melBuffer and the
    // caller's audio must stay alive and unmoved until Run returns.
    thresholdValue = threshold;
    inputValues.clear();
    const auto& memoryInfo = InferenceSession::cpuMemoryInfo();

    if (melInput)
    {
        const auto mel = extractMel(std::vector<float>(audio16k, audio16k + numSamples));
        const auto frames = static_cast<int64_t>(mel.size());
        melBuffer.resize(mel.size() * kBands);
        if (bandsFirst)
        {
            melShape[1] = kBands;
            melShape[2] = frames;
            // Transposes to band-major order: with 128 frames, band 2 of frame 5 goes to 2 * 128 +
            // 5 = 261.
            for (int64_t t = 0; t < frames; ++t)
                for (int b = 0; b < kBands; ++b)
                    melBuffer[static_cast<size_t>(b * frames + t)] = mel[static_cast<size_t>(t)][static_cast<size_t>(b)];
        }
        else
        {
            melShape[1] = frames;
            melShape[2] = kBands;
            for (int64_t t = 0; t < frames; ++t)
                std::copy(mel[static_cast<size_t>(t)].begin(), mel[static_cast<size_t>(t)].end(),
                          melBuffer.begin() + t * kBands);
        }
        inputValues.push_back(Ort::Value::CreateTensor<float>(memoryInfo, melBuffer.data(), melBuffer.size(), melShape, 3));
    }
    else
    {
        waveformShape[1] = numSamples;
        inputValues.push_back(Ort::Value::CreateTensor<float>(memoryInfo, const_cast<float*>(audio16k),
                                                             static_cast<size_t>(numSamples), waveformShape, 2));
    }

    // Only a model that declares a further input gets the threshold as a tensor. decodeF0 applies
    // it to salience output in either case.
    if (inputNames.size() > inputValues.size())
        inputValues.push_back(Ort::Value::CreateTensor<float>(memoryInfo, &thresholdValue, 1, thresholdShape, 1));

    // A model without inputs or outputs cannot be paired with what we feed.
    if (inputValues.size() > inputNamePtrs.size() || outputNamePtrs.empty())
        return {};

    const double startMs = juce::Time::getMillisecondCounterHiRes();
    auto outputs = session->Run(InferenceSession::defaultRunOptions(), inputNamePtrs.data(), inputValues.data(), inputValues.size(),
                                outputNamePtrs.data(), outputNamePtrs.size());
    const double elapsedMs = juce::Time::getMillisecondCounterHiRes() - startMs;
    AppLogger::log("RMVPE chunk inference: " + juce::String(elapsedMs, 1) + " ms" + " (" + juce::String(numSamples) + " samples)");

    if (outputs.empty() || !outputs[0].IsTensor())
        return {};
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
        return {};
    const auto dims = info.GetShape();
    const auto count = static_cast<int64_t>(info.GetElementCount());
    const float* data = outputs[0].GetTensorData<float>();

    // The output shape selects the decoding. Here each frame's 360 values are already contiguous,
    // as decodeF0 expects; the element count is checked first so that the shape cannot lead to
    // reads past the data.
    if (dims.size() == 3 && dims[2] == kSalienceBins)
    {
        const int64_t frames = dims[1];
        if (frames < 0 || count < frames * kSalienceBins)
            return {};
        return decodeF0(data, static_cast<int>(frames), threshold);
    }
    // Same salience with the bins before the frames, so it is transposed into salienceBuffer
    // before decoding.
    if (dims.size() == 3 && dims[1] == kSalienceBins)
    {
        const int64_t frames = dims[2];
        if (frames < 0 || count < frames * kSalienceBins)
            return {};
        salienceBuffer.resize(static_cast<size_t>(frames * kSalienceBins));
        for (int64_t t = 0; t < frames; ++t)
            for (int j = 0; j < kSalienceBins; ++j)
                salienceBuffer[static_cast<size_t>(t * kSalienceBins + j)] = data[j * frames + t];
        return decodeF0(salienceBuffer.data(), static_cast<int>(frames), threshold);
    }
    // A rank-2 output is not decoded: its first dims[1] values are returned as the curve, without
    // applying the threshold here.
    if (dims.size() == 2 && dims[1] > 0)
    {
        const int64_t values = dims[1];
        if (count < values)
            return {};
        return std::vector<float>(data, data + values);
    }
    // Any remaining shape is accepted if it divides into rows of 360: 36000 values are read as 100
    // frames.
    if (count > 0 && count % kSalienceBins == 0)
        return decodeF0(data, static_cast<int>(count / kSalienceBins), threshold);
    return {};
}

std::vector<float> RMVPEPitchDetector::decodeF0(const float* salience, int numFrames, float threshold)
{
    std::vector<float> f0(static_cast<size_t>(std::max(numFrames, 0)), 0.0f);
    for (int t = 0; t < numFrames; ++t)
    {
        const float* row = salience + static_cast<size_t>(t) * kSalienceBins;
        int peak = 0;
        float maxValue = row[0];
        for (int j = 1; j < kSalienceBins; ++j)
        {
            // The strict comparison lets the lowest bin win among equal maxima.
            if (row[j] > maxValue)
            {
                maxValue = row[j];
                peak = j;
            }
        }
        if (maxValue < threshold)
            continue;

        float weightSum = 0.0f;
        float centsSum = 0.0f;
        // Averages up to nine bins around the peak, weighted by salience, for a pitch finer than
        // the bin spacing. The range is cut at the edges: a peak at bin 2 uses bins 0 to 6.
        for (int j = std::max(0, peak - 4); j <= std::min(peak + 4, kSalienceBins - 1); ++j)
        {
            // Bins are 20 cents apart and counted from 10 Hz, so bin 0 is about 31.7 Hz. Equal
            // weight on bins 100 and 101 alone averages to 4007.4 cents, about 101.2 Hz.
            const float cents = 20.0f * static_cast<float>(j) + 1997.3794f;
            weightSum += row[j];
            centsSum += row[j] * cents;
        }
        // 0.00083333335 is 1 / 1200, turning cents into octaves. Without a positive weight sum
        // there is no usable average and the frame stays 0.
        if (weightSum > 0.0f)
            f0[static_cast<size_t>(t)] = 10.0f * std::exp2((centsSum * 0.00083333335f) / weightSum);
    }
    return f0;
}

std::vector<float> RMVPEPitchDetector::runChunks(const std::vector<float>& audio16k, float threshold,
                                                 const std::function<void(double)>* progress)
{
    const int m = static_cast<int>(audio16k.size());
    if (m <= 0)
        return {};

    std::vector<int> offsets;
    // 500000 samples give offsets 0 and 464000, the second chunk holding the remaining 36000.
    if (m <= kChunkSamples)
        offsets.push_back(0);
    else
        for (int offset = 0; offset < m; offset += kChunkStep)
            offsets.push_back(offset);

    // Frame k always stands for k x 10 ms: each chunk writes the frames of its own offset, a
    // later chunk taking over at the frame where its overlap ends.
    const int totalFrames = m / kHop + 1;
    std::vector<float> f0(static_cast<size_t>(totalFrames), 0.0f);
    for (size_t c = 0; c < offsets.size(); ++c)
    {
        const int offset = offsets[c];
        const int length = std::min(kChunkSamples, m - offset);
        const auto chunk = extractF0Chunk(audio16k.data() + offset, length, threshold);
        if (chunk.empty())
            return {};

        const int firstGlobal = offset / kHop;
        const int firstLocal = c == 0 ? 0 : kOverlapFrames;
        // In the overlap the earlier chunk's values are kept, as the later chunk has little
        // context at its start. With 500000 samples, chunk 0 writes frames 0 to 2999 and chunk 1
        // writes 3000 to 3125 from its local frames 100 to 225.
        const int endGlobal = c + 1 < offsets.size() ? std::min(totalFrames, offsets[c + 1] / kHop + kOverlapFrames)
                                                     : totalFrames;
        for (int i = firstLocal; i < static_cast<int>(chunk.size()) && firstGlobal + i < endGlobal; ++i)
            f0[static_cast<size_t>(firstGlobal + i)] = chunk[static_cast<size_t>(i)];

        // Chunks cover the progress range from 0.25 up to at most 0.95: after the first chunk of
        // 500000 samples it is 0.25 + 0.7 * 0.928 = 0.90.
        if (progress != nullptr && *progress)
            (*progress)(0.25 + 0.7 * std::min(offset + kChunkStep, m) / static_cast<double>(m));
    }
    return f0;
}

std::vector<float> RMVPEPitchDetector::extractF0(const float* samples, int numSamples, int sampleRate, float threshold)
{
    // Held for the whole extraction, so a load cannot replace the session midway and a second
    // extraction cannot overwrite the shared buffers.
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};
    try
    {
        return runChunks(PitchDetectorInput::resampleTo16k(samples, numSamples, sampleRate), threshold, nullptr);
    }
    catch (const Ort::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }
    return {};
}

std::vector<float> RMVPEPitchDetector::extractF0WithProgress(const float* samples, int numSamples, int sampleRate,
                                                             float threshold, std::function<void(double)> progress)
{
    // The callback runs on this thread with the lock held, so it must not load or extract on the
    // same detector: std::mutex is not recursive.
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};
    try
    {
        if (progress)
            progress(0.1);
        const auto audio16k = PitchDetectorInput::resampleTo16k(samples, numSamples, sampleRate);
        if (progress)
            progress(0.25);
        auto f0 = runChunks(audio16k, threshold, &progress);
        if (f0.empty())
            return {};
        // Reported only on success; a failed run ends without reaching 1.
        if (progress)
            progress(1.0);
        return f0;
    }
    catch (const Ort::Exception&)
    {
    }
    catch (const std::exception&)
    {
    }
    return {};
}
