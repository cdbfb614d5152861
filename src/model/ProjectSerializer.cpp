#include "model/ProjectSerializer.h"

#include "curves/PitchCurveProcessor.h"
#include "model/CheckedFileReplace.h"
#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace
{
// ---------------------------------------------------------------------------------------------
// Writing JSON

juce::var number(double value)
{
    return juce::var(value);
}

juce::var integer(int value)
{
    return juce::var(value);
}

juce::var pairToJson(double first, double second)
{
    juce::Array<juce::var> pair;
    pair.add(number(first));
    pair.add(number(second));
    return pair;
}

juce::var framePairToJson(int first, int second)
{
    juce::Array<juce::var> pair;
    pair.add(integer(first));
    pair.add(integer(second));
    return pair;
}

juce::var debugEventToJson(const AudioData::SegmentDebugEvent& event)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("startFrame", integer(event.startFrame));
    object->setProperty("endFrame", integer(event.endFrame));
    object->setProperty("attachedStartFrame", integer(event.attachedStartFrame));
    object->setProperty("midiNote", number(event.midiNote));
    object->setProperty("isRest", event.isRest);
    object->setProperty("durationSeconds", number(event.durationSeconds));
    object->setProperty("durationFrames", integer(event.durationFrames));
    return result;
}

juce::var debugChunkToJson(const AudioData::SegmentDebugChunk& chunk)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("chunkIndex", integer(chunk.chunkIndex));
    object->setProperty("startFrame", integer(chunk.startFrame));
    object->setProperty("endFrame", integer(chunk.endFrame));
    object->setProperty("shortRestThreshold", integer(chunk.shortRestThreshold));
    juce::Array<juce::var> events;
    events.ensureStorageAllocated(static_cast<int>(chunk.events.size()));
    for (const auto& event : chunk.events)
        events.add(debugEventToJson(event));
    object->setProperty("events", std::move(events));
    return result;
}

void appendFloatText(std::string& out, const float* values, size_t count, int decimals)
{
    for (size_t i = 0; i < count; ++i)
    {
        if (i > 0)
            out += ' ';
        ProjectJsonWriter::appendFixed(out, static_cast<double>(values[i]), decimals);
    }
}

juce::String utf8ToString(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}

// ---------------------------------------------------------------------------------------------
// Reading JSON

const juce::var* findMember(const juce::var& object, const char* key)
{
    if (auto* dynamicObject = object.getDynamicObject())
        return dynamicObject->getProperties().getVarPointer(juce::Identifier(key));
    return nullptr;
}

bool isObject(const juce::var& value)
{
    return value.getDynamicObject() != nullptr;
}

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

// A declared audio or mel shape may pad short rows with zeros, but only within a margin of what
// its text holds (every value takes at least two bytes), so a few bytes cannot demand gigabytes.
bool shapeFitsText(juce::int64 declaredValues, juce::int64 textBytes)
{
    return declaredValues <= 4 * textBytes + 64;
}

// Rows cost memory of their own: a channel pointer per audio channel, and a whole vector (with
// the allocator's overhead) per mel frame, ten times a one-value frame's value. So besides the
// values, the bytes a shape takes in memory may be at most a few times its text; that holds for
// everything the writer produces, whose values take at least nine bytes of text each.
// Call after shapeFitsText, which keeps the products here from overflowing.
bool memoryFitsText(juce::int64 rows, juce::int64 rowOverheadBytes, juce::int64 valuesPerRow, juce::int64 textBytes)
{
    const juce::int64 bytes = rows * (rowOverheadBytes + valuesPerRow * static_cast<juce::int64>(sizeof(float)));
    return bytes <= 8 * textBytes + 512;
}

constexpr auto audioChannelOverhead = static_cast<juce::int64>(sizeof(float*));
constexpr auto melFrameOverhead = static_cast<juce::int64>(sizeof(std::vector<float>) + 2 * sizeof(void*));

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

bool hasUsableFrames(const Note& note)
{
    const auto usable = [](int start, int end) {
        return start >= 0 && end > start && end < ProjectSerializer::maxNoteEndFrame;
    };
    return usable(note.startFrame, note.endFrame) && usable(note.srcStartFrame, note.srcEndFrame);
}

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

