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
# Nothing links the runtime: the loader opens it by full path beside our own module and binds the
# C++ API's function table by hand (ORT_API_MANUAL_INIT, in every file that includes the headers).
add_library(onnxruntime INTERFACE IMPORTED GLOBAL)
set_target_properties(onnxruntime PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${VOCALITH_ORT_DIR}/include"
  INTERFACE_COMPILE_DEFINITIONS "ORT_API_MANUAL_INIT"
  INTERFACE_LINK_LIBRARIES "${CMAKE_DL_LIBS}")

if(WIN32)
  # Windows: the DLL keeps its name; the loader opens it by full path from the module's folder.
  # onnxruntime_providers_shared.dll goes with it (the runtime looks for it beside itself).
  set(VOCALITH_ORT_RUNTIME_FILES "${VOCALITH_ORT_DIR}/bin/onnxruntime.dll"
                                 "${VOCALITH_ORT_DIR}/bin/onnxruntime_providers_shared.dll")
  set(ort_outputs "")
  foreach(file IN LISTS VOCALITH_ORT_RUNTIME_FILES)
    get_filename_component(name "${file}" NAME)
    add_custom_command(OUTPUT "${VOCALITH_OUTPUT_DIR}/${name}"
      COMMAND ${CMAKE_COMMAND} -E copy "${file}" "${VOCALITH_OUTPUT_DIR}/${name}"
      DEPENDS "${file}"
      COMMENT "Copying ${name} beside the executables")
    list(APPEND ort_outputs "${VOCALITH_OUTPUT_DIR}/${name}")
  endforeach()
  add_custom_target(vocalith_onnxruntime_runtime ALL DEPENDS ${ort_outputs})

  function(vocalith_bundle_onnxruntime target folder)
    add_dependencies(${target} vocalith_onnxruntime_runtime)
    add_custom_command(TARGET ${target} PRE_LINK
      COMMAND ${CMAKE_COMMAND} -E make_directory "${folder}"
      COMMAND ${CMAKE_COMMAND} -E copy ${VOCALITH_ORT_RUNTIME_FILES} "${folder}"
      VERBATIM)
  endfunction()
else()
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
