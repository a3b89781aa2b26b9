# Cross build for Windows x64 with Debian's MinGW-w64 (the "windows" preset).
# The posix flavour of the compiler brings std::thread and std::mutex; -static
# keeps the program free of MinGW's own DLLs (libwinpthread-1.dll, libstdc++,
# libgcc), so that it imports only Windows' own. Programs built here run on
# this machine under Wine (the emulator below), which is how ctest runs the
# tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CORVEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${CORVEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${CORVEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${CORVEL_MINGW_TRIPLE}-windres)

# Libraries, headers and CMake packages come from the triple's own folder,
# never from the build machine's (its glibc headers break the build).
set(CMAKE_FIND_ROOT_PATH /usr/${CORVEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# wine64 is not on PATH in Debian; it sits in Wine's own folder.
find_program(CORVEL_WINE64 wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT CORVEL_WINE64)
  find_program(CORVEL_WINE64 wine64)
endif()
if(CORVEL_WINE64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CORVEL_WINE64})
endif()
