# The usual entry points, as a thin layer over the CMake presets.

CMAKE   ?= cmake
CTEST   ?= ctest
prefix  ?= /usr/local
DESTDIR ?=
BUILD   := build

.PHONY: all build check run install clean

all: build

build:
	$(CMAKE) --preset default
	$(CMAKE) --build --preset default

check:
	tools/need check
	$(MAKE) build
	$(CTEST) --preset default

# One response, as a web server receives it for a GET.
run: build
	@env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
		SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET \
		SCRIPT_NAME=/cgi-bin/fecha $(BUILD)/fecha </dev/null

install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(prefix)"

clean:
	rm -rf build build-debug
