# SPDX-License-Identifier: ISC
# The usual entry points, as a thin layer over the CMake presets.

CMAKE   ?= cmake
CTEST   ?= ctest
prefix  ?= /usr/local
DESTDIR ?=
PORT    ?= 8080
BUILD   := build

# The targets beside this machine's own (the default preset) and 32-bit
# Windows (the windows preset), which make check builds and tests; each
# is a preset and a toolchain file named by its triplet, built in
# build-TRIPLET.  make check-targets builds and tests them.
CROSS_TARGETS := aarch64-linux-gnu arm-linux-gnueabihf arm-linux-gnueabi \
	i686-linux-gnu x86_64-w64-mingw32
# make TARGET=TRIPLET builds that target; the two of make check have
# presets of their own names.
TARGET  ?= x86_64-linux-gnu
preset_x86_64-linux-gnu := default
preset_i686-w64-mingw32 := windows
preset   = $(or $(preset_$(1)),$(1))

.PHONY: all build windows sanitize fuzz-target fuzz check check-targets check-release check-cluster check-package image check-orchestrated release run serve bench order install uninstall package clean

all: build

# make or make build: this machine's build in build/, or TARGET's.
build:
	tools/need $(TARGET)
	$(CMAKE) --preset $(call preset,$(TARGET))
	$(CMAKE) --build --preset $(call preset,$(TARGET))

# fecha.exe for Windows on 32-bit x86, in build-windows.
windows:
	$(MAKE) build TARGET=i686-w64-mingw32

# fecha and its tests built with AddressSanitizer and UBSan, in build-sanitize.
sanitize:
	$(CMAKE) --preset sanitize
	$(CMAKE) --build --preset sanitize

# The FastCGI protocol's fuzz target, built with clang in build-fuzz;
# make check runs it for the preset's 45 s, make fuzz for FUZZ_SECONDS.
FUZZ_SECONDS ?= 600
fuzz-target:
	tools/need fuzz
	$(CMAKE) --preset fuzz $(FUZZ_OPTIONS)
	$(CMAKE) --build --preset fuzz

fuzz:
	$(MAKE) fuzz-target FUZZ_OPTIONS=-DFECHA_FUZZ_SECONDS=$(FUZZ_SECONDS)
	$(CTEST) --preset fuzz

check:
	tools/need check hosts i686-w64-mingw32 bench fuzz
	$(MAKE) build windows sanitize fuzz-target
	$(CTEST) --preset default
	$(CTEST) --preset windows
	$(CTEST) --preset sanitize
	$(CTEST) --preset fuzz

# Every target, built and tested (the foreign ones under their
# emulators) by a checked release of them all, which is then made again
# and compared; "make check-TRIPLET" builds and tests one target alone.
check-targets:
	$(MAKE) check-release RELEASE_TARGETS="x86_64-linux-gnu i686-w64-mingw32 $(CROSS_TARGETS)"

# The checked release of RELEASE_TARGETS alone, made again and
# compared: by default this machine's target, Windows and one foreign
# Linux target, in about half the time that every target takes.
RELEASE_TARGETS ?= x86_64-linux-gnu i686-w64-mingw32 arm-linux-gnueabihf
check-release:
	tools/need check hosts bench release $(RELEASE_TARGETS)
	TARGETS="$(RELEASE_TARGETS)" bats tests/release.bats tests/release-tree.bats

# fecha past one machine: nginx and HAProxy on one host in front of
# backends on three others, under load from a fifth, with faults
# between them; the hosts are network namespaces, made and removed by
# the test (as root).
check-cluster: build
	tools/need check cluster
	FECHA=$(CURDIR)/$(BUILD)/fecha FECHA_SOURCE_DIR=$(CURDIR) \
		FECHA_BUILD_DIR=$(CURDIR)/$(BUILD) bats tests/cluster.bats

# The Debian package installed, enabled, upgraded, removed and purged
# under a real systemd, booted with systemd-nspawn in a minimal Debian
# that debootstrap makes once in $(BUILD)/systemd-root (as root).
check-package: build
	tools/need check container
	tools/systemd-root $(CURDIR)/$(BUILD)/systemd-root
	FECHA=$(CURDIR)/$(BUILD)/fecha FECHA_SOURCE_DIR=$(CURDIR) \
		FECHA_BUILD_DIR=$(CURDIR)/$(BUILD) FECHA_SYSTEMD_ROOT=$(CURDIR)/$(BUILD)/systemd-root bats tests/package.bats

