/*
 * Fills the factory record for builds without the ARA SDK, combining the caller's identity with
 * fixed names, archive ID and content types.
 */
#include "ara/VocalithAraFactory.h"

#include "ara/VocalithDocumentController.h"

#if !VOCALITH_ARA_SDK
namespace VocalithAraFactory
{
ara::ARAFactory create(const VocalithAraIdentity& identity)
{
    ara::ARAFactory factory;
    factory.factoryID = identity.factoryID;
    factory.plugInName = "Vocalith";
    factory.manufacturerName = "Kestrel Forge";
    factory.version = identity.version;
    factory.documentArchiveID = documentArchiveID;
    // Equal bounds declare exactly one supported API generation.
    factory.lowestSupportedApiGeneration = apiGeneration2_0Final;
    factory.highestSupportedApiGeneration = apiGeneration2_0Final;
    factory.analyzeableContentTypes = { contentTypeNotes };
    // Each call makes a new controller, owned by whoever receives the pointer.
    factory.createSpecialisation = [] { return std::make_unique<VocalithDocumentController>(); };
    return factory;
}
} // namespace VocalithAraFactory
#endif
