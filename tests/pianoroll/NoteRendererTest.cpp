// Note bodies, overlays and pitch curves painted headlessly, checked at computed pixels.
#include "model/Project.h"
#include "pianoroll/CoordinateMapper.h"
#include "pianoroll/renderers/NoteRenderer.h"
#include "pianoroll/renderers/PitchCurveRenderer.h"
#include "style/Theme.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
juce::Image paint(int w, int h, const std::function<void(juce::Graphics&)>& painter)
{
    juce::Image image(juce::Image::ARGB, w, h, true);
    juce::Graphics g(image);
    painter(g);
    return image;
}

// 100 px per second and 20 px per semitone; a note at MIDI 69 lies on rows y 400..420.
struct Scene
{
    Scene()
    {
        mapper.pixelsPerSecond = 100.0f;
        mapper.pixelsPerSemitone = 20.0f;
        project.audioData.f0.assign(400, 440.0f);
        notes.setProject(&project);
        curves.setProject(&project);
    }

    juce::Image draw(NoteRenderer::Pass pass, bool splitMode = false)
    {
        return paint(600, 700, [&](juce::Graphics& g) { notes.draw(g, pass, splitMode, 600); });
    }

    CoordinateMapper mapper;
    Project project;
    NoteRenderer notes { &mapper, nullptr, nullptr, nullptr, nullptr };
    PitchCurveRenderer curves { &mapper, nullptr, nullptr };
};
} // namespace

TEST(NoteRenderer, BodiesWithoutAudioAreTuningColouredRectanglesAtLeast4PxWide)
{
    Scene scene;
    scene.project.addNote(Note(86, 172, 69.0f)); // x 99.8 .. 199.7, in tune
    Note off(300, 344, 69.5f);                    // half a semitone off
    scene.project.addNote(off);
    scene.project.addNote(Note(400, 401, 60.0f)); // 1.16 px wide
    const auto image = scene.draw(NoteRenderer::Pass::Bodies);

    EXPECT_EQ(image.getPixelAt(150, 410).getARGB(), 0xff1983e0u); // centre line: in-tune centre colour
    EXPECT_EQ(image.getPixelAt(150, 420).getAlpha(), 0);           // below the row
    const int offY = (int) (20.0f * (89.0f - 69.5f) + 10.0f);
    EXPECT_EQ(image.getPixelAt(370, offY).getARGB(), 0xfff95d5du);
    // The narrow note is drawn 4 px wide.
    const int narrowX = (int) (100.0f * CoordinateMapper::secondsPerFrame * 400.0f);
    EXPECT_GT(image.getPixelAt(narrowX + 3, 590).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(narrowX + 5, 590).getAlpha(), 0);
}

TEST(NoteRenderer, EnvelopeShapesTheBlobAndSilenceLeavesOnlyTheOutline)
{
    Scene scene;
    auto& wave = scene.project.audioData.waveform;
    wave.setSize(1, 400 * 512);
    wave.clear();
    for (int i = 86 * 512; i < 172 * 512; ++i) // loud note: envelope capped at 1
        wave.setSample(0, i, std::sin(0.05f * (float) i));
    scene.project.addNote(Note(86, 172, 69.0f));
    Note silent(200, 280, 69.0f);
    silent.selected = true;
    scene.project.addNote(silent);
    Note other(300, 320, 50.0f);
    other.selected = true;
    scene.project.addNote(other);
    const auto image = scene.draw(NoteRenderer::Pass::Bodies);

    // Full envelope: 1.5 semitones each side of the centre line (410 +- 30).
    EXPECT_GT(image.getPixelAt(150, 383).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(150, 376).getAlpha(), 0);
    // Silent and selected with another: a flat body, only the white outline shows around it.
    const int silentX = 290;
    EXPECT_EQ(image.getPixelAt(silentX, 405).getAlpha(), 0);
    EXPECT_GT(image.getPixelAt(silentX, 410).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(silentX, 410).getRed(), image.getPixelAt(silentX, 410).getBlue());
}

