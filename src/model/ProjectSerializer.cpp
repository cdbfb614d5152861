// Writing a project as the project file's JSON: the document, its notes, pitch curves and audio
// as number text.

#include "model/ProjectSerializer.h"

#include "model/CheckedFileReplace.h"
#include "model/ProjectJsonWriter.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace
{
// Makes a var of type double, which the writer gives a decimal point even for whole values: 3
// becomes "3.0". A float is widened first, so 0.1f is written as 0.100000001490116.
juce::var number(double value)
{
    return juce::var(value);
}

// Makes a var of type int, written without a decimal point; number() and integer() together fix
// how a field looks in the file.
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

// The integer counterpart of pairToJson: frames 10 and 20 become [10, 20], not [10.0, 20.0].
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
    // The var takes a reference to the new object at once, so it is owned from here on and freed
    // with the last var holding it. The raw pointer is used just to fill it in while `result` is
    // alive.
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

// The length is passed along, so the text is not searched for a terminator.
juce::String utf8ToString(const std::string& text)
{
    return juce::String::fromUTF8(text.data(), static_cast<int>(text.size()));
}
} // namespace

bool ProjectSerializer::saveToFile(const Project& project, const juce::File& file)
{
    // A missing folder is a failure, not something to create; the check comes first so that no
    // JSON is built in vain.
    if (!file.getParentDirectory().isDirectory())
        return false;
    // The flags leave out the audio and keep the pitch data: waveforms, mel data, debug chunks and
    // the per-note arrays tied to includeAudio do not reach the file. The whole text is built in
    // memory before the file is replaced.
    const auto text = ProjectJsonWriter::toText(toJson(project, false, true), ProjectJsonWriter::Spacing::singleLine);
    // Single-line text holds no line break, so it is written as it is.
    return CheckedFileReplace::replaceWithText(file, text);
}

// Properties are written in the order they are set, so moving a setProperty call changes the
// file's text. Both flags are handed on to the notes. What a flag switches off has its key left
// out, not set to null.
juce::var ProjectSerializer::toJson(const Project& project, bool includeAudio, bool includePitchData)
{
    const auto& audio = project.audioData;
    auto* root = new juce::DynamicObject();
    juce::var result(root);

    root->setProperty("formatVersion", integer(formatVersion));
    root->setProperty("name", project.name);
    // The project file refers to its audio by full path. The hash beside it is copied from the
    // project, not computed here.
    root->setProperty("audioPath", project.audioFile.getFullPathName());
    root->setProperty("audioSha256", project.audioSha256);
    root->setProperty("sampleRate", integer(audio.sampleRate));
    root->setProperty("timelineOffsetSeconds", number(audio.timelineOffsetSeconds));

    // With no regions this still writes the key, with an empty array.
    juce::Array<juce::var> regions;
    for (const auto& range : audio.playbackRegionRanges)
        regions.add(pairToJson(range.first, range.second));
    root->setProperty("playbackRegionRanges", std::move(regions));

    root->setProperty("globalPitchOffset", number(project.globalPitchOffset));
    root->setProperty("formantShift", number(project.formantShift));
    root->setProperty("volume", number(project.volume));
    // Enums are stored as their integer values, here and for the snap, timeline and grid settings
    // below. Renumbering or reordering the enumerators would change what existing files mean.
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
    // Setting this var on the root shares the object instead of copying it, so `loop` and the
    // root's property are the same object.
    juce::var loopVar(loop);
    loop->setProperty("enabled", project.loopEnabled);
    loop->setProperty("start", number(project.loopRangeStart));
    loop->setProperty("end", number(project.loopRangeEnd));
    root->setProperty("loop", loopVar);

    juce::Array<juce::var> notes;
    notes.ensureStorageAllocated(static_cast<int>(project.notes.size()));
    // Notes are written in the project's own order, with no sorting or filtering.
    for (const auto& note : project.notes)
        notes.add(noteToJson(note, includeAudio, includePitchData));
    root->setProperty("notes", std::move(notes));

    if (includePitchData)
        root->setProperty("pitchData", pitchDataToJson(audio));
    // These keys hold a number for each sample or mel bin as text, which makes the result far
    // larger than the rest of the project.
    if (includeAudio)
    {
        root->setProperty("waveform", audioBufferToJson(audio.waveform));
        root->setProperty("originalWaveform", audioBufferToJson(audio.originalWaveform));
        root->setProperty("melSpectrogram", melSpectrogramToJson(audio.melSpectrogram));
    }

    // The chunk ranges are written whatever the flags say, unlike the debug chunks below, which
    // need includeAudio.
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

// Scalar fields are written for every note. Texts and arrays are left out when empty, and some
// scalars when they hold their neutral value, so a reader has to treat a missing key as that empty
// or neutral value.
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

    // This is the one note array that follows includePitchData; the note's own deltaPitch and
    // f0Values follow includeAudio, so saveToFile stores the first and not the other two.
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
        // The preroll is written together with the synthesized waveform and left out along with
        // it.
        if (!note.synthWaveform.empty())
        {
            object->setProperty("synthWaveform", floatArrayToString(note.synthWaveform, 6));
            object->setProperty("synthPreroll", integer(note.synthPreroll));
        }
        if (!note.clipMel.empty())
            object->setProperty("clipMel", melSpectrogramToJson(note.clipMel));
    }

    // The scale is written when it is more than 0.0001 away from 1: 1.001 is stored, 1.00005 is
    // not and reads as absent. A NaN fails the comparison and is left out too. The offset below is
    // treated the same way around 0.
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

