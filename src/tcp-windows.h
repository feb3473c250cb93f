// SPDX-License-Identifier: ISC
// fecha.exe on TCP, for the Windows servers that cannot start a FastCGI
// program and connect to one that runs: nginx for Windows.

#ifndef FECHA_TCP_WINDOWS_H
#define FECHA_TCP_WINDOWS_H

// Listens on ADDRESS (FECHA_LISTEN: HOST:PORT or [IPv6]:PORT) and
// answers every connection made to it until Ctrl-C, Ctrl-Break or the
// console's close; returns the exit status.
int serve_tcp(const char *address);

#endif
