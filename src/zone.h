// SPDX-License-Identifier: ISC
// The time zone a long-running fecha was given.

#ifndef FECHA_ZONE_H
#define FECHA_ZONE_H

// Says on standard error, once, when TZ names a zone that has no file:
// the C library then shows UTC without a word, and a process that runs
// for months should not be found out by its pages alone.
void say_if_zone_missing();

#endif
