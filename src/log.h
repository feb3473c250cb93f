// SPDX-License-Identifier: ISC
// Lines for the error log, standard error.

#ifndef FECHA_LOG_H
#define FECHA_LOG_H

#include <string>

// Writes LINE and its newline to standard error in one write(2), so
// that two fechas sharing a log (the old one and the one it hands its
// socket to) never interleave pieces of their lines.
void log_line(std::string line);

#endif
