// libFuzzer target for the ARA document archive reader: arbitrary bytes restored into a document
// with two of our audio modifications, first without and then with a bound processor. A restore
// may fail but must neither crash nor allocate more than the bytes could hold.
#include "ara/AraRegionProjects.h"
#include "ara/IAraProcessor.h"
#include "ara/VocalithAraFactory.h"
#include "ara/VocalithDocumentController.h"
#include "engine/RealtimePitchProcessor.h"

#include <cstddef>
#include <cstdint>

namespace
{
struct Processor : IAraProcessor
{
    AraRegionProjects& getAraRegionProjects() override { return store; }
    RealtimePitchProcessor& getAraRealtimeProcessor() override { return realtime; }
    bool storePersistentProjectForAra(juce::MemoryBlock&) const override { return false; }
    bool restorePersistentProjectFromAra(const void*, size_t) override { return true; }
    void updateActiveAraRegionProperties(ara::ARAPlaybackRegion*) override {}

    AraRegionProjects store;
    RealtimePitchProcessor realtime;
};

void restoreInto(const juce::MemoryBlock& archive, bool bound)
{
    static const ara::ARAFactory factory = VocalithAraFactory::create();
    ara::ARADocumentController library(factory);
    auto& controller = *ara::ARADocumentControllerSpecialisation::getSpecialisedDocumentController<VocalithDocumentController>(&library);
    Processor processor;
    if (bound)
        controller.setOwningProcessor(&processor);

    auto* sequence = library.createRegionSequence("track");
    ara::AudioSourceProperties properties;
    properties.persistentID = "src";
    properties.sampleCount = 0;
    auto* source = library.createAudioSource(properties);
    for (const char* id : { "modA", "modB" })
    {
        auto* modification = library.createAudioModification(source, id);
        library.createPlaybackRegion(modification, sequence, { 0.0, 1.0, 0.0, 1.0 });
        library.createPlaybackRegion(modification, sequence, { 0.0, 1.0, 1.0, 1.0 });
    }
    library.restoreObjectsFromArchive(archive);
    if (bound)
    {
        controller.setOwningProcessor(nullptr);
        controller.setPersistenceCallbacks({}, {});
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const juce::MemoryBlock archive(data, size);
    restoreInto(archive, false);
    restoreInto(archive, true);
    return 0;
}
