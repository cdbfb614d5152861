# Compiler rules shared by every target.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

find_program(VOCALITH_CCACHE ccache)
if(VOCALITH_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${VOCALITH_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${VOCALITH_CCACHE}")
endif()

# The curve math is specified to the last bit: no contraction of a*b+c into fused operations
# behind our back (fused steps are written out with std::fma) and no host-specific instruction sets.
add_compile_options(-ffp-contract=off)

if(VOCALITH_SANITIZE)
  # fuzzer-no-link lets the fuzz targets reuse this build folder; only they add -fsanitize=fuzzer.
  set(VOCALITH_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    list(APPEND VOCALITH_SANITIZER_FLAGS -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${VOCALITH_SANITIZER_FLAGS})
  add_link_options(-fsanitize=address,undefined)
endif()

# Data races between the audio thread, the workers and the message thread; run with
# TSAN_OPTIONS=suppressions=tools/sanitizers/tsan.supp (scripts/tsan.sh does).
if(VOCALITH_SANITIZE_THREAD)
  if(VOCALITH_SANITIZE)
    message(FATAL_ERROR "VOCALITH_SANITIZE_THREAD cannot be combined with VOCALITH_SANITIZE")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  # The tests' allocation counter replaces operator new, as the runtime does: the first
  # definition, the tests' own, is kept (its allocations still go through the runtime's malloc).
  add_link_options(-fsanitize=thread -Wl,--allow-multiple-definition)
endif()

# Warnings for our own targets (JUCE's own sources get JUCE's recommended set). The test scripts
# make them errors, so none creeps in unseen.
option(VOCALITH_WERROR "Treat warnings in our own code as errors" OFF)
set(VOCALITH_WARNING_FLAGS -Wall -Wextra -Wno-unused-parameter)
if(VOCALITH_WERROR)
  list(APPEND VOCALITH_WARNING_FLAGS -Werror)
endif()
