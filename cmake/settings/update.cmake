# Update mirrors (bases; the manifest is "<base>/download/latest.json") and the minisign public key of the
# update signature (base64 of the public-key file).
#
# A development build's mirror is the demo control plane's (tools/demo-control-plane, HTTPS on the port after
# the demo's own) and its update key and mirror certificate are development ones, made once per build folder
# in dev-update/: only development builds trust them; product builds keep their own key and the system's roots.
set(ORLA_DEV_UPDATE_DIR "${CMAKE_BINARY_DIR}/dev-update")
set(orla_dev_update_pubkey "")
set(orla_dev_update_roots "")
if(ORLA_DEV_BUILD AND NOT ORLA_TEST_BUILD)
  find_program(OPENSSL_TOOL openssl REQUIRED)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  file(MAKE_DIRECTORY ${ORLA_DEV_UPDATE_DIR})
  set(d ${ORLA_DEV_UPDATE_DIR})
  if(NOT EXISTS ${d}/root.pem OR NOT EXISTS ${d}/server.pem OR NOT EXISTS ${d}/signing.key)
    execute_process(COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
        -subj "/CN=OrlaNet Development Update Root" -keyout ${d}/root.key -out ${d}/root.pem
        -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
      RESULT_VARIABLE rc1 OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650
        -subj "/CN=127.0.0.1" -CA ${d}/root.pem -CAkey ${d}/root.key -keyout ${d}/server.key -out ${d}/server.pem
        -addext "basicConstraints=critical,CA:FALSE" -addext "subjectAltName=IP:127.0.0.1"
        -addext "extendedKeyUsage=serverAuth"
      RESULT_VARIABLE rc2 OUTPUT_QUIET ERROR_QUIET)
    execute_process(COMMAND ${OPENSSL_TOOL} genpkey -algorithm ed25519 -out ${d}/signing.key
      RESULT_VARIABLE rc3 OUTPUT_QUIET ERROR_QUIET)
    if(NOT rc1 EQUAL 0 OR NOT rc2 EQUAL 0 OR NOT rc3 EQUAL 0)
      message(FATAL_ERROR "openssl could not make the development update keys in ${d}")
    endif()
  endif()
  execute_process(COMMAND ${OPENSSL_TOOL} pkey -in ${d}/signing.key -pubout -outform DER -out ${d}/signing.pub.der
    RESULT_VARIABLE rc)
  execute_process(COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/demo-control-plane/minisign_public_key.py
      ${d}/signing.pub.der OrlaDev1
    OUTPUT_VARIABLE orla_dev_update_pubkey RESULT_VARIABLE rc4)
  if(NOT rc EQUAL 0 OR NOT rc4 EQUAL 0)
    message(FATAL_ERROR "could not read the development update key in ${d}")
  endif()
  set(orla_dev_update_roots "${d}/root.pem")
endif()
math(EXPR orla_demo_update_port "${ORLA_DEMO_CONTROL_PLANE_PORT} + 1")

orla_setting(ORLA_UPDATE_MIRRORS "https://dl1.orlawarden.com,https://dl2.orlawarden.com" TEST "https://127.0.0.1:1"
  DEV "https://127.0.0.1:${orla_demo_update_port}" DOC "comma-separated update mirror bases")
orla_setting(ORLA_UPDATE_PUBKEY "" DEV "${orla_dev_update_pubkey}"
  DOC "base64 minisign public key of the update signature")
# The Linux package is a .deb handed to this command (split at blanks, the package path and its signature
# appended; no shell): pkexec runs the package's helper as root, which copies the package into a folder of its
# own, verifies it there with the key compiled into it and only then runs the package installer on that copy.
# A development build hands the package to its own helper as the user, which verifies it the same way and then
# only lists it: trying the update flow changes nothing on the machine.
orla_setting(ORLA_UPDATE_INSTALLER "pkexec /usr/lib/orlanet/orlanet-update-install"
  DEV "${CMAKE_BINARY_DIR}/bin/orlanet-update-install" DOC "command that installs a downloaded update package")
orla_setting(ORLA_UPDATE_PACKAGE_INSTALLER "dpkg -i" DEV "dpkg-deb --info"
  DOC "command the update helper runs as root on the verified copy")
orla_setting(ORLA_UPDATE_STAGING_DIR "/var/cache/orlanet" DEV "${CMAKE_BINARY_DIR}/update-staging"
  DOC "root's private folder where the update helper verifies a package")

# Root certificates trusted beside the system's for the update requests only (a development build: the demo
# mirror's).
set(ORLA_UPDATE_ROOT_CA_FILES "${orla_dev_update_roots}" CACHE STRING
  "PEM files of root certificates trusted beside the system's for update requests")
if(ORLA_DEV_BUILD AND NOT ORLA_TEST_BUILD)
  set_property(CACHE ORLA_UPDATE_ROOT_CA_FILES PROPERTY VALUE "${orla_dev_update_roots}")
endif()
set(orla_update_root_items "")
set(orla_update_root_count 0)
foreach(f ${ORLA_UPDATE_ROOT_CA_FILES})
  file(READ ${f} pem)
  string(APPEND orla_update_root_items "    R\"PEM(${pem})PEM\",\n")
  math(EXPR orla_update_root_count "${orla_update_root_count} + 1")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/orla/update_roots.h CONTENT
"// Generated from cmake/settings/update.cmake; do not edit.
#pragma once
#include <array>
#include <string_view>

namespace orla::build {
// Root certificates (PEM) trusted beside the system's for update requests.
inline constexpr std::array<std::string_view, ${orla_update_root_count}> kUpdateRootPems{
${orla_update_root_items}};
}  // namespace orla::build
" @ONLY)
