# The version text: the release number, a hyphen and the short source revision,
# written into the build tree at every build so a new commit shows at once.
add_custom_target(tarvo_version_text ALL
  COMMAND ${CMAKE_COMMAND}
    -DRELEASE=${TARVO_RELEASE}
    -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
    -DOUT=${CMAKE_BINARY_DIR}/gen/version_text.h
    -P ${CMAKE_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/gen/version_text.h
  COMMENT "version text")
