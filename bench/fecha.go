// SPDX-License-Identifier: ISC
// The page as a Go FastCGI responder would serve it: net/http/fcgi on
// the listening socket spawn-fcgi gives it (standard input), a
// goroutine a connection, as many threads as Go's scheduler starts.
package main

import (
	"io"
	"log"
	"net/http"
	"net/http/fcgi"
	"time"
)

func fecha(w http.ResponseWriter, _ *http.Request) {
	// The header as fecha writes it, with no character set.
	w.Header().Set("Content-Type", "text/html")
	io.WriteString(w, "<html><head><title>Fecha y Hora</title></head>\n<body>\n"+
		"<p>Fecha y Hora actuales:"+time.Now().Format(time.ANSIC)+"\n</p>\n</body></html>\n")
}

func main() {
	if err := fcgi.Serve(nil, http.HandlerFunc(fecha)); err != nil {
		log.Fatal("fecha-go: ", err)
	}
}
