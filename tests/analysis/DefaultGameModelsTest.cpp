// The default note models the build generates into Resources/models/GAME, run through the real
// GAMEDetector on melodies made with sox (whose notes are known to the sample) and through the
// whole AudioAnalyzer pipeline on speech made with espeak-ng.
#include "analysis/AnalysisTestSupport.h"
#include "analysis/AudioAnalyzer.h"
#include "analysis/GAMEDetector.h"
#include "analysis/RMVPEPitchDetector.h"
#include "model/Project.h"
#include "services/PlatformPaths.h"
#include "support/SanitizerBuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <iostream>

namespace
{
constexpr int kRate = 44100;
constexpr double kFrame = 512.0;
constexpr int kBoundaryFrames = 3;
constexpr float kPitchSemitones = 0.5f;

juce::File modelsDir()
{
    return juce::File(VOCALITH_MODELS_DIR);
}

juce::File gameDir()
{
    return modelsDir().getChildFile("GAME");
}

bool runTool(const juce::StringArray& args)
{
    const auto result = host_tools::run(args);
    if (result.exitCode != 0)
        std::cerr << args.joinIntoString(" ") << " failed: " << result.output << "\n";
    return result.exitCode == 0;
}

std::vector<float> readRawFloats(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    std::vector<float> samples(block.getSize() / sizeof(float));
    std::memcpy(samples.data(), block.getData(), samples.size() * sizeof(float));
    return samples;
}

const juce::StringArray rawFloatOutput { "-e", "floating-point", "-b", "32", "-t", "raw" };

class TempFolder
{
public:
    TempFolder() : folder(juce::File::createTempFile("vocalith-game-models"))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }
    juce::File file(const juce::String& name) const { return folder.getChildFile(name); }

private:
    juce::File folder;
};

struct SungNote
{
    float midi;
    double seconds;
    double gapAfter;   // silence after the note; 0 is legato into the next one
    bool vibrato;
};

struct KnownNote
{
    double startFrame;
    double endFrame;
    float midi;
};

// A melody rendered note by note with sox: harmonic tones through a low-pass, short gaps, legato
// steps (down to one semitone), a repeated pitch after a gap, a pause long enough to make a second
// chunk, and vibrato of +-35 cents at about 5.5 Hz on some notes.
const std::vector<SungNote>& melody()
{
    static const std::vector<SungNote> notes {
        { 57, 0.40, 0.00, false }, { 59, 0.35, 0.00, false }, { 60, 0.45, 0.08, false },
        { 62, 0.30, 0.08, false }, { 62, 0.35, 0.00, false }, { 64, 0.60, 0.00, true },
        { 65, 0.30, 0.00, false }, { 67, 0.50, 0.40, true },  { 69, 0.35, 0.00, false },
        { 67, 0.35, 0.06, false }, { 64, 0.45, 0.00, true },  { 62, 0.30, 0.00, false },
        { 60, 0.70, 0.30, true },
    };
    return notes;
}

constexpr double kLeadIn = 0.3;

juce::StringArray soxTo(const juce::File& out, int rate)
{
    return { "sox", "-n", "-r", juce::String(rate), "-c", "1", "-e", "floating-point", "-b", "32",
             out.getFullPathName() };
}

bool renderSilence(const juce::File& out, double seconds, int rate)
{
    auto args = soxTo(out, rate);
    args.addArray({ "trim", "0", juce::String(seconds, 3) });
    return runTool(args);
}

// The bend effect starts late, so a vibrato note is made 0.1 s longer and trimmed at the front.
// The vibrato swings +-vibratoCents at about 5.5 Hz. Over 1 kHz the bend dips the level by 10 to
// 30 dB, so such a note is bent two octaves down at a quarter of the speed and sped up.
bool renderNote(const juce::File& out, const SungNote& note, const juce::String& wave, int transpose, int vibratoCents,
                int rate)
{
    const double hz = 440.0 * std::exp2((note.midi + transpose - 69.0) / 12.0);
    const double extra = note.vibrato ? 0.1 : 0.0;
    const int slow = note.vibrato && hz > 1000.0 ? 4 : 1;
    auto args = soxTo(out, rate);
    args.addArray({ "synth", juce::String((note.seconds + extra) * slow, 4), wave, juce::String(hz / slow, 4), "vol", "0.3",
                    "lowpass", juce::String(3000 / slow) });
    if (note.vibrato)
    {
        const auto at = [slow](double seconds) { return juce::String(seconds * slow, 3); };
        args.addArray({ "bend", "0," + juce::String(vibratoCents) + "," + at(0.045) });
        const auto swing = juce::String(2 * vibratoCents);
        bool down = true;
        for (double t = 0.045; t + 0.09 < note.seconds + extra; t += 0.09, down = !down)
            args.add(down ? "+0,-" + swing + ",+" + at(0.09) : "+0," + swing + ",+" + at(0.09));
        if (slow > 1)
            args.addArray({ "speed", juce::String(slow), "rate", juce::String(rate) });
        args.addArray({ "trim", juce::String(extra, 3) });
    }
    args.addArray({ "fade", "0.003", juce::String(note.seconds, 4), "0.003" });
    return runTool(args);
}

struct Melody
{
    std::vector<float> samples;
    std::vector<KnownNote> notes;
};

