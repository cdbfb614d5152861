#pragma once

// Where the piano roll was scrolled and zoomed, kept by a plug-in while its editor is closed.

struct MainViewViewportState
{
    double scrollX = 0.0;
    double scrollY = 0.0;
    float pixelsPerSecond = 0.0f;
    float pixelsPerSemitone = 0.0f;
    bool valid = false; // a default state restores nothing
};
