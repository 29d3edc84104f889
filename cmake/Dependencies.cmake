# Every dependency is a Debian 12 package (scripts/setup.sh installs them).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(tl-expected REQUIRED)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlidec libbrotlienc)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)

# Standalone Asio is header-only and ships no CMake package.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(asio INTERFACE)
target_include_directories(asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
target_compile_definitions(asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio INTERFACE Threads::Threads)

if(ORLA_BUILD_SHELL)
  pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
  pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
  # WebKit's pkg-config file brings GLib's gmodule-2.0, which links programs with --export-dynamic for
  # GtkBuilder's signal lookup. Nothing here looks symbols up in the program: exporting its two thousand
  # symbols only makes the dynamic linker consult them for every library it binds, and keeps about 0.4 MiB
  # of symbol tables resident in the window's process.
  get_target_property(webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
  if(webkit_link_options)
    list(REMOVE_ITEM webkit_link_options "-Wl,--export-dynamic")
    set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${webkit_link_options}")
  endif()
endif()

# cpp-httplib serves the tests' loopback servers and the demo control plane (tools/), never the client.
if(ORLA_TEST_BUILD OR ORLA_DEV_BUILD)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
else()
  pkg_check_modules(HTTPLIB QUIET IMPORTED_TARGET cpp-httplib)
endif()
if(ORLA_TEST_BUILD)
  find_package(GTest REQUIRED)
  find_package(benchmark QUIET)
endif()

# orla_module_include_root(<target> <PUBLIC|INTERFACE> <module folder>): gives the target an include root that
# holds its own module folder only (<build>/include-roots/<module>/<module>, a link to src/<module>), so that
# "api/client.h" resolves in the module itself and in the targets that link it, and nowhere else.
function(orla_module_include_root target scope folder)
  get_filename_component(module ${folder} NAME)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${module})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${folder} ${root}/${module} SYMBOLIC)
  target_include_directories(${target} ${scope} ${root})
endfunction()

# orla_module(<target> DEPS <targets...>): a back-end library made of every .cpp in the calling folder.
# Each module sees its own headers and those of the modules it links (includes read "api/...", "util/..."),
# plus the generated header folder: an include of a module it does not depend on, one up the layers, fails to
# compile. Never a toolkit header: the GTK shell is the only target that links GTK or WebKit.
function(orla_module target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(sources)
    add_library(${target} STATIC ${sources})
    orla_module_include_root(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    if(ORLA_TEST_BUILD)
      target_compile_definitions(${target} PUBLIC ORLA_TEST_HOOKS)
    endif()
  else()
    add_library(${target} INTERFACE)
    orla_module_include_root(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_include_directories(${target} INTERFACE ${CMAKE_BINARY_DIR}/generated)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
