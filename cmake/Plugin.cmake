# The plug-in "Vocalith" in JUCE's VST3, LV2 and Standalone plug-in formats.
#
# src/plugin (processor, state, editor) is compiled twice: as vocalith_plugin against the program's
# JUCE library for the tests and benchmarks, and inside the plug-in's shared code target against
# the plug-in's own JUCE library, vocalith_plugin_juce (plug-in client settings, no curl, no modal
# loops). Our other libraries are compiled once and link against the JUCE library of the target
# being linked (VOCALITH_JUCE_LINK, cmake/Libraries.cmake): the two JUCE builds differ only in
# settings that change no layout of a class we use (JUCE_USE_CURL and JUCE_STANDALONE_APPLICATION
# reach no header; JUCE_MODAL_LOOPS_PERMITTED only adds non-virtual modal calls, which our sources
# never make, and virtuals of MultiDocumentPanel and FileBasedDocument, which we do not use), so a
# second set of our libraries is not needed. The linker's --no-undefined catches any modal call.


# The Windows build is the standalone program only; the Windows plug-ins are not built yet.
if(WIN32)
  return()
endif()

set(VOCALITH_PLUGIN_LV2_URI "https://kestrelforge.com/plugins/vocalith" CACHE STRING "LV2 URI of the plug-in")
option(VOCALITH_ARA "Compile the processor's ARA branches (over platform/AraLayer.h: the ARA stand-in, or the SDK)" ON)
# With the ARA SDK (not on this machine), the ARA side is built on JUCE's own ARA classes and the
# plug-in declares its ARA factory through JUCE's settings; otherwise over the stand-in layer.
option(VOCALITH_ARA_SDK "Build the ARA side on JUCE's ARA classes and the ARA SDK at VOCALITH_ARA_SDK_PATH" OFF)
set(VOCALITH_ARA_SDK_PATH "" CACHE PATH "The ARA SDK's folder, for VOCALITH_ARA_SDK")
set(vocalith_enable_ara 0)
set(vocalith_ara_factory_settings)
if(VOCALITH_ARA_SDK)
  if(NOT VOCALITH_ARA OR NOT EXISTS "${VOCALITH_ARA_SDK_PATH}/ARA_API")
    message(FATAL_ERROR "VOCALITH_ARA_SDK needs VOCALITH_ARA and VOCALITH_ARA_SDK_PATH naming the ARA SDK's folder")
  endif()
  juce_set_ara_sdk_path("${VOCALITH_ARA_SDK_PATH}")
  set(vocalith_enable_ara 1)
  target_compile_definitions(vocalith_platform PUBLIC VOCALITH_ARA_SDK=1 JucePlugin_Enable_ARA=1)
  # The factory JUCE's createARAFactory<VocalithDocumentController>() builds (VocalithAraFactory.cpp).
  set(vocalith_ara_factory_settings
    IS_ARA_EFFECT TRUE
    ARA_FACTORY_ID "\"com.kestrelforge.vocalith.arafactory.1.0.0\""
    ARA_DOCUMENT_ARCHIVE_ID "\"com.kestrelforge.vocalith.aradocumentarchive.1\""
    ARA_COMPATIBLE_ARCHIVE_IDS "\"\""
    ARA_ANALYSIS_TYPES kARAContentTypeNotes
    ARA_TRANSFORMATION_FLAGS kARAPlaybackTransformationNoChanges)
endif()

file(GLOB vocalith_plugin_sources CONFIGURE_DEPENDS "${VOCALITH_SRC}/plugin/*.cpp")
set(vocalith_plugin_core_sources ${vocalith_plugin_sources})
list(FILTER vocalith_plugin_core_sources EXCLUDE REGEX "Editor\\.cpp$")

set(VOCALITH_ARA_DEFINITION VOCALITH_ARA=$<BOOL:${VOCALITH_ARA}>)

# The processor for tests and benchmarks; without the GUI libraries it has no editor.
if(VOCALITH_HEADLESS_ONLY OR NOT TARGET vocalith_ui)
  add_library(vocalith_plugin STATIC ${vocalith_plugin_core_sources})
  target_link_libraries(vocalith_plugin PUBLIC vocalith_ara vocalith_engine vocalith_model ${VOCALITH_JUCE_LINK})
  target_compile_definitions(vocalith_plugin PUBLIC VOCALITH_PLUGIN_EDITOR=0 ${VOCALITH_ARA_DEFINITION})
else()
  add_library(vocalith_plugin STATIC ${vocalith_plugin_sources})
  target_link_libraries(vocalith_plugin PUBLIC vocalith_ara vocalith_ui vocalith_engine vocalith_model ${VOCALITH_JUCE_LINK})
  target_compile_definitions(vocalith_plugin PUBLIC VOCALITH_PLUGIN_EDITOR=1 ${VOCALITH_ARA_DEFINITION})