// fromJson, also telling the archive reader which note objects were kept (one entry per object
// element of "notes", in order).
bool readProjectJson(Project& project, const juce::var& json, std::vector<char>* keptNotes)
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
    project.scaleMode = static_cast<ScaleMode>(scaleMode >= -1 && scaleMode <= 7 ? scaleMode : -1);
    const int root = readInt(json, "scaleRootNote", -1);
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
    tempo = std::isnan(tempo) ? 20.0 : juce::jlimit(20.0, 300.0, tempo);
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
        ProjectSerializer::melSpectrogramFromJson(audio.melSpectrogram, *mel);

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

    if (!audio.f0.empty() && (audio.basePitch.empty() || audio.deltaPitch.empty()))
        PitchCurveProcessor::rebuildCurvesFromSource(project, audio.f0);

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

// ---------------------------------------------------------------------------------------------
// Binary archive

constexpr juce::int64 kCountLimit = juce::int64(1) << 31;
constexpr int kMaxArchiveChannels = 1024;
constexpr juce::int64 kChunkRecordBytes = 24;
constexpr juce::int64 kEventRecordBytes = 25;
constexpr juce::int64 kMinNoteRecordBytes = 5 * 8 + 4 + 8 + 8;

bool writeFloats(juce::OutputStream& out, const float* values, size_t count)
{
    if (count == 0)
        return true;
    if (!juce::ByteOrder::isBigEndian())
        return out.write(values, count * sizeof(float));
    for (size_t i = 0; i < count; ++i)
        if (!out.writeFloat(values[i]))
            return false;
    return true;
}

bool writeFloatVector(juce::OutputStream& out, const std::vector<float>& values)
{
    return out.writeInt64(static_cast<juce::int64>(values.size())) && writeFloats(out, values.data(), values.size());
}

