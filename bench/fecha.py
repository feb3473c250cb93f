#!/usr/bin/python3
# SPDX-License-Identifier: ISC
# The page as a Python CGI would write it.
import time

print("Content-type: text/html")
print()
print("<html><head><title>Fecha y Hora</title></head>")
print("<body>")
print("<p>Fecha y Hora actuales:" + time.asctime())
print("</p>")
print("</body></html>")
