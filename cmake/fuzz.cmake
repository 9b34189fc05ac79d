# The fuzz targets: a build folder of their own configured with clang and TARVO_FUZZ=ON
# (scripts/fuzz makes it). Each package's fuzz/CMakeLists.txt names the sources its
# targets reach (under internal/), the libraries those need, and its targets with their
# seeds and limits. Every named source is compiled once, into one library all targets
# link; each target is a CTest entry that replays its seeds and its kept corpus and then
# fuzzes for $TARVO_FUZZ_SECONDS (scripts/fuzzrun).
#
#   tarvo_fuzz_code(SOURCES base/error.cpp mesh/mesh.cpp ... LIBS PkgConfig::EXPAT ...)
#   tarvo_fuzz_target(NAME [SEEDS dir...] [MAX_LEN n] [RSS mb] [TIMEOUT s])
#     a target NAME_fuzz from NAME_fuzz.cpp; SEEDS are folders relative to the fuzz folder
#     (seeds/ when none are named); MAX_LEN 65536, RSS 2048 and TIMEOUT 20 when not said.

# A build type of its own: no NDEBUG, so that every assertion is checked.
set(CMAKE_C_FLAGS_FUZZ "-O1 -g")
set(CMAKE_CXX_FLAGS_FUZZ "-O1 -g")

# clang 14 with libstdc++ 12 lacks <expected>: the mesh package's compat/ fills in for it.
set(TARVO_FUZZ_FLAGS -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=all)
# The packages whose geometry builds with -ffp-contract=off in the product build it so here.
set(TARVO_FUZZ_NOCONTRACT mesh nest engine engrave onshape stepmesh)

function(tarvo_fuzz_code)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_SOURCES ${F_SOURCES})
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_LIBS ${F_LIBS})
endfunction()

function(tarvo_fuzz_target name)
  cmake_parse_arguments(F "" "MAX_LEN;RSS;TIMEOUT" "SEEDS" ${ARGN})
  get_filename_component(pkg ${CMAKE_CURRENT_SOURCE_DIR} DIRECTORY)
  get_filename_component(pkg ${pkg} NAME)
  set(t ${pkg}_${name}_fuzz)
  add_executable(${t} ${name}_fuzz.cpp)
  target_compile_options(${t} PRIVATE ${TARVO_FUZZ_FLAGS})
  if(pkg IN_LIST TARVO_FUZZ_NOCONTRACT)
    target_compile_options(${t} PRIVATE -ffp-contract=off)
  endif()
  target_link_options(${t} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${t} PRIVATE tarvo_fuzzcode)
  set_property(GLOBAL APPEND PROPERTY TARVO_FUZZ_TARGETS ${t})
  if(NOT F_MAX_LEN)
    set(F_MAX_LEN 65536)
  endif()
  if(NOT F_RSS)
    set(F_RSS 2048)
  endif()
  if(NOT F_TIMEOUT)
    set(F_TIMEOUT 20)
  endif()
  if(NOT F_SEEDS)
    set(F_SEEDS seeds)
  endif()
  list(TRANSFORM F_SEEDS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  add_test(NAME ${pkg}.${name}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/fuzzrun $<TARGET_FILE:${t}> ${CMAKE_BINARY_DIR}/runs/${pkg}/${name}
            ${F_MAX_LEN} ${F_RSS} ${F_TIMEOUT} ${F_SEEDS})
  set_tests_properties(${pkg}.${name} PROPERTIES LABELS ${pkg})
endfunction()

# After every package's fragment: the one library of the code under test.
function(tarvo_fuzz_finish)
  get_property(sources GLOBAL PROPERTY TARVO_FUZZ_SOURCES)
  get_property(libs GLOBAL PROPERTY TARVO_FUZZ_LIBS)
  list(REMOVE_DUPLICATES sources)
  list(REMOVE_DUPLICATES libs)
  list(TRANSFORM sources PREPEND ${CMAKE_SOURCE_DIR}/internal/)
  add_library(tarvo_fuzzcode STATIC ${sources})
  target_compile_options(tarvo_fuzzcode PUBLIC ${TARVO_FUZZ_FLAGS})
  target_compile_options(tarvo_fuzzcode PRIVATE -fsanitize=fuzzer-no-link)
  foreach(src IN LISTS sources)
    foreach(pkg IN LISTS TARVO_FUZZ_NOCONTRACT)
      if(src MATCHES "/internal/${pkg}/")
        set_source_files_properties(${src} PROPERTIES COMPILE_OPTIONS -ffp-contract=off)
      endif()
    endforeach()
  endforeach()
  target_include_directories(tarvo_fuzzcode SYSTEM PUBLIC ${CMAKE_SOURCE_DIR}/internal/mesh/fuzz/compat)
  target_include_directories(tarvo_fuzzcode PUBLIC ${CMAKE_SOURCE_DIR})
  # The schema's messages are what the code fills, not what is fuzzed: no sanitizers there.
  target_link_libraries(tarvo_fuzzcode PUBLIC tarvo_v1 ${libs} Threads::Threads)
  get_property(targets GLOBAL PROPERTY TARVO_FUZZ_TARGETS)
  add_custom_target(fuzz_all DEPENDS ${targets})
endfunction()
