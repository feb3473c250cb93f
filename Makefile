# SPDX-License-Identifier: ISC
# The usual entry points, as a thin layer over the CMake presets.

CMAKE   ?= cmake
CTEST   ?= ctest
prefix  ?= /usr/local
DESTDIR ?=
PORT    ?= 8080
BUILD   := build

.PHONY: all build windows sanitize check run serve bench install package clean

all: build

build:
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

# fecha.exe for Windows on 32-bit x86, in build-windows.
windows:
	$(CMAKE) --preset windows
	$(CMAKE) --build --preset windows

# fecha and its tests built with AddressSanitizer and UBSan, in build-sanitize.
sanitize:
	$(CMAKE) --preset sanitize
	$(CMAKE) --build --preset sanitize

check:
	tools/need check hosts windows bench
	$(MAKE) build windows sanitize
	$(CTEST) --preset default
	$(CTEST) --preset windows
	$(CTEST) --preset sanitize

# One response, as a web server receives it for a GET: the build's
# messages go to standard error, so that standard output is the response.
run:
	@$(MAKE) --no-print-directory build >&2
	@env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
		SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET \
		SCRIPT_NAME=/cgi-bin/fecha $(BUILD)/fecha </dev/null

# fecha under lighttpd at http://127.0.0.1:$(PORT)/cgi-bin/fecha until Ctrl-C.
serve: build
	tools/need serve
	PORT=$(PORT) tools/serve lighttpd $(BUILD)/fecha $(BUILD)/serve

# The cost of one request beside the floor and the alternatives: a
# Markdown table on standard output, the chart in build/bench/bench.png.
bench: build
	tools/need bench
	tools/bench $(BUILD)

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(prefix)"

# build/fecha_VERSION_ARCH.deb, which installs into /usr/lib/cgi-bin.
package: build
	cd $(BUILD) && cpack

clean:
	rm -rf build build-debug build-windows build-sanitize
