/*
 * Turns a list of notes into a single-track MIDI file and writes it through the checked replace.
 * Frame positions become seconds and then ticks at one fixed tempo, so the tempo event and the
 * note times must use the same options. Rests are left out.
 */
#include "io/MidiExporter.h"

#include "io/ExportStream.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float secondsPerFrame = 0.011609977f; // 512 / 44100
}

int MidiExporter::clampMidiNote(float value)
{
    // Limit before converting: a float beyond int's range has no defined integer part.
    if (std::isnan(value))
        return 0;
    return int(juce::jlimit(0.0f, 127.0f, std::trunc(value)));
}

int MidiExporter::frameToTicks(int frame, float bpm, int ticksPerQuarterNote)
{
    const float seconds = float(frame) * secondsPerFrame;
    const double ticksPerSecond = double(bpm) * (1.0 / 60.0) * double(ticksPerQuarterNote);
    // The fraction is dropped: at 120 bpm and 480 ticks per quarter, frame 86 is about 0.9985 s
    // and gives 958.
    return int(ticksPerSecond * double(seconds));
}

int MidiExporter::secondsToTicks(double seconds, float bpm, int ticksPerQuarterNote)
{
    return int(seconds * (1.0 / 60.0) * double(bpm) * double(ticksPerQuarterNote));
}

juce::MidiFile MidiExporter::createMidiFile(const std::vector<Note>& notes, const MidiExportOptions& options)
{
    juce::MidiFile file;
    file.setTicksPerQuarterNote(options.ticksPerQuarterNote);
    juce::MidiMessageSequence sequence;

    if (options.writeTempoEvent)
    {
        const auto microseconds = int(60000000.0 / double(options.tempoBpm));
        // The tempo is stored as three bytes, highest first: 120 bpm is 500000 microseconds per
        // quarter, or 07 A1 20.
        const juce::uint8 tempo[] = { 0xff, 0x51, 0x03, juce::uint8(microseconds >> 16), juce::uint8(microseconds >> 8),
                                      juce::uint8(microseconds) };
        sequence.addEvent(juce::MidiMessage(tempo, 6, 0.0));
    }

    // Channels count from 0 here because the value fills the low four bits of the status byte.
    const int channel = juce::jlimit(0, 15, options.midiChannel);
    // The minimum is 1 because a note-on with velocity 0 means note-off in MIDI.
    const auto velocity = juce::uint8(juce::jlimit(1, 127, options.velocity));

    // Splitting appends a note's right part at the end of the list; events of the same key must
    // still pair up in time, so the notes are written in the order they sound.
    std::vector<const Note*> inTime;
    inTime.reserve(notes.size());
    for (const auto& note : notes)
        inTime.push_back(&note);
    // When one note ends where the next of the same key starts, both events share a tick; adding
    // the earlier note first keeps its note-off ahead of the new note-on.
    std::stable_sort(inTime.begin(), inTime.end(), [](const Note* a, const Note* b) {
        return a->startFrame != b->startFrame ? a->startFrame < b->startFrame : a->endFrame < b->endFrame;
    });

    for (const auto* sounding : inTime)
    {
        const auto& note = *sounding;
        if (note.rest)
            continue;
        float pitch = note.midiNote + note.pitchOffset;
        // Without rounding, clampMidiNote() cuts the fraction off: 60.7 becomes 60 instead of 61.
        if (options.roundPitch)
            pitch = std::round(pitch);
        const auto key = juce::uint8(clampMidiNote(pitch));

        const int onTick = frameToTicks(note.startFrame, options.tempoBpm, options.ticksPerQuarterNote);
        int offTick = frameToTicks(note.endFrame, options.tempoBpm, options.ticksPerQuarterNote);
        // A note shorter than a tick still gets a length of one.
        if (offTick <= onTick)
            offTick = onTick + 1;

        sequence.addEvent(juce::MidiMessage(0x90 | channel, key, velocity, double(onTick)));
        sequence.addEvent(juce::MidiMessage(0x80 | channel, key, 0, double(offTick)));
    }

    sequence.sort();
    sequence.updateMatchedPairs();

    const double endTime = sequence.getNumEvents() > 0 ? sequence.getEndTime() : 0.0;
    sequence.addEvent(juce::MidiMessage::endOfTrack().withTimeStamp(endTime));

    file.addTrack(sequence);
    return file;
}

bool MidiExporter::exportToFile(const std::vector<Note>& notes, const juce::File& file, const MidiExportOptions& options)
{
    // An empty list fails before the target is touched, while a list holding only rests still
    // writes a file.
    if (notes.empty())
        return false;

    const auto midi = createMidiFile(notes, options);

    return ExportStream::replace(file, [&midi](juce::OutputStream& out) { return midi.writeTo(out, 1); });
}
