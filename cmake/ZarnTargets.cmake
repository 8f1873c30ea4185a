# Helpers that give every library, program and test suite of the project the same shape:
# sources are the *.cpp files of one folder, tests are tests/*_test.cpp beside them.

set(ZARN_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wsuggest-override -Werror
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

# The test program of one folder: every *.cpp of DIR, linked with DEPS and MAIN (the library that
# brings main), warnings on. Sets ${NAME}_CREATED in the caller when there were sources.
macro(_zarn_test_program NAME DIR DEFAULT_DIR MAIN)
  set(_dir ${DIR})
  if(NOT _dir)
    set(_dir ${CMAKE_CURRENT_SOURCE_DIR}/${DEFAULT_DIR})
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${_dir}/*.cpp)
  set(${NAME}_CREATED FALSE)
  if(_srcs)
    add_executable(${NAME} ${_srcs})
    target_link_libraries(${NAME} PRIVATE ${Z_DEPS} ${MAIN} GTest::gtest GTest::gmock)
    target_include_directories(${NAME} PRIVATE ${_dir})
    zarn_warnings(${NAME})
    set(${NAME}_CREATED TRUE)
  endif()
endmacro()

# zarn_tests(NAME <target> [DIR <dir>] [DEPS ...]): one GoogleTest binary per folder,
# each test registered with CTest so that ctest -j runs them side by side.
function(zarn_tests)
  cmake_parse_arguments(Z "" "NAME;DIR" "DEPS" ${ARGN})
  _zarn_test_program(${Z_NAME} "${Z_DIR}" tests GTest::gtest_main)
  if(NOT ${Z_NAME}_CREATED)
    return()
  endif()
  include(GoogleTest)
  gtest_discover_tests(${Z_NAME} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "ZARN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# zarn_gui_tests(NAME <target> [DIR <dir>] [DEPS ...]): a GUI test program (its main comes from
# zarn_gui_test_main); every test runs on a display of its own under Xvfb, labelled "gui".
function(zarn_gui_tests)
  cmake_parse_arguments(Z "" "NAME;DIR" "DEPS" ${ARGN})
  _zarn_test_program(${Z_NAME} "${Z_DIR}" gui_tests zarn_gui_test_main)
  if(NOT ${Z_NAME}_CREATED)
    return()
  endif()
  set_target_properties(${Z_NAME} PROPERTIES
    CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/cmake/run_under_xvfb.sh)
  include(GoogleTest)
  gtest_discover_tests(${Z_NAME} DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS gui TIMEOUT 120
               ENVIRONMENT "ZARN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# zarn_small_screen_test(PROGRAM <gui test target> TEST <Suite.Name>): that GUI test run once more
# on a screen of 1024 x 768 (every window must fit it), as <Suite.Name>OnASmallScreen.
function(zarn_small_screen_test)
  cmake_parse_arguments(Z "" "PROGRAM;TEST" "" ${ARGN})
  if(NOT TARGET ${Z_PROGRAM})
    return()
  endif()
  add_test(NAME ${Z_TEST}OnASmallScreen
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/run_under_xvfb.sh $<TARGET_FILE:${Z_PROGRAM}>
                   --gtest_filter=${Z_TEST})
  set_tests_properties(${Z_TEST}OnASmallScreen PROPERTIES LABELS gui TIMEOUT 120
                       ENVIRONMENT "ZARN_XVFB_SCREEN=1024x768;ZARN_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()
