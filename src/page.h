// SPDX-License-Identifier: ISC
// The response to one request: the CGI header block and the page.

#ifndef FECHA_PAGE_H
#define FECHA_PAGE_H

#include <ctime>
#include <ostream>
#include <string_view>

// Writes the response for a request that started at hora to COUT,
// flushing at each endl.  A HEAD request gets the header block alone.
void answer(std::ostream &cout, time_t hora, bool header_only);

// Whether the CGI request method asks for the header block alone.
bool is_head(std::string_view method);

#endif
