# GoogleTest executables, one per folder of tests/ (mirroring src/). Files named *GuiTest.cpp
# need a display and go into a second executable that runs under Xvfb; every other test runs with
# DISPLAY unset, which proves it headless.

include(GoogleTest)

# Suites that build one take and its analysis or render once for all their tests: a process per
# test would build it again for each of them.
set(VOCALITH_ONE_PROCESS_SUITES DefaultVocoderModelTest DefaultPitchModels)

set(VOCALITH_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")

# The test suites named in these sources (TEST, TEST_F, TEST_P and typed tests).
function(vocalith_suites_in out)
  set(suites)
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" lines REGEX "^[ \t]*(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*[A-Za-z0-9_]+")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*([A-Za-z0-9_]+).*$" "\\1" suite "${line}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  list(SORT suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# One CTest entry per suite, each running the whole suite in one process; `out` gets the
# gtest filter that names all of them.
function(vocalith_add_suite_entries target out)
  cmake_parse_arguments(ARG "" "" "SUITES;PROPERTIES" ${ARGN})
  set(named)
  foreach(suite IN LISTS ARG_SUITES)
    # Plain, parameterised (Prefix/Suite) and typed (Suite/0) forms of the suite's names.
    set(patterns "${suite}.*:*/${suite}.*:${suite}/*")
    add_test(NAME ${target}.${suite} COMMAND ${target} --gtest_filter=${patterns})
    set_tests_properties(${target}.${suite} PROPERTIES ${ARG_PROPERTIES} TIMEOUT 600)
    string(APPEND named ":${patterns}")
  endforeach()
  if(named)
    string(SUBSTRING "${named}" 1 -1 named)
  endif()
  set(${out} "${named}" PARENT_SCOPE)
endfunction()

# Under Wine one CTest entry per test suite: a whole executable in one process would take minutes
# and run on one core, and a Wine start per test case would cost more than many cases. A last
# entry runs whatever no suite entry names, so no test is left out. A change to a test file
# configures again, so that a new suite gets its entry.
function(vocalith_add_windows_suite_tests target)
  cmake_parse_arguments(ARG "" "" "SOURCES;PROPERTIES" ${ARGN})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARG_SOURCES})
  vocalith_suites_in(suites ${ARG_SOURCES})
  vocalith_add_suite_entries(${target} named SUITES ${suites} PROPERTIES ${ARG_PROPERTIES})
  add_test(NAME ${target}.others COMMAND ${target} --gtest_filter=-${named})
  set_tests_properties(${target}.others PROPERTIES ${ARG_PROPERTIES} TIMEOUT 600)
endfunction()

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
  elseif(WIN32)
    # Under Wine, JUCE's message loop needs a display even for tests that open no window: the
    # Windows run keeps DISPLAY for every test and runs all of them on Xvfb.
    set(properties LABELS headless)
  elseif(ARG_DEVICE)
    # A real-time clock without real-time priority: these run alone so busy neighbours cost no cycles.
    set(properties LABELS headless RUN_SERIAL TRUE ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
  else()
    set(properties LABELS headless ENVIRONMENT_MODIFICATION "DISPLAY=unset:")
  endif()
  if(WIN32)
    vocalith_add_windows_suite_tests(${target} SOURCES ${ARG_SOURCES} PROPERTIES ${properties})
  else()
    # Suites whose tests share one costly set-up per process run as one entry; every other test
    # is an entry of its own.
    vocalith_suites_in(suites ${ARG_SOURCES})
    string(REPLACE ";" "|" alternatives "${suites}")
    set(whole ${VOCALITH_ONE_PROCESS_SUITES})
    list(FILTER whole INCLUDE REGEX "^(${alternatives})$")
    vocalith_add_suite_entries(${target} named SUITES ${whole} PROPERTIES ${properties})
    set(filter)
    if(named)
      set(filter TEST_FILTER "-${named}")
    endif()
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      ${filter}
      PROPERTIES ${properties} TIMEOUT 600)
  endif()