// All six keys are present even when their arrays are empty; the value is then an empty string.
// The arrays are written independently and no length is stored, so a reader has to count the
// entries. Frequencies in f0 and baseF0 get two decimals, the pitch curves four.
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

// Each channel becomes one string of numbers in the "data" array, in channel order, so two
// channels give two strings. A buffer without channels gives an empty array.
juce::var ProjectSerializer::audioBufferToJson(const SampleBlocks& buffer)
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
        // Ten bytes fit a sample such as "-0.123456" and its separating space. Larger values just
        // make the string grow.
        text.reserve(static_cast<size_t>(samples) * 10);
        const auto values = buffer.channelSamples(channel);
        appendFloatText(text, values.data(), values.size(), 6);
        data.add(utf8ToString(text));
    }
    object->setProperty("data", std::move(data));
    return result;
}

// Flattens the frames into one string, frame after frame. Two frames of three bins give frames 2,
// bins 3 and six numbers, where the fourth is the first bin of the second frame. The bin count is
// taken from the first frame alone, so splitting the numbers again relies on frames of equal
// length.
juce::var ProjectSerializer::melSpectrogramToJson(const std::vector<std::vector<float>>& mel)
{
    auto* object = new juce::DynamicObject();
    juce::var result(object);
    object->setProperty("frames", integer(static_cast<int>(mel.size())));
    object->setProperty("bins", integer(mel.empty() ? 0 : static_cast<int>(mel.front().size())));
    std::string text;
    for (const auto& frame : mel)
    {
        // Skipping an empty frame avoids a stray space, which would break the rule of single
        // separators. The frame is still counted in "frames".
        if (frame.empty())
            continue;
        // appendFloatText puts spaces just between its own values, so the one between two frames
        // has to be added here.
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
    // An estimate, not a limit: with four decimals it allows nine bytes, enough for "-12.3456" and
    // a space. A negative `decimals` counts as zero, as it does in appendFixed.
    text.reserve(values.size() * static_cast<size_t>(std::max(decimals, 0) + 5));
    appendFloatText(text, values.data(), values.size(), decimals);
    return utf8ToString(text);
}

// Writes one character per entry without separators, so true, false, true gives "101" and the
// position in the text is the index in the array.
juce::String ProjectSerializer::boolArrayToString(const std::vector<bool>& values)
{
    std::string text(values.size(), '0');
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i])
            text[i] = '1';
    return utf8ToString(text);
}
