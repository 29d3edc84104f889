# Control-plane client: the service's hosts and the program's built-in root certificates.
# Test builds point every host at loopback (the tests move them again to their servers' ports) and compile
# in a test root certificate authority that tests/support's HTTPS servers chain to.

orla_setting(ORLA_API_BASE "https://api.orlawarden.com" TEST "https://127.0.0.1:1"
  DEV "http://127.0.0.1:${ORLA_DEMO_CONTROL_PLANE_PORT}"
  DOC "primary control-plane API base the interface starts with")
orla_setting(ORLA_API_SEEDS
  "https://api1.orlawarden.net,https://api2.orlawarden.org,https://203.0.113.10:8443,https://198.51.100.20:8443"
  TEST "https://localhost:1,https://localhost:2,https://127.0.0.1:3,https://127.0.0.1:4"
  DOC "the four built-in seed bases, in order: two host names, then two IPv4 addresses with a port")
orla_setting(ORLA_SERVICE_WEB_DOMAIN "orlawarden.com" DOC "the service's public web domain named in user texts")
orla_setting(ORLA_EGRESS_PROBE_URL "https://cp.cloudflare.com/generate_204"
  TEST "https://127.0.0.1:9/generate_204" DEV "http://127.0.0.1:${ORLA_DEMO_CONTROL_PLANE_PORT}/generate_204"
  DOC "built-in egress probe URL (a /generate_204 check)")

# Built-in root certificates: PEM files, each holding one self-signed root, compiled into the program.
# A release build supplies the service's two roots here.
set(ORLA_TEST_CERT_DIR "${CMAKE_BINARY_DIR}/test-certs")
if(ORLA_TEST_BUILD)
  # Test authorities and server certificates, made once per build folder with the openssl tool.
  find_program(OPENSSL_TOOL openssl REQUIRED)
  file(MAKE_DIRECTORY ${ORLA_TEST_CERT_DIR})
  function(orla_test_ca name subject)
    if(NOT EXISTS ${ORLA_TEST_CERT_DIR}/${name}.pem)
      execute_process(COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
          -days 7300 -subj "/CN=${subject}" -keyout ${ORLA_TEST_CERT_DIR}/${name}.key
          -out ${ORLA_TEST_CERT_DIR}/${name}.pem
          -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test authority ${name}")
      endif()
    endif()
  endfunction()
  function(orla_test_server_cert name ca)
    set(san "IP:127.0.0.1,DNS:localhost")
    if(ARGN)
      string(APPEND san ",DNS:${ARGN}")
    endif()
    if(NOT EXISTS ${ORLA_TEST_CERT_DIR}/${name}.pem)
      execute_process(COMMAND ${OPENSSL_TOOL} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes
          -days 7300 -subj "/CN=127.0.0.1" -CA ${ORLA_TEST_CERT_DIR}/${ca}.pem -CAkey ${ORLA_TEST_CERT_DIR}/${ca}.key
          -keyout ${ORLA_TEST_CERT_DIR}/${name}.key -out ${ORLA_TEST_CERT_DIR}/${name}.pem
          -addext "basicConstraints=critical,CA:FALSE" -addext "subjectAltName=${san}"
          -addext "extendedKeyUsage=serverAuth"
        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "openssl could not make the test server certificate ${name}")
      endif()
    endif()
  endfunction()
  orla_test_ca(root1 "Orla Test Root 1")
  orla_test_ca(root2 "Orla Test Root 2")
  orla_test_ca(system-root "Orla Test System Root")
  orla_test_ca(untrusted-root "Orla Test Untrusted Root")
  orla_test_server_cert(server-root1 root1)
  orla_test_server_cert(server-root2 root2)
  orla_test_server_cert(server-system system-root)
  orla_test_server_cert(server-untrusted untrusted-root)
  # For a host name that only the stand-in core can resolve (tests of the route through the core).
  orla_test_server_cert(server-root1-named root1 primary.orla.test)
  set(orla_default_roots "${ORLA_TEST_CERT_DIR}/root1.pem;${ORLA_TEST_CERT_DIR}/root2.pem")
else()
  set(orla_default_roots "")
endif()
set(ORLA_API_ROOT_CA_FILES "${orla_default_roots}" CACHE STRING
  "PEM files of the built-in root certificates trusted beside the system's roots, in order")
if(NOT ORLA_TEST_BUILD AND NOT ORLA_DEV_BUILD AND NOT ORLA_API_ROOT_CA_FILES)
  message(WARNING "ORLA_API_ROOT_CA_FILES is empty: the build trusts only the system's roots")
endif()

set(orla_root_items "")
set(orla_root_count 0)
foreach(f ${ORLA_API_ROOT_CA_FILES})
  file(READ ${f} pem)
  string(APPEND orla_root_items "    R\"PEM(${pem})PEM\",\n")
  math(EXPR orla_root_count "${orla_root_count} + 1")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${f})
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/orla/builtin_roots.h CONTENT
"// Generated from cmake/settings/api.cmake; do not edit.
#pragma once
#include <array>
#include <string_view>

namespace orla::build {
// The built-in root certificates (PEM), in order.
inline constexpr std::array<std::string_view, ${orla_root_count}> kBuiltInRootPems{
${orla_root_items}};
}  // namespace orla::build
" @ONLY)
