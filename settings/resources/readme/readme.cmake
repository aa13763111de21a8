# The README documents go into a "Readme" folder under the package folder, where the
# settings program looks for Readme\Readme_<XX>.htm.
#   include(${PROJECT_SOURCE_DIR}/settings/resources/readme/readme.cmake)
#   nx_add_readme_pages(Nxsp2650)
# copies them next to the built program (<program folder>/Readme, so a build folder can
# serve as the package folder) and installs them to <prefix>/Readme.
file(GLOB NX_README_PAGES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/Readme_*.htm)

function(nx_add_readme_pages target)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${CMAKE_COMMAND} -E make_directory $<TARGET_FILE_DIR:${target}>/Readme
                     COMMAND ${CMAKE_COMMAND} -E copy_if_different ${NX_README_PAGES}
                             $<TARGET_FILE_DIR:${target}>/Readme
                     VERBATIM)
  install(FILES ${NX_README_PAGES} DESTINATION Readme)
endfunction()