// The notes one after another behind a lead-in of silence; `effect` (sox effect arguments, such as
// a reverb) runs over the whole take, with room after it for a tail. Known notes are in project
// frames whatever the take's rate.
Melody renderMelody(const TempFolder& temp, const std::vector<SungNote>& notes, const juce::String& wave, int transpose,
                    int vibratoCents = 35, const juce::StringArray& effect = {}, int rate = kRate)
{
    Melody result;
    juce::StringArray concat { "sox" };
    const auto addSilence = [&](const juce::String& name, double seconds) {
        const auto file = temp.file(name + ".wav");
        EXPECT_TRUE(renderSilence(file, seconds, rate));
        concat.add(file.getFullPathName());
    };

    addSilence("lead", kLeadIn);
    double position = kLeadIn;
    int index = 0;
    for (const auto& note : notes)
    {
        const auto file = temp.file("note" + juce::String(index) + ".wav");
        EXPECT_TRUE(renderNote(file, note, wave, transpose, vibratoCents, rate));
        concat.add(file.getFullPathName());
        result.notes.push_back({ position * kRate / kFrame, (position + note.seconds) * kRate / kFrame,
                                 note.midi + static_cast<float>(transpose) });
        position += note.seconds;
        if (note.gapAfter > 0.0)
        {
            addSilence("gap" + juce::String(index), note.gapAfter);
            position += note.gapAfter;
        }
        ++index;
    }

    if (!effect.isEmpty())
        addSilence("tail", 1.5);   // room for a reverb's tail
    const auto take = temp.file("melody.f32");
    concat.addArray(rawFloatOutput);
    concat.add(take.getFullPathName());
    concat.addArray(effect);
    EXPECT_TRUE(runTool(concat));
    result.samples = readRawFloats(take);
    return result;
}

std::unique_ptr<GAMEDetector> loadDefaultGame()
{
    auto detector = std::make_unique<GAMEDetector>();
    if (!detector->loadModels(gameDir(), GPUProvider::CPU, 0))
        return nullptr;
    return detector;
}

struct Score
{
    int matched = 0;
    int inSilence = 0;
    int sung = 0;
    double meanBoundaryError = 0.0;
    float worstPitchError = 0.0f;
};

// A known note counts when one sung event has both boundaries within 3 frames and a pitch within
// half a semitone. A sung event counts as in silence when less than half of it overlaps a note.
Score score(const std::vector<KnownNote>& truth, const std::vector<GAMEDetector::NoteEvent>& events)
{
    Score s;
    double boundaryError = 0.0;
    for (const auto& note : truth)
    {
        for (const auto& e : events)
        {
            const double startError = std::abs(e.startFrame - note.startFrame);
            const double endError = std::abs(e.endFrame - note.endFrame);
            const float pitchError = std::abs(e.midiNote - note.midi);
            if (!e.isRest && startError <= kBoundaryFrames && endError <= kBoundaryFrames && pitchError <= kPitchSemitones)
            {
                ++s.matched;
                boundaryError += startError + endError;
                s.worstPitchError = std::max(s.worstPitchError, pitchError);
                break;
            }
        }
    }
    s.meanBoundaryError = s.matched > 0 ? boundaryError / (2.0 * s.matched) : 0.0;

    for (const auto& e : events)
    {
        if (e.isRest)
            continue;
        ++s.sung;
        double overlap = 0.0;
        for (const auto& note : truth)
            overlap += std::max(0.0, std::min<double>(e.endFrame, note.endFrame) - std::max<double>(e.startFrame, note.startFrame));
        if (overlap < 0.5 * (e.endFrame - e.startFrame))
            ++s.inSilence;
    }
    return s;
}

struct Voicing
{
    const char* wave;
    int transpose;
};

class DefaultGameMelody : public ::testing::TestWithParam<Voicing>
{
};
} // namespace

TEST(DefaultGameModels, TheBuildPutsTheFolderWhereTheProgramLooksForIt)
{
    if (PlatformPaths::getProjectResourcesDirectory().getChildFile("models").isDirectory())
        GTEST_SKIP() << "an installed models folder takes precedence on this machine";
    EXPECT_EQ(PlatformPaths::getModelSubDir("GAME", "encoder.onnx"), gameDir());
    for (const char* name : { "config.json", "encoder.onnx", "segmenter.onnx", "bd2dur.onnx", "estimator.onnx" })
        EXPECT_TRUE(gameDir().getChildFile(name).existsAsFile()) << name;
}

TEST_P(DefaultGameMelody, FindsTheNotesOfASynthesisedMelody)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    TempFolder temp;
    const auto take = renderMelody(temp, melody(), GetParam().wave, GetParam().transpose);
    ASSERT_GT(take.samples.size(), static_cast<size_t>(kRate * 6));

    const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
    ASSERT_EQ(detector->lastChunks.size(), 2u) << "the 0.4 s pause splits the take";
    const auto s = score(take.notes, events);

    std::cout << "[ figures  ] " << GetParam().wave << " " << GetParam().transpose << ": " << s.matched << "/"
              << take.notes.size() << " notes within " << kBoundaryFrames << " frames and " << kPitchSemitones
              << " semitone, mean boundary error " << s.meanBoundaryError << " frames, worst pitch error "
              << s.worstPitchError << ", " << s.sung << " sung events, " << s.inSilence << " in silence\n";
    EXPECT_GE(s.matched * 10, static_cast<int>(take.notes.size()) * 9);
    EXPECT_EQ(s.inSilence, 0);
}

INSTANTIATE_TEST_SUITE_P(Voicings, DefaultGameMelody,
                         ::testing::Values(Voicing { "sawtooth", 0 }, Voicing { "square", -12 }, Voicing { "sine", 12 }),
                         [](const auto& info) {
                             return juce::String(info.param.wave).toStdString() + "_"
                                  + (info.param.transpose < 0 ? "down" : info.param.transpose > 0 ? "up" : "at")
                                  + std::to_string(std::abs(info.param.transpose));
                         });

TEST(DefaultGameModels, FindsNoSungNoteInSilenceOrNoise)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    TempFolder temp;
    struct Case
    {
        const char* name;
        juce::StringArray synth;
    };
    const std::vector<Case> cases {
        { "digital silence", { "trim", "0", "3" } },
        { "white noise at -30 dBFS", { "synth", "3", "whitenoise", "vol", "0.03" } },
        { "pink noise at -20 dBFS", { "synth", "3", "pinknoise", "vol", "0.1" } },
    };
    for (const auto& c : cases)
    {
        const auto file = temp.file("take.f32");
        juce::StringArray args { "sox", "-R", "-n", "-r", juce::String(kRate), "-c", "1" };
        args.addArray(rawFloatOutput);
        args.add(file.getFullPathName());
        args.addArray(c.synth);
        ASSERT_TRUE(runTool(args)) << c.name;
        const auto samples = readRawFloats(file);
        const auto events = detector->detectNotes(samples.data(), static_cast<int>(samples.size()), kRate);
        EXPECT_FALSE(events.empty()) << c.name << ": the take still gets rest slots";
        for (const auto& e : events)
            EXPECT_TRUE(e.isRest) << c.name << ": sung note [" << e.startFrame << ", " << e.endFrame << ")";
    }
}

