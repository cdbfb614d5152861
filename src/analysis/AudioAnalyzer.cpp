/*
 * Turns a take's waveform into a pitch curve and a list of notes, written into the Project it is
 * given. Each stage reads what earlier ones left in AudioData: the mel frame count sets how many
 * frames the pitch is mapped to, the pitch gives the voiced mask, and both drive segmentation, so
 * the order matters. Notes come from the GAME detector when it is loaded and otherwise from jumps
 * in the pitch. The background path runs the same analysis on one worker, with one atomic flag
 * refusing overlapping runs and another letting the destructor stop a run between stages.
 */
#include "analysis/AudioAnalyzer.h"

#include "analysis/FCPEPitchDetector.h"
#include "analysis/GAMEDetector.h"
#include "analysis/GPUProvider.h"
#include "analysis/HarmonicLockCheck.h"
#include "analysis/MelSpectrogram.h"
#include "analysis/PitchFrameMapping.h"
#include "analysis/RMVPEPitchDetector.h"
#include "curves/F0Smoother.h"
#include "curves/PitchCurveProcessor.h"
#include "model/Project.h"
#include "services/AppLogger.h"
#include "services/PlatformPaths.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace
{
// Samples per frame when a note's frame range is turned into samples: frame 10 starts at sample
// 5120. analyze() passes the same 512 to MelSpectrogram as a literal, so the two must change
// together.
constexpr int kHop = 512;

int sampleCount(const AudioData& audio)
{
    return audio.waveform.getNumChannels() > 0 ? audio.waveform.getNumSamples() : 0;
}

// The models read one contiguous channel: a copy of the take's first channel (empty without one).
std::vector<float> channelZero(const SampleBlocks& buffer)
{
    return buffer.getNumChannels() > 0 ? buffer.channelSamples(0) : std::vector<float>();
}

// F0 at 100 values per second onto project frames, checked against the take it was read from,
// and the voicing it implies.
void mapPitchOntoFrames(AudioData& audio, const std::vector<float>& wave, const std::vector<float>& pitch, int numFrames)
{
    audio.f0 = PitchFrameMapping::mapToFrames(pitch, numFrames, audio.sampleRate,
                                              PitchFrameMapping::Position::DivideByRate);
    // The check works on frames, so it follows the mapping; the mask comes last so that it
    // reflects the corrected pitch.
    audio.f0 = HarmonicLockCheck::correct(audio.f0, wave.data(), static_cast<int64_t>(wave.size()), audio.sampleRate);
    audio.voicedMask = PitchFrameMapping::voicedMask(audio.f0);
}

// Averages in semitones, not Hz: 220 Hz and 880 Hz are 57 and 81, giving 69 (440 Hz), where a mean
// in Hz would give 550. Without a voiced frame in the range there is no value, and the caller
// decides what that means.
std::optional<float> meanMidi(const AudioData& audio, int start, int end)
{
    double sum = 0.0;
    int count = 0;
    const int limit = std::min({ end, static_cast<int>(audio.voicedMask.size()), static_cast<int>(audio.f0.size()) });
    for (int j = std::max(start, 0); j < limit; ++j)
    {
        const float hz = audio.f0[static_cast<size_t>(j)];
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // values.
        if (!audio.voicedMask[static_cast<size_t>(j)] || !(hz > 0.0f))
            continue;
        // The factor is 1/440, so 440 Hz gives exactly the 69 of MIDI's A4.
        sum += 69.0f + 12.0f * std::log2(hz * 0.0022727272f);
        ++count;
    }
    if (count == 0)
        return std::nullopt;
    return static_cast<float>(sum / count);
}

// Expects 0 <= start < end. Each buffer is cut against its own length, so a range reaching past
// one of them gives a shorter or empty copy there, not a read past its end.
void appendNote(Project& project, int start, int end, float midi)
{
    const auto& audio = project.audioData;
    Note note;
    note.srcStartFrame = note.startFrame = start;
    note.srcEndFrame = note.endFrame = end;
    note.midiNote = note.originalMidiNote = midi;

    const int f0End = std::min(end, static_cast<int>(audio.f0.size()));
    if (start < f0End)
        note.f0Values.assign(audio.f0.begin() + start, audio.f0.begin() + f0End);

    const auto n = static_cast<int64_t>(sampleCount(audio));
    // Widened before multiplying, as an int would overflow from frame 4194304 on. With 10000
    // samples, frames 18 to 20 give samples 9216 to 10000, the end being cut from 10240.
    const int64_t clipStart = std::min(static_cast<int64_t>(start) * kHop, n);
    const int64_t clipEnd = std::min(static_cast<int64_t>(end) * kHop, n);
    if (audio.waveform.getNumChannels() > 0 && clipStart < clipEnd)
        note.clipWaveform = audio.waveform.channelSamples(0, clipStart, clipEnd - clipStart);

    const auto originalLength = static_cast<int64_t>(audio.originalWaveform.getNumSamples());
    // Clamped a second time because the original waveform may be shorter than the current one.
    const int64_t srcStart = std::min(clipStart, originalLength);
    const int64_t srcEnd = std::min(clipEnd, originalLength);
    if (audio.originalWaveform.getNumChannels() > 0 && srcStart < srcEnd)
        note.srcClipWaveform = audio.originalWaveform.channelSamples(0, srcStart, srcEnd - srcStart);

    const int melFrames = static_cast<int>(audio.melSpectrogram.size());
    if (start < melFrames)
        note.clipMel = SharedMel::Values(audio.melSpectrogram.begin() + start, audio.melSpectrogram.begin() + std::min(end, melFrames));

    project.addNote(std::move(note));
}
} // namespace

