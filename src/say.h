// SPDX-License-Identifier: ISC
// fecha's lines on standard error, the log of the server that runs it.

#ifndef FECHA_SAY_H
#define FECHA_SAY_H

#include <string>

// Writes "fecha: TEXT" and a newline in one write(2), TEXT's control
// characters as \xNN: two processes on one log (a fecha and the one it
// hands over to) interleave whole lines, never pieces of them.
void say(const std::string &text);

// Writes LINE, which says whose it is, and a newline, so, its control
// characters too.
void say_line(const std::string &line);

#endif
