// Reading the project file's JSON back into a project: missing keys take their defaults, values
// out of range are clamped or dropped, and declared shapes are checked against the text behind them.

#include "model/ProjectSerializer.h"
#include "model/ProjectSerializer_Reading.h"

#include "curves/PitchCurveProcessor.h"
#include "model/ProjectJsonParser.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace
{
using ProjectSerializerReading::isObject;
using ProjectSerializerReading::clipsCarryFormantShift;
using ProjectSerializerReading::readProjectJson;

// Returns a pointer into `object`, valid only while that object lives unchanged. Null means that
// the key is missing or `object` is no JSON object; a key holding JSON null still gives a pointer,
// which lets callers tell the two apart.
const juce::var* findMember(const juce::var& object, const char* key)
{
    if (auto* dynamicObject = object.getDynamicObject())
        return dynamicObject->getProperties().getVarPointer(juce::Identifier(key));
    return nullptr;
}


// The fallback stands in for a missing key only. A key that is present goes through
// ProjectJsonParser::toInt whatever its type is.
int readInt(const juce::var& object, const char* key, int fallback)
{
    const auto* value = findMember(object, key);
    return value != nullptr ? ProjectJsonParser::toInt(*value) : fallback;
}

// Numbers that are not finite read as 0, as the null the writer puts in their place would.
double readDouble(const juce::var& object, const char* key, double fallback)
{
    const auto* value = findMember(object, key);
    if (value == nullptr)
        return fallback;
    const double result = ProjectJsonParser::toDouble(*value);
    return std::isfinite(result) ? result : 0.0;
}

float readFloat(const juce::var& object, const char* key, float fallback)
{
    // Checked again after narrowing: a finite double such as 1e300 does not fit a float and would
    // become infinite, so it reads as 0. The fallback is used only when the key is missing.
    const auto result = static_cast<float>(readDouble(object, key, fallback));
    return std::isfinite(result) ? result : 0.0f;
}

bool readBool(const juce::var& object, const char* key, bool fallback)
{
    const auto* value = findMember(object, key);
    return value != nullptr ? ProjectJsonParser::toBool(*value) : fallback;
}

juce::String readText(const juce::var& object, const char* key, const juce::String& fallback)
{
    const auto* value = findMember(object, key);
    return value != nullptr ? ProjectJsonParser::toText(*value) : fallback;
}

// A curve key that is present, not null and not empty text.
bool readCurve(const juce::var& object, const char* key, std::vector<float>& curve)
{
    const auto* value = findMember(object, key);
    if (value == nullptr || value->isVoid() || value->isUndefined())
        return false;
    const auto text = ProjectJsonParser::toText(*value);
    if (text.isEmpty())
        return false;
    curve = ProjectSerializer::stringToFloatArray(text);
    return true;
}

// Overload for the note fields held in a SharedVector. The text is parsed into a plain vector
// first, and `clip` is replaced only when there was text to read.
bool readCurve(const juce::var& object, const char* key, SharedVector<float>& clip)
{
    std::vector<float> values;
    if (! readCurve(object, key, values))
        return false;
    clip = std::move(values);
    return true;
}

// A declared audio or mel shape may pad short rows with zeros, but only within a margin of what
// its text holds (every value takes at least two bytes), so a few bytes cannot demand gigabytes.
bool shapeFitsText(juce::int64 declaredValues, juce::int64 textBytes)
{
    // For example, 1000 declared values need at least 234 bytes of text, as 4 * 234 + 64 = 1000.
    // The constant 64 lets very small shapes pass with little or no text.
    return declaredValues <= 4 * textBytes + 64;
}

// Rows cost memory of their own: a channel pointer per audio channel, and a whole vector (with
// the allocator's overhead) per mel frame, ten times a one-value frame's value. So besides the
// values, the bytes a shape takes in memory may be at most a few times its text; that holds for
// everything the writer produces, whose values take at least nine bytes of text each.
// Call after shapeFitsText, which keeps the products here from overflowing.
bool memoryFitsText(juce::int64 rows, juce::int64 rowOverheadBytes, juce::int64 valuesPerRow, juce::int64 textBytes)
{
    // With 8-byte pointers, one channel of 1000 samples counts as 8 + 4000 = 4008 bytes and needs
    // at least 437 bytes of text, since 8 * 437 + 512 = 4008.
    const juce::int64 bytes = rows * (rowOverheadBytes + valuesPerRow * static_cast<juce::int64>(sizeof(float)));
    return bytes <= 8 * textBytes + 512;
}

constexpr auto audioChannelOverhead = static_cast<juce::int64>(sizeof(float*));
// The vector object itself plus two pointers' worth as an estimate for the allocator's
// bookkeeping. It counts for each frame, however few bins the frame has.
constexpr auto melFrameOverhead = static_cast<juce::int64>(sizeof(std::vector<float>) + 2 * sizeof(void*));

// Goes up to the first power of two not below the value, then steps back if the lower one is
// strictly nearer. So 5 becomes 4 (distance 1 against 3), while 6 lies halfway between 4 and 8 and
// becomes 8.
int nearestPowerOfTwoDenominator(int value)
{
    value = juce::jlimit(1, 32, value);
    int power = 1;
    while (power < value)
        power *= 2;
    if (power > 1 && (value - power / 2) < (power - value))
        power /= 2;
    return juce::jlimit(1, 32, power);
}

// Both the note's place on the timeline and its source range must start at 0 or later, be
// non-empty and end below maxNoteEndFrame. The highest accepted end, 4194303, times 512 is
// 2147483136, which still fits a signed 32-bit integer.
bool hasUsableFrames(const Note& note)
{
    const auto usable = [](int start, int end) {
        return start >= 0 && end > start && end < ProjectSerializer::maxNoteEndFrame;
    };
    return usable(note.startFrame, note.endFrame) && usable(note.srcStartFrame, note.srcEndFrame);
}

// Puts the two ends in order, so a loop stored backwards still works, and clamps them when the
// project has a waveform. It divides by audio.sampleRate, so readProjectJson must have replaced a
// zero or negative rate before calling it.
void readLoop(Project& project, const juce::var& loop)
{
    const double start = readDouble(loop, "start", 0.0);
    const double end = readDouble(loop, "end", 0.0);
    double lo = std::min(start, end);
    double hi = std::max(start, end);

    const auto& audio = project.audioData;
    if (audio.waveform.getNumSamples() > 0)
    {
        const float length = static_cast<float>(audio.waveform.getNumSamples()) / static_cast<float>(audio.sampleRate);
        if (length > 0.0f)
        {
            const auto clampToLength = [length](double value) {
                return value < 0.0 ? 0.0 : std::min(value, static_cast<double>(length));
            };
            lo = clampToLength(lo);
            hi = clampToLength(hi);
        }
    }

    project.loopRangeStart = lo;
    project.loopRangeEnd = hi;
    // Tested after clamping: with a ten-second waveform, a loop from 12 to 15 collapses to 10 and
    // 10 and is turned off even if the JSON enables it.
    project.loopEnabled = readBool(loop, "enabled", false) && hi > lo;
}

AudioData::SegmentDebugChunk debugChunkFromJson(const juce::var& value)
{
    AudioData::SegmentDebugChunk chunk;
    chunk.chunkIndex = readInt(value, "chunkIndex", 0);
    chunk.startFrame = readInt(value, "startFrame", 0);
    chunk.endFrame = readInt(value, "endFrame", 0);
    chunk.shortRestThreshold = readInt(value, "shortRestThreshold", 0);
    if (const auto* events = findMember(value, "events"); events != nullptr && events->isArray())
    {
        for (const auto& element : *events->getArray())
        {
            if (!isObject(element))
                continue;
            AudioData::SegmentDebugEvent event;
            event.startFrame = readInt(element, "startFrame", 0);
            event.endFrame = readInt(element, "endFrame", 0);
            event.attachedStartFrame = readInt(element, "attachedStartFrame", 0);
            event.midiNote = readFloat(element, "midiNote", 0.0f);
            event.isRest = readBool(element, "isRest", false);
            event.durationSeconds = readFloat(element, "durationSeconds", 0.0f);
            event.durationFrames = readInt(element, "durationFrames", 0);
            chunk.events.push_back(event);
        }
    }
    return chunk;
}

} // namespace