TEST(DefaultGameModels, SpeechGoesThroughTheWholeAnalysis)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    RMVPEPitchDetector rmvpe;
    ASSERT_TRUE(rmvpe.loadModel(modelsDir().getChildFile("rmvpe.onnx"), GPUProvider::CPU, 0));
    const auto game = loadDefaultGame();
    ASSERT_NE(game, nullptr);

    TempFolder temp;
    const auto wav = temp.file("speech.wav");
    ASSERT_TRUE(runTool({ "espeak-ng", "-w", wav.getFullPathName(),
                          "The quick brown fox jumps over the lazy dog. Then it sings a little song." }));
    const auto raw = temp.file("speech.f32");
    juce::StringArray convert { "sox", wav.getFullPathName(), "-r", juce::String(kRate), "-c", "1" };
    convert.addArray(rawFloatOutput);
    convert.add(raw.getFullPathName());
    ASSERT_TRUE(runTool(convert));
    const auto samples = readRawFloats(raw);
    ASSERT_GT(samples.size(), static_cast<size_t>(kRate * 2));

    Project project;
    analysis_test::setTake(project, samples, kRate);
    const auto& audio = project.audioData;

    AudioAnalyzer analyzer;
    analyzer.rmvpeDetector = &rmvpe;
    analyzer.gameDetector = game.get();
    analyzer.pitchDetectorType = PitchDetectorType::RMVPE;
    bool done = false;
    analyzer.analyze(project, {}, [&done] { done = true; });
    ASSERT_TRUE(done);

    const auto frames = static_cast<int>(audio.melSpectrogram.size());
    ASSERT_GT(frames, 0);
    EXPECT_EQ(static_cast<int>(audio.f0.size()), frames);
    EXPECT_EQ(static_cast<int>(audio.voicedMask.size()), frames);
    EXPECT_EQ(static_cast<int>(audio.basePitch.size()), frames);
    EXPECT_EQ(static_cast<int>(audio.deltaPitch.size()), frames);

    ASSERT_GE(project.notes.size(), 8u) << "a sentence of speech has many syllables";
    int voicedFrames = 0;
    int voicedInNotes = 0;
    for (int i = 0; i < frames; ++i)
    {
        if (!audio.voicedMask[static_cast<size_t>(i)])
            continue;
        ++voicedFrames;
        voicedInNotes += std::any_of(project.notes.begin(), project.notes.end(),
                                     [i](const Note& n) { return n.containsFrame(i); }) ? 1 : 0;
    }
    int previousEnd = 0;
    for (const auto& note : project.notes)
    {
        EXPECT_GE(note.startFrame, previousEnd) << "notes come in order without overlap";
        EXPECT_GE(note.endFrame - note.startFrame, 3);
        EXPECT_LE(note.endFrame, frames);
        EXPECT_GT(note.midiNote, 36.0f);   // a speaking voice, far from silence's 0
        EXPECT_LT(note.midiNote, 72.0f);
        EXPECT_EQ(static_cast<int>(note.f0Values.size()), note.endFrame - note.startFrame);
        previousEnd = note.endFrame;
    }
    std::cout << "[ figures  ] speech: " << project.notes.size() << " notes over " << frames << " frames, "
              << voicedInNotes << " of " << voicedFrames << " voiced frames inside notes\n";
    EXPECT_GE(voicedInNotes * 10, voicedFrames * 7) << "the notes cover most of the voiced speech";
}

namespace
{
// The sung notes matched by an event: onset within 50 ms, pitch within 50 cents of the note's centre.
int countMatches(const std::vector<KnownNote>& truth, const std::vector<GAMEDetector::NoteEvent>& events)
{
    constexpr double onsetFrames = 0.05 * kRate / kFrame;
    int matched = 0;
    for (const auto& note : truth)
        for (const auto& e : events)
            if (!e.isRest && std::abs(e.startFrame - note.startFrame) <= onsetFrames && std::abs(e.midiNote - note.midi) <= 0.5f)
            {
                ++matched;
                break;
            }
    return matched;
}

// Each sung note matched by exactly one event. Returns how many notes matched; every event is
// printed on a mismatch.
int matchNotes(const std::vector<KnownNote>& truth, const std::vector<GAMEDetector::NoteEvent>& events, int& sung)
{
    sung = 0;
    for (const auto& e : events)
        sung += e.isRest ? 0 : 1;
    const int matched = countMatches(truth, events);
    if (matched != static_cast<int>(truth.size()) || sung != static_cast<int>(truth.size()))
        for (const auto& e : events)
            std::cout << "  event [" << e.startFrame << ", " << e.endFrame << ") " << (e.isRest ? "rest" : "") << " "
                      << e.midiNote << "\n";
    return matched;
}

// Sung events more than a semitone from the pitch of every sung note.
int awayFromEveryNote(const std::vector<KnownNote>& truth, const std::vector<GAMEDetector::NoteEvent>& events)
{
    int away = 0;
    for (const auto& e : events)
    {
        float nearest = 128.0f;
        for (const auto& n : truth)
            nearest = std::min(nearest, std::abs(e.midiNote - n.midi));
        away += !e.isRest && nearest > 1.0f ? 1 : 0;
    }
    return away;
}

// Sox effects that give a tone the formants of /a/: the first lifts A3's third harmonic and E4's
// second near 700 Hz over the fundamental.
const juce::StringArray& vowelA()
{
    static const juce::StringArray effects { "gain", "-24", "equalizer", "700", "1.5q", "20", "equalizer", "1200", "2q",
                                             "12", "equalizer", "2600", "3q", "8" };
    return effects;
}

// And those of /o/, which lifts A3's second harmonic near 450 Hz.
const juce::StringArray& vowelO()
{
    static const juce::StringArray effects { "gain", "-24", "equalizer", "450", "1.5q", "20", "equalizer", "800", "2q",
                                             "14", "equalizer", "2600", "3q", "6" };
    return effects;
}
} // namespace

