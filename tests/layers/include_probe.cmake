# Builds one include probe of this folder's CMakeLists.txt and checks the outcome the case expects:
#   cmake -DBUILD_DIR=<build> -DTARGET=<probe target> -DHEADER=<header> -DEXPECT=builds|fails -P include_probe.cmake
# A probe that must fail passes only when the compiler could not find that very header: a probe broken for any
# other reason fails the case.
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
string(REGEX MATCH "${HEADER}[^\n]*(No such file|file not found)" missing "${output}")
if(EXPECT STREQUAL "builds")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} should build, it failed:\n${output}")
  endif()
elseif(EXPECT STREQUAL "fails")
  if(result EQUAL 0)
    message(FATAL_ERROR "${TARGET}: including ${HEADER} should fail (a module it does not link), it built")
  endif()
  if(NOT missing)
    message(FATAL_ERROR "${TARGET}: failed, but not for want of ${HEADER}:\n${output}")
  endif()
else()
  message(FATAL_ERROR "EXPECT must be builds or fails, not '${EXPECT}'")
endif()
message(STATUS "${TARGET}: including ${HEADER} ${EXPECT}, as it should")
