# One static library per subsystem folder: every .cpp in the folder belongs to it, plus
# those of its posix/ or win32/ folder for the system being built, so adding a source file
# needs no build-file edit.
if(WIN32)
  set(QEL_OS_FOLDER win32)
else()
  set(QEL_OS_FOLDER posix)
endif()
function(qel_subsystem name)
  # NO_OS_FOLDER: the subsystem's win32/ or posix/ folder is a library of its own.
  cmake_parse_arguments(ARG "NO_OS_FOLDER" "" "DEPS" ${ARGN})
  set(os_glob ${CMAKE_CURRENT_SOURCE_DIR}/${QEL_OS_FOLDER}/*.cpp)
  if(ARG_NO_OS_FOLDER)
    set(os_glob)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c ${os_glob})
  if(srcs)
    add_library(qel_${name} STATIC ${srcs})
    target_include_directories(qel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(qel_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(qel_${name} INTERFACE)
    target_include_directories(qel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_BINARY_DIR}/generated)
    target_link_libraries(qel_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Tests that start stand-in games or launchers, or read the process list, run in a process
# namespace of their own: nothing else on the machine changes what they see, and what they
# start is seen by nothing else. An add_test command starts with ${QEL_OWN_PIDS}; a test
# folder gives qel_tests OWN_PIDS. (Under Wine each prefix has a process list of its own.)
if(WIN32)
  set(QEL_OWN_PIDS "")
else()
  set(QEL_OWN_PIDS ${PROJECT_SOURCE_DIR}/scripts/own-pids.sh)
endif()

# Tests that need an X display run on a virtual one of their own, started for them
# (scripts/virtual-display.sh): an add_test command starts with ${QEL_VIRTUAL_DISPLAY}, which
# is empty where Xvfb or xauth is missing. The Windows tree's tests run under Wine on this
# machine, so they have it too.
find_program(QEL_XVFB Xvfb)
find_program(QEL_XAUTH xauth)
if(QEL_XVFB AND QEL_XAUTH)
  set(QEL_VIRTUAL_DISPLAY sh ${PROJECT_SOURCE_DIR}/scripts/virtual-display.sh)
else()
  set(QEL_VIRTUAL_DISPLAY "")
endif()

# One test executable per folder under tests/: every *_test.cpp in it.
function(qel_tests folder)
  cmake_parse_arguments(ARG "OWN_PIDS" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${target} PRIVATE ${QEL_TEST_OPTIMIZATION})
  target_compile_definitions(${target} PRIVATE
    QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(WIN32)
    # Programs that only the build machine runs (the fake site) come from the native tree.
    get_filename_component(host_binary_dir "${QEL_HOST_EMBED_PAGES}" DIRECTORY)
    get_filename_component(host_binary_dir "${host_binary_dir}/../.." ABSOLUTE)
    target_compile_definitions(${target} PRIVATE QEL_HOST_BINARY_DIR="${host_binary_dir}")
  endif()
  if(WIN32 AND NOT folder IN_LIST QEL_WINDOWS_TESTS_RUN)
    return()  # built only, not run yet (see QelWindows.cmake)
  endif()
  # The tests are listed when CTest runs, not after every link: a build runs no test binary.
  # Under Wine a listing takes longer.
  if(CMAKE_CROSSCOMPILING)
    set(discovery_timeout 180)
  else()
    set(discovery_timeout 60)
  endif()
  if(ARG_OWN_PIDS AND QEL_OWN_PIDS)
    # GoogleTest's discovery lists and runs the cases through the target's emulator.
    set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${QEL_OWN_PIDS})
  endif()
  # (Under Wine each case is judged by what its program says: QEL_WINE_VERDICT.)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${discovery_timeout} DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "QEL_BINARY_DIR=${PROJECT_BINARY_DIR}" ${QEL_WINE_VERDICT})
endfunction()

# Precompiled headers. The JSON library and the standard headers nearly every source file
# pulls in, Asio for the targets built on the command dispatcher, GoogleTest for the tests: each
# set is compiled once by a small library of its own and reused by the targets that need it.
# (A compiler cache keeps working with them when its sloppiness allows pch_defines and
# time_macros.)
# Test code itself is compiled without optimisation: the code under test comes from the
# subsystems' optimised libraries, and the optimiser was most of a test file's compile time.
set(QEL_TEST_OPTIMIZATION -O0)

set(QEL_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map> <memory> <mutex>
  <optional> <set> <string> <string_view> <system_error> <thread> <unordered_map> <utility> <vector>
  <nlohmann/json.hpp>)

function(qel_pch_library name)
  cmake_parse_arguments(ARG "" "" "HEADERS;DEPS" ${ARGN})
  set(anchor ${PROJECT_BINARY_DIR}/generated/${name}.cpp)
  file(CONFIGURE OUTPUT ${anchor} CONTENT "// Owns precompiled headers that other targets reuse.\n")
  add_library(${name} STATIC ${anchor})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  target_precompile_headers(${name} PRIVATE ${ARG_HEADERS})
  if(name MATCHES "_test_pch$")
    target_compile_options(${name} PRIVATE ${QEL_TEST_OPTIMIZATION})
  endif()
endfunction()

function(qel_pch_libraries)
  qel_pch_library(qel_pch HEADERS ${QEL_PCH_HEADERS})
  qel_pch_library(qel_asio_pch HEADERS ${QEL_PCH_HEADERS} <asio.hpp>)
  qel_pch_library(qel_test_pch HEADERS ${QEL_PCH_HEADERS} <gtest/gtest.h> <gmock/gmock.h>
    DEPS GTest::gtest GTest::gmock)
  qel_pch_library(qel_asio_test_pch HEADERS ${QEL_PCH_HEADERS} <asio.hpp> <gtest/gtest.h> <gmock/gmock.h>
    DEPS GTest::gtest GTest::gmock)
endfunction()

# Whether a target's sources see Asio: the dispatcher's libraries and what links them.
function(qel_sees_asio target out)
  set(asio_libs qel_main qel_shell qel_shell_gtk)
  get_target_property(links ${target} LINK_LIBRARIES)
  set(result FALSE)
  foreach(l ${target} ${links})
    if(l IN_LIST asio_libs)
      set(result TRUE)
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Whether a target links GoogleTest, directly or through the libraries it links: GoogleTest's
# targets bring their own definitions, which the tests' precompiled headers carry.
function(qel_links_gtest target out)
  set(result FALSE)
  set(seen "")
  set(queue ${target})
  while(queue AND NOT result)
    list(POP_FRONT queue t)
    if(t IN_LIST seen OR NOT TARGET ${t})
      continue()
    endif()
    list(APPEND seen ${t})
    if(t MATCHES "^GTest::")
      set(result TRUE)
      break()
    endif()
    get_target_property(type ${t} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${t} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
    if(iface)
      list(APPEND links ${iface})
    endif()
    foreach(l ${links})
      if(l MATCHES "^GTest::")
        set(result TRUE)
      elseif(TARGET ${l})
        list(APPEND queue ${l})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Every C++ target below `dir` reuses one of the sets: GoogleTest programs under tests/ a tests'
# set, the others a common one. Targets with C sources keep to themselves.
function(qel_reuse_pch dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$" OR t MATCHES "^qel_(asio_)?(test_)?pch$")
      continue()
    endif()
    get_target_property(srcs ${t} SOURCES)
    set(cxx FALSE)
    set(c FALSE)
    foreach(s ${srcs})
      if(s MATCHES "\\.c$")
        set(c TRUE)
      elseif(s MATCHES "\\.cpp$")
        set(cxx TRUE)
      endif()
    endforeach()
    if(c OR NOT cxx)
      continue()
    endif()
    qel_sees_asio(${t} asio)
    set(owner qel_)
    if(asio)
      string(APPEND owner asio_)
    endif()
    string(FIND "${dir}/" "${PROJECT_SOURCE_DIR}/tests/" in_tests)
    set(gtest FALSE)
    if(in_tests EQUAL 0)
      qel_links_gtest(${t} gtest)
    endif()
    if(gtest)
      string(APPEND owner test_)
      target_compile_options(${t} PRIVATE ${QEL_TEST_OPTIMIZATION})
    endif()
    target_precompile_headers(${t} REUSE_FROM ${owner}pch)
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    qel_reuse_pch(${d})
  endforeach()
endfunction()
