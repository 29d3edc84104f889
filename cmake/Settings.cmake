# Build settings: every identity value, built-in host and URL of the program is a cache variable here.
# orla_setting(NAME DEFAULT [TEST value] [DEV value] DOC text) declares one. Test builds use the TEST value
# (every host on loopback), and the test harness can move them again at run time (see src/util/settings.h).
# Development builds (ORLA_DEV_BUILD, what scripts/run.sh builds) use the DEV value, else the TEST value: every
# host on loopback, the API base at the demo control plane on 127.0.0.1.
# Each setting becomes a string macro in the generated header <orla/build_settings.h>.
set(ORLA_SETTINGS_DEFINES "")
set(ORLA_DEMO_CONTROL_PLANE_PORT "47180" CACHE STRING
  "port of the demo control plane on 127.0.0.1 that a development build's API base names")

if(ORLA_TEST_BUILD)
  set(orla_settings_mode test)
elseif(ORLA_DEV_BUILD)
  set(orla_settings_mode dev)
else()
  set(orla_settings_mode product)
endif()
# A build folder that switches to a loopback mode must not keep the hosts it cached before, and a development
# build always takes its loopback values (its API base follows the demo control plane's port).
set(orla_settings_force FALSE)
if(orla_settings_mode STREQUAL dev OR (orla_settings_mode STREQUAL test AND DEFINED CACHE{ORLA_SETTINGS_MODE}
                                        AND NOT ORLA_SETTINGS_MODE STREQUAL test))
  set(orla_settings_force TRUE)
endif()
set(ORLA_SETTINGS_MODE "${orla_settings_mode}" CACHE INTERNAL "the settings mode this folder was configured in")

function(orla_setting name default)
  cmake_parse_arguments(ARG "" "TEST;DEV;DOC" "" ${ARGN})
  set(value "${default}")
  if((ORLA_TEST_BUILD OR ORLA_DEV_BUILD) AND DEFINED ARG_TEST)
    set(value "${ARG_TEST}")
  endif()
  if(ORLA_DEV_BUILD AND NOT ORLA_TEST_BUILD AND DEFINED ARG_DEV)
    set(value "${ARG_DEV}")
  endif()
  if(orla_settings_force AND (DEFINED ARG_TEST OR DEFINED ARG_DEV))
    set(${name} "${value}" CACHE STRING "${ARG_DOC}" FORCE)
  else()
    set(${name} "${value}" CACHE STRING "${ARG_DOC}")
  endif()
  # A setting named ..._MS is a wait in milliseconds: a whole number above 0.
  if(name MATCHES "_MS$" AND NOT "${${name}}" MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "${name} is a number of milliseconds above 0, not \"${${name}}\"")
  endif()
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
