# The set-user-ID launchers savewrap, loadwrap and svcwrap: one shared logic,
# three thin programs, installed owned by user 0 with mode 4755.

if(NOT TARGET vobddfc)
  return()
endif()

add_library(zul_launcher STATIC
  ${CMAKE_CURRENT_LIST_DIR}/launcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_audit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_passwd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/launcher_trust.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secure_env.cpp)
target_include_directories(zul_launcher PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zul_launcher PUBLIC vobddfc vobdtrac)
target_compile_definitions(zul_launcher PRIVATE ZUL_CONSOLE_DIR="${ZUL_CONSOLE_DIR}")

set(ZUL_LAUNCHERS savewrap loadwrap svcwrap)
foreach(prog IN LISTS ZUL_LAUNCHERS)
  add_executable(${prog} ${CMAKE_CURRENT_LIST_DIR}/${prog}.cpp)
  target_link_libraries(${prog} PRIVATE zul_launcher)
  # The C++ runtime is linked in, so a start loads no shared C++ library as
  # user 0; the C library stays shared, so that its security updates reach
  # the launchers (and the package holds no statically linked program).
  target_link_options(${prog} PRIVATE -static-libstdc++ -static-libgcc)
endforeach()

include(GNUInstallDirs)
install(TARGETS ${ZUL_LAUNCHERS}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
              WORLD_READ WORLD_EXECUTE SETUID)

# The launchers switch to user ID 0 and rely on being set-user-ID root, so an
# installation that cannot make them so must fail, not leave them half-working.
# When CPack stages a package as a non-root user, the owner cannot be set on
# disk; the package archive records every file as owned by root, so there only
# the mode is applied.
install(CODE "
  set(files)
  foreach(prog ${ZUL_LAUNCHERS})
    list(APPEND files \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${prog}\")
  endforeach()
  foreach(file IN LISTS files)
    execute_process(COMMAND chown 0:0 \"\${file}\" RESULT_VARIABLE chown_rc ERROR_VARIABLE chown_err)
    if(NOT chown_rc EQUAL 0 AND NOT file MATCHES \"/_CPack_Packages/\")
      # Leave no set-user-ID file owned by somebody else behind.
      execute_process(COMMAND chmod 0755 \${files})
      string(STRIP \"\${chown_err}\" chown_err)
      message(FATAL_ERROR \"cannot make \${file} owned by user 0 (\${chown_err}); \"
                          \"the launchers must be installed by root\")
    endif()
  endforeach()
  foreach(file IN LISTS files)
    # chown clears the set-user-ID bit, so the mode comes last.
    execute_process(COMMAND chmod 4755 \"\${file}\" RESULT_VARIABLE chmod_rc ERROR_VARIABLE chmod_err)
    if(NOT chmod_rc EQUAL 0)
      string(STRIP \"\${chmod_err}\" chmod_err)
      message(FATAL_ERROR \"cannot set mode 4755 on \${file}: \${chmod_err}\")
    endif()
    message(STATUS \"Set-user-ID root: \${file}\")
  endforeach()
")

install(FILES ${PROJECT_SOURCE_DIR}/examples/vobddfc.trm
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