TEST(DefaultGameModels, VibratoStaysOneNoteAndALegatoSemitoneStillSplits)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // Long notes, as a singer holds them under vibrato: a step of a third after a short gap, a
    // legato semitone, a legato whole tone down.
    const std::vector<SungNote> notes {
        { 60, 0.9, 0.10, true }, { 64, 0.9, 0.00, true }, { 65, 0.9, 0.00, true }, { 63, 1.0, 0.30, true },
    };
    for (int cents : { 50, 75, 100 })
    {
        SCOPED_TRACE(cents);
        TempFolder temp;
        const auto take = renderMelody(temp, notes, "sawtooth", 0, cents);
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        const int matched = matchNotes(take.notes, events, sung);
        std::cout << "[ figures  ] vibrato +-" << cents << " cents: " << matched << "/" << take.notes.size()
                  << " notes matched, " << sung << " sung events\n";
        EXPECT_EQ(matched, static_cast<int>(take.notes.size()));
        EXPECT_EQ(sung, static_cast<int>(take.notes.size()));
    }
}

TEST(DefaultGameModels, AReverbTailIsNoNoteOfItsOwn)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    const std::vector<SungNote> notes {
        { 57, 0.5, 0.25, false }, { 64, 0.5, 0.00, false }, { 62, 0.4, 0.35, false }, { 69, 0.6, 0.25, false },
        { 60, 0.5, 0.00, false }, { 55, 0.7, 0.40, false },
    };
    for (const char* reverberance : { "50", "90" })
    {
        SCOPED_TRACE(reverberance);
        TempFolder temp;
        const auto take = renderMelody(temp, notes, "sawtooth", 0, 35, { "reverb", reverberance });
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        float worst = 0.0f;
        for (const auto& e : events)
        {
            if (e.isRest)
                continue;
            // The nearest sung pitch: a tail held on its own note is fine, a new pitch is not.
            float nearest = 128.0f;
            for (const auto& n : take.notes)
                nearest = std::min(nearest, std::abs(e.midiNote - n.midi));
            worst = std::max(worst, nearest);
            ++sung;
        }
        const double lastNoteEnd = take.notes.back().endFrame;
        int afterTheLastNote = 0;
        for (const auto& e : events)
            afterTheLastNote += !e.isRest && e.startFrame > lastNoteEnd ? 1 : 0;
        std::cout << "[ figures  ] reverb " << reverberance << ": " << sung << " sung events for " << take.notes.size()
                  << " notes, worst pitch " << worst << " semitones from any sung note, " << afterTheLastNote
                  << " in the final tail\n";
        EXPECT_EQ(afterTheLastNote, 0) << "the final tail decays without a new onset";
        EXPECT_LE(sung, static_cast<int>(take.notes.size()));
        EXPECT_LE(worst, 0.5f);
        if (::testing::Test::HasFailure())
            for (const auto& e : events)
                std::cout << "  event [" << e.startFrame << ", " << e.endFrame << ") " << (e.isRest ? "rest" : "") << " "
                          << e.midiNote << "\n";
    }
}

// A phrase that ends on a held note in a long hall: the hall rings on after it, swelling and
// dipping as its echoes meet, and none of that may start a note of its own. A note that stops
// dead splatters across the bands as the hall takes over, which is no onset either.
TEST(DefaultGameModels, AHallsTailAfterThePhraseStartsNoNote)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // Halls from sox's default to a wetter, longer one (reverberance, HF damping, room scale), and
    // last notes held under vibrato from narrow to wide: the vibrato's echoes beat in the tail.
    struct Case
    {
        const char* wave;
        int transpose;
        juce::StringArray colour;
        int vibratoCents;
        juce::StringArray hall;
    };
    const juce::StringArray hall90 { "reverb", "90" };
    const std::vector<Case> cases {
        { "triangle", 4, vowelA(), 50, hall90 },
        { "sawtooth", 0, {}, 50, hall90 },
        { "square", -7, vowelO(), 50, hall90 },
        { "square", 3, {}, 40, { "reverb", "95" } },
        { "sawtooth", -3, vowelA(), 70, { "reverb", "95", "30", "100" } },
        { "triangle", 0, {}, 90, { "reverb", "90", "50", "100" } },
    };
    const std::vector<SungNote> notes {
        { 62, 0.35, 0.00, false }, { 64, 0.35, 0.00, false }, { 67, 0.6, 0.20, true }, { 65, 0.3, 0.00, false },
        { 64, 0.3, 0.00, false },  { 60, 1.2, 0.00, true },
    };
    // The sanitizer build runs the first case only: the others take the same path.
    for (size_t k = 0; k < (kUnderAddressSanitizer ? 1u : cases.size()); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE(juce::String(c.wave) + " " + juce::String(c.transpose));
        TempFolder temp;
        auto effect = c.colour;
        effect.addArray(c.hall);
        const auto take = renderMelody(temp, notes, c.wave, c.transpose, c.vibratoCents, effect);
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        const double lastNoteEnd = take.notes.back().endFrame;
        int afterTheLastNote = 0;
        for (const auto& e : events)
            afterTheLastNote += !e.isRest && e.startFrame > lastNoteEnd ? 1 : 0;
        std::cout << "[ figures  ] hall tail " << c.wave << " " << c.transpose << " " << c.hall.joinIntoString(" ") << ", vibrato +-"
                  << c.vibratoCents << " cents: " << afterTheLastNote
                  << " sung events after the last note\n";
        EXPECT_EQ(afterTheLastNote, 0);
        if (afterTheLastNote > 0)
            for (const auto& e : events)
                std::cout << "  event [" << e.startFrame << ", " << e.endFrame << ") " << (e.isRest ? "rest" : "") << " "
                          << e.midiNote << "\n";
    }
}

