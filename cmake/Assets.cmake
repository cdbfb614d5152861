# Embedded resources (BinaryData) and the Resources/ folder beside the executables.

file(GLOB VOCALITH_EMBEDDED_RESOURCES CONFIGURE_DEPENDS
  "${CMAKE_SOURCE_DIR}/src/ui/resources/*.json"
  "${CMAKE_SOURCE_DIR}/src/ui/resources/*.png"
  "${CMAKE_SOURCE_DIR}/src/ui/resources/*.svg")
juce_add_binary_data(vocalith_binary_data
  HEADER_NAME BinaryData.h
  NAMESPACE BinaryData
  SOURCES ${VOCALITH_EMBEDDED_RESOURCES})
set_target_properties(vocalith_binary_data PROPERTIES POSITION_INDEPENDENT_CODE ON)

# Resources/{models,fonts,lang}: what the program looks up relative to its own folder.
file(MAKE_DIRECTORY "${VOCALITH_RESOURCES_DIR}/models" "${VOCALITH_RESOURCES_DIR}/fonts"
                    "${VOCALITH_RESOURCES_DIR}/lang")
file(GLOB VOCALITH_LANG_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/lang/*.json")
file(GLOB VOCALITH_FONT_FILES CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/resources/fonts/*.tt[fc]"
                                                "${CMAKE_SOURCE_DIR}/resources/fonts/*.otf")
set(VOCALITH_RESOURCE_OUTPUTS "")
foreach(f IN LISTS VOCALITH_LANG_FILES VOCALITH_FONT_FILES)
  get_filename_component(fname "${f}" NAME)
  get_filename_component(parent "${f}" DIRECTORY)
  get_filename_component(kind "${parent}" NAME)
  set(out "${VOCALITH_RESOURCES_DIR}/${kind}/${fname}")
  add_custom_command(OUTPUT "${out}" COMMAND ${CMAKE_COMMAND} -E copy_if_different "${f}" "${out}"
                     DEPENDS "${f}" VERBATIM)
  list(APPEND VOCALITH_RESOURCE_OUTPUTS "${out}")
endforeach()
add_custom_target(vocalith_resources ALL DEPENDS ${VOCALITH_RESOURCE_OUTPUTS})

# Generated models (the default model set) and test fixtures, where their scripts exist.
include(Models OPTIONAL)
include(Fixtures OPTIONAL)
