# SPDX-License-Identifier: ISC
# 64-bit ARM Linux: Raspberry Pi 3 and later, most current boards and NAS.
# Tested under qemu-aarch64 as a Cortex-A53, the Pi 3's core.

set(triplet aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(qemu_arch aarch64)
set(qemu_cpu cortex-a53)
set(FECHA_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/../cross-linux.cmake)