TEST(DefaultGameModels, AFastRunKeepsItsNotesAndHeldVibratoStaysWhole)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // A melisma of 19 legato notes of 0.12 s (steps of a semitone to a third, turns, a repeat of
    // the pitch two notes back), landing on three long notes under a wide vibrato: the run must
    // keep its notes and the vibrato must not split its own.
    const std::vector<float> run { 60, 62, 64, 65, 67, 69, 67, 65, 64, 62, 64, 65, 67, 65, 64, 62, 60, 59, 60 };
    struct Case
    {
        const char* wave;
        int transpose;
        int vibratoCents;
    };
    const std::vector<Case> cases { { "sawtooth", 0, 100 }, { "sawtooth", -12, 75 }, { "square", 7, 75 } };
    // The sanitizer build runs the first case only: the others take the same path.
    for (size_t k = 0; k < (kUnderAddressSanitizer ? 1u : cases.size()); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE(juce::String(c.wave) + " " + juce::String(c.transpose));
        std::vector<SungNote> notes;
        for (const auto midi : run)
            notes.push_back({ midi, 0.12, 0.0, false });
        notes.push_back({ 62, 0.9, 0.0, true });
        notes.push_back({ 64, 0.9, 0.0, true });
        notes.push_back({ 63, 1.0, 0.3, true });
        TempFolder temp;
        const auto take = renderMelody(temp, notes, c.wave, c.transpose, c.vibratoCents);
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        matchNotes(take.notes, events, sung);
        const std::vector<KnownNote> runNotes(take.notes.begin(), take.notes.begin() + static_cast<std::ptrdiff_t>(run.size()));
        const std::vector<KnownNote> heldNotes(take.notes.begin() + static_cast<std::ptrdiff_t>(run.size()), take.notes.end());
        const int runMatched = countMatches(runNotes, events);
        const int heldMatched = countMatches(heldNotes, events);
        int heldSung = 0;
        for (const auto& e : events)
            heldSung += !e.isRest && e.startFrame >= heldNotes.front().startFrame - 2 ? 1 : 0;
        std::cout << "[ figures  ] fast run " << c.wave << " " << c.transpose << ": " << runMatched << "/" << run.size()
                  << " run notes matched; held notes under +-" << c.vibratoCents << " cents vibrato: " << heldMatched
                  << "/" << heldNotes.size() << " matched, " << heldSung << " sung events; " << sung
                  << " sung events in all\n";
        EXPECT_GE(runMatched, 15);
        EXPECT_EQ(heldMatched, static_cast<int>(heldNotes.size()));
        EXPECT_EQ(heldSung, static_cast<int>(heldNotes.size()));
        EXPECT_LE(sung, static_cast<int>(take.notes.size()) + 1);
    }
}

namespace
{
// Legato notes sung as one tone that glides from each note to the next: note k holds holds[k]
// seconds, then glides over glides[k] seconds (sox bends, which start late, so the tone is made
// 0.1 s longer and trimmed at the front). A note runs from the middle of the glide into it to
// the middle of the glide out of it. `effect` colours the whole take.
Melody renderGlidedRun(const TempFolder& temp, const std::vector<float>& midis, const std::vector<double>& holds,
                       const std::vector<double>& glides, const juce::String& wave, const juce::StringArray& effect)
{
    Melody result;
    double total = 0.0;
    for (size_t k = 0; k < midis.size(); ++k)
        total += holds[k] + (k + 1 < midis.size() ? glides[k] : 0.0);
    constexpr double extra = 0.1;
    const auto tone = temp.file("run.wav");
    auto args = soxTo(tone, kRate);
    args.addArray({ "synth", juce::String(total + extra, 4), wave, juce::String(440.0 * std::exp2((midis[0] - 69.0) / 12.0), 4),
                    "vol", "0.3", "lowpass", "3000", "bend" });
    for (size_t k = 0; k + 1 < midis.size(); ++k)
        args.add((k == 0 ? juce::String(holds[0] + extra, 4) : "+" + juce::String(holds[k], 4)) + ","
                 + juce::String(100.0 * (midis[k + 1] - midis[k]), 1) + ",+" + juce::String(glides[k], 4));
    args.addArray({ "trim", juce::String(extra, 3), "fade", "0.003", juce::String(total, 4), "0.003" });
    EXPECT_TRUE(runTool(args));

    const auto lead = temp.file("lead.wav");
    const auto tail = temp.file("tail.wav");
    EXPECT_TRUE(renderSilence(lead, kLeadIn, kRate));
    EXPECT_TRUE(renderSilence(tail, 0.3, kRate));
    const auto take = temp.file("run.f32");
    juce::StringArray concat { "sox", lead.getFullPathName(), tone.getFullPathName(), tail.getFullPathName() };
    concat.addArray(rawFloatOutput);
    concat.add(take.getFullPathName());
    concat.addArray(effect);
    EXPECT_TRUE(runTool(concat));
    result.samples = readRawFloats(take);

    double t = kLeadIn;
    for (size_t k = 0; k < midis.size(); ++k)
    {
        const double start = k == 0 ? t : t - glides[k - 1] / 2.0;
        t += holds[k] + (k + 1 < midis.size() ? glides[k] : 0.0);
        const double end = k + 1 < midis.size() ? t - glides[k] / 2.0 : t;
        result.notes.push_back({ start * kRate / kFrame, end * kRate / kFrame, midis[k] });
    }
    return result;
}

// Legato notes of `hold` seconds in one tone that steps from each note to the next without a
// glide, its phase running on: the harmonics of `wave` up to 3 kHz, as the sox tones are filtered.
Melody renderSteppedRun(const std::vector<float>& midis, double hold, const juce::String& wave)
{
    Melody result;
    const auto lead = static_cast<size_t>(kLeadIn * kRate);
    const auto perNote = hold * kRate;
    const auto length = static_cast<size_t>(perNote * static_cast<double>(midis.size()));
    result.samples.assign(lead + length + static_cast<size_t>(0.3 * kRate), 0.0f);
    constexpr double top = 3000.0;
    constexpr double twoPi = 6.283185307179586;
    constexpr auto fade = static_cast<size_t>(0.003 * kRate);
    double phase = 0.0;
    for (size_t i = 0; i < length; ++i)
    {
        const auto note = std::min(static_cast<size_t>(static_cast<double>(i) / perNote), midis.size() - 1);
        const double hz = 440.0 * std::exp2((midis[note] - 69.0) / 12.0);
        phase += hz / kRate;
        double x = 0.0;
        for (int k = 1; k * hz < top; ++k)
        {
            const double sine = std::sin(twoPi * k * phase);
            if (wave == "sawtooth")
                x += sine / k;
            else if (k % 2 == 1)
                x += wave == "square" ? sine / k : ((k / 2) % 2 == 0 ? 1.0 : -1.0) * sine / (k * k);
        }
        const double edge = static_cast<double>(std::min({ i, length - 1 - i, fade })) / fade;
        result.samples[lead + i] = static_cast<float>(0.3 * x * edge);
    }
    for (size_t k = 0; k < midis.size(); ++k)
        result.notes.push_back({ (kLeadIn + static_cast<double>(k) * hold) * kRate / kFrame,
                                 (kLeadIn + static_cast<double>(k + 1) * hold) * kRate / kFrame, midis[k] });
    return result;
}
} // namespace

