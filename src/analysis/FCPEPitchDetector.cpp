/*
 * Turns a mono take into one pitch value in Hz per 10 ms frame by running a salience model over a
 * log-mel spectrum. An extraction works out the take's length at 16 kHz, splits its frames into
 * runs, and for each run resamples the samples it needs, fills melBuffer, runs the session and
 * decodes the result through centTable. The constructor builds default tables; loadModel may
 * replace them and has to succeed before an extraction returns anything. Tables, session, names
 * and buffers are shared under runLock, which an extraction holds from start to finish, while
 * isLoaded reads an atomic flag without it.
 */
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
// (1024 - 160) / 2 = 432 samples go before the take and at least as many after it. The 592 used
// further down is 1024 - 432, so a right pad of max(432, 592 - n) makes even an empty take fill
// one whole window.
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
    // A failed read counts as no values, and the integer division drops a value cut short: 10
    // bytes give 2 floats.
    const size_t count = got > 0 ? static_cast<size_t>(got) / sizeof(float) : 0;
    values.resize(count);
    for (size_t i = 0; i < count; ++i)
    {
        // The bytes are assembled as an integer first and copied over as bits, so the result does
        // not depend on the machine's byte order or on the buffer's alignment.
        const auto bits = juce::ByteOrder::littleEndianInt(bytes.getData() + i * sizeof(float));
        std::memcpy(&values[i], &bits, sizeof(float));
    }
    return values;
}
} // namespace

FCPEPitchDetector::FCPEPitchDetector()
{
    // The initialisers take no lock, which works here because no other thread can reach the object
    // yet. Their tables are also what loadModel starts from when it is given no table files.
    initMelFilterbank();
    initHannWindow();
    initCentTable();
}

