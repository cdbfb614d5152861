# Google Benchmark programs in bench/: built with everything, run on demand (scripts/bench.sh),
# never as timed tests.

file(GLOB VOCALITH_BENCH_SOURCES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/bench/*.cpp")
if(VOCALITH_BENCH_SOURCES)
  # The counting allocator of the tests also lets benchmarks report allocations on the audio thread.
  add_executable(vocalith_benchmarks ${VOCALITH_BENCH_SOURCES} "${CMAKE_SOURCE_DIR}/tests/support/AllocationCounter.cpp")
  target_include_directories(vocalith_benchmarks PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(vocalith_benchmarks PRIVATE $<$<TARGET_EXISTS:vocalith_ui>:vocalith_ui> $<$<TARGET_EXISTS:vocalith_pianoroll>:vocalith_pianoroll> vocalith_plugin vocalith_ara vocalith_engine vocalith_analysis vocalith_model
                        vocalith_services benchmark::benchmark_main)
  target_compile_options(vocalith_benchmarks PRIVATE ${VOCALITH_WARNING_FLAGS})
  target_compile_definitions(vocalith_benchmarks PRIVATE
    VOCALITH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VOCALITH_FIXTURES_DIR="${CMAKE_BINARY_DIR}/fixtures")
  foreach(generated vocalith_fixtures vocalith_models)
    if(TARGET ${generated})
      add_dependencies(vocalith_benchmarks ${generated})
    endif()
  endforeach()
endif()

# The program's open path in a process of its own, started by the open benchmarks, so their peak
# resident figure is that of the program and not of the benchmark run around it.
if(TARGET vocalith_ui AND NOT WIN32)
  add_executable(vocalith_open_probe "${CMAKE_SOURCE_DIR}/bench/probe/OpenProbe.cpp")
  target_include_directories(vocalith_open_probe PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_link_libraries(vocalith_open_probe PRIVATE vocalith_ui vocalith_pianoroll vocalith_engine vocalith_analysis
                        vocalith_model vocalith_services)
  target_compile_options(vocalith_open_probe PRIVATE ${VOCALITH_WARNING_FLAGS})
  if(TARGET vocalith_benchmarks)
    add_dependencies(vocalith_benchmarks vocalith_open_probe)
  endif()
endif()
