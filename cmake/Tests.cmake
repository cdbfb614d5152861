# GoogleTest executables, one per folder of tests/ (mirroring src/). Files named *GuiTest.cpp
# need a display and go into a second executable that runs under Xvfb; every other test runs with
# DISPLAY unset, which proves it headless.

include(GoogleTest)

set(VOCALITH_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")

function(vocalith_add_test_executable target)
  cmake_parse_arguments(ARG "GUI;DEVICE" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest)
  target_compile_options(${target} PRIVATE ${VOCALITH_WARNING_FLAGS})
  target_compile_definitions(${target} PRIVATE
    VOCALITH_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    VOCALITH_FIXTURES_DIR="${VOCALITH_FIXTURES_DIR}"
    VOCALITH_TOOLS_DIR="${CMAKE_SOURCE_DIR}/tools"
    VOCALITH_PYTHON3="${VOCALITH_PYTHON3}"
    VOCALITH_MODELS_DIR="${VOCALITH_RESOURCES_DIR}/models")
  target_include_directories(${target} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  foreach(generated vocalith_fixtures vocalith_models vocalith_resources)
    if(TARGET ${generated})
      add_dependencies(${target} ${generated})
    endif()
  endforeach()
  if(ARG_GUI)
    # One display for every test: windows of two test processes would take each other's focus.
    set(properties LABELS gui RUN_SERIAL TRUE)
  elseif(ARG_DEVICE)
    # A real-time clock without real-time priority: these run alone so busy neighbours cost no cycles.
    set(properties LABELS headless RUN_SERIAL TRUE ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
  else()
    set(properties LABELS headless ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties} TIMEOUT 600)
endfunction()

function(vocalith_add_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp")
  file(GLOB gui CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*GuiTest.cpp")
  file(GLOB device CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*DeviceTest.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.cpp")
  set(headless ${all})
  if(gui)
    list(REMOVE_ITEM headless ${gui})
  endif()
  if(device)
    list(REMOVE_ITEM headless ${device})
  endif()
  string(REPLACE "/" "_" name "${folder}")
  foreach(lib IN LISTS ARG_LIBS)
    if(NOT TARGET ${lib})
      return()
    endif()
  endforeach()
  if(headless)
    vocalith_add_test_executable(vocalith_tests_${name} SOURCES ${headless} ${support} LIBS ${ARG_LIBS})
  endif()
  if(gui AND NOT VOCALITH_HEADLESS_ONLY)
    vocalith_add_test_executable(vocalith_tests_${name}_gui GUI SOURCES ${gui} ${support} LIBS ${ARG_LIBS})
  endif()
  if(device)
    vocalith_add_test_executable(vocalith_tests_${name}_device DEVICE SOURCES ${device} ${support} LIBS ${ARG_LIBS})
  endif()
endfunction()

vocalith_add_test_folder(model LIBS vocalith_model)
vocalith_add_test_folder(curves LIBS vocalith_model)
vocalith_add_test_folder(services LIBS vocalith_services)
vocalith_add_test_folder(analysis LIBS vocalith_analysis)
vocalith_add_test_folder(platform LIBS vocalith_platform vocalith_services)
vocalith_add_test_folder(engine LIBS vocalith_engine)
vocalith_add_test_folder(io LIBS vocalith_engine)
vocalith_add_test_folder(style LIBS vocalith_style)
vocalith_add_test_folder(pianoroll LIBS vocalith_pianoroll)
vocalith_add_test_folder(ui LIBS vocalith_ui)
vocalith_add_test_folder(ui/widgets LIBS vocalith_ui_widgets)
vocalith_add_test_folder(standalone LIBS vocalith_ui)
vocalith_add_test_folder(plugin LIBS vocalith_plugin)
# The ARA layer on a fake host, with the plug-in processor bound to it.
vocalith_add_test_folder(ara LIBS vocalith_ara vocalith_plugin)
if(TARGET vocalith_tests_standalone_gui AND TARGET Vocalith)
  add_dependencies(vocalith_tests_standalone_gui Vocalith)
endif()

include(Fuzzers OPTIONAL)

# The engine's device tests run a JACK server on its dummy driver and record the engine's ports
# with a JACK client of their own.
if(TARGET vocalith_tests_engine_device)
  pkg_check_modules(VOCALITH_JACK REQUIRED IMPORTED_TARGET jack)
  target_link_libraries(vocalith_tests_engine_device PRIVATE PkgConfig::VOCALITH_JACK)
endif()

include(PluginHostTests)
