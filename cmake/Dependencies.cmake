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
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${VOCALITH_ORT_DIR}/include")

find_package(GTest REQUIRED)
if(VOCALITH_BUILD_BENCHMARKS AND NOT VOCALITH_SANITIZE)
  find_package(benchmark REQUIRED)
endif()

find_program(VOCALITH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VOCALITH_PYTHON3)
  find_program(VOCALITH_PYTHON3 python3 REQUIRED)
endif()
