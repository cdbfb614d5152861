# The standalone program "Vocalith": built into bin/ beside the shared Resources/ folder, over the
# same static libraries and JUCE build as the tests.

if(VOCALITH_HEADLESS_ONLY OR NOT TARGET vocalith_ui)
  return()
endif()

juce_add_gui_app(Vocalith
  PRODUCT_NAME "Vocalith"
  VERSION "${PROJECT_VERSION}"
  COMPANY_NAME "Vocalith")

file(GLOB vocalith_standalone_sources CONFIGURE_DEPENDS "${VOCALITH_SRC}/standalone/*.cpp")
target_sources(Vocalith PRIVATE ${vocalith_standalone_sources})
target_link_libraries(Vocalith PRIVATE vocalith_ui)
if(WIN32)
  target_link_libraries(Vocalith PRIVATE dwmapi) # the dark title bar
endif()
target_compile_options(Vocalith PRIVATE ${VOCALITH_WARNING_FLAGS})
set_target_properties(Vocalith PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${VOCALITH_OUTPUT_DIR}")
foreach(generated vocalith_models vocalith_resources)
  if(TARGET ${generated})
    add_dependencies(Vocalith ${generated})
  endif()
endforeach()