AudioAnalyzer::AudioAnalyzer() = default;

AudioAnalyzer::~AudioAnalyzer()
{
    // The flag is read only between stages, so the join can wait for the stage in hand. The join
    // is required: destroying a joinable std::thread terminates the process, and the worker uses
    // this object.
    cancel = true;
    if (worker.joinable())
        worker.join();
}

FCPEPitchDetector* AudioAnalyzer::fcpe() const
{
    // A detector of its own hides the lent one, even when both are set.
    return ownFcpeDetector != nullptr ? ownFcpeDetector.get() : fcpeDetector;
}

RMVPEPitchDetector* AudioAnalyzer::rmvpe() const
{
    return ownRmvpeDetector != nullptr ? ownRmvpeDetector.get() : rmvpeDetector;
}

GAMEDetector* AudioAnalyzer::game() const
{
    return ownGameDetector != nullptr ? ownGameDetector.get() : gameDetector;
}

bool AudioAnalyzer::isFCPEAvailable() const
{
    const auto* detector = fcpe();
    return detector != nullptr && detector->isLoaded();
}

bool AudioAnalyzer::isRMVPEAvailable() const
{
    const auto* detector = rmvpe();
    return detector != nullptr && detector->isLoaded();
}

bool AudioAnalyzer::isGAMEAvailable() const
{
    const auto* detector = game();
    return detector != nullptr && detector->isLoaded();
}

void AudioAnalyzer::initialize()
{
    const auto models = PlatformPaths::getModelsDirectory();

    const auto rmvpeFile = models.getChildFile("rmvpe.onnx");
    if (rmvpeFile.existsAsFile())
    {
        ownRmvpeDetector = std::make_unique<RMVPEPitchDetector>();
        // A detector that fails to load is dropped, so that rmvpe() falls back to the lent one
        // instead of returning an unusable object. The other two models are treated alike.
        if (!ownRmvpeDetector->loadModel(rmvpeFile, GPUProvider::CPU, 0))
            ownRmvpeDetector.reset();
    }

    const auto fcpeFile = models.getChildFile("fcpe.onnx");
    if (fcpeFile.existsAsFile())
    {
        ownFcpeDetector = std::make_unique<FCPEPitchDetector>();
        if (!ownFcpeDetector->loadModel(fcpeFile, {}, {}, GPUProvider::CPU, 0))
            ownFcpeDetector.reset();
    }

    const auto gameFolder = PlatformPaths::getModelSubDir("GAME", "encoder.onnx");
    if (gameFolder.isDirectory())
    {
        ownGameDetector = std::make_unique<GAMEDetector>();
        if (!ownGameDetector->loadModels(gameFolder, GPUProvider::CPU, 0))
            ownGameDetector.reset();
    }
}