endif()
target_include_directories(vocalith_plugin PUBLIC "${VOCALITH_SRC}")
target_compile_options(vocalith_plugin PRIVATE ${VOCALITH_WARNING_FLAGS})

if(VOCALITH_HEADLESS_ONLY OR NOT TARGET vocalith_ui)
  return()
endif()

juce_add_plugin(VocalithPlugin
  PRODUCT_NAME "Vocalith"
  PLUGIN_NAME "Vocalith"
  COMPANY_NAME "Kestrel Forge"
  COMPANY_WEBSITE "https://kestrelforge.com"
  DESCRIPTION "Pitch editor for a single voice"
  VERSION "0.1.0"
  FORMATS VST3 LV2 Standalone
  PLUGIN_MANUFACTURER_CODE Kfrg
  PLUGIN_CODE Vclt
  IS_SYNTH FALSE
  NEEDS_MIDI_INPUT FALSE
  NEEDS_MIDI_OUTPUT FALSE
  IS_MIDI_EFFECT FALSE
  EDITOR_WANTS_KEYBOARD_FOCUS TRUE
  VST3_CATEGORIES Fx "Pitch Shift"
  LV2URI "${VOCALITH_PLUGIN_LV2_URI}"
  ${vocalith_ara_factory_settings}
  COPY_PLUGIN_AFTER_BUILD FALSE)

# Debian's JUCE ignores the LV2URI argument; the wrapper reads the definition.
target_compile_definitions(VocalithPlugin PUBLIC
  JucePlugin_Enable_ARA=${vocalith_enable_ara}
  JucePlugin_LV2URI="${VOCALITH_PLUGIN_LV2_URI}")

# The plug-in's own JUCE library, compiled with the shared code's plug-in client definitions.
get_target_property(vocalith_plugin_client_definitions VocalithPlugin COMPILE_DEFINITIONS)
vocalith_add_juce_library(vocalith_plugin_juce
  MODULES ${VOCALITH_JUCE_MODULES}
  LIBS juce::pkgconfig_JUCE_IMG_LINUX_DEPS PkgConfig::VOCALITH_SYS_CODECS
  DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_VST3_CAN_REPLACE_VST2=0
    JucePlugin_Enable_ARA=${vocalith_enable_ara}
    JucePlugin_LV2URI="${VOCALITH_PLUGIN_LV2_URI}"
  PRIVATE_DEFINITIONS ${vocalith_plugin_client_definitions}
  # Users see the client settings, not which wrapper this is.
  INTERFACE_DEFINITIONS
    $<FILTER:$<TARGET_PROPERTY:vocalith_plugin_juce,COMPILE_DEFINITIONS>,EXCLUDE,JucePlugin_Build_|JUCE_SHARED_CODE>)

target_sources(VocalithPlugin PRIVATE ${vocalith_plugin_sources})
target_include_directories(VocalithPlugin PRIVATE "${VOCALITH_SRC}")
target_compile_definitions(VocalithPlugin PRIVATE VOCALITH_PLUGIN_EDITOR=1 ${VOCALITH_ARA_DEFINITION})
target_compile_options(VocalithPlugin PRIVATE ${VOCALITH_WARNING_FLAGS})
target_link_libraries(VocalithPlugin
  PRIVATE vocalith_ara vocalith_ui vocalith_engine vocalith_model
  PUBLIC vocalith_plugin_juce)

# Every bundle carries its own copy of ONNX Runtime beside its binary, which the runtime loader
# opens by full path (the copy's own soname keeps a host's libonnxruntime.so.1 from standing in for
# it; vocalith_bundle_onnxruntime copies it before the link: JUCE's LV2 helper loads the plug-in
# right after linking).
set(VOCALITH_PLUGIN_FORMAT_TARGETS VocalithPlugin_VST3 VocalithPlugin_LV2 VocalithPlugin_Standalone)
foreach(target VocalithPlugin ${VOCALITH_PLUGIN_FORMAT_TARGETS})
  set_target_properties(${target} PROPERTIES VOCALITH_PLUGIN_JUCE ON)
endforeach()
foreach(target IN LISTS VOCALITH_PLUGIN_FORMAT_TARGETS)
  vocalith_bundle_onnxruntime(${target} "$<TARGET_FILE_DIR:${target}>")
  foreach(generated vocalith_models vocalith_resources)
    if(TARGET ${generated})
      add_dependencies(${target} ${generated})
    endif()
  endforeach()
endforeach()
