# Records the compiler and the source revision in a generated source file that
# is refreshed on every build (only rewritten when its content changes).
set(CORVEL_BUILD_INFO_CPP ${CMAKE_BINARY_DIR}/generated/build_info.cpp)
add_custom_target(corvel_build_info_gen
  BYPRODUCTS ${CORVEL_BUILD_INFO_CPP}
  COMMAND ${CMAKE_COMMAND}
          -DOUT=${CORVEL_BUILD_INFO_CPP}
          -DSRC=${CMAKE_SOURCE_DIR}
          -DCOMPILER_ID=${CMAKE_CXX_COMPILER_ID}
          -DCOMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  COMMENT "Recording build information"
  VERBATIM)
