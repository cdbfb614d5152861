// The piano roll's debug overlays: note-model chunks and the values the note model produced.

#include "pianoroll/PianoRollComponent.h"

#include "model/Project.h"

#include <algorithm>
#include <cmath>

// Draws two debug layers over the note rows, both in content coordinates, where x is a frame
// number times the pixels per frame. One marks the chunk ranges stored in the project's audio
// data; the other labels the events inside each visible chunk and sums them up in a header. Each
// has its own switch and draws nothing without a project or data. The chunk ranges are painted
// with the backdrop, whose image is reused until backdropDigest changes, so whatever else that
// layer comes to read must enter the digest. The event layer is painted afresh with the overlays.
void PianoRollComponent::drawGameChunksDebugOverlay(juce::Graphics& g)
{
    if (! showSegmentsDebug || project == nullptr || project->audioData.segmentChunkRanges.empty())
        return;
    const float k = pixelsPerSecond * secondsPerFrame;
    const float rowsHeight = rowCount * pixelsPerSemitone;
    const auto& ranges = project->audioData.segmentChunkRanges;
    g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0x1a));
    for (const auto& [start, end] : ranges)
    {
        // A range that starts before frame 0 is cut there: -5 to 10 is drawn as 0 to 10, while -5
        // to 0 is left with nothing and skipped.
        const int s = std::max(start, 0);
        if (s < end)
            g.fillRect(k * (float) s, 0.0f, std::max(k * (float) end - k * (float) s, 1.0f), rowsHeight);
    }
    if (rowsHeight <= 0.0f)
        return;
    // The start lines get a second loop so that no band, drawn later, tints a line drawn earlier.
    g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0xbf));
    for (const auto& [start, end] : ranges)
    {
        const int s = std::max(start, 0);
        if (s < end)
            g.fillRect(std::trunc((float) s * secondsPerFrame * pixelsPerSecond), 0.0f, 1.0f, rowsHeight);
    }
}

