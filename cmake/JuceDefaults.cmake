# The JUCE modules, compiled once into one static library that the program and every test share.
# It has curl for the standalone program's update check; plug-ins build their own JUCE without it.

# Compiles JUCE's modules into one static library with the given switches; its users see the
# modules' definitions and include folders. The program and every test share one; the plug-in and
# the plug-in host tests need other switches, so each has its own.
function(vocalith_add_juce_library name)
  cmake_parse_arguments(ARG "" "" "MODULES;LIBS;DEFINITIONS;PRIVATE_DEFINITIONS;INTERFACE_DEFINITIONS" ${ARGN})
  if(NOT ARG_INTERFACE_DEFINITIONS)
    set(ARG_INTERFACE_DEFINITIONS "$<TARGET_PROPERTY:${name},COMPILE_DEFINITIONS>")
  endif()
  add_library(${name} STATIC)
  target_link_libraries(${name}
    PRIVATE ${ARG_MODULES}
    PUBLIC juce::juce_recommended_config_flags ${ARG_LIBS} Threads::Threads ${CMAKE_DL_LIBS})
  target_compile_definitions(${name}
    PUBLIC ${ARG_DEFINITIONS}
    PRIVATE ${ARG_PRIVATE_DEFINITIONS}
    INTERFACE ${ARG_INTERFACE_DEFINITIONS})
  target_include_directories(${name} INTERFACE $<TARGET_PROPERTY:${name},INCLUDE_DIRECTORIES>)
  # JUCE's own code is not ours to warn about.
  target_compile_options(${name} PRIVATE -w)
  # JUCE's FLAC reader left-shifts negative samples: well defined since C++20, reported under C++17.
  # Only JUCE's own sources skip that one check. Two of its decoders trip the array-bounds and enum
  # checks on crafted files: those two stay recoverable in JUCE's code only, so the fuzz runs can
  # suppress exactly them by function (tools/sanitizers/ubsan.supp); with halt_on_error, as the test
  # runs set it, any other report of those kinds still halts.
  if(VOCALITH_SANITIZE)
    target_compile_options(${name} PRIVATE -fno-sanitize=shift-base -fsanitize-recover=bounds,enum)
  endif()
endfunction()

set(VOCALITH_JUCE_MODULES
  juce::juce_audio_utils
  juce::juce_audio_processors
  juce::juce_audio_devices
  juce::juce_audio_formats
  juce::juce_audio_basics
  juce::juce_dsp
  juce::juce_gui_extra
  juce::juce_gui_basics
  juce::juce_graphics
  juce::juce_data_structures
  juce::juce_events
  juce::juce_core)

vocalith_add_juce_library(vocalith_juce
  MODULES ${VOCALITH_JUCE_MODULES}
  LIBS vocalith_sys_libs
  DEFINITIONS
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_JACK=1
    # Other JACK clients list and connect the program by this name (JUCE's default is "JUCEJack").
    JUCE_JACK_CLIENT_NAME="Vocalith"
    JUCE_ALSA=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1)

