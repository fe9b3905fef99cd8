# Thin driver over CMake. Everything real lives in CMakeLists.txt.
PREFIX    ?= /usr/local
JOBS      ?= $(shell nproc)
WERROR    ?= $(if $(CI),ON,OFF)
FUZZ_SECONDS ?= 30
CMAKE_FLAGS = -G Ninja -DZUL_WERROR=$(WERROR)

.PHONY: all build deps test test-main test-asan bench fuzz install package demo format format-check clean

all: build

deps:
	@tools/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=$(PREFIX)
	cmake --build build -j $(JOBS)

test: test-main test-asan

test-main: build
	cd build && ctest --output-on-failure -j $(JOBS)

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_FLAGS) -DZUL_SANITIZE=ON -DZUL_BUILD_BENCH=OFF \
	  -DCMAKE_BUILD_TYPE=Debug
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j $(JOBS)

bench: build
	tools/run-benches build/bench

fuzz: deps
	cmake -S . -B build-fuzz -G Ninja -DZUL_FUZZ=ON -DZUL_BUILD_TESTS=OFF -DZUL_BUILD_BENCH=OFF \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build-fuzz -j $(JOBS)
	tools/run-fuzzers build-fuzz/fuzz $(FUZZ_SECONDS)

install: build
	cmake --install build --prefix $(PREFIX)

package: build
	cd build && cpack -G DEB

demo: build
	tools/demo

format:
	git ls-files '*.h' '*.cpp' | xargs clang-format -i

format-check: deps
	git ls-files '*.h' '*.cpp' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-fuzz