// A fast run sung with real portamento: notes of 0.12 s joined by 40 ms glides. The glide's
// frames swing, yet each note holds its pitch between them and must come out as a note of its own.
TEST(DefaultGameModels, AFastRunJoinedByGlidesKeepsItsNotes)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    const std::vector<float> up { 60, 62, 64, 65, 67, 65, 64, 62, 60, 59, 60, 62, 64, 62, 60 };
    const std::vector<float> down { 67, 69, 71, 72, 71, 69, 67, 65, 64, 65, 67, 69, 67 };
    // Notes of 0.12 s joined by 40 ms glides, and a melisma's notes of 70 to 80 ms joined by 20 to
    // 25 ms glides; on /a/, F4's second harmonic stands in the formant, and multiples of its period
    // peak as high as the note's own. Without a glide (0), a run of 50 to 70 ms notes steps from
    // note to note, 14 to 20 notes a second: the window straddling a step swings both sides of it.
    struct Case
    {
        const char* wave;
        int transpose;
        const std::vector<float>& run;
        juce::StringArray colour;
        double hold = 0.12;
        double glide = 0.04;
    };
    const std::vector<Case> cases {
        { "triangle", -3, up, vowelA() },
        { "square", -8, down, vowelO() },
        { "sawtooth", 4, down, {} },
        { "sawtooth", -5, up, {}, 0.07, 0.025 },
        { "triangle", 2, down, vowelA(), 0.08, 0.02 },
        { "sawtooth", 3, up, vowelA(), 0.08, 0.025 },
        { "triangle", 0, up, {}, 0.07, 0.0 },
        { "sawtooth", -4, down, {}, 0.07, 0.0 },
        { "triangle", -5, down, {}, 0.06, 0.0 },
        { "square", 3, up, {}, 0.06, 0.0 },
        { "sawtooth", 5, up, {}, 0.06, 0.0 },
        { "triangle", 1, up, {}, 0.05, 0.0 },
        { "sawtooth", -2, down, {}, 0.05, 0.0 },
        { "square", 6, down, {}, 0.05, 0.0 },
    };
    // The sanitizer build runs the first case only: the others take the same path.
    for (size_t k = 0; k < (kUnderAddressSanitizer ? 1u : cases.size()); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE(juce::String(c.wave) + " " + juce::String(c.transpose));
        std::vector<float> midis;
        for (const auto midi : c.run)
            midis.push_back(midi + static_cast<float>(c.transpose));
        TempFolder temp;
        const auto take = c.glide > 0.0 ? renderGlidedRun(temp, midis, std::vector<double>(midis.size(), c.hold),
                                                          std::vector<double>(midis.size() - 1, c.glide), c.wave, c.colour)
                                        : renderSteppedRun(midis, c.hold, c.wave);
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        const int matched = matchNotes(take.notes, events, sung);
        // An octave read for a note lies away from every note of the run.
        const int away = awayFromEveryNote(take.notes, events);
        std::cout << "[ figures  ] glided run " << c.wave << " " << c.transpose << ", notes of " << c.hold << " s: " << matched
                  << "/" << take.notes.size() << " notes matched, " << sung << " sung events, " << away
                  << " away from every note\n";
        EXPECT_GE(matched * 10, static_cast<int>(take.notes.size()) * 8);
        EXPECT_LE(sung, static_cast<int>(take.notes.size()) + 1);
        EXPECT_EQ(away, 0);
    }
}

TEST(DefaultGameModels, NotesOnFormantRichVowelsStayAtTheirPitch)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // A phrase on A3, E4 and A4, legato and with gaps, some notes under vibrato, sung on vowels
    // whose first formant lifts a harmonic over the fundamental: /a/ lifts A3's third harmonic and
    // E4's second near 700 Hz, /o/ A3's second near 450 Hz.
    const std::vector<SungNote> notes {
        { 57, 0.5, 0.00, false }, { 64, 0.5, 0.00, true },  { 57, 0.6, 0.20, false }, { 64, 0.5, 0.00, false },
        { 69, 0.5, 0.00, true },  { 64, 0.4, 0.15, false }, { 57, 0.7, 0.00, true },  { 69, 0.6, 0.30, false },
    };
    struct Vowel
    {
        const char* name;
        juce::StringArray formants;
    };
    const std::vector<Vowel> vowels {
        { "a", vowelA() },
        { "o", vowelO() },
    };
    // The sanitizer build runs /a/ only: /o/ takes the same path.
    for (size_t v = 0; v < (kUnderAddressSanitizer ? 1u : vowels.size()); ++v)
        for (const int rate : { 44100, 96000 })
        {
            const auto& vowel = vowels[v];
            SCOPED_TRACE(juce::String(vowel.name) + " at " + juce::String(rate) + " Hz");
            TempFolder temp;
            const auto take = renderMelody(temp, notes, "sawtooth", 0, 50, vowel.formants, rate);
            const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), rate);
            // Every sung event lies over one sung note and must be at its pitch.
            int offPitch = 0;
            int sung = 0;
            for (const auto& e : events)
            {
                if (e.isRest)
                    continue;
                ++sung;
                const auto under = std::max_element(take.notes.begin(), take.notes.end(), [&e](const auto& a, const auto& b) {
                    const auto overlap = [&e](const KnownNote& n) {
                        return std::min<double>(e.endFrame, n.endFrame) - std::max<double>(e.startFrame, n.startFrame);
                    };
                    return overlap(a) < overlap(b);
                });
                if (std::abs(e.midiNote - under->midi) > kPitchSemitones)
                {
                    ++offPitch;
                    std::cout << "  event [" << e.startFrame << ", " << e.endFrame << ") at " << e.midiNote
                              << " over a note at " << under->midi << "\n";
                }
            }
            const int matched = countMatches(take.notes, events);
            std::cout << "[ figures  ] vowel /" << vowel.name << "/ at " << rate << " Hz: " << matched << "/"
                      << take.notes.size() << " notes matched, " << sung << " sung events, " << offPitch
                      << " away from the note under them\n";
            EXPECT_EQ(offPitch, 0);
            EXPECT_EQ(matched, static_cast<int>(take.notes.size()));
            EXPECT_LE(sung, static_cast<int>(take.notes.size()) + 1);
        }
}