bool writeBoolVector(juce::OutputStream& out, const std::vector<bool>& values)
{
    if (!out.writeInt64(static_cast<juce::int64>(values.size())))
        return false;
    std::vector<char> bytes(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        bytes[i] = values[i] ? 1 : 0;
    return bytes.empty() || out.write(bytes.data(), bytes.size());
}

bool writeMel(juce::OutputStream& out, const std::vector<std::vector<float>>& mel)
{
    if (!out.writeInt64(static_cast<juce::int64>(mel.size())))
        return false;
    for (const auto& frame : mel)
        if (!writeFloatVector(out, frame))
            return false;
    return true;
}

bool writeAudioBuffer(juce::OutputStream& out, const juce::AudioBuffer<float>& buffer)
{
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    if (!out.writeInt(channels) || !out.writeInt(samples))
        return false;
    if (channels < 1 || samples == 0)
        return true;
    for (int channel = 0; channel < channels; ++channel)
        if (!writeFloats(out, buffer.getReadPointer(channel), static_cast<size_t>(samples)))
            return false;
    return true;
}

size_t floatVectorBytes(const std::vector<float>& values)
{
    return 8 + values.size() * 4;
}

size_t melBytes(const std::vector<std::vector<float>>& mel)
{
    size_t bytes = 8;
    for (const auto& frame : mel)
        bytes += floatVectorBytes(frame);
    return bytes;
}

size_t audioBufferBytes(const juce::AudioBuffer<float>& buffer)
{
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    if (channels < 1 || samples == 0)
        return 8;
    return 8 + static_cast<size_t>(channels) * static_cast<size_t>(samples) * 4;
}

size_t archiveBytes(const Project& project, size_t jsonBytes)
{
    const auto& audio = project.audioData;
    size_t bytes = 4 + 4 + 8 + jsonBytes;
    bytes += audioBufferBytes(audio.waveform) + audioBufferBytes(audio.originalWaveform);
    bytes += floatVectorBytes(audio.f0) + floatVectorBytes(audio.baseF0) + floatVectorBytes(audio.basePitch)
             + floatVectorBytes(audio.deltaPitch);
    bytes += 8 + audio.voicedMask.size() + 8 + audio.vadMask.size();
    bytes += melBytes(audio.melSpectrogram);
    bytes += 8;
    for (const auto& chunk : audio.segmentDebugChunks)
        bytes += static_cast<size_t>(kChunkRecordBytes) + chunk.events.size() * static_cast<size_t>(kEventRecordBytes);
    bytes += 8;
    for (const auto& note : project.notes)
        bytes += floatVectorBytes(note.originalDeltaPitch) + floatVectorBytes(note.deltaPitch)
                 + floatVectorBytes(note.f0Values) + floatVectorBytes(note.clipWaveform)
                 + floatVectorBytes(note.srcClipWaveform) + 4 + floatVectorBytes(note.synthWaveform)
                 + melBytes(note.clipMel);
    return bytes;
}

// Every read below checks the bytes left first: a short archive fails, and no count in the data
// can make the reader allocate more than the data could fill.
juce::int64 bytesLeft(juce::InputStream& in)
{
    return in.getNumBytesRemaining();
}

bool readExact(juce::InputStream& in, void* destination, juce::int64 byteCount)
{
    auto* bytes = static_cast<char*>(destination);
    while (byteCount > 0)
    {
        const int piece = static_cast<int>(std::min<juce::int64>(byteCount, 1 << 30));
        if (in.read(bytes, piece) != piece)
            return false;
        bytes += piece;
        byteCount -= piece;
    }
    return true;
}

bool readInt32(juce::InputStream& in, juce::int32& value)
{
    if (bytesLeft(in) < 4)
        return false;
    value = in.readInt();
    return true;
}

bool readInt64(juce::InputStream& in, juce::int64& value)
{
    if (bytesLeft(in) < 8)
        return false;
    value = in.readInt64();
    return true;
}

bool readFloat32(juce::InputStream& in, float& value)
{
    if (bytesLeft(in) < 4)
        return false;
    value = in.readFloat();
    return true;
}

bool readByte(juce::InputStream& in, juce::uint8& value)
{
    if (bytesLeft(in) < 1)
        return false;
    value = static_cast<juce::uint8>(in.readByte());
    return true;
}

// A count of `recordBytes`-sized records that can all be present in what is left.
bool readCount(juce::InputStream& in, juce::int64 recordBytes, juce::int64& count)
{
    return readInt64(in, count) && count >= 0 && count < kCountLimit && count * recordBytes <= bytesLeft(in);
}

bool readFloats(juce::InputStream& in, float* values, size_t count)
{
    if (!readExact(in, values, static_cast<juce::int64>(count) * 4))
        return false;
    if (juce::ByteOrder::isBigEndian())
        for (size_t i = 0; i < count; ++i)
        {
            juce::uint32 bits;
            std::memcpy(&bits, values + i, 4);
            bits = juce::ByteOrder::swap(bits);
            std::memcpy(values + i, &bits, 4);
        }
    return true;
}

bool readAudioBuffer(juce::InputStream& in, juce::AudioBuffer<float>& buffer)
{
    juce::int32 channels = 0;
    juce::int32 samples = 0;
    if (!readInt32(in, channels) || !readInt32(in, samples))
        return false;
    if (channels < 0 || samples < 0 || channels > kMaxArchiveChannels)
        return false;
    if (channels == 0 || samples == 0)
    {
        buffer.setSize(channels, samples);
        buffer.clear();
        return true;
    }
    if (static_cast<juce::int64>(channels) * samples * 4 > bytesLeft(in))
        return false;
    buffer.setSize(channels, samples);
    for (int channel = 0; channel < channels; ++channel)
        if (!readFloats(in, buffer.getWritePointer(channel), static_cast<size_t>(samples)))
            return false;
    return true;
}

bool readFloatVector(juce::InputStream& in, std::vector<float>& values)
{
    juce::int64 count = 0;
    if (!readCount(in, 4, count))
        return false;
    values.resize(static_cast<size_t>(count));
    return count == 0 || readFloats(in, values.data(), values.size());
}

bool readBoolVector(juce::InputStream& in, std::vector<bool>& values)
{
    juce::int64 count = 0;
    if (!readCount(in, 1, count))
        return false;
    std::vector<char> bytes(static_cast<size_t>(count));
    if (count > 0 && !readExact(in, bytes.data(), count))
        return false;
    values.assign(bytes.size(), false);
    for (size_t i = 0; i < bytes.size(); ++i)
        values[i] = bytes[i] != 0;
    return true;
}

bool readMel(juce::InputStream& in, std::vector<std::vector<float>>& mel)
{
    juce::int64 frames = 0;
    if (!readCount(in, 8, frames))
        return false;
    mel.assign(static_cast<size_t>(frames), {});
    for (auto& frame : mel)
        if (!readFloatVector(in, frame))
            return false;
    return true;
}

bool readDebugChunks(juce::InputStream& in, std::vector<AudioData::SegmentDebugChunk>& chunks)
{
    juce::int64 chunkCount = 0;
    if (!readCount(in, kChunkRecordBytes, chunkCount))
        return false;
    chunks.clear();
    chunks.reserve(static_cast<size_t>(chunkCount));
    for (juce::int64 i = 0; i < chunkCount; ++i)
    {
        AudioData::SegmentDebugChunk chunk;
        juce::int64 eventCount = 0;
        if (!readInt32(in, chunk.chunkIndex) || !readInt32(in, chunk.startFrame) || !readInt32(in, chunk.endFrame)
            || !readInt32(in, chunk.shortRestThreshold) || !readCount(in, kEventRecordBytes, eventCount))
            return false;
        chunk.events.resize(static_cast<size_t>(eventCount));
        for (auto& event : chunk.events)
        {
            juce::uint8 isRest = 0;
            if (!readInt32(in, event.startFrame) || !readInt32(in, event.endFrame)
                || !readInt32(in, event.attachedStartFrame) || !readFloat32(in, event.midiNote)
                || !readByte(in, isRest) || !readFloat32(in, event.durationSeconds)
                || !readInt32(in, event.durationFrames))
                return false;
            event.isRest = isRest != 0;
        }
        chunks.push_back(std::move(chunk));
    }
    return true;
}

struct NoteRecord
{
    std::vector<float> originalDeltaPitch, deltaPitch, f0Values, clipWaveform, srcClipWaveform, synthWaveform;
    juce::int32 synthPreroll = 0;
    std::vector<std::vector<float>> clipMel;
};

bool readNoteRecord(juce::InputStream& in, NoteRecord& record)
{
    return readFloatVector(in, record.originalDeltaPitch) && readFloatVector(in, record.deltaPitch)
           && readFloatVector(in, record.f0Values) && readFloatVector(in, record.clipWaveform)
           && readFloatVector(in, record.srcClipWaveform) && readInt32(in, record.synthPreroll)
           && readFloatVector(in, record.synthWaveform) && readMel(in, record.clipMel);
}

void applyNoteRecord(Note& note, NoteRecord&& record)
{
    if (!record.originalDeltaPitch.empty())
        note.originalDeltaPitch = std::move(record.originalDeltaPitch);
    if (!record.deltaPitch.empty())
        note.deltaPitch = std::move(record.deltaPitch);
    if (!record.f0Values.empty())
        note.f0Values = std::move(record.f0Values);
    if (!record.clipWaveform.empty())
        note.clipWaveform = std::move(record.clipWaveform);
    if (!record.srcClipWaveform.empty())
        note.srcClipWaveform = std::move(record.srcClipWaveform);
    if (!record.synthWaveform.empty())
    {
        note.synthWaveform = std::move(record.synthWaveform);
        note.synthPreroll = record.synthPreroll;
    }
    if (!record.clipMel.empty())
        note.setClipMel(std::move(record.clipMel));
}

// fromBinaryArchive without its guard against running out of memory.
bool readBinaryArchive(Project& project, const void* data, size_t size)
{
    if (data == nullptr || size < 8)
        return false;

    juce::MemoryInputStream in(data, size, false);
    juce::int32 magic = 0;
    juce::int32 version = 0;
    if (!readInt32(in, magic) || static_cast<juce::uint32>(magic) != ProjectSerializer::archiveMagic)
        return false;
    if (!readInt32(in, version) || version != ProjectSerializer::archiveVersion)
        return false;

    juce::int64 jsonBytes = 0;
    if (!readInt64(in, jsonBytes) || jsonBytes < 0 || jsonBytes >= kCountLimit || jsonBytes > bytesLeft(in))
        return false;
    const auto* jsonStart = static_cast<const char*>(data) + in.getPosition();
    juce::var json;
    if (!ProjectJsonParser::parse(jsonStart, static_cast<size_t>(jsonBytes), json) || !isObject(json))
        return false;
    in.setPosition(in.getPosition() + jsonBytes);

    // Everything is read into a copy, so that a damaged archive leaves the caller's project as it was.
    Project result(project);
    std::vector<char> keptNotes;
    readProjectJson(result, json, &keptNotes);

    auto& audio = result.audioData;
    if (!readAudioBuffer(in, audio.waveform) || !readAudioBuffer(in, audio.originalWaveform)
        || !readFloatVector(in, audio.f0) || !readFloatVector(in, audio.baseF0)
        || !readFloatVector(in, audio.basePitch) || !readFloatVector(in, audio.deltaPitch)
        || !readBoolVector(in, audio.voicedMask) || !readBoolVector(in, audio.vadMask)
        || !readMel(in, audio.melSpectrogram) || !readDebugChunks(in, audio.segmentDebugChunks))
        return false;

    juce::int64 noteCount = 0;
    if (!readCount(in, kMinNoteRecordBytes, noteCount) || noteCount != static_cast<juce::int64>(keptNotes.size()))
        return false;

    size_t noteIndex = 0;
    for (const char kept : keptNotes)
    {
        NoteRecord record;
        if (!readNoteRecord(in, record))
            return false;
        // A note the JSON reader dropped (unusable frames) has its record read and discarded.
        if (kept != 0)
            applyNoteRecord(result.notes[noteIndex++], std::move(record));
    }

    if (audio.baseF0.empty())
        audio.baseF0 = audio.f0;

    project = std::move(result);
    return true;
}
} // namespace

