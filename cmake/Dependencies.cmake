# Third-party packages: JUCE from Debian, the system codecs JUCE's Debian build leaves to us,
# ONNX Runtime from the set-up step's cache, GoogleTest and Google Benchmark.

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(JUCE CONFIG REQUIRED)

# Debian strips JUCE's bundled codecs; the static JUCE library must link the system ones.
pkg_check_modules(VOCALITH_SYS_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg)

# The standalone program's update check talks HTTPS through JUCE's curl support.
pkg_check_modules(VOCALITH_CURL REQUIRED IMPORTED_TARGET libcurl)

# JUCE renders text with FreeType here; the font loader asks FreeType itself before handing JUCE a file.
if(UNIX AND NOT APPLE)
  pkg_check_modules(VOCALITH_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
endif()

set(VOCALITH_ORT_DIR "${CMAKE_SOURCE_DIR}/.cache/onnxruntime-0.4.9" CACHE PATH "ONNX Runtime (library and headers)")
if(NOT EXISTS "${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1")
  message(FATAL_ERROR "ONNX Runtime not found in ${VOCALITH_ORT_DIR}: run scripts/setup.sh first")
endif()
# Nothing links the runtime: the loader opens it by full path beside our own module and binds the
# C++ API's function table by hand (ORT_API_MANUAL_INIT, in every file that includes the headers).
add_library(onnxruntime INTERFACE IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VOCALITH_ORT_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT"
  INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

# Our copy gets a soname of its own, so it never answers a host's or another plug-in's request
# for libonnxruntime.so.1 (the dynamic linker matches loaded objects by soname).
find_program(VOCALITH_PATCHELF patchelf REQUIRED)
set(VOCALITH_ORT_RUNTIME_NAME "libvocalith_onnxruntime.so")
set(VOCALITH_ORT_RUNTIME "${CMAKE_BINARY_DIR}/onnxruntime/${VOCALITH_ORT_RUNTIME_NAME}")
add_custom_command(OUTPUT "${VOCALITH_ORT_RUNTIME}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/onnxruntime"
  COMMAND ${CMAKE_COMMAND} -E copy "${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1" "${VOCALITH_ORT_RUNTIME}"
  COMMAND "${VOCALITH_PATCHELF}" --set-soname "${VOCALITH_ORT_RUNTIME_NAME}" "${VOCALITH_ORT_RUNTIME}"
  DEPENDS "${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1"
  COMMENT "Giving ONNX Runtime a soname of its own")
add_custom_command(OUTPUT "${VOCALITH_OUTPUT_DIR}/${VOCALITH_ORT_RUNTIME_NAME}"
  COMMAND ${CMAKE_COMMAND} -E copy "${VOCALITH_ORT_RUNTIME}" "${VOCALITH_OUTPUT_DIR}/${VOCALITH_ORT_RUNTIME_NAME}"
  DEPENDS "${VOCALITH_ORT_RUNTIME}"
  COMMENT "Copying ONNX Runtime beside the executables")
add_custom_target(vocalith_onnxruntime_runtime ALL DEPENDS "${VOCALITH_OUTPUT_DIR}/${VOCALITH_ORT_RUNTIME_NAME}")

# A shared library (a plug-in) carries its own copy beside it; copied before the link, because
# JUCE's LV2 helper loads the plug-in right after linking.
function(vocalith_bundle_onnxruntime target folder)
  add_dependencies(${target} vocalith_onnxruntime_runtime)
  add_custom_command(TARGET ${target} PRE_LINK
    COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
    COMMAND ${CMAKE_COMMAND} -E copy "${VOCALITH_ORT_RUNTIME}" "${folder}/${VOCALITH_ORT_RUNTIME_NAME}"
    VERBATIM)
endfunction()

find_package(GTest REQUIRED)
if(VOCALITH_BUILD_BENCHMARKS AND NOT VOCALITH_SANITIZE)
  find_package(benchmark REQUIRED)
endif()

find_program(VOCALITH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VOCALITH_PYTHON3)
  find_program(VOCALITH_PYTHON3 python3 REQUIRED)
endif()