FCPEPitchDetector::~FCPEPitchDetector()
{
    // The tensors go first because they only point into melBuffer, and the session goes before the
    // environment it was opened in.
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

// Builds 128 triangles from 130 points spaced evenly on the mel scale between 0 and 8000 Hz, so
// band i rises from point i to point i + 1 and falls to point i + 2. The factor 2 / (upper -
// lower) gives each triangle the same area, whatever its width.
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

        // Bins lie 16000 / 1024 = 15.625 Hz apart. Even the narrowest triangle, 0 to about 27.9
        // Hz, is wider than that, so each band finds a bin; band 0 covers bins 0 and 1.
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

// Bin i stands for 2051.1489 + 19.77755 * i cents above 10 Hz, the reference decodeF0 uses. Bin 0
// is thus about 32.7 Hz and bin 359 about 1975.5 Hz.
void FCPEPitchDetector::initCentTable()
{
    centTable.resize(kSalienceBins);
    for (int i = 0; i < kSalienceBins; ++i)
        centTable[static_cast<size_t>(i)] = 2051.1489f + 19.77755f * static_cast<float>(i);
}

// Reads a dense matrix of 128 rows by 513 bins and keeps of each row the stretch from its first to
// its last non-zero weight, zeros in between included. A file that is absent or cannot be opened
// leaves bands as they were; a short one counts as zeros from where it ends.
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
        // Cleared before the search, so a row of zeros leaves an empty band and not the weights of
        // the previous table.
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
    // Only the values read are overwritten, so a file with fewer than 360 entries keeps the
    // previous ones for the remaining bins.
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
        // The new tables start as copies of those in use, so a table file that is missing leaves
        // the current table in force, including one an earlier load read from a file.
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

    // A failure can come after the session was opened, for example while its names are read. The
    // swap below still takes place, so a failed load also retires the previous session and leaves
    // the detector unloaded.
    if (!ok)
        newSession.reset();

    // Being the last local declared, the guard is released first on return; the old session and
    // environment are then destroyed without keeping a waiting extraction blocked.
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

// Gives the count melFrameCount would give for the converted length: 44100 samples at 44100 Hz
// become 16000, and (16000 + 432 - 592) / 160 + 1 = 100 frames. The result is at least 1, even for
// an empty take. sampleRate must be above 0.
int FCPEPitchDetector::getNumFrames(int numSamples, int sampleRate) const
{
    const int m = static_cast<int>(numSamples * 16000.0 / sampleRate);
    return (m + std::max(kPad, 592 - m) - 592) / kHop + 1;
}

float FCPEPitchDetector::getTimeForFrame(int frame) const
{
    return static_cast<float>(frame) * 160.0f * (1.0f / 16000.0f);
}

// The 10 ms hop in samples of the given rate, cut to a whole number: 441 at 44100 Hz, but 220 at
// 22050 Hz. Adding up hops therefore drifts at such rates, where getTimeForFrame does not.
int FCPEPitchDetector::getHopSizeForSampleRate(int sampleRate) const
{
    return static_cast<int>(sampleRate * 0.01);
}

int FCPEPitchDetector::melFrameCount(int samples16k)
{
    const int right = std::max(kPad, 592 - samples16k);
    const int paddedLength = samples16k + kPad + right;
    return std::max(0, (paddedLength - kFftSize) / kHop) + 1;
}

// Must name each sample extractMel will read for the same arguments, since the piece holds nothing
// else. For n = 16000 and frame 0, padded positions 0 to 1023 read samples 0 to 591 directly and 1
// to 432 by reflection, giving { 0, 592 }. Frames that see only zero padding give { 0, 0 }.
std::pair<int, int> FCPEPitchDetector::samplesForFrames(int n, int firstFrame, int endFrame)
{
    if (endFrame <= firstFrame)
        return { 0, 0 };
    const int right = std::max(kPad, 592 - n);
    const bool reflect = right < n;
    // Positions in the padded take that the frames read, and the take's samples behind them.
    const int from = firstFrame * kHop;
    const int to = (endFrame - 1) * kHop + kFftSize;
    int first = n, end = 0;
    const auto cover = [&first, &end](int a, int b) {
        first = std::min(first, a);
        end = std::max(end, b);
    };
    if (std::max(from, kPad) < std::min(to, kPad + n))
        cover(std::max(from, kPad) - kPad, std::min(to, kPad + n) - kPad);
    if (reflect && from < kPad)
        cover(kPad - std::min(to, kPad) + 1, kPad - from + 1);
    const int tailFirst = std::max(from - kPad - n, 0), tailEnd = std::min(to - kPad - n, right);
    // Padded tail position i mirrors sample n - 2 - i, so the positions tailFirst .. tailEnd - 1
    // reach down to n - 1 - tailEnd, and the exclusive end is n - 1 - tailFirst.
    if (reflect && tailFirst < tailEnd)
        cover(n - 1 - tailEnd, n - 1 - tailFirst);
    return first < end ? std::make_pair(first, end) : std::make_pair(0, 0);
}

void FCPEPitchDetector::extractMel(const float* piece, int pieceFirst, int n, int firstFrame, int endFrame)
{
    const int right = std::max(kPad, 592 - n);
    // True from 433 samples on. Reflection reads up to sample 432 at the left and down to n - 433
    // at the right, so a shorter take would be read outside its bounds and gets zeros instead.
    const bool reflect = right < n;

    // The take padded at both ends, read in place: reflection without repeating the edge sample
    // when the take is long enough, zeros otherwise. The piece holds every sample the frames read.
    const auto at = [piece, pieceFirst](int sample) { return piece[sample - pieceFirst]; };
    const auto paddedSample = [&](int p) -> float {
        if (p < kPad)
            return reflect ? at(kPad - p) : 0.0f;
        if (p < kPad + n)
            return at(p - kPad);
        const int i = p - kPad - n;
        return reflect && i < right ? at(n - 2 - i) : 0.0f;
    };

    const int frames = std::max(0, endFrame - firstFrame);
    melBuffer.assign(static_cast<size_t>(frames) * kBands, 0.0f);

    RealSpectrum spectrum(10);
    std::vector<float> buffer(kFftSize);
    std::vector<float> magnitude(kBins);

    for (int i = 0; i < frames; ++i)
    {
        const int start = (firstFrame + i) * kHop;
        // A window lying wholly inside the take is read straight from the piece; only those
        // touching the padding pay for the test on each sample.
        if (start >= kPad && start + kFftSize <= kPad + n)
        {
            const float* x = piece + (start - kPad - pieceFirst);
            for (int t = 0; t < kFftSize; ++t)
                buffer[static_cast<size_t>(t)] = x[t] * window[static_cast<size_t>(t)];
        }
        else
        {
            for (int t = 0; t < kFftSize; ++t)
                buffer[static_cast<size_t>(t)] = paddedSample(start + t) * window[static_cast<size_t>(t)];
        }
        spectrum.computeMagnitudes(buffer.data(), magnitude.data());

        float* out = melBuffer.data() + static_cast<size_t>(i) * kBands;
        for (int b = 0; b < kBands; ++b)
        {
            const auto& band = melBands[static_cast<size_t>(b)];
            float sum = 0.0f;
            for (int j = band.firstBin; j < band.endBin; ++j)
                sum += magnitude[static_cast<size_t>(j)] * band.weights[static_cast<size_t>(j - band.firstBin)];
            // The natural log is floored at 1e-5, so silence or an empty band gives about -11.51
            // and not minus infinity.
            out[b] = std::log(std::max(sum, 1e-5f));
        }
    }
}

// Picks the strongest bin of each row, the lowest one on a tie, and refines it by averaging the
// cents of up to four bins on either side, weighted by their salience. Frames whose peak does not
// exceed the threshold stay 0.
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
        // The window is cut at the table's edges: a peak in bin 2 averages bins 0 to 6.
        for (int j = std::max(0, peak - 4); j <= std::min(kSalienceBins - 1, peak + 4); ++j)
        {
            weightSum += row[j];
            centsSum += row[j] * centTable[static_cast<size_t>(j)];
        }
        // Cents become Hz as 10 * 2^(cents / 1200). The test on the sum avoids dividing by nearly
        // nothing when the threshold is 0 or below.
        if (weightSum > 1e-9f)
            f0[static_cast<size_t>(t)] = 10.0f * std::exp2((centsSum * (1.0f / 1200.0f)) / weightSum);
    }
    return f0;
}

