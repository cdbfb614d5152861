// Helpers for the note-detection tests: GAME model folders assembled from the generated stand-in
// models, and takes laid out on the stand-ins' 10 ms grid (see tools/fixtures/make_game_fixtures.py).
#pragma once

#include "analysis/AnalysisTestSupport.h"
#include "analysis/GAMEDetector.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>

#include <map>
#include <string>
#include <vector>

namespace game_test
{
inline juce::File gameModel(const std::string& name)
{
    return juce::File(VOCALITH_FIXTURES_DIR).getChildFile("game/models").getChildFile(name + ".onnx");
}

inline juce::String configJson(int sampleRate, bool loop = true, int embeddingDim = 2)
{
    return "{\"samplerate\": " + juce::String(sampleRate) + ", \"timestep\": 0.01, \"loop\": "
         + (loop ? "true" : "false") + ", \"embedding_dim\": " + juce::String(embeddingDim) + "}";
}

// A temporary "GAME" folder: the four stand-ins, with any of them swapped for a variant
// (role -> model name, e.g. {"segmenter", "segmenter_short"}), and the given config text.
class GameFolder
{
public:
    explicit GameFolder(const juce::String& config = configJson(44100),
                        const std::map<std::string, std::string>& swaps = {})
        : folder(root / "GAME")
    {
        folder.createDirectory();
        for (const char* role : { "encoder", "segmenter", "estimator", "bd2dur" })
        {
            const auto swap = swaps.find(role);
            const auto source = gameModel(swap != swaps.end() ? swap->second : role);
            source.copyFileTo(folder.getChildFile(juce::String(role) + ".onnx"));
        }
        if (config.isNotEmpty())
            folder.getChildFile("config.json").replaceWithText(config);
    }

    GameFolder(const GameFolder&) = delete;
    GameFolder& operator=(const GameFolder&) = delete;

    const juce::File& path() const { return folder; }
    juce::File file(const char* name) const { return folder.getChildFile(name); }

private:
    TemporaryFolder root { "vocalith-game-" };
    juce::File folder;
};

// What the stand-in encoder reads from one 10 ms frame: a boundary flag and a pitch.
enum Flag
{
    none = 0,
    boundary = 1,     // kept by every segmenter pass
    lateBoundary = 2, // only found by the second pass (t = 0.5)
    stopBoundary = 3  // a boundary whose slot bd2dur marks as not real
};

inline float frameValue(Flag flag, float pitch)
{
    return static_cast<float>(flag) + pitch / 128.0f;
}

// A take built from runs of equal 10 ms frames at a given sample rate.
class Take
{
public:
    explicit Take(int sampleRate) : rate(sampleRate) {}

    Take& frames(int count, float value)
    {
        for (int i = 0; i < count; ++i)
            samples.insert(samples.end(), static_cast<size_t>(rate / 100), value);
        return *this;
    }
    Take& silence(int count) { return frames(count, 0.0f); }
    Take& note(int count, float pitch, Flag flag = boundary)
    {
        frames(1, frameValue(flag, pitch));
        return frames(count - 1, frameValue(none, pitch));
    }

    int sampleRate() const { return rate; }
    int size() const { return static_cast<int>(samples.size()); }
    const float* data() const { return samples.data(); }

    std::vector<float> samples;

private:
    int rate;
};

// Two phrases of 1.5 s (10 ms frames 30-179 and 220-369) in a 4 s take. The first has notes at
// 60, 62 (a boundary only the second segmenter pass finds) and 64.5; the second 57, then a slot
// marked not real (which ends the chunk's events) and 55.
inline Take twoPhrases(int sampleRate)
{
    Take take(sampleRate);
    take.silence(30).note(50, 60.0f).note(50, 62.0f, lateBoundary).note(50, 64.5f);
    take.silence(40).note(50, 57.0f).note(50, 59.0f, stopBoundary).note(50, 55.0f);
    take.silence(30);
    return take;
}

inline GAMEDetector::NoteEvent event(int start, int end, float midi, bool rest = false)
{
    GAMEDetector::NoteEvent e;
    e.startFrame = start;
    e.endFrame = end;
    e.midiNote = midi;
    e.isRest = rest;
    return e;
}

// The events of twoPhrases: the leading 100 ms margin of each chunk is a rest slot of pitch 0.
inline std::vector<GAMEDetector::NoteEvent> twoPhrasesEvents()
{
    return { event(17, 26, 0.0f, true), event(26, 69, 60.0f), event(69, 112, 62.0f), event(112, 163, 64.5f),
             event(180, 189, 0.0f, true), event(189, 232, 57.0f) };
}
} // namespace game_test
