// SPDX-License-Identifier: ISC
// FastCGI on Windows: fecha.exe as IIS and mod_fcgid start it.

#ifndef FECHA_FASTCGI_WINDOWS_H
#define FECHA_FASTCGI_WINDOWS_H

// Whether this run is a FastCGI one: FECHA_LISTEN names an address, or
// standard input is a named pipe's server end and standard output and
// standard error are absent, as IIS and mod_fcgid start a FastCGI
// program.  Anything else is a CGI run.
bool windows_fastcgi_asked();

// Answers FastCGI requests on TCP at FECHA_LISTEN's address, or on the
// pipe, one connection after another, until told to stop; returns the
// exit status.
int serve_windows_fastcgi();

#endif
