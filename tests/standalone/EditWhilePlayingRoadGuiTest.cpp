// Edits while playing through the real program, on the test's display and a JACK dummy server at
// 48 kHz: open a 48 kHz stereo take, move one note an octave down and another three semitones
// down, export, Home, Space, and a second or so in click a note, Up, Up, click another, Down.
// Both JACK outputs are recorded to the end of the take: neither may be louder than the program's
// own renders (the exports made before and after) or hold noise, which no 10 ms of those renders
// comes near, nor sounding blocks repeated for more than a few cycles (a port no longer fed), nor
// sound where the take is quiet, nor a non-finite sample. A render swapped in mid-play may click
// once, well below that noise. VOCALITH_EDIT_WHILE_PLAYING_RUNS repeats the playing and editing.
//
// For runs by hand, more of the same (CI keeps the defaults): _SERVER_RATE and _PERIOD set the
// server's rate and period; _TAKE=voice opens a livelier take of about 25 s instead of the tone;
// _CHANNELS=1 a mono take; _KEYS=overlap presses each key only once the render of the one before
// shows, so that every edit lands while a render runs, and _NUDGES the keys per note (2).

#include "engine/JackTestSupport.h"
#include "standalone/ProgramOnJack.h"
#include "standalone/RoadSteps.h"
#include "support/Gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <optional>
#include <vector>

using namespace road_test;

