# SPDX-License-Identifier: ISC
# Shared by the toolchain files of the Linux cross targets, which set
# triplet, the processor, qemu_arch and qemu_cpu (the qemu-user that runs
# the target's binaries, as the oldest core the target is for) and
# FECHA_DEBIAN_ARCH: Debian's cross compilers (g++-<triplet>), their C
# library under /usr/<triplet>, and qemu-user.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# -L: the dynamically linked test build finds the target's loader and
# libraries where Debian's cross packages put them.
find_program(QEMU_EXECUTABLE qemu-${qemu_arch})
if(QEMU_EXECUTABLE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QEMU_EXECUTABLE} -cpu ${qemu_cpu} -L /usr/${triplet})
endif()
