// Writes the notes of a project as a standard MIDI file of one track: a note-on and a note-off per
// note that is not a rest, at ticks derived from the notes' frames and the tempo.
#pragma once

#include "model/Note.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <vector>

struct MidiExportOptions
{
    int ticksPerQuarterNote = 480;
    float tempoBpm = 120.0f;
    int midiChannel = 0;      // 0-based, limited to 0..15
    int velocity = 100;       // limited to 1..127: 0 would read as a note-off
    bool writeTempoEvent = true;
    bool roundPitch = true;   // nearest semitone instead of cutting the fraction off
};

class MidiExporter
{
public:
    MidiExporter() = delete;

    // False for an empty note list or when the file cannot be written; the target is replaced only
    // by a complete file, so a failed export leaves any previous file as it was.
    static bool exportToFile(const std::vector<Note>& notes, const juce::File& file, const MidiExportOptions& options);
    static juce::MidiFile createMidiFile(const std::vector<Note>& notes, const MidiExportOptions& options);
    static int clampMidiNote(float value);
    static int frameToTicks(int frame, float bpm, int ticksPerQuarterNote);
    static int secondsToTicks(double seconds, float bpm, int ticksPerQuarterNote);
};