namespace
{
int setting(const char* name, int fallback)
{
    const auto value = juce::SystemStats::getEnvironmentVariable(juce::String("VOCALITH_EDIT_WHILE_PLAYING_") + name, {});
    return value.isNotEmpty() ? value.getIntValue() : fallback;
}

juce::String textSetting(const char* name)
{
    return juce::SystemStats::getEnvironmentVariable(juce::String("VOCALITH_EDIT_WHILE_PLAYING_") + name, {});
}

constexpr int kTakeRate = 48000;
const int kDeviceRate = setting("SERVER_RATE", 48000);
const int kBlock = setting("PERIOD", 256);
const int kChannels = std::clamp(setting("CHANNELS", 2), 1, 2);

// Makes one part of a take with sox from nothing but `effects`, at the take's rate and channels,
// and adds it to the sox command that joins the parts.
void addPart(juce::StringArray& concat, const juce::File& file, const juce::StringArray& effects)
{
    juce::StringArray command { "sox", "-n", "-r", juce::String(kTakeRate), "-c", juce::String(kChannels), "-b", "16",
                                file.getFullPathName() };
    command.addArray(effects);
    EXPECT_EQ(io_test::runTool(command).exitCode, 0) << command.joinIntoString(" ");
    concat.add(file.getFullPathName());
}

// Eleven notes of a harmonic tone between A3 and E4, 0.5 s each with 0.2 s between them, after
// 0.3 s of silence, stereo at 48 kHz: about 8 seconds.
Take makeStereoTake(const TemporaryFolder& folder)
{
    Take take;
    take.midi = { 57, 60, 64, 62, 59, 57, 60, 62, 64, 60, 57 };
    take.file = folder / "take48.wav";
    juce::StringArray concat { "sox" };
    const auto part = [&](const juce::String& name, const juce::StringArray& effects) {
        addPart(concat, folder / ("part48-" + name + ".wav"), effects);
    };
    part("lead", { "trim", "0", "0.3" });
    for (size_t i = 0; i < take.midi.size(); ++i)
    {
        const double hz = 440.0 * std::exp2((take.midi[i] - 69) / 12.0);
        part(juce::String((int) i), { "synth", "0.5", "sawtooth", juce::String(hz, 3), "vol", "0.3", "lowpass", "3000",
                                      "fade", "0.01", "0.5", "0.01" });
        part(juce::String((int) i) + "-gap", { "trim", "0", "0.2" });
    }
    concat.add(take.file.getFullPathName());
    EXPECT_EQ(io_test::runTool(concat).exitCode, 0);
    return take;
}

// A longer, livelier take: 36 notes of a voiced tone with two formants, 0.3 to 0.8 s each with
// 0.06 to 0.21 s between them, at pitches over most of an octave, under a faint breath of
// pink noise, after 0.3 s of silence, at 48 kHz: about 25 seconds, so that a render spans more.
Take makeVoiceTake(const TemporaryFolder& folder)
{
    Take take;
    take.file = folder / "voice48.wav";
    const auto tone = folder / "voice-tone.wav";
    juce::StringArray concat { "sox" };
    const auto part = [&](const juce::String& name, const juce::StringArray& effects) {
        addPart(concat, folder / ("voice-" + name + ".wav"), effects);
    };
    part("lead", { "trim", "0", "0.3" });
    take.midi.clear();
    for (int i = 0; i < 36; ++i)
    {
        const int midi = 55 + (i * 5) % 9;
        take.midi.push_back(midi);
        const auto length = juce::String(0.3 + 0.1 * ((i * 5) % 6), 2);
        const double hz = 440.0 * std::exp2((midi - 69) / 12.0);
        part(juce::String(i), { "synth", length, "sawtooth", juce::String(hz, 3), "vol", "0.3", "lowpass", "3500",
                                "equalizer", "700", "2q", "6", "equalizer", "1200", "2q", "4", "norm", "-4", "fade",
                                "0.02", length, "0.03" });
        part(juce::String(i) + "-gap", { "trim", "0", juce::String(0.06 + 0.05 * ((i * 3) % 4), 2) });
    }
    concat.add(tone.getFullPathName());
    EXPECT_EQ(io_test::runTool(concat).exitCode, 0);
    const auto seconds = io_test::soxi(tone, "-D");
    const auto breath = folder / "voice-breath.wav";
    EXPECT_EQ(io_test::runTool({ "sox", "-n", "-r", juce::String(kTakeRate), "-c", juce::String(kChannels), "-b", "16",
                                 breath.getFullPathName(), "synth", seconds, "pinknoise", "vol", "0.004" }).exitCode, 0);
    EXPECT_EQ(io_test::runTool({ "sox", "-m", tone.getFullPathName(), breath.getFullPathName(), take.file.getFullPathName() })
                  .exitCode, 0);
    return take;
}

double takeSeconds(const juce::File& file)
{
    return io_test::soxi(file, "-D").getDoubleValue();
}

// A note's blue in the roll.
bool noteBlue(const juce::Image& image, int x, int y)
{
    const auto c = image.getPixelAt(x, y);
    return c.getBlue() > 180 && c.getRed() < 80 && c.getGreen() < 120;
}

// The notes the roll shows: boxes of its blue, left to right.
std::vector<juce::Rectangle<int>> noteBoxes(const juce::Image& image)
{
    const auto area = rollArea(image).withWidth(image.getWidth() - 80);
    const auto blue = [&](int x, int y) { return noteBlue(image, x, y); };
    std::vector<juce::Rectangle<int>> boxes;
    for (int x = area.getX(); x < area.getRight(); x += 2)
        for (int y = area.getY(); y < area.getBottom(); y += 2)
        {
            if (!blue(x, y) || std::any_of(boxes.begin(), boxes.end(), [&](const auto& b) { return b.expanded(3).contains(x, y); }))
                continue;
            int right = x, bottom = y;
            while (right + 1 < area.getRight() && blue(right + 1, y))
                ++right;
            while (bottom + 1 < area.getBottom() && blue(x + (right - x) / 2, bottom + 1))
                ++bottom;
            if (right - x > 10 && bottom - y > 10)
                boxes.emplace_back(x, y, right - x + 1, bottom - y + 1);
        }
    std::sort(boxes.begin(), boxes.end(), [](const auto& a, const auto& b) { return a.getX() < b.getX(); });
    return boxes;
}

// The loudest sample, and per 10 ms the second difference's RMS: what noise has much of and a
// voice below 3 kHz little.
struct Loudness
{
    float peak = 0.0f;
    float roughness = 0.0f; // the largest
    std::size_t roughestAt = 0;
    std::vector<float> windows;
    int roughWindows(float limit) const
    {
        return (int) std::count_if(windows.begin(), windows.end(), [limit](float w) { return w > limit; });
    }
};

Loudness loudness(const std::vector<float>& x, int rate)
{
    Loudness l;
    const auto window = static_cast<std::size_t>(rate / 100);
    for (std::size_t start = 0; start + window + 2 <= x.size(); start += window)
    {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i)
        {
            const double d = (double) x[i + 2] - 2.0 * x[i + 1] + x[i];
            sum += d * d;
        }
        const auto rms = static_cast<float>(std::sqrt(sum / (double) window));
        l.windows.push_back(rms);
        if (rms > l.roughness)
        {
            l.roughness = rms;
            l.roughestAt = start;
        }
    }
    for (const float v : x)
        l.peak = std::max(l.peak, std::abs(v));
    return l;
}

