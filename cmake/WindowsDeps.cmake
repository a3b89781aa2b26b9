# What the Windows cross build (cmake/mingw-w64-x86_64.cmake) takes instead of
# the build machine's packages. fmt (header-only form), nlohmann-json and stb_image are
# copies of Debian's headers in the build folder: handing the compiler the
# machine's own include folder would bring glibc's headers into a Windows
# build. zlib is MinGW's static library, so the program needs no zlib1.dll.
# GoogleTest is built for Windows from the source Debian installs with
# libgtest-dev (its CMake names the targets GTest::gtest and the like).
set(corvel_windows_include ${CMAKE_BINARY_DIR}/windows-include)
foreach(dir IN ITEMS fmt nlohmann stb)
  if(NOT EXISTS /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: run scripts/bootstrap.sh")
  endif()
  file(COPY /usr/include/${dir} DESTINATION ${corvel_windows_include})
endforeach()

add_library(corvel_fmt_header_only INTERFACE)
target_include_directories(corvel_fmt_header_only SYSTEM INTERFACE ${corvel_windows_include})
target_compile_definitions(corvel_fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS corvel_fmt_header_only)

add_library(corvel_nlohmann_json INTERFACE)
target_include_directories(corvel_nlohmann_json SYSTEM INTERFACE ${corvel_windows_include})
add_library(nlohmann_json::nlohmann_json ALIAS corvel_nlohmann_json)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)

if(CORVEL_BUILD_TESTS)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  include(GoogleTest)
  foreach(lib IN ITEMS gtest gtest_main gmock gmock_main)
    # GoogleTest's own sources are not ours to keep warning-free.
    set_target_properties(${lib} PROPERTIES COMPILE_WARNING_AS_ERROR OFF)
  endforeach()
endif()
