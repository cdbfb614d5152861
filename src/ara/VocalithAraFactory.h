#pragma once

// The identity our ARA factory declares to hosts. With the SDK, JUCE builds the factory from the
// JucePlugin_ARA* settings (cmake/Plugin.cmake) in the global createARAFactory()
// (VocalithAudioProcessor.cpp); the stand-in takes the same identity as data.

#include "platform/AraLayer.h"

struct VocalithAraIdentity
{
    const char* factoryID;
    const char* version;
};

namespace VocalithAraFactory
{
constexpr const char* documentArchiveID = "com.kestrelforge.vocalith.aradocumentarchive.1";
constexpr VocalithAraIdentity audioUnit { "com.kestrelforge.vocalith.arafactory.1.0.0", "1.0.0" };
constexpr VocalithAraIdentity aax { "com.kestrelforge.vocalith.arafactory.0.1.0", "0.1.0" };
constexpr int apiGeneration2_0Final = 4;
constexpr int contentTypeNotes = 10;

#if !VOCALITH_ARA_SDK
// A factory that creates VocalithDocumentController specialisations.
ara::ARAFactory create(const VocalithAraIdentity& identity = audioUnit);
#endif
} // namespace VocalithAraFactory
