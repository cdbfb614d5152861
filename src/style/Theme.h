/*
 * Declares the palette as shared constants, so each colour has one definition for the whole
 * program and a change there reaches its readers without touching them. A new colour needs both a
 * declaration here and a definition in one source file. Because they are objects set up at static
 * initialisation, read them from code that runs later, not from another file's static
 * initialisers.
 */
#pragma once

// The one dark palette of the whole user interface. Every look-and-feel, styled widget and view
// reads its colours from these constants; nothing writes them after static initialisation.

#include <juce_graphics/juce_graphics.h>

// Fills the opaque StyledMessageDialog window, so it must have no transparency itself.
extern const juce::Colour APP_COLOR_BACKGROUND;
extern const juce::Colour APP_COLOR_SURFACE;
extern const juce::Colour APP_COLOR_SURFACE_ALT;
extern const juce::Colour APP_COLOR_SURFACE_RAISED;
// StyledMessageBox and DraggablePanel replace its alpha with 0x8c and 0x80 for their outlines, so
// an alpha given in the definition has no effect there.
extern const juce::Colour APP_COLOR_BORDER;
extern const juce::Colour APP_COLOR_BORDER_SUBTLE;
extern const juce::Colour APP_COLOR_BORDER_HIGHLIGHT;
extern const juce::Colour APP_COLOR_GRID;
extern const juce::Colour APP_COLOR_GRID_BAR;
extern const juce::Colour APP_COLOR_TIMELINE;
extern const juce::Colour APP_COLOR_PIANO_WHITE;
extern const juce::Colour APP_COLOR_PIANO_BLACK;
extern const juce::Colour APP_COLOR_PIANO_TEXT;
extern const juce::Colour APP_COLOR_PIANO_TEXT_DIM;
extern const juce::Colour APP_COLOR_TEXT_PRIMARY;
extern const juce::Colour APP_COLOR_TEXT_MUTED;
extern const juce::Colour APP_COLOR_PITCH_CURVE;
extern const juce::Colour APP_COLOR_NOTE_NORMAL;
extern const juce::Colour APP_COLOR_NOTE_SELECTED;
extern const juce::Colour APP_COLOR_NOTE_HOVER;
// Colours both the "OK" button and the Info icon of StyledMessageBox.
extern const juce::Colour APP_COLOR_PRIMARY;
extern const juce::Colour APP_COLOR_PRIMARY_GLOW;
extern const juce::Colour APP_COLOR_SECONDARY;
extern const juce::Colour APP_COLOR_WAVEFORM;
extern const juce::Colour APP_COLOR_KNOB_SHADOW;
extern const juce::Colour APP_COLOR_ALERT_WARNING;
extern const juce::Colour APP_COLOR_ALERT_ERROR;
extern const juce::Colour APP_COLOR_OVERLAY_DIM;
extern const juce::Colour APP_COLOR_OVERLAY_SHADOW;
extern const juce::Colour APP_COLOR_SELECTION_OVERLAY;
extern const juce::Colour APP_COLOR_SELECTION_HIGHLIGHT;
extern const juce::Colour APP_COLOR_SELECTION_HIGHLIGHT_STRONG;
extern const juce::Colour APP_COLOR_TITLEBAR_CLOSE_MAC;
extern const juce::Colour APP_COLOR_TITLEBAR_MINIMIZE_MAC;
extern const juce::Colour APP_COLOR_TITLEBAR_MAXIMIZE_MAC;
extern const juce::Colour APP_COLOR_TITLEBAR_CLOSE_HOVER;
