# A Debian package of both programs and their manual pages: cpack -G DEB in the build tree.
set(CPACK_PACKAGE_NAME "wirelink")
set(CPACK_PACKAGE_VENDOR "wirelink")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "send and watch text over a serial link (wiretalk, wirelisten)")
set(CPACK_PACKAGE_DESCRIPTION
    "wiretalk sends each line typed at its console out of a serial port as a fixed\n"
    "100-byte block; wirelisten prints whatever arrives at another port and shows a\n"
    "heartbeat while the line is idle. Together they check a cable, a pair of ports\n"
    "or an adapter by hand.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "wirelink maintainers <maintainers@wirelink.invalid>"
    CACHE STRING "Maintainer field of the Debian package")
set(CPACK_DEBIAN_PACKAGE_SECTION "comm")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Dependencies are worked out where dpkg-shlibdeps (dpkg-dev) and file are at hand.
find_program(WIRE_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(WIRE_FILE file)
if(WIRE_DPKG_SHLIBDEPS AND WIRE_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
include(CPack)
