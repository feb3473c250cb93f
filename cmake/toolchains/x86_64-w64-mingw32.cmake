# SPDX-License-Identifier: ISC
# Cross-build for 64-bit Windows with Debian's mingw-w64
# (g++-mingw-w64-x86-64-posix).  Tests run the result under Wine.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(toolchain_prefix x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-mingw.cmake)
