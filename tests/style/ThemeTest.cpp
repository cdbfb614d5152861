/*
 * Compares the theme's colour constants with a table of literal ARGB values. Each row pairs a
 * constant with its expected number and a short name, and the single test walks the table and uses
 * that name to say which constant is off. A deliberate colour change therefore has to be made in
 * the table as well.
 */
#include "style/Theme.h"

#include <gtest/gtest.h>

namespace
{
// One row of the table; the name serves only the failure message.
struct PaletteEntry
{
    const char* name;
    // Held by reference, so the row makes no copy of a named constant and the test reads its value
    // when it runs.
    const juce::Colour& colour;
    juce::uint32 argb;
};

// The values other subsystems and stored screenshots rely on; a typo in one digit shows here.
const PaletteEntry kPalette[] = {
    { "BACKGROUND", APP_COLOR_BACKGROUND, 0xff1c1c1c },
    { "SURFACE", APP_COLOR_SURFACE, 0xff161922 },
    { "SURFACE_ALT", APP_COLOR_SURFACE_ALT, 0xff181c27 },
    { "SURFACE_RAISED", APP_COLOR_SURFACE_RAISED, 0xff222737 },
    { "BORDER", APP_COLOR_BORDER, 0xff282e40 },
    { "BORDER_SUBTLE", APP_COLOR_BORDER_SUBTLE, 0xff1e2333 },
    { "BORDER_HIGHLIGHT", APP_COLOR_BORDER_HIGHLIGHT, 0xff3d4562 },
    { "GRID", APP_COLOR_GRID, 0xff0d0b0b },
    { "GRID_BAR", APP_COLOR_GRID_BAR, 0xff0d0b0b },
    { "TIMELINE", APP_COLOR_TIMELINE, 0xff131620 },
    { "PIANO_WHITE", APP_COLOR_PIANO_WHITE, 0xff272d40 },
    { "PIANO_BLACK", APP_COLOR_PIANO_BLACK, 0xff171b28 },
    { "PIANO_TEXT", APP_COLOR_PIANO_TEXT, 0xffd0d6e8 },
    { "PIANO_TEXT_DIM", APP_COLOR_PIANO_TEXT_DIM, 0xff7e8899 },
    { "TEXT_PRIMARY", APP_COLOR_TEXT_PRIMARY, 0xffeceff5 },
    { "TEXT_MUTED", APP_COLOR_TEXT_MUTED, 0xff8891a6 },
    { "PITCH_CURVE", APP_COLOR_PITCH_CURVE, 0xffe6e6e6 },
    { "NOTE_NORMAL", APP_COLOR_NOTE_NORMAL, 0xff7c6aff },
    { "NOTE_SELECTED", APP_COLOR_NOTE_SELECTED, 0xffa594ff },
    { "NOTE_HOVER", APP_COLOR_NOTE_HOVER, 0xff8e7eff },
    { "PRIMARY", APP_COLOR_PRIMARY, 0xff7c6aff },
    { "PRIMARY_GLOW", APP_COLOR_PRIMARY_GLOW, 0xffbaaeff },
    { "SECONDARY", APP_COLOR_SECONDARY, 0xff44d1db },
    { "WAVEFORM", APP_COLOR_WAVEFORM, 0xff232940 },
    { "KNOB_SHADOW", APP_COLOR_KNOB_SHADOW, 0xff08090d },
    { "ALERT_WARNING", APP_COLOR_ALERT_WARNING, 0xffffb626 },
    { "ALERT_ERROR", APP_COLOR_ALERT_ERROR, 0xffff4d5a },
    { "OVERLAY_DIM", APP_COLOR_OVERLAY_DIM, 0xc0000008 },
    { "OVERLAY_SHADOW", APP_COLOR_OVERLAY_SHADOW, 0xa0000008 },
    { "SELECTION_OVERLAY", APP_COLOR_SELECTION_OVERLAY, 0x18000000 },
    { "SELECTION_HIGHLIGHT", APP_COLOR_SELECTION_HIGHLIGHT, 0x406c5aff },
    { "SELECTION_HIGHLIGHT_STRONG", APP_COLOR_SELECTION_HIGHLIGHT_STRONG, 0xc06c5aff },
    { "TITLEBAR_CLOSE_MAC", APP_COLOR_TITLEBAR_CLOSE_MAC, 0xffff5f57 },
    { "TITLEBAR_MINIMIZE_MAC", APP_COLOR_TITLEBAR_MINIMIZE_MAC, 0xfffebc2e },
    { "TITLEBAR_MAXIMIZE_MAC", APP_COLOR_TITLEBAR_MAXIMIZE_MAC, 0xff28c840 },
    { "TITLEBAR_CLOSE_HOVER", APP_COLOR_TITLEBAR_CLOSE_HOVER, 0xffe81123 },
};
} // namespace

// The translucent rows are where premultiplication would show. For 0x406c5aff, alpha 0x40 is 64,
// so a premultiplied red would be 108 * 64 / 255, about 27 (0x1b), instead of the stored 0x6c.
// Opaque colours look the same either way.
TEST(Theme, EveryConstantHoldsItsNonPremultipliedArgbValue)
{
    // Catches a row dropped or added by accident; change the number together with the table. Names
    // that share a value, such as NOTE_NORMAL and PRIMARY, still have a row each.
    EXPECT_EQ(std::size(kPalette), 36u);
    for (const auto& entry : kPalette)
        EXPECT_EQ(entry.colour.getARGB(), entry.argb) << "APP_COLOR_" << entry.name;
}
