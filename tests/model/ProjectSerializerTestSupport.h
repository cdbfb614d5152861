// Builders and comparisons shared by the project file and archive tests.
#pragma once

#include "model/Project.h"
#include "model/ProjectSerializer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>

namespace serializer_test
{
// A locale with a decimal comma, under the C runtime's own name for it.
#if JUCE_WINDOWS
constexpr const char* germanLocaleName = "German_Germany.1252";
#else
constexpr const char* germanLocaleName = "de_DE.UTF-8"; // scripts/setup.sh generates it
#endif

// Paths start from VOCALITH_SOURCE_DIR, a macro the build has to define, so the tests find their
// data whatever directory they are run from. Nothing here checks that the file exists.
inline juce::File dataFile(const char* name)
{
    return juce::File(VOCALITH_SOURCE_DIR).getChildFile("tests/model/data").getChildFile(name);
}

// The length goes to the string constructor explicitly, so zero bytes inside a binary archive are
// kept and do not end the string early.
inline std::string readBytes(const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData(block);
    return std::string(static_cast<const char*>(block.getData()), block.getSize());
}

// EXPECT_TRUE does not stop the test: after a failed write the failure is recorded and the caller
// still gets the block, with whatever was put into it.
inline juce::MemoryBlock archiveOf(const Project& project)
{
    juce::MemoryBlock block;
    EXPECT_TRUE(ProjectSerializer::toBinaryArchive(project, block));
    return block;
}

// A project that a reader must leave alone: any change to it shows a half-applied read.
inline Project sentinelProject()
{
    Project p;
    p.name = "sentinel";
    p.timelineTempoBpm = 77.0;
    p.audioData.f0 = { 100.0f, 200.0f };
    p.audioData.basePitch = { 1.0f, 2.0f };
    p.audioData.deltaPitch = { 0.5f, 0.25f };
    p.audioData.waveform.setSize(1, 3);
    // setSize does not zero new memory by default, so the buffer is cleared first; the samples are
    // then exactly 0, 0.5, 0.
    p.audioData.waveform.clear();
    p.audioData.waveform.setSample(0, 1, 0.5f);
    p.notes.emplace_back(3, 9, 61.0f);
    p.assignMissingNoteIds();
    return p;
}

// The literals repeat those in sentinelProject, so a value changed there has to be changed here
// too. A failed ASSERT leaves this function only; the calling test carries on.
inline void expectSentinel(const Project& p)
{
    EXPECT_EQ(p.name, "sentinel");
    EXPECT_EQ(p.timelineTempoBpm, 77.0);
    EXPECT_EQ(p.audioData.f0, (std::vector<float>{ 100.0f, 200.0f }));
    EXPECT_EQ(p.audioData.basePitch, (std::vector<float>{ 1.0f, 2.0f }));
    // Fatal, unlike the checks above, because sample 1 is read next and a shorter buffer would be
    // read out of range.
    ASSERT_EQ(p.audioData.waveform.getNumSamples(), 3);
    EXPECT_EQ(p.audioData.waveform.getSample(0, 1), 0.5f);
    // The size has to be settled before notes[0] is touched; an empty list must end the check
    // here.
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes[0].startFrame, 3);
}

// Shape first, then raw bytes channel by channel. Comparing bits means 0.0f and -0.0f differ,
// while a NaN equals a NaN with the same bits, which == would deny.
inline bool sameBuffer(const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    // This must come before the loop, which uses the counts of a to read from b as well.
    if (a.getNumChannels() != b.getNumChannels() || a.getNumSamples() != b.getNumSamples())
        return false;
    // The sample count is tested before memcmp so that an empty buffer's channel pointers are not
    // handed to it.
    for (int c = 0; c < a.getNumChannels(); ++c)
        if (a.getNumSamples() > 0
            && std::memcmp(a.getReadPointer(c), b.getReadPointer(c), sizeof(float) * static_cast<size_t>(a.getNumSamples())) != 0)
            return false;
    return true;
}

// Both sides go through toBuffer and then the overload above, so the result depends on the samples
// and the channel layout, not on how the blocks hold them.
inline bool sameBuffer(const SampleBlocks& a, const SampleBlocks& b)
{
    return sameBuffer(a.toBuffer(), b.toBuffer());
}

