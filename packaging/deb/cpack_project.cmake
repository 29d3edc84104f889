# Read by cpack after the build's CPackConfig.cmake: the package's version, description and file name follow
# CPACK_ORLA_VERSION, which "cpack -D CPACK_ORLA_VERSION=<version>" may change.
if(CPACK_ORLA_DEVELOPMENT)
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_ORLA_VERSION}~dev")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "orlaWarden desktop client (development package, not a release)
This development package of OrlaNet carries the project's stand-in proxy core
in place of sing-box, or comes from a test build whose service hosts are all on
this machine. It is for developers and tests; it is not a release.")
else()
  set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_ORLA_VERSION}")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "orlaWarden desktop client
OrlaNet signs in to the orlaWarden service, runs its sing-box proxy core and
routes the desktop's traffic through it, as the desktop's proxy or in TUN mode,
and keeps working when the service is hard to reach.")
endif()
set(CPACK_DEBIAN_FILE_NAME "orlanet_${CPACK_DEBIAN_PACKAGE_VERSION}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb")
