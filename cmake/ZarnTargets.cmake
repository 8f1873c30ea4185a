# Helpers that give every library, program and test suite of the project the same shape:
# sources are the *.cpp files of one folder, tests are tests/*_test.cpp beside them.

set(ZARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror
    -Wno-missing-field-initializers
    # GCC 12 reports false positives on std::string appends under -O2.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict -Wno-stringop-overflow -Wno-array-bounds>)

function(zarn_warnings target)
  target_compile_options(${target} PRIVATE ${ZARN_WARNINGS})
endfunction()

# zarn_library(NAME <target> [DIR <dir>] [DEPS ...])
function(zarn_library)
  cmake_parse_arguments(Z "" "NAME;DIR" "DEPS" ${ARGN})
  if(NOT Z_DIR)
    set(Z_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${Z_DIR}/*.cpp ${Z_DIR}/*.c)
  add_library(${Z_NAME} STATIC ${srcs})
  target_include_directories(${Z_NAME} PUBLIC ${Z_DIR}/..)
  target_link_libraries(${Z_NAME} PUBLIC ${Z_DEPS})
  zarn_warnings(${Z_NAME})
endfunction()

# zarn_tests(NAME <target> [DIR <dir>] [DEPS ...]): one GoogleTest binary per folder,
# each test registered with CTest so that ctest -j runs them side by side.
function(zarn_tests)
  cmake_parse_arguments(Z "" "NAME;DIR" "DEPS" ${ARGN})
  if(NOT Z_DIR)
    set(Z_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${Z_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${Z_NAME} ${srcs})
  target_link_libraries(${Z_NAME} PRIVATE ${Z_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${Z_NAME} PRIVATE ${Z_DIR})
  zarn_warnings(${Z_NAME})
  include(GoogleTest)
  gtest_discover_tests(${Z_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZARN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