void PianoRollComponent::drawGameValuesDebugOverlay(juce::Graphics& g)
{
    if (! showGameValuesDebug || project == nullptr)
        return;
    const auto& audio = project->audioData;
    if (audio.segmentDebugChunks.empty() || audio.f0.empty())
        return;

    const double framesPerSecond = (double) audio.sampleRate / 512.0;
    // Scroll divided by zoom gives seconds, then frames: at 44100 Hz, 100 pixels per second and a
    // scroll of 200, that is 86.13 * 2, so first is 172. The exclusive end gets one frame more for
    // the truncation and stops at the f0 length.
    const int first = (int) (framesPerSecond * scrollX / pixelsPerSecond);
    const int last = std::min((int) (framesPerSecond * (scrollX + getVisibleContentWidth()) / pixelsPerSecond) + 1,
                              (int) audio.f0.size());
    if (std::max(first, 0) >= last)
        return;

    const float k = pixelsPerSecond * secondsPerFrame;
    const float rowsHeight = rowCount * pixelsPerSemitone;
    // Row centre for a pitch, counted down from the top: 89 and above give 0.5 rows, 60 gives
    // 29.5. A value below lowestMidi is placed at 59.5 rows, where 30 would be.
    const auto rowCentre = [this](float v) {
        return v >= (float) lowestMidi ? (89.5f - std::min(v, 89.0f)) * pixelsPerSemitone : 59.5f * pixelsPerSemitone;
    };
    const auto white = juce::Colours::white.withAlpha((juce::uint8) 0xf2);
    g.setFont(juce::Font(10.5f));

    int drawnChunks = 0;
    for (const auto& chunk : audio.segmentDebugChunks)
    {
        const int s = std::max(chunk.startFrame, 0);
        if (! (s < chunk.endFrame && chunk.endFrame > first && s < last))
            continue;
        const float chunkWidth = k * (float) chunk.endFrame - k * (float) s;
        // Chunks too narrow to read are skipped before the count, so they don't use up the limit
        // of 59 drawn chunks.
        if (chunkWidth < 8.0f)
            continue;
        if (drawnChunks >= 59)
            break;
        ++drawnChunks;

        g.setColour(juce::Colours::orange.withAlpha((juce::uint8) 0xc7));
        g.fillRect(std::trunc(k * (float) s), 0.0f, 1.0f, rowsHeight);

        const int chunkEnd = std::max(chunk.endFrame, s);
        int longLabels = 0;
        int notesDrawn = 0;
        int restsDrawn = 0;
        const auto& events = chunk.events;
        for (std::size_t i = 0; i < events.size(); ++i)
        {
            const auto& ev = events[i];
            // Events are cut to their chunk, and the labels print the cut frames: in chunk 100 to
            // 200, a note event at 90 to 120 shows f:100-120 and d:20.
            const int cs = std::max(ev.startFrame, s);
            const int ce = std::min(ev.endFrame, chunkEnd);
            if (ce <= cs)
                continue;
            const float x = k * (float) cs;
            const float w = std::max(k * (float) ce - x, 1.0f);
            const int n = ce - cs;

            if (ev.isRest)
            {
                // A rest is drawn at the pitch of the nearest note before it in the chunk, failing
                // that the first one after it, and at 60 when the chunk has only rests.
                float pitch = 60.0f;
                bool found = false;
                // Tests j before lowering it, so the unsigned index visits i - 1 down to 0 and the
                // loop is skipped for i = 0.
                for (std::size_t j = i; j-- > 0;)
                    if (! events[j].isRest)
                    {
                        pitch = events[j].midiNote;
                        found = true;
                        break;
                    }
                if (! found)
                    for (std::size_t j = i + 1; j < events.size(); ++j)
                        if (! events[j].isRest)
                        {
                            pitch = events[j].midiNote;
                            break;
                        }
                const float barHeight = std::max(0.62f * pixelsPerSemitone, 6.0f);
                const float top = rowCentre(pitch) - barHeight / 2.0f;
                g.setColour(juce::Colours::red.withAlpha((juce::uint8) 0x8c));
                g.fillRect(x, top, w, barHeight);
                g.setColour(juce::Colours::red.withAlpha((juce::uint8) 0xf2));
                g.fillRect(x, top, 1.0f, barHeight);
                g.setColour(white);
                const juce::Rectangle<int> area((int) x, (int) top, (int) w, (int) barHeight);
                if (w > 40.0f)
                {
                    const juce::String name = i == 0 ? "pre-rest" : (i + 1 == events.size() ? "post-rest" : "rest");
                    g.drawFittedText(name + " d:" + juce::String(n), area, juce::Justification::centredLeft, 1, 0.85f);
                }
                else if (w > 12.0f)
                {
                    g.drawFittedText("R", area, juce::Justification::centredLeft, 1, 1.0f);
                }
                ++restsDrawn;
            }
            else
            {
                const float barHeight = std::max(0.72f * pixelsPerSemitone, 6.0f);
                const float top = rowCentre(ev.midiNote) - barHeight / 2.0f;
                g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0xd6));
                g.fillRoundedRectangle(x, top, w, barHeight, 2.0f);
                g.setColour(white);
                // Long labels sit above the bar. After 80 of them in one chunk, a wide note falls
                // through to the short pitch label inside its bar.
                if (w > 60.0f && longLabels < 80)
                {
                    ++longLabels;
                    const juce::String label = "ev#" + juce::String((int) i) + " m:" + juce::String(ev.midiNote, 2)
                                               + " f:" + juce::String(cs) + "-" + juce::String(ce) + " d:"
                                               + juce::String(n) + " att:" + juce::String(ev.attachedStartFrame)
                                               + " durS:" + juce::String(ev.durationSeconds, 3);
                    g.drawFittedText(label,
                                     { (int) std::trunc(x) + 3, (int) std::trunc(top) - 15, (int) std::min(w, 320.0f), 13 },
                                     juce::Justification::centredLeft, 1, 0.7f);
                }
                else if (w > 22.0f)
                {
                    g.drawFittedText("m:" + juce::String(ev.midiNote, 1),
                                     juce::Rectangle<int>((int) x, (int) top, (int) w, (int) barHeight),
                                     juce::Justification::centredLeft, 1, 0.9f);
                }
                else if (w > 8.0f)
                {
                    g.fillRect((float) std::lround(x), top, 1.0f, barHeight);
                }
                ++notesDrawn;
            }
        }

        const juce::Rectangle<int> header((int) std::trunc(k * (float) s + 3.0f), 16,
                                          std::max((int) std::trunc(chunkWidth - 6.0f), 40), 14);
        g.setColour(juce::Colours::black.withAlpha((juce::uint8) 0x8c));
        g.fillRect(header);
        g.setColour(juce::Colours::white.withAlpha((juce::uint8) 0xf5));
        const int length = chunk.endFrame - s;
        // n and r count the events left after cutting, ev counts all in the chunk, so n + r can be
        // smaller than ev. The seconds come from 512 samples per frame: 86 frames at 44100 Hz
        // print as 1.00s.
        const juce::String text = "S" + juce::String(chunk.chunkIndex) + " f:" + juce::String(s) + "-"
                                  + juce::String(chunk.endFrame) + " len:" + juce::String(length) + "f/"
                                  + juce::String((double) length * 512.0 / audio.sampleRate, 2) + "s n:"
                                  + juce::String(notesDrawn) + " r:" + juce::String(restsDrawn) + " ev:"
                                  + juce::String((int) events.size()) + " rstTh:"
                                  + juce::String(chunk.shortRestThreshold);
        g.drawFittedText(text, header.withTrimmedLeft(2).withWidth(header.getWidth() - 4),
                         juce::Justification::centredLeft, 1, 0.8f);
    }
}
