// One document: a vocal take with its analysed audio, its notes and the voice and view settings
// saved with it. A value type copied whole for snapshots (background work, per-region copies).
#pragma once

#include "model/AudioData.h"
#include "model/FileStamp.h"
#include "model/ModelTypes.h"
#include "model/Note.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

class Project
{
public:
    Project() = default;
    Project(const Project&) = default;
    Project& operator=(const Project&) = default;
    Project(Project&&) = default;
    Project& operator=(Project&&) = default;

    // Note identity. Every note that enters the project through these gets a nonzero id unique
    // within the project; code that pushes to `notes` directly calls assignMissingNoteIds().
    // A note that already carries an id keeps it unless another note of the project has it.
    Note& addNote(Note note);

    // Everything a project file holds, without the waveforms, the mel frames and the notes' clips
    // and own curves (which can be the size of the take): cheap enough to take on the message
    // thread for a file written elsewhere.
    Project copyWithoutAudio() const;

    // Inserts before position `index` (clamped to the end).
    Note& insertNote(std::size_t index, Note note);
    // Gives a fresh id to every note whose id is 0 or repeats an id earlier in vector order.
    void assignMissingNoteIds();
    Note* findNoteById(uint64_t noteId);
    const Note* findNoteById(uint64_t noteId) const;

    Note* getNoteAtFrame(int frame);
    std::vector<Note*> getNotesInRange(int startFrame, int endFrame);
    std::vector<Note*> getSelectedNotes();
    bool removeNoteByStartFrame(int frame);
    void deselectAllNotes();
    void selectAllNotes(bool includeRests);

    std::vector<Note*> getDirtyNotes();
    bool hasDirtyNotes() const;
    void clearAllDirty();
    // Marks dirty every note that does not sound as recorded (its settings or a drawn curve, or a
    // global pitch offset or formant shift), as an opened project without rendered clips needs;
    // true when any note was marked.
    bool markEditedNotesDirty();
    // Whether the global pitch offset and formant shift leave the voice as recorded.
    bool hasNeutralVoiceSettings() const;

    void setF0DirtyRange(int start, int end);
    void clearF0DirtyRange();
    bool hasF0DirtyRange() const;
    std::pair<int, int> getF0DirtyRange() const;
    std::pair<int, int> getDirtyFrameRange() const;

    // The edited F0 curve (Hz) handed to the vocoder: base + delta + global offset, with vibrato.
    std::vector<float> getAdjustedF0() const;
    std::vector<float> getAdjustedF0ForRange(int startFrame, int endFrame) const;

    void setLoopRange(double a, double b);
    void setLoopEnabled(bool on);
    void clearLoopRange();

    bool isModified() const { return modified; }
    void setModified(bool isNowModified) { modified = isNowModified; }

    // Settings setters: each stores only a changed value and then sets the modified flag.
    void setScaleMode(ScaleMode mode);
    void setScaleRootNote(int root);
    void setPitchReferenceHz(int hz);
    void setShowScaleColors(bool show);
    void setSnapToSemitones(bool snap);
    void setDoubleClickSnapMode(DoubleClickSnapMode mode);
    void setTimelineDisplayMode(TimelineDisplayMode mode);
    void setTimelineBeatSignature(int numerator, int denominator);
    void setTimelineTempoBpm(double bpm);
    void setTimelineGridDivision(TimelineGridDivision division);
    void setTimelineSnapCycle(bool snap);

    // Rebuilds audioData.waveform from the recording and the notes' synthesized clips.
    void composeGlobalWaveform();
    // composeGlobalWaveform() when any non-rest note holds a synthesized clip.
    void recomposeFromSynthIfPresent();
    // composeGlobalWaveform() for the played samples [span start, span end) only: the same values
    // there and nothing written elsewhere, so a small edit need not rebuild a whole take. When the
    // waveform must grow it is composed whole. Returns the samples written (empty for none).
    juce::Range<int64_t> composeGlobalWaveformRange(juce::Range<int64_t> span);
    // The played samples whose composition depends on the synthesized clips of the given notes:
    // their bodies and junctions and those of the nearest clip-holding notes on each side. Taken
    // before and after the clips change, the union is what composeGlobalWaveformRange must redo.
    juce::Range<int64_t> getCompositionSpanOfNotes(const std::vector<uint64_t>& noteIds) const;

    juce::String name { "Untitled" };
    juce::File audioFile;
    juce::File projectFile;
    juce::String audioSha256;
    // audioFile's stamp when audioSha256 was taken from it (in memory only): a save reuses the
    // hash while the file shows it.
    FileStamp audioSha256Stamp;
    AudioData audioData;
    std::vector<Note> notes;
    float globalPitchOffset = 0.0f;
    float formantShift = 0.0f;
    float volume = 0.0f;
    int32_t f0DirtyStart = -1;
    int32_t f0DirtyEnd = -1;
    bool modified = false;
    double loopRangeStart = 0.0;
    double loopRangeEnd = 0.0;
    bool loopEnabled = false;
    ScaleMode scaleMode = ScaleModeNone;
    int32_t scaleRootNote = -1;
    int32_t pitchReferenceHz = 440;
    bool showScaleColors = true;
    bool snapToSemitones = false;
    DoubleClickSnapMode doubleClickSnapMode = DoubleClickSnapPitchCenter;
    TimelineDisplayMode timelineDisplayMode = TimelineDisplayBarsBeats;
    int32_t timelineBeatNumerator = 4;
    int32_t timelineBeatDenominator = 4;
    double timelineTempoBpm = 120.0;
    TimelineGridDivision timelineGridDivision = TimelineGridQuarter;
    bool timelineSnapCycle = false;

private:
    juce::Range<int64_t> composeWaveform(int64_t from, int64_t to, bool whole);
    uint64_t takeNoteId(uint64_t wanted, const Note* self);

    uint64_t nextNoteId = 1;
};
