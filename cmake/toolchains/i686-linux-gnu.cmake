# SPDX-License-Identifier: ISC
# 32-bit x86 Linux.
# Tested under qemu-i386 as a Pentium III, with no SSE2.

set(triplet i686-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(qemu_arch i386)
set(qemu_cpu pentium3)
set(FECHA_DEBIAN_ARCH i386)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)
