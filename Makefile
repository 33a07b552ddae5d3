# Set-up, build and test on a Debian machine. `make demo` runs the shell with its local demo;
# `make test` runs every test. Both install what is missing first.

# Debian packages; CMake's find_package/pkg_check_modules calls ask for the same set.
PACKAGES := cmake ninja-build g++ clang pkg-config \
	libwebkitgtk-6.0-dev libgtk-4-dev nlohmann-json3-dev libexpected-dev \
	libbrotli-dev brotli libicu-dev zlib1g-dev libssl-dev openssl \
	libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev \
	g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
	nodejs xvfb xauth openbox wmctrl xdotool x11-utils dbus dbus-x11 imagemagick fonts-dejavu-core \
	dpkg-dev lintian desktop-file-utils appstream

JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The test and demo flavour of each channel, the shipped flavour, and the core under sanitizers.
DEV_DIR := build
PROD_DIR := build-prod
SHIP_DIR := build-ship
ASAN_DIR := build-asan

.PHONY: all deps build build-prod build-ship build-asan package test test-core demo run clean

all: build

deps:
	@missing=$$(for p in $(PACKAGES); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(DEV_DIR) $(CMAKE_FLAGS) -DVARN_TEST_NETWORK=ON \
	  -DVARN_PROD_BUILD_DIR=$(CURDIR)/$(PROD_DIR) -DVARN_SHIP_BUILD_DIR=$(CURDIR)/$(SHIP_DIR)
	cmake --build $(DEV_DIR) -j $(JOBS)

build-prod: deps
	cmake -S . -B $(PROD_DIR) $(CMAKE_FLAGS) -DVARN_CHANNEL=prod -DVARN_TEST_NETWORK=ON
	cmake --build $(PROD_DIR) -j $(JOBS)

build-ship: deps
	cmake -S . -B $(SHIP_DIR) $(CMAKE_FLAGS) -DVARN_BUILD_TESTS=OFF
	cmake --build $(SHIP_DIR) -j $(JOBS)

# The Debian package of the shipped flavour, made by CPack in its tree (build-ship/*.deb).
package: build-ship
	cd $(SHIP_DIR) && cpack -G DEB

build-asan: deps
	cmake -S . -B $(ASAN_DIR) $(CMAKE_FLAGS) -DVARN_SANITIZE=ON -DVARN_BUILD_SHELL=OFF
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Pure tests under AddressSanitizer and UndefinedBehaviorSanitizer, the pure tests of the
# production channel, then everything in the development test flavour (the window tests there
# also run the production and shipped binaries), then the shipped flavour's Debian package tests.
test: build build-prod build-ship build-asan
	ctest --test-dir $(ASAN_DIR) -L core --output-on-failure -j $(JOBS)
	ctest --test-dir $(PROD_DIR) -L core --output-on-failure -j $(JOBS)
	ctest --test-dir $(DEV_DIR) --output-on-failure
	ctest --test-dir $(SHIP_DIR) --output-on-failure

test-core: build
	ctest --test-dir $(DEV_DIR) -L core --output-on-failure -j $(JOBS)

# The shell with its local demo: a demo QELO server and device agent on loopback, the shell on
# the development QELO address (under Xvfb when there is no display).
demo: build
	bash tests/qelo/demo.sh $(DEV_DIR)

run: demo

clean:
	rm -rf $(DEV_DIR) $(PROD_DIR) $(SHIP_DIR) $(ASAN_DIR)
