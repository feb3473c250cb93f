# SPDX-License-Identifier: ISC
# ARMv5 and ARMv6 soft-float Linux: Raspberry Pi 1 and Zero, older NAS.
# Tested under qemu-arm as an ARM926, an ARMv5 core with no FPU.

set(triplet arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(qemu_arch arm)
set(qemu_cpu arm926)
set(FECHA_DEBIAN_ARCH armel)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)
