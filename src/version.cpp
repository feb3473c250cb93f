// SPDX-License-Identifier: ISC
/*
 * The release a binary is, for whoever finds it on a server: fecha takes
 * no arguments, so there is no --version to ask, and strings(1) shows
 * this line instead.  Nothing reads it; it is kept through the linker's
 * garbage collection of unreferenced sections.
 */

#if defined(__ELF__)
#define FECHA_KEEP gnu::used, gnu::retain
#else
#define FECHA_KEEP gnu::used
#endif

[[FECHA_KEEP]] static const char version[] =
    "fecha " FECHA_VERSION " (ISC licence)";
