# Third-party packages: JUCE from Debian, the system codecs JUCE's Debian build leaves to us,
# ONNX Runtime from the set-up step's cache, GoogleTest and Google Benchmark.

find_package(Threads REQUIRED)
find_package(JUCE CONFIG REQUIRED)

# Debian strips JUCE's bundled codecs; the static JUCE library must link the system ones. The
# Windows build (cmake/toolchains/mingw-w64-x86_64.cmake) finds them in the cross-built codec prefix
# that scripts/build-windows.sh makes, and JUCE talks HTTPS through WinINet there instead of curl.
add_library(vocalith_sys_libs INTERFACE)
if(WIN32)
  set(ZLIB_USE_STATIC_LIBS ON)
  find_package(ZLIB REQUIRED)
  find_package(PNG REQUIRED)
  find_package(JPEG REQUIRED)
  find_package(FLAC CONFIG REQUIRED)
  find_package(Vorbis CONFIG REQUIRED)
  target_link_libraries(vocalith_sys_libs INTERFACE PNG::PNG JPEG::JPEG FLAC::FLAC
    Vorbis::vorbisenc Vorbis::vorbisfile Vorbis::vorbis Ogg::ogg ZLIB::ZLIB)
  # libstdc++, libgcc and winpthread linked in: no MinGW DLL beside the program.
  add_link_options(-static)
  # Every Windows program runs under Wine in a prefix of the build's own (its virtual desktop is set
  # up by scripts/build-windows.sh); the toolchain's plain "wine" would use the user's ~/.wine.
  set(VOCALITH_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH "Wine prefix the tests run in")
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all "WINEPREFIX=${VOCALITH_WINEPREFIX}" wine)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VOCALITH_SYS_CODECS REQUIRED IMPORTED_TARGET flac vorbis vorbisfile vorbisenc ogg)
  # The standalone program's update check talks HTTPS through JUCE's curl support.
  pkg_check_modules(VOCALITH_CURL REQUIRED IMPORTED_TARGET libcurl)
  target_link_libraries(vocalith_sys_libs INTERFACE
    juce::pkgconfig_JUCE_IMG_LINUX_DEPS PkgConfig::VOCALITH_SYS_CODECS PkgConfig::VOCALITH_CURL)
endif()

# JUCE renders text with FreeType here; the font loader asks FreeType itself before handing JUCE a file.
if(UNIX AND NOT APPLE)
  pkg_check_modules(VOCALITH_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
endif()

if(WIN32)
  set(VOCALITH_ORT_DIR "${CMAKE_SOURCE_DIR}/.cache/onnxruntime-windows-0.4.9" CACHE PATH "ONNX Runtime (library and headers)")
  set(VOCALITH_ORT_LIBRARY "${VOCALITH_ORT_DIR}/bin/onnxruntime.dll")
else()
  set(VOCALITH_ORT_DIR "${CMAKE_SOURCE_DIR}/.cache/onnxruntime-0.4.9" CACHE PATH "ONNX Runtime (library and headers)")
  set(VOCALITH_ORT_LIBRARY "${VOCALITH_ORT_DIR}/lib/libonnxruntime.so.1")
endif()
if(NOT EXISTS "${VOCALITH_ORT_LIBRARY}")
  message(FATAL_ERROR "ONNX Runtime not found in ${VOCALITH_ORT_DIR}: run scripts/setup.sh (Windows: scripts/build-windows.sh) first")
endif()
add_library(onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  IMPORTED_LOCATION "${VOCALITH_ORT_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${VOCALITH_ORT_DIR}/include")
if(WIN32)
  # The DLL has no import library of its own: build-windows.sh makes one from its exports. The DLLs
  # go beside the executables, where Windows looks for them first.
  set_target_properties(onnxruntime PROPERTIES IMPORTED_IMPLIB "${VOCALITH_ORT_DIR}/lib/libonnxruntime.dll.a")
  file(MAKE_DIRECTORY "${VOCALITH_OUTPUT_DIR}")
  file(COPY "${VOCALITH_ORT_DIR}/bin/onnxruntime.dll" "${VOCALITH_ORT_DIR}/bin/onnxruntime_providers_shared.dll"
       DESTINATION "${VOCALITH_OUTPUT_DIR}")
else()
  set_target_properties(onnxruntime PROPERTIES IMPORTED_SONAME "libonnxruntime.so.1")
endif()

if(WIN32)
  # Debian has no MinGW build of GoogleTest: build it from the sources libgtest-dev ships (they
  # define the GTest:: names themselves).
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
else()
  find_package(GTest REQUIRED)
endif()
if(VOCALITH_BUILD_BENCHMARKS AND NOT VOCALITH_SANITIZE)
  find_package(benchmark REQUIRED)
endif()

find_program(VOCALITH_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VOCALITH_PYTHON3)
  find_program(VOCALITH_PYTHON3 python3 REQUIRED)
endif()
