# Embedded resources (BinaryData) and the Resources/ folder beside the executables.

# The button images and artwork are drawn by tools/resources/make_ui_images.py into the build
# folder; the SVG icons and the English text table live in src/ui/resources. The images and icons
# are embedded in file-name order, the text table last.
set(VOCALITH_UI_IMAGES_DIR "${CMAKE_BINARY_DIR}/ui-images")
set(VOCALITH_UI_IMAGE_SCRIPT "${CMAKE_SOURCE_DIR}/tools/resources/make_ui_images.py")
set(VOCALITH_UI_IMAGE_NAMES autozoom.png backward.png cycle.png forward.png icon.png logo.png play.png
                            preview.png record.png redo.png side.png stop.png thumbnail.png undo.png)
set(VOCALITH_UI_IMAGES "")
set(VOCALITH_UI_IMAGES_MISSING OFF)
foreach(name IN LISTS VOCALITH_UI_IMAGE_NAMES)
  list(APPEND VOCALITH_UI_IMAGES "${VOCALITH_UI_IMAGES_DIR}/${name}")
  if(NOT EXISTS "${VOCALITH_UI_IMAGES_DIR}/${name}")
    set(VOCALITH_UI_IMAGES_MISSING ON)
  endif()
endforeach()
# juce_add_binary_data checks at configure time that its files exist, so a fresh build folder
# draws them once here; the rule below redraws them whenever the script changes.
if(VOCALITH_UI_IMAGES_MISSING)
  execute_process(COMMAND "${VOCALITH_PYTHON3}" "${VOCALITH_UI_IMAGE_SCRIPT}" "${VOCALITH_UI_IMAGES_DIR}"
                  RESULT_VARIABLE ui_images_result)
  if(NOT ui_images_result EQUAL 0)
    message(FATAL_ERROR "make_ui_images.py failed (${ui_images_result})")
  endif()
endif()
add_custom_command(
  OUTPUT ${VOCALITH_UI_IMAGES}
  COMMAND "${VOCALITH_PYTHON3}" "${VOCALITH_UI_IMAGE_SCRIPT}" "${VOCALITH_UI_IMAGES_DIR}"
  DEPENDS "${VOCALITH_UI_IMAGE_SCRIPT}"
  COMMENT "Drawing the UI images"
  VERBATIM)

file(GLOB VOCALITH_UI_SVGS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/src/ui/resources/*.svg")
set(VOCALITH_UI_ICON_ENTRIES "")
foreach(file IN LISTS VOCALITH_UI_IMAGES VOCALITH_UI_SVGS)
  get_filename_component(name "${file}" NAME)
  list(APPEND VOCALITH_UI_ICON_ENTRIES "${name}|${file}")
endforeach()
list(SORT VOCALITH_UI_ICON_ENTRIES)
set(VOCALITH_EMBEDDED_RESOURCES "")
foreach(entry IN LISTS VOCALITH_UI_ICON_ENTRIES)
  string(REGEX REPLACE "^[^|]*\\|" "" file "${entry}")
  list(APPEND VOCALITH_EMBEDDED_RESOURCES "${file}")
endforeach()
list(APPEND VOCALITH_EMBEDDED_RESOURCES "${CMAKE_SOURCE_DIR}/src/ui/resources/en.json")

juce_add_binary_data(vocalith_binary_data
  HEADER_NAME BinaryData.h
  NAMESPACE BinaryData
  SOURCES ${VOCALITH_EMBEDDED_RESOURCES})
# JUCE's rule only depends on the list of files; regenerate when any of their contents change.
add_custom_command(
  OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/juce_binarydata_vocalith_binary_data/JuceLibraryCode/BinaryData1.cpp"
  APPEND DEPENDS ${VOCALITH_EMBEDDED_RESOURCES})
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