// -------------------------------------------------------------------------------------------------
// Project file: writing

bool ProjectSerializer::saveToFile(const Project& project, const juce::File& file)
{
    if (!file.getParentDirectory().isDirectory())
        return false;
    const auto text = ProjectJsonWriter::toText(toJson(project, false, true), ProjectJsonWriter::Spacing::singleLine);
    // Single-line text holds no line break, so it is written as it is.
    return CheckedFileReplace::replaceWithText(file, text);
}

juce::var ProjectSerializer::toJson(const Project& project, bool includeAudio, bool includePitchData)
{
    const auto& audio = project.audioData;
    auto* root = new juce::DynamicObject();
    juce::var result(root);

    root->setProperty("formatVersion", integer(formatVersion));
    root->setProperty("name", project.name);
    root->setProperty("audioPath", project.audioFile.getFullPathName());
    root->setProperty("audioSha256", project.audioSha256);
    root->setProperty("sampleRate", integer(audio.sampleRate));
    root->setProperty("timelineOffsetSeconds", number(audio.timelineOffsetSeconds));

    juce::Array<juce::var> regions;
    for (const auto& range : audio.playbackRegionRanges)
        regions.add(pairToJson(range.first, range.second));
    root->setProperty("playbackRegionRanges", std::move(regions));

    root->setProperty("globalPitchOffset", number(project.globalPitchOffset));
    root->setProperty("formantShift", number(project.formantShift));
    root->setProperty("volume", number(project.volume));
    root->setProperty("scaleMode", integer(static_cast<int>(project.scaleMode)));
    root->setProperty("scaleRootNote", integer(project.scaleRootNote));
    root->setProperty("pitchReferenceHz", integer(project.pitchReferenceHz));
    root->setProperty("showScaleColors", project.showScaleColors);
    root->setProperty("snapToSemitones", project.snapToSemitones);
    root->setProperty("doubleClickSnapMode", integer(static_cast<int>(project.doubleClickSnapMode)));
    root->setProperty("timelineDisplayMode", integer(static_cast<int>(project.timelineDisplayMode)));
    root->setProperty("timelineBeatNumerator", integer(project.timelineBeatNumerator));
    root->setProperty("timelineBeatDenominator", integer(project.timelineBeatDenominator));
    root->setProperty("timelineTempoBpm", number(project.timelineTempoBpm));
    root->setProperty("timelineGridDivision", integer(static_cast<int>(project.timelineGridDivision)));
    root->setProperty("timelineSnapCycle", project.timelineSnapCycle);

    auto* loop = new juce::DynamicObject();
    juce::var loopVar(loop);
    loop->setProperty("enabled", project.loopEnabled);
    loop->setProperty("start", number(project.loopRangeStart));
    loop->setProperty("end", number(project.loopRangeEnd));
    root->setProperty("loop", loopVar);

    juce::Array<juce::var> notes;
    notes.ensureStorageAllocated(static_cast<int>(project.notes.size()));
    for (const auto& note : project.notes)
        notes.add(noteToJson(note, includeAudio, includePitchData));
    root->setProperty("notes", std::move(notes));

    if (includePitchData)
        root->setProperty("pitchData", pitchDataToJson(audio));
    if (includeAudio)
    {
        root->setProperty("waveform", audioBufferToJson(audio.waveform));
        root->setProperty("originalWaveform", audioBufferToJson(audio.originalWaveform));
        root->setProperty("melSpectrogram", melSpectrogramToJson(audio.melSpectrogram));
    }

    juce::Array<juce::var> chunkRanges;
    for (const auto& range : audio.segmentChunkRanges)
        chunkRanges.add(framePairToJson(range.first, range.second));
    root->setProperty("segmentChunkRanges", std::move(chunkRanges));

    if (includeAudio)
    {
        juce::Array<juce::var> chunks;
        for (const auto& chunk : audio.segmentDebugChunks)
            chunks.add(debugChunkToJson(chunk));
        root->setProperty("segmentDebugChunks", std::move(chunks));
    }
    return result;
}

