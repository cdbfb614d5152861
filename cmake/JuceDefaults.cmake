# The JUCE modules, compiled once into one static library that the program and every test share.
# It has curl for the standalone program's update check; plug-ins build their own JUCE without it.

add_library(vocalith_juce STATIC)
target_link_libraries(vocalith_juce
  PRIVATE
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
    juce::juce_core
  PUBLIC
    juce::juce_recommended_config_flags
    vocalith_sys_libs
    Threads::Threads
    ${CMAKE_DL_LIBS})

target_compile_definitions(vocalith_juce
  PUBLIC
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_REPORT_APP_USAGE=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_STANDALONE_APPLICATION=1
    JUCE_JACK=1
    JUCE_ALSA=1
    JUCE_USE_FLAC=1
    JUCE_USE_OGGVORBIS=1
    JUCE_USE_MP3AUDIOFORMAT=1
    JUCE_SILENCE_XCODE_15_LINKER_WARNING=1
  INTERFACE
    $<TARGET_PROPERTY:vocalith_juce,COMPILE_DEFINITIONS>)

target_include_directories(vocalith_juce INTERFACE
  $<TARGET_PROPERTY:vocalith_juce,INCLUDE_DIRECTORIES>)

# JUCE's own code is not ours to warn about.
target_compile_options(vocalith_juce PRIVATE -w)

# JUCE's FLAC reader left-shifts negative samples: well defined since C++20, reported under C++17.
# Only JUCE's own sources skip that one check.
if(VOCALITH_SANITIZE)
  target_compile_options(vocalith_juce PRIVATE -fno-sanitize=shift-base)
endif()