void FCPEPitchDetector::setFramesPerRun(int frames)
{
    const std::lock_guard<std::mutex> guard(runLock);
    framesPerRun = frames;
}

// Expects the caller to hold runLock and to have checked loaded. An output of the wrong type or
// size ends the whole call with an empty result, dropping the pieces already decoded.
std::vector<float> FCPEPitchDetector::runModel(const float* samples, int numSamples, int sampleRate, float threshold,
                                               const char* logPrefix, const std::function<void(double)>* progress)
{
    auto report = [progress](double value) {
        if (progress != nullptr && *progress)
            (*progress)(value);
    };

    report(0.1);
    const int length16k = PitchDetectorInput::lengthAt16k(numSamples, sampleRate);
    report(0.3);

    if (inputNamePtrs.empty() || outputNamePtrs.empty())
    {
        extractMel(nullptr, 0, length16k, 0, 0);
        return {};
    }

    // The model's memory grows with its input, so a long take runs in pieces: each keeps its own
    // frames and sees contextFrames of its neighbours on either side. Each piece reads only its
    // own span of the take at 16 kHz.
    const int totalFrames = melFrameCount(length16k);
    // totalFrames is at least 1, so keep is too. With 1200 frames and keep = 500 there are (1200 +
    // 499) / 500 = 3 pieces, which run frames 0-599, 400-1099 and 900-1199 and keep 0-499, 500-999
    // and 1000-1199.
    const int keep = framesPerRun > 0 && framesPerRun < totalFrames ? framesPerRun : totalFrames;
    const int pieces = (totalFrames + keep - 1) / keep;
    const bool whole = pieces == 1;

    // One piece reports the steps of a whole-take run; more share the same span between them.
    auto reportStep = [&](int piece, double step) {
        // Step 0.5 of the second of two pieces gives 0.3 + (1 + 0.2 / 0.7) * 0.35 = 0.75.
        report(whole ? step : 0.3 + (piece + (step - 0.3) / 0.7) * 0.7 / pieces);
    };

    std::vector<float> f0;
    if (!whole)
        f0.assign(static_cast<size_t>(totalFrames), 0.0f);
    double runMs = 0.0;

    for (int piece = 0; piece < pieces; ++piece)
    {
        const int keepFirst = piece * keep;
        const int keepEnd = std::min(totalFrames, keepFirst + keep);
        const int runFirst = whole ? 0 : std::max(0, keepFirst - contextFrames);
        const int runEnd = whole ? totalFrames : std::min(totalFrames, keepEnd + contextFrames);

        const auto span = samplesForFrames(length16k, runFirst, runEnd);
        const auto audio16k = PitchDetectorInput::resampleTo16k(samples, numSamples, sampleRate, span.first, span.second);
        extractMel(audio16k.data(), span.first, length16k, runFirst, runEnd);
        reportStep(piece, 0.5);

        inputShape[1] = runEnd - runFirst;
        inputValues.clear();
        // The tensor points into melBuffer without copying, so the buffer must stay unchanged
        // until Run returns. The next piece refills it only after that.
        inputValues.push_back(Ort::Value::CreateTensor<float>(InferenceSession::cpuMemoryInfo(), melBuffer.data(),
                                                              melBuffer.size(), inputShape, 3));
        reportStep(piece, 0.6);

        const double startMs = juce::Time::getMillisecondCounterHiRes();
        auto outputs = session->Run(InferenceSession::defaultRunOptions(), inputNamePtrs.data(), inputValues.data(), 1,
                                    outputNamePtrs.data(), 1);
        runMs += juce::Time::getMillisecondCounterHiRes() - startMs;
        if (piece + 1 == pieces)
            AppLogger::log(juce::String(logPrefix) + juce::String(runMs, 1) + " ms");
        reportStep(piece, 0.8);

        if (outputs.empty() || !outputs[0].IsTensor())
            return {};
        const auto info = outputs[0].GetTensorTypeAndShapeInfo();
        if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT)
            return {};
        const size_t count = info.GetElementCount();
        if (count < kSalienceBins)
            return {};
        const auto outputFrames = static_cast<int>(count / kSalienceBins);
        const float* salience = outputs[0].GetTensorData<float>();

        reportStep(piece, 0.9);
        if (whole)
        {
            // The model's frame count stands, whatever it is.
            f0 = decodeF0(salience, outputFrames, threshold);
        }
        else
        {
            // Pieces are joined frame by frame: a model that does not keep the frame count cannot be.
            if (outputFrames < runEnd - runFirst)
                return {};
            // Skips the leading context before decoding: the second piece of the 1200-frame
            // example starts 500 - 400 = 100 rows in.
            const auto kept = decodeF0(salience + static_cast<size_t>(keepFirst - runFirst) * kSalienceBins,
                                       keepEnd - keepFirst, threshold);
            std::copy(kept.begin(), kept.end(), f0.begin() + keepFirst);
        }
        reportStep(piece, 1.0);
    }
    return f0;
}

// Runtime errors end here as an empty result, the same as when no model is loaded.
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

// The callback runs on this thread while runLock is held, so it must not call a method that takes
// the lock, such as setFramesPerRun or loadModel.
std::vector<float> FCPEPitchDetector::extractF0WithProgress(const float* samples, int numSamples, int sampleRate,
                                                            float threshold, std::function<void(double)> progress)
{
    const std::lock_guard<std::mutex> guard(runLock);
    if (!loaded)
        return {};
    return runModel(samples, numSamples, sampleRate, threshold, "FCPE inference (progress): ", &progress);
}