// An empty take or a cancelled run returns without calling done. Cancelling keeps the results of
// finished stages, so the project may then hold a new mel spectrogram beside its old notes.
void AudioAnalyzer::analyze(Project& project, ProgressCallback progress, std::function<void()> done)
{
    auto& audio = project.audioData;
    const int n = sampleCount(audio);
    if (n == 0)
        return;

    const auto report = [&progress](double value, const char* text) {
        if (progress)
            progress(value, text);
    };

    report(0.175, "Computing mel spectrogram...");
    {
        MelSpectrogram mel(audio.sampleRate, 2048, 512, 128, 40.0f, 16000.0f);
        // The temporary copy of the channel lives until the end of this statement, which covers
        // the whole compute call.
        audio.melSpectrogram = mel.compute(channelZero(audio.waveform).data(), n);
    }

    if (cancel)
        return;
    report(0.275, "Extracting pitch (F0)...");
    const int frames = static_cast<int>(audio.melSpectrogram.size());
    // The chosen detector is used if loaded; otherwise whichever is loaded, FCPE first. With
    // neither, f0 and voicedMask stay as the project had them.
    if (pitchDetectorType == PitchDetectorType::FCPE && isFCPEAvailable())
        extractF0WithFCPE(audio, frames);
    else if (pitchDetectorType == PitchDetectorType::RMVPE && isRMVPEAvailable())
        extractF0WithRMVPE(audio, frames);
    else if (isFCPEAvailable())
        extractF0WithFCPE(audio, frames);
    else if (isRMVPEAvailable())
        extractF0WithRMVPE(audio, frames);

    if (cancel)
        return;
    report(0.325, "Smoothing pitch curve...");
    audio.f0 = F0Smoother::smoothF0(audio.f0, audio.voicedMask);
    audio.f0 = PitchCurveProcessor::interpolateWithUvMask(audio.f0, audio.voicedMask);

    if (cancel)
        return;
    computeVadMask(audio);
    report(0.5, "Segmenting notes...");
    // The segmenters only append, so old notes must go first; this also happens when there is no
    // pitch to segment.
    project.notes.clear();
    if (!audio.f0.empty())
    {
        if (isGAMEAvailable() && n > 0)
            segmentWithGAME(project);
        else
            segmentFallback(project);
    }

    PitchCurveProcessor::rebuildCurvesFromSource(project, audio.f0);
    if (done)
        done();
}

void AudioAnalyzer::analyzeAsync(std::shared_ptr<Project> project, ProgressCallback progress, std::function<void()> done)
{
    if (project == nullptr)
        return;

    // Only the caller that turns busy on starts a run; the worker alone turns it off again, once,
    // after done has returned, so a request made meanwhile is refused instead of being cleared.
    bool idle = false;
    if (!busy.compare_exchange_strong(idle, true))
        return;

    // Reset only after busy has been won, so a refused request cannot undo a cancel meant for the
    // current run.
    cancel = false;
    // The previous worker has finished its analysis but is still joinable, and assigning over a
    // joinable std::thread would terminate the process.
    if (worker.joinable())
        worker.join();

    try
    {
        // The captured shared_ptr keeps the project alive for the whole run, even if the caller
        // lets go of it.
        worker = std::thread([this, project = std::move(project), progress = std::move(progress), done = std::move(done)] {
            // Nothing may leave the thread body: an escaping exception would end the process.
            try
            {
                analyze(*project, progress, done);
            }
            catch (const std::exception& e)
            {
                AppLogger::log("Analysis failed: " + juce::String::fromUTF8(e.what()));
            }
            catch (...)
            {
                AppLogger::log("Analysis failed: unknown error");
            }
            // Placed after the handlers so that a failed run also frees the analyzer for the next
            // request.
            busy = false;
        });
    }
    catch (const std::exception& e)
    {
        AppLogger::log("Analysis could not start: " + juce::String::fromUTF8(e.what()));
        // If the thread could not be created there is no worker to clear the flag, and every later
        // request would be refused.
        busy = false;
    }
}