// Bitwise, so that -0.0 and NaN payloads count too.
inline bool sameFloats(const std::vector<float>& a, const std::vector<float>& b)
{
    // The sizes are compared first because memcmp reads a.size() floats from both sides. Two empty
    // vectors are equal without calling memcmp, as data() may then be null.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

// Rows are compared one by one, so they may differ in length from each other; a length mismatch
// between matching rows is caught by sameFloats. The outer size check keeps b[i] in range.
inline bool sameMel(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (!sameFloats(a[i], b[i]))
            return false;
    return true;
}

// Within what float text of `decimals` digits keeps.
inline void expectNear(const std::vector<float>& expected, const std::vector<float>& actual, int decimals, const char* what)
{
    ASSERT_EQ(expected.size(), actual.size()) << what;
    // Half a unit in the last written digit, the most that rounding to text can move a value: with
    // 4 decimals this is 0.00005.
    const double step = 0.5 * std::pow(10.0, -decimals);
    // Besides the rounding step, the tolerance grows with the value to cover float precision. With
    // 4 decimals, an expected 900 allows 0.00005 + 0.0009 + 0.0000001, and an expected 0 just over
    // 0.00005. The first mismatch ends the loop, so a bad curve gives one message rather than
    // thousands.
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], step + 1.0e-6 * std::abs(expected[i]) + 1.0e-7) << what << " #" << i;
}

