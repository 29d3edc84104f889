# The Debian package orlanet_<version>_<arch>.deb, made by CPack's DEB generator from the install rules below:
# scripts/package.sh builds a release build and packages it; "cpack" in any configured build folder packages
# that build (the tests package the test build). The layout is the one the program and the TUN unit expect:
# the program and the core side by side in /usr/lib/orlanet, the rule sets in its "rulesets" folder.
set(ORLA_PACKAGE_CORE "" CACHE FILEPATH
  "a real sing-box executable for the package; empty: the stand-in core, which makes a development package")
set(ORLA_PACKAGE_RULESETS "" CACHE PATH "folder of the core's rule sets (<tag>.srs) the package carries")
set(ORLA_PACKAGE_MAINTAINER "orlaWarden <support@orlawarden.com>" CACHE STRING "the package's maintainer")

# Only a release build with a real core is a release; any other package is named and described as a
# development package (its version sorts before the release of the same number).
if(ORLA_PACKAGE_CORE AND NOT ORLA_TEST_BUILD)
  set(development FALSE)
else()
  set(development TRUE)
endif()

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(program_dir lib/orlanet)
set(doc_dir share/doc/orlanet)
set(staged ${CMAKE_BINARY_DIR}/package-files)

install(TARGETS orlanet RUNTIME DESTINATION ${program_dir})
# The update install's privileged helper (started through pkexec; its polkit action asks for an administrator).
install(TARGETS orlanet-update-install RUNTIME DESTINATION ${program_dir})
install(FILES packaging/linux/com.orlawarden.desktop.update-install.policy DESTINATION share/polkit-1/actions)
if(ORLA_PACKAGE_CORE)
  install(PROGRAMS ${ORLA_PACKAGE_CORE} DESTINATION ${program_dir} RENAME sing-box)
elseif(ORLA_STANDIN_CORE_PREBUILT)
  # The stand-in core this build takes from another build folder (tools/standin-core).
  install(PROGRAMS ${ORLA_STANDIN_CORE_PREBUILT} DESTINATION ${program_dir} RENAME sing-box)
else()
  install(TARGETS standin_core RUNTIME DESTINATION ${program_dir})
endif()
install(DIRECTORY DESTINATION ${program_dir}/rulesets)
if(ORLA_PACKAGE_RULESETS)
  install(DIRECTORY ${ORLA_PACKAGE_RULESETS}/ DESTINATION ${program_dir}/rulesets FILES_MATCHING PATTERN "*.srs")
endif()
# The launcher: the program finds its core and rule sets beside its real path.
install(CODE "
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin\")
  file(CREATE_LINK ../${program_dir}/orlanet \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/bin/orlanet\" SYMBOLIC)")

# The desktop entry and icons, named after the application identifier (the desktop matches the window to it).
configure_file(packaging/deb/orlanet.desktop.in ${staged}/${ORLA_IDENTIFIER}.desktop @ONLY)
install(FILES ${staged}/${ORLA_IDENTIFIER}.desktop DESTINATION share/applications)
foreach(size 32 128 256)
  install(FILES icons/${size}x${size}.png DESTINATION share/icons/hicolor/${size}x${size}/apps
          RENAME ${ORLA_IDENTIFIER}.png)
endforeach()

# TUN mode: the per-user template unit, the polkit rule that lets a user start and stop their own instance,
# and the machine-wide data folder.
install(FILES packaging/linux/orlawarden-tun@.service DESTINATION lib/systemd/system)
install(FILES packaging/linux/50-orlawarden-tun.rules DESTINATION share/polkit-1/rules.d)

# Version, description and file name are settled when cpack runs, so that "cpack -D CPACK_ORLA_VERSION=…"
# can package the same build under another version (the updater's tests do).
set(CPACK_ORLA_VERSION ${PROJECT_VERSION})
set(CPACK_ORLA_DEVELOPMENT ${development})
if(development)
  set(package_version "${PROJECT_VERSION}~dev")
else()
  set(package_version "${PROJECT_VERSION}")
endif()

# Documents: the copyright file (with the core's licence when a real core is packaged), the changelog and the
# manual page.
if(ORLA_PACKAGE_CORE)
  set(ORLA_PACKAGE_CORE_COPYRIGHT "
Files: usr/lib/orlanet/sing-box
Copyright: the sing-box authors
License: GPL-3.0-or-later
 The full text of the licence is in /usr/share/common-licenses/GPL-3.")
else()
  set(ORLA_PACKAGE_CORE_COPYRIGHT "")
endif()
set(ORLA_PACKAGE_DEB_VERSION ${package_version})
configure_file(packaging/deb/copyright.in ${staged}/copyright @ONLY)
configure_file(packaging/deb/changelog.in ${staged}/changelog @ONLY)
find_program(GZIP_TOOL gzip REQUIRED)
add_custom_command(OUTPUT ${staged}/changelog.gz
  COMMAND ${GZIP_TOOL} -9n -c ${staged}/changelog > ${staged}/changelog.gz
  DEPENDS ${staged}/changelog VERBATIM)
configure_file(packaging/deb/orlanet.1.in ${staged}/orlanet.1 @ONLY)
add_custom_command(OUTPUT ${staged}/orlanet.1.gz
  COMMAND ${GZIP_TOOL} -9n -c ${staged}/orlanet.1 > ${staged}/orlanet.1.gz
  DEPENDS ${staged}/orlanet.1 VERBATIM)
add_custom_target(orla_package_documents ALL DEPENDS ${staged}/changelog.gz ${staged}/orlanet.1.gz)
install(FILES ${staged}/copyright ${staged}/changelog.gz DESTINATION ${doc_dir})
install(FILES ${staged}/orlanet.1.gz DESTINATION share/man/man1)
# What lintian reads wrongly in the binaries (the file says why).
install(FILES packaging/deb/lintian-overrides DESTINATION share/lintian/overrides RENAME orlanet)

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(architecture amd64)
endif()

# The file that packaging this build under CPACK_ORLA_VERSION <version> makes in <folder> (as
# packaging/deb/cpack_project.cmake names it).
function(orla_package_file out folder version)
  if(CPACK_ORLA_DEVELOPMENT)
    set(version "${version}~dev")
  endif()
  set(${out} "${folder}/orlanet_${version}_${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}.deb" PARENT_SCOPE)
endfunction()

# cpack builds nothing: the build comes first (scripts/package.sh, the test command).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orlanet)
set(CPACK_PACKAGE_VENDOR orlaWarden)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEBIAN_PACKAGE_NAME orlanet)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${architecture})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ORLA_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
# The libraries come from the binaries; the rest is what the program uses without linking it: the desktop's
# proxy settings schema, polkit for the TUN unit's rule, pkexec for elevation and the update install, and the
# Chinese face the interface draws its Chinese text with (it ships no Chinese font of its own).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "gsettings-desktop-schemas, polkitd, pkexec, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/packaging/deb/postinst ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/packaging/deb/cpack_project.cmake)
include(CPack)
