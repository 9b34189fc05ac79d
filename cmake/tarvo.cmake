# tarvo_package(NAME SOURCES a.cpp ... DEPS tarvo_x PkgConfig::Y ... TEST_SOURCES ... TEST_DEPS ...)
# makes the static library tarvo_NAME and, with TEST_SOURCES, the test executable
# tarvo_NAME_test registered with CTest. Benchmarks: tarvo_benchmark(NAME SOURCES ...).

set(TARVO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough)
# g++ 12 reports out-of-bounds copies and reads inside std::string's own inlined code that
# are not there (its bug 105651); which units it happens in depends on inlining, so on how
# units are batched. The sanitizers of the fuzz build check bounds for real.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND TARVO_WARNINGS -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
if(TARVO_WERROR)
  list(APPEND TARVO_WARNINGS -Werror)
endif()

function(tarvo_warnings target)
  target_compile_options(${target} PRIVATE ${TARVO_WARNINGS})
endfunction()

function(tarvo_package name)
  cmake_parse_arguments(P "" "" "SOURCES;DEPS;TEST_SOURCES;TEST_DEPS" ${ARGN})
  set(lib tarvo_${name})
  add_library(${lib} STATIC ${P_SOURCES})
  target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${lib} PUBLIC ${P_DEPS})
  tarvo_warnings(${lib})
  if(P_TEST_SOURCES)
    add_executable(${lib}_test ${P_TEST_SOURCES})
    target_link_libraries(${lib}_test PRIVATE ${lib} ${P_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    tarvo_warnings(${lib}_test)
    target_compile_definitions(${lib}_test PRIVATE
      TARVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
      TARVO_BINARY_DIR="${CMAKE_BINARY_DIR}"
      TARVO_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    add_test(NAME ${name} COMMAND ${lib}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "TARVO_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

function(tarvo_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  tarvo_warnings(${name})
endfunction()
