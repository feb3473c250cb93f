<?php
// SPDX-License-Identifier: ISC
// The page as a PHP program would write it: run by php-cgi as a CGI
// program, or by php-fpm.
header("Content-type: text/html");
echo "<html><head><title>Fecha y Hora</title></head>\n<body>\n",
	"<p>Fecha y Hora actuales:", date("D M "), sprintf("%2d", date("j")),
	date(" H:i:s Y"), "\n</p>\n</body></html>\n";
