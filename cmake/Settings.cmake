# Build settings: every identity value, built-in host and URL of the program is a cache variable here.
# orla_setting(NAME DEFAULT [TEST value] DOC text) declares one; test builds use the TEST value (every host
# on loopback), and the test harness can move them again at run time (see src/util/settings.h).
# Each setting becomes a string macro in the generated header <orla/build_settings.h>.
set(ORLA_SETTINGS_DEFINES "")
function(orla_setting name default)
  cmake_parse_arguments(ARG "" "TEST;DOC" "" ${ARGN})
  set(value "${default}")
  if(ORLA_TEST_BUILD AND DEFINED ARG_TEST)
    set(value "${ARG_TEST}")
  endif()
  set(${name} "${value}" CACHE STRING "${ARG_DOC}")
  string(REPLACE "\\" "\\\\" escaped "${${name}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  string(REPLACE "\n" "\\n" escaped "${escaped}")
  set(ORLA_SETTINGS_DEFINES "${ORLA_SETTINGS_DEFINES}#define ${name} \"${escaped}\"\n" PARENT_SCOPE)
endfunction()

# Identity
orla_setting(ORLA_IDENTIFIER "com.orlawarden.desktop" DOC "application identifier (single instance, data folder)")
orla_setting(ORLA_PRODUCT_NAME "OrlaNet" DOC "product name and window title")
orla_setting(ORLA_VERSION "${PROJECT_VERSION}" DOC "program version")
orla_setting(ORLA_PLATFORM "linux" DOC "platform text of cmd_platform and the client ident")

# Further settings are declared by the modules' own files, included here so that one header holds all.
file(GLOB ORLA_MODULE_SETTINGS ${CMAKE_SOURCE_DIR}/cmake/settings/*.cmake)
list(SORT ORLA_MODULE_SETTINGS)
foreach(f ${ORLA_MODULE_SETTINGS})
  include(${f})
endforeach()

file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/orla/build_settings.h CONTENT
"// Generated from cmake/Settings.cmake; do not edit.\n#pragma once\n${ORLA_SETTINGS_DEFINES}" @ONLY)
