# Debian package of the console tools (make package: cpack -G DEB). The
# launchers go in set-user-ID root, as their install rules say; the package
# archive records every file as owned by root.
include(GNUInstallDirs)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "zul-console")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Service console tools")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Service-console test client, trace facility, file services and privileged launchers")
set(CPACK_PACKAGE_CONTACT "Service console maintainers <console@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1")
# Control files get the modes Debian requires. The package installs no rules
# file of its own: the example goes with the documentation, so installing never
# changes which commands the launchers run.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
