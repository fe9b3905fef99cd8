# Debian package of the console tools (make package: cpack -G DEB, from a
# build tree of its own). The launchers go in set-user-ID root, as their
# install rules say; the package archive records every file as owned by root.
include(GNUInstallDirs)

set(debian ${PROJECT_SOURCE_DIR}/cmake/debian)

# The copyright file, the Debian changelog (compressed, reproducibly) and
# lintian's notes on what is intended.
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  COMMAND sh -c "gzip -9n -c \"$1\" >\"$2\"" sh ${debian}/changelog
          ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  DEPENDS ${debian}/changelog
  VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.Debian.gz)
install(FILES ${debian}/copyright ${PROJECT_BINARY_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${debian}/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${ZUL_PACKAGE_NAME})
# The READMEs of the people who use the programs: what each is for and first
# steps (the build README stays with the sources), the stand-in server's and
# the dissector's.
install(FILES ${PROJECT_SOURCE_DIR}/doc/README.user.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.md)
install(FILES ${PROJECT_SOURCE_DIR}/rackd-sim/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.rackd-sim.md)
install(FILES ${PROJECT_SOURCE_DIR}/dissector/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME README.wireshark.md)
install(FILES ${PROJECT_SOURCE_DIR}/rackd-sim/rackd-sim.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
# Forwarding the follower's journal records to a collector (README).
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/collect DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME ${ZUL_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_VENDOR "Service console tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "service-console test client, trace tools and privileged launchers")
set(CPACK_PACKAGE_DESCRIPTION "zul_test is an interactive and scriptable test client of the hardware-server
protocol (TCP port 8877) that decodes every reply and notification;
rackd-sim is a stand-in hardware server with a simulated frame. The
set-user-ID launchers savewrap, loadwrap and svcwrap run one family of
console commands as user 0 through a rules file, and xtrdump prints and
configures the shared trace ring they write, and feeds its entries to the
journal (xtrdump-follow.service, not enabled), syslog or JSON lines.
Includes bash completion and a Wireshark dissector of the protocol.")
set(CPACK_PACKAGE_CONTACT "Service console maintainers <console-maintainers@example.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# Dependencies come from the binaries themselves (dpkg-shlibdeps), with versions.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Programs ship without their debug information. (CPack's -dbgsym package,
# CPACK_DEBIAN_DEBUGINFO_PACKAGE, lists build paths in its md5sums and has no
# copyright file, which lintian rejects; debug builds come from build/.)
set(CPACK_STRIP_FILES ON)
# Control files get the modes Debian requires. The package installs no rules
# file of its own: the example goes with the documentation, so installing never
# changes which commands the launchers run.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
