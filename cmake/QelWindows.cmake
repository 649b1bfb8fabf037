# The Windows x64 build (MinGW-w64, see mingw-w64-x86_64.cmake): libraries from the prefix
# scripts/build-win-deps.sh fills, headers-only libraries copied from this machine, and the
# tests run under Wine in a prefix of the build's own.
set(QEL_WIN_DEPS "${PROJECT_SOURCE_DIR}/build-win/deps" CACHE PATH "Cross-built Windows libraries")
list(PREPEND CMAKE_FIND_ROOT_PATH ${QEL_WIN_DEPS})
list(PREPEND CMAKE_PREFIX_PATH ${QEL_WIN_DEPS})
set(QEL_BUILD_GUI OFF CACHE BOOL "" FORCE)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(CURL CONFIG REQUIRED)
find_package(GTest CONFIG REQUIRED)
find_package(libzip CONFIG REQUIRED)
# libzip under the name pkg-config gives it on Linux.
add_library(PkgConfig::LIBZIP INTERFACE IMPORTED)
target_link_libraries(PkgConfig::LIBZIP INTERFACE libzip::zip)

# nlohmann-json and Asio are headers only: exactly those headers, never the build machine's
# whole include folder. Like /usr/include on Linux, every target sees them.
set(qel_host_headers ${PROJECT_BINARY_DIR}/host-headers)
file(COPY /usr/include/nlohmann /usr/include/asio /usr/include/asio.hpp DESTINATION ${qel_host_headers})
include_directories(SYSTEM ${qel_host_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)

# Every test program runs under Wine; the prefix lives in this build folder.
set(QEL_WINE_PREFIX ${PROJECT_BINARY_DIR}/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/wine-run.sh ${QEL_WINE_PREFIX})

include(cmake/Qel.cmake)
configure_file(src/build_config.hpp.in ${PROJECT_BINARY_DIR}/generated/qel/build_config.hpp @ONLY)

# The subsystems built for Windows so far. The rest still call POSIX directly somewhere, so
# they stay out until their system calls are behind src/platform:
#   dsh_runtime, ai_commands, ai_history, context, shell, main, app, the fakes, tools and bench.
# The core, diagnostics, downloads, game_directory, ai_local, join and join_account libraries
# name each other, so they come in together.
set(QEL_WINDOWS_SUBSYSTEMS platform ai_support core diagnostics downloads game_directory ai_local join
  join_account)
# The test folders whose cases run under Wine. The other folders' test programs are built, so
# they keep compiling for Windows, but their cases do not run yet: many still expect Linux
# answers (paths with "/", the Linux launcher's name, known folders taken from XDG variables,
# file modes, error texts) and need Windows twins first.
set(QEL_WINDOWS_TESTS_RUN platform ai_support)
enable_testing()
include(GoogleTest)
foreach(dir ${QEL_WINDOWS_SUBSYSTEMS})
  add_subdirectory(src/${dir} ${PROJECT_BINARY_DIR}/src/${dir})
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${dir}/CMakeLists.txt)
    add_subdirectory(tests/${dir} ${PROJECT_BINARY_DIR}/tests/${dir})
  endif()
endforeach()
