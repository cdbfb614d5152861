# One static library per source folder. Sources are picked up from the folder itself, so adding
# a class means adding its .h/.cpp pair; the dependencies between folders are declared here.
# Headers are included from the source root: #include "model/Project.h".

set(VOCALITH_SRC "${CMAKE_SOURCE_DIR}/src")

# The JUCE library our libraries link: the program's, unless the target being linked asks for the
# plug-in's (property VOCALITH_PLUGIN_JUCE). Both are built from the same headers with settings
# that leave JUCE's class layouts alone, so our objects link against either (cmake/Plugin.cmake).
set(VOCALITH_JUCE_LINK "$<IF:$<BOOL:$<TARGET_PROPERTY:VOCALITH_PLUGIN_JUCE>>,vocalith_plugin_juce,vocalith_juce>")

function(vocalith_add_library name)
  cmake_parse_arguments(ARG "GUI" "" "DIRS;DEPS" ${ARGN})
  if(ARG_GUI AND VOCALITH_HEADLESS_ONLY)
    return()
  endif()
  set(sources "")
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB dir_sources CONFIGURE_DEPENDS "${VOCALITH_SRC}/${dir}/*.cpp")
    list(APPEND sources ${dir_sources})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${VOCALITH_SRC}")
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${VOCALITH_JUCE_LINK})
    target_compile_options(${name} PRIVATE ${VOCALITH_WARNING_FLAGS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${VOCALITH_SRC}")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS} ${VOCALITH_JUCE_LINK})
  endif()
endfunction()

# The layers, lowest first; a library links only libraries above it in this list, so the graph
# has no cycle. Where a lower layer drives a higher one it owns the interface (the settings store
# hands the device choice to an ExecutionDeviceTarget, which the vocoder implements).
# The document and the curve math: one library, since the undo steps and the curves use each other.
vocalith_add_library(vocalith_model DIRS model curves)
vocalith_add_library(vocalith_services DIRS services DEPS vocalith_model vocalith_binary_data onnxruntime)
# Whatever links the services (and so the runtime loader) finds the runtime beside it.
add_dependencies(vocalith_services vocalith_onnxruntime_runtime)
# Stand-ins for platform interfaces this machine does not have (kept apart from our own code).
vocalith_add_library(vocalith_platform DIRS platform DEPS onnxruntime vocalith_services)
vocalith_add_library(vocalith_analysis DIRS analysis DEPS vocalith_model vocalith_services vocalith_platform onnxruntime)
vocalith_add_library(vocalith_style DIRS style DEPS vocalith_services)
if(TARGET PkgConfig::VOCALITH_FREETYPE)
  target_link_libraries(vocalith_style PRIVATE PkgConfig::VOCALITH_FREETYPE)
endif()
# Import and export; the export dialog takes the theme's colours, so the style library is built
# headless too.
vocalith_add_library(vocalith_io DIRS io DEPS vocalith_model vocalith_services vocalith_style)
vocalith_add_library(vocalith_engine DIRS engine DEPS vocalith_analysis vocalith_io vocalith_model vocalith_services
                     vocalith_platform)
vocalith_add_library(vocalith_pianoroll DIRS pianoroll pianoroll/renderers DEPS vocalith_ui_widgets vocalith_style vocalith_engine)
# Small containers shared by the piano roll's workspace view and the main view; kept apart from
# ui so the piano roll can use them while ui depends on the piano roll.
vocalith_add_library(vocalith_ui_widgets DIRS ui/widgets DEPS vocalith_style)
# The plug-in's ARA document controller, audio modifications and region projects, over
# platform/AraLayer.h (JUCE's ARA classes with the SDK, our stand-in without).
vocalith_add_library(vocalith_ara DIRS ara DEPS vocalith_engine vocalith_model vocalith_platform)
vocalith_add_library(vocalith_ui DIRS ui DEPS vocalith_ui_widgets vocalith_pianoroll vocalith_style vocalith_engine)

# The macOS vocoder backend calls Core ML's Objective-C API.
if(APPLE AND EXISTS "${VOCALITH_SRC}/engine/CoreMLVocoderBackend.cpp")
  set_source_files_properties("${VOCALITH_SRC}/engine/CoreMLVocoderBackend.cpp" PROPERTIES COMPILE_FLAGS "-x objective-c++")
  target_link_libraries(vocalith_engine PUBLIC "-framework CoreML" "-framework Foundation")
endif()
# The macOS settings item's gear symbol calls AppKit's Objective-C API (JUCE's GUI module links AppKit).
if(APPLE AND TARGET vocalith_ui)
  set_source_files_properties("${VOCALITH_SRC}/ui/MacMenuIconHelper.cpp" PROPERTIES COMPILE_FLAGS "-x objective-c++")
endif()

# The standalone program's update check: the service's address (scheme and host; the path is fixed)
# and the download page. Empty means no check. Only https is accepted: the answer comes from the network.
set(VOCALITH_UPDATE_SERVICE_URL "" CACHE STRING "Update service address, https://host[:port]; empty: no update check")
set(VOCALITH_DOWNLOAD_PAGE_URL "" CACHE STRING "Download page opened from the update dialog (https)")
foreach(url_setting VOCALITH_UPDATE_SERVICE_URL VOCALITH_DOWNLOAD_PAGE_URL)
  if(NOT "${${url_setting}}" STREQUAL "" AND NOT "${${url_setting}}" MATCHES "^https://[^/]")
    message(FATAL_ERROR "${url_setting} must be an https:// address (got '${${url_setting}}')")
  endif()
endforeach()
if(TARGET vocalith_ui AND WIN32)
  target_link_libraries(vocalith_ui PUBLIC dxgi) # the DirectML adapter list (MinGW reads no #pragma comment)
endif()
if(TARGET vocalith_ui)
  target_compile_definitions(vocalith_ui PRIVATE
    VOCALITH_UPDATE_SERVICE_URL="${VOCALITH_UPDATE_SERVICE_URL}"
    VOCALITH_DOWNLOAD_PAGE_URL="${VOCALITH_DOWNLOAD_PAGE_URL}")
endif()
