# The version string is stamped into the agent at every build: product, version,
# build time and the source revision. Outside a git checkout it stays empty and
# the agent falls back to its dev version text.
set(ORV_VERSION_SOURCE ${CMAKE_BINARY_DIR}/version_stamp.cpp)
add_custom_target(orv_version_stamp
  BYPRODUCTS ${ORV_VERSION_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUT=${ORV_VERSION_SOURCE} -DSRC=${CMAKE_SOURCE_DIR}
          -DVERSION=${PROJECT_VERSION} -P ${CMAKE_SOURCE_DIR}/cmake/StampVersion.cmake
  COMMENT "Stamping version")
