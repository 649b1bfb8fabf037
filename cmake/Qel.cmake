# One static library per subsystem folder: every .cpp in the folder belongs to it, plus
# those of its posix/ or win32/ folder for the system being built, so adding a source file
# needs no build-file edit.
if(WIN32)
  set(QEL_OS_FOLDER win32)
else()
  set(QEL_OS_FOLDER posix)
endif()
function(qel_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c
       ${CMAKE_CURRENT_SOURCE_DIR}/${QEL_OS_FOLDER}/*.cpp)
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

# One test executable per folder under tests/: every *_test.cpp in it.
function(qel_tests folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*_support.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${target} PRIVATE
    QEL_SOURCE_DIR="${PROJECT_SOURCE_DIR}" QEL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # Under Wine the list is read when the tests run, not after each link.
  if(CMAKE_CROSSCOMPILING)
    set(mode PRE_TEST)
    set(discovery_timeout 180)
  else()
    set(mode POST_BUILD)
    set(discovery_timeout 60)
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT ${discovery_timeout} DISCOVERY_MODE ${mode}
    PROPERTIES ENVIRONMENT "QEL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