juce::var ProjectSerializer::noteToJson(const Note& note, bool includeAudio, bool includePitchData)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);

    object->setProperty("startFrame", integer(note.startFrame));
    object->setProperty("endFrame", integer(note.endFrame));
    object->setProperty("srcStartFrame", integer(note.srcStartFrame));
    object->setProperty("srcEndFrame", integer(note.srcEndFrame));
    object->setProperty("midiNote", number(note.midiNote));
    object->setProperty("originalMidiNote", number(note.originalMidiNote));
    object->setProperty("pitchOffset", number(note.pitchOffset));
    object->setProperty("volumeDb", number(note.volumeDb));
    object->setProperty("rest", note.rest);

    auto* vibrato = new juce::DynamicObject();
    juce::var vibratoVar(vibrato);
    vibrato->setProperty("enabled", note.vibratoEnabled);
    vibrato->setProperty("rateHz", number(note.vibratoRateHz));
    vibrato->setProperty("depthSemitones", number(note.vibratoDepthSemitones));
    vibrato->setProperty("phaseRadians", number(note.vibratoPhaseRadians));
    object->setProperty("vibrato", vibratoVar);

    if (note.lyric.isNotEmpty())
        object->setProperty("lyric", note.lyric);
    if (note.phoneme.isNotEmpty())
        object->setProperty("phoneme", note.phoneme);

    object->setProperty("tiltLeft", number(note.tiltLeft));
    object->setProperty("tiltRight", number(note.tiltRight));
    object->setProperty("varianceScale", number(note.varianceScale));
    object->setProperty("smoothLeftFrames", integer(note.smoothLeftFrames));
    object->setProperty("smoothRightFrames", integer(note.smoothRightFrames));

    if (includePitchData && !note.originalDeltaPitch.empty())
        object->setProperty("originalDeltaPitch", floatArrayToString(note.originalDeltaPitch, 4));
    if (includeAudio)
    {
        if (!note.deltaPitch.empty())
            object->setProperty("deltaPitch", floatArrayToString(note.deltaPitch, 4));
        if (!note.f0Values.empty())
            object->setProperty("f0Values", floatArrayToString(note.f0Values, 2));
        if (!note.clipWaveform.empty())
            object->setProperty("clipWaveform", floatArrayToString(note.clipWaveform, 6));
        if (!note.srcClipWaveform.empty())
            object->setProperty("srcClipWaveform", floatArrayToString(note.srcClipWaveform, 6));
        if (!note.synthWaveform.empty())
        {
            object->setProperty("synthWaveform", floatArrayToString(note.synthWaveform, 6));
            object->setProperty("synthPreroll", integer(note.synthPreroll));
        }
        if (!note.clipMel.empty())
            object->setProperty("clipMel", melSpectrogramToJson(note.clipMel));
    }

    if (std::abs(note.deltaScale - 1.0f) > 1.0e-4f)
        object->setProperty("deltaScale", number(note.deltaScale));
    if (std::abs(note.deltaOffset) > 1.0e-4f)
        object->setProperty("deltaOffset", number(note.deltaOffset));
    // Written only when set, so files without drawing stay as they were; readers that do not know
    // the key skip it.
    if (note.drawnStrokeCount > 0)
        object->setProperty("drawnStrokes", integer(note.drawnStrokeCount));
    return result;
}

