# Precompiled headers. Parsing the same outside headers (the standard library, fmt,
# nlohmann/json, protobuf and the schema's generated messages, gtest and gmock) took most of
# every unit's compile time; they are compiled once into two headers, one for the product
# and one for tests, that every C++ target of ours reuses (REUSE_FROM needs the same
# compile options, so both donors are built like any package). TARVO_PCH=OFF builds
# without them, to check that every unit includes what it uses.
option(TARVO_PCH "reuse precompiled outside headers in every target" ON)
# Unity builds: the templates and inline functions a unit instantiates (fmt, json,
# protobuf, gtest) were compiled again in every unit; a target's sources are compiled a few
# at a time instead (CMake's batches of 8).
option(TARVO_UNITY "compile each target's sources a few at a time" ON)
# In a unit of several files, the private helpers of two files must not share a name: a
# file whose helper does is named in its package's list of files compiled on their own
# (SKIP_UNITY_BUILD_INCLUSION), or its helper is renamed. A target that cannot be
# batched at all says TARVO_NO_UNITY.

function(tarvo_pch_donors)
  if(NOT TARVO_PCH)
    return()
  endif()
  foreach(kind product test)
    # What a unit using the header must see as the donor saw it (fmt's FMT_SHARED, the
    # generated headers' folder), given to every user.
    set(use tarvo_pch_${kind}_use)
    add_library(${use} INTERFACE)
    target_include_directories(${use} INTERFACE ${CMAKE_SOURCE_DIR})
    target_include_directories(${use} SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/gen)
    target_link_libraries(${use} INTERFACE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::PROTOBUF Threads::Threads)
    # Some packages' flags bring -pthread (it defines _REENTRANT): all units have it.
    target_compile_options(${use} INTERFACE -pthread)
    if(kind STREQUAL "test")
      target_link_libraries(${use} INTERFACE GTest::gtest GTest::gmock)
    endif()
    set(donor tarvo_pch_${kind})
    add_library(${donor} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch/donor.cpp)
    add_dependencies(${donor} tarvo_v1_gen)
    target_link_libraries(${donor} PUBLIC ${use})
    target_precompile_headers(${donor} PRIVATE ${CMAKE_SOURCE_DIR}/cmake/pch/${kind}.h)
    tarvo_warnings(${donor})
  endforeach()
endfunction()

# Every C++ target of ours below DIR takes the test header when it links GoogleTest or
# Google Benchmark, else the product one. Targets of generated or outside code keep their
# own flags (and so cannot share a precompiled header): they say so with TARVO_NO_PCH.
function(tarvo_apply_pch dir)
  if(NOT TARVO_PCH)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(type ${t} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|EXECUTABLE|OBJECT_LIBRARY)$" OR t MATCHES "^tarvo_pch_")
      continue()
    endif()
    get_target_property(skip ${t} TARVO_NO_PCH)
    get_target_property(sources ${t} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.(cpp|cc)$")
    if(skip OR NOT sources)
      continue()
    endif()
    get_target_property(links ${t} LINK_LIBRARIES)
    set(kind product)
    if(links MATCHES "GTest::|benchmark::")
      set(kind test)
    endif()
    target_precompile_headers(${t} REUSE_FROM tarvo_pch_${kind})
    target_link_libraries(${t} PRIVATE tarvo_pch_${kind}_use)
    get_target_property(one_by_one ${t} TARVO_NO_UNITY)
    if(TARVO_UNITY AND NOT one_by_one)
      set_target_properties(${t} PROPERTIES UNITY_BUILD ON)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    tarvo_apply_pch(${sub})
  endforeach()
endfunction()
