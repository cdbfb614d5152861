# The default model set: signal-processing models in the neural models' file formats, generated
# at build time into Resources/models beside the executables. Every tools/models/make_*.py is run
# as
#   ${VOCALITH_PYTHON3} make_<name>.py <build>/bin/Resources/models
# and writes its files below that folder. Each script has its own stamp; a script runs again when
# any .py file in tools/models changes (shared graph helpers live there too).

set(VOCALITH_MODELS_DIR "${VOCALITH_RESOURCES_DIR}/models")
set(VOCALITH_MODEL_STAMPS_DIR "${CMAKE_BINARY_DIR}/model-stamps")

file(GLOB VOCALITH_MODEL_SCRIPTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/make_*.py")
file(GLOB VOCALITH_MODEL_PY_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/tools/models/*.py")

set(VOCALITH_MODEL_STAMPS "")
foreach(script IN LISTS VOCALITH_MODEL_SCRIPTS)
  get_filename_component(script_name "${script}" NAME_WE)
  set(stamp "${VOCALITH_MODEL_STAMPS_DIR}/${script_name}.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VOCALITH_MODELS_DIR}" "${VOCALITH_MODEL_STAMPS_DIR}"
    COMMAND "${VOCALITH_PYTHON3}" "${script}" "${VOCALITH_MODELS_DIR}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${VOCALITH_MODEL_PY_FILES}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/tools/models"
    COMMENT "Generating default models with ${script_name}.py"
    VERBATIM)
  list(APPEND VOCALITH_MODEL_STAMPS "${stamp}")
endforeach()

add_custom_target(vocalith_models ALL DEPENDS ${VOCALITH_MODEL_STAMPS})
