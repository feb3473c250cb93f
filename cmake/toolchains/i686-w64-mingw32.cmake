# SPDX-License-Identifier: ISC
# Cross-build for 32-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-i686-posix).  Tests run the result under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(toolchain_prefix i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-mingw.cmake)
