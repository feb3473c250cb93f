# The usual entry points, as a thin layer over the CMake presets.

CMAKE   ?= cmake
CTEST   ?= ctest
prefix  ?= /usr/local
DESTDIR ?=
BUILD   := build

.PHONY: all build windows check run install clean

all: build

build:
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

# fecha.exe for Windows on 32-bit x86, in build-windows.
windows:
	$(CMAKE) --preset windows
	$(CMAKE) --build --preset windows

check:
	tools/need check windows
	$(MAKE) build windows
	$(CTEST) --preset default
	$(CTEST) --preset windows

# One response, as a web server receives it for a GET.
run: build
	@env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
		SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET \
		SCRIPT_NAME=/cgi-bin/fecha $(BUILD)/fecha </dev/null

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(prefix)"

clean:
	rm -rf build build-debug build-windows