// The most sounding blocks of the device's size in a row that repeat the one before them.
int longestRepeat(const std::vector<float>& x)
{
    int longest = 0, run = 0;
    for (std::size_t b = kBlock; b + kBlock <= x.size(); b += kBlock)
    {
        const auto from = x.begin() + (long) b;
        const bool sounding = std::any_of(from, from + kBlock, [](float v) { return v != 0.0f; });
        run = sounding && std::equal(from, from + kBlock, from - kBlock) ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

int nonFinite(const std::vector<float>& x)
{
    return (int) std::count_if(x.begin(), x.end(), [](float v) { return !std::isfinite(v); });
}

// The RMS of each 10 ms of x.
std::vector<float> windowLevels(const std::vector<float>& x, int rate)
{
    const auto window = static_cast<std::size_t>(rate / 100);
    std::vector<float> levels;
    for (std::size_t start = 0; start + window <= x.size(); start += window)
    {
        double sum = 0.0;
        for (std::size_t i = start; i < start + window; ++i)
            sum += (double) x[i] * x[i];
        levels.push_back((float) std::sqrt(sum / (double) window));
    }
    return levels;
}

// Seconds to the first sample louder than 0.05 (the take's first note; its lead is silent).
std::optional<double> firstSound(const std::vector<float>& x, int rate)
{
    const auto it = std::find_if(x.begin(), x.end(), [](float v) { return std::abs(v) > 0.05f; });
    return it != x.end() ? std::optional<double>((double) (it - x.begin()) / rate) : std::nullopt;
}

// The played 10 ms windows louder than 0.05 where every export stays under 0.01 for 30 ms
// around: the gaps between the notes, the lead and what follows the end. A voice's renders keep
// those gaps quiet, a stale or freed buffer played there does not. The playback is placed on the
// exports by the first note's onset.
int loudWhereTheTakeIsQuiet(const std::vector<float>& played, const std::vector<std::vector<float>>& exports)
{
    const auto playedStart = firstSound(played, kDeviceRate), takeStart = firstSound(exports.front(), kRate);
    if (!playedStart || !takeStart)
        return 0;
    const double offset = *playedStart - *takeStart;
    std::vector<std::vector<float>> levels;
    for (const auto& e : exports)
        levels.push_back(windowLevels(e, kRate));
    const auto quiet = [&](double t) {
        for (const auto& l : levels)
            for (auto w = (long) std::floor((t - 0.03) * 100.0); w <= (long) std::floor((t + 0.04) * 100.0); ++w)
                if (w >= 0 && w < (long) l.size() && l[(std::size_t) w] >= 0.01f)
                    return false;
        return true;
    };
    const auto playedLevels = windowLevels(played, kDeviceRate);
    int loud = 0;
    for (std::size_t w = 0; w < playedLevels.size(); ++w)
        if (playedLevels[w] > 0.05f && quiet((double) w / 100.0 - offset))
            ++loud;
    return loud;
}

class EditWhilePlaying : public ProgramOnJack
{
protected:
    EditWhilePlaying() : ProgramOnJack(kDeviceRate, kBlock) {}

    void clickNote(const juce::Rectangle<int>& box) const
    {
        program.click(program.main(), box.getCentreX(), box.getCentreY());
    }

    // Waits for a nudge's history step and the end of its render; with the box of the note
    // nudged, first for the note to leave it (on a loaded machine the keys can still be on their
    // way, and the render they start not begun).
    void waitForRender(std::optional<juce::Rectangle<int>> nudged = std::nullopt) const
    {
        ASSERT_TRUE(program.waitForScreen(
            [&](const juce::Image& now) {
                return undoEnabled(now) && !renderProgressShown(now)
                       && (!nudged || !noteBlue(now, nudged->getCentreX(), nudged->getCentreY()));
            },
            120000))
            << "the nudge was not taken or its render does not end";
    }

    // Presses keys one after another; with overlap, each once the render of the one before shows.
    void pressKeys(const juce::StringArray& names) const
    {
        if (textSetting("KEYS") != "overlap")
            return program.keys(names);
        for (const auto& name : names)
        {
            program.keys({ name });
            program.waitForScreen([](const juce::Image& now) { return renderProgressShown(now); }, 10000);
        }
    }

    Take take = textSetting("TAKE") == "voice" ? makeVoiceTake(work) : makeStereoTake(work);
    RoadSteps steps { program, take };
};
} // namespace

TEST_F(EditWhilePlaying, BothOutputsCarryOnlyWhatTheRendersHold)
{
    const int runs = std::max(1, juce::SystemStats::getEnvironmentVariable("VOCALITH_EDIT_WHILE_PLAYING_RUNS", "1").getIntValue());
    ASSERT_TRUE(program.start());
    ASSERT_TRUE(program.waitForMainWindow()) << program.logText();
    steps.shotPrefix = "edit-while-playing-";
    ASSERT_NO_FATAL_FAILURE(steps.openTake("FCPE"));

    auto boxes = noteBoxes(program.capture());
    ASSERT_GE(boxes.size(), 6u) << "notes found on screen";

    // One note an octave down, another three semitones down.
    clickNote(boxes[1]);
    program.keys({ "shift+Down" });
    ASSERT_NO_FATAL_FAILURE(waitForRender(boxes[1]));
    clickNote(boxes[3]);
    program.keys({ "Down", "Down", "Down" });
    ASSERT_NO_FATAL_FAILURE(waitForRender(boxes[3]));
    const auto firstExport = work / "first.wav";
    ASSERT_NO_FATAL_FAILURE(steps.exportAudio(firstExport));
    const auto exported = monoSamples(firstExport);
    const auto reference = loudness(exported, kRate);

    const double seconds = takeSeconds(take.file);
    ASSERT_GT(seconds, 1.0);
    const int nudges = std::max(1, setting("NUDGES", 2));
    std::cout << "server " << kDeviceRate << " Hz, period " << kBlock << ", take " << seconds << " s, " << kChannels
              << " channel(s), keys " << (textSetting("KEYS").isEmpty() ? "plain" : textSetting("KEYS")) << ", nudges "
              << nudges << std::endl;
    jack_test::Recorder recorder(seconds + 4.0, kDeviceRate);
    ASSERT_TRUE(recorder.isOpen()) << jack.log();
    ASSERT_TRUE(recorder.connectTo("Vocalith")) << "the program has no JACK output ports";

    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        program.focusMain();
        program.keys({ "Home" });
        // Home also brings the roll back to the take's start, where the notes to click are.
        if (!program.waitForScreen([&](const juce::Image& now) { return (boxes = noteBoxes(now)).size() >= 6; }, 30000))
        {
            program.picture("edit-while-playing-notes-missing-" + juce::String(run), false);
            FAIL() << boxes.size() << " notes on screen (see edit-while-playing-notes-missing-" << run << ".png)";
        }
        recorder.start();
        program.keys({ "space" });
        // Half a second to 2.25 s in, a quarter second later each run, so that the renders land
        // at other moments of the playback: click a note, Up, Up, click another, Down. An odd run
        // takes back the edits of the run before it, so the notes stay on screen.
        const auto editAt = (std::size_t) (kDeviceRate / 4 * (2 + run % 8));
        ASSERT_TRUE(waitFor([&] { return recorder.size() > editAt; }, 20000)) << "nothing plays";
        const auto pair = (std::size_t) (run / 2 % 3);
        const bool back = run % 2 == 1;
        clickNote(boxes[(pair + 5) % boxes.size()]);
        juce::StringArray first, second;
        for (int i = 0; i < nudges; ++i)
            first.add(back ? "Down" : "Up");
        for (int i = 0; i < nudges / 2; ++i)
            second.add(back ? "Up" : "Down");
        pressKeys(first);
        clickNote(boxes[(pair + 7) % boxes.size()]);
        pressKeys(second);
        // Playback ends at the end of the take; the recording goes on a little after it.
        ASSERT_TRUE(waitFor([&] { return recorder.size() > (std::size_t) ((seconds + 1.5) * kDeviceRate); }, 120000));
        recorder.stopRecording();
        ASSERT_NO_FATAL_FAILURE(waitForRender());

        const auto left = recorder.take(0), right = recorder.take(1);
        // Each output on its own: under load the recorder can read a port while the next cycle
        // writes it, so the two are not compared sample for sample.
        const auto playedLeft = loudness(left, kDeviceRate), playedRight = loudness(right, kDeviceRate);
        const auto& played = playedLeft.roughness >= playedRight.roughness ? playedLeft : playedRight;
        const auto after = work / ("after-" + juce::String(run) + ".wav");
        ASSERT_NO_FATAL_FAILURE(steps.exportAudio(after));
        const auto afterSamples = monoSamples(after);
        const auto final = loudness(afterSamples, kRate);
        const float peak = std::max(reference.peak, final.peak);
        const float rough = std::max(reference.roughness, final.roughness);
        EXPECT_LE(std::max(playedLeft.peak, playedRight.peak), 1.5f * peak) << "played peak " << played.peak << ", exports " << peak;
        // A port its client stops feeding repeats its last block. One late cycle on a loaded
        // machine without real-time scheduling repeats one; a stuck output goes on repeating.
        EXPECT_LT(std::max(longestRepeat(left), longestRepeat(right)), 4) << "blocks repeated in a row";
        EXPECT_EQ(nonFinite(left) + nonFinite(right), 0) << "non-finite samples played";
        const std::vector<std::vector<float>> renders { exported, afterSamples };
        EXPECT_EQ(loudWhereTheTakeIsQuiet(left, renders), 0) << "left output sounds where the take is quiet";
        EXPECT_EQ(loudWhereTheTakeIsQuiet(right, renders), 0) << "right output sounds where the take is quiet";
        const float limit = std::max(0.1f, 4.0f * rough);
        EXPECT_EQ(playedLeft.roughWindows(limit) + playedRight.roughWindows(limit), 0)
            << "played roughness " << played.roughness << " at " << (double) played.roughestAt / kDeviceRate
            << " s, exports " << rough;
        RecordProperty("run" + std::to_string(run), "peak " + std::to_string(played.peak) + " rough "
                                                        + std::to_string(played.roughness) + " exports "
                                                        + std::to_string(peak) + "/" + std::to_string(rough));
        std::cout << "run " << run << ": peak " << played.peak << " rough " << played.roughness << " at "
                  << (double) played.roughestAt / kDeviceRate << " s; exports peak " << peak << " rough " << rough
                  << std::endl;
        if (HasFailure())
        {
            juce::AudioBuffer<float> buffer(2, (int) left.size());
            buffer.copyFrom(0, 0, left.data(), (int) left.size());
            buffer.copyFrom(1, 0, right.data(), (int) right.size());
            io_test::makeWithSox(buffer, kDeviceRate, gallery::folder().getChildFile("edit-while-playing-" + juce::String(run) + ".wav"));
            break;
        }
    }
    // The edits are not saved: the program asks, and is told not to.
    ASSERT_NO_FATAL_FAILURE(quitProgram());
}
