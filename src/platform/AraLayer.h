#pragma once

// The ARA classes our plug-in uses, under one name whichever way they are provided.
//
// VOCALITH_ARA_SDK=1: JUCE's own ARA classes (needs the ARA SDK and JucePlugin_Enable_ARA); this
// header only aliases them. VOCALITH_ARA_SDK=0 (the default): our stand-in layer with the same
// shape, so the document controller, its archive and its audio modifications build and are driven
// by a test host on machines without the SDK. Plug-in code names these types only as ara::...

#ifndef VOCALITH_ARA_SDK
 #define VOCALITH_ARA_SDK 0
#endif

#if VOCALITH_ARA_SDK
 #include <juce_audio_processors/juce_audio_processors.h>

namespace ara
{
using ARADocument = juce::ARADocument;
using ARARegionSequence = juce::ARARegionSequence;
using ARAAudioSource = juce::ARAAudioSource;
using ARAAudioModification = juce::ARAAudioModification;
using ARAPlaybackRegion = juce::ARAPlaybackRegion;
using ARAAudioSourceReader = juce::ARAAudioSourceReader;
using ARAContentUpdateScopes = juce::ARAContentUpdateScopes;
using ARAAudioModificationHostRef = ARA::ARAAudioModificationHostRef;
using ARADocumentController = ARA::PlugIn::DocumentController;
using ARADocumentControllerSpecialisation = juce::ARADocumentControllerSpecialisation;
using ARAInputStream = juce::ARAInputStream;
using ARAOutputStream = juce::ARAOutputStream;
using ARAStoreObjectsFilter = juce::ARAStoreObjectsFilter;
using ARARestoreObjectsFilter = juce::ARARestoreObjectsFilter;
using ARAHostPlaybackController = ARA::PlugIn::HostPlaybackController;
using ARARenderer = juce::ARARenderer;
using ARAPlaybackRenderer = juce::ARAPlaybackRenderer;
using ARAEditorRenderer = juce::ARAEditorRenderer;
using ARAEditorView = juce::ARAEditorView;
using ARAViewSelection = juce::ARAViewSelection;
using AudioProcessorARAExtension = juce::AudioProcessorARAExtension;
using AudioProcessorEditorARAExtension = juce::AudioProcessorEditorARAExtension;
} // namespace ara
#else
 #include "platform/AraStandInController.h"
 #include "platform/AraStandInModel.h"
 #include "platform/AraStandInRoles.h"
#endif