// A soprano's top notes (over 1 kHz) read at their own pitch, not at the octave under it, where
// twice their period peaks as well.
TEST(DefaultGameModels, ASopranosTopNotesKeepTheirOctave)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // C6 to F6, legato and with gaps, held notes under vibrato.
    const std::vector<SungNote> notes {
        { 86, 0.6, 0.10, true },  { 88, 0.6, 0.00, true },  { 84, 0.4, 0.00, false }, { 86, 0.5, 0.15, false },
        { 89, 0.4, 0.00, false }, { 88, 0.8, 0.30, true },
    };
    struct Case
    {
        const char* wave;
        int vibratoCents;
    };
    const std::vector<Case> cases { { "sawtooth", 50 }, { "square", 35 }, { "triangle", 75 } };
    // The sanitizer build runs the first case only: the others take the same path.
    for (size_t k = 0; k < (kUnderAddressSanitizer ? 1u : cases.size()); ++k)
    {
        const auto& c = cases[k];
        SCOPED_TRACE(c.wave);
        TempFolder temp;
        const auto take = renderMelody(temp, notes, c.wave, 0, c.vibratoCents);
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        const int matched = matchNotes(take.notes, events, sung);
        int octaveLow = 0;
        for (const auto& e : events)
            for (const auto& n : take.notes)
                octaveLow += !e.isRest && e.startFrame < n.endFrame && e.endFrame > n.startFrame
                                     && std::abs(e.midiNote - (n.midi - 12.0f)) <= 1.0f ? 1 : 0;
        std::cout << "[ figures  ] top notes " << c.wave << ": " << matched << "/" << take.notes.size() << " notes matched, "
                  << sung << " sung events, " << octaveLow << " an octave low\n";
        EXPECT_EQ(octaveLow, 0);
        EXPECT_EQ(matched, static_cast<int>(take.notes.size()));
        EXPECT_EQ(sung, static_cast<int>(take.notes.size()));
    }
}

TEST(DefaultGameModels, AHallReverbAddsAtMostOneNoteAPhrase)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // Phrases of 9 to 14 notes in a long hall: legato steps up and down, short gaps, held notes
    // under vibrato and quick notes, each phrase ending on a held note whose tail rings out. Each
    // may add one note at most; long notes under vibrato with breaths between them still add more
    // (their echoes cut the held notes and ring on through the breaths), so that phrase holds its
    // figure.
    struct Phrase
    {
        const char* name;
        const char* wave;
        int transpose;
        std::vector<SungNote> notes;
        int extra = 1;
    };
    const std::vector<Phrase> phrases {
        { "legato line", "sawtooth", 0,
          { { 60, 0.45, 0.0, false }, { 62, 0.45, 0.0, false }, { 64, 0.6, 0.0, true }, { 65, 0.3, 0.0, false },
            { 67, 0.7, 0.15, true }, { 65, 0.35, 0.0, false }, { 64, 0.35, 0.0, false }, { 62, 0.45, 0.0, false },
            { 60, 1.0, 0.0, true } } },
        { "leaps and gaps", "sawtooth", -5,
          { { 57, 0.4, 0.1, false }, { 64, 0.4, 0.1, false }, { 69, 0.6, 0.0, true }, { 67, 0.3, 0.0, false },
            { 64, 0.3, 0.2, false }, { 60, 0.5, 0.0, false }, { 62, 0.25, 0.0, false }, { 64, 0.25, 0.0, false },
            { 65, 0.5, 0.1, true }, { 72, 0.5, 0.0, false }, { 69, 0.8, 0.0, true } } },
        { "quick notes", "square", -12,
          { { 62, 0.25, 0.0, false }, { 64, 0.25, 0.0, false }, { 65, 0.25, 0.0, false }, { 67, 0.5, 0.0, true },
            { 65, 0.25, 0.0, false }, { 64, 0.25, 0.0, false }, { 62, 0.5, 0.1, false }, { 69, 0.25, 0.0, false },
            { 67, 0.25, 0.0, false }, { 65, 0.25, 0.0, false }, { 64, 0.25, 0.0, false }, { 62, 0.25, 0.0, false },
            { 61, 0.25, 0.0, false }, { 62, 1.0, 0.0, true } } },
        { "held notes with breaths", "triangle", 5,
          { { 55, 0.8, 0.25, true }, { 59, 0.6, 0.0, false }, { 62, 0.9, 0.3, true }, { 60, 0.4, 0.0, false },
            { 59, 0.4, 0.0, false }, { 57, 0.8, 0.25, true }, { 62, 0.5, 0.0, false }, { 64, 0.5, 0.0, false },
            { 66, 0.6, 0.2, true }, { 67, 1.2, 0.0, true } },
          5 },
    };
    // The sanitizer build runs the first phrase only: the others take the same path.
    for (size_t k = 0; k < (kUnderAddressSanitizer ? 1u : phrases.size()); ++k)
    {
        const auto& phrase = phrases[k];
        SCOPED_TRACE(phrase.name);
        TempFolder temp;
        const auto take = renderMelody(temp, phrase.notes, phrase.wave, phrase.transpose, 50, { "reverb", "90" });
        const auto events = detector->detectNotes(take.samples.data(), static_cast<int>(take.samples.size()), kRate);
        int sung = 0;
        const int matched = matchNotes(take.notes, events, sung);
        std::cout << "[ figures  ] hall reverb, " << phrase.name << ": " << sung << " sung events for " << take.notes.size()
                  << " notes, " << matched << " matched\n";
        EXPECT_LE(sung, static_cast<int>(take.notes.size()) + phrase.extra);
    }
}

