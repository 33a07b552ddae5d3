# Set-up, build and test on a Debian machine. `make demo` runs the shell with its local demo;
# `make test` runs every test. Both install what is missing first.

# Debian packages, by the names Debian 12 and Debian 13 both have; CMake's
# find_package/pkg_check_modules calls ask for the same set. Beyond the build: the window tests'
# X server, window manager, session bus and the accessibility bus GTK asks that bus for (without
# at-spi2-core GTK warns on standard error, which the window tests read), ip (iproute2) for the
# unreachable-network rows, ps (procps) for the handshake test's process tree.
PACKAGES := cmake ninja-build g++ clang clang-format pkg-config \
	libwebkitgtk-6.0-dev libgtk-4-dev nlohmann-json3-dev libexpected-dev \
	libbrotli-dev brotli libicu-dev zlib1g-dev openssl \
	libgtest-dev libgmock-dev libbenchmark-dev \
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64 googletest \
	nodejs chromium xvfb xauth openbox wmctrl xdotool x11-utils dbus dbus-x11 at-spi2-core \
	imagemagick fonts-dejavu-core iproute2 procps \
	dpkg-dev lintian desktop-file-utils appstream \
	wixl msitools osslsigncode ccache

# The sanitizer runtime's package is named by the major version of the release's clang
# (libclang-rt-14-dev on Debian 12, libclang-rt-19-dev on Debian 13), so it is asked for once
# clang is there.
clang_rt = libclang-rt-$$(clang -dumpversion | cut -d. -f1)-dev

# The trees are CMake presets (CMakePresets.json); each tree builds and tests only itself. The
# order is the test stage's: the trees whose tests take longest first, so that the later trees
# build during them (cmake/test-trees.sh).
PRESETS := prod dev fuzz windows-cross asan

# The trees share one compiler cache in the clone (.ccache), so that what two trees compile alike
# is compiled once: the prod and dev trees differ only in their channel, and most sources do not
# read it. Paths are taken relative to the clone, so the trees' folders do not tell them apart;
# an existing CCACHE_DIR of the user's is kept.
export CCACHE_DIR ?= $(CURDIR)/.ccache
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1
export CMAKE_C_COMPILER_LAUNCHER := ccache
export CMAKE_CXX_COMPILER_LAUNCHER := ccache

.PHONY: all deps build package test test-core format-check demo run clean fresh-check

all: build

deps:
	@install_missing() { \
	  missing=$$(for p in "$$@"; do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	  [ -z "$$missing" ] && return 0; \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	}; \
	install_missing $(PACKAGES) && install_missing $(clang_rt)

# The development tree: the shell, its test variant, the tests and the tools.
build: deps
	cmake --preset dev
	cmake --build --preset dev

# Both channels' Debian packages of the shipped program (build/varn-qelo-desktop-dev_*.deb and
# build-prod/varn-qelo-desktop_*.deb; the test variant beside it in a tree is never installed) and
# both channels' Windows installers (build-windows/varn-qelo-desktop-dev_*_x64.msi and
# build-windows-prod/varn-qelo-desktop_*_x64.msi).
package: build
	cd build && cpack -G DEB
	cmake --preset prod
	cmake --build --preset prod
	cd build-prod && cpack -G DEB
	cmake --preset windows-cross
	cmake --build --preset windows-cross --target varn_msi
	cmake --preset windows-cross-prod
	cmake --build --preset windows-cross-prod --target varn_msi

# The code's format first (a dry run of clang-format over every C and C++ source, failing on any
# difference), then every tree: the production channel, the development channel, the fuzzers (each
# for 30 seconds over its corpus), the Windows tree under Wine, then the core under the
# sanitizers. The trees build one after another in the background (logs in build-logs/) while
# the tests of the trees already built run, one tree at a time; `make test PRESETS="dev"` runs
# some trees only.
test: deps format-check
	@bash cmake/test-trees.sh $(PRESETS)

# The sources are the repository's own (git ls-files), or, outside a git checkout, every C and
# C++ file outside the build trees.
format-check: deps
	@files=$$(git ls-files -- '*.cpp' '*.hpp' '*.c' '*.h' 2>/dev/null) || \
	  files=$$(find . -path './build*' -prune -o -path './.git' -prune -o \
	    \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print); \
	echo "== format ($$(echo $$files | wc -w) files)"; \
	clang-format --dry-run --Werror $$files

test-core: build
	ctest --preset dev -L core

# The shell with its local demo: a demo QELO server and device agent on loopback, the shell on
# the development QELO address (under Xvfb when there is no display).
demo: build
	bash tests/qelo/demo.sh build

run: demo

# The README's two commands in a clean root of a Debian release (SUITE=bookworm or trixie), in
# namespaces of their own, with a summary of what passed (tools/fresh-check.sh; as root, and as
# long as a whole `make test` on a new machine). Not part of `make test`.
fresh-check:
	@bash tools/fresh-check.sh $(SUITE)

clean:
	rm -rf build build-prod build-asan build-windows build-windows-prod build-fuzz build-logs .ccache
	rm -rf --one-file-system build-fresh