// Fills `project` in place, step by step, so callers pass a copy and hand it over when done. With
// keptNotes, one flag is appended for each note object, kept or dropped; array elements that are
// not objects get no flag. It returns false only when `json` is not an object.
bool ProjectSerializerReading::readProjectJson(Project& project, const juce::var& json, std::vector<char>* keptNotes)
{
    if (!isObject(json))
        return false;

    auto& audio = project.audioData;

    project.name = readText(json, "name", "Untitled");
    const auto audioPath = readText(json, "audioPath", {});
    // A path that is not absolute here (relative, or written on another platform) names no file.
    project.audioFile = (audioPath.isNotEmpty() && juce::File::isAbsolutePath(audioPath)) ? juce::File(audioPath)
                                                                                          : juce::File();
    project.audioSha256 = readText(json, "audioSha256", {});

    audio.sampleRate = readInt(json, "sampleRate", 44100);
    if (audio.sampleRate <= 0)
        audio.sampleRate = 44100; // later code divides by it
    audio.timelineOffsetSeconds = readDouble(json, "timelineOffsetSeconds", 0.0);

    audio.playbackRegionRanges.clear();
    if (const auto* ranges = findMember(json, "playbackRegionRanges"); ranges != nullptr && ranges->isArray())
    {
        for (const auto& element : *ranges->getArray())
        {
            // getArray gives null for anything that is not an array, so malformed entries are
            // skipped and the remaining ranges are still read. Elements after the first two are
            // ignored.
            const auto* pair = element.getArray();
            if (pair == nullptr || pair->size() < 2)
                continue;
            auto finite = [](double v) { return std::isfinite(v) ? v : 0.0; };
            audio.playbackRegionRanges.emplace_back(finite(ProjectJsonParser::toDouble(pair->getReference(0))),
                                                    finite(ProjectJsonParser::toDouble(pair->getReference(1))));
        }
    }

    project.globalPitchOffset = readFloat(json, "globalPitchOffset", 0.0f);
    project.formantShift = readFloat(json, "formantShift", 0.0f);
    project.volume = readFloat(json, "volume", 0.0f);

    const int scaleMode = readInt(json, "scaleMode", -1);
    // The number is checked before the cast, so that the enum never holds a value outside the
    // range accepted here. The other modes below are handled the same way.
    project.scaleMode = static_cast<ScaleMode>(scaleMode >= -1 && scaleMode <= 7 ? scaleMode : -1);
    const int root = readInt(json, "scaleRootNote", -1);
    // Any negative root becomes -1 and anything above 11 becomes 11, so the result is -1 or one of
    // the twelve semitones of an octave.
    project.scaleRootNote = root < 0 ? -1 : std::min(root, 11);
    project.pitchReferenceHz = juce::jlimit(380, 480, readInt(json, "pitchReferenceHz", 440));
    project.showScaleColors = readBool(json, "showScaleColors", true);
    project.snapToSemitones = readBool(json, "snapToSemitones", false);
    const int snapMode = readInt(json, "doubleClickSnapMode", 0);
    project.doubleClickSnapMode = static_cast<DoubleClickSnapMode>(snapMode >= 0 && snapMode <= 2 ? snapMode : 0);
    const int displayMode = readInt(json, "timelineDisplayMode", 0);
    project.timelineDisplayMode = static_cast<TimelineDisplayMode>(displayMode == 1 ? 1 : 0);
    project.timelineBeatNumerator = juce::jlimit(1, 32, readInt(json, "timelineBeatNumerator", 4));
    project.timelineBeatDenominator = nearestPowerOfTwoDenominator(readInt(json, "timelineBeatDenominator", 4));

    double tempo = 120.0;
    if (const auto* value = findMember(json, "timelineTempoBpm"))
        tempo = ProjectJsonParser::toDouble(*value);
    // NaN is caught first because comparisons with it are false, so jlimit could let it through.
    // Infinite values are clamped to 20 or 300 like other numbers out of range.
    tempo = std::isnan(tempo) ? 20.0 : juce::jlimit(20.0, 300.0, tempo);
    // A tempo within a millionth of the one already set leaves the old value exactly as it is, so
    // the number does not drift through repeated saving and loading.
    if (std::abs(tempo - project.timelineTempoBpm) >= 0.000001)
        project.timelineTempoBpm = tempo;

    const int grid = readInt(json, "timelineGridDivision", 4);
    const bool validGrid = grid == 1 || grid == 2 || grid == 4 || grid == 8 || grid == 16 || grid == 32;
    project.timelineGridDivision = static_cast<TimelineGridDivision>(validGrid ? grid : 4);
    project.timelineSnapCycle = readBool(json, "timelineSnapCycle", false);

    if (const auto* loop = findMember(json, "loop"); loop != nullptr && isObject(*loop))
        readLoop(project, *loop);

    project.notes.clear();
    if (const auto* notes = findMember(json, "notes"); notes != nullptr && notes->isArray())
    {
        juce::int64 framesLeft = ProjectSerializer::maxTotalNoteFrames;
        for (const auto& element : *notes->getArray())
        {
            Note note;
            if (!ProjectSerializer::noteFromJson(note, element))
                continue;
            // Frames outside what the engine can address (frame * 512 in 32 bits) drop the note,
            // and so do notes past the frame budget, which a few bytes of text could otherwise
            // turn into gigabytes of derived curves.
            const juce::int64 length = static_cast<juce::int64>(note.endFrame) - note.startFrame;
            const bool usable = hasUsableFrames(note) && length <= framesLeft;
            if (usable)
            {
                // Only kept notes use up the budget. Two notes of 4194303 frames leave 2 of the
                // 8388608; a longer third note is dropped, but a later one of 1 or 2 frames is
                // still accepted.
                framesLeft -= length;
                project.notes.push_back(std::move(note));
            }
            if (keptNotes != nullptr)
                keptNotes->push_back(usable ? 1 : 0);
        }
    }
    project.assignMissingNoteIds();

    if (const auto* pitchData = findMember(json, "pitchData"); pitchData != nullptr && isObject(*pitchData))
        ProjectSerializer::pitchDataFromJson(audio, *pitchData);
    if (const auto* waveform = findMember(json, "waveform"))
        ProjectSerializer::audioBufferFromJson(audio.waveform, *waveform);
    if (const auto* original = findMember(json, "originalWaveform"))
        ProjectSerializer::audioBufferFromJson(audio.originalWaveform, *original);
    if (const auto* mel = findMember(json, "melSpectrogram"))
        ProjectSerializer::melSpectrogramFromJson(audio.melSpectrogram.edit(), *mel);

    audio.segmentChunkRanges.clear();
    if (const auto* ranges = findMember(json, "segmentChunkRanges"); ranges != nullptr && ranges->isArray())
    {
        for (const auto& element : *ranges->getArray())
        {
            const auto* pair = element.getArray();
            if (pair == nullptr || pair->size() < 2)
                continue;
            audio.segmentChunkRanges.emplace_back(ProjectJsonParser::toInt(pair->getReference(0)),
                                                  ProjectJsonParser::toInt(pair->getReference(1)));
        }
    }

    audio.segmentDebugChunks.clear();
    if (const auto* chunks = findMember(json, "segmentDebugChunks"); chunks != nullptr && chunks->isArray())
    {
        for (const auto& element : *chunks->getArray())
            if (isObject(element))
                audio.segmentDebugChunks.push_back(debugChunkFromJson(element));
    }

    // Runs when at least one of the two derived curves is empty, for instance because pitchData
    // held only f0. It has to come after the notes and the pitch data are read, and before the
    // loop below, which copies from audio.deltaPitch.
    if (!audio.f0.empty() && (audio.basePitch.empty() || audio.deltaPitch.empty()))
        PitchCurveProcessor::rebuildCurvesFromSource(project, audio.f0);

    // Gives sung notes without a stored originalDeltaPitch their slice of the take's delta curve.
    // Frames past the end of the curve stay 0: for a note from 10 to 14 and a curve of 12 values
    // the result is delta[10], delta[11], 0, 0.
    for (auto& note : project.notes)
    {
        if (note.rest || !note.originalDeltaPitch.empty() || note.endFrame <= note.startFrame)
            continue;
        const auto& delta = audio.deltaPitch;
        note.originalDeltaPitch.assign(static_cast<size_t>(note.endFrame - note.startFrame), 0.0f);
        for (int frame = note.startFrame; frame < note.endFrame; ++frame)
            if (frame >= 0 && static_cast<size_t>(frame) < delta.size())
                note.originalDeltaPitch[static_cast<size_t>(frame - note.startFrame)] = delta[static_cast<size_t>(frame)];
    }
    return true;
}

