// SPDX-License-Identifier: ISC
/* The floor for a CGI answer: the same bytes as fecha's page, written
 * with one system call and nothing else. */
#include <unistd.h>

static const char page[] =
	"Content-type: text/html\n"
	"\n"
	"<html><head><title>Fecha y Hora</title></head>\n"
	"<body>\n"
	"<p>Fecha y Hora actuales:Fri Mar 11 09:07:03 2011\n"
	"</p>\n"
	"</body></html>\n";

int main(void)
{
	return write(1, page, sizeof page - 1) == sizeof page - 1 ? 0 : 1;
}
