/*
 * Turns a scale mode number into a display colour or a seven-note interval table, and tests notes
 * against that table. The functions keep no state, but both switches must read a mode number the
 * same way, so a new mode needs a case in each.
 */
#include "pianoroll/renderers/ScaleColours.h"

#include "curves/ScaleUtils.h"
#include "style/Theme.h"

namespace ScaleColours
{
juce::Colour tintFor(int scaleMode)
{
    switch (scaleMode)
    {
        case 1: return juce::Colour(0xff74a9ff);
        case 2: return juce::Colour(0xffb689ff);
        case 3: return juce::Colour(0xff5bd0c0);
        case 4: return juce::Colour(0xffff8c77);
        case 5: return juce::Colour(0xffffd166);
        case 6: return juce::Colour(0xff75d0ff);
        case 7: return juce::Colour(0xff9fa9bf);
        default: return APP_COLOR_PRIMARY;
    }
}

bool isActive(bool showScaleColors, int scaleMode, int rootNote)
{
    return showScaleColors && scaleMode != -1 && scaleMode != 0 && rootNote >= 0;
}

bool isInScale(int midiNote, int scaleMode, int rootNote)
{
    const int32_t* table = ScaleUtils::kMajorIntervals;
    switch (scaleMode)
    {
        case 2: table = ScaleUtils::kMinorIntervals; break;
        case 3: table = ScaleUtils::kDorianIntervals; break;
        case 4: table = ScaleUtils::kPhrygianIntervals; break;
        case 5: table = ScaleUtils::kLydianIntervals; break;
        case 6: table = ScaleUtils::kMixolydianIntervals; break;
        case 7: table = ScaleUtils::kLocrianIntervals; break;
        default: break;
    }
    // Both remainders lie in 0 to 11 for non-negative notes, so adding 12 keeps the sum positive
    // before the last remainder. Note 60 on root 9 gives 0 - 9 + 12 = 3, three semitones above the
    // root.
    const int interval = ((midiNote % 12) - (rootNote % 12) + 12) % 12;
    for (int i = 0; i < 7; ++i)
        if (table[i] == interval)
            return true;
    return false;
}
} // namespace ScaleColours
