// SPDX-License-Identifier: ISC
// The request body, which fecha takes from the server and drops.

#ifndef FECHA_BODY_H
#define FECHA_BODY_H

// Reads and drops the CGI request body on standard input, as much of
// it as the request announces, and returns without waiting when it
// announces none.
void drop_request_body();

#endif
