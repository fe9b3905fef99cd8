# Manual pages: installed gzip -9n compressed (as Debian policy wants them),
# and pages that document several programs reached by symbolic links, so
# that "man loadwrap" opens the one launcher page.
include(GNUInstallDirs)
add_custom_target(manpages ALL)

# zul_install_man(<page in the source tree> [FOR target] [LINKS name.N ...])
# Installs the page when FOR's target exists (or always without FOR).
function(zul_install_man page)
  cmake_parse_arguments(ARG "" "FOR" "LINKS" ${ARGN})
  if(ARG_FOR AND NOT TARGET ${ARG_FOR})
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/${page})
  if(NOT EXISTS ${src})
    return()
  endif()
  get_filename_component(name ${src} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])[a-z]*$" "\\1" section ${name})
  set(gz ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    # -n leaves the name and time stamp out, so the package is reproducible.
    COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${src} ${gz}
    DEPENDS ${src}
    VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${name}" tgt)
  add_custom_target(${tgt} DEPENDS ${gz})
  add_dependencies(manpages ${tgt})
  set(dir ${CMAKE_INSTALL_MANDIR}/man${section})
  install(FILES ${gz} DESTINATION ${dir})
  foreach(link IN LISTS ARG_LINKS)
    install(CODE "
      set(d \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dir}\")
      file(REMOVE \"\${d}/${link}.gz\")
      file(CREATE_LINK \"${name}.gz\" \"\${d}/${link}.gz\" SYMBOLIC)
      message(STATUS \"Installing: \${d}/${link}.gz -> ${name}.gz\")")
  endforeach()
endfunction()

zul_install_man(test_src/zul_test/zul_test.1 FOR zul_test)
zul_install_man(rackd-sim/rackd-sim.1 FOR rackd-sim)
zul_install_man(tools/xtrdump/xtrdump.1 FOR xtrdump)
# One page documents the three launchers.
zul_install_man(native/savewrap.8 FOR savewrap LINKS loadwrap.8 svcwrap.8)