void AudioAnalyzer::extractF0WithFCPE(AudioData& audio, int numFrames)
{
    auto* detector = fcpe();
    if (detector == nullptr)
        return;
    const auto wave = channelZero(audio.waveform);
    const auto pitch = detector->extractF0(wave.data(), sampleCount(audio), audio.sampleRate, 0.05f);
    mapPitchOntoFrames(audio, wave, pitch, numFrames);
}

void AudioAnalyzer::extractF0WithRMVPE(AudioData& audio, int numFrames)
{
    auto* detector = rmvpe();
    if (detector == nullptr)
        return;
    const auto wave = channelZero(audio.waveform);
    const auto pitch = detector->extractF0(wave.data(), sampleCount(audio), audio.sampleRate, 0.03f);
    mapPitchOntoFrames(audio, wave, pitch, numFrames);
}

void AudioAnalyzer::computeVadMask(AudioData& audio)
{
    const int frames = static_cast<int>(audio.melSpectrogram.size());
    const auto wave = channelZero(audio.waveform);
    // The mask gets one entry per mel frame, so the mel spectrogram must be computed first.
    audio.vadMask = PitchFrameMapping::vadMask(wave.data(), sampleCount(audio), frames);
}

// Redoes only the segmentation, from the f0 and voicedMask already in the project. Without pitch
// the note list ends up empty.
void AudioAnalyzer::segmentIntoNotes(Project& project)
{
    project.notes.clear();
    if (project.audioData.f0.empty())
        return;
    if (isGAMEAvailable() && sampleCount(project.audioData) > 0)
        segmentWithGAME(project);
    else
        segmentFallback(project);
}

void AudioAnalyzer::segmentWithGAME(Project& project)
{
    auto* detector = game();
    if (detector == nullptr)
        return;

    auto& audio = project.audioData;
    const int n = sampleCount(audio);
    const auto wave = channelZero(audio.waveform);
    const auto events = detector->detectNotesWithProgress(wave.data(), n, 44100, {});
    const int frames = static_cast<int>(audio.f0.size());

    for (const auto& event : events)
    {
        if (event.isRest)
            continue;
        // Keeps the range inside f0 and at least one frame long. With 100 frames, an event from 98
        // to 110 becomes 98 to 100 and is dropped below as too short; with no frames every event
        // becomes 0 to 1 and is dropped too.
        const int start = std::max(0, std::min(event.startFrame, frames - 1));
        const int end = std::max(start + 1, std::min(event.endFrame, frames));
        if (end - start < 3)
            continue;
        const auto mean = meanMidi(audio, start, end);
        // The measured pitch wins over the detector's own note, which is used only when the range
        // has no voiced frame.
        appendNote(project, start, end, mean.value_or(event.midiNote));
    }

    if (!audio.f0.empty())
        PitchCurveProcessor::rebuildCurvesFromSource(project, audio.f0);
}

