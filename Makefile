# TAVRIN libretro core.
#   make                  build the core
#   make test             install what is missing, build, run the tests
#   make run CONTENT=...  build the core and start it in RetroArch
#   make test SANITIZE=address,undefined   the same under sanitizers
#   make bench            build and run the benchmarks (Release)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=
CMAKE_BUILD_TYPE ?= RelWithDebInfo

ifneq ($(SANITIZE),)
BUILD_DIR := build-san
SAN_FLAGS := -DTAVRIN_SANITIZE=$(SANITIZE)
endif

.PHONY: all core deps configure test run bench clean

all: core

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(CMAKE_BUILD_TYPE) $(SAN_FLAGS)

core: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600

run: core
	@if [ -z "$(CONTENT)" ]; then echo "usage: make run CONTENT=path/to/package.sis"; exit 2; fi
	@if [ ! -f $(BUILD_DIR)/tavrin_libretro.so ]; then \
		echo "The core has no libretro entry points yet: tavrin_libretro.so is not built."; exit 1; fi
	@bash scripts/install-deps.sh scripts/run-packages.txt
	retroarch -L $(BUILD_DIR)/tavrin_libretro.so "$(CONTENT)"

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF
	@cmake --build build-bench -j $(JOBS)
	@for b in build-bench/src/emu/*/*_bench; do [ -x "$$b" ] && "$$b"; done; true

clean:
	rm -rf build build-san build-bench build-fuzz