# build/fecha-image.tar: the image of fecha from scratch, which
# docker load -i and podman load -i take.
image: build
	tools/need image
	tools/image $(BUILD) $(BUILD)/fecha-image.tar

# The image in a Docker Swarm of one node, behind nginx and HAProxy as
# swarm services, under load, while its replicas are killed, stopped,
# updated and scaled; and the Kubernetes manifests under podman kube
# play.  The swarm is in namespaces of its own, made and removed by
# the test (as root), from Debian's docker.io unpacked into the build
# tree.
check-orchestrated: image
	tools/need check orchestrated
	FECHA=$(CURDIR)/$(BUILD)/fecha FECHA_SOURCE_DIR=$(CURDIR) \
		FECHA_BUILD_DIR=$(CURDIR)/$(BUILD) bats tests/image.bats tests/orchestrated.bats

check-%:
	tools/need check $*
	$(MAKE) build TARGET=$*
	$(CTEST) --preset $*

# dist/: every target's stripped binary, archived with LICENSE, README
# and NOTICES, the Debian packages, the source, and SHA256SUMS, each
# target built and tested in a tree of its own, from a commit whose
# debian/changelog and debian/control name the packages' maintainer.
release:
	tools/need check hosts bench release x86_64-linux-gnu i686-w64-mingw32 $(CROSS_TARGETS)
	tools/release dist x86_64-linux-gnu i686-w64-mingw32 $(CROSS_TARGETS)

# One response, as a web server receives it for a GET: the build's
# messages go to standard error, so that standard output is the response.
run:
	@$(MAKE) --no-print-directory build >&2
	@env -i PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 \
		SERVER_PROTOCOL=HTTP/1.1 REQUEST_METHOD=GET \
		SCRIPT_NAME=/cgi-bin/fecha $(BUILD)/fecha </dev/null

# fecha under lighttpd at http://127.0.0.1:$(PORT)/cgi-bin/fecha until
# Ctrl-C: as a CGI program, or with MODE=fastcgi as a FastCGI one that
# lighttpd starts.
MODE ?= cgi
serve_host_cgi := lighttpd
serve_host_fastcgi := lighttpd-fastcgi
serve: build
	@[ -n "$(serve_host_$(MODE))" ] || { echo "make serve: MODE must be cgi or fastcgi, not '$(MODE)'" >&2; exit 2; }
	tools/need serve
	PORT=$(PORT) tools/serve $(serve_host_$(MODE)) $(BUILD)/fecha $(BUILD)/serve

# The cost of one request beside the floor and the alternatives, one
# process at a time and through nginx: two Markdown tables on standard
# output, the chart in build/bench/bench.png.
bench: build
	tools/need bench i686-w64-mingw32
	tools/bench $(BUILD)

# cmake/order/x86_64-linux-gnu.order: the functions a GET runs, in the
# order a traced run of this machine's build first runs them, which the
# next build lays its code out in.  Run it again when a new compiler or
# C library makes make bench show fecha's page faults rising.
order: build
	tools/order $(BUILD)/fecha cmake/order/x86_64-linux-gnu.order
	$(MAKE) --no-print-directory build

# fecha, its manual page, documents, examples and systemd units under
# $(prefix); make uninstall removes what the same make install puts there.
install: build
	DESTDIR="$(DESTDIR)" $(CMAKE) --install $(BUILD) --prefix "$(prefix)"

uninstall:
	tools/uninstall $(BUILD) "$(prefix)" "$(DESTDIR)"

# build/package/fecha_VERSION_ARCH.deb, which installs into
# /usr/lib/cgi-bin: dpkg-buildpackage -us -uc -b in a copy of the tree,
# for TARGET's Debian architecture.
package:
	tools/need package
	tools/deb $(BUILD)/package --host-arch $$(dpkg-architecture -t $(TARGET) -q DEB_HOST_ARCH 2>/dev/null)
	@ls $(BUILD)/package/*.deb

clean:
	rm -rf build build-debug build-windows build-sanitize build-fuzz \
		$(addprefix build-,$(CROSS_TARGETS)) dist
