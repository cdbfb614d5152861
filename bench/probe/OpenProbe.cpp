// The program's open path alone, for benchmarks that run it in a process of its own: the main
// view (headless) loads its models, then opens the audio file given and analyses it until its
// notes are shown. Prints "open_seconds S notes N idle_kb K" (K: resident size before the open);
// the caller reads the peak resident size from the ended process. With a count, the take is opened
// that many times in a row, and after each open a line "open N resident_kb K trimmed_kb T peak_kb P"
// gives the resident size, the same once the allocator has handed its free memory back (glibc; not
// when VOCALITH_PROBE_NO_TRIM is set) and the peak since the last edit (or the start). With "edit", every open but the last is followed by a select
// all, one semitone up and its undo, each rendered, so the next open is made over an edited take
// ("edited N resident_kb K peak_kb P" after them, P: the peak so far; the peak is then reset).
// A saved project (.vqlm) is opened as the program opens one, over its take, until its notes show.
//   vocalith_open_probe TAKE.wav|PROJECT.vqlm [COUNT [edit]]

#include "../PeakMemory.h"
#include "engine/AudioEngine.h"
#include "engine/EditorController.h"
#include "model/Project.h"
#include "support/MessageLoop.h"
#include "ui/CommandIDs.h"
#include "ui/MainComponent.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#if defined(__GLIBC__)
 #include <malloc.h>
#endif

namespace
{
long residentKilobytes()
{
    return bench::statusKilobytes("VmRSS:");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 4 || (argc == 4 && std::string(argv[3]) != "edit"))
    {
        std::fprintf(stderr, "usage: vocalith_open_probe TAKE.wav|PROJECT.vqlm [COUNT [edit]]\n");
        return 2;
    }
    const int opens = argc >= 3 ? std::max(1, std::atoi(argv[2])) : 1;
    const bool edits = argc == 4;
    const juce::File take(juce::String::fromUTF8(argv[1]));
    int result = 1;
    {
        juce::ScopedJuceInitialiser_GUI gui;
        auto view = std::make_unique<MainComponent>(true);
        auto* controller = view->getEditorController();
        if (controller == nullptr)
            return 1;
        if (auto* engine = controller->getAudioEngine())
            engine->shutdownAudio();
        bool asked = false;
        view->setAlertSink([&asked](const ViewAlert&, ViewAlert::Answer) { asked = true; });

        const bool ready = message_loop::pumpUntil(
            [controller] { return !controller->isInferenceBusy() && controller->isSelectedPitchDetectorLoaded(); }, 120000);
        const long idle = residentKilobytes();

        bool shown = ready;
        double seconds = 0.0;
        for (int open = 1; open <= opens && shown; ++open)
        {
            const double start = juce::Time::getMillisecondCounterHiRes();
            if (take.hasFileExtension("vqlm"))
                view->openProjectFile(take);
            else
                view->loadAudioFile(take);
            shown = message_loop::pumpUntil([&view] {
                const auto* project = view->getProject();
                return !view->getProgressChannel()->isBusy() && project != nullptr && !project->notes.empty();
            }, 3600000);
            seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
            if (opens > 1)
            {
                const long resident = residentKilobytes();
               #if defined(__GLIBC__)
                if (std::getenv("VOCALITH_PROBE_NO_TRIM") == nullptr)
                    malloc_trim(0);
               #endif
                std::printf("open %d resident_kb %ld trimmed_kb %ld peak_kb %ld\n", open, resident, residentKilobytes(),
                            bench::statusKilobytes("VmHWM:"));
            }
            if (edits && open < opens && shown)
            {
                // The toolbar is disabled while a render runs.
                const auto rendered = [&view] {
                    return message_loop::pumpUntil([&view] { return view->getToolbar().isEnabled(); }, 3600000);
                };
                view->getCommandManager().invokeDirectly(CommandIDs::selectAll, false);
                shown = view->getPianoRoll().keyPressed(juce::KeyPress(juce::KeyPress::upKey)) && rendered();
                view->getCommandManager().invokeDirectly(CommandIDs::undo, false);
                shown = shown && rendered();
                std::printf("edited %d resident_kb %ld peak_kb %ld\n", open, residentKilobytes(), bench::statusKilobytes("VmHWM:"));
                // The next open's own peak is read after it.
                bench::resetPeakResident();
            }
        }

        const auto* project = view->getProject();
        std::printf("open_seconds %.3f notes %d idle_kb %ld\n", seconds,
                    project != nullptr ? static_cast<int>(project->notes.size()) : 0, idle);
        std::fflush(stdout);
        result = shown && !asked ? 0 : 1;
        view.reset();
        message_loop::drain();
    }
    return result;
}