namespace
{
struct Reading
{
    int matched = 0;
    int sung = 0;
};

// The melody's take brought to a peak and shifted by an offset, read through the detector.
Reading readAt(GAMEDetector& detector, const Melody& take, float peakDb, float offset)
{
    float peak = 0.0f;
    for (const auto x : take.samples)
        peak = std::max(peak, std::abs(x));
    const float gain = std::pow(10.0f, peakDb / 20.0f) / peak;
    std::vector<float> samples(take.samples.size());
    std::transform(take.samples.begin(), take.samples.end(), samples.begin(),
                   [gain, offset](float x) { return x * gain + offset; });
    const auto events = detector.detectNotes(samples.data(), static_cast<int>(samples.size()), kRate);
    Reading r;
    r.matched = matchNotes(take.notes, events, r.sung);
    std::cout << "[ figures  ] peak " << peakDb << " dBFS, offset " << offset << ": " << r.matched << "/"
              << take.notes.size() << " notes matched, " << r.sung << " sung events\n";
    return r;
}
} // namespace

// The level a take was recorded at and an offset the interface added to it change nothing of its
// notes: the melody at -6 dBFS is the reference.
TEST(DefaultGameModels, QuietTakesAndADcOffsetKeepTheNotes)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    // A plain tone and one on /a/, whose formant lifts a harmonic over the fundamental.
    for (const auto& colour : { juce::StringArray {}, vowelA() })
    {
        SCOPED_TRACE(colour.isEmpty() ? "plain" : "on /a/");
        TempFolder temp;
        const auto take = renderMelody(temp, melody(), "sawtooth", 0, 35, colour);
        const auto reference = readAt(*detector, take, -6.0f, 0.0f);
        ASSERT_GE(reference.matched * 10, static_cast<int>(take.notes.size()) * 9);

        const struct
        {
            float peakDb;
            float offset;
        } cases[] = { { -20.0f, 0.0f }, { -30.0f, 0.0f }, { -40.0f, 0.0f }, { -50.0f, 0.0f },
                      { -6.0f, 0.1f },  { -6.0f, 0.3f } };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(juce::String(c.peakDb) + " dBFS, offset " + juce::String(c.offset));
            const auto r = readAt(*detector, take, c.peakDb, c.offset);
            EXPECT_EQ(r.matched, reference.matched);
            EXPECT_EQ(r.sung, reference.sung);
        }
    }
}

// Under noise the band at a fraction of the voice's pitch holds noise, which is no fundamental:
// held notes and a melody under pink and white noise keep their pitch and their count.
TEST(DefaultGameModels, NotesUnderNoiseKeepTheirPitch)
{
    HOST_TOOLS_REQUIRED();
    analysis_test::redirectLogOnce();
    const auto detector = loadDefaultGame();
    ASSERT_NE(detector, nullptr);

    const std::vector<SungNote> held {
        { 55, 3.0, 0.3, true }, { 59, 3.5, 0.3, true }, { 62, 3.0, 0.0, true }, { 60, 3.5, 0.3, true },
    };
    struct Phrase
    {
        const char* name;
        const std::vector<SungNote>& notes;
    };
    const std::vector<Phrase> phrases { { "held notes", held }, { "melody", melody() } };
    for (const auto& phrase : phrases)
    {
        TempFolder temp;
        const auto take = renderMelody(temp, phrase.notes, "sawtooth", 0);
        double power = 0.0;
        int sounding = 0;
        for (const auto x : take.samples)
            if (std::abs(x) > 1e-4f)
            {
                power += static_cast<double>(x) * x;
                ++sounding;
            }
        power /= std::max(sounding, 1);
        for (const char* colour : { "pinknoise", "whitenoise" })
        {
            const auto noiseFile = temp.file("noise.f32");
            juce::StringArray args { "sox", "-R", "-n", "-r", juce::String(kRate), "-c", "1" };
            args.addArray(rawFloatOutput);
            args.add(noiseFile.getFullPathName());
            args.addArray({ "synth", juce::String(static_cast<double>(take.samples.size()) / kRate + 0.1, 3), colour });
            ASSERT_TRUE(runTool(args));
            const auto noise = readRawFloats(noiseFile);
            ASSERT_GE(noise.size(), take.samples.size());
            double noisePower = 0.0;
            for (size_t i = 0; i < take.samples.size(); ++i)
                noisePower += static_cast<double>(noise[i]) * noise[i];
            noisePower /= static_cast<double>(take.samples.size());

            for (const double snr : { 20.0, 10.0 })
            {
                SCOPED_TRACE(juce::String(phrase.name) + " under " + colour + " at " + juce::String(snr) + " dB");
                const auto scale = static_cast<float>(std::sqrt(power / noisePower / std::pow(10.0, snr / 10.0)));
                std::vector<float> samples(take.samples.size());
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = take.samples[i] + scale * noise[i];
                const auto events = detector->detectNotes(samples.data(), static_cast<int>(samples.size()), kRate);
                int sung = 0;
                const int matched = matchNotes(take.notes, events, sung);
                const int away = awayFromEveryNote(take.notes, events);
                std::cout << "[ figures  ] " << phrase.name << " under " << colour << " at " << snr << " dB: " << matched
                          << "/" << take.notes.size() << " notes matched, " << sung << " sung events, " << away
                          << " away from every sung pitch\n";
                EXPECT_EQ(away, 0);
                EXPECT_LE(sung, static_cast<int>(take.notes.size()) + 1);
                EXPECT_GE(matched * 10, static_cast<int>(take.notes.size()) * 9);
            }
        }
    }
}
