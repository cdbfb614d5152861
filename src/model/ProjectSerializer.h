// Stores a Project: the JSON project file (".vqlm") and the "VLAR" binary archive that the plug-ins
// embed in their state. Static functions only; they touch nothing but their arguments.
#pragma once

#include "model/AudioData.h"
#include "model/Note.h"
#include "model/Project.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

class ProjectSerializer
{
public:
    ProjectSerializer() = delete;

    static constexpr juce::uint32 archiveMagic = 0x564C4152; // "VLAR"
    static constexpr int archiveVersion = 1;
    static constexpr int formatVersion = 1;

    // Later code computes frame * 512 in 32 bits: notes must end below this frame.
    static constexpr int maxNoteEndFrame = 4194304; // 2^31 / 512
    // Readers derive a curve of each note's length, so the notes of one document may span at most
    // this many frames together (every frame of the longest addressable take twice); notes past
    // that are dropped like notes with unusable frames.
    static constexpr juce::int64 maxTotalNoteFrames = 2 * juce::int64(maxNoteEndFrame);

    // Writing.
    static bool saveToFile(const Project& project, const juce::File& file);
    static juce::var toJson(const Project& project, bool includeAudio, bool includePitchData);
    static juce::var noteToJson(const Note& note, bool includeAudio, bool includePitchData);
    static juce::var pitchDataToJson(const AudioData& audio);
    static juce::var audioBufferToJson(const SampleBlocks& buffer);
    static juce::var melSpectrogramToJson(const std::vector<std::vector<float>>& mel);
    static juce::String floatArrayToString(const std::vector<float>& values, int decimals);
    static juce::String boolArrayToString(const std::vector<bool>& values);

    // Reading. A false result leaves the target as it was.
    static bool loadFromFile(Project& project, const juce::File& file);
    static bool fromJson(Project& project, const juce::var& json);
    static bool noteFromJson(Note& note, const juce::var& value);
    static bool pitchDataFromJson(AudioData& audio, const juce::var& value);
    static bool audioBufferFromJson(SampleBlocks& buffer, const juce::var& value);
    static bool melSpectrogramFromJson(std::vector<std::vector<float>>& mel, const juce::var& value);
    static std::vector<float> stringToFloatArray(const juce::String& text);
    static std::vector<bool> stringToBoolArray(const juce::String& text);

    // Binary archive. fromBinaryArchive replaces `project` only when the whole archive was read;
    // on any failure the project is unchanged.
    static bool toBinaryArchive(const Project& project, juce::MemoryBlock& block);
    // The same archive written after what `block` holds.
    static bool appendBinaryArchive(const Project& project, juce::MemoryBlock& block);
    static bool fromBinaryArchive(Project& project, const void* data, size_t size);
};
