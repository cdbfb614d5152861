// Writes the saved state of a plug-in instance that captured and analysed one take, for loading
// into a real host by hand (the checks in this folder). The take goes through the processor's own
// capture analysis, so the state is the one the plug-in itself would save after a capture.
//   vocalith_make_state TAKE.wav OUT.state [START_SECONDS [PITCH_OFFSET]]
// Prints "analysis_seconds S state_bytes B".

#include "plugin/VocalithAudioProcessor.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s TAKE.wav OUT.state [START_SECONDS [PITCH_OFFSET]]\n", argv[0]);
        return 2;
    }
    juce::ScopedJuceInitialiser_GUI juce;

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(juce::File::getCurrentWorkingDirectory().getChildFile(argv[1])));
    if (reader == nullptr)
    {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    juce::AudioBuffer<float> take((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read(&take, 0, take.getNumSamples(), 0, true, true);
    const double start = argc > 3 ? std::atof(argv[3]) : 0.0;

    std::unique_ptr<VocalithAudioProcessor> processor(dynamic_cast<VocalithAudioProcessor*>(createPluginFilter()));
    processor->prepareToPlay(reader->sampleRate, 1024);
    if (argc > 4)
        if (auto* offset = processor->getParameters().getParameter("pitchOffset"))
            offset->setValueNotifyingHost(offset->convertTo0to1((float) std::atof(argv[4])));

    const auto began = juce::Time::getMillisecondCounterHiRes();
    processor->requestCapturedAudioAnalysis(take, reader->sampleRate, start);
    auto* messages = juce::MessageManager::getInstance();
    const auto deadline = began + 1800000.0;
    while (! (! processor->isAnalysisRunning() && processor->hasAnalyzedRestoredProjectFlag())
           && juce::Time::getMillisecondCounterHiRes() < deadline)
        messages->runDispatchLoopUntil(5);
    if (! processor->hasAnalyzedRestoredProjectFlag())
    {
        std::fprintf(stderr, "the analysis did not complete\n");
        return 1;
    }
    const double seconds = (juce::Time::getMillisecondCounterHiRes() - began) / 1000.0;
    processor->deliverViewReports(); // files the pitch offset into the project

    juce::MemoryBlock state;
    processor->getStateInformation(state);
    const juce::File out = juce::File::getCurrentWorkingDirectory().getChildFile(argv[2]);
    if (! out.replaceWithData(state.getData(), state.getSize()))
        return 1;
    std::printf("analysis_seconds %.2f state_bytes %zu\n", seconds, state.getSize());
    processor->releaseResources();
    return 0;
}
