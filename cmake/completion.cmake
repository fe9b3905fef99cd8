# Bash completion for every program (tools/completion), built from the
# programs themselves: their options from --help and zul_test's commands
# from its command table, so they cannot drift from what the programs
# accept. Installed where bash-completion loads them on demand, one file per
# command name (the launchers' names are links to one file).
if(ZUL_FUZZ)
  return()  # the fuzz tree installs nothing
endif()
include(GNUInstallDirs)
set(src ${PROJECT_SOURCE_DIR}/tools/completion)
set(out ${PROJECT_BINARY_DIR}/completion)
set(ZUL_COMPLETION_DIR ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
set(completions)

# zul_completion(<command> <program target> [WORDS <target>])
function(zul_completion command program)
  cmake_parse_arguments(ARG "" "WORDS" "" ${ARGN})
  if(NOT TARGET ${program})
    return()
  endif()
  set(words_arg)
  set(words_dep)
  if(ARG_WORDS)
    set(words_arg -DWORDS=$<TARGET_FILE:${ARG_WORDS}>)
    set(words_dep ${ARG_WORDS})
  endif()
  add_custom_command(
    OUTPUT ${out}/${command}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> ${words_arg}
            -DTEMPLATE=${src}/${command}.bash.in -DOUTPUT=${out}/${command}
            -P ${src}/gen_completion.cmake
    DEPENDS ${program} ${words_dep} ${src}/${command}.bash.in ${src}/gen_completion.cmake
    VERBATIM)
  install(FILES ${out}/${command} DESTINATION ${ZUL_COMPLETION_DIR})
  set(completions ${completions} ${out}/${command} PARENT_SCOPE)
endfunction()

if(TARGET zulmain)
  # A build tool only: never installed.
  add_executable(zul_command_words ${src}/command_words.cpp)
  target_link_libraries(zul_command_words PRIVATE zulmain)
  set_target_properties(zul_command_words PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)
  zul_completion(zul_test zul_test WORDS zul_command_words)
endif()
zul_completion(xtrdump xtrdump)
zul_completion(rackd-sim rackd-sim)

if(TARGET savewrap)
  configure_file(${src}/savewrap.bash ${out}/savewrap COPYONLY)
  install(FILES ${out}/savewrap DESTINATION ${ZUL_COMPLETION_DIR})
  foreach(link loadwrap svcwrap)
    install(CODE "
      set(d \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZUL_COMPLETION_DIR}\")
      file(REMOVE \"\${d}/${link}\")
      file(CREATE_LINK savewrap \"\${d}/${link}\" SYMBOLIC)
      message(STATUS \"Installing: \${d}/${link} -> savewrap\")")
  endforeach()
endif()

add_custom_target(completion ALL DEPENDS ${completions})
