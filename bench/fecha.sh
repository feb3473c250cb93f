#!/bin/sh
# SPDX-License-Identifier: ISC
# The page as a shell CGI would write it, with date(1).
printf 'Content-type: text/html\n\n'
printf '<html><head><title>Fecha y Hora</title></head>\n<body>\n'
printf '<p>Fecha y Hora actuales:%s\n</p>\n</body></html>\n' \
	"$(LC_ALL=C date '+%a %b %e %H:%M:%S %Y')"
