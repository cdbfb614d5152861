// The "VLAR" binary archive the plug-ins embed in their state: the project's JSON without audio,
// then the waveforms, curves, mel frames and per-note data as raw little-endian values.

#include "model/ProjectSerializer.h"
#include "model/ProjectSerializer_Reading.h"

#include "model/ProjectJsonParser.h"
#include "model/ProjectJsonWriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace
{
using ProjectSerializerReading::isObject;
using ProjectSerializerReading::readProjectJson;
using ProjectSerializerReading::clipsCarryFormantShift;
using ProjectSerializerReading::clipsFormantShiftKey;
using ProjectSerializerReading::formantShiftTolerance;

// Upper bound, exclusive, for the counts and the JSON length read from an archive. It keeps count
// * recordBytes within 64 bits: with the largest record size used here, 60 bytes, the product
// stays below 2^37.
constexpr juce::int64 kCountLimit = juce::int64(1) << 31;
// Bounds the channel count on its own, because a buffer with channels but zero samples has no
// sample bytes behind it, so the check against the bytes left cannot limit it.
constexpr int kMaxArchiveChannels = 1024;
// Four 32-bit fields and the 64-bit event count: 4 * 4 + 8. The events themselves come on top.
// Must change together with readDebugChunks and the chunk loop in appendBinaryArchive.
constexpr juce::int64 kChunkRecordBytes = 24;
// Three 32-bit frames, a float, the one-byte rest flag, a float and a 32-bit duration: 12 + 4 + 1
// + 4 + 4.
constexpr juce::int64 kEventRecordBytes = 25;
// Size of a note record whose vectors are all empty, 60 bytes: five vector counts, the 32-bit
// synthPreroll, then the counts of synthWaveform and clipMel. readCount uses it to reject a note
// count that the remaining bytes could not hold.
constexpr juce::int64 kMinNoteRecordBytes = 5 * 8 + 4 + 8 + 8;

// Writes the values without a count. On a little-endian machine the memory already has the
// archive's byte order and goes out in one call; otherwise writeFloat converts value by value.
bool writeFloats(juce::OutputStream& out, const float* values, size_t count)
{
    // The data pointer of an empty vector may be null, so nothing is handed to the stream.
    if (count == 0)
        return true;
    if (!juce::ByteOrder::isBigEndian())
        return out.write(values, count * sizeof(float));
    for (size_t i = 0; i < count; ++i)
        if (!out.writeFloat(values[i]))
            return false;
    return true;
}

// Layout is a 64-bit count followed by the values, so three values take 8 + 3 * 4 = 20 bytes.
// readFloatVector expects exactly this, and floatVectorBytes computes the same size.
bool writeFloatVector(juce::OutputStream& out, const std::vector<float>& values)
{
    return out.writeInt64(static_cast<juce::int64>(values.size())) && writeFloats(out, values.data(), values.size());
}

bool writeBoolVector(juce::OutputStream& out, const std::vector<bool>& values)
{
    if (!out.writeInt64(static_cast<juce::int64>(values.size())))
        return false;
    // std::vector<bool> packs its flags and offers no pointer to plain bytes, so they are spread
    // out to one byte each before writing.
    std::vector<char> bytes(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        bytes[i] = values[i] ? 1 : 0;
    return bytes.empty() || out.write(bytes.data(), bytes.size());
}

// Each frame is written with its own count, so frames of different lengths survive the round trip.
bool writeMel(juce::OutputStream& out, const std::vector<std::vector<float>>& mel)
{
    if (!out.writeInt64(static_cast<juce::int64>(mel.size())))
        return false;
    for (const auto& frame : mel)
        if (!writeFloatVector(out, frame))
            return false;
    return true;
}

// Writes channel count and sample count as 32-bit values, then all samples of channel 0, all of
// channel 1 and so on. An empty buffer ends after these eight bytes, and readAudioBuffer stops at
// the same point.
bool writeAudioBuffer(juce::OutputStream& out, const SampleBlocks& buffer)
{
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    if (!out.writeInt(channels) || !out.writeInt(samples))
        return false;
    if (channels < 1 || samples == 0)
        return true;
    bool written = true;
    for (int channel = 0; channel < channels && written; ++channel)
        buffer.forEachPiece(channel, 0, samples, [&](const float* data, int64_t, int n) {
            // The callback returns nothing, so a failed write is kept in the captured flag: the
            // pieces that follow skip their write and the outer loop stops before the next
            // channel.
            written = written && writeFloats(out, data, static_cast<size_t>(n));
        });
    return written;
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

size_t audioBufferBytes(const SampleBlocks& buffer)
{
    const int channels = buffer.getNumChannels();
    const int samples = buffer.getNumSamples();
    if (channels < 1 || samples == 0)
        return 8;
    return 8 + static_cast<size_t>(channels) * static_cast<size_t>(samples) * 4;
}

// Adds up the size of what appendBinaryArchive writes, so that the block can be enlarged once. A
// field added to the archive belongs here as well. The first term is magic, version, JSON length
// and JSON text.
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

// The stream's read takes an int, so large requests go in pieces of at most 1 GiB; 2.5 GiB needs
// three reads. A short read fails, with the destination partly filled.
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

// JUCE's readInt returns 0 when the stream runs out, which looks like a real value. Checking the
// remaining bytes first turns that case into a failure; the other small readers do the same.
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
    // The bytes were read as they stand in the archive, so a big-endian machine swaps each value
    // in place. The memcpy calls move the bits as an integer, so no half-swapped pattern is
    // handled as a float.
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

// Counterpart of writeAudioBuffer. The buffer is replaced before the sample bytes are checked, so
// a failure does not preserve its old content; readBinaryArchive therefore passes buffers of its
// working copy.
bool readAudioBuffer(juce::InputStream& in, SampleBlocks& buffer)
{
    juce::int32 channels = 0;
    juce::int32 samples = 0;
    if (!readInt32(in, channels) || !readInt32(in, samples))
        return false;
    if (channels < 0 || samples < 0 || channels > kMaxArchiveChannels)
        return false;
    buffer = SampleBlocks();
    if (channels == 0 || samples == 0)
    {
        buffer.setSize(channels, samples);
        return true;
    }
    // The first factor is widened to 64 bits before multiplying. With at most 1024 channels the
    // product cannot overflow, and setSize is reached only when every sample can be present.
    if (static_cast<juce::int64>(channels) * samples * 4 > bytesLeft(in))
        return false;
    buffer.setSize(channels, samples);
    bool read = true;
    for (int channel = 0; channel < channels && read; ++channel)
        buffer.forEachWritablePiece(channel, 0, samples, [&](float* data, int64_t, int n) {
            read = read && readFloats(in, data, static_cast<size_t>(n));
        });
    return read;
}

// The count is checked against four bytes per value before resize: a count of 1000 with only 3999
// bytes left fails without allocating.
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
    // The flags are read into plain bytes first, since a packed std::vector<bool> cannot be the
    // target of a raw read. Any byte other than zero counts as true.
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
    // Even an empty frame takes the eight bytes of its own count, so that is the least size per
    // frame. readFloatVector then checks the values of each frame separately.
    if (!readCount(in, 8, frames))
        return false;
    mel.assign(static_cast<size_t>(frames), {});
    for (auto& frame : mel)
        if (!readFloatVector(in, frame))
            return false;
    return true;
}

// Reads the chunks in the field order of appendBinaryArchive. Each chunk's event count is checked
// when it is reached, against what is left then, because the outer check covers only the fixed 24
// bytes per chunk.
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

// Holds one note's binary data apart from any Note, so that the record of a dropped note can still
// be read in full and the stream then stands at the next record.
struct NoteRecord
{
    std::vector<float> originalDeltaPitch, deltaPitch, f0Values, clipWaveform, srcClipWaveform, synthWaveform;
    juce::int32 synthPreroll = 0;
    std::vector<std::vector<float>> clipMel;
};

bool readNoteRecord(juce::InputStream& in, NoteRecord& record)
{
    // && evaluates from left to right, so the order of these calls is the order in the archive.
    // Note that synthPreroll stands before synthWaveform. It must match the note loop in
    // appendBinaryArchive.
    return readFloatVector(in, record.originalDeltaPitch) && readFloatVector(in, record.deltaPitch)
           && readFloatVector(in, record.f0Values) && readFloatVector(in, record.clipWaveform)
           && readFloatVector(in, record.srcClipWaveform) && readInt32(in, record.synthPreroll)
           && readFloatVector(in, record.synthWaveform) && readMel(in, record.clipMel);
}

// An empty vector in the record leaves the note's field as readProjectJson set it. synthPreroll is
// taken only together with synthWaveform, the clip it was stored with.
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

    // The last argument keeps the stream from copying the data, so `data` must stay valid for the
    // whole read. The parser below also works directly on that memory.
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
    // After magic, version and length the position is 16, where the JSON text starts. The parser
    // gets the raw bytes and does not move the stream, so the position is advanced past the text
    // by hand afterwards.
    const auto* jsonStart = static_cast<const char*>(data) + in.getPosition();
    juce::var json;
    if (!ProjectJsonParser::parse(jsonStart, static_cast<size_t>(jsonBytes), json) || !isObject(json))
        return false;
    in.setPosition(in.getPosition() + jsonBytes);

    // Everything is read into a copy, so that a damaged archive leaves the caller's project as it was.
    Project result(project);
    // Receives one flag for each note object in the JSON, in order: 1 if it was put into
    // result.notes, 0 if it was dropped. The binary note records are matched to the notes through
    // these flags.
    std::vector<char> keptNotes;
    readProjectJson(result, json, &keptNotes);

    auto& audio = result.audioData;
    if (!readAudioBuffer(in, audio.waveform) || !readAudioBuffer(in, audio.originalWaveform)
        || !readFloatVector(in, audio.f0) || !readFloatVector(in, audio.baseF0)
        || !readFloatVector(in, audio.basePitch) || !readFloatVector(in, audio.deltaPitch)
        || !readBoolVector(in, audio.voicedMask) || !readBoolVector(in, audio.vadMask)
        || !readMel(in, audio.melSpectrogram.edit()) || !readDebugChunks(in, audio.segmentDebugChunks))
        return false;

    juce::int64 noteCount = 0;
    // Records carry no identity and are paired with the JSON notes by position. A differing count
    // would attach curves and clips to the wrong notes, so it fails the read.
    if (!readCount(in, kMinNoteRecordBytes, noteCount) || noteCount != static_cast<juce::int64>(keptNotes.size()))
        return false;

    // Advances only for kept notes, while the loop passes over every record. With flags 1, 0, 1
    // the first record goes to notes[0], the second is discarded and the third goes to notes[1].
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

    // Clips not known to carry the project's formant shift are rendered again: the whole take.
    if (! clipsCarryFormantShift(json, result.formantShift) && ! audio.f0.empty())
        result.setF0DirtyRange(0, static_cast<int>(audio.f0.size()));

    project = std::move(result);
    return true;
}
} // namespace

