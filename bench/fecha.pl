#!/usr/bin/perl
# SPDX-License-Identifier: ISC
# The page as a Perl CGI would write it.
print "Content-type: text/html\n\n",
	"<html><head><title>Fecha y Hora</title></head>\n<body>\n",
	"<p>Fecha y Hora actuales:", scalar localtime, "\n</p>\n</body></html>\n";
