# The set-up commands of the README: `make test`, `make run`, `make install`
# and `make package`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

# The recipes read the flags from the environment, so that quotes in them
# reach the shell unchanged.
export CMAKE_FLAGS

.PHONY: all deps build test site run install package clean FORCE

all: build

deps:
	@sh scripts/install-deps.sh

# The flags the tree was configured with. Rewritten only when they differ, so
# that a change of CMAKE_FLAGS configures the tree again and no change keeps it.
$(BUILD_DIR)/cmake-flags: FORCE
	@mkdir -p $(BUILD_DIR)
	@printf '%s\n' "$$CMAKE_FLAGS" | cmp -s - $@ || printf '%s\n' "$$CMAKE_FLAGS" >$@

# From a fresh cache: a flag left out must not live on from an earlier set.
$(BUILD_DIR)/build.ninja: $(BUILD_DIR)/cmake-flags
	cmake --fresh -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)

build: deps $(BUILD_DIR)/build.ninja
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 300

# The example site runs the form handler of the tree that serves it: its
# cgi-bin/form.exe is a link to that tree's copy.
site: build
	@mkdir -p examples/site/cgi-bin
	ln -sfn "$(abspath $(BUILD_DIR))/examples/cgi-bin/form.exe" examples/site/cgi-bin/form.exe

# Serves the example site in the foreground on port 8080; the server reads
# vostrel.ini from its current directory.
run: site
	cd examples/site && "$(abspath $(BUILD_DIR))/httpd"

# Installs under CMAKE_INSTALL_PREFIX (/usr/local unless configured otherwise,
# or PREFIX=...), below DESTDIR when it is given.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) $(if $(PREFIX),--prefix "$(PREFIX)")

# The Debian package, for /usr, into $(BUILD_DIR)/package.
package: build
	cpack --config $(BUILD_DIR)/CPackConfig.cmake -B $(abspath $(BUILD_DIR))/package

clean:
	rm -rf $(BUILD_DIR)

# The native Windows executable, cross-built with mingw-w64 into
# build-win/httpd.exe; scripts/windows-tests.sh runs its tests under Wine.
WIN_BUILD_DIR ?= build-win

.PHONY: windows

windows:
	@sh scripts/install-deps.sh g++-mingw-w64-x86-64-posix googletest
	cmake -S . -B $(WIN_BUILD_DIR) -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
	cmake --build $(WIN_BUILD_DIR) -j $(JOBS)
