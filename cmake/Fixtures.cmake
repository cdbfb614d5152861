# Test fixtures generated at build time: every tools/fixtures/make_*.py is run as
#   ${VOCALITH_PYTHON3} make_<name>.py <build>/fixtures
# and writes what it makes below that folder. Each script has its own stamp, so adding a script
# is all it takes; a script runs again when it changes or when a shared helper (any other .py
# file in tools/fixtures that is not a make_*.py script) changes.

set(VOCALITH_FIXTURES_DIR "${CMAKE_BINARY_DIR}/fixtures")
set(VOCALITH_FIXTURE_STAMPS_DIR "${VOCALITH_FIXTURES_DIR}/.stamps")

file(GLOB VOCALITH_FIXTURE_SCRIPTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/fixtures/make_*.py")
file(GLOB VOCALITH_FIXTURE_HELPERS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/fixtures/*.py")
if(VOCALITH_FIXTURE_SCRIPTS)
  list(REMOVE_ITEM VOCALITH_FIXTURE_HELPERS ${VOCALITH_FIXTURE_SCRIPTS})
endif()

set(VOCALITH_FIXTURE_STAMPS "")
foreach(script IN LISTS VOCALITH_FIXTURE_SCRIPTS)
  get_filename_component(script_name "${script}" NAME_WE)
  set(stamp "${VOCALITH_FIXTURE_STAMPS_DIR}/${script_name}.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VOCALITH_FIXTURES_DIR}" "${VOCALITH_FIXTURE_STAMPS_DIR}"
    COMMAND "${VOCALITH_PYTHON3}" "${script}" "${VOCALITH_FIXTURES_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS "${script}" ${VOCALITH_FIXTURE_HELPERS}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tools/fixtures"
    COMMENT "Generating fixtures with ${script_name}.py"
    VERBATIM)
  list(APPEND VOCALITH_FIXTURE_STAMPS "${stamp}")
endforeach()

add_custom_target(vocalith_fixtures ALL DEPENDS ${VOCALITH_FIXTURE_STAMPS})