// Memory running out part-way through a read fails it like a damaged file: the readers work on a
// copy and hand it over only once it is complete, so the caller's project is never half read.

bool ProjectSerializer::loadFromFile(Project& project, const juce::File& file)
{
    try
    {
        const auto text = file.loadFileAsString();
        // JUCE returns an empty string for a file it cannot open, so a missing file and an empty
        // one both end here.
        if (text.isEmpty())
            return false;
        juce::var json;
        if (!ProjectJsonParser::parse(text, json) || !isObject(json))
            return false;
        return fromJson(project, json);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// Tells whether the stored clips were rendered with `formantShift`. A missing key counts as a
// shift of 0, so it matches only a project with practically no shift. A key that holds null or
// anything but a number means the shift is unknown and never matches.
bool ProjectSerializerReading::clipsCarryFormantShift(const juce::var& json, float formantShift)
{
    const auto* recorded = findMember(json, clipsFormantShiftKey);
    if (recorded != nullptr && !(recorded->isDouble() || recorded->isInt() || recorded->isInt64()))
        return false;
    const double shift = recorded != nullptr ? static_cast<double>(*recorded) : 0.0;
    return std::isfinite(shift) && std::abs(shift - formantShift) <= formantShiftTolerance;
}

// Works on a copy and moves it over `project` at the end. The object check up front is the one
// case in which readProjectJson would refuse, which is why its result is not looked at below.
bool ProjectSerializer::fromJson(Project& project, const juce::var& json)
{
    if (!isObject(json))
        return false;
    try
    {
        Project result(project);
        readProjectJson(result, json, nullptr);
        // Clips an older plug-in state holds were rendered without its formant shift: the whole
        // take is rendered again. (Project files hold no clips and are rendered on open.)
        const bool holdsClips = std::any_of(result.notes.begin(), result.notes.end(),
                                            [](const Note& note) { return !note.synthWaveform.empty(); });
        // Without f0 there is no frame range to mark. Otherwise the whole curve is marked dirty,
        // from frame 0 to its length.
        if (holdsClips && !clipsCarryFormantShift(json, result.formantShift) && !result.audioData.f0.empty())
            result.setF0DirtyRange(0, static_cast<int>(result.audioData.f0.size()));
        project = std::move(result);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

// Sets the fields in place without judging the frame numbers; readProjectJson does that afterwards
// and drops unusable notes. It fails only for a value that is not an object, before anything is
// written to `note`.
bool ProjectSerializer::noteFromJson(Note& note, const juce::var& value)
{
    if (!isObject(value))
        return false;

    note.startFrame = readInt(value, "startFrame", 0);
    note.endFrame = readInt(value, "endFrame", 0);
    // The source range falls back to the timeline range, so startFrame and endFrame must be read
    // first. A note stored with only 100 and 150 gets the source range 100 to 150 as well.
    note.srcStartFrame = readInt(value, "srcStartFrame", note.startFrame);
    note.srcEndFrame = readInt(value, "srcEndFrame", note.endFrame);
    note.midiNote = readFloat(value, "midiNote", 60.0f);
    // Falls back to the midiNote just read, so a note that stores one pitch counts as not moved
    // from its original.
    note.originalMidiNote = readFloat(value, "originalMidiNote", note.midiNote);
    note.pitchOffset = readFloat(value, "pitchOffset", 0.0f);
    note.volumeDb = readFloat(value, "volumeDb", 0.0f);
    note.rest = readBool(value, "rest", false);

    if (const auto* vibrato = findMember(value, "vibrato"); vibrato != nullptr && isObject(*vibrato))
    {
        note.vibratoEnabled = readBool(*vibrato, "enabled", false);
        note.vibratoRateHz = readFloat(*vibrato, "rateHz", 5.0f);
        note.vibratoDepthSemitones = readFloat(*vibrato, "depthSemitones", 0.0f);
        note.vibratoPhaseRadians = readFloat(*vibrato, "phaseRadians", 0.0f);
    }

    // A null or missing lyric leaves the field as it is; empty text is a value of its own and is
    // stored. The phoneme below follows the same rule.
    if (const auto* lyric = findMember(value, "lyric"); lyric != nullptr && !lyric->isVoid())
        note.lyric = ProjectJsonParser::toText(*lyric);
    if (const auto* phoneme = findMember(value, "phoneme"); phoneme != nullptr && !phoneme->isVoid())
        note.phoneme = ProjectJsonParser::toText(*phoneme);

    note.tiltLeft = readFloat(value, "tiltLeft", 0.0f);
    note.tiltRight = readFloat(value, "tiltRight", 0.0f);
    note.varianceScale = readFloat(value, "varianceScale", 1.0f);
    note.smoothLeftFrames = readInt(value, "smoothLeftFrames", 0);
    note.smoothRightFrames = readInt(value, "smoothRightFrames", 0);

    // The results of these calls are ignored on purpose: a curve that is missing, null or empty
    // leaves the note's field alone. readProjectJson later fills an empty originalDeltaPitch from
    // the take's curve.
    readCurve(value, "originalDeltaPitch", note.originalDeltaPitch);
    readCurve(value, "deltaPitch", note.deltaPitch);
    readCurve(value, "f0Values", note.f0Values);
    readCurve(value, "clipWaveform", note.clipWaveform);
    readCurve(value, "srcClipWaveform", note.srcClipWaveform);
    // The preroll goes with the rendered clip, so it is read only when that clip was present.
    if (readCurve(value, "synthWaveform", note.synthWaveform))
        note.synthPreroll = readInt(value, "synthPreroll", 0);

    if (const auto* clipMel = findMember(value, "clipMel"))
    {
        std::vector<std::vector<float>> mel;
        if (melSpectrogramFromJson(mel, *clipMel))
            note.setClipMel(std::move(mel));
    }

    note.deltaScale = readFloat(value, "deltaScale", 1.0f);
    note.deltaOffset = readFloat(value, "deltaOffset", 0.0f);
    note.drawnStrokeCount = std::max(readInt(value, "drawnStrokes", 0), 0);
    return true;
}

// Replaces all six curves and masks together: a missing key reads as empty text and leaves its
// vector empty rather than keeping old values. Empty basePitch or deltaPitch then makes
// readProjectJson rebuild the curves from f0.
bool ProjectSerializer::pitchDataFromJson(AudioData& audio, const juce::var& value)
{
    if (!isObject(value))
        return false;
    audio.f0 = stringToFloatArray(readText(value, "f0", {}));
    audio.baseF0 = stringToFloatArray(readText(value, "baseF0", {}));
    // Data without a base curve takes f0 as its base. readBinaryArchive applies the same fallback.
    if (audio.baseF0.empty())
        audio.baseF0 = audio.f0;
    audio.basePitch = stringToFloatArray(readText(value, "basePitch", {}));
    audio.deltaPitch = stringToFloatArray(readText(value, "deltaPitch", {}));
    audio.voicedMask = stringToBoolArray(readText(value, "voicedMask", {}));
    audio.vadMask = stringToBoolArray(readText(value, "vadMask", {}));
    return true;
}

bool ProjectSerializer::audioBufferFromJson(SampleBlocks& buffer, const juce::var& value)
{
    if (!isObject(value))
        return false;
    const auto* data = findMember(value, "data");
    if (data == nullptr || !data->isArray())
        return false;
    const auto& rows = *data->getArray();

    const int channels = readInt(value, "channels", rows.size());
    const int samples = readInt(value, "samples", 0);
    // An empty shape is a valid result and empties the buffer. A missing or malformed "data"
    // array, by contrast, fails above and leaves the buffer untouched.
    if (channels <= 0 || samples <= 0)
    {
        buffer.setSize(0, 0);
        return true;
    }

    // Rows beyond the declared channel count are neither counted nor read. If there are fewer rows
    // than channels, the remaining channels get no values, and the shape checks below limit how
    // much of that is accepted.
    const int rowCount = std::min(channels, rows.size());
    juce::int64 textBytes = 0;
    for (int i = 0; i < rowCount; ++i)
        textBytes += static_cast<juce::int64>(ProjectJsonParser::toText(rows.getReference(i)).getNumBytesAsUTF8());
    if (!shapeFitsText(static_cast<juce::int64>(channels) * samples, textBytes)
        || !memoryFitsText(channels, audioChannelOverhead, samples, textBytes))
        return false;

    buffer = SampleBlocks(channels, samples);
    for (int channel = 0; channel < rowCount; ++channel)
    {
        const auto values = stringToFloatArray(ProjectJsonParser::toText(rows.getReference(channel)));
        // Values past the declared sample count are cut off. The minimum is taken in size_t and is
        // at most `samples`, so the cast to int cannot overflow.
        const int count = static_cast<int>(std::min(values.size(), static_cast<size_t>(samples)));
        if (count > 0)
            buffer.writeRange(channel, 0, values.data(), count);
    }
    return true;
}

// The text is one flat run of values, frame after frame. The frames are built in a separate vector
// and moved into `mel` last, so a refused shape leaves `mel` unchanged, while a shape with no
// frames or no bins clears it and succeeds.
bool ProjectSerializer::melSpectrogramFromJson(std::vector<std::vector<float>>& mel, const juce::var& value)
{
    if (!isObject(value))
        return false;
    const int frames = readInt(value, "frames", 0);
    const int bins = readInt(value, "bins", 0);
    if (frames <= 0 || bins <= 0)
    {
        mel.clear();
        return true;
    }

    const auto text = readText(value, "data", {});
    const auto declared = static_cast<juce::int64>(frames) * bins;
    const auto textBytes = static_cast<juce::int64>(text.getNumBytesAsUTF8());
    if (!shapeFitsText(declared, textBytes) || !memoryFitsText(frames, melFrameOverhead, bins, textBytes))
        return false;

    const auto values = stringToFloatArray(text);
    std::vector<std::vector<float>> result(static_cast<size_t>(frames), std::vector<float>(static_cast<size_t>(bins), 0.0f));
    const size_t used = std::min(values.size(), static_cast<size_t>(declared));
    // With 3 bins, value 7 goes to frame 7 / 3 = 2, bin 7 % 3 = 1. Surplus values are ignored, and
    // places without a value keep the 0 they were created with.
    for (size_t k = 0; k < used; ++k)
        result[k / static_cast<size_t>(bins)][k % static_cast<size_t>(bins)] = values[k];
    mel = std::move(result);
    return true;
}

// Splits at single spaces and gives one value for each non-empty piece. A piece that is not a
// number becomes 0 instead of being dropped, so the values after it keep their index, which stands
// for a frame or sample position.
std::vector<float> ProjectSerializer::stringToFloatArray(const juce::String& text)
{
    std::vector<float> values;
    const char* p = text.toRawUTF8();
    const char* const end = p + text.getNumBytesAsUTF8();
    if (p == end)
        return values;

    size_t pieces = 1;
    for (const char* q = p; q < end; ++q)
        pieces += *q == ' ' ? 1 : 0;
    // Every value except the last needs a character and a space, so n bytes hold at most n / 2 + 1
    // values: "1 2 3" has 5 bytes and 3 values. The cap stops text made mostly of spaces from
    // reserving room for values it cannot contain.
    values.reserve(std::min(pieces, static_cast<size_t>(end - p) / 2 + 1));

    while (p < end)
    {
        if (*p == ' ')
        {
            ++p;
            continue;
        }
        const char* pieceEnd = static_cast<const char*>(std::memchr(p, ' ', static_cast<size_t>(end - p)));
        if (pieceEnd == nullptr)
            pieceEnd = end;
        // scanNumber gets its own cursor, and p moves to the end of the piece however far the scan
        // came. One piece therefore yields exactly one value, even with other characters behind
        // the number.
        const char* cursor = p;
        double value = 0.0;
        if (!ProjectJsonParser::scanNumber(cursor, pieceEnd, value))
            value = 0.0;
        // Texts of non-finite or out-of-range values read as 0 (the writer never produces them).
        const auto single = static_cast<float>(value);
        values.push_back(std::isfinite(single) ? single : 0.0f);
        p = pieceEnd;
    }
    return values;
}

// One flag per character, without separators; any character other than '1' is false. Counting
// characters instead of bytes keeps later flags in place: in "1é1" the two-byte é gives a single
// false, so the result has three flags.
std::vector<bool> ProjectSerializer::stringToBoolArray(const juce::String& text)
{
    std::vector<bool> values;
    const char* p = text.toRawUTF8();
    const size_t size = text.getNumBytesAsUTF8();
    // The byte count is at least the character count, so the vector does not have to grow in the
    // loop.
    values.reserve(size);
    for (size_t i = 0; i < size; ++i)
    {
        const auto byte = static_cast<unsigned char>(p[i]);
        if ((byte & 0xc0) == 0x80)
            continue; // continuation byte of a character already counted
        values.push_back(byte == '1');
    }
    return values;
}