juce::var ProjectSerializer::pitchDataToJson(const AudioData& audio)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("f0", floatArrayToString(audio.f0, 2));
    object->setProperty("baseF0", floatArrayToString(audio.baseF0, 2));
    object->setProperty("basePitch", floatArrayToString(audio.basePitch, 4));
    object->setProperty("deltaPitch", floatArrayToString(audio.deltaPitch, 4));
    object->setProperty("voicedMask", boolArrayToString(audio.voicedMask));
    object->setProperty("vadMask", boolArrayToString(audio.vadMask));
    return result;
}

juce::var ProjectSerializer::audioBufferToJson(const juce::AudioBuffer<float>& buffer)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    object->setProperty("channels", integer(channels));
    object->setProperty("samples", integer(samples));
    juce::Array<juce::var> data;
    for (int channel = 0; channel < channels; ++channel)
    {
        std::string text;
        text.reserve(static_cast<size_t>(samples) * 10);
        appendFloatText(text, buffer.getReadPointer(channel), static_cast<size_t>(samples), 6);
        data.add(utf8ToString(text));
    }
    object->setProperty("data", std::move(data));
    return result;
}

juce::var ProjectSerializer::melSpectrogramToJson(const std::vector<std::vector<float>>& mel)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("frames", integer(static_cast<int>(mel.size())));
    object->setProperty("bins", integer(mel.empty() ? 0 : static_cast<int>(mel.front().size())));
    std::string text;
    for (const auto& frame : mel)
    {
        if (frame.empty())
            continue;
        if (!text.empty())
            text += ' ';
        appendFloatText(text, frame.data(), frame.size(), 6);
    }
    object->setProperty("data", utf8ToString(text));
    return result;
}