endfunction()

function(vocalith_add_test_folder folder)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*.cpp")
  file(GLOB gui CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*GuiTest.cpp")
  file(GLOB device CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/${folder}/*DeviceTest.cpp")
  file(GLOB support CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tests/support/*.cpp")
  if(WIN32)
    # The program's tests start it with fork and drive it with xdotool and a JACK dummy server:
    # POSIX only. The Linux build drives the Windows program under Wine (WindowsRoadGuiTest).
    list(FILTER gui EXCLUDE REGEX "/tests/standalone/(StandaloneProgram|StandaloneRoad|EditWhilePlayingRoad|WindowsRoad)GuiTest\\.cpp$")
    list(FILTER all EXCLUDE REGEX "/tests/standalone/(StandaloneProgram|StandaloneRoad|EditWhilePlayingRoad|WindowsRoad)GuiTest\\.cpp$")
    # The update service's stand-in is trusted through the Linux certificate folder bound in a
    # private mount namespace, and its memory test forks; the Windows check goes through WinINet.
    list(FILTER all EXCLUDE REGEX "/tests/services/UpdateServiceTest\\.cpp$")
  endif()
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
  # The device tests drive a JACK server on its dummy driver: Linux only.
  if(device AND NOT WIN32)
    vocalith_add_test_executable(vocalith_tests_${name}_device DEVICE SOURCES ${device} ${support} LIBS ${ARG_LIBS})
  endif()
endfunction()

vocalith_add_test_folder(model LIBS vocalith_model)
vocalith_add_test_folder(curves LIBS vocalith_model)
# The runtime loader's tests also load the runtime's users (a pitch detector and the vocoder).
vocalith_add_test_folder(services LIBS vocalith_services vocalith_engine)
vocalith_add_test_folder(analysis LIBS vocalith_analysis)
vocalith_add_test_folder(platform LIBS vocalith_platform vocalith_services)
vocalith_add_test_folder(engine LIBS vocalith_engine)
vocalith_add_test_folder(io LIBS vocalith_io)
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

# Windows takes the user locale from the environment Wine starts with, once per process: one run of
# the locale test per locale (the Windows name has no region, so Taiwan gives "zh" too).
if(WIN32 AND TARGET vocalith_tests_services)
  foreach(locale_case "ja_JP.UTF-8|ja|ja" "de_DE.UTF-8|de|en" "zh_TW.UTF-8|zh|zh" "zh_CN.UTF-8|zh|zh" "en_US.UTF-8|en|en")
    string(REPLACE "|" ";" parts "${locale_case}")
    list(GET parts 0 unix_locale)
    list(GET parts 1 iso_name)
    list(GET parts 2 code)
    add_test(NAME "LocalizationLocale.UserLocale.${unix_locale}"
             COMMAND vocalith_tests_services --gtest_filter=LocalizationLocale.UserLocaleChoosesABuiltInLanguage)
    set_tests_properties("LocalizationLocale.UserLocale.${unix_locale}" PROPERTIES
      LABELS headless
      ENVIRONMENT "LC_ALL=${unix_locale};LANG=${unix_locale};VOCALITH_TEST_LOCALE_EXPECT=${iso_name}|${code}"
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] 1 test")
  endforeach()
endif()

include(Fuzzers OPTIONAL)

# The device tests, the settings page's device tests and the program's road test run a JACK server
# on its dummy driver; the engine's and the road test record ports with a JACK client of their own.
foreach(jack_user vocalith_tests_engine_device vocalith_tests_ui_device vocalith_tests_standalone_gui)
  if(TARGET ${jack_user} AND NOT WIN32)
    if(NOT TARGET PkgConfig::VOCALITH_JACK)
      pkg_check_modules(VOCALITH_JACK REQUIRED IMPORTED_TARGET jack)
    endif()
    target_link_libraries(${jack_user} PRIVATE PkgConfig::VOCALITH_JACK)
  endif()
endforeach()

include(PluginHostTests)
