# SPDX-License-Identifier: ISC
# ARMv7 hard-float Linux: Raspberry Pi 2, older boards.
# Tested under qemu-arm as a Cortex-A7, the Pi 2's core.

set(triplet arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(qemu_arch arm)
set(qemu_cpu cortex-a7)
set(FECHA_DEBIAN_ARCH armhf)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)