juce::String ProjectSerializer::floatArrayToString(const std::vector<float>& values, int decimals)
{
    std::string text;
    text.reserve(values.size() * static_cast<size_t>(std::max(decimals, 0) + 5));
    appendFloatText(text, values.data(), values.size(), decimals);
    return utf8ToString(text);
}

juce::String ProjectSerializer::boolArrayToString(const std::vector<bool>& values)
{
    std::string text(values.size(), '0');
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i])
            text[i] = '1';
    return utf8ToString(text);
}

// -------------------------------------------------------------------------------------------------
// Project file: reading

// Memory running out part-way through a read fails it like a damaged file: the readers work on a
// copy and hand it over only once it is complete, so the caller's project is never half read.

bool ProjectSerializer::loadFromFile(Project& project, const juce::File& file)
{
    try
    {
        const auto text = file.loadFileAsString();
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

bool ProjectSerializer::fromJson(Project& project, const juce::var& json)
{
    if (!isObject(json))
        return false;
    try
    {
        Project result(project);
        readProjectJson(result, json, nullptr);
        project = std::move(result);
        return true;
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}

bool ProjectSerializer::noteFromJson(Note& note, const juce::var& value)
{
    if (!isObject(value))
        return false;

    note.startFrame = readInt(value, "startFrame", 0);
    note.endFrame = readInt(value, "endFrame", 0);
    note.srcStartFrame = readInt(value, "srcStartFrame", note.startFrame);
    note.srcEndFrame = readInt(value, "srcEndFrame", note.endFrame);
    note.midiNote = readFloat(value, "midiNote", 60.0f);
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

    if (const auto* lyric = findMember(value, "lyric"); lyric != nullptr && !lyric->isVoid())
        note.lyric = ProjectJsonParser::toText(*lyric);
    if (const auto* phoneme = findMember(value, "phoneme"); phoneme != nullptr && !phoneme->isVoid())
        note.phoneme = ProjectJsonParser::toText(*phoneme);

    note.tiltLeft = readFloat(value, "tiltLeft", 0.0f);
    note.tiltRight = readFloat(value, "tiltRight", 0.0f);
    note.varianceScale = readFloat(value, "varianceScale", 1.0f);
    note.smoothLeftFrames = readInt(value, "smoothLeftFrames", 0);
    note.smoothRightFrames = readInt(value, "smoothRightFrames", 0);

    readCurve(value, "originalDeltaPitch", note.originalDeltaPitch);
    readCurve(value, "deltaPitch", note.deltaPitch);
    readCurve(value, "f0Values", note.f0Values);
    readCurve(value, "clipWaveform", note.clipWaveform);
    readCurve(value, "srcClipWaveform", note.srcClipWaveform);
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

bool ProjectSerializer::pitchDataFromJson(AudioData& audio, const juce::var& value)
{
    if (!isObject(value))
        return false;
    audio.f0 = stringToFloatArray(readText(value, "f0", {}));
    audio.baseF0 = stringToFloatArray(readText(value, "baseF0", {}));
    if (audio.baseF0.empty())
        audio.baseF0 = audio.f0;
    audio.basePitch = stringToFloatArray(readText(value, "basePitch", {}));
    audio.deltaPitch = stringToFloatArray(readText(value, "deltaPitch", {}));
    audio.voicedMask = stringToBoolArray(readText(value, "voicedMask", {}));
    audio.vadMask = stringToBoolArray(readText(value, "vadMask", {}));
    return true;
}

bool ProjectSerializer::audioBufferFromJson(juce::AudioBuffer<float>& buffer, const juce::var& value)
{
    if (!isObject(value))
        return false;
    const auto* data = findMember(value, "data");
    if (data == nullptr || !data->isArray())
        return false;
    const auto& rows = *data->getArray();

    const int channels = readInt(value, "channels", rows.size());
    const int samples = readInt(value, "samples", 0);
    if (channels <= 0 || samples <= 0)
    {
        buffer.setSize(0, 0);
        return true;
    }

    const int rowCount = std::min(channels, rows.size());
    juce::int64 textBytes = 0;
    for (int i = 0; i < rowCount; ++i)
        textBytes += static_cast<juce::int64>(ProjectJsonParser::toText(rows.getReference(i)).getNumBytesAsUTF8());
    if (!shapeFitsText(static_cast<juce::int64>(channels) * samples, textBytes)
        || !memoryFitsText(channels, audioChannelOverhead, samples, textBytes))
        return false;

    buffer.setSize(channels, samples);
    buffer.clear();
    for (int channel = 0; channel < rowCount; ++channel)
    {
        const auto values = stringToFloatArray(ProjectJsonParser::toText(rows.getReference(channel)));
        const int count = static_cast<int>(std::min(values.size(), static_cast<size_t>(samples)));
        if (count > 0)
            buffer.copyFrom(channel, 0, values.data(), count);
    }
    return true;
}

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
    for (size_t k = 0; k < used; ++k)
        result[k / static_cast<size_t>(bins)][k % static_cast<size_t>(bins)] = values[k];
    mel = std::move(result);
    return true;
}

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

std::vector<bool> ProjectSerializer::stringToBoolArray(const juce::String& text)
{
    std::vector<bool> values;
    const char* p = text.toRawUTF8();
    const size_t size = text.getNumBytesAsUTF8();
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

// -------------------------------------------------------------------------------------------------
// Binary archive

bool ProjectSerializer::toBinaryArchive(const Project& project, juce::MemoryBlock& block)
{
    block.reset();
    std::string json;
    ProjectJsonWriter::write(json, toJson(project, false, false), ProjectJsonWriter::Spacing::multiLine);

    // Sized up front: MemoryOutputStream grows by at most 1 MiB a step, which copies large
    // archives over and over.
    block.ensureSize(archiveBytes(project, json.size()) + 32, false);
    const auto& audio = project.audioData;
    bool ok = true;
    {
        juce::MemoryOutputStream out(block, false);
        ok = out.writeInt(static_cast<int>(archiveMagic)) && out.writeInt(archiveVersion)
             && out.writeInt64(static_cast<juce::int64>(json.size())) && (json.empty() || out.write(json.data(), json.size()))
             && writeAudioBuffer(out, audio.waveform) && writeAudioBuffer(out, audio.originalWaveform)
             && writeFloatVector(out, audio.f0) && writeFloatVector(out, audio.baseF0)
             && writeFloatVector(out, audio.basePitch) && writeFloatVector(out, audio.deltaPitch)
             && writeBoolVector(out, audio.voicedMask) && writeBoolVector(out, audio.vadMask)
             && writeMel(out, audio.melSpectrogram)
             && out.writeInt64(static_cast<juce::int64>(audio.segmentDebugChunks.size()));

        for (size_t c = 0; ok && c < audio.segmentDebugChunks.size(); ++c)
        {
            const auto& chunk = audio.segmentDebugChunks[c];
            ok = out.writeInt(chunk.chunkIndex) && out.writeInt(chunk.startFrame) && out.writeInt(chunk.endFrame)
                 && out.writeInt(chunk.shortRestThreshold) && out.writeInt64(static_cast<juce::int64>(chunk.events.size()));
            for (size_t e = 0; ok && e < chunk.events.size(); ++e)
            {
                const auto& event = chunk.events[e];
                ok = out.writeInt(event.startFrame) && out.writeInt(event.endFrame)
                     && out.writeInt(event.attachedStartFrame) && out.writeFloat(event.midiNote)
                     && out.writeByte(static_cast<char>(event.isRest ? 1 : 0)) && out.writeFloat(event.durationSeconds)
                     && out.writeInt(event.durationFrames);
            }
        }

        ok = ok && out.writeInt64(static_cast<juce::int64>(project.notes.size()));
        for (size_t n = 0; ok && n < project.notes.size(); ++n)
        {
            const auto& note = project.notes[n];
            ok = writeFloatVector(out, note.originalDeltaPitch) && writeFloatVector(out, note.deltaPitch)
                 && writeFloatVector(out, note.f0Values) && writeFloatVector(out, note.clipWaveform)
                 && writeFloatVector(out, note.srcClipWaveform) && out.writeInt(note.synthPreroll)
                 && writeFloatVector(out, note.synthWaveform) && writeMel(out, note.clipMel);
        }
        out.flush();
    }
    return ok;
}

bool ProjectSerializer::fromBinaryArchive(Project& project, const void* data, size_t size)
{
    try
    {
        return readBinaryArchive(project, data, size);
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
}