bool ProjectSerializer::toBinaryArchive(const Project& project, juce::MemoryBlock& block)
{
    block.reset();
    return appendBinaryArchive(project, block);
}

bool ProjectSerializer::appendBinaryArchive(const Project& project, juce::MemoryBlock& block)
{
    // Audio and pitch data are left out of the JSON because the binary part below holds them. The
    // notes stay in it, and their order there has to equal the order of the binary records.
    auto properties = toJson(project, false, false);
    // The formant shift the notes' clips carry: the project's once its renders ran (older
    // archives hold none, and their clips none: left out where that is so), unknown (null) while
    // one is still to run, for a marked range or an edited note (a save during its render).
    const bool renderPending = project.hasF0DirtyRange()
                               || std::any_of(project.notes.begin(), project.notes.end(), [](const Note& n) { return n.dirty; });
    if (renderPending)
        properties.getDynamicObject()->setProperty(clipsFormantShiftKey, juce::var());
    else if (std::abs(project.formantShift) > formantShiftTolerance)
        properties.getDynamicObject()->setProperty(clipsFormantShiftKey, static_cast<double>(project.formantShift));
    // The text is completed in memory first, because its byte length is written ahead of it and
    // also goes into the size estimate.
    std::string json;
    ProjectJsonWriter::write(json, properties, ProjectJsonWriter::Spacing::multiLine);

    const auto& audio = project.audioData;
    bool ok = true;
    {
        // The stream has to exist before ensureSize enlarges the block: when appending, it takes
        // its start position from the block's size at construction. The other way round, the
        // archive would begin behind the reserved room.
        juce::MemoryOutputStream out(block, true);
        // Sized up front: MemoryOutputStream grows by at most 1 MiB a step, which copies large
        // archives over and over. The stream keeps writing where the block's content ended.
        block.ensureSize(block.getSize() + archiveBytes(project, json.size()) + 32, false);
        // The chain stops at the first failed write and fixes the order of the sections, which
        // readBinaryArchive follows call by call. A change to order or field widths makes existing
        // archives unreadable under the same archiveVersion.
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

        // Counts every note of the project, including any the reader will later drop for its
        // frames, so that the number agrees with the note objects in the JSON.
        ok = ok && out.writeInt64(static_cast<juce::int64>(project.notes.size()));
        for (size_t n = 0; ok && n < project.notes.size(); ++n)
        {
            const auto& note = project.notes[n];
            ok = writeFloatVector(out, note.originalDeltaPitch) && writeFloatVector(out, note.deltaPitch)
                 && writeFloatVector(out, note.f0Values) && writeFloatVector(out, note.clipWaveform)
                 && writeFloatVector(out, note.srcClipWaveform) && out.writeInt(note.synthPreroll)
                 && writeFloatVector(out, note.synthWaveform) && writeMel(out, note.clipMel);
        }
        // Flushing cuts the block down to the bytes really written, which removes the extra room
        // reserved above.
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
