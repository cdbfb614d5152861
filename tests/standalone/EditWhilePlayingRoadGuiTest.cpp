// Edits while playing through the real program, on the test's display and a JACK dummy server at
// 48 kHz: open a 48 kHz stereo take, move one note an octave down and another three semitones
// down, export, Home, Space, and a second or so in click a note, Up, Up, click another, Down.
// Both JACK outputs are recorded to the end of the take: neither may be louder than the program's
// own renders (the exports made before and after) or hold noise, which no 10 ms of those renders
// comes near, nor sounding blocks repeated for more than a few cycles (a port no longer fed). A
// render swapped in mid-play may click once, well below that noise.

#include "engine/JackTestSupport.h"
#include "standalone/ProgramOnJack.h"
#include "standalone/RoadSteps.h"
#include "support/Gallery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

using namespace road_test;

namespace
{
constexpr int kDeviceRate = 48000;
constexpr int kBlock = 256;

// Eleven notes of a harmonic tone between A3 and E4, 0.5 s each with 0.2 s between them, after
// 0.3 s of silence, stereo at 48 kHz: about 8 seconds.
Take makeStereoTake(const TemporaryFolder& folder)
{
    Take take;
    take.midi = { 57, 60, 64, 62, 59, 57, 60, 62, 64, 60, 57 };
    take.file = folder / "take48.wav";
    juce::StringArray concat { "sox" };
    const auto part = [&](const juce::String& name, const juce::StringArray& effects) {
        const auto file = folder / ("part48-" + name + ".wav");
        juce::StringArray command { "sox", "-n", "-r", juce::String(kDeviceRate), "-c", "2", "-b", "16",
                                    file.getFullPathName() };
        command.addArray(effects);
        EXPECT_EQ(io_test::runTool(command).exitCode, 0) << command.joinIntoString(" ");
        concat.add(file.getFullPathName());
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

// The notes the roll shows: boxes of its blue, left to right.
std::vector<juce::Rectangle<int>> noteBoxes(const juce::Image& image)
{
    const auto area = rollArea(image).withWidth(image.getWidth() - 80);
    const auto blue = [&](int x, int y) {
        const auto c = image.getPixelAt(x, y);
        return c.getBlue() > 180 && c.getRed() < 80 && c.getGreen() < 120;
    };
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

class EditWhilePlaying : public ProgramOnJack
{
protected:
    EditWhilePlaying() : ProgramOnJack(kDeviceRate, kBlock) {}

    void clickNote(const juce::Rectangle<int>& box) const
    {
        program.click(program.main(), box.getCentreX(), box.getCentreY());
    }

    // Waits for a nudge's history step and the end of its render.
    void waitForRender() const
    {
        ASSERT_TRUE(program.waitForScreen([](const juce::Image& now) { return undoEnabled(now) && !renderProgressShown(now); },
                                          120000))
            << "the render does not end";
    }

    Take take = makeStereoTake(work);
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
    ASSERT_NO_FATAL_FAILURE(waitForRender());
    clickNote(boxes[3]);
    program.keys({ "Down", "Down", "Down" });
    ASSERT_NO_FATAL_FAILURE(waitForRender());
    const auto firstExport = work / "first.wav";
    ASSERT_NO_FATAL_FAILURE(steps.exportAudio(firstExport));
    const auto exported = monoSamples(firstExport);
    const auto reference = loudness(exported, kRate);

    jack_test::Recorder recorder(12.0, kDeviceRate);
    ASSERT_TRUE(recorder.isOpen());
    ASSERT_TRUE(recorder.connectTo("Vocalith")) << "the program has no JACK output ports";

    for (int run = 0; run < runs; ++run)
    {
        SCOPED_TRACE("run " + std::to_string(run));
        boxes = noteBoxes(program.capture());
        ASSERT_GE(boxes.size(), 6u);
        program.focusMain();
        program.keys({ "Home" });
        recorder.start();
        program.keys({ "space" });
        // Half a second to two seconds in, so that the renders land at other moments of the
        // playback each run: click a note, Up, Up, click another, Down.
        const auto editAt = (std::size_t) (kDeviceRate / 2 * (1 + run % 4));
        ASSERT_TRUE(waitFor([&] { return recorder.size() > editAt; }, 20000)) << "nothing plays";
        const auto a = boxes[(std::size_t) (run % 3 + 5) % boxes.size()];
        const auto b = boxes[(std::size_t) (run % 3 + 7) % boxes.size()];
        clickNote(a);
        program.keys({ "Up", "Up" });
        clickNote(b);
        program.keys({ "Down" });
        // Playback ends at the end of the take; the recording goes on a little after it.
        ASSERT_TRUE(waitFor([&] { return recorder.size() > (std::size_t) (9.5 * kDeviceRate); }, 60000));
        recorder.stopRecording();
        ASSERT_NO_FATAL_FAILURE(waitForRender());

        const auto left = recorder.take(0), right = recorder.take(1);
        // Each output on its own: under load the recorder can read a port while the next cycle
        // writes it, so the two are not compared sample for sample.
        const auto playedLeft = loudness(left, kDeviceRate), playedRight = loudness(right, kDeviceRate);
        const auto& played = playedLeft.roughness >= playedRight.roughness ? playedLeft : playedRight;
        const auto after = work / ("after-" + juce::String(run) + ".wav");
        ASSERT_NO_FATAL_FAILURE(steps.exportAudio(after));
        const auto final = loudness(monoSamples(after), kRate);
        const float peak = std::max(reference.peak, final.peak);
        const float rough = std::max(reference.roughness, final.roughness);
        EXPECT_LE(std::max(playedLeft.peak, playedRight.peak), 1.5f * peak) << "played peak " << played.peak << ", exports " << peak;
        // A port its client stops feeding repeats its last block. One late cycle on a loaded
        // machine without real-time scheduling repeats one; a stuck output goes on repeating.
        EXPECT_LT(std::max(longestRepeat(left), longestRepeat(right)), 4) << "blocks repeated in a row";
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
}
