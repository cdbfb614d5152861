#pragma once

// The editor's commands, in the order the view registers them; recent-file menu items use their
// own range after them.

namespace CommandIDs
{
enum : int
{
    openAudio = 0x2001,
    saveProject = 0x2002,
    exportAudio = 0x2003,
    exportMidi = 0x2004,
    quit = 0x2005,
    undo = 0x2010,
    redo = 0x2011,
    selectAll = 0x2012,
    showDeltaPitch = 0x2020,
    showBasePitch = 0x2021,
    settings = 0x2022,
    playPause = 0x2030,
    stop = 0x2031,
    goToStart = 0x2032,
    goToEnd = 0x2033,
    toggleDraw = 0x2040,
    exitDraw = 0x2041,

    firstRecentFile = 0x3000,
    maxRecentFiles = 10
};
} // namespace CommandIDs
