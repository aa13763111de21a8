# The program icon (resource 128) is drawn at build time by draw_icon.py.
#   include(${PROJECT_SOURCE_DIR}/settings/resources/icon.cmake)
#   nx_add_program_icon(Nxsp2650 ${CMAKE_CURRENT_SOURCE_DIR}/resources/Nxsp2650.rc)
# writes <binary dir>/resources/Nxsp2650.ico, puts that folder on the target's include
# path (the resource script names the icon as "Nxsp2650.ico") and recompiles the
# resource script whenever the drawing changes.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(NX_ICON_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/draw_icon.py)

function(nx_add_program_icon target rc_source)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/resources)
  set(ico ${dir}/Nxsp2650.ico)
  add_custom_command(OUTPUT ${ico}
                     COMMAND ${Python3_EXECUTABLE} ${NX_ICON_SCRIPT} ${ico}
                     DEPENDS ${NX_ICON_SCRIPT}
                     COMMENT "Drawing the program icon"
                     VERBATIM)
  add_custom_target(${target}_icon DEPENDS ${ico})
  add_dependencies(${target} ${target}_icon)
  target_include_directories(${target} PRIVATE ${dir})
  set_property(SOURCE ${rc_source} APPEND PROPERTY OBJECT_DEPENDS ${ico})
endfunction()
