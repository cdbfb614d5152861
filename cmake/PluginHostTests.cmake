# Host-driven tests of the built plug-ins (tests/pluginhost): a JUCE host of their own loads the
# VST3 bundle across the binary boundary, a small lilv host runs the LV2 bundle block by block, and
# jalv runs the LV2 bundle against a JACK dummy server.
# The host gets its own small JUCE library with VST3 hosting, which neither the program nor the
# plug-in compiles in.

if(NOT TARGET VocalithPlugin_VST3 OR NOT TARGET VocalithPlugin_LV2)
  return()
endif()

vocalith_add_juce_library(vocalith_pluginhost_juce
  MODULES
    juce::juce_audio_processors
    juce::juce_audio_formats
    juce::juce_dsp
    juce::juce_audio_basics
    juce::juce_gui_extra
    juce::juce_gui_basics
    juce::juce_graphics
    juce::juce_data_structures
    juce::juce_events
    juce::juce_core
  LIBS juce::pkgconfig_JUCE_IMG_LINUX_DEPS PkgConfig::VOCALITH_SYS_CODECS
  DEFINITIONS
    JUCE_PLUGINHOST_VST3=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1)

vocalith_add_test_folder(pluginhost LIBS vocalith_pluginhost_juce)

foreach(target vocalith_tests_pluginhost vocalith_tests_pluginhost_gui vocalith_tests_pluginhost_device)
  if(NOT TARGET ${target})
    continue()
  endif()
  add_dependencies(${target} VocalithPlugin_VST3 VocalithPlugin_LV2)
  target_compile_definitions(${target} PRIVATE
    VOCALITH_PLUGIN_VST3="$<GENEX_EVAL:$<TARGET_PROPERTY:VocalithPlugin_VST3,JUCE_PLUGIN_ARTEFACT_FILE>>"
    VOCALITH_PLUGIN_LV2="$<TARGET_FILE_DIR:VocalithPlugin_LV2>"
    VOCALITH_PLUGIN_LV2_URI="${VOCALITH_PLUGIN_LV2_URI}"
    VOCALITH_ORT_RUNTIME_NAME="${VOCALITH_ORT_RUNTIME_NAME}"
    VOCALITH_UPSTREAM_ORT="${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1"
    VOCALITH_GALLERY_DIR="${CMAKE_BINARY_DIR}/gallery")
endforeach()
if(TARGET vocalith_tests_pluginhost)
  pkg_check_modules(VOCALITH_LILV REQUIRED IMPORTED_TARGET lilv-0)
  target_link_libraries(vocalith_tests_pluginhost PRIVATE PkgConfig::VOCALITH_LILV)
endif()
if(TARGET vocalith_tests_pluginhost_device)
  if(NOT TARGET PkgConfig::VOCALITH_JACK)
    pkg_check_modules(VOCALITH_JACK REQUIRED IMPORTED_TARGET jack)
  endif()
  target_link_libraries(vocalith_tests_pluginhost_device PRIVATE PkgConfig::VOCALITH_JACK)
endif()