TEST(NoteRenderer, KeptBodyShapesFollowEditsOfTheAudioUnderThem)
{
    Scene scene;
    auto& wave = scene.project.audioData.waveform;
    wave.setSize(1, 400 * 512);
    const auto fillLoud = [&wave] {
        for (int i = 0; i < wave.getNumSamples(); ++i)
            wave.setSample(0, i, std::sin(0.05f * (float) i));
    };
    fillLoud();
    auto& note = scene.project.addNote(Note(86, 172, 69.0f));
    const auto isTall = [&scene] { return scene.draw(NoteRenderer::Pass::Bodies).getPixelAt(150, 383).getAlpha() > 0; };
    const auto isFlat = [&scene] { return scene.draw(NoteRenderer::Pass::Bodies).getPixelAt(150, 405).getAlpha() == 0; };
    ASSERT_TRUE(isTall());

    // Audio silenced in place: same buffer, same range.
    wave.clear();
    EXPECT_TRUE(isFlat());

    // A synthesized clip replaces the recording's samples.
    note.clipWaveform.assign((size_t) (86 * 512), 0.9f);
    EXPECT_TRUE(isTall());
    note.clipWaveform.clear();
    EXPECT_TRUE(isFlat());

    // Every sample changes but a few: the audio-changed call drops the kept shapes.
    fillLoud();
    ASSERT_TRUE(isTall());
    for (int i = 0; i < wave.getNumSamples(); ++i)
        if (i % 2752 != 0 && i % 2752 < 2749)
            wave.setSample(0, i, 0.0f);
    scene.notes.invalidateEnvelopes();
    EXPECT_TRUE(isFlat());

    // The note moved onto other audio: loud again at its new place.
    fillLoud();
    note.startFrame = 90;
    note.endFrame = 176;
    EXPECT_TRUE(isTall());
}

TEST(NoteRenderer, OneClickedNoteIsNotOutlinedButTwoAre)
{
    struct Case { int selected; bool outlined; };
    for (const auto& c : { Case { 1, false }, Case { 2, true } })
    {
        Scene scene;
        for (int i = 0; i < 2; ++i)
        {
            Note note(86 + 200 * i, 172 + 200 * i, 69.0f);
            note.selected = i < c.selected;
            scene.project.addNote(note);
        }
        const auto image = scene.draw(NoteRenderer::Pass::Bodies);
        // The outline runs 1 px outside the body's top edge (y 400).
        const auto above = image.getPixelAt(150, 399);
        EXPECT_EQ(above.getAlpha() > 0, c.outlined) << c.selected;
    }
}

TEST(NoteRenderer, PreviewDimsTheNoteAndColoursItUpToThePosition)
{
    Scene scene;
    scene.project.addNote(Note(86, 172, 69.0f));
    scene.notes.previewPlaying = true;
    scene.notes.previewStartFrame = 0;
    scene.notes.previewEndFrame = 400;
    scene.notes.previewPosition = 1.5; // x 150
    const auto image = scene.draw(NoteRenderer::Pass::Bodies);
    EXPECT_EQ(image.getPixelAt(120, 410).getARGB(), 0xff1983e0u);
    EXPECT_EQ(image.getPixelAt(180, 410).getARGB(), juce::Colours::white.withAlpha((juce::uint8) 0x33).getARGB());
}

TEST(PitchCurveRenderer, DrawsOnlyWhatIsAskedAndTheCurveSitsOnItsRow)
{
    Scene scene;
    scene.project.addNote(Note(86, 172, 69.0f));
    scene.project.audioData.basePitch.assign(400, 69.0f);
    scene.project.audioData.deltaPitch.assign(400, 1.0f); // the curve lies a semitone above: y 390
    PitchCurveRenderer::Params params;
    params.viewWidth = 600;

    params.showDeltaPitch = false;
    const auto nothing = paint(600, 700, [&](juce::Graphics& g) { scene.curves.draw(g, params); });
    EXPECT_EQ(nothing.getPixelAt(150, 390).getAlpha(), 0);

    params.showDeltaPitch = true;
    const auto image = paint(600, 700, [&](juce::Graphics& g) { scene.curves.draw(g, params); });
    EXPECT_EQ(image.getPixelAt(150, 390).getARGB(), APP_COLOR_PITCH_CURVE.getARGB());
    EXPECT_EQ(image.getPixelAt(150, 410).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(250, 390).getAlpha(), 0); // no note there
}

TEST(PitchCurveRenderer, BaseCacheFollowsTheNoteCountAndInvalidation)
{
    Scene scene;
    scene.project.addNote(Note(10, 50, 60.0f));
    scene.curves.updateBasePitchCacheIfNeeded();
    ASSERT_EQ(scene.curves.basePitchCache.size(), 400u);
    EXPECT_NEAR(scene.curves.basePitchCache[30], 60.0f, 0.01f);

    scene.project.notes[0].midiNote = 62.0f; // a value alone keeps the cache
    scene.curves.updateBasePitchCacheIfNeeded();
    EXPECT_NEAR(scene.curves.basePitchCache[30], 60.0f, 0.01f);
    scene.curves.invalidateBasePitchCache();
    scene.curves.updateBasePitchCacheIfNeeded();
    EXPECT_NEAR(scene.curves.basePitchCache[30], 62.0f, 0.01f);

    scene.project.addNote(Note(100, 150, 64.0f)); // a new note rebuilds without invalidation
    scene.curves.updateBasePitchCacheIfNeeded();
    EXPECT_EQ(scene.curves.cachedNoteCount, 2u);
    EXPECT_NEAR(scene.curves.basePitchCache[125], 64.0f, 0.01f);
}
