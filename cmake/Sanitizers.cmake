# Sanitizer and fuzzing builds. Both apply to every target of the build folder, so that the libraries the
# tests and harnesses link are checked as well:
#   -DORLA_SANITIZE=address,undefined   ASan + UBSan (scripts/test.sh's second build folder); the harnesses
#                                       of tests/fuzz replay their seeds there, without libFuzzer
#   -DORLA_SANITIZE=thread              TSan (scripts/sanitize.sh tsan)
#   -DORLA_FUZZ=ON                      the libFuzzer harnesses of tests/fuzz (clang only; ASan + UBSan
#                                       unless ORLA_SANITIZE says otherwise)
# Any finding aborts the process, so that a test or harness that triggers one fails.
#
# Their build type is Sanitize: instrumented code at -O2 with full debug information compiles twice as slowly
# as the normal build, -O1 with line tables only (enough for the reports) about as fast. Assertions stay on.
# (project() has already put them in the cache, empty, when the build type is Sanitize.)
foreach(lang C CXX)
  if(NOT CMAKE_${lang}_FLAGS_SANITIZE)
    set(CMAKE_${lang}_FLAGS_SANITIZE "-O1 -g1" CACHE STRING "${lang} flags of the Sanitize build type" FORCE)
  endif()
endforeach()
set(ORLA_SANITIZE "" CACHE STRING "Sanitizers every target is built with: address,undefined or thread")
option(ORLA_FUZZ "Build the libFuzzer harnesses (needs clang)" OFF)

if(ORLA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "ORLA_FUZZ needs clang (libFuzzer): configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  if(ORLA_SANITIZE STREQUAL "")
    set(ORLA_SANITIZE "address,undefined" CACHE STRING "" FORCE)
  endif()
endif()

if(NOT ORLA_SANITIZE STREQUAL "")
  set(sanitizer_flags -fsanitize=${ORLA_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  if(ORLA_FUZZ)
    # Coverage for libFuzzer in every library; the harnesses alone link the fuzzer's main.
    list(APPEND sanitizer_flags -fsanitize=fuzzer-no-link)
  endif()
  add_compile_options(${sanitizer_flags})
  add_link_options(${sanitizer_flags})
  # Every test runs through the gate, which fails it on a report of any process it started.
  set(ORLA_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/tests/support/sanitizer_gate.sh)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORLA_TEST_LAUNCHER})
  # In the ASan + UBSan build each target's sources compile as one unit (a unity build): most of a source's
  # compile here is the headers every file of a library shares (nlohmann/json, fmt, spdlog, Asio) and the
  # instrumented code of their templates, which one unit parses and generates once per library instead of once
  # per file; it takes about two fifths off the libraries' compile. The product builds keep a unit per file.
  # A file whose file-local names clash with another's of its library compiles apart
  # (SKIP_UNITY_BUILD_INCLUSION in its folder).
  if(ORLA_SANITIZE MATCHES "address" AND NOT ORLA_FUZZ)
    set(CMAKE_UNITY_BUILD ON)
    set(CMAKE_UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # GCC takes a source the unit includes for a header, and a class there with a member of a file-local type
      # for a fault (-Wsubobject-linkage); the builds with a unit per file keep the warning.
      add_compile_options(-Wno-subobject-linkage)
    endif()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Once ASan instruments the code, GCC's flow analysis warns falsely inside libstdc++ (std::regex's
    # std::function members).
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
endif()

# orla_without_leak_checks(<target>): a window process (GTK, WebKit) runs without LeakSanitizer; every other
# executable keeps it.
function(orla_without_leak_checks target)
  if(ORLA_SANITIZE MATCHES "address")
    target_sources(${target} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/no_leak_check.cpp)
  endif()
endfunction()