// Compares bits for the same reason as sameFloats: == would take -0.0f for 0.0f and reject a NaN
// that came back unchanged.
inline bool sameFloat(float a, float b)
{
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// Every stored member, compared exactly; note ids, the modified flag, the project file and the
// dirty state are memory-only and left out.
inline void expectSameProject(const Project& e, const Project& a)
{
    // Here e is the expected project and a the actual one. A member newly added to the stored
    // format needs its own line in this function, or a loss of it goes unnoticed.
    EXPECT_EQ(a.name, e.name);
    EXPECT_EQ(a.audioFile, e.audioFile);
    EXPECT_EQ(a.audioSha256, e.audioSha256);
    EXPECT_TRUE(sameFloat(a.globalPitchOffset, e.globalPitchOffset));
    EXPECT_TRUE(sameFloat(a.formantShift, e.formantShift));
    // RandomProjects::project sets volume to -0.0f in about one project of five, and only a
    // bitwise check notices if the sign is lost.
    EXPECT_TRUE(sameFloat(a.volume, e.volume));
    EXPECT_EQ(a.loopRangeStart, e.loopRangeStart);
    EXPECT_EQ(a.loopRangeEnd, e.loopRangeEnd);
    EXPECT_EQ(a.loopEnabled, e.loopEnabled);
    EXPECT_EQ(a.scaleMode, e.scaleMode);
    EXPECT_EQ(a.scaleRootNote, e.scaleRootNote);
    EXPECT_EQ(a.pitchReferenceHz, e.pitchReferenceHz);
    EXPECT_EQ(a.showScaleColors, e.showScaleColors);
    EXPECT_EQ(a.snapToSemitones, e.snapToSemitones);
    EXPECT_EQ(a.doubleClickSnapMode, e.doubleClickSnapMode);
    EXPECT_EQ(a.timelineDisplayMode, e.timelineDisplayMode);
    EXPECT_EQ(a.timelineBeatNumerator, e.timelineBeatNumerator);
    EXPECT_EQ(a.timelineBeatDenominator, e.timelineBeatDenominator);
    // Doubles are compared with plain equality, with no tolerance. Random projects can pass
    // because their tempo comes from decimal(), which draws values that survive the number text.
    EXPECT_EQ(a.timelineTempoBpm, e.timelineTempoBpm);
    EXPECT_EQ(a.timelineGridDivision, e.timelineGridDivision);
    EXPECT_EQ(a.timelineSnapCycle, e.timelineSnapCycle);

    const auto& ea = e.audioData;
    const auto& aa = a.audioData;
    EXPECT_TRUE(sameBuffer(aa.waveform, ea.waveform));
    EXPECT_TRUE(sameBuffer(aa.originalWaveform, ea.originalWaveform));
    EXPECT_EQ(aa.sampleRate, ea.sampleRate);
    EXPECT_EQ(aa.timelineOffsetSeconds, ea.timelineOffsetSeconds);
    EXPECT_EQ(aa.playbackRegionRanges, ea.playbackRegionRanges);
    EXPECT_TRUE(sameMel(aa.melSpectrogram, ea.melSpectrogram));
    EXPECT_TRUE(sameFloats(aa.f0, ea.f0));
    EXPECT_TRUE(sameFloats(aa.baseF0, ea.baseF0));
    EXPECT_TRUE(sameFloats(aa.basePitch, ea.basePitch));
    EXPECT_TRUE(sameFloats(aa.deltaPitch, ea.deltaPitch));
    EXPECT_EQ(aa.voicedMask, ea.voicedMask);
    EXPECT_EQ(aa.vadMask, ea.vadMask);
    EXPECT_EQ(aa.segmentChunkRanges, ea.segmentChunkRanges);
    // A fatal check, since the loop below indexes both lists by the expected count; the event
    // lists inside each chunk get the same treatment.
    ASSERT_EQ(aa.segmentDebugChunks.size(), ea.segmentDebugChunks.size());
    for (size_t c = 0; c < ea.segmentDebugChunks.size(); ++c)
    {
        const auto& ec = ea.segmentDebugChunks[c];
        const auto& ac = aa.segmentDebugChunks[c];
        EXPECT_EQ(ac.chunkIndex, ec.chunkIndex);
        EXPECT_EQ(ac.startFrame, ec.startFrame);
        EXPECT_EQ(ac.endFrame, ec.endFrame);
        EXPECT_EQ(ac.shortRestThreshold, ec.shortRestThreshold);
        ASSERT_EQ(ac.events.size(), ec.events.size());
        for (size_t i = 0; i < ec.events.size(); ++i)
        {
            EXPECT_EQ(ac.events[i].startFrame, ec.events[i].startFrame);
            EXPECT_EQ(ac.events[i].endFrame, ec.events[i].endFrame);
            EXPECT_EQ(ac.events[i].attachedStartFrame, ec.events[i].attachedStartFrame);
            EXPECT_TRUE(sameFloat(ac.events[i].midiNote, ec.events[i].midiNote));
            EXPECT_EQ(ac.events[i].isRest, ec.events[i].isRest);
            EXPECT_TRUE(sameFloat(ac.events[i].durationSeconds, ec.events[i].durationSeconds));
            EXPECT_EQ(ac.events[i].durationFrames, ec.events[i].durationFrames);
        }
    }

    ASSERT_EQ(a.notes.size(), e.notes.size());
    for (size_t i = 0; i < e.notes.size(); ++i)
    {
        // Adds the note's index to any failure reported in this pass, such as "note 2"; the trace
        // ends with the loop body.
        SCOPED_TRACE("note " + std::to_string(i));
        const auto& en = e.notes[i];
        const auto& an = a.notes[i];
        EXPECT_EQ(an.srcStartFrame, en.srcStartFrame);
        EXPECT_EQ(an.srcEndFrame, en.srcEndFrame);
        EXPECT_EQ(an.startFrame, en.startFrame);
        EXPECT_EQ(an.endFrame, en.endFrame);
        EXPECT_TRUE(sameFloat(an.midiNote, en.midiNote));
        EXPECT_TRUE(sameFloat(an.originalMidiNote, en.originalMidiNote));
        EXPECT_TRUE(sameFloat(an.pitchOffset, en.pitchOffset));
        EXPECT_TRUE(sameFloat(an.volumeDb, en.volumeDb));
        EXPECT_TRUE(sameFloats(an.deltaPitch, en.deltaPitch));
        EXPECT_TRUE(sameFloats(an.originalDeltaPitch, en.originalDeltaPitch));
        EXPECT_TRUE(sameFloat(an.tiltLeft, en.tiltLeft));
        EXPECT_TRUE(sameFloat(an.tiltRight, en.tiltRight));
        EXPECT_TRUE(sameFloat(an.varianceScale, en.varianceScale));
        EXPECT_EQ(an.smoothLeftFrames, en.smoothLeftFrames);
        EXPECT_EQ(an.smoothRightFrames, en.smoothRightFrames);
        EXPECT_TRUE(sameFloat(an.deltaScale, en.deltaScale));
        EXPECT_TRUE(sameFloat(an.deltaOffset, en.deltaOffset));
        EXPECT_EQ(an.vibratoEnabled, en.vibratoEnabled);
        EXPECT_TRUE(sameFloat(an.vibratoRateHz, en.vibratoRateHz));
        EXPECT_TRUE(sameFloat(an.vibratoDepthSemitones, en.vibratoDepthSemitones));
        EXPECT_TRUE(sameFloat(an.vibratoPhaseRadians, en.vibratoPhaseRadians));
        EXPECT_TRUE(sameFloats(an.f0Values, en.f0Values));
        EXPECT_TRUE(sameFloats(an.clipWaveform, en.clipWaveform));
        EXPECT_TRUE(sameFloats(an.srcClipWaveform, en.srcClipWaveform));
        EXPECT_TRUE(sameFloats(an.synthWaveform, en.synthWaveform));
        EXPECT_EQ(an.synthPreroll, en.synthPreroll);
        EXPECT_TRUE(sameMel(an.clipMel, en.clipMel));
        EXPECT_EQ(an.rest, en.rest);
        EXPECT_EQ(an.lyric, en.lyric);
        EXPECT_EQ(an.phoneme, en.phoneme);
        // Ids are not compared between the two projects, but each note of the actual project must
        // have been given one, so zero is refused.
        EXPECT_NE(an.id, 0u);
    }
}

// Makes varied projects from a seed. All helpers draw from one generator, so a result depends on
// the seed and on every draw made before it: adding, removing or reordering a draw changes what
// existing seeds produce from that point on.
class RandomProjects
{
public:
    explicit RandomProjects(unsigned seed) : rng(seed) {}

    // Both ends are included, and lo must not exceed hi. In contrast, real() below leaves out its
    // upper end, apart from rounding.
    int integer(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng); }
    float real(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }

    // A double the JSON number text brings back exactly: a decimal of at most nine places.
    double decimal(double lo, double hi)
    {
        // Scaling, rounding and scaling back drops digits past the ninth place: 12.3456789012
        // becomes 12345678901.2, then 12345678901, then 12.345678901. The largest bound used here,
        // 5000, scales to 5e12, well within the whole numbers a double holds exactly.
        return std::round(std::uniform_real_distribution<double>(lo, hi)(rng) * 1.0e9) / 1.0e9;
    }

    // Any float bit pattern that is finite, to exercise the number text (tiny, huge, negative zero).
    float anyFloat()
    {
        // Draws again when the bits spell an infinity or a NaN. That is one pattern in 256, so the
        // loop nearly always ends on its first pass.
        for (;;)
        {
            const auto bits = std::uniform_int_distribution<juce::uint32>()(rng);
            float f;
            // Copying the bytes reinterprets the bits without the undefined behaviour of reading
            // an integer through a float pointer.
            std::memcpy(&f, &bits, sizeof(f));
            if (std::isfinite(f))
                return f;
        }
    }

    juce::String text()
    {
        // Quotes, backslashes and control characters need escaping in JSON; others take two, three
        // or four bytes in UTF-8. Each piece is a complete sequence, so any joining of them is
        // valid UTF-8. A new piece must keep to that and hold no zero byte.
        static const char* const pieces[] = { "a", "Z", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                              "\xc3\xa4", "\xe6\xad\x8c", "\xf0\x9f\x8e\xb5", "la", "{", "]", "," };
        std::string s;
        const int count = integer(0, 8);
        // integer() includes its upper end, hence the minus one: 18 pieces give indices 0 to 17. A
        // count of zero gives an empty string.
        for (int i = 0; i < count; ++i)
            s += pieces[integer(0, static_cast<int>(std::size(pieces)) - 1)];
        return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
    }

    std::vector<float> curve(size_t n, float lo, float hi)
    {
        std::vector<float> v(n);
        for (auto& x : v)
            x = real(lo, hi);
        return v;
    }

    std::vector<bool> mask(size_t n)
    {
        std::vector<bool> v(n);
        // Written by index because vector<bool> packs its bits and hands out proxies, which a
        // plain auto& loop cannot bind to.
        for (size_t i = 0; i < n; ++i)
            v[i] = chance(0.6);
        return v;
    }

    std::vector<std::vector<float>> mel(size_t frames)
    {
        std::vector<std::vector<float>> m(frames);
        for (auto& frame : m)
            frame = curve(128, -12.0f, 2.0f);
        return m;
    }

    void fillBuffer(juce::AudioBuffer<float>& buffer, int channels, int samples)
    {
        // The old contents need no clearing, as the loops write every sample. Zero channels or
        // zero samples is allowed and draws nothing.
        buffer.setSize(channels, samples);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < samples; ++i)
                buffer.setSample(c, i, real(-1.0f, 1.0f));
    }

    // Fills a plain buffer with the overload above and assigns it, so both buffer types get the
    // same values from the same generator state.
    void fillBuffer(SampleBlocks& buffer, int channels, int samples)
    {
        juce::AudioBuffer<float> filled;
        fillBuffer(filled, channels, samples);
        buffer = filled;
    }

    Project project()
    {
        Project p;
        p.name = text();
        p.audioFile = juce::File("/tmp/takes/" + juce::String(integer(0, 999)) + " take.wav");
        // Just a short hex string, not a digest of the audio file, which need not exist either.
        p.audioSha256 = juce::String::toHexString(integer(0, 1 << 30));
        auto& a = p.audioData;
        a.sampleRate = chance(0.5) ? 44100 : 48000;
        a.timelineOffsetSeconds = decimal(-5.0, 5000.0);
        // The two ends are drawn independently, so a range may run backwards; it must come back as
        // it was, not put in order.
        for (int i = integer(0, 3); i > 0; --i)
            a.playbackRegionRanges.emplace_back(decimal(0.0, 100.0), decimal(0.0, 100.0));

        p.globalPitchOffset = anyFloat();
        p.formantShift = real(-12.0f, 12.0f);
        p.volume = chance(0.2) ? -0.0f : real(-60.0f, 12.0f);
        // The cast is unchecked. An enumerator added outside -1 to 7 would not be drawn until this
        // range is widened.
        p.scaleMode = static_cast<ScaleMode>(integer(-1, 7));
        p.scaleRootNote = integer(-1, 11);
        p.pitchReferenceHz = integer(380, 480);
        p.showScaleColors = chance(0.5);
        p.snapToSemitones = chance(0.5);
        p.doubleClickSnapMode = static_cast<DoubleClickSnapMode>(integer(0, 2));
        p.timelineDisplayMode = static_cast<TimelineDisplayMode>(integer(0, 1));
        p.timelineBeatNumerator = integer(1, 32);
        p.timelineBeatDenominator = 1 << integer(0, 5);
        p.timelineTempoBpm = decimal(20.0, 300.0);
        // Drawn as a power of two from 1 to 32 and cast, so a shift of 3 gives the enumerator with
        // value 8.
        p.timelineGridDivision = static_cast<TimelineGridDivision>(1 << integer(0, 5));
        p.timelineSnapCycle = chance(0.5);
        p.loopRangeStart = decimal(0.0, 30.0);
        // About one loop in five has no length, with its end equal to its start.
        p.loopRangeEnd = p.loopRangeStart + (chance(0.2) ? 0.0 : decimal(0.0, 30.0));
        // Looping is enabled only for a range with some length. The && skips the chance() draw for
        // an empty range, so the number of draws varies from project to project.
        p.loopEnabled = p.loopRangeEnd > p.loopRangeStart && chance(0.7);

        // The per-frame curves and masks share this length, except that baseF0 and vadMask are
        // sometimes empty. Zero frames leaves them all empty.
        const int frames = integer(0, 300);
        a.melSpectrogram = mel(static_cast<size_t>(frames));
        a.f0 = curve(static_cast<size_t>(frames), 0.0f, 900.0f);
        a.baseF0 = chance(0.3) ? std::vector<float>() : curve(static_cast<size_t>(frames), 50.0f, 900.0f);
        a.basePitch = curve(static_cast<size_t>(frames), 30.0f, 90.0f);
        a.deltaPitch = curve(static_cast<size_t>(frames), -3.0f, 3.0f);
        a.voicedMask = mask(static_cast<size_t>(frames));
        a.vadMask = mask(static_cast<size_t>(chance(0.3) ? 0 : frames));
        fillBuffer(a.waveform, integer(0, 2), integer(0, 3000));
        fillBuffer(a.originalWaveform, integer(0, 2), integer(0, 3000));
        for (int i = integer(0, 4); i > 0; --i)
            a.segmentChunkRanges.emplace_back(integer(-5, 1000), integer(0, 5000));
        for (int i = integer(0, 3); i > 0; --i)
        {
            AudioData::SegmentDebugChunk chunk;
            chunk.chunkIndex = integer(0, 10);
            chunk.startFrame = integer(0, 500);
            chunk.endFrame = integer(0, 900);
            chunk.shortRestThreshold = integer(-3, 30);
            for (int e = integer(0, 4); e > 0; --e)
            {
                AudioData::SegmentDebugEvent event;
                event.startFrame = integer(0, 100);
                event.endFrame = integer(0, 200);
                event.attachedStartFrame = integer(-1, 100);
                event.midiNote = anyFloat();
                event.isRest = chance(0.3);
                // The end may lie before the start, so a duration can be negative: start 80 and
                // end 30 give -50.
                event.durationFrames = event.endFrame - event.startFrame;
                event.durationSeconds = static_cast<float>(event.durationFrames) * 0.011609977f;
                chunk.events.push_back(event);
            }
            a.segmentDebugChunks.push_back(chunk);
        }

        // Start of the next note. It moves past each note by its length plus a gap of 0 to 10, so
        // notes are in order and do not overlap: one from 10 to 35 is followed by one starting
        // between 35 and 45.
        int frame = integer(0, 20);
        for (int i = integer(0, 6); i > 0; --i)
        {
            const int length = integer(1, 40);
            Note n(frame, frame + length, real(30.0f, 90.0f));
            // The source range is drawn apart from the note's own, so the two lengths usually
            // differ, as for a stretched note.
            n.srcStartFrame = integer(0, 500);
            n.srcEndFrame = n.srcStartFrame + integer(1, 60);
            n.originalMidiNote = anyFloat();
            n.pitchOffset = chance(0.5) ? 0.0f : real(-2.0f, 2.0f);
            n.volumeDb = real(-24.0f, 6.0f);
            n.rest = chance(0.25);
            n.vibratoEnabled = chance(0.5);
            n.vibratoRateHz = real(0.0f, 9.0f);
            n.vibratoDepthSemitones = real(0.0f, 1.0f);
            n.vibratoPhaseRadians = real(-3.2f, 3.2f);
            n.lyric = text();
            n.phoneme = text();
            n.tiltLeft = real(-3.0f, 3.0f);
            n.tiltRight = anyFloat();
            n.varianceScale = real(0.0f, 2.0f);
            n.smoothLeftFrames = integer(0, 20);
            n.smoothRightFrames = integer(-2, 20);
            // One draw decides both fields below: a quarter of the notes get exactly 1 and 0, a
            // quarter miss them by 0.00005, and the rest are random. The near misses show up a
            // serializer that treats almost-default values as the default and drops them.
            const int choice = integer(0, 3);
            n.deltaScale = choice == 0 ? 1.0f : choice == 1 ? 1.00005f : real(0.0f, 3.0f);
            n.deltaOffset = choice == 0 ? 0.0f : choice == 1 ? -0.00005f : real(-2.0f, 2.0f);
            const auto size = static_cast<size_t>(length);
            // Rests get this curve half of the time, other notes in 85 of 100 cases; otherwise the
            // member stays as the constructor left it.
            if (n.rest ? chance(0.5) : chance(0.85))
                n.originalDeltaPitch = curve(size, -2.0f, 2.0f);
            n.deltaPitch = chance(0.8) ? curve(size, -2.0f, 2.0f) : std::vector<float>();
            n.f0Values = chance(0.8) ? curve(size, 0.0f, 900.0f) : std::vector<float>();
            n.clipWaveform = curve(size * 512, -1.0f, 1.0f);
            n.srcClipWaveform = chance(0.7) ? curve(size * 512, -1.0f, 1.0f) : std::vector<float>();
            if (chance(0.6))
            {
                // The extra 256 samples match the largest preroll drawn below, so the preroll
                // never exceeds what was added: a 40-frame note has 20480 + 256 samples.
                n.synthWaveform = curve(size * 512 + 256, -1.0f, 1.0f);
                n.synthPreroll = integer(0, 256);
            }
            if (chance(0.6))
                n.setClipMel(mel(size));
            // n is moved from here and must not be used afterwards; the step below uses the
            // separate local length.
            p.notes.push_back(std::move(n));
            frame += length + integer(0, 10);
        }
        // Runs after the last note is added, so that the whole list is covered.
        p.assignMissingNoteIds();
        return p;
    }

private:
    std::mt19937 rng;
};
} // namespace serializer_test
