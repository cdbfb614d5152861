# libFuzzer targets for the two project readers, the plug-in's saved state, the ARA document
# archive reader, the audio loader and the update check's answer (fuzz/<Name>.cpp, seeds in
# fuzz/corpus/<Name>/, an optional dictionary fuzz/<Name>.dict).
# Built only in the clang sanitizer folder, whose libraries already carry -fsanitize=fuzzer-no-link;
# each fuzzer runs as a CTest test for a bounded time on a fresh copy of its seed corpus, so the
# source tree never collects generated inputs and every run starts from the same seeds.

if(NOT VOCALITH_SANITIZE OR NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  return()
endif()

# Six fuzzers share the two minutes the run has had for fuzzing.
set(VOCALITH_FUZZ_SECONDS 20 CACHE STRING "How long each fuzzer test runs, in seconds")
# Inputs up to 128 KiB from the first run on (-len_control=0: libFuzzer would otherwise grow its
# limit slowly from the largest seed): nesting faults need tens of kilobytes.
set(VOCALITH_FUZZ_MAX_LEN 131072 CACHE STRING "Largest input a fuzzer tries, in bytes")

function(vocalith_add_fuzzer name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT ARG_LIBS)
    set(ARG_LIBS vocalith_model)
  endif()
  add_executable(${name} "${CMAKE_SOURCE_DIR}/fuzz/${name}.cpp")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  target_compile_options(${name} PRIVATE ${VOCALITH_WARNING_FLAGS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)

  set(seeds "${CMAKE_SOURCE_DIR}/fuzz/corpus/${name}")
  set(corpus "${CMAKE_BINARY_DIR}/fuzz-corpus/${name}")
  set(artifacts "${CMAKE_BINARY_DIR}/fuzz-artifacts")
  file(MAKE_DIRECTORY "${artifacts}")
  set(dictionary "")
  if(EXISTS "${CMAKE_SOURCE_DIR}/fuzz/${name}.dict")
    set(dictionary "-dict=${CMAKE_SOURCE_DIR}/fuzz/${name}.dict")
  endif()
  add_test(NAME ${name}_corpus_setup COMMAND ${CMAKE_COMMAND} -E copy_directory "${seeds}" "${corpus}")
  add_test(NAME ${name}_corpus_cleanup COMMAND ${CMAKE_COMMAND} -E rm -rf "${corpus}")
  # A unit may take tens of seconds in this Debug build without any fault of ours: a WAV header
  # claiming ~30,000 channels makes JUCE assert once per channel, and each assertion reads
  # /proc to look for a debugger (24 s here). Only a unit slower than that counts as a hang.
  add_test(NAME ${name}
    COMMAND ${name} "${corpus}" -seed=1 -max_total_time=${VOCALITH_FUZZ_SECONDS} -max_len=${VOCALITH_FUZZ_MAX_LEN}
            -len_control=0 -rss_limit_mb=2048 -timeout=90 -print_final_stats=1 ${dictionary} "-artifact_prefix=${artifacts}/${name}-")
  set_tests_properties(${name}_corpus_setup PROPERTIES FIXTURES_SETUP ${name}_corpus LABELS fuzz)
  set_tests_properties(${name}_corpus_cleanup PROPERTIES FIXTURES_CLEANUP ${name}_corpus LABELS fuzz)
  math(EXPR limit "${VOCALITH_FUZZ_SECONDS} + 120")
  # The same options as the sanitizer test run, plus the suppressions for JUCE's decoders.
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${name}_corpus LABELS fuzz TIMEOUT ${limit}
    ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_SOURCE_DIR}/tools/sanitizers/ubsan.supp")
endfunction()

vocalith_add_fuzzer(ProjectFileFuzzer)
vocalith_add_fuzzer(ProjectArchiveFuzzer)
vocalith_add_fuzzer(PluginStateFuzzer LIBS vocalith_plugin)
vocalith_add_fuzzer(AraArchiveFuzzer LIBS vocalith_ara)
vocalith_add_fuzzer(AudioFileFuzzer LIBS vocalith_engine)
vocalith_add_fuzzer(UpdateAnswerFuzzer LIBS vocalith_services)
