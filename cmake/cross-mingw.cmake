# SPDX-License-Identifier: ISC
# Shared by the Windows toolchain files, which set toolchain_prefix:
# Debian's mingw-w64 with POSIX threads, and Wine to run the result.

set(CMAKE_CXX_COMPILER ${toolchain_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${toolchain_prefix}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${toolchain_prefix})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# A 64-bit program runs under Wine's 64-bit loader itself: the wine
# command starts it from a 32-bit start.exe, which is then the process
# a test signals and waits for, and which passes no Ctrl-C on.
if(CMAKE_SYSTEM_PROCESSOR STREQUAL AMD64)
  find_program(WINE64_EXECUTABLE wine64 PATHS /usr/lib/wine)
  set(WINE_EXECUTABLE ${WINE64_EXECUTABLE})
else()
  find_program(WINE_EXECUTABLE wine)
endif()
if(WINE_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${WINE_EXECUTABLE})
endif()