void AudioAnalyzer::segmentFallback(Project& project)
{
    auto& audio = project.audioData;
    if (audio.f0.empty())
        return;

    const int frames = static_cast<int>(audio.f0.size());
    // Drops stretches under five frames and those without a usable pitch. The note's pitch is the
    // mean over its range, not the rounded value used to find the split.
    const auto emit = [&](int start, int end) {
        if (end - start < 5)
            return;
        if (const auto mean = meanMidi(audio, start, end))
            appendNote(project, start, end, *mean);
    };

    bool inNote = false;
    int noteStart = 0;
    int noteMidi = 0;
    int runCount = 0;
    int runStart = 0;
    for (int i = 0; i < frames; ++i)
    {
        // Frames beyond the end of the mask count as unvoiced.
        if (static_cast<size_t>(i) >= audio.voicedMask.size())
            continue;
        if (!audio.voicedMask[static_cast<size_t>(i)])
            continue; // a note carries on across unvoiced frames

        const float hz = audio.f0[static_cast<size_t>(i)];
        const float v = hz > 0.0f ? 69.0f + 12.0f * std::log2(hz / 440.0f) : 0.0f;
        const int r = static_cast<int>(std::round(v));

        if (!inNote)
        {
            inNote = true;
            noteStart = i;
            noteMidi = r;
            // The second test matters at exact halves: 60.5 rounds to 61 but is only 0.5 from 60,
            // so it stays in a note at 60.
            runCount = 0;
        }
        else if (r != noteMidi && std::abs(v - static_cast<float>(noteMidi)) > 0.5f)
        {
            // Only a third differing frame in a row starts a new note, at the first of them.
            if (runCount == 0)
                runStart = i;
            // For a note at 60 and voiced frames 10, 11 and 12 at 62, frame 10 sets runStart, 11
            // raises the count to 2, and 12 ends the old note at 10 and starts the next there. The
            // three need only differ from the old note, not agree; the third sets the new
            // reference. Unvoiced frames between them neither count nor reset the run.
            if (runCount >= 2)
            {
                emit(noteStart, runStart);
                noteStart = runStart;
                noteMidi = r;
                runCount = 0;
            }
            else
            {
                ++runCount;
            }
        }
        else
        {
            runCount = 0;
        }
    }
    // The last note runs to the end of the take, taking in trailing unvoiced frames and any run
    // too short to split.
    if (inNote)
        emit(noteStart, frames);

    PitchCurveProcessor::rebuildCurvesFromSource(project, audio.f0);
}

// Widens notes into neighbouring frames marked in vadMask, so computeVadMask must have run. Notes
// must be in time order, since only the direct neighbours limit the growth.
void AudioAnalyzer::extendNoteBoundariesWithVad(Project& project)
{
    auto& notes = project.notes;
    const auto& audio = project.audioData;
    const int vadFrames = static_cast<int>(audio.vadMask.size());
    const int frames = static_cast<int>(audio.f0.size());
    if (notes.empty() || vadFrames == 0 || frames == 0)
        return;

    for (size_t i = 0; i < notes.size(); ++i)
    {
        auto& note = notes[i];
        if (note.rest)
            continue;

        // The previous note has already been widened, so its new end is the limit. With notes 20
        // to 40 and 52 to 70 and a fully marked gap, the first grows to 48 and the second then
        // starts at 48. Rests set no limit.
        const int lower = (i > 0 && !notes[i - 1].rest) ? notes[i - 1].endFrame : 0;
        const int upper = (i + 1 < notes.size() && !notes[i + 1].rest) ? notes[i + 1].startFrame : vadFrames;

        int start = note.startFrame;
        // A start beyond the mask is left alone, as the loop would read outside it.
        if (start <= vadFrames)
        {
            const int limit = std::max({ start - 10, lower, 0 });
            while (start > limit && audio.vadMask[static_cast<size_t>(start - 1)])
                --start;
        }

        int end = note.endFrame;
        const int reach = std::min({ end + 8, upper, vadFrames });
        while (end < reach && end >= 0 && audio.vadMask[static_cast<size_t>(end)])
            ++end;

        // The mask may be longer than f0, so the range is cut back to frames that have a pitch
        // before f0Values is copied.
        start = std::max(0, std::min(start, frames - 1));
        end = std::max(start + 1, std::min(end, frames));
        note.srcStartFrame = note.startFrame = start;
        note.srcEndFrame = note.endFrame = end;
        note.f0Values.assign(audio.f0.begin() + start, audio.f0.begin() + end);
    }
}
