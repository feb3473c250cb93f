// SPDX-License-Identifier: ISC
// The socket API's headers: POSIX's, or Winsock's on Windows, where
// fecha.exe listens on TCP for the servers that cannot start it.

#ifndef FECHA_SOCKETS_H
#define FECHA_SOCKETS_H

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <afunix.h>
using in_port_t = u_short;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#endif

#endif
