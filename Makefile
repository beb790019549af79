# TAVRIN libretro core.
#   make                  build the core
#   make test             install what is missing, build, run the tests
#   make run CONTENT=...  build the core and start it in RetroArch
#   make test SANITIZE=address,undefined   the same under sanitizers
#   make bench            build and run the benchmarks (Release); BENCH_RUN=0 only builds
#   make fuzz             build the libFuzzer targets with clang-14 and run each
#                         for FUZZ_SECONDS (default 25)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
SANITIZE ?=
CMAKE_BUILD_TYPE ?= RelWithDebInfo

ifneq ($(SANITIZE),)
BUILD_DIR := build-san
SAN_FLAGS := -DTAVRIN_SANITIZE=$(SANITIZE)
endif

.PHONY: all core deps configure test run bench fuzz clean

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
	@if [ -z "$(CONTENT)" ]; then echo "usage: make run CONTENT=path/to/content (.sis, .sisx, .n-gage, .tavrin, card)"; exit 2; fi
	@if [ ! -f $(BUILD_DIR)/tavrin_libretro.so ]; then echo "$(BUILD_DIR)/tavrin_libretro.so was not built."; exit 1; fi
	@bash scripts/install-deps.sh scripts/run-packages.txt
	MESA_GL_VERSION_OVERRIDE=$${MESA_GL_VERSION_OVERRIDE:-4.5COMPAT} retroarch -L $(BUILD_DIR)/tavrin_libretro.so "$(CONTENT)"

BENCH_RUN ?= 1

bench: deps
	@cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_TESTS=OFF
	@targets=$$(ninja -C build-bench -t targets all | sed -n 's/^\([A-Za-z0-9_]*_bench\): phony$$/\1/p' | sort -u); \
		if [ -z "$$targets" ]; then echo "no benchmarks"; exit 0; fi; \
		cmake --build build-bench -j $(JOBS) --target $$targets
	@[ "$(BENCH_RUN)" = 0 ] && exit 0; status=0; for b in build-bench/src/emu/*/*_bench; do \
		if [ -x "$$b" ]; then "$$b" || status=1; fi; done; exit $$status

FUZZ_SECONDS ?= 25

# Everything is built with coverage instrumentation and ASan/UBSan; only the
# fuzz targets (and what they link) are built.
fuzz: deps
	@bash scripts/install-deps.sh scripts/fuzz-packages.txt
	@CC=clang-14 CXX=clang++-14 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
		-DCMAKE_C_FLAGS=-fsanitize=fuzzer-no-link -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link \
		-DTAVRIN_BUILD_FUZZ=ON -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_SANITIZE=address,undefined
	@targets=$$(ninja -C build-fuzz -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): phony$$/\1/p' | sort -u); \
		if [ -z "$$targets" ]; then echo "no fuzz targets"; exit 1; fi; \
		cmake --build build-fuzz -j $(JOBS) --target $$targets
	@FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/run-fuzz.sh build-fuzz

# make synth-device OUT=dir [PRESET=epoc94|epoc80]: a synthetic device's data
# folder (devices.yml, ROM, drives) for use by hand.
PRESET ?= epoc94

.PHONY: synth-device
synth-device: core
	@if [ -z "$(OUT)" ]; then echo "usage: make synth-device OUT=dir [PRESET=epoc94|epoc80]"; exit 2; fi
	@$(BUILD_DIR)/tools/guestkit/tavrin_guestkit device --preset "$(PRESET)" --out "$(OUT)" \
		--guest-dir $(BUILD_DIR)/tests/guest

clean:
	rm -rf build build-san build-bench build-fuzz
