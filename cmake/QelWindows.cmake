# The Windows x64 build (MinGW-w64, see mingw-w64-x86_64.cmake): libraries from the prefix
# scripts/build-win-deps.sh fills, headers-only libraries copied from this machine, and the
# tests run under Wine in a prefix of the build's own.
set(QEL_WIN_DEPS "${PROJECT_SOURCE_DIR}/build-win/deps" CACHE PATH "Cross-built Windows libraries")
list(PREPEND CMAKE_FIND_ROOT_PATH ${QEL_WIN_DEPS})
list(PREPEND CMAKE_PREFIX_PATH ${QEL_WIN_DEPS})

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
# libzip under the name pkg-config gives it on Linux.
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
add_library(qel_libzip_glue STATIC src/platform/win32/libzip_glue.c)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip qel_libzip_glue)

# brotli, which curl's package also links, under the names pkg-config gives it on Linux.
find_library(QEL_BROTLIDEC brotlidec REQUIRED)
find_library(QEL_BROTLIENC brotlienc REQUIRED)
find_library(QEL_BROTLICOMMON brotlicommon REQUIRED)
add_library(PkgConfig::BROTLI INTERFACE IMPORTED)
target_link_libraries(PkgConfig::BROTLI INTERFACE ${QEL_BROTLIDEC} ${QEL_BROTLICOMMON})
add_library(PkgConfig::BROTLIENC INTERFACE IMPORTED)
target_link_libraries(PkgConfig::BROTLIENC INTERFACE ${QEL_BROTLIENC} ${QEL_BROTLICOMMON})
# curl's package names brotli's common library before the decoder that needs it; a static
# link wants it after as well.
set_property(TARGET CURL::libcurl APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${QEL_BROTLICOMMON})
# The page embedder runs while building: the one a native build of this tree made.
set(QEL_HOST_EMBED_PAGES "${PROJECT_SOURCE_DIR}/build/src/context/qel-embed-pages" CACHE FILEPATH
  "qel-embed-pages built for the build machine")

# nlohmann-json and Asio are headers only: exactly those headers, never the build machine's
# whole include folder. Like /usr/include on Linux, every target sees them.
set(qel_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(COPY /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp DESTINATION ${qel_host_headers})
include_directories(SYSTEM ${qel_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# Every test program runs under Wine; the prefix lives in this build folder.
set(QEL_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${QEL_WINE_PREFIX})
# A run of a test program passes only when GoogleTest's summary says that its cases passed and
# none failed, and Wine ended it with status 0 (wine-run.sh then says nothing): a program whose
# output is lost on the way fails instead of passing unheard. A skipped case stays skipped.
set(QEL_WINE_VERDICT
  PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [1-9][0-9]* tests?\\."
  FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|wine-run: .* ended with exit status"
  ENVIRONMENT_MODIFICATION "QEL_WINE_SAY_STATUS=set:1")

include(cmake/Qel.cmake)
configure_file(src/build_config.hpp.in ${PROJECT_BINARY_DIR}/generated/qel/build_config.hpp @ONLY)

# The subsystems built for Windows, from the bottom up; shell/win32 is the Windows desktop
# shell's own library.
set(QEL_WINDOWS_SUBSYSTEMS platform ai_support core diagnostics downloads game_directory ai_local join
  join_account dsh_runtime ai_commands ai_history context shell main shell/win32)
# The test folders whose cases run under Wine. dsh_runtime's test program is built, so it keeps
# compiling for Windows, but its cases do not run: they start the agent runtime's Node.js for
# Windows, which Wine 8 does not run.
# (tests/shell/win32 registers its one run on a virtual display itself.)
set(QEL_WINDOWS_TESTS_RUN platform ai_support context core diagnostics downloads game_directory ai_local join
  join_account ai_commands ai_history)
enable_testing()
include(GoogleTest)
# The carried agent runtime (bundled by the build machine's Node.js).
add_subdirectory(runtime ${PROJECT_BINARY_DIR}/runtime)
# Test folders that do not compile for Windows yet: they start their fakes and read what they
# did the Linux way (fork, signals, /proc, setenv for XDG folders).
set(QEL_WINDOWS_UNTESTED shell main)
foreach(dir ${QEL_WINDOWS_SUBSYSTEMS})
  add_subdirectory(src/${dir} ${PROJECT_BINARY_DIR}/src/${dir})
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${dir}/CMakeLists.txt AND NOT dir IN_LIST QEL_WINDOWS_UNTESTED)
    add_subdirectory(tests/${dir} ${PROJECT_BINARY_DIR}/tests/${dir})
  endif()
endforeach()
# The two executables.
add_subdirectory(src/app ${PROJECT_BINARY_DIR}/src/app)
add_subdirectory(tools/page-host ${PROJECT_BINARY_DIR}/tools/page-host)
# The fake launcher and game the end-to-end join starts.
add_subdirectory(tests/fakes ${PROJECT_BINARY_DIR}/tests/fakes)

# The same precompiled headers as the Linux tree: a cross compile spends most of its time in
# the JSON, Asio and GoogleTest headers too.
qel_pch_libraries()
qel_reuse_pch(${PROJECT_SOURCE_DIR})
