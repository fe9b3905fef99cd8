# Thin driver over CMake. Everything real lives in CMakeLists.txt.
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc)
WERROR    ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 30
CMAKE_FLAGS = -G Ninja -DZUL_WERROR=$(WERROR)
# The package is built in a tree of its own, without tests and benchmarks,
# with Debian's hardening flags, so make package never reconfigures build/.
PKG_BUILD ?= build-pkg
PKG_FLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
# What make demo runs: tools/demo drives these two.
DEMO_TARGETS = zul_test rackd-sim
# make conformance tests the hardware server at HOST/PORT (either may be
# left out: localhost, 8877), or a fresh rackd-sim when neither is given;
# PARAMS names the frame's values (default conformance/frame.params).
HOST ?=
PORT ?=
PARAMS ?=
CONFORMANCE_ARGS = $(if $(HOST),--host $(HOST)) $(if $(PORT),--port $(PORT)) \
  $(if $(PARAMS),--params $(PARAMS))

.PHONY: all build configure deps test test-main test-asan bench fuzz install package demo conformance format format-check clean

all: build

deps:
	@tools/install-deps

configure: deps
	cmake -S . -B build $(CMAKE_FLAGS)

build: configure
	cmake --build build -j $(JOBS)

test: test-main test-asan

test-main: build
	tools/run-ctest "main tree" build --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DZUL_SANITIZE=ON -DZUL_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  tools/run-ctest "sanitizer tree" build-asan --output-on-failure -j $(JOBS)

bench: build
	tools/run-benches build/bench

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DZUL_FUZZ=ON -DZUL_BUILD_TESTS=OFF -DZUL_BUILD_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	tools/run-fuzzers build-fuzz/fuzz $(FUZZ_SECONDS)

# Installs into PREFIX without changing the install prefix build/ was
# configured with.
install: build
	cmake --install build --prefix $(PREFIX)

package: deps
	cmake -S . -B $(PKG_BUILD) $(CMAKE_FLAGS) -DZUL_BUILD_TESTS=OFF -DZUL_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  "-DCMAKE_C_FLAGS=$$($(PKG_FLAGS) CFLAGS) $$($(PKG_FLAGS) CPPFLAGS)" \
	  "-DCMAKE_CXX_FLAGS=$$($(PKG_FLAGS) CXXFLAGS) $$($(PKG_FLAGS) CPPFLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$$($(PKG_FLAGS) LDFLAGS)"
	cmake --build $(PKG_BUILD) -j $(JOBS)
	rm -f $(PKG_BUILD)/*.deb
	cd $(PKG_BUILD) && cpack -G DEB
	tools/check-package $(PKG_BUILD)/*.deb

demo: configure
	cmake --build build -j $(JOBS) --target $(DEMO_TARGETS)
	tools/demo

conformance: configure
	cmake --build build -j $(JOBS) --target zul_test rackd-sim
	conformance/run --bin build/bin --out build/conformance $(CONFORMANCE_ARGS)

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

format-check: deps
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-fuzz $(PKG_BUILD)
